// One writer per conversation log: the claim through "<log>.lock", what a second claimant
// is told, that a dead holder blocks no one, and the removal of leftovers of killed saves
// when the sessions folder is listed.
#include "agent/log_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/branch.h"
#include "agent/log_file.h"
#include "store_helpers.h"
#include "support/build_paths.h"
#include "support/temp_tree.h"

namespace tarnwick::agent {
namespace {

using storetest::Msg;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string busyText(const std::string& log, int pid) {
  return "conversation " + log + " is open in another tarnwick (pid " + std::to_string(pid) + ")";
}

// The saver program in its holding mode: claims the log and keeps a save's temporary file
// open until it is killed.
struct Holder {
  pid_t pid = -1;
  int out = -1;

  explicit Holder(const std::string& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const char* saver = TW_STORE_SAVER;  // resolved before fork: the child only execs
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execl(saver, saver, "--hold", log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
  }
  ~Holder() {
    kill();
    if (out >= 0) ::close(out);
  }
  // True once the holder reports that it holds the log; false when it died first.
  bool holding() {
    char c = 0;
    return ::read(out, &c, 1) == 1 && c == 'h';
  }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

TEST(LogLock, ASecondClaimIsRefusedUntilTheFirstIsReleased) {
  testing::TempTree tmp;
  const std::string log = tmp.mkdir("sessions") + "/a.jsonl";
  auto first = LogLock::Acquire(log);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(testing::TempTree::read(log + ".lock"), std::to_string(::getpid()) + "\n");

  // flock locks belong to an open file, so a second claim in this process is refused too.
  auto second = LogLock::Acquire(log);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), busyText(log, ::getpid()));
  const auto* busy = base::As<LogBusyError>(second.error());
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->Path(), log);

  // A moved lock is still the one lock; releasing it removes its file.
  LogLock moved = std::move(*first);
  EXPECT_FALSE(first->Held());
  EXPECT_FALSE(LogLock::Acquire(log));
  moved.Release();
  EXPECT_FALSE(moved.Held());
  EXPECT_FALSE(testing::TempTree::exists(log + ".lock"));
  auto again = LogLock::Acquire(log);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->LogPath(), log);
}

TEST(LogLock, AnotherProgramHoldsTheLogUntilItDies) {
  testing::TempTree tmp;
  const std::string dir = tmp.path("sessions");
  const std::string log = dir + "/conv.jsonl";
  ASSERT_TRUE(SaveMessages({Msg("user", "hello")}, log));
  Holder holder(log);
  ASSERT_GT(holder.pid, 0);
  ASSERT_TRUE(holder.holding());

  auto refused = LogLock::Acquire(log);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), busyText(log, holder.pid));
  // Listing the folder leaves the holder's files alone, its writes in progress included.
  ASSERT_TRUE(ListSessions(dir));
  const auto held = entries(dir);
  ASSERT_EQ(held.size(), 5u) << ::testing::PrintToString(held);
  EXPECT_TRUE(held[0].starts_with(".acp-session.") && held[0].ends_with(".tmp")) << held[0];
  EXPECT_TRUE(held[1].starts_with(".branch.") && held[1].ends_with(".tmp")) << held[1];
  EXPECT_TRUE(held[2].starts_with(".session.") && held[2].ends_with(".tmp")) << held[2];
  EXPECT_EQ(held[3], "conv.jsonl");
  EXPECT_EQ(held[4], "conv.jsonl.lock");

  // Killed, it leaves its lock file naming a dead pid, which blocks no one.
  const int deadPid = holder.pid;
  holder.kill();
  EXPECT_EQ(testing::TempTree::read(log + ".lock"), std::to_string(deadPid) + "\n");
  auto claimed = LogLock::Acquire(log);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(testing::TempTree::read(log + ".lock"), std::to_string(::getpid()) + "\n");
}

TEST(LogLock, ListingRemovesLeftoversNoLiveProgramHolds) {
  testing::TempTree tmp;
  const std::string dir = tmp.path("sessions");
  const std::string log = dir + "/conv.jsonl";
  ASSERT_TRUE(SaveMessages({Msg("user", "hello")}, log));
  // Files of this process that are in use.
  auto saving = CreateLockedTemp(dir, ".session.", ".tmp");
  ASSERT_TRUE(saving) << saving.error().message();
  auto lock = LogLock::Acquire(log);
  ASSERT_TRUE(lock);
  // What killed programs leave: temporaries of each writer and a lock file; and names
  // that are not leftovers.
  tmp.write("sessions/.session.8675309.tmp", "");
  tmp.write("sessions/.session.42.tmp", "{\"role\":\"user\",\"con");
  tmp.write("sessions/.branch.7.tmp", "{\"id\":");
  tmp.write("sessions/.acp-session.9.tmp", "{}");
  tmp.write("sessions/old.jsonl.lock", "999999\n");
  tmp.write("sessions/notes.tmp", "mine");
  tmp.write("sessions/.other.7.tmp", "theirs");

  auto list = ListSessions(dir);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  std::vector<std::string> want = {".other.7.tmp",
                                   std::filesystem::path(saving->path).filename().string(),
                                   "conv.jsonl", "conv.jsonl.lock", "notes.tmp"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(dir), want);

  // Once released, this process's files are leftovers as well.
  ::close(saving->fd);
  lock->Release();
  tmp.write("sessions/conv.jsonl.lock", "1\n");
  ASSERT_TRUE(ListBranches(dir));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{".other.7.tmp", "conv.jsonl", "notes.tmp"}));
}

TEST(LogLock, AClaimRemovesTheTemporariesOfKilledWriters) {
  testing::TempTree tmp;
  const std::string dir = tmp.path("sessions");
  const std::string log = dir + "/conv.jsonl";
  ASSERT_TRUE(SaveMessages({Msg("user", "hello")}, log));
  Holder holder(log);
  ASSERT_GT(holder.pid, 0);
  ASSERT_TRUE(holder.holding());
  const auto held = entries(dir);  // the log, its lock and the holder's three temporaries
  ASSERT_EQ(held.size(), 5u) << ::testing::PrintToString(held);
  // Leftovers of killed writers, and names a claim must not touch: another lock file
  // (listings judge those), files of other programs.
  for (const char* name : {".session.17.tmp", ".branch.4242.tmp", ".acp-session.5.tmp"}) {
    tmp.write(std::string("sessions/") + name, "partial");
  }
  tmp.write("sessions/old.jsonl.lock", "999999\n");
  tmp.write("sessions/notes.tmp", "mine");
  tmp.write("sessions/.branch.tmp", "no digits");

  // A claim of another log in the folder removes the leftovers, never the live holder's.
  auto other = LogLock::Acquire(dir + "/other.jsonl");
  ASSERT_TRUE(other) << other.error().message();
  std::vector<std::string> want = held;
  for (const char* name : {"old.jsonl.lock", "notes.tmp", ".branch.tmp", "other.jsonl.lock"}) {
    want.push_back(name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(dir), want);

  // Killed, the holder's temporaries are leftovers too: the next claim of its log removes them.
  holder.kill();
  auto claimed = LogLock::Acquire(log);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(entries(dir), (std::vector<std::string>{".branch.tmp", "conv.jsonl", "conv.jsonl.lock",
                                                    "notes.tmp", "old.jsonl.lock",
                                                    "other.jsonl.lock"}));
}

// Every writer beside the logs holds its temporary until the rename, so the sweep of a
// claim in the same folder never takes a file still being written.
TEST(LogLock, ClaimsBesideLiveWritersNeverTakeTheirTemporaries) {
  testing::TempTree tmp;
  const std::string dir = tmp.mkdir("sessions");
  const std::string log = dir + "/conv.jsonl";
  BranchMeta meta;
  meta.TopicTitle = std::string(64 * 1024, 't');
  std::atomic<bool> writing{true};
  std::jthread claims([&] {
    while (writing) {
      auto claim = LogLock::Acquire(dir + "/other.jsonl");
      ASSERT_TRUE(claim) << claim.error().message();
    }
  });
  struct StopClaims {
    std::atomic<bool>& writing;
    ~StopClaims() { writing = false; }  // before the claims thread is joined
  } stop{writing};
  const std::vector<provider::Message> messages(200, Msg("user", std::string(4096, 'm')));
  for (int i = 0; i < 150; ++i) {
    auto branch = SaveBranchMeta(log, meta);
    ASSERT_TRUE(branch) << "round " << i << ": " << branch.error().message();
    auto saved = SaveMessages(messages, log);
    ASSERT_TRUE(saved) << "round " << i << ": " << saved.error().message();
  }
}

TEST(LogLock, SavesBetweenListingsLeaveOnlyTheLog) {
  testing::TempTree tmp;
  const std::string dir = tmp.path("sessions");
  const std::string log = dir + "/conv.jsonl";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SaveMessages({Msg("user", "round " + std::to_string(i))}, log));
    ASSERT_TRUE(ListSessions(dir));
  }
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"conv.jsonl"}));
  EXPECT_EQ(testing::TempTree::read(log), EncodeLog({Msg("user", "round 2")}));
}

}  // namespace
}  // namespace tarnwick::agent
