// One real sub-agent run of a skill: run_skill hands explore to a runner built from the
// transcript store and the sub-agent runner, and the child loop talks to a scripted model.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/subagent_runner.h"
#include "agent/subagent_store.h"
#include "provider/message.h"
#include "skill/tools.h"
#include "support/scripted_provider.h"
#include "support/temp_tree.h"

namespace tarnwick::skill {
namespace {

using tarnwick::testing::TempTree;
using testsupport::ScriptedCall;
using testsupport::ScriptedProvider;

// Read-only tool exposed to the child. It counts how often it runs and echoes its raw arguments
// after a fixed line, so the test can tell that the scripted read_file call reached it exactly
// once.
class ReadFileTool : public tool::Tool {
 public:
  std::string Description() const override { return "read a file"; }
  tool::Result Execute(const base::Context&, std::string_view args) override {
    ++calls;
    return {"10: func Parse() {} // args " + std::string(args), {}};
  }
  std::string Name() const override { return "read_file"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return ""; }
  std::atomic<int> calls{0};
};

// The runner the composition root wires, reduced to what one recorded run needs.
SubagentRunner recordedRunner(std::shared_ptr<provider::Provider> prov,
                              std::shared_ptr<tool::Registry> parent,
                              std::shared_ptr<agent::SubagentStore> store, std::string root) {
  // Copies the provider, registry, store and root into the lambda, so the runner keeps them alive
  // after recordedRunner returns. The steps run in a fixed order: prepare the record, mark it
  // running, run the child, then save it as completed or failed.
  return [=](const base::Context& ctx, const Skill& s, std::string_view task,
             const SubagentRunOptions& o) -> tool::Result {
    // This check runs before any store or model work, so the rejected call at the end of the test
    // leaves the provider's call count untouched.
    if (!o.ContinueFrom.empty() && !o.ForkFrom.empty()) {
      return {"", base::NewError("continue_from and fork_from are mutually exclusive")};
    }
    // The child registry keeps only the tools that are listed in the skill's AllowedTools and that
    // the parent also has; here that leaves read_file alone.
    auto reg = agent::FilterRegistry(*parent, s.AllowedTools, agent::SubagentMetaTools());
    agent::SubagentSpec spec{"skill", s.Name, root, "parent-1", "call-1", s.Body, reg, "", ""};
    auto run = agent::PrepareFresh(store, std::move(spec));
    if (!run) return {"", run.error()};
    if (auto st = agent::MarkRunning(store, run->get()); !st) return {"", st.error()};
    auto answer = agent::RunSubAgentWithSession(ctx, prov, reg, (*run)->Session, task, {}, nullptr);
    // The result of SaveFailed is ignored, so the caller sees the child's own failure rather than
    // any save error.
    if (!answer) {
      (void)agent::SaveFailed(store, run->get());
      return {"", answer.error()};
    }
    if (auto st = agent::SaveCompleted(store, run->get()); !st) return {"", st.error()};
    // The output is "Subagent reference: " plus the ref, then a blank line, "Final answer:" and
    // the answer; the test takes this shape apart to recover the ref.
    return {agent::FormatSubagentResult((*run)->Ref, *answer), {}};
  };
}

TEST(SkillSubagentRun, ExploreRunsThroughTheRecordedRunner) {
  TempTree tree;
  // Two scripted turns: the first asks for read_file, and the second answers in text once the tool
  // result is back, so a correct run sends exactly two requests.
  auto prov = std::make_shared<ScriptedProvider>(std::vector<ScriptedCall>{
      testsupport::ToolAnswer({provider::ToolCall{"c1", "read_file", R"({"path":"parse.go"})"}}),
      testsupport::TextAnswer("Parse is defined at parse.go:10."),
  });
  auto readFile = std::make_shared<ReadFileTool>();
  auto parent = tool::NewRegistry();
  parent->Add(readFile);
  auto transcripts = agent::NewSubagentStoreForLogDir(tree.path("sessions"));
  // No skill file is written, so explore is found among the built-in skills.
  auto st = New(StoreOptions{.HomeDir = tree.path("home"), .ProjectRoot = tree.path("proj")});
  auto run =
      NewRunSkillTool(st, recordedRunner(prov, parent, transcripts, tree.path("proj")), nullptr);

  auto r = run->Execute(base::Context::Background(),
                        R"({"name":"explore","arguments":"where is Parse defined?"})");
  ASSERT_FALSE(r.Err) << r.Err.message();
  const std::string tail = "\n\nFinal answer:\nParse is defined at parse.go:10.";
  ASSERT_TRUE(r.Output.starts_with("Subagent reference: sa_")) << r.Output;
  ASSERT_TRUE(r.Output.ends_with(tail)) << r.Output;
  // Worked example: for an output of "Subagent reference: sa_X" followed by the tail, dropping the
  // 20-character prefix and then the tail's length leaves "sa_X".
  std::string ref = r.Output.substr(std::string("Subagent reference: ").size());
  ref.resize(ref.size() - tail.size());
  auto meta = transcripts->LoadMeta(ref);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->Status, "completed");
  EXPECT_EQ(meta->Kind, "skill");
  EXPECT_EQ(meta->Name, "explore");

  // The child got the playbook as its system prompt, the task as its first message, and
  // only the tools the skill allows that the parent has.
  EXPECT_EQ(readFile->calls, 1);
  auto requests = prov->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request comes before any tool result, so it holds at least the system prompt and the
  // task.
  ASSERT_GE(requests[0].Messages.size(), 2u);
  EXPECT_EQ(requests[0].Messages[0].Role, "system");
  EXPECT_EQ(provider::ContentString(requests[0].Messages[0].Content), st->Read("explore")->Body);
  EXPECT_EQ(provider::ContentString(requests[0].Messages[1].Content), "where is Parse defined?");
  ASSERT_EQ(requests[0].Tools.size(), 1u);
  EXPECT_EQ(requests[0].Tools[0].Name, "read_file");

  // Both options at once: explore is a subagent skill, so run_skill hands them to the runner,
  // which refuses them.
  auto both = run->Execute(base::Context::Background(),
                           R"({"name":"explore","arguments":"again","continue_from":"sa_a",
                               "fork_from":"sa_b"})");
  EXPECT_EQ(both.Err.message(), "continue_from and fork_from are mutually exclusive");
  // Still two, because the refusal never reached the model.
  EXPECT_EQ(prov->CallCount(), 2u);
}

}  // namespace
}  // namespace tarnwick::skill
