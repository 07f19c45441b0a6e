// Shell lines run as real bash children: the events they report, their ids and argument
// texts, exit failures, and the kill of the whole group at the limit and on cancel.
#include "control/shell_line.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "support/proc_watch.h"
#include "support/recording_sink.h"
#include "support/temp_tree.h"

namespace tarnwick::control {
namespace {

using event::Kind;
using tarnwick::testing::Eventually;
using tarnwick::testing::LiveDescendants;
using tarnwick::testing::LiveProcesses;
using tarnwick::testing::ReadProcFile;
using tarnwick::testing::TempTree;
using testsupport::RecordingSink;

// Runs shell lines through RunShellLine as real bash children and checks what a RecordingSink
// captures. Every run yields one dispatch event, then progress events whose outputs join into the
// full output, then one result holding output, error text and duration. The id and argument
// helpers are checked first as pure functions. The timing tests pass a limit and a grace as
// trailing arguments. The kill checks scan the machine's process table for a sleep duration used
// by no other test, so each test keeps its own marker.
TEST(ShellLineIDs, CallIDAndArgsTable) {
  struct Case {
    std::string command, id, args;
  };
  // Forty one-byte characters are cut to 32 in the id, so "shell-" is followed by 32 'a'.
  const std::string forty(40, 'a');
  // Each "ж" takes two bytes in UTF-8, so this command is 80 bytes long. The id keeps 32
  // characters (64 bytes), which shows the cut counts characters, not bytes.
  const std::string cyrillic40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "ж";
    return s;
  }();
  std::string cyrillic32;
  for (int i = 0; i < 32; ++i) cyrillic32 += "ж";
  // The last row holds a literal backslash-t, quotes and a real newline. The id keeps them raw,
  // while the JSON args escape the quotes, the backslash and the newline.
  const Case cases[] = {
      {"echo hi", "shell-echo hi", R"({"command":"echo hi"})"},
      {forty, "shell-" + forty.substr(0, 32), R"({"command":")" + forty + "\"}"},
      {cyrillic40, "shell-" + cyrillic32, "{\"command\":\"" + cyrillic40 + "\"}"},
      {"printf \"a\\tb\"\n", "shell-printf \"a\\tb\"\n", R"({"command":"printf \"a\\tb\"\n"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shellCallID(c.command), c.id) << c.command;
    EXPECT_EQ(shellCallArgs(c.command), c.args) << c.command;
  }
}

TEST(ShellLine, EchoReportsDispatchProgressAndResult) {
  TempTree tree;
  auto sink = std::make_shared<RecordingSink>();
  // The fourth argument is the working directory, which the pwd in the command prints back.
  RunShellLine(base::Context::Background(), sink, "echo hi && pwd", tree.root());
  auto events = sink->Events();
  // At least three events means at least one progress event between the dispatch and the result.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().Kind, Kind::kToolDispatch);
  EXPECT_EQ(events.front().Tool.ID, "shell-echo hi && pwd");
  EXPECT_EQ(events.front().Tool.Name, "bash");
  EXPECT_EQ(events.front().Tool.Args, R"({"command":"echo hi && pwd"})");
  std::string streamed;
  // Output may arrive in any number of chunks, so only their concatenation is compared, and every
  // event between the first and the last must be progress.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].Kind, Kind::kToolProgress);
    EXPECT_EQ(events[i].Tool.ID, "shell-echo hi && pwd");
    streamed += events[i].Tool.Output;
  }
  const std::string want = "hi\n" + tree.root() + "\n";
  EXPECT_EQ(streamed, want);
  const event::Event& result = events.back();
  EXPECT_EQ(result.Kind, Kind::kToolResult);
  EXPECT_EQ(result.Tool.Name, "bash");
  EXPECT_EQ(result.Tool.Output, want);
  EXPECT_EQ(result.Tool.Err, "");
  // Only a non-negative duration can be required, since a fast command may finish within 0 ms.
  EXPECT_GE(result.Tool.DurationMs, 0);
}

TEST(ShellLine, StandardErrorJoinsTheStreamAndExitStatusIsTheFailure) {
  TempTree tree;
  auto sink = std::make_shared<RecordingSink>();
  // Standard error is expected interleaved in the same stream ("out\nerr\n"). The exit status 3
  // becomes the error text, while the output is still kept.
  RunShellLine(base::Context::Background(), sink, "echo out; echo err >&2; exit 3", tree.root());
  auto results = sink->OfKind(Kind::kToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Tool.Output, "out\nerr\n");
  EXPECT_EQ(results[0].Tool.Err, "shell command failed: exit status 3");
}

// Every sleep the command started must be gone once the run returns: the group is killed,
// background children included.
void expectNoSleepSurvives(const std::string& marker) {
  // Eventually polls until the predicate holds. The predicate is false while any live process's
  // cmdline still contains the marker.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& [pid, st] : LiveProcesses()) {
      if (ReadProcFile(pid, "cmdline").find(marker) != std::string::npos) return false;
    }
    return true;
  }));
}

TEST(ShellLine, LimitKillsTheWholeGroupAndKeepsOutput) {
  TempTree tree;
  auto sink = std::make_shared<RecordingSink>();
  // A distinct duration marks this test's sleeps among the machine's processes. The limit
  // leaves a loaded machine time to run the echo first.
  RunShellLine(base::Context::Background(), sink, "echo started; sleep 31.7 & sleep 31.7",
               tree.root(), std::chrono::seconds(3), std::chrono::milliseconds(500));
  // With a 3 s limit and a 500 ms grace, both sleeps outlast the limit. The result keeps the echo
  // that ran before the kill and reports the limit in the error.
  auto results = sink->OfKind(Kind::kToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Tool.Output, "started\n");
  EXPECT_EQ(results[0].Tool.Err, "shell command timed out (> 3s)");
  expectNoSleepSurvives("31.7");
}

TEST(ShellLine, CancelKillsTheGroup) {
  TempTree tree;
  auto sink = std::make_shared<RecordingSink>();
  // The cancel handle is copied into the thread so the thread does not reach into the structured
  // binding.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread cancels only after the first progress event, which is the echo of "go", so the
  // command is surely running when the cancel lands. The jthread joins when the test scope ends.
  std::jthread canceller([&, cancel = cancel] {
    Eventually([&] { return !sink->OfKind(Kind::kToolProgress).empty(); });
    cancel();
  });
  RunShellLine(ctx, sink, "echo go; sleep 32.3 & sleep 32.3", tree.root());
  auto results = sink->OfKind(Kind::kToolResult);
  ASSERT_EQ(results.size(), 1u);
  // A cancel is reported as a kill by signal, not as a timeout.
  EXPECT_EQ(results[0].Tool.Err, "shell command failed: signal: killed");
  expectNoSleepSurvives("32.3");
}

// A background child that keeps the output open does not hold the line past the grace.
TEST(ShellLine, OutputHeldOpenAfterExitIsAbandonedAfterTheGrace) {
  TempTree tree;
  auto sink = std::make_shared<RecordingSink>();
  // Bash exits right after the echo, but the background subshell still holds the output open. The
  // 60 s limit is never reached, so only the 2 s grace can end the wait.
  RunShellLine(base::Context::Background(), sink, "echo a; (sleep 34.5; echo late) &", tree.root(),
               std::chrono::seconds(60), std::chrono::seconds(2));
  auto results = sink->OfKind(Kind::kToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Tool.Output, "a\n");
  EXPECT_EQ(results[0].Tool.Err, "");
  // Staying under 30 s shows the run did not wait out the 34.5 s sleep. Neither "late" nor an
  // error reaches the result.
  EXPECT_LT(results[0].Tool.DurationMs, 30000);
  // End the sleep this test left behind.
  for (int pid : LiveDescendants(::getpid())) {
    if (ReadProcFile(pid, "cmdline").find("34.5") != std::string::npos) ::kill(pid, SIGKILL);
  }
}

TEST(ShellLine, DefaultLimitPrintsAsGoDuration) {
  // GoDuration renders the default limit as "2m0s", so kShellLineLimit is two minutes.
  EXPECT_EQ(base::GoDuration(kShellLineLimit), "2m0s");
}

}  // namespace
}  // namespace tarnwick::control
