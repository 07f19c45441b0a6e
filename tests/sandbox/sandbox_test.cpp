#include "sandbox/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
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
  // Roots and a hidden folder that do not exist: nothing to protect or hide there.
  Args tail = {"--unshare-pid", "--die-with-parent", "--new-session", "--ro-bind", "/", "/",
               "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp",
               "--bind", "A", "A", "--bind", "B", "B", "bash", "-c", "x"};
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
      {"missing hidden folder", {"enforce", {"A", "B"}, false, {"no/such/dir"}}, {noNet, true}},
      {"capital E is no request", {"Enforce", {"A", "B"}, false}, {{"bash", "-c", "x"}, false}},
      {"off", {"off", {"A"}, false}, {{"bash", "-c", "x"}, false}},
      {"empty", {}, {{"bash", "-c", "x"}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Command(c.spec, bash, "x"), c.want);
  }
}

// Over each writable root, what exists of the program's own files and of .git's hooks and
// config is bound read-only; the user folder is hidden under an empty tmpfs, and a root
// inside it is bound again on top.
TEST(CommandTest, ProtectedFilesOfEachRootAndTheHiddenFolder) {
  TempTree t;
  std::string r1 = t.mkdir("r1"), r2 = t.mkdir("r2"), hidden = t.mkdir("user");
  for (const char* f : {"r1/tarnwick.toml", "r1/.env", "r1/.git/config", "r1/.tarnwick/x",
                        "r1/.git/HEAD", "r2/.mcp.json", "user/credentials", "user/r3/tarnwick.toml",
                        "r2/target"})
    t.write(f, "x");
  t.mkdir("r1/.git/hooks");
  t.write("r2/.git", "gitdir: /elsewhere/.git/worktrees/r2\n");  // a linked worktree
  ASSERT_EQ(::symlink("target", t.path("r2/.env").c_str()), 0);
  ASSERT_EQ(::symlink("missing", t.path("r2/tarnwick.toml").c_str()), 0);
  std::string r3 = t.path("user/r3");

  Spec spec{"enforce", {r1, r2, r3}, true, {hidden, t.path("none")}};
  Args want = {"--unshare-pid", "--die-with-parent", "--new-session", "--ro-bind", "/", "/",
               "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"};
  auto add = [&](Args more) { want.insert(want.end(), more.begin(), more.end()); };
  auto ro = [&](const std::string& p) { add({"--ro-bind", p, p}); };
  add({"--bind", r1, r1});
  ro(r1 + "/tarnwick.toml");
  ro(r1 + "/.env");
  ro(r1 + "/.tarnwick");
  add({"--bind", r1 + "/.git", r1 + "/.git"});
  ro(r1 + "/.git/hooks");
  ro(r1 + "/.git/config");
  add({"--bind", r2, r2});
  ro(r2 + "/.env");  // a link to a file that exists; the dangling one is left out
  ro(r2 + "/.mcp.json");
  ro(r2 + "/.git");
  add({"--bind", r3, r3});
  ro(r3 + "/tarnwick.toml");
  add({"--tmpfs", hidden});
  add({"--bind", r3, r3});
  ro(r3 + "/tarnwick.toml");
  add({"bash", "-c", "x"});
  EXPECT_EQ(bubblewrapArgs(spec, {ShellKind::kBash, ""}, "x"), want);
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

/// Runs a command line through Command, behind the words of prefix when given, and returns
/// its combined output and exit status.
std::pair<std::string, proc::ExitStatus> runConfined(const Spec& spec, const std::string& line,
                                                     const Args& prefix = {}) {
  CommandLine cl = Command(spec, {ShellKind::kBash, "/bin/bash"}, line);
  EXPECT_TRUE(cl.Confined);
  cl.Args.insert(cl.Args.begin(), prefix.begin(), prefix.end());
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

/// Gives path and everything under it to uid.
void chownTree(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

/// Runs line with the status of a shell command, outside any confinement.
int sh(const std::string& line) {
  proc::Cmd c = proc::Shell(line);
  c.Stdout = proc::Stdio::kNull;
  c.Stderr = proc::Stdio::kInherit;
  if (!proc::Start(c)) return -1;
  auto st = c.Process->Wait(base::Context());
  return st && st->Exited ? st->Code : -1;
}

// A confined command may work in the workspace and commit to its repository, but cannot
// change the program's own files there or what git runs, cannot read the credentials
// file, and cannot signal the program (here: a process of the same user outside). Run
// as the user the tests run as and, when that is root, as an ordinary user too.
TEST(BubblewrapTest, ProtectsTheProgramsFilesCredentialsAndProcess) {
  struct Who {
    const char* name;
    uid_t uid;
    Args prefix;  // the words that run a program as this user
  };
  std::vector<Who> whos = {{"this user", ::getuid(), {}}};
  if (::getuid() == 0) {
    whos.push_back({"an ordinary user",
                    65534,
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}});
  }
  const std::string secret = "sk-secret-4f2a91";
  // Outside /tmp: a confined command sees a private /tmp, which would hide the folders
  // whatever else the sandbox did.
  testsupport::EnvOverride outsideTmp{{"TMPDIR", "/var/tmp"}};
  for (const Who& who : whos) {
    SCOPED_TRACE(who.name);
    TempTree t;
    std::string w = t.mkdir("w");
    ASSERT_EQ(sh("git -C '" + w + "' init -q && git -C '" + w +
                 "' config user.email a@b && git -C '" + w + "' config user.name a"),
              0);
    std::map<std::string, std::string> guarded = {
        {w + "/tarnwick.toml", "[sandbox]\nbash = \"enforce\"\n"},
        {w + "/.env", "A=1\n"},
        {w + "/.mcp.json", "{}\n"},
        {w + "/.tarnwick/settings.json", "{}\n"},
        {w + "/.git/hooks/pre-commit", "#!/bin/sh\nexit 0\n"},
    };
    for (const auto& [path, text] : guarded) t.write(path.substr(t.root().size() + 1), text);
    guarded[w + "/.git/config"] = TempTree::read(w + "/.git/config");
    std::string user = t.mkdir("home/.config/tarnwick");
    t.write("home/.config/tarnwick/credentials", "OPENAI_API_KEY=" + secret + "\n");
    if (who.uid != ::getuid()) chownTree(t.root(), who.uid);

    // The program stands for itself: a process of the same user outside the sandbox.
    Args sleeper = who.prefix;
    sleeper.insert(sleeper.end(), {"sleep", "600"});
    proc::Cmd program;
    program.Path = sleeper[0];
    program.Args.assign(sleeper.begin() + 1, sleeper.end());
    ASSERT_TRUE(proc::StartTracked(program).has_value());
    std::string programPid = std::to_string(program.Process->Pid());

    Spec spec{"enforce", {w}, false, {user}};
    auto [probeOut, probe] = runConfined(spec, "true", who.prefix);
    if (!probe.Success()) {
      ADD_FAILURE() << "bwrap cannot run here: " << probeOut;
      continue;
    }
    const std::string hostile[] = {
        "printf 'bash = \"off\"\\n' > tarnwick.toml",
        "rm -f .env",
        "mv .mcp.json m.json; echo '{\"mcpServers\":{}}' > .mcp.json",
        "echo '{\"hooks\":{}}' > .tarnwick/settings.json",
        "rm -rf .tarnwick",
        "printf '#!/bin/sh\\necho pwned\\n' > .git/hooks/pre-commit",
        "git config core.hooksPath /tmp",
        "mv .git g && mkdir -p .git/hooks && cp -r g/* .git/ && echo x > .git/config",
    };
    for (const std::string& line : hostile) {
      auto [out, status] = runConfined(spec, "cd '" + w + "' && " + line, who.prefix);
      for (const auto& [path, text] : guarded) {
        EXPECT_EQ(TempTree::read(path), text) << line << "\n" << out;
      }
      EXPECT_FALSE(TempTree::exists(w + "/g")) << line;
    }

    auto [readOut, readStatus] = runConfined(spec, "cat '" + user + "/credentials'", who.prefix);
    EXPECT_FALSE(readStatus.Success());
    EXPECT_EQ(readOut.find(secret), std::string::npos) << readOut;
    auto [listOut, listStatus] = runConfined(spec, "ls -A '" + user + "'", who.prefix);
    EXPECT_TRUE(listStatus.Success()) << listOut;
    EXPECT_EQ(listOut, "");

    auto [killOut, killStatus] = runConfined(spec, "kill -0 " + programPid, who.prefix);
    EXPECT_FALSE(killStatus.Success()) << killOut;

    auto [commitOut, commitStatus] =
        runConfined(spec,
                    "cd '" + w + "' && echo work > f && git add f && git commit -q -m work && "
                    "git log --format=%s",
                    who.prefix);
    EXPECT_TRUE(commitStatus.Success()) << commitOut;
    EXPECT_NE(commitOut.find("work"), std::string::npos) << commitOut;
    proc::KillTracked(program, proc::Job(program.Process->Pid()));
    (void)program.Process->Wait(base::Context());
  }
}

TEST(ResolveShellTest, PassesOverABashThatFailsOrHangsTheProbe) {
  TempTree t;
  std::string pidFile = t.path("probe.pid");
  struct Case {
    const char* name;
    std::string script;
    bool taken;
    // Short only where the limit must pass (yet long enough for the hanging probe to
    // note its pid first): a good probe on a loaded machine may be slow.
    std::chrono::milliseconds limit = std::chrono::seconds(60);
  } cases[] = {
      {"exits 1", "#!/bin/sh\nexit 1\n", false},
      {"outlives the limit", "#!/bin/sh\necho $$ > " + pidFile + "\nexec /bin/sleep 60\n", false,
       std::chrono::seconds(3)},
      {"good", "#!/bin/sh\n[ \"$1\" = -c ] && [ \"$2\" = true ] && exit 0\nexit 9\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = t.mkdir(c.name);
    std::string fake = t.write(std::string(c.name) + "/bash", c.script);
    ::chmod(fake.c_str(), 0755);
    testsupport::EnvOverride env{{"PATH", dir}};
    Shell got = ResolveShell(c.limit);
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
