// Approvals, questions and tool approval modes, through a real agent and its permission
// gate.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/ask_tool.h"
#include "control/controller.h"
#include "controller/controller_fixture.h"
#include "controller/controller_peer.h"
#include "permission/gate.h"

namespace tarnwick::control {
namespace {

using testing::Answer;
using testing::ControllerFixture;
using testsupport::ScriptedCall;
using testsupport::ToolAnswer;

// The arguments are built through nlohmann::json, so quotes or backslashes in the command are
// escaped in the JSON text.
provider::ToolCall bashCall(std::string id, std::string command) {
  return provider::ToolCall{std::move(id), "bash", nlohmann::json{{"command", command}}.dump()};
}

// Collects the text of tool-role messages in history order; tests read it to see what a refused,
// aborted or answered call gave back to the model.
std::vector<std::string> toolResults(Controller& c) {
  std::vector<std::string> out;
  for (const auto& m : c.History()) {
    if (m.Role == provider::kRoleTool) out.push_back(provider::ContentString(m.Content));
  }
  return out;
}

/// A fixture with a fake bash tool (not read-only) and the interactive gate on.
struct BashFixture : ControllerFixture {
  // Shared with the fixture; its calls counter shows whether the gate let a bash call run.
  std::shared_ptr<testsupport::FakeTool> bash;
  explicit BashFixture(std::vector<ScriptedCall> calls) : ControllerFixture(std::move(calls)) {
    bash = AddFake("bash", false);
  }
  // Builds the controller first and then turns on the interactive gate, so tests that set
  // opts.Policy, opts.OnRemember or add tools must do it before Start.
  void Start() {
    Build();
    ctl->EnableInteractiveApproval();
  }
};

// The bash approval gets ID "1" and the later question gets "2", so both kinds of request draw
// from one counter.
TEST(Approvals, IdsCountApprovalsAndQuestionsTogether) {
  std::string questions =
      R"({"questions":[{"question":"Which?","options":[{"label":"A"},{"label":"B"}]}]})";
  BashFixture f({ToolAnswer({bashCall("1", "make")}),
                 ToolAnswer({provider::ToolCall{"2", "ask", questions}}), Answer("done")});
  f.tools->Add(agent::NewAskTool());
  f.Start();
  f.ctl->SendWithRaw("go", "go");
  auto a = f.WaitApproval();
  EXPECT_EQ(a.ID, "1");
  EXPECT_EQ(a.Tool, "bash");
  // The approval's subject is the bash command itself.
  EXPECT_EQ(a.Subject, "make");
  // The arguments are the ID, then the allow, session and remember flags, as the later cases use
  // them.
  f.ctl->Approve("1", true, false, false);
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kAskRequest));
  auto ask = f.sink->OfKind(event::Kind::kAskRequest)[0].Ask;
  EXPECT_EQ(ask.ID, "2");
  ASSERT_EQ(ask.Questions.size(), 1u);
  f.ctl->AnswerQuestion("2", {event::AskAnswer{ask.Questions[0].ID, {"B"}}});
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  auto results = toolResults(*f.ctl);
  ASSERT_EQ(results.size(), 2u);
  // The chosen label "B" reaches the model in the ask tool's result.
  EXPECT_NE(results[1].find("B"), std::string::npos) << results[1];
}

// The script gives this controller three bash calls and "done", then a second turn with one call
// and "again".
TEST(Approvals, SessionGrantCoversTheCommandPrefixForThisControllerOnly) {
  BashFixture f({ToolAnswer({bashCall("1", "npm run build")}),
                 ToolAnswer({bashCall("2", "npm run build --watch")}),
                 ToolAnswer({bashCall("3", "git status")}), Answer("done"),
                 ToolAnswer({bashCall("4", "npm run build --watch")}), Answer("again")});
  f.Start();
  f.ctl->SendWithRaw("build", "build");
  auto a = f.WaitApproval();
  EXPECT_EQ(a.Subject, "npm run build");
  // Allowing with the session flag records the prefix rule "Bash(npm run build:*)". That covers
  // "npm run build --watch", so the first turn shows only one request while bash runs three times.
  f.ctl->Approve(a.ID, true, true, false);
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  EXPECT_EQ(f.sink->OfKind(event::Kind::kApprovalRequest).size(), 1u);
  EXPECT_EQ(f.bash->calls.load(), 3);
  EXPECT_EQ(ControllerTestPeer::Granted(*f.ctl), (std::set<std::string>{"Bash(npm run build:*)"}));

  // A new controller around the same agent starts without grants.
  auto second = New(f.opts);
  second->EnableInteractiveApproval();
  second->SendWithRaw("build again", "build again");
  auto b = f.WaitApproval(2);
  // Its request ID restarts at "1", so IDs are counted per controller.
  EXPECT_EQ(b.ID, "1");
  EXPECT_EQ(b.Subject, "npm run build --watch");
  // Refusing leaves the call count at 3, which proves the first controller's grant did not carry
  // over.
  second->Approve(b.ID, false, false, false);
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone, 2));
  EXPECT_EQ(f.bash->calls.load(), 3) << "the refused call did not run";
}

// Three parallel calls match one ask rule. Only one request is pending at a time, and a session
// answer to it covers the other two, so one request leads to three runs.
TEST(Approvals, ParallelCallsAskOneAtATimeAndASessionAnswerCoversTheRest) {
  ControllerFixture f({ToolAnswer({provider::ToolCall{"1", "read_file", R"({"path":"a"})"},
                                   provider::ToolCall{"2", "read_file", R"({"path":"b"})"},
                                   provider::ToolCall{"3", "read_file", R"({"path":"c"})"}}),
                       Answer("read")});
  auto reader = f.AddFake("read_file", true);
  // The third list holds ask rules and the fourth deny rules, as the ModeSwitch case and the yolo
  // test use them.
  f.opts.Policy = permission::New("ask", {}, {"read_file"}, {});
  f.Build();
  f.ctl->EnableInteractiveApproval();
  f.ctl->SendWithRaw("read", "read");
  auto a = f.WaitApproval();
  EXPECT_EQ(ControllerTestPeer::PendingApprovals(*f.ctl), 1u);
  f.ctl->Approve(a.ID, true, true, false);
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  EXPECT_EQ(f.sink->OfKind(event::Kind::kApprovalRequest).size(), 1u);
  EXPECT_EQ(reader->calls.load(), 3);
}

// With a request waiting, yolo releases it even when an ask rule matches bash. auto releases it
// only when no ask rule matches, and ask never releases it.
TEST(Approvals, ModeSwitchReleasesWaitingRequests) {
  struct Case {
    std::string mode;
    std::vector<std::string> askRules;
    bool released;
  } cases[] = {
      {"yolo", {}, true},        {"yolo", {"bash"}, true}, {"auto", {}, true},
      {"auto", {"bash"}, false}, {"ask", {}, false},
  };
  for (const auto& c : cases) {
    // A new fixture per case keeps call counts, sinks and grants apart between modes.
    BashFixture f({ToolAnswer({bashCall("1", "make")}), Answer("done")});
    f.opts.Policy = permission::New("ask", {}, c.askRules, {});
    f.Start();
    f.ctl->SendWithRaw("go", "go");
    auto a = f.WaitApproval();
    f.ctl->SetToolApprovalMode(c.mode);
    EXPECT_EQ(ControllerTestPeer::PendingApprovals(*f.ctl), c.released ? 0u : 1u) << c.mode;
    // A request that stays pending is refused so the turn can finish, which leaves bash uncalled.
    if (!c.released) f.ctl->Approve(a.ID, false, false, false);
    ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
    EXPECT_EQ(f.bash->calls.load(), c.released ? 1 : 0) << c.mode;
    // A release lets that one call run but records no session grant.
    EXPECT_TRUE(ControllerTestPeer::Granted(*f.ctl).empty()) << "released once, not granted";
  }
}

// The exit_plan_mode request survives a switch to yolo, and refusing it keeps plan mode on.
TEST(Approvals, YoloLeavesThePlanApprovalWaiting) {
  ControllerFixture f({Answer("1. Do it")});
  f.Build();
  f.ctl->EnableInteractiveApproval();
  f.ctl->SetPlanMode(true);
  f.ctl->SendWithRaw("plan", "plan");
  auto a = f.WaitApproval();
  ASSERT_EQ(a.Tool, "exit_plan_mode");
  f.ctl->SetToolApprovalMode("yolo");
  EXPECT_EQ(ControllerTestPeer::PendingApprovals(*f.ctl), 1u);
  f.ctl->Approve(a.ID, false, false, false);
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  EXPECT_TRUE(f.ctl->PlanMode());
}

// In yolo the deny rule still refuses "rm -rf build" and the ask rule for "Bash(make)" no longer
// asks. The ask tool still raises its question and blocks until answered.
TEST(Approvals, YoloStillRefusesDeniedCallsAndStillAsksQuestions) {
  std::string questions =
      R"({"questions":[{"question":"Which?","options":[{"label":"A"},{"label":"B"}]}]})";
  BashFixture f({ToolAnswer({bashCall("1", "rm -rf build")}), ToolAnswer({bashCall("2", "make")}),
                 ToolAnswer({provider::ToolCall{"3", "ask", questions}}), Answer("done")});
  f.tools->Add(agent::NewAskTool());
  f.opts.Policy = permission::New("ask", {}, {"Bash(make)"}, {"Bash(rm:*)"});
  f.Start();
  // The mode name is trimmed and case-folded, and "full-access" maps to yolo.
  f.ctl->SetToolApprovalMode(" FULL-ACCESS ");
  EXPECT_EQ(f.ctl->ToolApprovalMode(), "yolo");
  EXPECT_TRUE(f.ctl->AutoApproveTools());
  f.ctl->SendWithRaw("go", "go");
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kAskRequest));
  // An empty answer list is enough to let the turn go on.
  f.ctl->AnswerQuestion(f.sink->OfKind(event::Kind::kAskRequest)[0].Ask.ID, {});
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  EXPECT_TRUE(f.sink->OfKind(event::Kind::kApprovalRequest).empty());
  EXPECT_EQ(f.bash->calls.load(), 1) << "make ran unasked; rm was refused";
  auto results = toolResults(*f.ctl);
  ASSERT_GE(results.size(), 1u);
  // The refused rm call comes first, and its result carries the gate's denial text.
  EXPECT_NE(results[0].find(permission::kDeniedReason), std::string::npos) << results[0];
}

// Aliases map to auto or yolo after trimming and case folding. Anything unrecognised, including ""
// and "yollo", falls back to ask.
TEST(Approvals, ModeNames) {
  ControllerFixture f;
  f.Build();
  struct Case {
    std::string in, want;
  } cases[] = {{"auto", "auto"}, {" Allow ", "auto"}, {"APPROVE", "auto"},     {"yolo", "yolo"},
               {"full", "yolo"}, {"bypass", "yolo"},  {"Full-Access", "yolo"}, {"ask", "ask"},
               {"", "ask"},      {"yollo", "ask"}};
  for (const auto& c : cases) {
    f.ctl->SetToolApprovalMode(c.in);
    EXPECT_EQ(f.ctl->ToolApprovalMode(), c.want) << c.in;
  }
  // The boolean setter maps true to yolo and false to ask.
  f.ctl->SetAutoApproveTools(true);
  EXPECT_EQ(f.ctl->ToolApprovalMode(), "yolo");
  f.ctl->SetAutoApproveTools(false);
  EXPECT_EQ(f.ctl->ToolApprovalMode(), "ask");
}

// RunTurn blocks until the approval is answered, so it runs on its own task while this thread
// cancels.
TEST(Approvals, CancelAbortsAndALateAnswerDoesNothing) {
  BashFixture f({ToolAnswer({bashCall("1", "make")}), Answer("never")});
  f.Start();
  auto result = std::async(std::launch::async,
                           [&] { return f.ctl->RunTurn(base::Context::Background(), "go"); });
  auto a = f.WaitApproval();
  f.ctl->Cancel();
  // The cancelled turn returns an error, and no request is left pending.
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(ControllerTestPeer::PendingApprovals(*f.ctl), 0u);
  // A late answer with every flag set runs nothing and grants nothing, because its request is
  // gone.
  f.ctl->Approve(a.ID, true, true, true);
  EXPECT_EQ(f.bash->calls.load(), 0);
  EXPECT_TRUE(ControllerTestPeer::Granted(*f.ctl).empty());
  auto results = toolResults(*f.ctl);
  ASSERT_EQ(results.size(), 1u);
  // The tool result records the abort for the model.
  EXPECT_NE(results[0].find("approval aborted"), std::string::npos) << results[0];
}

// The test waits for the request event before cancelling, so the cancel reaches a request already
// waiting instead of racing its creation.
TEST(Approvals, CancelledRequestReturnsTheGatesAbortedResult) {
  ControllerFixture f;
  f.Build();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    return ControllerTestPeer::RequestApproval(*f.ctl, ctx, "bash", "make");
  });
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kApprovalRequest));
  cancel();
  auto r = result.get();
  ASSERT_FALSE(r);
  // A cancelled context gives an error of kind kCanceled rather than a refusal.
  EXPECT_TRUE(base::Is(r.error(), base::ErrorKind::kCanceled));
}

// Answering "always" offers the prefix rule to OnRemember. In each result, an error gives a
// warning notice, a true third member gives "saved to", a non-empty fourth member gives "already
// covered in", and a true sixth adds the trust hint. Saving to the file alone does not let the
// second identical call run; only the session flag does.
TEST(Approvals, AlwaysAnswersSaveThroughTheCallback) {
  struct Case {
    std::string name;
    bool withCallback;
    RememberResult result;
    bool session;
    std::vector<std::pair<event::Level, std::string>> notices;
    bool asksAgain;
  } cases[] = {
      {"no callback", false, {}, false, {}, true},
      {"failing callback",
       true,
       {"Bash(npm run build:*)", "/p/tarnwick.toml", false, "", base::NewError("disk full")},
       false,
       {{event::Level::kWarning, "permission save failed for Bash(npm run build:*): disk full"}},
       true},
      {"saved, persist only",
       true,
       {"Bash(npm run build:*)", "/p/tarnwick.toml", true, "", {}},
       false,
       {{event::Level::kInfo, "permission saved to /p/tarnwick.toml: Bash(npm run build:*)"}},
       true},
      {"saved into an untrusted project",
       true,
       {"Bash(npm run build:*)", "/p/tarnwick.toml", true, "", {}, true},
       false,
       {{event::Level::kInfo,
         "permission saved to /p/tarnwick.toml: Bash(npm run build:*) — it takes effect once "
         "this project is trusted (/hooks trust)"}},
       true},
      {"covered, with session",
       true,
       {"Bash(npm run build:*)", "/p/tarnwick.toml", false, "Bash(npm:*)", {}},
       true,
       {{event::Level::kInfo, "permission already covered in /p/tarnwick.toml: Bash(npm:*)"}},
       false},
  };
  for (const auto& c : cases) {
    BashFixture f({ToolAnswer({bashCall("1", "npm run build")}),
                   ToolAnswer({bashCall("2", "npm run build")}), Answer("done")});
    std::vector<std::string> offered;
    if (c.withCallback) {
      // Captures c and offered by reference; both outlive the controller built for this iteration.
      f.opts.OnRemember = [&](const std::string& rule) {
        offered.push_back(rule);
        return c.result;
      };
    }
    f.Start();
    f.ctl->SendWithRaw("go", "go");
    f.ctl->Approve(f.WaitApproval().ID, true, c.session, true);
    // When a second request comes, it is refused so bash runs only once.
    if (c.asksAgain) f.ctl->Approve(f.WaitApproval(2).ID, false, false, false);
    ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone)) << c.name;
    EXPECT_EQ(f.sink->OfKind(event::Kind::kApprovalRequest).size(), c.asksAgain ? 2u : 1u)
        << c.name;
    EXPECT_EQ(f.bash->calls.load(), c.asksAgain ? 1 : 2) << c.name;
    if (c.withCallback) {
      EXPECT_EQ(offered, (std::vector<std::string>{"Bash(npm run build:*)"})) << c.name;
    }
    std::vector<std::pair<event::Level, std::string>> notices;
    for (const auto& e : f.sink->OfKind(event::Kind::kNotice))
      notices.emplace_back(e.Level, e.Text);
    EXPECT_EQ(notices, c.notices) << c.name;
  }
}

// Approving the plan request with every flag set neither calls OnRemember nor records a session
// grant.
TEST(Approvals, PlanApprovalAnswersRecordNothing) {
  ControllerFixture f({Answer("1. Do it"), Answer("done")});
  int saved = 0;
  f.opts.OnRemember = [&](const std::string&) {
    ++saved;
    return RememberResult{};
  };
  f.Build();
  f.ctl->SetPlanMode(true);
  f.ctl->SendWithRaw("plan", "plan");
  f.ctl->Approve(f.WaitApproval().ID, true, true, true);
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  EXPECT_EQ(saved, 0);
  EXPECT_TRUE(ControllerTestPeer::Granted(*f.ctl).empty());
}

// Calls Ask directly. On a fresh controller the first ID is "1", and the question's prompt reaches
// the event unchanged.
TEST(Questions, EmptyAnswerListIsAnAnswer) {
  ControllerFixture f;
  f.Build();
  std::vector<event::AskQuestion> qs{{"q1", "H", "Pick", {{"A", ""}, {"B", ""}}, false}};
  auto result =
      std::async(std::launch::async, [&] { return f.ctl->Ask(base::Context::Background(), qs); });
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kAskRequest));
  auto ask = f.sink->OfKind(event::Kind::kAskRequest)[0].Ask;
  EXPECT_EQ(ask.ID, "1");
  ASSERT_EQ(ask.Questions.size(), 1u);
  EXPECT_EQ(ask.Questions[0].Prompt, "Pick");
  f.ctl->AnswerQuestion("99", {event::AskAnswer{"q1", {"A"}}});  // unknown id: ignored
  f.ctl->AnswerQuestion(ask.ID, {});
  auto got = result.get();
  ASSERT_TRUE(got);
  // An empty answer list completes the ask with an empty result rather than an error.
  EXPECT_TRUE(got->empty());
  f.ctl->AnswerQuestion(ask.ID, {});  // already answered: ignored, never blocks
}

// The hook reads the notification from its input, writes it to a temporary file and renames it.
// The rename means the existence check below never sees a half-written file.
TEST(Approvals, NotificationHookHearsTheRequest) {
  BashFixture f({ToolAnswer({bashCall("1", "touch x")}), Answer("done")});
  f.SetHooks(
      R"({"Notification":[{"command":"cat > note.json.tmp && mv note.json.tmp note.json"}]})");
  f.Start();
  f.ctl->SendWithRaw("go", "go");
  auto a = f.WaitApproval();
  // The hook runs on a task of its own; wait for its file with a generous bound.
  std::string note;
  auto path = f.tree.path("ws/note.json");
  base::Context bg;
  // Polls up to 3000 times at 10 ms, about 30 seconds in all.
  for (int i = 0; i < 3000 && !tarnwick::testing::TempTree::exists(path); ++i) {
    (void)bg.WaitFor(std::chrono::milliseconds(10));
  }
  note = tarnwick::testing::TempTree::read(path);
  // The request is refused only after the note is read, so the hook fired while the approval was
  // still waiting.
  f.ctl->Approve(a.ID, false, false, false);
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  auto j = nlohmann::json::parse(note, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << note;
  EXPECT_EQ(j["event"], "Notification");
  // The message is "approval needed: " followed by the tool name and the subject.
  EXPECT_EQ(j["message"], "approval needed: bash touch x");
}

// A plain session grant is recorded under the bare tool name "install_source". After it, an
// ordinary request passes without an event, but the always-ask form still raises a request.
TEST(Approvals, AlwaysAskFormIgnoresModesAndGrants) {
  ControllerFixture f;
  f.Build();
  auto ctx = base::Context::Background();
  // A session grant for install_source x, made through an ordinary request.
  auto granted = std::async(std::launch::async, [&] {
    return ControllerTestPeer::RequestApproval(*f.ctl, ctx, "install_source", "x");
  });
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kApprovalRequest));
  f.ctl->Approve(f.sink->OfKind(event::Kind::kApprovalRequest)[0].Approval.ID, true, true, false);
  ASSERT_TRUE(granted.get().value());
  ASSERT_EQ(ControllerTestPeer::Granted(*f.ctl), (std::set<std::string>{"install_source"}));
  // The ordinary form is now covered; the always-ask form still asks, also in yolo.
  EXPECT_TRUE(ControllerTestPeer::RequestApproval(*f.ctl, ctx, "install_source", "x").value());
  f.ctl->SetToolApprovalMode("yolo");
  // The always-ask request blocks, so it runs on its own task.
  auto always = std::async(std::launch::async, [&] {
    return f.ctl->RequestAlwaysAskApproval(ctx, "install_source", "x");
  });
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kApprovalRequest, 2));
  auto a = f.sink->OfKind(event::Kind::kApprovalRequest)[1].Approval;
  // A switch to auto leaves the always-ask request pending as well.
  f.ctl->SetToolApprovalMode("auto");  // a mode switch does not drain it either
  EXPECT_EQ(ControllerTestPeer::PendingApprovals(*f.ctl), 1u);
  f.ctl->Approve(a.ID, true, true, true);
  EXPECT_TRUE(always.get().value());
  // Approving it with the session flag leaves the grant set unchanged.
  EXPECT_EQ(ControllerTestPeer::Granted(*f.ctl), (std::set<std::string>{"install_source"}));
}

}  // namespace
}  // namespace tarnwick::control
