// The bash tool against a real bash: time cap, exit status, the output grace, cancellation,
// streamed progress, the environment, bounded output and background starts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "jobs/jobs.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"
#include "tool/builtin/head_tail.h"
#include "tool/builtin/shell.h"
#include "tool/output_limit.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tarnwick::testing::Eventually;
using tarnwick::testing::TempTree;
using testing::Call;
using testing::Outcome;

/// The live processes whose command line is exactly argv.
std::set<int> processesRunning(const std::vector<std::string>& argv) {
  // Each argument gets a trailing NUL, which is how /proc/<pid>/cmdline lays out a command line,
  // so one string comparison matches the whole argv exactly; {"sleep", "30.1"} becomes "sleep\0"
  // followed by "30.1\0".
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  std::set<int> out;
  for (const auto& [pid, st] : tarnwick::testing::LiveProcesses()) {
    if (tarnwick::testing::ReadProcFile(pid, "cmdline") == want) out.insert(pid);
  }
  return out;
}

// Only pids present in now and absent from before are kept, so a process with the same command
// line that was already running when the test began is not counted.
std::set<int> newSince(const std::set<int>& before, const std::set<int>& now) {
  std::set<int> out;
  for (int pid : now) {
    if (!before.contains(pid)) out.insert(pid);
  }
  return out;
}

// VmHWM is the process's peak resident size in KiB. substr(6) drops the "VmHWM:" prefix, and stoll
// skips the blanks and stops at " kB". The function returns -1 when no such line is read.
int64_t peakMemoryKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// Each test uses its own odd duration (30.1, 30.2, 30.3) so its sleeps can be told apart. The
// command waits on one sleep while another runs in the background, so stopping only bash would
// leave the background one alive.
TEST(BashTest, TimeCapStopsTheWholeTree) {
  std::set<int> before = processesRunning({"sleep", "30.1"});
  auto bash = NewBash({.Timeout = 2s});
  auto started = std::chrono::steady_clock::now();
  Outcome r = Call(*bash, {{"command", "echo start; sleep 30.1 & sleep 30.1"}});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.out, "start\n");
  EXPECT_EQ(r.err, "command timed out (> 2s)");
  // The sleeps last 30 s, so ending under 15 s shows the 2 s cap ended the call rather than the
  // call waiting for the sleeps.
  EXPECT_LT(took, 15s) << "the cap must end the call, not the sleeps";
  // Eventually polls, because killed processes can take a moment to leave the process list.
  EXPECT_TRUE(Eventually([&] {
    return newSince(before, processesRunning({"sleep", "30.1"})).empty();
  })) << "a sleep 30.1 of the command survived the cap";
}

// "ab" in r.out shows stdout and stderr are merged in write order. kill -9 $$ kills bash itself,
// and the output written before that is still returned. A blank command runs and succeeds instead
// of counting as missing.
TEST(BashTest, ExitStatusAndInterleavedStreams) {
  auto bash = NewBash();
  struct Case {
    const char* command;
    const char* out;
    const char* err;
  } cases[] = {
      {"printf 'a'; printf 'b' >&2; exit 3", "ab", "command exited: exit status 3"},
      {"echo ok", "ok\n", ""},
      {"printf x >&2; kill -9 $$", "x", "command exited: signal: killed"},
      {" ", "", ""},  // blanks are a command
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Outcome r = Call(*bash, {{"command", c.command}});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// An empty command and a missing key give the same error. A non-string command and text that is
// not JSON both give "invalid args: ", which is why the last check calls Execute with raw text.
TEST(BashTest, ArgumentErrors) {
  auto bash = NewBash();
  EXPECT_EQ(Call(*bash, {{"command", ""}}).err, "command is required");
  EXPECT_EQ(Call(*bash, json::object()).err, "command is required");
  EXPECT_TRUE(Call(*bash, {{"command", 3}}).err.starts_with("invalid args: ")) << "number";
  Result r = bash->Execute(base::Context(), "not json");
  EXPECT_TRUE(r.Err.message().starts_with("invalid args: ")) << r.Err.message();
}

// The background sleep inherits the output pipe and holds it open after bash exits. The 300 ms
// grace bounds the wait for the pipe to close, and unlike the time cap it does not kill the
// left-over, so the test kills it at the end.
TEST(BashTest, OutputHeldOpenAfterExitEndsAfterTheGrace) {
  std::set<int> before = processesRunning({"sleep", "30.2"});
  auto bash = NewBash({.Grace = 300ms});
  Outcome r = Call(*bash, {{"command", "sleep 30.2 & echo hi"}});
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_TRUE(r.err.starts_with("command exited: ")) << r.err;
  // The left-over keeps running (once its exec shows, which a loaded machine may delay);
  // the test removes it.
  std::set<int> left;
  EXPECT_TRUE(Eventually([&] {
    left = newSince(before, processesRunning({"sleep", "30.2"}));
    // Exactly one new sleep is expected, the one the command put in the background.
    return left.size() == 1;
  })) << left.size();
  for (int pid : left) ::kill(pid, SIGKILL);
}

// The progress function cancels the context on the first chunk. So "go\n" is returned, the error
// reads "context canceled", and both sleeps must then disappear.
TEST(BashTest, CancellingTheCallStopsTheTree) {
  std::set<int> before = processesRunning({"sleep", "30.3"});
  auto bash = NewBash();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Context withProgress = WithProgress(ctx, [cancel = cancel](std::string_view) { cancel(); });
  Outcome r = Call(*bash, withProgress, {{"command", "echo go; sleep 30.3 & sleep 30.3"}});
  EXPECT_EQ(r.out, "go\n");
  EXPECT_EQ(r.err, "command exited: context canceled");
  EXPECT_TRUE(Eventually([&] {
    return newSince(before, processesRunning({"sleep", "30.3"})).empty();
  }));
}

// This is a handshake. The command loops until the flag file exists, and only the progress
// function creates it, after seeing "first\n". The call can therefore end before the 60 s cap only
// if chunks are delivered while the command still runs.
TEST(BashTest, ProgressArrivesWhileTheCommandRuns) {
  TempTree t;
  std::string flag = t.path("seen");
  std::string chunks;
  auto bash = NewBash({.Timeout = 60s});
  base::Context ctx = WithProgress(base::Context(), [&](std::string_view chunk) {
    chunks += chunk;
    if (chunks.find("first\n") != std::string::npos) std::ofstream(flag) << "y";
  });
  // The command only goes on once the first chunk has been seen by the progress function.
  Outcome r = Call(*bash, ctx,
                   {{"command", "echo first; while [ ! -e " + flag +
                                    " ]; do sleep 0.02; done; "
                                    "echo second"}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "first\nsecond\n");
  // The chunks joined together must equal the final output, so no byte is dropped or repeated
  // between progress and result.
  EXPECT_EQ(chunks, r.out);
}

// cat reads the child's input. Its output lands directly between the pwd line and "end-of-input",
// which shows the input was empty and ended at once.
TEST(BashTest, ChildSeesTheEnvironmentTheDirectoryAndNoInput) {
  TempTree t;
  std::string dir = t.mkdir("work");
  testsupport::EnvOverride env{{"TW_BASH_TOOL_PROBE", "seen-by-child"}};
  auto bash = NewBash({.WorkDir = dir});
  Outcome r = Call(*bash, {{"command", "env; pwd; cat; echo end-of-input"}});
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("TW_BASH_TOOL_PROBE=seen-by-child\n"), std::string::npos);
  // The leading newline anchors the match to a whole line, so the directory printed by pwd must be
  // exactly WorkDir.
  EXPECT_NE(r.out.find("\n" + dir + "\nend-of-input\n"), std::string::npos) << r.out;
}

// The command prints 5 + 100000000 + 3 = 100000008 bytes. Staying under 40 MiB of peak growth
// shows the output is streamed through a bounded keeper rather than buffered whole.
TEST(BashTest, HugeOutputIsBoundedWithExactCounts) {
  auto bash = NewBash();
  int64_t before = peakMemoryKiB();
  Result r = bash->Execute(
      base::Context(),
      json{{"command", "printf BEGIN; head -c 100000000 /dev/zero | tr '\\0' x; printf END"}}
          .dump());
  int64_t grown = peakMemoryKiB() - before;
  EXPECT_FALSE(r.Err);
  const uint64_t total = 100000008;
  // The turn loop's own cut: its numbers at each end, and the result says where the
  // marker sits so that the turn loop does not cut it again.
  EXPECT_EQ(kShellOutputKeep, kToolOutputKeep);
  std::string marker = TruncationMarker(total - 2 * kShellOutputKeep, total);
  // The head is "BEGIN" plus kShellOutputKeep-5 x's, and the tail is kShellOutputKeep-3 x's plus
  // "END". The marker counts total - 2*kShellOutputKeep dropped bytes out of total.
  EXPECT_EQ(r.Output, std::string("BEGIN") + std::string(kShellOutputKeep - 5, 'x') + marker +
                          std::string(kShellOutputKeep - 3, 'x') + "END");
  // OutputCut holds the marker's offset (the head's size), the marker's length and the dropped
  // count.
  EXPECT_EQ(r.Cut, (OutputCut{kShellOutputKeep, marker.size(), total - 2 * kShellOutputKeep}));
  EXPECT_LT(grown, 40 * 1024) << "peak memory grew by " << grown << " KiB for 100 MB of output";
}

// Whatever the turn loop finally shows, the tool's result points at its marker, also when
// the command failed or ran out of time, and says nothing when nothing was cut.
TEST(BashTest, TheResultSaysWhereTheOutputWasCut) {
  // 40000 bytes exceed 32768, so 16384 are kept at each end and 40000-32768 = 7232 are dropped.
  // This holds also after a nonzero exit, and after a timeout where exec sleep runs after the
  // output is written. Exactly 32768 bytes fit with no cut. A default-constructed timeout is
  // passed as {}.
  struct Case {
    std::string command;
    std::chrono::nanoseconds timeout;
    uint64_t total;  // 0: nothing is cut
    std::string err;
  } cases[] = {
      {"head -c 40000 /dev/zero | tr '\\0' a", {}, 40000, ""},
      {"head -c 40000 /dev/zero | tr '\\0' a; exit 3", {}, 40000, "command exited: exit status 3"},
      {"head -c 40000 /dev/zero | tr '\\0' a; exec sleep 60", 2s, 40000,
       "command timed out (> 2s)"},
      {"head -c 32768 /dev/zero | tr '\\0' a", {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto bash = NewBash({.Timeout = c.timeout});
    Result r = bash->Execute(base::Context(), json{{"command", c.command}}.dump());
    EXPECT_EQ(r.Err ? r.Err.message() : "", c.err);
    if (c.total == 0) {
      EXPECT_EQ(r.Cut, std::nullopt);
      EXPECT_EQ(r.Output, std::string(32768, 'a'));
      continue;
    }
    std::string marker = TruncationMarker(c.total - 32768, c.total);
    EXPECT_EQ(r.Output, std::string(16384, 'a') + marker + std::string(16384, 'a'));
    EXPECT_EQ(r.Cut, (OutputCut{16384, marker.size(), c.total - 32768}));
  }
}

// HeadTail(4, 4) keeps 4 bytes at each end but never splits a UTF-8 character. In "abc€…" the 4th
// byte starts the euro sign, so the head shrinks to "abc". In "…€xyz" the last 4 bytes start
// inside the euro sign, so the tail grows to the whole "€xyz".
TEST(HeadTailTest, CutsOnCharacterBoundariesAndCountsTheMiddle) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string text;
    std::string head;
    std::string tail;
  } cases[] = {
      {"fits", "abcdefgh", "abcdefgh", ""},
      {"ascii", "abcdXXXXwxyz", "abcd", "wxyz"},
      {"head cut inside a character", "abc" + euro + "MIDDLE" + "wxyz", "abc", "wxyz"},
      {"tail cut inside a character", "abcd" + std::string("MIDDLE") + euro + "xyz", "abcd",
       euro + "xyz"},
      {"both", "ab" + euro + "MIDDLE" + euro + "yz", "ab", euro + "yz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text is written whole, byte by byte, and in 5-byte pieces, so the result must not
    // depend on where the writes split it.
    for (size_t piece : {c.text.size(), size_t{1}, size_t{5}}) {
      HeadTail kept(4, 4);
      for (size_t i = 0; i < c.text.size(); i += piece) kept.Write(c.text.substr(i, piece));
      EXPECT_EQ(kept.Total(), c.text.size());
      if (c.tail.empty()) {
        EXPECT_EQ(kept.Text(), c.text);
        EXPECT_EQ(kept.Kept().Cut, std::nullopt);
        continue;
      }
      // For "ascii": 12 - 4 - 4 = 4 dropped. For "both": 14 - 2 - 5 = 7 dropped.
      uint64_t dropped = c.text.size() - c.head.size() - c.tail.size();
      std::string marker = TruncationMarker(dropped, c.text.size());
      EXPECT_EQ(kept.Text(), c.head + marker + c.tail) << "pieces of " << piece;
      EXPECT_EQ(kept.Kept().Cut, (OutputCut{c.head.size(), marker.size(), dropped}));
    }
  }
}

TEST(BashTest, ConfinedCommandCannotWriteOutsideItsRoots) {
  TempTree t;
  std::string w = t.mkdir("W");
  // In enforce mode W is the only writable root. touch in succeeds there, touch /etc/x fails with
  // a read-only file system, and && passes on touch's status 1.
  auto bash = NewBash({.Sandbox = {"enforce", {w}, false}, .WorkDir = w});
  Outcome r = Call(*bash, {{"command", "touch in && touch /etc/x"}});
  EXPECT_TRUE(TempTree::exists(w + "/in"));
  EXPECT_NE(r.out.find("Read-only file system"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "command exited: exit status 1");
}

// For the PowerShell kind, && and || outside quotes are refused before anything runs. An
// unterminated quote counts as inside. The quoted commands reach powershell.exe, which fails to
// start on this host.
TEST(BashTest, DescriptionAndChainingFollowTheShellKind) {
  auto bash = NewBash({.Shell = {sandbox::ShellKind::kBash, "/bin/bash"}});
  EXPECT_TRUE(bash->Description().starts_with(
      "Execute a command in the shell and return combined stdout/stderr. Use for builds"));
  EXPECT_EQ(Call(*bash, {{"command", "true && echo chained"}}).out, "chained\n");

  auto windows = NewBash({.Shell = {sandbox::ShellKind::kPowerShell, "powershell.exe"}});
  EXPECT_NE(windows->Description().find("NOTE: bash is not available on this host"),
            std::string::npos);
  const std::string refused =
      "this shell is Windows PowerShell, which does not parse '&&' or '||'. Sequence with ';' "
      "(both run regardless of the first's result), use 'if ($?) { ... }' for conditional "
      "chaining, or issue the commands as separate calls";
  EXPECT_EQ(Call(*windows, {{"command", "a && b"}}).err, refused);
  EXPECT_EQ(Call(*windows, {{"command", "a || b"}}).err, refused);
  // Inside quotes the operators pass the test (and the missing program then fails to start).
  for (const char* command : {"echo \"a && b\"", "echo 'a || b'", "echo 'open && b"}) {
    std::string err = Call(*windows, {{"command", command}}).err;
    EXPECT_NE(err, refused) << command;
    EXPECT_TRUE(err.starts_with("command exited: ")) << err;
  }
  auto pwsh = NewBash({.Shell = {sandbox::ShellKind::kPowerShell, "/nonexistent/pwsh"}});
  // Same kind, other program: not refused, so the check depends on the program as well as the
  // kind.
  EXPECT_NE(Call(*pwsh, {{"command", "a && b"}}).err, refused);
}

// The manager's job between the two bash calls takes number 2, so the second bash job is bash-3.
// This shows that numbering is shared across kinds. Results come back in the order the ids were
// asked for, a job's Label is the command's preview, and a failed job's Output holds its error.
TEST(BashBackgroundTest, StartedTextAndIdsSharedWithOtherKinds) {
  auto manager = jobs::NewManager(nullptr);
  base::Context ctx = jobs::WithManager(base::Context(), manager);
  auto bash = NewBash();
  Outcome first = Call(*bash, ctx, {{"command", "echo hi"}, {"run_in_background", true}});
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out,
            "Started background job \"bash-1\". It keeps running across turns; read new output "
            "with bash_output(job_id=\"bash-1\"), wait for it with wait, or stop it with "
            "kill_shell(job_id=\"bash-1\").");
  manager->Start("task", "helper", [](const base::Context&, jobs::JobWriter) {
    return jobs::Outcome{"answer", {}};
  });
  Outcome third = Call(*bash, ctx, {{"command", "exit 1"}, {"run_in_background", true}});
  EXPECT_NE(third.out.find("\"bash-3\""), std::string::npos) << third.out;
  auto results = manager->Wait(base::Context(), {"bash-1", "bash-3"}, 0);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Status, "done");
  EXPECT_EQ(results[0].Label, "echo hi");
  EXPECT_EQ(results[0].Output, "hi\n");
  EXPECT_EQ(results[1].Status, "failed");
  EXPECT_EQ(results[1].Output, "exit status 1");
  manager->Close();

  // A context without a manager cannot start a background job.
  EXPECT_EQ(Call(*bash, {{"command", "echo hi"}, {"run_in_background", true}}).err,
            "background execution is not available in this context");
}

// commandPreview joins lines with single spaces and trims the ends. It cuts at 48 characters, not
// bytes, adding "…": "é" plus 48 y's is 49 characters, so it becomes "é" plus 47 y's plus "…".
// Exactly 48 stays uncut.
TEST(CommandPreviewTest, Labels) {
  std::string sixty(60, 'a');
  struct Case {
    std::string command;
    std::string want;
  } cases[] = {
      {sixty, std::string(48, 'a') + "…"},
      {std::string(48, 'b'), std::string(48, 'b')},
      {"make\nmake test", "make make test"},
      {"  \n npm start \n", "npm start"},
      {"é" + std::string(48, 'y'), "é" + std::string(47, 'y') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(commandPreview(c.command), c.want) << c.command;
}

}  // namespace
}  // namespace tarnwick::tool::builtin
