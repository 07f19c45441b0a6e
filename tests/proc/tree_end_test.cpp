// Ending a tree that keeps forking: loops in sessions of their own, out of the child's
// process group, each starting and killing a long sleep over and over, so that the ending
// lands while forks are in progress (testing::ForkingLoops). Every member holds a FIFO:
// nothing may hold it once the ending returned. This process adopts orphans, as the program does from its start:
// what a process that could not be stopped in time started reaches the ending that way.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "proc/proc.h"
#include "support/proc_watch.h"
#include "support/tree_watch.h"

namespace tarnwick::proc {
namespace {

using base::Context;

constexpr int kLoops = 6;
constexpr int kRounds = 4;

/// A shell that opens the FIFO as descriptor 9 and starts the loops, then waits for them.
Cmd loops(const std::string& fifo) {
  Cmd c = Shell("exec 9>\"$0\"; " + testing::ForkingLoops(kLoops) + "; wait");
  c.Args.push_back(fifo);
  c.Stdout = c.Stderr = Stdio::kNull;
  return c;
}

TEST(TreeEnd, EndingLoopsThatKeepForkingLeavesNothing) {
  ASSERT_TRUE(AdoptOrphans().has_value());
  struct Case {
    const char* name;
    bool tracked;  // KillTracked of a tracked child, else KillTree of a plain one
  } cases[] = {{"tracked kill", true}, {"tree kill", false}};
  for (const Case& c : cases) {
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      testing::TreeWatch watch;
      ASSERT_TRUE(watch.Ok());
      Cmd cmd = loops(watch.Path());
      Job job;
      if (c.tracked) {
        auto started = StartTracked(cmd);
        ASSERT_TRUE(started.has_value());
        job = *started;
      } else {
        ASSERT_TRUE(Start(cmd).has_value());
      }
      ASSERT_TRUE(watch.Await(kLoops)) << "the loops did not start";
      if (c.tracked) {
        KillTracked(cmd, job);
      } else {
        KillTree(cmd);
      }
      // Once the kill returns, nothing of the tree is left that is not already dying.
      EXPECT_TRUE(watch.AllKilled()) << "not killed when the kill returned:" << watch.Describe();
      EXPECT_TRUE(watch.AllEnded(std::chrono::seconds(60))) << "left:" << watch.Describe();
      ASSERT_TRUE(cmd.Process->Wait(Context()).has_value());
    }
  }
}

// A process that cannot be stopped: a parent waits in its vfork (posix_spawn) for a child
// that blocks before its exec, opening a FIFO nobody writes, and sits in uninterruptible
// sleep, which a stop does not end. The ending waits for it within its bound, kills it
// where it stands, and still leaves nothing.
TEST(TreeEnd, AProcessThatCannotBeStoppedIsKilledWhereItStands) {
  ASSERT_TRUE(AdoptOrphans().has_value());
  testing::TreeWatch watch;
  ASSERT_TRUE(watch.Ok());
  Cmd c = Shell(
      "exec 9>\"$0\"; mkfifo \"$0.block\" && printf L >&9 && python3 -c \"import os, sys; "
      "os.posix_spawn('/bin/true', ['true'], os.environ, "
      "file_actions=[(os.POSIX_SPAWN_OPEN, 0, sys.argv[1], os.O_RDONLY, 0)])\" \"$0.block\"");
  c.Args.push_back(watch.Path());
  c.Stdout = Stdio::kNull;
  c.Stderr = Stdio::kInherit;
  auto job = StartTracked(c);
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(watch.Await(1)) << "the shell did not start";
  const int root = static_cast<int>(c.Process->Pid());
  ASSERT_TRUE(testing::Eventually([&] {
    for (int pid : testing::LiveDescendants(root)) {
      if (testing::ReadProcStat(pid).state == 'D') return true;
    }
    return false;
  }, std::chrono::seconds(60))) << "no process of the tree waits in its vfork";

  KillTracked(c, *job);
  EXPECT_TRUE(watch.AllKilled()) << "not killed when the kill returned:" << watch.Describe();
  EXPECT_TRUE(watch.AllEnded(std::chrono::seconds(60))) << "left:" << watch.Describe();
  ASSERT_TRUE(c.Process->Wait(Context()).has_value());
}

}  // namespace
}  // namespace tarnwick::proc
