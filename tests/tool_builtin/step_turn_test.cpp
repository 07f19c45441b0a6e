// todo_write and complete_step inside the real turn loop, which keeps the ledger, records
// each call and advances the canonical list after a sign-off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/session.h"
#include "support/recording_sink.h"
#include "support/scripted_provider.h"
#include "tool/builtin/shell.h"

namespace tarnwick::tool::builtin {
namespace {

using json = nlohmann::json;

// The scripted answers run in order. The first marks the item in progress, the second tries to
// complete it with no sign-off and is refused, the third signs off step "1", and the fourth
// re-sends the completed list, which is now accepted. The final text answer ends the run.
TEST(StepTurnTest, CompletionIsRefusedUntilTheStepIsSignedOff) {
  auto registry = tool::NewRegistry();
  registry->Add(NewTodoWrite());
  registry->Add(NewCompleteStep());
  json inProgress = {{"todos", {{{"content", "Add parser"}, {"status", "in_progress"}}}}};
  json completed = {{"todos", {{{"content", "Add parser"}, {"status", "completed"}}}}};
  json signOff = {{"step", "1"},
                  {"result", "the parser is in"},
                  {"evidence", {{{"kind", "manual"}, {"summary", "checked by hand"}}}}};
  auto prov =
      std::make_shared<testsupport::ScriptedProvider>(std::vector<testsupport::ScriptedCall>{
          testsupport::ToolAnswer({{"call-1", "todo_write", inProgress.dump()}}),
          testsupport::ToolAnswer({{"call-2", "todo_write", completed.dump()}}),
          testsupport::ToolAnswer({{"call-3", "complete_step", signOff.dump()}}),
          testsupport::ToolAnswer({{"call-4", "todo_write", completed.dump()}}),
          testsupport::TextAnswer("done")});
  auto sink = std::make_shared<testsupport::RecordingSink>();
  auto session = agent::NewSession("sys");
  auto a = agent::New(prov, registry, session, sink, agent::AgentOptions{});
  auto st = a->Run(base::Context::Background(), provider::Content("build the parser"));
  ASSERT_TRUE(st) << st.error().message();

  // Tool results are keyed by call ID from the session snapshot, so each scripted call's response
  // can be checked on its own.
  std::map<std::string, std::string> results;
  for (const auto& m : session->Snapshot()) {
    if (m.Role == provider::kRoleTool) results[m.ToolCallID] = provider::ContentString(m.Content);
  }
  EXPECT_EQ(results["call-1"], "Todos updated: 1 total — 0 completed, 1 in progress, 0 pending.");
  // The refusal comes back as a tool result starting with "error: ", not as a failed run, so the
  // loop goes on to the next scripted answer.
  EXPECT_EQ(results["call-2"],
            "error: todo 1 \"Add parser\" is newly completed but has no matching successful "
            "complete_step receipt in this turn; sign each finished item off with complete_step "
            "first, then re-send this todo_write\n");
  EXPECT_EQ(results["call-3"],
            "Step \"1\" signed off with 1 evidence item(s) [manual]. Host evidence: host-verified "
            "0, manual/unverified 1. Todo step: todo-matched 1. The host advanced the task list; "
            "continue with the next step.");
  EXPECT_EQ(results["call-4"], "Todos updated: 1 total — 1 completed, 0 in progress, 0 pending.");
}

}  // namespace
}  // namespace tarnwick::tool::builtin
