/*
 * Tests the Coordinator, which runs a planner model before an executor agent. Unless ShouldPlan
 * declines, the planner's plan is streamed to the sink and wrapped, together with the original
 * task, into a handoff message that becomes the executor's user input. Pair wires two
 * ScriptedProviders, two sessions and one RecordingSink into a coordinator. It lets tests read
 * what the executor received and which phase events were emitted. Other tests cover a planner with
 * read-only tools, a planner failure, an empty plan, and the helpers that build and parse the
 * handoff, build the planner prompt and filter planner events.
 */
#include "agent/coordinator.h"

#include <gtest/gtest.h>

#include "agent_delegation/delegation_fakes.h"
#include "support/scripted_provider.h"

namespace tarnwick::agent {
namespace {

using delegation_test::FakeTool;
using delegation_test::RecordingSink;
using testsupport::ScriptedCall;
using testsupport::ScriptedProvider;
using testsupport::TextAnswer;
using testsupport::ToolAnswer;

// Both stages share one RecordingSink, so planner and executor events land in a single ordered
// list that tests can index into.
struct Pair {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ScriptedProvider> plannerProv;
  std::shared_ptr<ScriptedProvider> execProv;
  std::shared_ptr<Session> plannerSess = NewSession(PlannerPromptWithContext(""));
  std::shared_ptr<Session> execSess = NewSession("executor");
  std::shared_ptr<Coordinator> coord;

  // A null plannerReg gives a planner without tools, whose request carries no tool list; with
  // should left null, every test below sees the planner run.
  Pair(std::vector<ScriptedCall> planner, std::vector<ScriptedCall> exec,
       std::shared_ptr<tool::Registry> plannerReg = nullptr, ShouldPlanFunc should = nullptr) {
    plannerProv = std::make_shared<ScriptedProvider>(std::move(planner), "planner-model");
    execProv = std::make_shared<ScriptedProvider>(std::move(exec), "exec-model");
    // The executor is a full agent with an empty tool registry, so its scripted answers are plain
    // text.
    auto executor = New(execProv, tool::NewRegistry(), execSess, sink, {});
    CoordinatorOptions o;
    o.Planner = plannerProv;
    o.PlannerSess = plannerSess;
    o.PlannerPricing = std::make_shared<provider::Pricing>();
    o.PlannerReg = std::move(plannerReg);
    o.Executor = executor;
    o.ExecutorProvider = execProv;
    o.Sink = sink;
    o.ShouldPlan = std::move(should);
    // Checked later in the planner's request, to show the option reaches the planner call.
    o.Temperature = 0.3;
    coord = NewCoordinator(std::move(o));
  }

  // The user message the executor received.
  provider::Content executorInput() const {
    // The executor session opens with its system message, so the first user message is exactly
    // what the coordinator handed over.
    for (const auto& m : execSess->Snapshot()) {
      if (m.Role == "user") return m.Content;
    }
    return {};
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : sink->OfKind(event::Kind::kPhase)) out.push_back(e.Text);
    return out;
  }
};

// Two-part content lets tests see whether the image part survives the handoff.
std::vector<provider::ContentPart> textAndImage(std::string text) {
  return {provider::ContentPart{.Type = "text", .Text = std::move(text)},
          provider::ContentPart{.Type = "image_url",
                                .ImageURL = provider::ImageURL{"data:image/png;base64,AA", ""}}};
}

TEST(Coordinator, SkippedPlanningHandsTheInputOverUnchanged) {
  // ShouldPlan returning false skips the planner entirely: one executing phase, the input passed
  // on untouched with its image, and no planner call.
  Pair p({}, {TextAnswer("done")}, nullptr, [](std::string_view) { return false; });
  Input input(textAndImage("fix it"));
  ASSERT_TRUE(p.coord->Run(base::Context::Background(), input));
  auto kinds = p.sink->Events();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0].Kind, event::Kind::kTurnStarted);
  EXPECT_EQ(kinds[1].Kind, event::Kind::kPhase);
  EXPECT_EQ(kinds[1].Text, "exec-model \u00b7 executing");
  EXPECT_EQ(kinds[2].Kind, event::Kind::kTurnStarted);
  EXPECT_EQ(p.executorInput(), input) << "the image reaches the executor";
  EXPECT_EQ(p.plannerProv->CallCount(), 0u);
}

TEST(Coordinator, PlainPlannerStreamsThePlanIntoTheHandoff) {
  // The executor's first text-only answer in a handoff turn is nudged; the second stands.
  Pair p({TextAnswer("1. edit a.txt")}, {TextAnswer("ok"), TextAnswer("edited")});
  // The executor's two scripted answers match the nudge described above, so the run completes.
  ASSERT_TRUE(p.coord->Run(base::Context::Background(), Input(textAndImage("fix a.txt"))));

  EXPECT_EQ(p.phases(), (std::vector<std::string>{"planner-model \u00b7 planning",
                                                  "exec-model \u00b7 executing"}));
  auto events = p.sink->Events();
  ASSERT_GE(events.size(), 6u);
  // Order traced: the coordinator's turn start, then the planning phase, the planner's streamed
  // text, and its usage with pricing attached, before the executor's turn starts at index 5.
  EXPECT_EQ(events[0].Kind, event::Kind::kTurnStarted);
  EXPECT_EQ(events[2].Kind, event::Kind::kText);
  EXPECT_EQ(events[2].Text, "1. edit a.txt");
  EXPECT_EQ(events[3].Kind, event::Kind::kUsage);
  EXPECT_TRUE(events[3].Usage && events[3].Pricing);
  EXPECT_EQ(events[5].Kind, event::Kind::kTurnStarted) << "the executor's own turn";

  std::string handoff = provider::ContentString(p.executorInput());
  EXPECT_EQ(handoff, formatHandoff("fix a.txt", "1. edit a.txt"));
  EXPECT_TRUE(handoff.starts_with("# tarnwick executor handoff\n\n"));
  EXPECT_NE(handoff.find("Original task:\nfix a.txt\n\nPlanner output:\n1. edit a.txt\n\n"),
            std::string::npos);
  // Once a task is planned, the image is dropped and the handoff is plain text.
  EXPECT_TRUE(p.executorInput().Text()) << "only the text of a planned task goes on";
  // HandoffTask recovers the original task text from a formatted handoff.
  EXPECT_EQ(HandoffTask(handoff), "fix a.txt");

  auto planner = p.plannerSess->Snapshot();
  // The planner session holds the system prompt, the task and the plan reply.
  ASSERT_EQ(planner.size(), 3u);
  EXPECT_EQ(provider::ContentString(planner[2].Content), "1. edit a.txt");
  auto req = p.plannerProv->Requests().at(0);
  // No registry was given, so the planner request offers no tools and sets no token limit.
  EXPECT_TRUE(req.Tools.empty());
  EXPECT_DOUBLE_EQ(req.Temperature, 0.3);
  EXPECT_EQ(req.MaxTokens, 0);
}

TEST(Coordinator, PlannerAgentWithToolsIsQuietAboutItsOwnTurn) {
  auto reg = tool::NewRegistry();
  auto read = std::make_shared<FakeTool>("read_file", true);
  reg->Add(read);
  Pair p({ToolAnswer({{"r1", "read_file", "{}"}}), TextAnswer("plan: change b")},
         {TextAnswer("first"), TextAnswer("second")}, reg);
  ASSERT_TRUE(p.coord->Run(base::Context::Background(), Input(std::string("task b"))));
  EXPECT_EQ(read->calls.load(), 1);
  // Only two turn starts reach the sink and no turn-done event does, while the planner's tool
  // dispatches still come through.
  EXPECT_EQ(p.sink->OfKind(event::Kind::kTurnStarted).size(), 2u);
  EXPECT_EQ(p.sink->OfKind(event::Kind::kTurnDone).size(), 0u);
  EXPECT_FALSE(p.sink->OfKind(event::Kind::kToolDispatch).empty());
  EXPECT_EQ(HandoffTask(provider::ContentString(p.executorInput())), "task b");
  EXPECT_NE(provider::ContentString(p.executorInput()).find("plan: change b"), std::string::npos);
}

TEST(Coordinator, PlannerFailureStopsBeforeTheExecutor) {
  Pair p({ScriptedCall{.chunks = {testsupport::ErrorChunk(base::NewError("boom"))}}}, {});
  auto st = p.coord->Run(base::Context::Background(), Input(std::string("x")));
  ASSERT_FALSE(st);
  // Planner errors are prefixed "planner: " and the executor is never called, so only the planning
  // phase is emitted.
  EXPECT_EQ(st.error().message(), "planner: boom");
  EXPECT_EQ(p.execProv->CallCount(), 0u);
  EXPECT_EQ(p.phases(), (std::vector<std::string>{"planner-model \u00b7 planning"}));
}

// A plain planner's empty plan is no failure: the executor gets an empty plan section.
TEST(Coordinator, PlainPlannerEmptyPlanStillHandsOver) {
  Pair p({TextAnswer("")}, {TextAnswer("a"), TextAnswer("b")});
  ASSERT_TRUE(p.coord->Run(base::Context::Background(), Input(std::string("task d"))));
  EXPECT_EQ(provider::ContentString(p.executorInput()), formatHandoff("task d", ""));
  EXPECT_EQ(provider::ContentString(p.plannerSess->Snapshot().back().Content), "");
}

TEST(Coordinator, HandoffMarkersAndPlannerPrompt) {
  // The double space checks that the task text is returned unchanged, not normalised.
  std::string handoff = formatHandoff("do  the thing", "plan");
  struct {
    std::string text, want;
  } cases[] = {
      {handoff, "do  the thing"},
      {"  \n" + handoff, "do  the thing"},
      {"prefix # tarnwick executor handoff\nOriginal task:\nx", "prefix # tarnwick executor handoff\nOriginal task:\nx"},
      {formatHandoff("   ", "plan"), formatHandoff("   ", "plan")},
      {"# tarnwick executor handoff\n\nno task section", "# tarnwick executor handoff\n\nno task section"},
  };
  for (const auto& c : cases) EXPECT_EQ(HandoffTask(c.text), c.want);

  // A whitespace-only context gives the bare prompt. Other context is trimmed and appended under a
  // "# Planning context" heading, as the next check traces.
  std::string bare = PlannerPromptWithContext(" \n");
  EXPECT_TRUE(bare.starts_with("You are the planner in a two-model coding agent."));
  EXPECT_EQ(PlannerPromptWithContext("\n# Memory\n\nx\n"), bare + "\n\n# Planning context\n\n# Memory\n\nx");

  auto sink = std::make_shared<RecordingSink>();
  // Of the four kinds emitted through the planner sink, only two reach the recording sink, and
  // text comes first.
  auto ps = plannerSink(sink);
  for (event::Kind k : {event::Kind::kTurnStarted, event::Kind::kText, event::Kind::kTurnDone,
                        event::Kind::kUsage}) {
    event::Event e;
    e.Kind = k;
    ps->Emit(e);
  }
  ASSERT_EQ(sink->Events().size(), 2u);
  EXPECT_EQ(sink->Events()[0].Kind, event::Kind::kText);
  plannerSink(nullptr)->Emit(event::Event{});  // no sink: ignored
}

}  // namespace
}  // namespace tarnwick::agent
