/*
 * Tests hook loading and running. Load reads settings.json files under .tarnwick in the workspace
 * and in a home folder, and returns resolved hooks plus warnings. NewRunner or Runner wraps those
 * hooks with a notify callback and an optional spawner, and event methods such as PreToolUse,
 * PromptSubmit, PostLLMCall, PreCompact and Stop run the matching hooks and fold their outcomes.
 * Some tests run real shell commands, even through a full agent with a scripted model, with HOME
 * pointed at a temporary tree. Others script a Spawner to fix exit codes and output. Time limits,
 * tool matching, payload JSON, outcome lines and trust records are covered too.
 */
#include "hook/hook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/agent.h"
#include "base/json.h"
#include "base/text.h"
#include "hook/runner.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/recording_sink.h"
#include "support/scripted_provider.h"
#include "support/temp_tree.h"
#include "tool/builtin/shell.h"
#include "tool/tool.h"

namespace tarnwick::hook {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;
using testsupport::EnvOverride;

// Builds a settings document with one hook under one event. The event name is inserted without
// escaping, so it must be plain text.
std::string settings(std::string_view event, std::string_view hookJson) {
  return "{\"hooks\":{\"" + std::string(event) + "\":[" + std::string(hookJson) + "]}}";
}

// The command is JSON-escaped through nlohmann's dump. extra is raw JSON members appended after
// it, for example "\"match\":\"bash\"".
std::string hookJson(std::string_view command, std::string_view extra = "") {
  std::string out = "{\"command\":" + nlohmann::json(std::string(command)).dump();
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

// A command as outcome lines show it: cut to 60 runes, so one that holds the temporary
// folder's path may be shown shortened.
std::string shown(std::string_view command) { return base::CutRunes(command, 60); }

// Collects notify lines from any thread.
struct Notes {
  // Notify may run on other threads, so each push is done under this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  // The lambda captures this, so the Notes must outlive every runner that holds the callback.
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
};

// Runs a real agent whose scripted model makes one bash call with args, the runner's hooks
// around it; the session, or nothing when the run failed.
std::shared_ptr<agent::Session> runBashCall(const std::shared_ptr<Runner>& runner,
                                            const std::string& args) {
  auto tools = tool::NewRegistry();
  tools->Add(tool::builtin::NewBash());
  // The model first asks for one bash call with id "1" and the given args, then answers "done",
  // which ends the run after a single tool round.
  auto prov =
      std::make_shared<testsupport::ScriptedProvider>(std::vector<testsupport::ScriptedCall>{
          testsupport::ToolAnswer({provider::ToolCall{"1", "bash", args}}),
          testsupport::TextAnswer("done")});
  auto session = agent::NewSession("sys");
  auto ag = agent::New(prov, tools, session, std::make_shared<testsupport::RecordingSink>(),
                       agent::AgentOptions{.Hooks = runner});
  // A failed run returns null, which callers check with ASSERT_TRUE.
  if (!ag->Run(base::Context::Background(), agent::Input("go"))) return nullptr;
  return session;
}

// A PreToolUse hook that exits 2 blocks the call. The touch never runs, and the tool result
// becomes "blocked: " followed by the outcome line, which notify also receives. The hook's stdin
// gets the JSON payload, which `cat` saves so it can be checked.
TEST(Hooks, BlockingPreToolUseThroughARealAgent) {
  TempTree t;
  EnvOverride env{{"HOME", t.root()}};
  const std::string cmd = "cat > " + t.root() + "/h.json; echo nope >&2; exit 2";
  t.write(".tarnwick/settings.json", settings("PreToolUse", hookJson(cmd, R"("match":"bash")")));
  Notes notes;
  // With HOME set to the tree and an empty second argument, the tree's settings load as the global
  // file, as the "[global/PreToolUse]" tag shows. The false argument marks the workspace as not
  // trusted.
  auto runner = NewRunner(Load(t.root(), "", false), t.root(), notes.fn());
  ASSERT_EQ(runner->Hooks().size(), 1u);

  const std::string args = "{\"command\":\"touch " + t.root() + "/ran\"}";
  auto session = runBashCall(runner, args);
  ASSERT_TRUE(session);

  EXPECT_FALSE(fs::exists(t.path("ran")));
  const std::string line = "hook [global/PreToolUse] " + shown(cmd) + " — block: nope";
  std::vector<std::string> results;
  for (const auto& m : session->Snapshot()) {
    if (m.Role == provider::kRoleTool) results.push_back(provider::ContentString(m.Content));
  }
  EXPECT_EQ(results, std::vector<std::string>{"blocked: " + line});
  EXPECT_EQ(notes.lines, std::vector<std::string>{line});
  // toolArgs is embedded as JSON rather than as a quoted string. The payload ends with a newline.
  EXPECT_EQ(TempTree::read(t.path("h.json")), "{\"event\":\"PreToolUse\",\"cwd\":\"" + t.root() +
                                                  "\",\"toolName\":\"bash\",\"toolArgs\":" + args +
                                                  "}\n");

  // The same command after a stop only warns.
  t.write(".tarnwick/settings.json", settings("Stop", hookJson(cmd)));
  Notes stopNotes;
  auto stopRunner = NewRunner(Load(t.root(), "", false), t.root(), stopNotes.fn());
  // Under Stop, exit code 2 yields "warn" instead of "block".
  stopRunner->Stop(base::Context::Background(), "bye", 1);
  EXPECT_EQ(stopNotes.lines,
            std::vector<std::string>{"hook [global/Stop] " + shown(cmd) + " — warn: nope"});
}

// The hook backgrounds a 30 s sleep, saves its pid and waits. The 3000 ms limit ends it and blocks
// the prompt with a time-out reason. The sleep's process then disappearing shows that the whole
// process group is ended, not just the shell.
TEST(Hooks, TimeOutEndsTheWholeGroup) {
  TempTree t;
  EnvOverride env{{"HOME", t.root()}};
  const std::string cmd = "sleep 30 & echo $! > " + t.root() + "/pid; wait";
  t.write(".tarnwick/settings.json",
          settings("UserPromptSubmit", hookJson(cmd, R"("timeout":3000)")));
  Notes notes;
  auto runner = NewRunner(Load(t.root(), "", false), t.root(), notes.fn());
  agent::HookBlock b = runner->PromptSubmit(base::Context::Background(), "hi", 1);
  EXPECT_TRUE(b.Block);
  EXPECT_EQ(b.Reason,
            "hook [global/UserPromptSubmit] " + shown(cmd) + " — block: hook timed out after 3s");
  int pid = std::stoi(TempTree::read(t.path("pid")));
  EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessGone(pid); }));
}

// A zero or negative Timeout falls back to a per-event default, per the cases: 5 s for PreToolUse
// and UserPromptSubmit, 30 s for Stop and PreCompact. A positive value is taken as milliseconds.
TEST(Hooks, TimeLimits) {
  ResolvedHook h;
  h.Timeout = 1500;
  h.Event = "Stop";
  EXPECT_EQ(h.timeout(), std::chrono::milliseconds(1500));
  struct Case {
    std::string event;
    int64_t timeout;
    std::chrono::milliseconds want;
  } cases[] = {{"PreToolUse", 0, std::chrono::seconds(5)},
               {"UserPromptSubmit", -1, std::chrono::seconds(5)},
               {"Stop", 0, std::chrono::seconds(30)},
               {"PreCompact", 0, std::chrono::seconds(30)},
               {"Stop", 1500, std::chrono::milliseconds(1500)}};
  for (const Case& c : cases) {
    ResolvedHook r;
    r.Event = c.event;
    r.Timeout = c.timeout;
    EXPECT_EQ(r.timeout(), c.want) << c.event;
  }
  // The time-out text names the limit as a duration; a spawner that reports a time-out
  // stands in for waiting it out.
  Spawner timedOut = [](const base::Context&, const SpawnInput&) {
    SpawnResult r;
    r.TimedOut = true;
    return r;
  };
  // The limit is printed in seconds: 1500 ms gives "1.5s", and Stop's default gives "30s". A
  // timed-out Stop hook is a warn with the text placed in Stderr.
  for (auto [timeout, event, want] : std::vector<std::tuple<int64_t, std::string, std::string>>{
           {1500, "Stop", "hook timed out after 1.5s"}, {0, "Stop", "hook timed out after 30s"}}) {
    ResolvedHook r;
    r.Event = event;
    r.Command = "x";
    r.Timeout = timeout;
    RunResult res = hook::Run(base::Context::Background(), {r}, timedOut, Payload{.Event = event});
    ASSERT_EQ(res.Outcomes.size(), 1u);
    EXPECT_EQ(res.Outcomes[0].Stderr, want);
    EXPECT_EQ(res.Outcomes[0].Decision, Decision::kWarn);
  }
}

TEST(Hooks, Matching) {
  // The pattern must match the whole tool name, so "read" misses "read_file". An alternation is
  // anchored as a whole, so "xbash" fails. An invalid pattern such as "(read" matches nothing, not
  // even itself. "" and "*" match any tool. A Stop hook matches whatever its pattern is, even with
  // an empty tool name.
  struct Case {
    std::string match;
    std::string event;
    std::string tool;
    bool want;
  } cases[] = {
      {"read_.*", "PreToolUse", "read_file", true},
      {"read_.*", "PreToolUse", "grep", false},
      {"read", "PreToolUse", "read_file", false},
      {"read", "PreToolUse", "read", true},
      {"(read", "PreToolUse", "(read", false},
      {"bash|write_file", "PostToolUse", "bash", true},
      {"bash|write_file", "PreToolUse", "write_file", true},
      {"bash|write_file", "PreToolUse", "xbash", false},
      {"mcp__.*", "PreToolUse", "mcp__docs__read", true},
      {"mcp__.*", "PreToolUse", "bash", false},
      {"", "PreToolUse", "anything", true},
      {"*", "PreToolUse", "anything", true},
      {"nothing", "Stop", "", true},
  };
  for (const Case& c : cases) {
    ResolvedHook h;
    h.Match = c.match;
    h.Event = c.event;
    EXPECT_EQ(MatchesTool(c.tool, h), c.want) << c.match << " " << c.event << " " << c.tool;
  }
}

// Each case writes only a project file, with HOME and the home argument pointing at a missing
// folder. The expected commands show events in a fixed order, not file order: PreToolUse comes
// before Stop. A faulty entry drops only itself, with a warning that gives its 1-based index.
// Blank commands, unknown events and a null "hooks" are dropped silently.
TEST(Hooks, Loading) {
  const std::string file = "<file>";
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> commands;
    std::vector<std::string> warnings;  // <file> stands for the settings file's path
  } cases[] = {
      {"two events",
       R"({"hooks":{"Stop":[{"command":"a"}],"PreToolUse":[{"command":"b"},{"command":"c"}]}})",
       {"b", "c", "a"},
       {}},
      {"a fraction keeps the other entries",
       R"({"hooks":{"Stop":[{"command":"a"}],"PreToolUse":[{"command":"b","timeout":1.5}]}})",
       {"a"},
       {"hooks in <file>: entry 1: PreToolUse: \"timeout\" is a fraction, not a whole number of "
        "milliseconds; that entry is not active"}},
      {"timeout as text",
       R"({"hooks":{"Stop":[{"command":"a"},{"command":"b","timeout":"5"}]}})",
       {"a"},
       {"hooks in <file>: entry 2: Stop: \"timeout\" is a string, not a whole number of "
        "milliseconds; that entry is not active"}},
      {"an entry of the wrong kind and a command that is not text",
       R"({"hooks":{"Stop":["x",{"command":["a"]},{"command":"c","match":null}]}})",
       {"c"},
       {"hooks in <file>: entry 1: Stop: the entry is a string, not an object; that entry is "
        "not active",
        "hooks in <file>: entry 2: Stop: \"command\" is an array, not text; that entry is not "
        "active"}},
      {"an event that is not a list",
       R"({"hooks":{"Stop":{"command":"a"},"Notification":[]}})",
       {},
       {"hooks in <file>: Stop is an object, not a list; its hooks are not active"}},
      {"blank commands dropped",
       R"({"hooks":{"Stop":[{"command":"  "},{"command":""},{"command":"x"}]}})",
       {"x"},
       {}},
      {"unknown events skipped", R"({"hooks":{"Later":[{"command":"a"}],"Soon":3}})", {}, {}},
      {"null hooks", R"({"hooks":null})", {}, {}},
      {"hooks not an object",
       R"({"hooks":[]})",
       {},
       {"hooks in <file>: \"hooks\" is not an object; its hooks are not active"}},
      {"not JSON",
       R"({"hooks":)",
       {},
       {"hooks in <file>: the file is not a JSON object; its hooks are not active"}},
  };
  for (const Case& c : cases) {
    TempTree t;
    EnvOverride env{{"HOME", t.path("nohome")}};
    t.write(".tarnwick/settings.json", c.file);
    Loaded l = Load(t.root(), t.path("nohome"), true);
    std::vector<std::string> commands;
    for (const ResolvedHook& h : l.Hooks) commands.push_back(h.Command);
    EXPECT_EQ(commands, c.commands) << c.name;
    std::vector<std::string> want;
    for (std::string w : c.warnings) {
      w.replace(w.find(file), file.size(), t.path(".tarnwick/settings.json"));
      want.push_back(w);
    }
    EXPECT_EQ(l.Warnings, want) << c.name;
    // In every case here, ProjectDefinesHooks agrees with whether any command loaded.
    EXPECT_EQ(ProjectDefinesHooks(t.root()), !c.commands.empty()) << c.name;
  }
  // Events in the fixed order, project hooks before global ones.
  TempTree t;
  t.write("home/.tarnwick/settings.json", settings("Stop", hookJson("g")));
  t.write("ws/.tarnwick/settings.json",
          R"({"hooks":{"Stop":[{"command":"p"}],"PreToolUse":[{"command":"q","match":"x"}]}})");
  // The workspace's hooks come first in event order (q for PreToolUse, then p for Stop), followed
  // by the home file's g. Each hook keeps its scope name and source path.
  auto hooks = Load(t.path("ws"), t.path("home"), true).Hooks;
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks[0].Command, "q");
  EXPECT_EQ(hooks[0].Scope, "project");
  EXPECT_EQ(hooks[0].Source, t.path("ws/.tarnwick/settings.json"));
  EXPECT_EQ(hooks[1].Command, "p");
  EXPECT_EQ(hooks[2].Command, "g");
  EXPECT_EQ(hooks[2].Scope, "global");
  // Untrusted: nothing from the project, though it defines hooks, and no word about it.
  t.write("ws/.tarnwick/settings.json", R"({"hooks":{"Stop":[{"command":"p","timeout":"1"}]}})");
  Loaded untrusted = Load(t.path("ws"), t.path("home"), false);
  EXPECT_EQ(untrusted.Hooks.size(), 1u);
  EXPECT_TRUE(untrusted.Warnings.empty());
}

TEST(Hooks, EachSettingsFileLoadsOnce) {
  // The home folder as a trusted workspace, and a project file linked to the user's one.
  TempTree h;
  EnvOverride env{{"HOME", h.root()}};
  h.write(".tarnwick/settings.json",
          settings("SessionStart", hookJson("echo hi >> " + h.root() + "/ran")));
  // Notify may be null. A single "hi" line proves the home folder, used as a trusted workspace,
  // ran its hook once and not as both project and global.
  NewRunner(Load(h.root(), "", true), h.root(), nullptr)->SessionStart(base::Context::Background());
  EXPECT_EQ(TempTree::read(h.path("ran")), "hi\n");
  EXPECT_FALSE(ProjectDefinesHooks(h.root())) << "the user's own file is no project hook";

  fs::create_directories(h.path("ws/.tarnwick"));
  // The workspace file is a symlink to the user's file. It still loads one hook, whose Source is
  // the path through the link.
  fs::create_symlink(h.path(".tarnwick/settings.json"), h.path("ws/.tarnwick/settings.json"));
  auto hooks = Load(h.path("ws"), "", true).Hooks;
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].Source, h.path("ws/.tarnwick/settings.json"));
}

TEST(Hooks, BadEntryBesideARmGuardKeepsTheGuard) {
  TempTree t;
  EnvOverride env{{"HOME", t.root()}};
  t.write("victim", "keep me");
  // The guard reads the payload on stdin and blocks whenever it contains `"rm `. The command is 54
  // characters long, under the 60-rune cut, so it shows in full in the note.
  const std::string guard = "grep -q '\"rm ' && { echo 'no rm' >&2; exit 2; }; exit 0";
  t.write(".tarnwick/settings.json",
          R"({"hooks":{"PreToolUse":[{"command":"true","timeout":"5000"},)" +
              hookJson(guard, R"("match":"bash")") + "]}}");
  Notes notes;
  // The workspace is untrusted, but HOME is the tree, so this file loads as global. The string
  // timeout disables only entry 1 and leaves the guard active.
  Loaded loaded = Load(t.root(), "", false);
  EXPECT_EQ(loaded.Warnings,
            std::vector<std::string>{"hooks in " + t.path(".tarnwick/settings.json") +
                                     ": entry 1: PreToolUse: \"timeout\" is a string, not a "
                                     "whole number of milliseconds; that entry is not active"});
  auto runner = NewRunner(std::move(loaded), t.root(), notes.fn());
  // Load's warnings are kept by the runner for later reporting.
  EXPECT_EQ(runner->LoadWarnings().size(), 1u);

  // The guard blocks the rm, so the file survives, and the only note is the guard's block line.
  ASSERT_TRUE(runBashCall(runner, "{\"command\":\"rm " + t.path("victim") + "\"}"));
  EXPECT_TRUE(fs::exists(t.path("victim")));
  EXPECT_EQ(notes.lines,
            std::vector<std::string>{"hook [global/PreToolUse] " + guard + " — block: no rm"});
}

TEST(Hooks, DoneWhenTheProcessExitsThoughABackgroundChildHoldsTheOutput) {
  TempTree t;
  EnvOverride env{{"HOME", t.root()}};
  // PostToolUse waits up to 30 s; the background sleep keeps the output pipe open.
  const std::string cmd = "sleep 77 & echo $! > " + t.root() + "/pid; echo bg; exit 0";
  t.write(".tarnwick/settings.json", settings("PostToolUse", hookJson(cmd)));
  // A null spawner means the hook runs as a real process. Stdout is trimmed to "bg". Returning
  // well before the limit shows the hook is done when its shell exits, even while the sleep still
  // holds the pipe.
  RunResult r = hook::Run(base::Context::Background(), Load(t.root(), "", false).Hooks, nullptr,
                          Payload{.Event = "PostToolUse", .Cwd = t.root(), .ToolName = "bash"});
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].Decision, Decision::kPass);
  EXPECT_EQ(r.Outcomes[0].Stdout, "bg");
  EXPECT_FALSE(r.Outcomes[0].TimedOut);
  EXPECT_LT(r.Outcomes[0].Duration, std::chrono::seconds(15)) << "well before the 30 s limit";
  int pid = std::stoi(TempTree::read(t.path("pid")));
  EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessGone(pid); }))
      << "the hook's group ends with it";
}

TEST(Hooks, OutputCapAndStartFailure) {
  TempTree t;
  ResolvedHook big;
  big.Event = "Stop";
  big.Scope = "global";
  // The command writes 300000 bytes, and only 262144 (256 KiB) are kept, with Truncated set. Exit
  // code 1 makes the outcome a warn, and the outcome line then carries "(output truncated)" before
  // the output.
  big.Command = "head -c 300000 /dev/zero | tr '\\0' x; exit 1";
  RunResult r = hook::Run(base::Context::Background(), {big}, nullptr,
                          Payload{.Event = "Stop", .Cwd = t.root()});
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].Stdout.size(), 262144u);
  EXPECT_TRUE(r.Outcomes[0].Truncated);
  EXPECT_EQ(r.Outcomes[0].Decision, Decision::kWarn);
  std::string line = FormatOutcome(r.Outcomes[0]);
  EXPECT_TRUE(
      line.starts_with("hook [global/Stop] " + big.Command + " — warn (output truncated): xxx"))
      << line.substr(0, 100);

  ResolvedHook lost;
  lost.Event = "PreToolUse";
  lost.Command = "exit 2";
  // The hook's own Cwd is a missing folder, so it cannot start. That is an error rather than a
  // block, although the command would exit 2, and the error names the missing path.
  lost.Cwd = t.path("missing");
  r = hook::Run(base::Context::Background(), {lost}, nullptr,
                Payload{.Event = "PreToolUse", .Cwd = t.root()});
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].Decision, Decision::kError);
  EXPECT_FALSE(r.Blocked);
  EXPECT_NE(r.Outcomes[0].Stderr.find(t.path("missing")), std::string::npos)
      << r.Outcomes[0].Stderr;
}

// A spawner that plays scripted results by command.
Spawner scripted(std::map<std::string, SpawnResult> byCommand, std::vector<std::string>* ran) {
  // Records each command, then fails with the context's error once cancelled. Otherwise it replays
  // that command's scripted result, and at() throws for a command with no script.
  return [byCommand, ran](const base::Context& ctx, const SpawnInput& in) {
    if (ran) ran->push_back(in.Command);
    if (ctx.Err()) return SpawnResult{.ExitCode = -1, .SpawnErr = ctx.Err()};
    return byCommand.at(in.Command);
  };
}

// Every hook built here has "project" scope, which the expected lines rely on.
ResolvedHook hookOf(std::string event, std::string command) {
  ResolvedHook h;
  h.Event = std::move(event);
  h.Command = std::move(command);
  h.Scope = "project";
  return h;
}

TEST(Runner, Results) {
  // Exit code 0 passes, 1 warns and 2 blocks. Output is trimmed where it is shown, so " first "
  // comes out as "first".
  SpawnResult pass{.ExitCode = 0, .Stdout = " first "}, pass2{.ExitCode = 0, .Stdout = "second"};
  SpawnResult warn{.ExitCode = 1, .Stdout = "line", .Stderr = "bad"};
  SpawnResult block{.ExitCode = 2, .Stderr = "no"};
  auto spawn =
      scripted({{"pass", pass}, {"pass2", pass2}, {"warn", warn}, {"block", block}}, nullptr);
  auto ctx = base::Context::Background();

  {  // Without hooks everything is neutral.
    // Without hooks, PostLLMCall returns its input text unchanged, and the others return empty or
    // not-blocking results.
    Runner r({}, "/w", nullptr, spawn);
    EXPECT_FALSE(r.PreToolUse(ctx, "bash", "{}").Block);
    EXPECT_EQ(r.PromptSubmit(ctx, "p", 1).Reason, "");
    EXPECT_EQ(r.PostLLMCall(ctx, "think", 1), "think");
    EXPECT_EQ(r.PreCompact(ctx, "auto"), "");
  }
  {  // A pass then a block: one note, which is the reason.
    Notes n;
    // A pass adds no note. The warn listed after the block adds no note either, and the block's
    // line doubles as the reason.
    Runner r(
        {hookOf("PreToolUse", "pass"), hookOf("PreToolUse", "block"), hookOf("PreToolUse", "warn")},
        "/w", n.fn(), spawn);
    agent::HookBlock b = r.PreToolUse(ctx, "bash", "{}");
    EXPECT_TRUE(b.Block);
    EXPECT_EQ(n.lines, std::vector<std::string>{"hook [project/PreToolUse] block — block: no"});
    EXPECT_EQ(b.Reason, n.lines[0]);
  }
  {  // A warn before a block: both reported in order.
    Notes n;
    Runner r({hookOf("PreToolUse", "warn"), hookOf("PreToolUse", "block")}, "/w", n.fn(), spawn);
    EXPECT_TRUE(r.PreToolUse(ctx, "bash", "{}").Block);
    EXPECT_EQ(n.lines, (std::vector<std::string>{"hook [project/PreToolUse] warn — warn: bad",
                                                 "hook [project/PreToolUse] block — block: no"}));
  }
  {  // PostLLMCall: the first passing output; a failing hook never replaces it.
    std::vector<std::string> ran;
    // The warn comes first and the stdout of "pass" wins over "pass2". The recorded list still
    // shows all three hooks were spawned.
    Runner r({hookOf("PostLLMCall", "warn"), hookOf("PostLLMCall", "pass"),
              hookOf("PostLLMCall", "pass2")},
             "/w", nullptr, scripted({{"pass", pass}, {"pass2", pass2}, {"warn", warn}}, &ran));
    EXPECT_EQ(r.PostLLMCall(ctx, "think", 1), "first");
    EXPECT_EQ(ran.size(), 3u);
    Notes n;
    // When no hook passes, the original text is kept and the warn is only noted.
    Runner w({hookOf("PostLLMCall", "warn")}, "/w", n.fn(), spawn);
    EXPECT_EQ(w.PostLLMCall(ctx, "think", 1), "think");
    EXPECT_EQ(n.lines.size(), 1u);
  }
  {  // PreCompact joins every output, whatever the decision.
    Notes n;
    Runner r({hookOf("PreCompact", "warn"), hookOf("PreCompact", "pass")}, "/w", n.fn(), spawn);
    // Outputs are joined with newlines in hook order. The warn's stdout "line" is kept, and only
    // the warn gets a note.
    EXPECT_EQ(r.PreCompact(ctx, "auto"), "line\nfirst");
    EXPECT_EQ(n.lines, std::vector<std::string>{"hook [project/PreCompact] warn — warn: bad"});
  }
  {  // A cancelled turn's Stop hooks are errors with the cancellation as detail.
    auto [c, cancel] = base::WithCancel(ctx);
    cancel();
    Notes n;
    // No spawner is given, so the default one runs. Because the context is already cancelled, each
    // hook ends as an error carrying "context canceled".
    Runner r({hookOf("Stop", "pass"), hookOf("Stop", "pass2")}, "/w", n.fn());
    r.Stop(c, "x", 1);
    EXPECT_EQ(n.lines,
              (std::vector<std::string>{"hook [project/Stop] pass — error: context canceled",
                                        "hook [project/Stop] pass2 — error: context canceled"}));
  }
}

TEST(Runner, FormatOutcomeCutsLongCommands) {
  Outcome o;
  // An 80-rune command is cut to its first 60 runes (20 a's and 40 b's) followed by "…". A command
  // of exactly 60 runes stays whole.
  o.Hook = hookOf("Stop", std::string(20, 'a') + std::string(60, 'b'));
  o.Decision = Decision::kWarn;
  // With no output the line ends at the decision, with no colon.
  EXPECT_EQ(FormatOutcome(o),
            "hook [project/Stop] " + std::string(20, 'a') + std::string(40, 'b') + "… — warn");
  o.Hook.Command = std::string(60, 'c');
  o.Stdout = " out ";
  EXPECT_EQ(FormatOutcome(o), "hook [project/Stop] " + std::string(60, 'c') + " — warn: out");
}

TEST(Payloads, KeysAndEscapes) {
  struct Case {
    Payload p;
    std::string want;
  } cases[] = {
      {Payload{.Event = "PreToolUse",
               .Cwd = "/w",
               .ToolName = "t",
               .ToolArgs = "{ \"a\" : [1, \"<&>\"] }"},
       R"({"event":"PreToolUse","cwd":"/w","toolName":"t","toolArgs":{"a":[1,"\u003c\u0026\u003e"]}})"},
      {Payload{.Event = "PreToolUse", .Cwd = "/w", .ToolName = "t"},
       R"({"event":"PreToolUse","cwd":"/w","toolName":"t"})"},
      {Payload{.Event = "Stop", .Cwd = "", .LastAssistantText = "caf\xe9", .Turn = 3},
       "{\"event\":\"Stop\",\"cwd\":\"\",\"lastAssistantText\":\"caf\\ufffd\",\"turn\":3}"},
  };
  for (const Case& c : cases) {
    auto got = MarshalPayload(c.p);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // ToolArgs that is not valid JSON makes marshalling fail instead of embedding raw text.
  EXPECT_FALSE(MarshalPayload(Payload{.Event = "PreToolUse", .ToolArgs = "{bad"}).has_value());
}

TEST(Trust, RecordsProjects) {
  TempTree t;
  // Trusting the same root twice leaves one entry. The file is written with two-space indentation
  // and mode 0644.
  ASSERT_TRUE(Trust("/abs/root", t.root()));
  ASSERT_TRUE(Trust("/abs/root", t.root()));
  std::string path = t.path(".tarnwick/trust.json");
  EXPECT_EQ(TempTree::read(path), "{\n  \"projects\": {\n    \"/abs/root\": true\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Adding a second root keeps the first, and unlisted roots stay untrusted.
  ASSERT_TRUE(Trust("/abs/other", t.root()));
  EXPECT_TRUE(IsTrusted("/abs/root", t.root()));
  EXPECT_TRUE(IsTrusted("/abs/other", t.root()));
  EXPECT_FALSE(IsTrusted("/abs/third", t.root()));
}

TEST(Trust, NoHomeMeansNoGlobalHooksAndNoTrust) {
  TempTree t;
  t.write(".tarnwick/settings.json", settings("Stop", hookJson("echo x")));
  t.write(".tarnwick/trust.json", "{\"projects\":{\"" + t.root() + "\":true}}");
  auto old = fs::current_path();
  // The working folder becomes the tree, so its .tarnwick files sit nearby, yet none of them are
  // used without HOME.
  fs::current_path(t.root());
  {
    // With HOME unset, there is no global settings path and no trust path. Load returns nothing,
    // IsTrusted is false, and Trust fails with an explicit message.
    EnvOverride env{{"HOME", std::nullopt}};
    EXPECT_EQ(GlobalSettingsPath(), "");
    EXPECT_EQ(TrustPath(), "");
    EXPECT_TRUE(Load("", "", false).Hooks.empty());
    EXPECT_FALSE(IsTrusted(t.root()));
    auto st = Trust(t.root());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "cannot record trust: home directory unknown");
  }
  // The earlier working folder is restored so later tests see the usual one.
  fs::current_path(old);
}

}  // namespace
}  // namespace tarnwick::hook
