// Plan mode end to end: the plan approval, the to-do cards around the implementing run,
// the auto-approval of that run and its reset; automatic plan mode through the controller.
#include <gtest/gtest.h>

#include "control/compose.h"
#include "controller/controller_fixture.h"
#include "controller/controller_peer.h"

namespace tarnwick::control {
namespace {

using testing::Answer;
using testing::ControllerFixture;
using testsupport::ScriptedCall;
using testsupport::ToolAnswer;

// Numbered lines are steps and the indented "-" line is a sub-step. The seed card below gives the
// sub-step level 1 and starts the first step in_progress.
constexpr std::string_view kPlan = "1. Add loader\n   - parse TOML\n2. Wire it";

TEST(PlanMode, ApprovedPlanSeedsCardsAndImplementsUnasked) {
  // Scripted calls: the plan, a call to the writer tool made during the implementing run, then the
  // final text.
  ControllerFixture f({Answer(std::string(kPlan)),
                       ToolAnswer({provider::ToolCall{"w1", "writer", "{}"}}),
                       Answer("implemented")});
  auto writer = f.AddFake("writer", false);
  f.Build();
  f.ctl->EnableInteractiveApproval();  // mode "ask": the writer would normally ask
  f.ctl->SetPlanMode(true);
  f.ctl->SendWithRaw("plan the loader", "plan the loader");

  // The plan is offered as an exit_plan_mode approval with an empty subject.
  auto a = f.WaitApproval();
  EXPECT_EQ(a.Tool, "exit_plan_mode");
  EXPECT_EQ(a.Subject, "");
  EXPECT_TRUE(testing::LastUserText(f.prov->Requests().at(0)).starts_with(PlanModePreamble()));
  // The first flag approves; the refusal test below passes false there.
  f.ctl->Approve(a.ID, true, false, false);
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  EXPECT_FALSE(f.sink->OfKind(event::Kind::kTurnDone)[0].Err);

  EXPECT_FALSE(f.ctl->PlanMode());
  // The writer is not read-only and the mode is "ask", yet no second request appears. The approved
  // plan lets the implementing run go ahead unasked.
  EXPECT_EQ(f.sink->OfKind(event::Kind::kApprovalRequest).size(), 1u);
  EXPECT_EQ(writer->calls.load(), 1);
  ASSERT_EQ(f.prov->CallCount(), 3u);
  EXPECT_EQ(testing::LastUserText(f.prov->Requests()[1]), kPlanApprovedMessage);
  EXPECT_TRUE(kPlanApprovedMessage.starts_with(
      "Plan approved — plan mode is off; you’re cleared to make the changes without asking "
      "again. Implement the plan now."));
  for (std::string_view step : {"todo_write", "complete_step", "one sub-step at a time"}) {
    EXPECT_NE(kPlanApprovedMessage.find(step), std::string_view::npos) << step;
  }

  // The seed and completion cards share the tool ID "plan-seed": a dispatch and a result for each,
  // four events in all.
  std::vector<event::Event> cards;
  for (const auto& e : f.sink->Events()) {
    if (e.Tool.ID == "plan-seed") cards.push_back(e);
  }
  ASSERT_EQ(cards.size(), 4u);
  const std::string seed = R"({"todos":[{"content":"Add loader","status":"in_progress"},)"
                           R"({"content":"parse TOML","status":"pending","level":1},)"
                           R"({"content":"Wire it","status":"pending"}]})";
  const std::string done = R"({"todos":[{"content":"Add loader","status":"completed"},)"
                           R"({"content":"parse TOML","status":"completed","level":1},)"
                           R"({"content":"Wire it","status":"completed"}]})";
  EXPECT_EQ(cards[0].Kind, event::Kind::kToolDispatch);
  EXPECT_EQ(cards[0].Tool.Name, "todo_write");
  EXPECT_TRUE(cards[0].Tool.ReadOnly);
  EXPECT_EQ(cards[0].Tool.Args, seed);
  EXPECT_EQ(cards[1].Kind, event::Kind::kToolResult);
  EXPECT_EQ(cards[1].Tool.Output, "task list seeded from the approved plan");
  EXPECT_EQ(cards[2].Kind, event::Kind::kToolDispatch);
  EXPECT_EQ(cards[2].Tool.Args, done);
  EXPECT_EQ(cards[3].Kind, event::Kind::kToolResult);
  EXPECT_EQ(cards[3].Tool.Output, "approved plan finished");
  // Auto-approval is switched off again once the implementing run ends.
  EXPECT_FALSE(ControllerTestPeer::PlanAutoApprove(*f.ctl));
}

// Refusing keeps plan mode on. It makes no further provider call and shows no cards.
TEST(PlanMode, RefusedPlanKeepsPlanMode) {
  ControllerFixture f({Answer(std::string(kPlan))});
  f.Build();
  f.ctl->SetPlanMode(true);
  f.ctl->SendWithRaw("plan", "plan");
  auto a = f.WaitApproval();
  f.ctl->Approve(a.ID, false, false, false);
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  EXPECT_FALSE(f.sink->OfKind(event::Kind::kTurnDone)[0].Err);
  EXPECT_TRUE(f.ctl->PlanMode());
  EXPECT_EQ(f.prov->CallCount(), 1u);
  EXPECT_TRUE(f.sink->OfKind(event::Kind::kToolDispatch).empty());
}

TEST(PlanMode, AutoApprovalResetEvenWhenTheImplementingRunFails) {
  std::shared_ptr<Controller> ctl;
  std::atomic<bool> autoDuringRun{false};
  ControllerFixture f([&](int i, const provider::Request&) -> ScriptedCall {
    if (i == 0) return Answer(std::string(kPlan));
    // Index 1 and later is the implementing run, so the flag is read while it is in progress.
    autoDuringRun = ControllerTestPeer::PlanAutoApprove(*ctl);
    ScriptedCall fail;
    // The provider fails to start, so the implementing run ends with this error.
    fail.startErr = base::NewError("model down");
    return fail;
  });
  ctl = f.Build();
  f.ctl->SetPlanMode(true);
  f.ctl->SendWithRaw("plan", "plan");
  f.ctl->Approve(f.WaitApproval().ID, true, false, false);
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  auto done = f.sink->OfKind(event::Kind::kTurnDone)[0];
  ASSERT_TRUE(done.Err);
  EXPECT_NE(done.Err.message().find("model down"), std::string::npos) << done.Err.message();
  EXPECT_TRUE(autoDuringRun.load()) << "set while the implementing run runs";
  EXPECT_FALSE(ControllerTestPeer::PlanAutoApprove(*f.ctl));
  // The seed card was shown; the completion card was not.
  EXPECT_EQ(f.sink->OfKind(event::Kind::kToolResult).size(), 1u);
  // Releases the script's reference before the fixture checks that the controller expired.
  ctl.reset();
}

/// A runner that adds nothing to the conversation.
class SilentRunner : public agent::Runner {
 public:
  // Returns success without adding any message, so the turn leaves no assistant text to offer as a
  // plan.
  base::Status Run(const base::Context&, const agent::Input&) override { return {}; }
};

TEST(PlanMode, NoAssistantTextAsksNothing) {
  ControllerFixture f;
  f.opts.Runner = std::make_shared<SilentRunner>();
  f.Build();
  f.ctl->SetPlanMode(true);
  ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "plan"));
  EXPECT_TRUE(f.sink->OfKind(event::Kind::kApprovalRequest).empty());
  EXPECT_TRUE(f.ctl->PlanMode());
}

// The setting is matched without regard to case or outer spaces, "on" and "ask" turn it on, and
// "yes" does not. The request about one loader does not switch plan mode on.
TEST(AutoPlan, SwitchesPlanModeOnForAMultiStepRequest) {
  struct Case {
    std::string setting;
    std::string raw;
    bool plans;
  } cases[] = {
      {"on", "how should we implement retries across the backend", true},
      {" ASK ", "how should we implement retries across the backend", true},
      {"yes", "how should we implement retries across the backend", false},
      {"on", "what does the config loader do", false},
  };
  for (const auto& c : cases) {
    ControllerFixture f({Answer("ok")});
    f.opts.AutoPlan = c.setting;
    // The silent runner ends the turn without calling the provider, so only the plan-mode switch
    // is observed.
    f.opts.Runner = std::make_shared<SilentRunner>();
    f.Build();
    ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), c.raw));
    EXPECT_EQ(f.ctl->PlanMode(), c.plans) << c.setting << " / " << c.raw;
    auto notices = f.sink->Notices();
    if (c.plans) {
      EXPECT_EQ(notices, (std::vector<std::string>{std::string(kAutoPlanNotice)}));
    } else {
      EXPECT_TRUE(notices.empty());
    }
  }
}

// A running goal keeps automatic plan mode from starting. The complete marker ends the goal loop
// after one call.
TEST(AutoPlan, RunningGoalOrPlanModeSkipsIt) {
  ControllerFixture f({Answer("[goal:complete]")});
  f.opts.AutoPlan = "on";
  f.Build();
  f.ctl->SetGoal("g");
  ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(),
                             "how should we implement retries across the backend"));
  EXPECT_FALSE(f.ctl->PlanMode());
  f.ctl->SetAutoPlan("off");
  EXPECT_EQ(f.ctl->AutoPlan(), "off");
}

}  // namespace
}  // namespace tarnwick::control
