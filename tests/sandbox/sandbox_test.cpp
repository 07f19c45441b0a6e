#include "sandbox/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "proc/proc.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/scripted_server.h"
#include "support/temp_tree.h"

namespace tarnwick::sandbox {
namespace {

using tarnwick::testing::TempTree;
using Args = std::vector<std::string>;

std::string bwrapPath() {
  auto found = proc::LookPath("bwrap");
  EXPECT_TRUE(found.has_value()) << "bwrap is installed by scripts/install-deps";
  return found.value_or("bwrap");
}

TEST(CommandTest, BubblewrapListAroundTheShellList) {
  std::string bwrap = bwrapPath();
  Shell bash{ShellKind::kBash, ""};
  Args tail = {"--ro-bind", "/", "/", "--dev",  "/dev", "--proc", "/proc", "--tmpfs", "/tmp",
               "--bind",    "A", "A", "--bind", "B",    "B",      "bash",  "-c",      "x"};
  Args withNet = {bwrap};
  withNet.insert(withNet.end(), tail.begin(), tail.end());
  Args noNet = {bwrap, "--unshare-net"};
  noNet.insert(noNet.end(), tail.begin(), tail.end());

  struct Case {
    const char* name;
    Spec spec;
    CommandLine want;
  } cases[] = {
      {"network yes", {"enforce", {"A", "B"}, true}, {withNet, true}},
      {"network no", {"enforce", {"A", "B"}, false}, {noNet, true}},
      {"capital E is no request", {"Enforce", {"A", "B"}, false}, {{"bash", "-c", "x"}, false}},
      {"off", {"off", {"A"}, false}, {{"bash", "-c", "x"}, false}},
      {"empty", {}, {{"bash", "-c", "x"}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Command(c.spec, bash, "x"), c.want);
  }
}

TEST(CommandTest, MissingBwrapRunsUnconfinedAndIsNotAvailable) {
  TempTree t;
  testsupport::EnvOverride env{{"PATH", t.mkdir("empty")}};
  EXPECT_FALSE(Available());
  EXPECT_EQ(Command({"enforce", {"/w"}, false}, {ShellKind::kBash, "/bin/bash"}, "ls"),
            (CommandLine{{"/bin/bash", "-c", "ls"}, false}));
}

TEST(CommandTest, ShellListsByKind) {
  const std::string preamble =
      "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;";
  struct Case {
    Shell shell;
    Args want;
  } cases[] = {
      {{ShellKind::kBash, ""}, {"bash", "-c", "Get-Date"}},
      {{ShellKind::kBash, "/opt/bash"}, {"/opt/bash", "-c", "Get-Date"}},
      {{ShellKind::kPowerShell, ""},
       {"powershell", "-NoProfile", "-NonInteractive", "-Command", preamble + "Get-Date"}},
      {{ShellKind::kPowerShell, "C:\\pwsh\\pwsh.exe"},
       {"C:\\pwsh\\pwsh.exe", "-NoProfile", "-NonInteractive", "-Command", preamble + "Get-Date"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shellArgs(c.shell, "Get-Date"), c.want) << c.shell.Path;
  }
  EXPECT_EQ(String(ShellKind::kBash), "bash");
  EXPECT_EQ(String(ShellKind::kPowerShell), "powershell");
  EXPECT_EQ(String(static_cast<ShellKind>(7)), "bash");
}

TEST(ShellTest, SupportsChainingByProgram) {
  struct Case {
    Shell shell;
    bool want;
  } cases[] = {
      {{ShellKind::kBash, ""}, true},
      {{ShellKind::kBash, "C:\\Windows\\System32\\powershell.exe"}, true},
      {{ShellKind::kPowerShell, "C:\\Program Files\\PowerShell\\7\\pwsh.exe"}, true},
      {{ShellKind::kPowerShell, "/usr/bin/pwsh"}, true},
      {{ShellKind::kPowerShell, "C:\\Tools\\PWSH.EXE"}, true},
      {{ShellKind::kPowerShell, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
       false},
      {{ShellKind::kPowerShell, ""}, false},
      {{ShellKind::kPowerShell, "pwsh7"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.shell.SupportsChaining(), c.want) << c.shell.Path;
}

TEST(ShellTest, OperatorOutsideQuotes) {
  struct Case {
    const char* command;
    bool andAnd;
    bool orOr;
  } cases[] = {
      {"a && b", true, false},
      {"a || b", false, true},
      {"echo \"a && b\"", false, false},
      {"echo 'a || b'", false, false},
      {"echo 'x' && b", true, false},
      {"echo \"it's\" || b", false, true},
      {"echo 'unclosed && b", false, false},
      {"echo \"unclosed || b", false, false},
      {"echo a\\\"b && c", false, false},  // no escape character: \" opens a quote
      {"a & & b", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasUnquotedOperator(c.command, "&&"), c.andAnd) << c.command;
    EXPECT_EQ(hasUnquotedOperator(c.command, "||"), c.orOr) << c.command;
  }
}

TEST(WarningTest, StartUpTexts) {
  EXPECT_EQ(UnavailableWarning(),
            "warning: bash sandbox requested but unavailable on this platform; running bash "
            "unconfined");
  EXPECT_EQ(PowerShellWarning(),
            "warning: bash not found on PATH; the shell tool will run commands under Windows "
            "PowerShell. Install Git for Windows or WSL to use bash.");
}

/// Runs a command line through Command and returns its combined output and exit status.
std::pair<std::string, proc::ExitStatus> runConfined(const Spec& spec, const std::string& line) {
  CommandLine cl = Command(spec, {ShellKind::kBash, "/bin/bash"}, line);
  EXPECT_TRUE(cl.Confined);
  proc::Cmd c;
  c.Path = cl.Args[0];
  c.Args.assign(cl.Args.begin() + 1, cl.Args.end());
  c.StderrToStdout = true;
  proc::HideWindow(c);
  std::string out;
  if (auto st = proc::Start(c); !st) return {st.error().message(), {}};
  (void)c.Process->CopyOutput(base::Context(),
                              [&](proc::Stream, std::string_view d) { out.append(d); });
  auto status = c.Process->Wait(base::Context());
  return {out, status.value_or(proc::ExitStatus{})};
}

TEST(BubblewrapTest, WritesOnlyInsideTheRootsAndNetworkOnlyWhenAllowed) {
  TempTree t;
  std::string w = t.mkdir("W");
  Spec spec{"enforce", {w}, false};

  auto [inOut, inStatus] = runConfined(spec, "touch " + w + "/in");
  EXPECT_TRUE(inStatus.Success()) << inOut;
  EXPECT_TRUE(TempTree::exists(w + "/in"));

  auto [etcOut, etcStatus] = runConfined(spec, "touch /etc/x");
  EXPECT_FALSE(etcStatus.Success());
  EXPECT_NE(etcOut.find("Read-only file system"), std::string::npos) << etcOut;
  EXPECT_FALSE(TempTree::exists("/etc/x"));

  testsupport::ScriptedServer server;
  server.Enqueue({200, {}, {{"hello from outside"}}});
  std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.Port()) +
                        " && printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3 && cat <&3";
  auto [offOut, offStatus] = runConfined(spec, connect);
  EXPECT_FALSE(offStatus.Success()) << offOut;
  EXPECT_EQ(offOut.find("hello from outside"), std::string::npos);

  spec.Network = true;
  auto [onOut, onStatus] = runConfined(spec, connect);
  EXPECT_TRUE(onStatus.Success()) << onOut;
  EXPECT_NE(onOut.find("hello from outside"), std::string::npos) << onOut;
}

TEST(ResolveShellTest, PassesOverABashThatFailsOrHangsTheProbe) {
  TempTree t;
  std::string pidFile = t.path("probe.pid");
  struct Case {
    const char* name;
    std::string script;
    bool taken;
  } cases[] = {
      {"exits 1", "#!/bin/sh\nexit 1\n", false},
      {"outlives the limit", "#!/bin/sh\necho $$ > " + pidFile + "\nexec /bin/sleep 30\n", false},
      {"good", "#!/bin/sh\n[ \"$1\" = -c ] && [ \"$2\" = true ] && exit 0\nexit 9\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = t.mkdir(c.name);
    std::string fake = t.write(std::string(c.name) + "/bash", c.script);
    ::chmod(fake.c_str(), 0755);
    testsupport::EnvOverride env{{"PATH", dir}};
    Shell got = ResolveShell(std::chrono::milliseconds(300));
    EXPECT_EQ(got.Kind, ShellKind::kBash);
    EXPECT_EQ(got.Path, c.taken ? fake : "bash");
  }
  // The hung probe was killed at the limit, not left behind.
  int pid = std::stoi(TempTree::read(pidFile));
  EXPECT_TRUE(tarnwick::testing::Eventually([&] { return tarnwick::testing::ProcessGone(pid); }));
}

// Every call probes again, so a bash replaced while the program runs is judged anew; the
// kind the description asks for needs no probe and agrees with the full resolution.
TEST(ResolveShellTest, EveryCallProbesAgain) {
  TempTree t;
  std::string dir = t.mkdir("bin");
  std::string runs = t.path("runs");
  auto install = [&](int exitCode) {
    // Written beside and renamed over, as installers replace programs.
    std::string fresh = t.write("bin/bash.new", "#!/bin/sh\necho run >> '" + runs + "'\nexit " +
                                                    std::to_string(exitCode) + "\n");
    ::chmod(fresh.c_str(), 0755);
    std::string fake = t.path("bin/bash");
    EXPECT_EQ(::rename(fresh.c_str(), fake.c_str()), 0);
    return fake;
  };
  auto probes = [&] {
    std::string text = TempTree::exists(runs) ? TempTree::read(runs) : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  testsupport::EnvOverride env{{"PATH", dir}};
  std::string fake = install(0);
  EXPECT_EQ(ResolveShell().Path, fake);
  EXPECT_EQ(ResolveShell().Path, fake);
  EXPECT_EQ(probes(), 2);
  install(1);
  EXPECT_EQ(ResolveShell().Path, "bash");
  EXPECT_EQ(probes(), 3);
  EXPECT_EQ(ResolveShellKind(), ResolveShell().Kind);
}

TEST(ResolveShellTest, NoBashAnywhereGivesTheDefaultName) {
  TempTree t;
  testsupport::EnvOverride env{{"PATH", t.mkdir("empty")}};
  EXPECT_EQ(ResolveShell(), (Shell{ShellKind::kBash, "bash"}));
}

TEST(ResolveShellTest, TheRealBashPasses) {
  Shell got = ResolveShell();
  EXPECT_EQ(got.Kind, ShellKind::kBash);
  EXPECT_EQ(got.Path, proc::LookPath("bash").value_or(""));
  EXPECT_TRUE(probeBash(got.Path, kProbeLimit));
}

}  // namespace
}  // namespace tarnwick::sandbox
