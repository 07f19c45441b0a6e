// Tracked children, and the orphans their descendants leave, end with the program however
// it ends: return from main, exit(), or a stop signal nobody takes over (the program then
// dies of that signal), and also when a subscriber takes the signal over and the program
// returns. Each case runs a helper program holding a tracked
// `sh -c "setsid sh -c 'sleep &'; sleep & sleep & wait"` whose command lines carry a
// marker of that case (to see the tree stand) and whose every process holds a FIFO open:
// once the helper has ended, nothing may hold it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "proc/proc.h"
#include "read_line.h"
#include "support/build_paths.h"
#include "support/proc_watch.h"
#include "support/tree_watch.h"

namespace tarnwick::proc {
namespace {

using base::Context;
using testing::Eventually;
using testing::LiveProcesses;
using testutil::readLine;

std::string cmdline(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// How many live processes carry the marker in their command line.
size_t markedProcesses(const std::string& marker) {
  size_t n = 0;
  for (const auto& [pid, st] : LiveProcesses()) {
    std::string cmd = cmdline(pid);
    for (const std::string& mark : {"4101." + marker, "4102." + marker, "4103." + marker,
                                    "tw-exit-" + marker}) {
      if (cmd.find(mark) != std::string::npos) {
        ++n;
        break;
      }
    }
  }
  return n;
}

std::string uniqueMarker() {
  static std::atomic<int> counter{0};
  return std::to_string(getpid()) + "0" + std::to_string(++counter);
}

/// A started helper, its standard streams piped.
Cmd startHelper(std::vector<std::string> args) {
  Cmd c;
  c.Path = TW_EXIT_HELPER;
  c.Args = std::move(args);
  c.Stdin = Stdio::kPipe;
  c.Stderr = Stdio::kInherit;
  EXPECT_TRUE(Start(c).has_value());
  return c;
}

/// Once the helper has ended, nothing of its tree is left that is not already dying, and
/// soon nothing at all.
void expectTreeEnded(testing::TreeWatch& watch) {
  EXPECT_TRUE(watch.AllKilled()) << "not killed when the program ended:" << watch.Describe();
  EXPECT_TRUE(watch.AllEnded(std::chrono::seconds(60))) << "left:" << watch.Describe();
}

TEST(ExitTest, TrackedChildrenEndWithTheProgramOnEveryWayOut) {
  struct Case {
    const char* name;
    const char* how;
    int signal;        // sent once the tree stands; 0 writes a line instead
    int killedBy;      // the helper's end: killed by this signal, or 0 ...
    int code;          // ... exited with this code
    const char* says;  // its last line, when it has one
  } cases[] = {
      {"return from main", "return", 0, 0, 0, ""},
      {"exit()", "exit", 0, 0, 3, ""},
      {"SIGTERM", "wait", SIGTERM, SIGTERM, 0, ""},
      {"SIGINT", "wait", SIGINT, SIGINT, 0, ""},
      {"SIGHUP", "wait", SIGHUP, SIGHUP, 0, ""},
      {"SIGTERM taken over, then return", "subscribe", SIGTERM, 0, 0, "caught terminate"},
      {"SIGHUP taken over, then return", "subscribe", SIGHUP, 0, 0, "caught hang-up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string marker = uniqueMarker();
    testing::TreeWatch watch;
    ASSERT_TRUE(watch.Ok());
    Cmd helper = startHelper({c.how, marker, watch.Path()});
    ASSERT_TRUE(helper.Process);
    std::string ready = readLine(helper);
    ASSERT_TRUE(ready.starts_with("ready ")) << ready;
    // The shell, both sleeps and the daemon stand, and the daemon's own parent has ended
    // (it is an orphan), before the helper is ended.
    ASSERT_TRUE(Eventually([&] { return markedProcesses(marker) == 4; }));

    if (c.signal != 0) {
      ASSERT_EQ(::kill(static_cast<pid_t>(helper.Process->Pid()), c.signal), 0);
    } else {
      ASSERT_TRUE(helper.Process->WriteStdin(Context(), "go\n").has_value());
    }
    std::string last = readLine(helper);
    auto [ctx, cancel] = base::WithTimeout(Context(), std::chrono::seconds(60));
    auto status = helper.Process->Wait(ctx);
    cancel();
    ASSERT_TRUE(status.has_value()) << "the helper did not end";
    if (c.killedBy != 0) {
      EXPECT_EQ(status->Signal, c.killedBy) << status->String();
    } else {
      EXPECT_TRUE(status->Exited) << status->String();
      EXPECT_EQ(status->Code, c.code);
    }
    EXPECT_EQ(last, c.says);
    expectTreeEnded(watch);
  }
}

/// The mask of signals a process ignores ("SigIgn") or catches ("SigCgt").
uint64_t signalMask(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":"))
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

uint64_t bit(int sig) { return uint64_t{1} << (sig - 1); }

TEST(ExitTest, TheProgramIgnoresBrokenPipesAndKeepsAHangUpIgnoredAtStart) {
  struct Case {
    const char* name;
    bool underNohup;  // started with hang-up ignored, as nohup does
  } cases[] = {{"plain start", false}, {"hang-up ignored at start", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string marker = uniqueMarker();
    testing::TreeWatch watch;
    ASSERT_TRUE(watch.Ok());
    Cmd helper;
    if (c.underNohup) {
      // An ignored signal stays ignored across exec.
      helper = Shell("trap '' HUP; exec \"$0\" return \"$1\" \"$2\"");
      helper.Args.insert(helper.Args.end(), {TW_EXIT_HELPER, marker, watch.Path()});
      helper.Stdin = Stdio::kPipe;
      helper.Stderr = Stdio::kInherit;
      ASSERT_TRUE(Start(helper).has_value());
    } else {
      helper = startHelper({"return", marker, watch.Path()});
      ASSERT_TRUE(helper.Process);
    }
    std::string ready = readLine(helper);
    ASSERT_TRUE(ready.starts_with("ready ")) << ready;
    int pid = static_cast<int>(helper.Process->Pid());
    uint64_t ignored = signalMask(pid, "SigIgn"), caught = signalMask(pid, "SigCgt");
    EXPECT_TRUE(ignored & bit(SIGPIPE));
    EXPECT_TRUE(caught & bit(SIGINT));
    EXPECT_TRUE(caught & bit(SIGTERM));
    EXPECT_EQ((ignored & bit(SIGHUP)) != 0, c.underNohup);
    EXPECT_EQ((caught & bit(SIGHUP)) != 0, !c.underNohup);

    ASSERT_TRUE(helper.Process->WriteStdin(Context(), "go\n").has_value());
    auto status = helper.Process->Wait(Context());
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Success()) << status->String();
    expectTreeEnded(watch);
  }
}

// Loops in sessions of their own that start and kill a sleep over and over, so that the
// program ends while forks are in progress; the loops' shell either waits for them or has
// ended (they are orphans of the program then). Every process of the tree holds a FIFO,
// and nothing may hold it once the program has ended.
TEST(ExitTest, LoopsThatKeepForkingEndWithTheProgram) {
  constexpr int kLoops = 6;
  struct Case {
    const char* name;
    const char* how;
    int signal;  // sent once the loops stand; 0 writes a line instead
    const char* root;
  } cases[] = {
      {"return, shell waiting", "return", 0, "waits"},
      {"return, shell ended", "return", 0, "leaves"},
      {"exit(), shell ended", "exit", 0, "leaves"},
      {"SIGHUP, shell ended", "wait", SIGHUP, "leaves"},
      {"SIGTERM, shell waiting", "wait", SIGTERM, "waits"},
      {"SIGINT, shell ended", "wait", SIGINT, "leaves"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TreeWatch watch;
    ASSERT_TRUE(watch.Ok());
    Cmd helper = startHelper({"loops", c.how, watch.Path(), std::to_string(kLoops), c.root});
    ASSERT_TRUE(helper.Process);
    ASSERT_EQ(readLine(helper), "ready");
    ASSERT_TRUE(watch.Await(kLoops)) << "the loops did not start";
    if (c.signal != 0) {
      ASSERT_EQ(::kill(static_cast<pid_t>(helper.Process->Pid()), c.signal), 0);
    } else {
      ASSERT_TRUE(helper.Process->WriteStdin(Context(), "go\n").has_value());
    }
    auto [ctx, cancel] = base::WithTimeout(Context(), std::chrono::seconds(60));
    auto status = helper.Process->Wait(ctx);
    cancel();
    ASSERT_TRUE(status.has_value()) << "the helper did not end";
    expectTreeEnded(watch);
  }
}

void checkOrphansCollected(const std::string& how) {
  constexpr int kRounds = 12;
  Cmd helper = startHelper({how, std::to_string(kRounds)});
  ASSERT_TRUE(helper.Process);
  std::vector<int> orphans;
  for (int i = 1; i <= kRounds; ++i) {
    std::string line = readLine(helper);
    std::string want = "round exit status " + std::to_string(i) + " ";
    ASSERT_TRUE(line.starts_with(want)) << line;
    orphans.push_back(std::stoi(line.substr(want.size())));
  }
  ASSERT_EQ(readLine(helper), "done");
  int self = static_cast<int>(helper.Process->Pid());
  for (int pid : orphans) {
    // A zombie still has an entry; a collected orphan has none (or a new owner).
    EXPECT_TRUE(Eventually([&] {
      testing::ProcStat st = testing::ReadProcStat(pid);
      return !st.exists || st.ppid != self;
    })) << pid;
  }
  ASSERT_TRUE(helper.Process->WriteStdin(Context(), "go\n").has_value());
  auto status = helper.Process->Wait(Context());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << status->String();
}

// Orphans handed to the program are collected when they end, while every status of the
// program's own children still reaches their Process: nothing reaps those behind its back.
// "reap-hidden": ended children of the program's own, not yet waited for, stand before
// each orphan when it ends.
TEST(ExitTest, EndedOrphansAreCollectedAndOwnStatusesAreKept) {
  for (const char* how : {"reap", "reap-hidden"}) {
    SCOPED_TRACE(how);
    checkOrphansCollected(how);
  }
}

TEST(ExitTest, WritingToAnEndedChildFailsInsteadOfEndingTheProgram) {
  Cmd helper = startHelper({"write-to-exited"});
  ASSERT_TRUE(helper.Process);
  std::string said = readLine(helper);
  auto status = helper.Process->Wait(Context());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << status->String();  // not killed by SIGPIPE
  EXPECT_EQ(said, "write failed: write: broken pipe");
}

}  // namespace
}  // namespace tarnwick::proc
