// The canonical to-do list: the host's own sign-off of a step after complete_step, and the
// list rebuilt from a conversation's tool calls when the conversation is switched.
#include <gtest/gtest.h>

#include <optional>

#include "agent/todo_state.h"
#include "real_tools.h"

namespace tarnwick::agent {
namespace {

using namespace testing_fakes;
using evidence::TodoItem;
using testsupport::ScriptedCall;
using testsupport::TextAnswer;
using testsupport::ToolAnswer;
using Items = std::vector<TodoItem>;
using K = event::Kind;

/// A conversation written call by call: each answer's tool calls, then one result per
/// call (nullopt: the result is missing).
struct Conversation {
  // Each conversation opens with a system and a user message, so every Answer appends its
  // assistant and tool messages after that opening, as a real session would.
  std::vector<provider::Message> msgs{{std::string(provider::kRoleSystem), "sys"},
                                      {std::string(provider::kRoleUser), "plan it"}};

  // results is read by call position, so it needs at least as many entries as calls. A nullopt
  // leaves that call with no tool message, which the rebuild case uses for a sign-off whose result
  // is missing.
  Conversation& Answer(std::vector<provider::ToolCall> calls,
                       std::vector<std::optional<std::string>> results) {
    provider::Message a;
    a.Role = std::string(provider::kRoleAssistant);
    a.ToolCalls = calls;
    msgs.push_back(a);
    for (size_t i = 0; i < calls.size(); ++i) {
      if (!results[i]) continue;
      provider::Message t;
      t.Role = std::string(provider::kRoleTool);
      t.Content = *results[i];
      t.ToolCallID = calls[i].ID;
      t.Name = calls[i].Name;
      msgs.push_back(t);
    }
    return *this;
  }
  // Hands the whole message list to a fresh session; setting it on an agent rebuilds the canonical
  // list from these messages alone.
  std::shared_ptr<agent::Session> Build() const {
    auto s = NewSession("");
    s->Replace(msgs);
    return s;
  }
};

/// A conversation whose only task list is items.
std::shared_ptr<Session> WithList(const std::vector<std::pair<std::string, std::string>>& items) {
  if (items.empty()) return Conversation{}.Build();
  return Conversation{}.Answer({Todos("t0", items)}, {"ok"}).Build();
}

Items List(const std::vector<std::pair<std::string, std::string>>& items) {
  Items out;
  for (auto& [content, status] : items) out.push_back({content, status, "", 0});
  return out;
}

// Each case runs one complete_step, then answers "done" on every later request.
struct AdvanceCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> before;
  std::string step;
  std::vector<std::pair<std::string, std::string>> after;
  bool advanced;  // the host recorded and showed a new list
  bool stands;    // the turn's "done" answer passed the audit
};

TEST(CanonicalTodoTest, CompleteStepAdvancesTheCanonicalList) {
  const std::vector<AdvanceCase> cases = {
      {"signs off and promotes the next pending item",
       {{"a", "completed"}, {"b", "pending"}, {"c", "pending"}},
       "b",
       {{"a", "completed"}, {"b", "completed"}, {"c", "in_progress"}},
       true,
       false},
      {"an item in progress stays the only one",
       {{"a", "in_progress"}, {"b", "pending"}},
       "b",
       {{"a", "in_progress"}, {"b", "completed"}},
       true,
       false},
      {"by number, finishing the list",
       {{"a", "completed"}, {"b", ""}},
       "2.",
       {{"a", "completed"}, {"b", "completed"}},
       true,
       true},
      {"a step that names no item",
       {{"a", "completed"}, {"b", "pending"}},
       "zzz",
       {{"a", "completed"}, {"b", "pending"}},
       false,
       false},
      {"an item completed already",
       {{"a", "completed"}, {"b", "pending"}},
       "a",
       {{"a", "completed"}, {"b", "pending"}},
       false,
       false},
      {"no canonical list", {}, "a", {}, false, true},
      {"a failed complete_step", {{"fail", "pending"}}, "fail", {{"fail", "pending"}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    Harness h(
        [&](int i, const provider::Request&) {
          // Because every request after the first answers "done", a blocked answer is asked again
          // until readiness gives up, so Run fails exactly when the signed-off list is still
          // unfinished.
          return i == 0 ? ToolAnswer({Step("s1", c.step)}) : TextAnswer("done");
        });
    ws.AddTools(h);
    h.agent->SetSession(WithList(c.before));
    ASSERT_EQ(AgentTestPeer::TodoState(*h.agent), List(c.before));

    EXPECT_EQ(h.Run().has_value(), c.stands);
    const Items after = List(c.after);
    EXPECT_EQ(AgentTestPeer::TodoState(*h.agent), after);

    auto [latest, found] = AgentTestPeer::Ledger(*h.agent).LatestTodos();
    EXPECT_EQ(found, c.advanced);
    if (c.advanced) {
      EXPECT_EQ(latest, after);
    }

    std::vector<event::Event> host;
    std::vector<std::string> order;
    for (const auto& e : h.sink->Events()) {
      // Partial dispatches are skipped so each call shows up once in the order.
      if (e.Kind == K::kToolDispatch && !e.Tool.Partial) order.push_back("dispatch " + e.Tool.ID);
      if (e.Kind == K::kToolResult) order.push_back("result " + e.Tool.ID);
      if (e.Tool.ID == kHostAdvanceID) host.push_back(e);
    }
    if (!c.advanced) {
      EXPECT_TRUE(host.empty());
      continue;
    }
    // The advanced list is shown while the call runs: after its dispatch, before its result.
    EXPECT_EQ(order, (std::vector<std::string>{"dispatch s1", "dispatch host-advance",
                                               "result host-advance", "result s1"}));
    ASSERT_EQ(host.size(), 2u);
    for (const auto& e : host) {
      EXPECT_EQ(e.Tool.Name, "todo_write");
      EXPECT_EQ(e.Tool.Args, evidence::TodoWriteArguments(after));
      EXPECT_TRUE(e.Tool.ReadOnly);
    }
    // The dispatch event has no output; only the result event carries the sign-off message.
    EXPECT_EQ(host[0].Tool.Output, "");
    EXPECT_EQ(host[1].Tool.Output, "task list advanced by complete_step");
  }
}

// Signing off "build" promotes "run tests" to in_progress, so the first "done" is blocked; s2 then
// finishes the list and the second "done" stands without an "allowed" audit, leaving one audit.
TEST(CanonicalTodoTest, AuditFollowsTheAdvancedListAcrossTurns) {
  Workspace ws;
  Harness h({// Turn 1: a step is signed off; the audit sees the advanced list.
             ToolAnswer({Step("s1", "build")}), TextAnswer("done"),
             ToolAnswer({Step("s2", "run tests")}), TextAnswer("done"),
             // Turn 2: nothing but an answer; no evidence, so no audit.
             TextAnswer("hello")});
  ws.AddTools(h);
  h.agent->SetSession(WithList({{"build", "in_progress"}, {"run tests", "pending"}}));

  ASSERT_TRUE(h.Run());
  ASSERT_EQ(h.sink->Audits().size(), 1u);
  EXPECT_EQ(h.sink->Audits()[0].Result, "blocked");
  // The notice shows "in_progress", not "pending": the promotion happened before the audit read
  // the list.
  EXPECT_EQ(h.sink->Notices().front(),
            "final-answer readiness blocked: latest successful todo_write still has incomplete "
            "items: run tests: in_progress");
  EXPECT_EQ(AgentTestPeer::TodoState(*h.agent),
            List({{"build", "completed"}, {"run tests", "completed"}}));

  ASSERT_TRUE(h.Run(Input("thanks")));
  EXPECT_EQ(h.sink->Audits().size(), 1u);
}

// A list from an earlier conversation is audited only in a turn that did something: "hi" alone
// gets no audit, but after one read each of the three "done" answers is blocked and the run fails.
TEST(CanonicalTodoTest, CanonicalListOfAnEarlierTurnHoldsOnceTheTurnDidAnything) {
  Workspace ws;
  ws.dir.write("notes.txt", "n\n");
  Harness h({TextAnswer("hi"),  // turn 1: nothing done, no audit
             ToolAnswer({Read("r1", "notes.txt")}), TextAnswer("done"), TextAnswer("done"),
             TextAnswer("done")});
  ws.AddTools(h);
  h.agent->SetSession(WithList({{"ship", "pending"}}));

  ASSERT_TRUE(h.Run(Input("hello")));
  EXPECT_TRUE(h.sink->Audits().empty());

  auto st = h.Run(Input("go on"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "final-answer readiness failed 3 times: latest successful todo_write still has "
            "incomplete items: ship: pending");
}

TEST(CanonicalTodoTest, EmptyTodoWriteEmptiesTheList) {
  Workspace ws;
  Harness h({ToolAnswer({Call("t1", "todo_write", R"({"todos":[]})")}), TextAnswer("done")});
  ws.AddTools(h);
  h.agent->SetSession(WithList({{"ship", "pending"}}));
  ASSERT_TRUE(h.Run());
  EXPECT_TRUE(AgentTestPeer::TodoState(*h.agent).empty());
}

struct RebuildCase {
  std::string name;
  Conversation conv;
  Items want;
};

TEST(CanonicalTodoTest, RebuildFromConversation) {
  const auto l1 = Todos("t1", {{"a", "in_progress"}, {"b", "pending"}, {"c", "pending"}});
  // Trace of the first case: s0, t2 and s1 have error or blocked results and are ignored; s2
  // completes a and promotes b; t3 is empty and skipped; s3 completes c even without a result,
  // giving a completed, b in_progress, c completed.
  const std::vector<RebuildCase> cases = {
      {"failed lists and refused sign-offs are passed over",
       Conversation{}
           .Answer({l1}, {"ok"})
           .Answer({Step("s0", "a")}, {"error: no evidence"})
           .Answer({Todos("t2", {{"x", "pending"}})}, {"error: invalid list"})
           .Answer({Step("s1", "b")}, {"blocked: denied by permission policy"})
           .Answer({Step("s2", "a")}, {"step completed"})
           // An empty list does not replace the latest non-empty one on a rebuild.
           .Answer({Call("t3", "todo_write", R"({"todos":[]})")}, {"ok"})
           // A sign-off whose result is missing still counts.
           .Answer({Step("s3", "c"), Read("r1", "x")}, {std::nullopt, "x"}),
       List({{"a", "completed"}, {"b", "in_progress"}, {"c", "completed"}})},
      {"sign-offs in the list's own answer count, before it too",
       Conversation{}.Answer({Step("s0", "x"), Todos("t1", {{"x", "pending"}, {"y", "pending"}})},
                             {"step completed", "ok"}),
       List({{"x", "completed"}, {"y", "in_progress"}})},
      {"sign-offs before the list's answer do not",
       Conversation{}
           .Answer({Step("s0", "x")}, {"step completed"})
           .Answer({Todos("t1", {{"x", "pending"}, {"y", "pending"}})}, {"ok"}),
       List({{"x", "pending"}, {"y", "pending"}})},
      {"no task list at all", Conversation{}.Answer({Read("r1", "x")}, {"x"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No script is needed: only SetSession runs, and no request is made.
    Harness h(std::vector<ScriptedCall>{});
    // A list left by an earlier conversation is replaced, or emptied.
    h.agent->SetSession(WithList({{"old", "pending"}}));
    h.agent->SetSession(c.conv.Build());
    EXPECT_EQ(AgentTestPeer::TodoState(*h.agent), c.want);
    // The free function gives the same list as SetSession, from the messages alone.
    EXPECT_EQ(todoStateFromMessages(c.conv.msgs), c.want);
    // A rebuild shows nothing and records nothing.
    EXPECT_TRUE(h.sink->Events().empty());
    EXPECT_EQ(AgentTestPeer::Ledger(*h.agent).Size(), 0u);
  }
}

TEST(CanonicalTodoTest, PromoteNextPending) {
  struct Case {
    Items before;
    Items after;
  };
  // A blank or whitespace status counts as pending and only the first such item is promoted; "
  // in_progress " with spaces still blocks promotion; "Pending" with a capital is left as it is;
  // an empty list is a no-op.
  const std::vector<Case> cases = {
      {List({{"a", "completed"}, {"b", " "}, {"c", ""}}),
       List({{"a", "completed"}, {"b", "in_progress"}, {"c", ""}})},
      {List({{"a", "pending"}, {"b", " in_progress "}}),
       List({{"a", "pending"}, {"b", " in_progress "}})},
      {List({{"a", "completed"}, {"b", "Pending"}}), List({{"a", "completed"}, {"b", "Pending"}})},
      {{}, {}},
  };
  // Taken by value so promoteNextPendingTodo can change the copy in place.
  for (auto c : cases) {
    promoteNextPendingTodo(c.before);
    EXPECT_EQ(c.before, c.after);
  }
}

}  // namespace
}  // namespace tarnwick::agent
