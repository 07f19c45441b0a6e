/*
 * Tests the task tool, which runs a prompt in a sub-agent and returns that sub-agent's final
 * answer. The cases cover foreground runs saved as transcripts under a reference, continuing and
 * forking a saved run, validation errors, ephemeral runs with no parent session, background jobs
 * and their metadata status, the parent's gate and hooks reaching sub-agent calls, and profile and
 * step-limit resolution. Router splits one scripted provider between parent and sub-agent
 * conversations by their system prompt. The fixture builds each tool against a temporary
 * transcript store and a shared parent registry, and tags calls with a parent session and call ID.
 */
#include "agent/task_tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "agent/agent.h"
#include "agent/call_context.h"
#include "agent/subagent_runner.h"
#include "agent_delegation/delegation_fakes.h"
#include "base/text.h"
#include "jobs/jobs.h"
#include "support/scripted_provider.h"
#include "support/temp_tree.h"

namespace tarnwick::agent {
namespace {

using delegation_test::AskingGate;
using delegation_test::BlockingHooks;
using delegation_test::FakeTool;
using delegation_test::RecordingApprover;
using delegation_test::RecordingSink;
using tarnwick::testing::TempTree;
using testsupport::ScriptedCall;
using testsupport::ScriptedProvider;
using testsupport::TextAnswer;
using testsupport::ToolAnswer;

// Router tells requests apart by exact equality with this text, so makeTool must install it as the
// sub-agent prompt and parent requests must never carry it.
constexpr std::string_view kSubPrompt = "You serve a parent agent.";

// Returns the first message's content only when that message has role "system", otherwise an empty
// string, so such requests count as parent requests.
std::string systemOf(const provider::Request& req) {
  if (req.Messages.empty() || req.Messages[0].Role != "system") return "";
  return provider::ContentString(req.Messages[0].Content);
}

/// Plays one script for the parent conversation and another for sub-agents, told apart by
/// their system prompts. Requests beyond a script fail the call.
class Router {
 public:
  Router(std::vector<ScriptedCall> parent, std::vector<ScriptedCall> sub)
      : parent_(std::move(parent)), sub_(std::move(sub)) {}
  // The call index is ignored; each script keeps its own counter. The lock matters because
  // background sub-agents call in from job threads. A request is recorded before the exhaustion
  // check, so even a failing request shows up in SubRequests.
  ScriptedCall operator()(int, const provider::Request& req) {
    bool isSub = systemOf(req) == kSubPrompt;
    std::lock_guard lock(mu_);
    auto& list = isSub ? sub_ : parent_;
    size_t& next = isSub ? subNext_ : parentNext_;
    (isSub ? subRequests_ : parentRequests_).push_back(req);
    // A start error makes the provider call itself fail, which surfaces any request the test did
    // not script.
    if (next >= list.size()) return ScriptedCall{.startErr = base::NewError("script exhausted")};
    return list[next++];
  }
  // Returns a copy taken under the lock, so callers can inspect it while sub-agents may still be
  // running.
  std::vector<provider::Request> SubRequests() {
    std::lock_guard lock(mu_);
    return subRequests_;
  }

 private:
  std::mutex mu_;
  std::vector<ScriptedCall> parent_, sub_;
  size_t parentNext_ = 0, subNext_ = 0;
  std::vector<provider::Request> parentRequests_, subRequests_;
};

provider::ToolCall call(std::string id, std::string name, std::string args = "{}") {
  return {std::move(id), std::move(name), std::move(args)};
}

// The tool results the sub-agent saw, from its last request.
std::vector<std::string> toolResults(const std::vector<provider::Request>& reqs) {
  std::vector<std::string> out;
  // With no requests there are no results. Otherwise only the last request is read, because each
  // request carries the whole history up to that point.
  if (reqs.empty()) return out;
  for (const auto& m : reqs.back().Messages) {
    if (m.Role == "tool") out.push_back(provider::ContentString(m.Content));
  }
  return out;
}

class TaskToolTest : public ::testing::Test {
 protected:
  TempTree tree_;
  // The store lives under the temp tree's "sessions" directory; tests check whether its Dir exists
  // to prove that nothing was written.
  std::shared_ptr<SubagentStore> store_ = NewSubagentStoreForLogDir(tree_.path("sessions"));
  std::shared_ptr<tool::Registry> parentReg_ = tool::NewRegistry();
  std::shared_ptr<RecordingSink> parentSink_ = std::make_shared<RecordingSink>();

  void SetUp() override {
    parentReg_->Add(std::make_shared<FakeTool>("read_file", true));
    // The test expects the saved ToolScope to hold only "read_file", so this "task" entry is not
    // offered to sub-agents.
    parentReg_->Add(std::make_shared<FakeTool>("task", false));  // a meta tool: filtered out
  }

  std::shared_ptr<TaskTool> makeTool(std::shared_ptr<provider::Provider> prov,
                                     TaskToolOptions extra = {}) {
    extra.Prov = std::move(prov);
    extra.ParentReg = parentReg_;
    extra.SysPrompt = std::string(kSubPrompt);
    extra.MaxSteps = 30;
    // The workspace root is passed with surrounding spaces, and the metadata check expects
    // "/work", so the tool trims it; "base-model" is expected back as the recorded model.
    return NewTaskTool(std::move(extra))->WithTranscripts(store_, " /work ", "base-model", "");
  }

  // Supplies the parent session name and the parent tool call ID "p7" with the parent's sink;
  // these show up in the metadata and as the "p7/" prefix on nested event IDs.
  base::Context savedCtx(std::string_view parent = "branch-1") const {
    base::Context ctx = WithParentSession(base::Context::Background(), parent);
    return withCallContext(ctx, "p7", parentSink_, nullptr);
  }

  // A reference is taken as the 41 characters starting at the first "sa_". When none is found it
  // returns "", which validSubagentRef is expected to reject.
  std::string refOf(const std::string& out) const {
    size_t at = out.find("sa_");
    return at == std::string::npos ? "" : out.substr(at, 41);
  }
};

TEST_F(TaskToolTest, ForegroundRunIsSavedAndNestsItsToolEvents) {
  // The parent script is empty because Execute is called directly; the sub-agent makes one
  // read_file call and then answers.
  Router router({}, {ToolAnswer({call("c1", "read_file")}), TextAnswer("the answer")});
  auto prov = std::make_shared<ScriptedProvider>(std::ref(router));
  auto t = makeTool(prov);
  tool::Result r = t->Execute(savedCtx(), R"({"prompt":"look around"})");
  ASSERT_FALSE(r.Err) << r.Err.message();
  std::string ref = refOf(r.Output);
  ASSERT_TRUE(validSubagentRef(ref)) << r.Output;
  EXPECT_EQ(r.Output, "Subagent reference: " + ref + "\n\nFinal answer:\nthe answer");

  auto meta = store_->LoadMeta(ref);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Status, "completed");
  EXPECT_EQ(meta->ParentSession, "branch-1");
  EXPECT_EQ(meta->ParentToolCallID, "p7");
  EXPECT_EQ(meta->WorkspaceRoot, "/work");
  EXPECT_EQ(meta->Model, "base-model");
  EXPECT_EQ(meta->ToolScope, (std::vector<std::string>{"read_file"}));
  EXPECT_TRUE(TempTree::exists(store_->sessionPath(ref)));

  // Only the sub-agent's tool events reach the parent, nested under the task call.
  // (The stream's early dispatch notice and the dispatch itself.)
  auto dispatch = parentSink_->OfKind(event::Kind::kToolDispatch);
  // The tool events are re-keyed under the parent call: sub-agent call "c1" becomes "p7/c1", with
  // ParentID "p7".
  ASSERT_EQ(dispatch.size(), 2u);
  for (const auto& e : dispatch) {
    EXPECT_EQ(e.Tool.ID, "p7/c1");
    EXPECT_EQ(e.Tool.ParentID, "p7");
  }
  // One result for the single sub-agent call; the sub-agent's text and turn starts are kept from
  // the parent's sink.
  EXPECT_EQ(parentSink_->OfKind(event::Kind::kToolResult).size(), 1u);
  EXPECT_TRUE(parentSink_->OfKind(event::Kind::kText).empty());
  EXPECT_TRUE(parentSink_->OfKind(event::Kind::kTurnStarted).empty());

  // Continue the same run: its context comes along, and the reference stays.
  Router router2({}, {TextAnswer("second answer")});
  auto t2 = makeTool(std::make_shared<ScriptedProvider>(std::ref(router2)));
  // A second tool with a fresh script continues the saved run; the answer keeps the same
  // reference.
  r = t2->Execute(savedCtx(), R"({"prompt":"again","continue_from":")" + ref + R"("})");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Output, "Subagent reference: " + ref + "\n\nFinal answer:\nsecond answer");
  ASSERT_EQ(router2.SubRequests().size(), 1u);
  // system, user, tool call, tool result, answer, and the new user message.
  EXPECT_EQ(router2.SubRequests()[0].Messages.size(), 6u);
}

TEST_F(TaskToolTest, ValidationMessages) {
  auto prov = std::make_shared<ScriptedProvider>(std::vector<ScriptedCall>{});
  TaskToolOptions withResolver;
  withResolver.ResolveProvider = [](std::string_view model, std::string_view)
      -> std::expected<SubagentRuntime, base::Error> {
    return base::Fail(base::NewError("unknown model " + base::GoQuote(model)));
  };
  auto t = makeTool(prov, withResolver);
  // Built without WithTranscripts, so it has no store; any saved run must then fail with the store
  // error.
  auto noStore = NewTaskTool({.Prov = prov, .ParentReg = parentReg_});
  struct {
    std::shared_ptr<TaskTool> tool;
    base::Context ctx;
    std::string args, want;
  } cases[] = {
      {t, savedCtx(), R"({"prompt":""})", "prompt is required"},
      {t, savedCtx(), R"({"prompt":"x","max_steps":"3"})",
       "invalid args: json: cannot unmarshal string into field \"max_steps\" of type int"},
      {t, savedCtx(), R"({"prompt":"x","continue_from":"sa_a","fork_from":"sa_b"})",
       "continue_from and fork_from are mutually exclusive"},
      {noStore, savedCtx(), R"({"prompt":"x"})", "subagent transcript store is required"},
      {t, base::Context::Background(), R"({"prompt":"x","continue_from":"sa_a"})",
       "continue_from/fork_from require a persisted session; none is active in this run"},
      {t, base::Context::Background(), R"({"prompt":"x","fork_from":"sa_a"})",
       "continue_from/fork_from require a persisted session; none is active in this run"},
      {t, savedCtx(), R"({"prompt":"x","continue_from":"sa_nothing"})",
       "load subagent metadata \"sa_nothing\": open " + store_->metaPath("sa_nothing") +
           ": no such file or directory"},
      {t, savedCtx(), R"({"prompt":"x","model":"nope"})", "sub-agent profile: unknown model \"nope\""},
      {t, savedCtx(), R"({"prompt":"x","run_in_background":true})",
       "background execution is not available in this context"},
  };
  // Every case must fail with exactly its message and no output.
  for (const auto& c : cases) {
    tool::Result r = c.tool->Execute(c.ctx, c.args);
    EXPECT_EQ(r.Err.message(), c.want) << c.args;
    EXPECT_EQ(r.Output, "");
  }
  // All the checks fail before any model call.
  EXPECT_EQ(prov->CallCount(), 0u);
  // Validation happens before the transcript directory is created.
  EXPECT_FALSE(TempTree::exists(store_->Dir())) << "no failed call wrote a file";
}

TEST_F(TaskToolTest, WithoutParentConversationRunsEphemeral) {
  Router router({}, {TextAnswer("bare")});
  auto t = makeTool(std::make_shared<ScriptedProvider>(std::ref(router)));
  // Background context has no parent session, so the run is ephemeral.
  tool::Result r = t->Execute(base::Context::Background(), R"({"prompt":"x"})");
  ASSERT_FALSE(r.Err) << r.Err.message();
  // Ephemeral output is the bare answer, with no reference line.
  EXPECT_EQ(r.Output, "bare");
  EXPECT_FALSE(TempTree::exists(store_->Dir()));
}

TEST_F(TaskToolTest, BackgroundRunIsAJobWithRunningThenCompletedMetadata) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks the sub-agent's first model call, so its metadata can be seen as "running". After 60
  // seconds it fails instead of hanging the suite.
  auto fn = [&, released](int, const provider::Request&) {
    // Holds the sub-agent in its first model call until the test has looked at it.
    if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return ScriptedCall{.startErr = base::NewError("test never released the sub-agent")};
    }
    return TextAnswer("background answer");
  };
  auto t = makeTool(std::make_shared<ScriptedProvider>(fn));
  // The manager is placed in the context; without it a background request fails with the "not
  // available" error from the validation cases.
  auto mgr = jobs::NewManager(nullptr);
  base::Context ctx = jobs::WithManager(savedCtx(), mgr);

  tool::Result r = t->Execute(ctx, R"({"prompt":"long work","run_in_background":true})");
  ASSERT_FALSE(r.Err) << r.Err.message();
  std::string ref = refOf(r.Output);
  EXPECT_EQ(r.Output, "Started background task \"task-1\" (task).\nSubagent reference: " + ref +
                          "\nIt runs across turns; collect its final answer with wait (or wait "
                          "will return it once done), and you'll be notified when it finishes.");
  EXPECT_EQ(store_->LoadMeta(ref)->Status, "running");
  // A running reference cannot be continued; this check happens while the job is still blocked.
  EXPECT_EQ(t->Execute(ctx, R"({"prompt":"x","continue_from":")" + ref + R"("})").Err.message(),
            "subagent reference \"" + ref + "\" is already running; retry after it finishes");

  // Releasing only after the checks keeps the job running for them.
  release.set_value();
  std::vector<jobs::Result> done = mgr->Wait(base::Context::Background(), {"task-1"}, 0);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Status, "done");
  EXPECT_EQ(done[0].Label, "task");
  // The job's output uses the same format as a foreground result.
  EXPECT_EQ(done[0].Output, FormatSubagentResult(ref, "background answer"));
  EXPECT_EQ(store_->LoadMeta(ref)->Status, "completed");

  // The reference is free again once the job ended; a fork gets a reference of its own.
  tool::Result fork = t->Execute(ctx, R"({"prompt":"x","fork_from":")" + ref + R"("})");
  ASSERT_FALSE(fork.Err) << fork.Err.message();
  EXPECT_NE(refOf(fork.Output), ref);
  mgr->Close();
}

TEST_F(TaskToolTest, FailedBackgroundRunIsMarkedFailed) {
  // The only scripted call fails at start, so the background sub-agent fails on its first step.
  auto prov = std::make_shared<ScriptedProvider>(
      std::vector<ScriptedCall>{ScriptedCall{.startErr = base::NewError("model down")}});
  auto t = makeTool(prov);
  auto mgr = jobs::NewManager(nullptr);
  tool::Result r = t->Execute(jobs::WithManager(savedCtx(), mgr),
                              R"({"prompt":"x","run_in_background":true,"description":"probe"})");
  ASSERT_FALSE(r.Err) << r.Err.message();
  std::string ref = refOf(r.Output);
  std::vector<jobs::Result> done = mgr->Wait(base::Context::Background(), {}, 0);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Label, "probe");
  EXPECT_EQ(done[0].Status, "failed");
  // A failed job still reports the reference, marked failed, with no answer.
  EXPECT_EQ(done[0].Output, "Subagent reference (failed): " + ref);
  EXPECT_EQ(store_->LoadMeta(ref)->Status, "failed");
  mgr->Close();
}

// The sub-agent's calls go through the parent conversation's own gate, approver and
// hooks: a writing call is put to the user, and a hook that blocks a tool blocks it in
// the sub-agent too.
TEST_F(TaskToolTest, SubagentCallsReachTheParentsApproverAndHooks) {
  auto write = std::make_shared<FakeTool>("write_file", false);
  auto grep = std::make_shared<FakeTool>("grep", true);
  parentReg_->Add(write);
  parentReg_->Add(grep);
  // The approver allows only "task", so the parent's task call goes ahead and every other asked
  // call is declined.
  auto approver = std::make_shared<RecordingApprover>([](std::string_view t) { return t == "task"; });
  auto gate = std::make_shared<AskingGate>(approver);
  // These hooks block grep, which the test expects to be stopped in the sub-agent as well.
  auto hooks = std::make_shared<BlockingHooks>("grep");

  Router router(
      {ToolAnswer({call("p1", "task", R"({"prompt":"edit the file"})")}), TextAnswer("all done")},
      {ToolAnswer({call("c1", "write_file", R"({"path":"a.txt"})")}),
       ToolAnswer({call("c2", "grep", R"({"pattern":"x"})")}), TextAnswer("sub done")});
  auto prov = std::make_shared<ScriptedProvider>(std::ref(router));
  // This tool is given its own gate and hooks; the next test covers a tool that has none.
  auto t = makeTool(prov, TaskToolOptions{.Gate = gate, .Hooks = hooks});
  // Adding under the same name is expected to replace the fake task tool, so the parent dispatches
  // the real one.
  parentReg_->Add(t);  // replaces the fake "task" in place

  AgentOptions opts;
  opts.Gate = gate;
  opts.Hooks = hooks;
  auto parent = New(prov, parentReg_, NewSession("parent"), parentSink_, opts);
  auto st = parent->Run(base::Context::Background(), Input(std::string("please edit")));
  ASSERT_TRUE(st) << st.error().message();

  // grep is absent from the asked list; the hook refuses it instead.
  EXPECT_EQ(approver->Asked(), (std::vector<std::string>{
                                   R"(task {"prompt":"edit the file"})",
                                   R"(write_file {"path":"a.txt"})"}));
  EXPECT_EQ(write->calls.load(), 0) << "declined by the user";
  EXPECT_EQ(grep->calls.load(), 0) << "blocked by the hook";
  // Both refusals reach the sub-agent as tool results starting with "blocked: ".
  std::vector<std::string> seen = toolResults(router.SubRequests());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("blocked: ")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("blocked: ")) << seen[1];
  std::vector<std::string> pre = hooks->Pre();
  EXPECT_NE(std::find(pre.begin(), pre.end(), "grep"), pre.end());
}

// The running agent hands its own gate and hooks to the task calls it dispatches, so a
// task tool built without any still puts its sub-agent's writing call to the user.
TEST_F(TaskToolTest, DispatchCarriesTheAgentsGateToItsSubagents) {
  auto write = std::make_shared<FakeTool>("write_file", false);
  parentReg_->Add(write);
  auto approver = std::make_shared<RecordingApprover>([](std::string_view t) { return t == "task"; });
  auto gate = std::make_shared<AskingGate>(approver);
  Router router({ToolAnswer({call("p1", "task", R"({"prompt":"edit"})")}), TextAnswer("done")},
                {ToolAnswer({call("c1", "write_file", R"({"path":"b.txt"})")}),
                 TextAnswer("sub done")});
  auto prov = std::make_shared<ScriptedProvider>(std::ref(router));
  // This tool gets neither gate nor hooks, so the only gate comes from the running parent agent.
  parentReg_->Add(makeTool(prov));  // no gate or hooks of its own

  AgentOptions opts;
  opts.Gate = gate;
  auto parent = New(prov, parentReg_, NewSession("parent"), parentSink_, opts);
  auto st = parent->Run(base::Context::Background(), Input(std::string("please edit")));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(approver->Asked(), (std::vector<std::string>{R"(task {"prompt":"edit"})",
                                                         R"(write_file {"path":"b.txt"})"}));
  EXPECT_EQ(write->calls.load(), 0) << "declined by the user";
}

// A task tool configured without any gate still puts its sub-agents' calls to the user
// when the calling agent carries its gate in the call context, also in the background,
// where the sub-agent runs under the job's context rather than the call's.
TEST_F(TaskToolTest, GateCarriedByTheCallingAgentAppliesInForegroundAndBackground) {
  auto write = std::make_shared<FakeTool>("write_file", false);
  parentReg_->Add(write);
  // Declines everything, so any write that reaches the tool would be a failure.
  auto approver = std::make_shared<RecordingApprover>([](std::string_view) { return false; });
  auto gate = std::make_shared<AskingGate>(approver);
  // One sub script serves both runs in order: the foreground run takes the first two replies and
  // finishes before the background job takes the last two.
  Router router({}, {ToolAnswer({call("c1", "write_file", R"({"n":1})")}), TextAnswer("fg"),
                     ToolAnswer({call("c2", "write_file", R"({"n":2})")}), TextAnswer("bg")});
  auto t = makeTool(std::make_shared<ScriptedProvider>(std::ref(router)));
  auto mgr = jobs::NewManager(nullptr);
  // WithParentChecks carries the gate in the context, as a calling agent would. The background job
  // must still see it even though it runs under the job's context.
  base::Context ctx = WithParentChecks(jobs::WithManager(savedCtx(), mgr), gate, nullptr);

  ASSERT_FALSE(t->Execute(ctx, R"({"prompt":"one"})").Err);
  ASSERT_FALSE(t->Execute(ctx, R"({"prompt":"two","run_in_background":true})").Err);
  // Waiting before Close makes sure the background sub-agent's approval request is recorded before
  // the assertions.
  mgr->Wait(base::Context::Background(), {}, 0);
  mgr->Close();
  EXPECT_EQ(approver->Asked(),
            (std::vector<std::string>{R"(write_file {"n":1})", R"(write_file {"n":2})"}));
  EXPECT_EQ(write->calls.load(), 0);
}

TEST_F(TaskToolTest, ProfileAndStepLimit) {
  // A null provider is enough here because nothing is executed. The effort is given with spaces
  // and is expected back trimmed.
  auto t = makeTool(nullptr, TaskToolOptions{.SubagentEffort = " high "});
  auto p = t->ResolveProfile(R"({"model":" m1 "})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Model, "m1");
  EXPECT_EQ(p->Effort, "high");
  // With no model argument there is no profile; invalid JSON likewise yields none.
  EXPECT_FALSE(makeTool(nullptr)->ResolveProfile(R"({})"));
  EXPECT_FALSE(makeTool(nullptr)->ResolveProfile("not json"));
  EXPECT_FALSE(t->ReadOnly());
  EXPECT_EQ(t->Name(), "task");

  // The table expects a positive request to win (3 with parent 30 gives 3). With a request of 0,
  // half the parent is used (30 gives 15, 12 gives 6, 40 gives 20), but never below 5 (9, 10 and
  // 11 all give 5). A parent of 0 gives 0. -2 with parent 0 is returned as -2, and -1 with parent
  // 40 gives 20.
  struct {
    int64_t requested, parent, want;
  } limits[] = {{3, 30, 3}, {0, 30, 15}, {0, 9, 5}, {0, 10, 5}, {0, 11, 5},
                {0, 12, 6}, {0, 40, 20}, {0, 0, 0}, {-2, 0, -2}, {-1, 40, 20}};
  for (const auto& c : limits) {
    EXPECT_EQ(subagentStepLimit(c.requested, c.parent), c.want) << c.requested << "/" << c.parent;
  }
}

}  // namespace
}  // namespace tarnwick::agent
