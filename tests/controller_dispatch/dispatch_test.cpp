// The typed-line dispatcher over a real controller around a real agent: every row of the
// table with its notices, turns and the exact message the model receives, shell lines as
// real bash runs, and what still works while a turn runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "command/command.h"
#include "control/control_test_util.h"
#include "control/controller.h"
#include "control/shell_line.h"
#include "controller/controller_fixture.h"
#include "instruction/instruction.h"
#include "plugin/host.h"
#include "plugin/plugin_test_util.h"
#include "support/env_override.h"
#include "support/proc_watch.h"

namespace tarnwick::control {
namespace {

using event::Kind;
using testing::ControllerFixture;
using Events = std::vector<event::Event>;

// The text of the last user message of the last model request.
std::string lastUserText(const testsupport::ScriptedProvider& prov) {
  // Returns the placeholder texts when there is no request or no user message, so failing
  // expectations still print something readable.
  auto reqs = prov.Requests();
  if (reqs.empty()) return "<no request>";
  const auto& msgs = reqs.back().Messages;
  // Walks backwards so that the last user message wins. For a parts message it takes the first
  // part, which holds the composed text ahead of any image.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role != "user") continue;
    if (const auto* t = it->Content.Text()) return *t;
    if (const auto* parts = it->Content.Parts()) return parts->front().Text;
  }
  return "<no user message>";
}

// A controller whose model answers every call with a completed goal, in a workspace with
// its own home, memory set, custom command and skill.
class DispatchTest : public ::testing::Test {
 protected:
  // Every model call answers "ok" followed by a goal-complete marker, so a /goal turn ends with
  // its goal status complete.
  DispatchTest()
      : f_([](int, const provider::Request&) {
          return testsupport::TextAnswer("ok\n[goal:complete]");
        }) {
    // A home and XDG config of the test's own keep the real user's settings and memory out. Proxy
    // variables are removed from the environment as well.
    env_.Set("HOME", f_.tree.mkdir("home"));
    env_.Set("XDG_CONFIG_HOME", f_.tree.mkdir("xdg"));
    for (std::string_view v : testsupport::kProxyVariables) env_.Unset(v);
  }
  void SetUp() override {
    // Memory is loaded from the workspace root, so "#" notes have a file to be written to.
    f_.opts.Mem = std::make_shared<const instruction::Set>(instruction::Load(f_.root, ""));
    command::Command deploy;
    deploy.Name = "deploy";
    // $1 takes the first argument: "/deploy web" becomes "Deploy web now.".
    deploy.Body = "Deploy $1 now.";
    f_.opts.Commands = {deploy};
    skill::Skill s;
    s.Name = "review";
    s.Description = "reviews";
    s.Body = "Review the change.";
    s.Scope = "project";
    s.Path = "/skills/review.md";
    f_.opts.Skills = {s};
    f_.opts.AllSkills = {s};
    f_.opts.SessionPath = f_.LogPath();
    f_.Build();
  }
  // The controller is closed before the fixture and the environment override are torn down.
  void TearDown() override { f_.ctl->Close(); }

  // Submits a line that starts a turn and waits for its Kind 11.
  void submitTurn(std::string_view line) {
    // The count is taken before submitting, so the wait targets the next turn-done and not one
    // already recorded.
    size_t done = f_.TurnsDone();
    f_.ctl->Submit(line);
    ASSERT_TRUE(f_.sink->WaitKind(Kind::kTurnDone, done + 1)) << line;
  }
  // Submits a line handled at once and returns the notices it gave.
  std::vector<std::string> submitNow(std::string_view line) {
    // Only notices added during this Submit are returned, which relies on these lines emitting
    // their notices before Submit returns.
    size_t before = f_.sink->Notices().size();
    f_.ctl->Submit(line);
    auto all = f_.sink->Notices();
    return {all.begin() + static_cast<ptrdiff_t>(before), all.end()};
  }
  // Waits until a notice equal to text arrived.
  bool waitNotice(const std::string& text) {
    // Used for commands whose notice arrives later from another thread.
    return f_.sink->WaitUntil([&](const Events& es) {
      for (const auto& e : es) {
        if (e.Kind == Kind::kNotice && e.Text == text) return true;
      }
      return false;
    });
  }

  ControllerFixture f_;
  // Declared after f_, so it is destroyed first and restores the variables while the fixture's
  // tree still exists.
  testsupport::EnvOverride env_;
};

TEST_F(DispatchTest, NotesAndGoal) {
  // A "#" line writes the note to the loaded memory and reports which file it went to.
  auto n = submitNow("# keep the tests green");
  std::string doc = f_.root + "/AGENTS.md";
  EXPECT_EQ(n, (std::vector<std::string>{"remembered → " + doc}));
  EXPECT_NE(tarnwick::testing::TempTree::read(doc).find("keep the tests green"), std::string::npos);
  // /remember with no text gives a notice and writes nothing.
  EXPECT_EQ(submitNow("/remember"), (std::vector<std::string>{"nothing to remember"}));

  // /goal starts a turn whose prompt contains the goal. The scripted marker then marks the goal
  // complete.
  submitTurn("/goal ship it");
  EXPECT_NE(lastUserText(*f_.prov).find("ship it"), std::string::npos);
  EXPECT_EQ(f_.ctl->GoalStatus(), "complete");
}

TEST_F(DispatchTest, LinesSentAsPrompts) {
  f_.tree.write("ws/notes.txt", "alpha\n");
  f_.tree.mkdir("ws/src");
  f_.tree.write("ws/src/app.go", "package main\n");
  // One byte more than the 65536 bytes kept, so the reference gets truncated.
  std::string big(65537, 'b');
  f_.tree.write("ws/big.txt", big);

  // Leading spaces and a double slash are not taken as a command. The line is sent exactly as
  // typed, spaces included.
  submitTurn("  //x  ");
  EXPECT_EQ(lastUserText(*f_.prov), "  //x  ");

  // A bare absolute path to an existing file attaches its content as referenced context, and the
  // line is sent after it with an "@" prefix.
  submitTurn(f_.root + "/notes.txt");
  std::string got = lastUserText(*f_.prov);
  EXPECT_TRUE(got.starts_with("Referenced context:\n\n")) << got;
  EXPECT_NE(got.find("alpha"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\n\n@" + f_.root + "/notes.txt")) << got;

  // A path with a line suffix resolves against the workspace root instead of being read as a slash
  // command.
  submitTurn("/src/app.go:12 fix");
  got = lastUserText(*f_.prov);
  EXPECT_NE(got.find("package main"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\n\n/src/app.go:12 fix")) << got;

  // Worked example: the 65537-byte file keeps its first 65536 bytes, then a marker giving the full
  // size, wrapped in a file element ahead of the typed line.
  submitTurn("summarise @big.txt");
  EXPECT_EQ(lastUserText(*f_.prov),
            "Referenced context:\n\n<file path=\"big.txt\">\n" + big.substr(0, 65536) +
                "\n…[truncated; file is 65537 bytes]…\n</file>\n\nsummarise @big.txt");

  submitTurn("plain words");
  EXPECT_EQ(lastUserText(*f_.prov), "plain words");
}

TEST_F(DispatchTest, ImageReferenceBuildsAListOfParts) {
  // Attached images are kept in the workspace's attachment folder.
  f_.tree.write("ws/.tarnwick/attachments/pic.png", control::testutil::kPNG);
  // Makes the workspace the current directory so the relative reference resolves.
  control::testutil::InDir in(f_.root);
  submitTurn("look @.tarnwick/attachments/pic.png");
  auto msgs = f_.prov->Requests().back().Messages;
  const auto* parts = msgs.back().Content.Parts();
  // The failure message prints the text and role in case the message came out as plain text.
  ASSERT_NE(parts, nullptr) << lastUserText(*f_.prov) << " / " << msgs.back().Role;
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].Type, "text");
  EXPECT_TRUE((*parts)[0].Text.starts_with("Referenced context:\n\n")) << (*parts)[0].Text;
  EXPECT_TRUE((*parts)[0].Text.ends_with("\n\nlook @.tarnwick/attachments/pic.png"))
      << (*parts)[0].Text;
  EXPECT_EQ((*parts)[1].Type, "image_url");
}

TEST(DispatchWithoutMemory, NoteIsNotReportedRemembered) {
  // Without a memory set in opts, a note cannot be written, and the only notice says so.
  ControllerFixture f;
  f.Build();
  f.ctl->Submit("# lost note");
  EXPECT_EQ(f.sink->Notices(),
            (std::vector<std::string>{"memory: memory notes cannot be written in this session"}));
  f.ctl->Close();
}

TEST_F(DispatchTest, CommandsSkillsAndUnknownWords) {
  submitTurn("/deploy web");
  EXPECT_EQ(lastUserText(*f_.prov), "Deploy web now.");
  submitTurn("/review carefully");
  // A skill prompt is built from a header with the name, the description, the scope and path, then
  // the body, then the arguments.
  EXPECT_EQ(lastUserText(*f_.prov),
            "# Skill: review\n> reviews\n(scope: project · /skills/review.md)\n\nReview the "
            "change.\n\nArguments: carefully");
  // None of the following notice-only lines may reach the model.
  size_t calls = f_.prov->CallCount();
  EXPECT_EQ(submitNow("/nope"), (std::vector<std::string>{"unknown command: /nope"}));
  // Only exact command names match: "/compactx" is not taken as "/compact".
  EXPECT_EQ(submitNow("/compactx"), (std::vector<std::string>{"unknown command: /compactx"}));
  // The turn looks for the prompt, then reports it unknown (other notices may interleave).
  size_t before = f_.sink->Notices().size();
  // An /mcp__ line runs as a turn that looks up an MCP prompt. It reports the name unknown exactly
  // once and makes no model call.
  submitTurn("/mcp__nope");
  auto after = f_.sink->Notices();
  EXPECT_EQ(std::count(after.begin() + static_cast<ptrdiff_t>(before), after.end(),
                       "unknown command: /mcp__nope"),
            1);
  EXPECT_EQ(
      submitNow("/hooks"),
      (std::vector<std::string>{"hooks: none active — configure in .tarnwick/settings.json "
                                "(project, after trust) or ~/.tarnwick/settings.json (global)"}));
  EXPECT_EQ(submitNow("/skills"), (std::vector<std::string>{"skills (1)\n  /review — reviews"}));
  EXPECT_EQ(submitNow("/memory"),
            (std::vector<std::string>{"memory: none — add with “/remember <note>” or run /init "
                                      "to generate AGENTS.md"}));
  EXPECT_EQ(f_.prov->CallCount(), calls);
}

TEST_F(DispatchTest, SessionCommands) {
  submitTurn("hello");
  // These commands finish asynchronously, hence waiting for their notices.
  f_.ctl->Submit("/compact focus");
  EXPECT_TRUE(waitNotice("compacted"));
  std::string before = f_.ctl->SessionPath();
  f_.ctl->Submit("/new");
  EXPECT_TRUE(waitNotice("new session"));
  // /new moves the controller to a different session path.
  EXPECT_NE(f_.ctl->SessionPath(), before);
  f_.ctl->Submit("/clear");
  EXPECT_TRUE(waitNotice("context cleared"));
}

TEST_F(DispatchTest, BranchCommands) {
  // A bare /rewind, a non-numeric turn and turn 0 all give the usage text, because typed turns
  // count from 1.
  EXPECT_EQ(submitNow("/rewind"),
            (std::vector<std::string>{"usage: /rewind [turn] [code|conversation|both]"}));
  EXPECT_EQ(submitNow("/rewind two"),
            (std::vector<std::string>{"usage: /rewind [turn] [code|conversation|both]"}));
  EXPECT_EQ(submitNow("/rewind 0"),
            (std::vector<std::string>{"usage: /rewind [turn] [code|conversation|both]"}));
  EXPECT_EQ(submitNow("/branch 0"), (std::vector<std::string>{"usage: /branch [turn] [name]"}));
  // Four turns, stored as turns 0 to 3.
  for (int i = 0; i < 4; ++i) submitTurn("turn " + std::to_string(i));
  // Typed turn 4 is stored turn 3. The fork named "fix" becomes the current session, and the
  // notice names the stored turn.
  EXPECT_EQ(submitNow("/branch 4 fix"),
            (std::vector<std::string>{"forked conversation at turn 3 into a new session"}));
  auto branches = f_.ctl->Branches();
  ASSERT_TRUE(branches);
  ASSERT_EQ(branches->size(), 2u);
  // The fork holds the conversation before stored turn 3: system + three turns.
  auto history = f_.ctl->History();
  // One system message plus three turns of one user and one assistant message each: 1 + 3 × 2 = 7.
  EXPECT_EQ(history.size(), 7u);
  // Words after /tree are ignored, and its single notice equals BranchTreeText.
  auto tree = submitNow("/tree extra words");
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0], f_.ctl->BranchTreeText());
  EXPECT_NE(tree[0].find("fix"), std::string::npos) << tree[0];

  size_t warnings = 0;
  for (const auto& e : f_.sink->OfKind(Kind::kNotice))
    warnings += e.Level == event::Level::kWarning;
  // A failed switch gives two notices with the same text, the first at warning level and the
  // second at info level.
  auto sw = submitNow("/switch nowhere");
  ASSERT_EQ(sw.size(), 2u);
  EXPECT_EQ(sw[0], sw[1]);
  EXPECT_EQ(sw[1], R"(branch "nowhere" not found)");
  auto notices = f_.sink->OfKind(Kind::kNotice);
  EXPECT_EQ(notices[notices.size() - 2].Level, event::Level::kWarning);
  EXPECT_EQ(notices.back().Level, event::Level::kInfo);
}

TEST_F(DispatchTest, ShellLines) {
  // "!" followed by nothing or by spaces only gives the usage text and runs nothing.
  EXPECT_EQ(submitNow("!"), (std::vector<std::string>{"usage: !<command>  (e.g. !ls -la)"}));
  EXPECT_EQ(submitNow("!   "), (std::vector<std::string>{"usage: !<command>  (e.g. !ls -la)"}));
  // Clears the events so the list below holds only the shell line's own events.
  f_.sink->Clear();
  // A shell line runs as a bash tool call outside the model: dispatch, progress, result and
  // turn-done. It adds nothing to the history and makes no provider call.
  submitTurn("!echo hi");
  auto es = f_.sink->Events();
  std::vector<Kind> kinds;
  for (const auto& e : es) kinds.push_back(e.Kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kToolDispatch, Kind::kToolProgress, Kind::kToolResult,
                                      Kind::kTurnDone}));
  // The ID is "shell-" followed by the command text.
  EXPECT_EQ(es[0].Tool.ID, "shell-echo hi");
  EXPECT_EQ(es[0].Tool.Name, "bash");
  EXPECT_EQ(es[0].Tool.Args, R"({"command":"echo hi"})");
  EXPECT_EQ(es[1].Tool.Output, "hi\n");
  EXPECT_EQ(es[2].Tool.Output, "hi\n");
  EXPECT_EQ(es[2].Tool.Err, "");
  EXPECT_FALSE(es[3].Err);
  EXPECT_EQ(f_.ctl->History().size(), 1u);  // the system message alone
  EXPECT_EQ(f_.prov->CallCount(), 0u);

  // The space after "!" is trimmed, as the ID "shell-exit 3" shows, and a non-zero exit becomes
  // the result's error.
  submitTurn("! exit 3");
  EXPECT_EQ(f_.sink->OfKind(Kind::kToolResult).back().Tool.Err,
            "shell command failed: exit status 3");
  EXPECT_EQ(f_.sink->OfKind(Kind::kToolDispatch).back().Tool.ID, "shell-exit 3");

  // A 300 ms limit makes the sleeps time out. The default limit is restored right after the turn.
  SetShellLineLimit(std::chrono::milliseconds(300));
  // One sleep runs in the background and one in the foreground. Finding no live child with "33.1"
  // afterwards shows the timeout ended the background one too.
  submitTurn("!sleep 33.1 & sleep 33.1");
  SetShellLineLimit(kShellLineLimit);
  EXPECT_EQ(f_.sink->OfKind(Kind::kToolResult).back().Tool.Err,
            "shell command timed out (> 300ms)");
  EXPECT_TRUE(plugin::testutil::LiveChildrenRunning("33.1").empty());
}

// "/rewind N" names the turn as the user counts it, from 1: the stored turn N - 1.
TEST(DispatchRewind, TypedTurnsCountFromOne) {
  // Turn 1 creates a.txt. Turn 2 overwrites a.txt and creates b.txt.
  std::vector<testsupport::ScriptedCall> calls = {
      testsupport::ToolAnswer({{"w0", "write_file", R"({"path":"a.txt","content":"one\n"})"}}),
      testsupport::TextAnswer("first done"),
      testsupport::ToolAnswer({{"w1", "write_file", R"({"path":"a.txt","content":"two\n"})"},
                               {"w2", "write_file", R"({"path":"b.txt","content":"new\n"})"}}),
      testsupport::TextAnswer("second done"),
  };
  ControllerFixture f(std::move(calls));
  f.AddFileTools();
  f.opts.SessionPath = f.LogPath();
  f.Build();
  for (std::string p : {"first", "second"}) {
    size_t done = f.TurnsDone();
    f.ctl->Submit(p);
    ASSERT_TRUE(f.sink->WaitKind(Kind::kTurnDone, done + 1));
  }
  ASSERT_EQ(tarnwick::testing::TempTree::read(f.root + "/a.txt"), "two\n");
  f.sink->Clear();
  // Typed turn 2 is stored turn 1, and the mode word is matched regardless of case. a.txt goes
  // back to "one\n" and b.txt, created in that turn, is removed: 1 restored, 1 removed.
  f.ctl->Submit("/rewind 2 CODE");
  EXPECT_EQ(f.sink->Notices(),
            (std::vector<std::string>{"rewound code to turn 2 — 1 file(s) restored, 1 removed"}));
  EXPECT_EQ(tarnwick::testing::TempTree::read(f.root + "/a.txt"), "one\n");
  EXPECT_FALSE(std::filesystem::exists(f.root + "/b.txt"));
  f.sink->Clear();
  // With no mode, both code and conversation are rewound. a.txt was created in turn 1, so it is
  // removed, and the history drops back to the system message.
  f.ctl->Submit("/rewind 1");
  EXPECT_EQ(f.sink->Notices(),
            (std::vector<std::string>{"rewound code to turn 1 — 0 file(s) restored, 1 removed",
                                      "rewound conversation to turn 1"}));
  EXPECT_FALSE(std::filesystem::exists(f.root + "/a.txt"));
  EXPECT_EQ(f.ctl->History().size(), 1u);
  f.ctl->Close();
}

// A turn held open by the model until it is cancelled.
class RunningTurnTest : public DispatchTest {
 protected:
  void SetUp() override {
    // Replaced before the base SetUp builds the controller, so every model call stays open until
    // the turn is cancelled.
    f_.prov = std::make_shared<testsupport::ScriptedProvider>([](int, const provider::Request&) {
      testsupport::ScriptedCall c;
      c.holdOpen = true;
      return c;
    });
    DispatchTest::SetUp();
  }
};

TEST_F(RunningTurnTest, OnlyTurnStartsAreDropped) {
  f_.ctl->Submit("think long");
  // Waiting for the provider call makes sure the turn is running before lines are sent.
  ASSERT_TRUE(tarnwick::testing::Eventually([&] { return f_.prov->CallCount() == 1; }));
  ASSERT_TRUE(f_.ctl->Running());
  f_.sink->Clear();
  // Lines that would start a turn (a prompt, a shell line, a custom command) are dropped with no
  // event at all.
  f_.ctl->Submit("another prompt");
  f_.ctl->Submit("!echo dropped");
  f_.ctl->Submit("/deploy x");
  EXPECT_TRUE(f_.sink->Events().empty());
  // Notes and listing commands still answer while a turn runs.
  EXPECT_EQ(submitNow("# a note during the turn").size(), 1u);
  EXPECT_EQ(submitNow("/skills"), (std::vector<std::string>{"skills (1)\n  /review — reviews"}));
  EXPECT_EQ(submitNow("/mcp").size(), 1u);
  // Commands that replace or change the session are refused with a failure notice.
  f_.ctl->Submit("/new");
  EXPECT_TRUE(waitNotice("new session failed: cannot start a new session while a turn is running"));
  f_.ctl->Submit("/compact");
  EXPECT_TRUE(waitNotice("compaction failed: cannot compact while a turn is running"));
  f_.ctl->Submit("/clear");
  EXPECT_TRUE(f_.sink->WaitUntil([](const Events& es) {
    for (const auto& e : es) {
      if (e.Text.starts_with("clear context failed: ")) return true;
    }
    return false;
  }));
  // The refusal is the second of the two notices.
  auto rw = submitNow("/rewind 1");
  ASSERT_EQ(rw.size(), 2u);
  EXPECT_EQ(rw[1], "cannot rewind while a turn is running");
  // Cancelling ends the held call. Only that one model call was ever made.
  f_.ctl->Cancel();
  ASSERT_TRUE(f_.sink->WaitKind(Kind::kTurnDone));
  EXPECT_EQ(f_.prov->CallCount(), 1u);
}

class McpPromptTest : public DispatchTest {
 protected:
  void SetUp() override {
    // Starts a real host with the "everything" server and waits, with generous bounds, until it
    // lists four prompts.
    auto r = plugin::testutil::StartGenerously(base::Context::Background(),
                                               {plugin::testutil::EverythingSpec()});
    ASSERT_TRUE(r.host);
    host_ = r.host;
    host_->StartPhaseB(base::Context::Background(), nullptr);
    ASSERT_TRUE(tarnwick::testing::Eventually([&] { return host_->Prompts().size() == 4; },
                                              plugin::testutil::kGenerousLimit));
    // The host goes into opts before the base SetUp builds the controller.
    f_.opts.Host = host_;
    DispatchTest::SetUp();
  }
  void TearDown() override {
    // The controller is closed before the host it uses.
    DispatchTest::TearDown();
    host_->Close();
  }
  std::shared_ptr<plugin::Host> host_;
};

TEST_F(McpPromptTest, PromptTurnAndUnknownPrompt) {
  // The argument fills the prompt's template, and the result is sent as the user message.
  submitTurn("/mcp__everything__args-prompt Paris");
  EXPECT_EQ(lastUserText(*f_.prov), "What's weather in Paris?");
  size_t calls = f_.prov->CallCount();
  // An unknown MCP prompt gives a notice and makes no model call.
  submitTurn("/mcp__nope");
  EXPECT_EQ(f_.sink->Notices().back(), "unknown command: /mcp__nope");
  EXPECT_EQ(f_.prov->CallCount(), calls);
  EXPECT_EQ(submitNow("/mcp"), (std::vector<std::string>{"mcp servers\n  everything"}));
}

}  // namespace
}  // namespace tarnwick::control
