// Goal mode: the status markers and blocked reasons, the goal loop with its limits, the
// goal state and the /goal command.
#include <gtest/gtest.h>

#include <future>

#include "control/goal_text.h"
#include "controller/controller_fixture.h"
#include "controller/controller_peer.h"

namespace tarnwick::control {
namespace {

using testing::Answer;
using testing::ControllerFixture;
using testsupport::ScriptedCall;

// The marker must be the last non-blank text, and its case does not matter; a blocked reason loses
// its outer spaces. Text after the marker, a marker that is not closed, or blank input gives no
// marker.
TEST(GoalText, StatusMarkers) {
  struct Case {
    std::string text;
    std::optional<GoalMarker> want;
  } cases[] = {
      {"done\n[GOAL:COMPLETE]\n\n  \n", GoalMarker{"complete", ""}},
      {"  [goal:continue]  ", GoalMarker{"continue", ""}},
      {"x\n[goal:blocked: Need API key! ]", GoalMarker{"blocked", "Need API key!"}},
      {"[GOAL:Blocked:Ask Ops]", GoalMarker{"blocked", "Ask Ops"}},
      {"[goal:complete] and more", std::nullopt},
      {"[goal:complete]\nlater text", std::nullopt},
      {"[goal:blocked:reason", std::nullopt},
      {"", std::nullopt},
      {" \n\t\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGoalStatusMarker(c.text), c.want) << c.text;
}

// clean trims outer spaces and punctuation, ASCII or full-width, but keeps inner hyphens and
// spacing. normalize also lowercases and turns each run of punctuation, dashes, underscores or
// spaces into one space. For example, "need-API key." becomes "need api key".
TEST(GoalText, BlockedReasons) {
  struct Case {
    std::string in, clean, norm;
  } cases[] = {
      {"  Need API key!  ", "Need API key", "need api key"},
      {"need-API key.", "need-API key", "need api key"},
      {"：需要 API 密钥！", "需要 API 密钥", "需要 api 密钥"},
      {"（[wait — for_ops]）", "wait — for_ops", "wait for ops"},
      {"Ünïcode  ２ words;", "Ünïcode  ２ words", "ünïcode ２ words"},
      {"!!!", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanGoalBlockReason(c.in), c.clean) << c.in;
    EXPECT_EQ(normalizeGoalBlockReason(c.in), c.norm) << c.in;
  }
  // Case and punctuation make no difference to a block's identity, but a changed word does: "keys"
  // is a different block.
  EXPECT_TRUE(sameGoalBlock("Need API key!", "need-API key."));
  EXPECT_FALSE(sameGoalBlock("need api key", "need api keys"));
}

// Each run of whitespace becomes one space, and the ends are trimmed.
TEST(GoalText, ShortGoalForNotice) {
  EXPECT_EQ(ShortGoalForNotice("  finish\n the\tdocs  "), "finish the docs");
  // "é" takes two bytes, so these cases show that the cut falls at 160 characters, not bytes, with
  // "..." added. A text of exactly 160 characters is left as it is.
  std::string longGoal;
  for (int i = 0; i < 170; ++i) longGoal += "é";
  std::string want;
  for (int i = 0; i < 160; ++i) want += "é";
  EXPECT_EQ(ShortGoalForNotice(longGoal), want + "...");
  EXPECT_EQ(ShortGoalForNotice(want), want);
}

/// A fixture whose model answers with the i-th text (the last one repeated).
ControllerFixture goalFixture(std::vector<std::string> answers) {
  // i is the index of the provider call. Clamping makes a loop that outlasts the list keep getting
  // the last text: with three answers, call 5 gets answers[2].
  return ControllerFixture([answers](int i, const provider::Request&) -> ScriptedCall {
    size_t k = std::min<size_t>(static_cast<size_t>(i), answers.size() - 1);
    return Answer(answers[k]);
  });
}

// A marker followed only by blank lines still counts. Completion takes one provider call, clears
// the goal text and gives exactly one notice.
TEST(GoalLoop, CompleteMarkerInCapitalsEndsTheGoal) {
  ControllerFixture f = goalFixture({"all done\n[GOAL:COMPLETE]\n\n"});
  f.Build();
  f.ctl->SetGoal("ship it");
  ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "go"));
  EXPECT_EQ(f.prov->CallCount(), 1u);
  EXPECT_EQ(f.ctl->GoalStatus(), "complete");
  EXPECT_EQ(f.ctl->Goal(), "");
  EXPECT_EQ(f.sink->Notices(), (std::vector<std::string>{"goal complete"}));
}

// The first answer has text after the marker, so it carries no marker and the loop sends a
// continuation. The second answer then completes the goal.
TEST(GoalLoop, TextAfterTheMarkerIsNoMarkerAndContinues) {
  ControllerFixture f = goalFixture({"[goal:complete] almost", "[goal:complete]"});
  f.Build();
  f.ctl->SetGoal("ship it");
  ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "go"));
  ASSERT_EQ(f.prov->CallCount(), 2u);
  auto second = f.prov->Requests()[1].Messages.back();
  std::string text = provider::ContentString(second.Content);
  // The continuation message wraps the goal in an active-goal block and ends with the continuation
  // prompt.
  EXPECT_TRUE(text.starts_with("<active-goal>\nship it\n\n")) << text;
  EXPECT_TRUE(text.ends_with(std::string(kGoalContinuationPrompt))) << text;
}

// Three blocks in a row with the same normalized reason stop the goal after 3 calls. A continue
// between them restarts the count, giving 6 calls. In the third case the count starts at the first
// "two", so the goal stops at call 4.
TEST(GoalLoop, ThreeSameBlocksStopTheGoal_AContinueRestartsTheCount) {
  struct Case {
    std::vector<std::string> answers;
    size_t calls;
  } cases[] = {
      {{"[goal:blocked:Need API key!]", "[goal:blocked:need api key]",
        "[goal:blocked:need-API key.]"},
       3},
      {{"[goal:blocked:Need API key!]", "[goal:blocked:need api key]", "[goal:continue]",
        "[goal:blocked:Need API key!]", "[goal:blocked:need api key]",
        "[goal:blocked:need-API key.]"},
       6},
      {{"[goal:blocked:one]", "[goal:blocked:two]", "x\n[goal:blocked:two]", "[goal:blocked:two]"},
       4},
  };
  for (const auto& c : cases) {
    ControllerFixture f = goalFixture(c.answers);
    f.Build();
    f.ctl->SetGoal("g");
    ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "go"));
    EXPECT_EQ(f.prov->CallCount(), c.calls);
    EXPECT_EQ(f.ctl->GoalStatus(), "blocked");
    EXPECT_EQ(f.ctl->Goal(), "g") << "a blocked goal keeps its text";
    // The notice carries the cleaned reason of the last answer, so "need-API key." gives "goal
    // blocked: need-API key".
    std::string want =
        "goal blocked: " + cleanGoalBlockReason(parseGoalStatusMarker(c.answers.back())->reason);
    EXPECT_EQ(f.sink->Notices(), (std::vector<std::string>{want}));
  }
}

// Index 49 is the fiftieth call. A continue or a missing marker there hits the limit, which
// reports "blocked". A complete marker on that same call wins over the limit.
TEST(GoalLoop, FiftyTurnsAtMost) {
  struct Case {
    std::string fiftieth;
    std::string notice;
  } cases[] = {
      {"[goal:continue]", "goal continuation limit reached"},
      {"no marker at all", "goal continuation limit reached"},
      {"[goal:complete]", "goal complete"},
  };
  for (const auto& c : cases) {
    ControllerFixture f([&c](int i, const provider::Request&) -> ScriptedCall {
      return Answer(i == 49 ? c.fiftieth : "[goal:continue]");
    });
    f.Build();
    f.ctl->SetGoal("g");
    ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "go"));
    EXPECT_EQ(f.prov->CallCount(), 50u);
    EXPECT_EQ(f.sink->Notices(), (std::vector<std::string>{c.notice}));
    EXPECT_EQ(f.ctl->GoalStatus(), c.notice == "goal complete" ? "complete" : "blocked");
  }
}

TEST(GoalLoop, SettingTheSameGoalKeepsTheCount) {
  // The goal is set again from inside the second turn; the limit still falls on call 50
  // for the same text, and on call 51 for a new one (which restarts the count).
  struct Case {
    std::string again;
    size_t calls;
  } cases[] = {{"g", 50}, {"another goal", 51}};
  for (const auto& c : cases) {
    // ctl is declared before the fixture so the script can reach the controller. It is reset
    // before f is destroyed, so that the fixture's destructor sees the controller expire.
    std::shared_ptr<Controller> ctl;
    ControllerFixture f([&](int i, const provider::Request&) -> ScriptedCall {
      // Index 1 is the second provider call, which runs inside the goal loop.
      if (i == 1) ctl->SetGoal(c.again);
      return Answer("[goal:continue]");
    });
    ctl = f.Build();
    f.ctl->SetGoal("g");
    ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "go"));
    EXPECT_EQ(f.prov->CallCount(), c.calls) << c.again;
    ctl.reset();
  }
}

TEST(GoalLoop, CancelStopsTheGoal_AFreshControllerReportsStopped) {
  ControllerFixture fresh;
  fresh.Build();
  EXPECT_EQ(fresh.ctl->GoalStatus(), "stopped");

  // Fulfilled once the second provider call has begun, so Cancel arrives while the continuation
  // turn is in flight.
  std::promise<void> inSecond;
  ControllerFixture f([&](int i, const provider::Request&) -> ScriptedCall {
    if (i == 0) return Answer("[goal:continue]");
    inSecond.set_value();
    ScriptedCall hold;
    hold.holdOpen = true;  // the continuation turn's model stays silent until cancelled
    return hold;
  });
  f.Build();
  f.ctl->SetGoal("g");
  // RunTurn blocks while the model holds the call open, so it runs on another thread.
  auto result = std::async(std::launch::async,
                           [&] { return f.ctl->RunTurn(base::Context::Background(), "go"); });
  ASSERT_EQ(inSecond.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  f.ctl->Cancel();
  auto st = result.get();
  ASSERT_FALSE(st);
  // Cancelling returns a canceled error and sets the status to stopped, but keeps the goal text.
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kCanceled)) << st.error().message();
  EXPECT_EQ(f.ctl->GoalStatus(), "stopped");
  EXPECT_EQ(f.ctl->Goal(), "g");
}

TEST(GoalState, SetAndClear) {
  ControllerFixture f;
  f.Build();
  // SetGoal trims the text, and a goal that is set reports "running".
  f.ctl->SetGoal("  write docs  ");
  EXPECT_EQ(f.ctl->Goal(), "write docs");
  EXPECT_EQ(f.ctl->GoalStatus(), "running");
  f.ctl->ClearGoal();
  EXPECT_EQ(f.ctl->Goal(), "");
  EXPECT_EQ(f.ctl->GoalStatus(), "stopped");
}

TEST(GoalCommand, SetShowClear) {
  ControllerFixture f({Answer("started\n[goal:complete]")});
  f.Build();
  f.ctl->SetPlanMode(true);
  // "/goals" is not the goal command, so nothing is applied.
  EXPECT_FALSE(f.ctl->applyGoalCommand("/goals", ""));
  ASSERT_TRUE(f.ctl->applyGoalCommand("/goal finish the docs", "/goal finish the docs"));
  EXPECT_FALSE(f.ctl->PlanMode()) << "a new goal ends plan mode";
  // Setting a goal through the command starts a turn on its own, so the test waits for its done
  // event.
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  auto notices = f.sink->Notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0], "goal set → finish the docs");
  std::string first = provider::ContentString(f.prov->Requests().at(0).Messages.back().Content);
  EXPECT_TRUE(first.starts_with("<active-goal>\nfinish the docs\n\n")) << first;
  EXPECT_TRUE(first.ends_with("</active-goal>\n\nStart pursuing the active goal now.")) << first;

  f.sink->Clear();
  // A bare "/goal" reports that no goal is set. "STATUS " is matched without regard to case or
  // trailing space and shows the goal. "Done" clears it.
  ASSERT_TRUE(f.ctl->applyGoalCommand("/goal", ""));
  f.ctl->SetGoal("again");
  ASSERT_TRUE(f.ctl->applyGoalCommand("/goal STATUS ", ""));
  ASSERT_TRUE(f.ctl->applyGoalCommand("/goal Done", ""));
  EXPECT_EQ(f.sink->Notices(),
            (std::vector<std::string>{"goal: none — set one with /goal <objective>", "goal: again",
                                      "goal cleared"}));
}

}  // namespace
}  // namespace tarnwick::control
