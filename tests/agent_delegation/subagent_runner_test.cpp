/*
 * Tests the subagent runner helpers. NestedSink relays a subagent's tool events to the parent
 * call's sink under prefixed IDs, and the registry filters choose which tools a subagent or the
 * planner may use. RunSubAgentWithSession is checked for how it reports failures.
 */
#include "agent/subagent_runner.h"

#include <gtest/gtest.h>

#include "agent/call_context.h"
#include "agent_delegation/delegation_fakes.h"
#include "support/scripted_provider.h"

namespace tarnwick::agent {
namespace {

using delegation_test::FakeTool;
using delegation_test::RecordingSink;
using testsupport::ScriptedCall;
using testsupport::ScriptedProvider;

TEST(SubagentRunner, ForwardsOnlyToolEventsNestedUnderTheParentCall) {
  auto parent = std::make_shared<RecordingSink>();
  // The context carries parent call "p7" and its sink; the nested sink's fallback is null, so the
  // parent sink is the only destination.
  auto sink = NestedSink(withCallContext(base::Context::Background(), "p7", parent, nullptr),
                         nullptr);
  event::Event dispatch;
  dispatch.Kind = event::Kind::kToolDispatch;
  dispatch.Tool.ID = "c1";
  dispatch.Tool.Name = "grep";
  event::Event result = dispatch;
  result.Kind = event::Kind::kToolResult;
  result.Tool.Output = "hits";
  // None of these non-tool kinds may reach the parent; the size check below shows they were
  // dropped.
  for (event::Kind k : {event::Kind::kText, event::Kind::kReasoning, event::Kind::kUsage,
                        event::Kind::kNotice, event::Kind::kApprovalRequest,
                        event::Kind::kTurnStarted}) {
    event::Event other;
    other.Kind = k;
    sink->Emit(other);
  }
  sink->Emit(dispatch);
  sink->Emit(result);
  auto got = parent->Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, event::Kind::kToolDispatch);
  // Nested IDs take the form "parent/child", here "p7/c1", and ParentID names the enclosing call
  // so the parent can group them.
  EXPECT_EQ(got[0].Tool.ID, "p7/c1");
  EXPECT_EQ(got[0].Tool.ParentID, "p7");
  EXPECT_EQ(got[0].Tool.Name, "grep");
  EXPECT_EQ(got[1].Tool.Output, "hits");
  EXPECT_EQ(got[1].Tool.ID, "p7/c1");
}

TEST(SubagentRunner, FiltersSinksAndFinalAnswer) {
  auto reg = tool::NewRegistry();
  for (auto [name, ro] : std::vector<std::pair<std::string, bool>>{
           {"read_file", true}, {"grep", true}, {"ask", true}, {"todo_write", false},
           {"bash", false}, {"task", false}}) {
    reg->Add(std::make_shared<FakeTool>(name, ro));
  }
  // With no requested names, every tool except the meta tools is kept in registry order; of these
  // six, only "task" is dropped.
  EXPECT_EQ(FilterRegistry(*reg, {}, SubagentMetaTools())->Names(),
            (std::vector<std::string>{"read_file", "grep", "ask", "todo_write", "bash"}));
  // With names given, they come in request order; duplicates and unknown names drop out, and the
  // meta tool "task" is refused even when asked for.
  EXPECT_EQ(FilterRegistry(*reg, {"task", "bash", "nope", "read_file", "bash"}, SubagentMetaTools())
                ->Names(),
            (std::vector<std::string>{"bash", "read_file"}));
  // Only read_file and grep survive; "ask" is excluded although it is read-only, as are all
  // writing tools.
  EXPECT_EQ(PlannerToolRegistry(reg.get())->Names(), (std::vector<std::string>{"read_file", "grep"}));
  // A null registry yields an empty registry, not a null one.
  EXPECT_EQ(FilterReadOnlyRegistry(nullptr, {})->Len(), 0u);
  std::vector<std::string> meta = SubagentMetaTools();
  meta.clear();
  // Each call returns a fresh list, so clearing a copy does not shrink later results.
  EXPECT_EQ(SubagentMetaTools().size(), 9u);

  auto fallback = std::make_shared<RecordingSink>();
  // Without a call context, or with one that has no parent sink, the fallback sink is returned as
  // is.
  EXPECT_EQ(NestedSink(base::Context::Background(), fallback), fallback);
  EXPECT_EQ(NestedSink(withCallContext(base::Context::Background(), "p", nullptr, nullptr), fallback),
            fallback);

  // A failed turn comes back wrapped.
  auto prov = std::make_shared<ScriptedProvider>(
      std::vector<ScriptedCall>{ScriptedCall{.startErr = base::NewError("model down")}});
  // A provider that fails at start gives an error with a "sub-agent: " prefix; a null session is
  // refused before any call.
  auto got = RunSubAgentWithSession(base::Context::Background(), prov, reg, NewSession("sys"),
                                    "x", {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("sub-agent: ")) << got.error().message();
  EXPECT_EQ(RunSubAgentWithSession(base::Context::Background(), prov, reg, nullptr, "x", {}, nullptr)
                .error()
                .message(),
            "sub-agent session is nil");
}

}  // namespace
}  // namespace tarnwick::agent
