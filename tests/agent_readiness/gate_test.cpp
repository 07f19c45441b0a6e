// The permission gate inside real turns: shell commands really run (or are refused)
// in a git work tree, and the refusal texts reach the model as tool results.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/permission_gate.h"
#include "base/channel.h"
#include "permission/gate.h"
#include "real_tools.h"

namespace tarnwick::agent {
namespace {

using namespace testing_fakes;
using testsupport::ScriptedCall;
using testsupport::TextAnswer;
using testsupport::ToolAnswer;

const std::string kDeclined = "blocked: " + std::string(permission::kDeclinedReason);
const std::string kDenied = "blocked: " + std::string(permission::kDeniedReason);

/// Answers every approval with a fixed decision and keeps what it was asked.
class FixedApprover : public permission::Approver {
 public:
  explicit FixedApprover(bool allow) : allow_(allow) {}
  std::expected<permission::ApproveResult, base::Error> Approve(const base::Context&,
                                                                std::string_view tool,
                                                                std::string_view subject,
                                                                std::string_view) override {
    std::lock_guard lock(mu_);
    asked_.push_back(std::string(tool) + " " + std::string(subject));
    return permission::ApproveResult{allow_, false};
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  bool allow_;
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

/// Waits for the user's reply like the controller does; only the turn's end stops it.
class WaitingApprover : public permission::Approver {
 public:
  std::expected<permission::ApproveResult, base::Error> Approve(const base::Context& ctx,
                                                                std::string_view,
                                                                std::string_view,
                                                                std::string_view) override {
    asked.TrySend(true);
    auto reply = replies_.Recv(ctx);
    if (!reply) return std::unexpected(reply.error());
    return permission::ApproveResult{};
  }
  base::Channel<bool> asked{1};

 private:
  base::Channel<permission::ApproveResult> replies_;
};

permission::Policy TestPolicy() {
  return permission::New("ask", {"Bash(git status:*)", "Bash(touch:*)"}, {}, {"Bash(rm:*)"});
}

struct GitWorkspace : Workspace {
  GitWorkspace() {
    dir.write("x", "keep me\n");
    auto r = RunShell(base::Context::Background(), dir.root(), "git init -q .");
    EXPECT_FALSE(r.Err) << r.Output;
  }
};

struct GateCase {
  std::string command;
  bool approve;
  std::vector<std::string> asked;  // what the approver was asked
  std::string result;              // the tool result, or its beginning when prefix is set
  bool prefix;
  bool xKept;     // the file x survived
  bool madeFile;  // the file made.txt exists
};

TEST(GateTurnTest, ShellCommandsThroughThePermissionGate) {
  const std::vector<GateCase> cases = {
      // Read-only and matching the allow rule: runs without asking.
      {"git status --short", false, {}, "?? x\n", false, true, false},
      // Not read-only but allowed by a rule: runs without asking and really writes.
      {"touch made.txt", false, {}, "", false, true, true},
      // A chained command is not covered by the prefix rule: asked, declined, not run.
      {"git status; mv x y", false, {"bash git status; mv x y"}, kDeclined, false, true, false},
      // The same command approved: it runs and x is gone.
      {"git status; mv x y", true, {"bash git status; mv x y"}, "", true, false, false},
      // Denied by rule: refused without asking, even though the approver would allow.
      {"rm -rf x", true, {}, kDenied, false, true, false},
      // The deny rule holds for every command of a chain, however it is spelled.
      {"git status; 'rm' x", true, {}, kDenied, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.approve ? " (approve)" : " (decline)"));
    GitWorkspace ws;
    auto approver = std::make_shared<FixedApprover>(c.approve);
    AgentOptions opts;
    opts.Gate = NewPermissionGate(permission::NewGate(TestPolicy(), approver));
    Harness h({ToolAnswer({Bash("c1", c.command)}), TextAnswer("done")}, std::move(opts));
    ws.AddTools(h);

    ASSERT_TRUE(h.Run());
    EXPECT_EQ(approver->Asked(), c.asked);
    auto results = h.ToolResults();
    ASSERT_EQ(results.size(), 1u);
    if (c.prefix) {
      EXPECT_TRUE(results[0].starts_with(c.result)) << results[0];
    } else {
      EXPECT_EQ(results[0], c.result);
    }
    EXPECT_EQ(testing::TempTree::exists(ws.dir.path("x")), c.xKept);
    EXPECT_EQ(testing::TempTree::exists(ws.dir.path("made.txt")), c.madeFile);
    // A refused call leaves no evidence; a call that ran does.
    const bool refused = c.result.starts_with("blocked: ");
    EXPECT_EQ(AgentTestPeer::Ledger(*h.agent).Size(), refused ? 0u : 1u);
  }
}

TEST(GateTurnTest, CancelledApprovalIsAbortedAndTheCommandNeverRuns) {
  GitWorkspace ws;
  auto approver = std::make_shared<WaitingApprover>();
  AgentOptions opts;
  opts.Gate = NewPermissionGate(permission::NewGate(TestPolicy(), approver));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A real provider fails on the cancelled context; the script does the same.
  Harness h(
      [ctx = ctx](int i, const provider::Request&) {
        if (i == 0) return ToolAnswer({Bash("c1", "git status; mv x y")});
        ScriptedCall failed;
        failed.startErr = ctx.Err() ? ctx.Err() : base::NewError("turn was not cancelled");
        return failed;
      },
      std::move(opts));
  ws.AddTools(h);

  base::Status st;
  std::jthread turn([&, ctx = ctx] { st = h.agent->Run(ctx, Input("clean up")); });
  auto [waitCtx, stopWaiting] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto asked = approver->asked.Recv(waitCtx);
  cancel();
  turn.join();
  stopWaiting();
  ASSERT_TRUE(asked.has_value() && asked->has_value()) << "the approver was never asked";

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), base::ErrorKind::kCanceled);
  EXPECT_EQ(h.ToolResults(), std::vector<std::string>{"blocked: approval aborted (context canceled)"});
  auto results = h.sink->OfKind(event::Kind::kToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Tool.Err, "blocked: context canceled");
  EXPECT_TRUE(testing::TempTree::exists(ws.dir.path("x")));
}

TEST(GateTurnTest, AbsentPermissionGateLeavesTheAgentWithoutGate) {
  EXPECT_EQ(NewPermissionGate(nullptr), nullptr);
}

}  // namespace
}  // namespace tarnwick::agent
