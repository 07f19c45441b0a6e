// Shared pieces of the agent tests: configurable fake tools, a recording sink, access to
// the agent's plug-in seams, and a harness that runs turns against the scripted provider.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/agent.h"
#include "event/event.h"
#include "support/fake_tools.h"
#include "support/recording_sink.h"
#include "support/scripted_provider.h"
#include "tool/tool.h"

namespace tarnwick::agent {

/// Reaches the seams that later pieces fill, and state the tests inspect.
class AgentTestPeer {
 public:
  // Each setter moves the test's function into one of the agent's private members, in place of
  // what the agent had there.
  static void SetReadiness(Agent& a, std::function<ReadinessVerdict()> fn) {
    a.readinessCheck_ = std::move(fn);
  }
  static void SetMaybeCompact(
      Agent& a,
      std::function<void(const base::Context&, const std::shared_ptr<const provider::Usage>&)> fn) {
    a.maybeCompact_ = std::move(fn);
  }
  static void SetAdvanceTodo(Agent& a, std::function<void(std::string_view)> fn) {
    a.advanceCanonicalTodo_ = std::move(fn);
  }
  static void SetRebuildTodos(Agent& a,
                              std::function<void(const std::vector<provider::Message>&)> fn) {
    a.rebuildTodoState_ = std::move(fn);
  }
  static void SetPrefixTracker(Agent& a, std::shared_ptr<PrefixTracker> t) {
    a.prefixTracker_ = std::move(t);
  }
  static std::vector<evidence::TodoItem> TodoState(Agent& a) {
    std::lock_guard lock(a.todoMu_);
    return a.todoState_;
  }
  // Returns the ledger by value, so a test inspects a copy that later calls cannot change.
  static evidence::Ledger Ledger(Agent& a) { return a.evidence_; }
  static std::string MaxStepsKey(Agent& a) { return a.maxStepsKey_; }
  // The order is: soft compact ratio, compact ratio, force ratio, then the recent-keep count.
  static std::tuple<double, double, double, int64_t> Ratios(Agent& a) {
    return {a.softCompactRatio_, a.compactRatio_, a.compactForceRatio_, a.recentKeep_};
  }
};

namespace testing_fakes {

using ExecFn = testsupport::ExecFn;
using FakeTool = testsupport::FakeTool;
using PreviewTool = testsupport::PreviewTool;

using RecordingSink = testsupport::RecordingSink;

// Arguments default to an empty JSON object, which suits tools whose fake behaviour ignores them.
inline provider::ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  return provider::ToolCall{std::move(id), std::move(name), std::move(args)};
}

/// One agent over a scripted provider, a registry and a recording sink.
struct Harness {
  std::shared_ptr<tool::Registry> tools = tool::NewRegistry();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<testsupport::ScriptedProvider> prov;
  // The session starts with the system message "sys", which is why a first tool call sees three
  // messages: system, user and the assistant's call.
  std::shared_ptr<Session> session = NewSession("sys");
  std::shared_ptr<Agent> agent;

  // The provider answers from `calls` in order, one per request.
  explicit Harness(std::vector<testsupport::ScriptedCall> calls, AgentOptions opts = {}) {
    prov = std::make_shared<testsupport::ScriptedProvider>(std::move(calls));
    agent = New(prov, tools, session, sink, std::move(opts));
  }
  // The provider asks `fn` for each answer, passing the request index and the request, which lets
  // a script span several turns.
  Harness(testsupport::ScriptFn fn, AgentOptions opts = {}) {
    prov = std::make_shared<testsupport::ScriptedProvider>(std::move(fn));
    agent = New(prov, tools, session, sink, std::move(opts));
  }

  // Registers a FakeTool and returns it, so the test can read its call count afterwards.
  std::shared_ptr<FakeTool> Add(std::string name, bool readOnly, ExecFn fn = nullptr,
                                std::string schema = "") {
    auto t = std::make_shared<FakeTool>(std::move(name), readOnly, std::move(fn), std::move(schema));
    tools->Add(t);
    return t;
  }

  // Runs one user turn on a background context with the message "do it", unless another input is
  // given.
  base::Status Run(const Input& input = Input("do it")) {
    return agent->Run(base::Context::Background(), input);
  }

  std::vector<provider::Message> Messages() const { return session->Snapshot(); }

  /// Contents of the "tool" messages, in order.
  std::vector<std::string> ToolResults() const {
    std::vector<std::string> out;
    for (const auto& m : Messages()) {
      if (m.Role == provider::kRoleTool) out.push_back(provider::ContentString(m.Content));
    }
    return out;
  }
};

}  // namespace testing_fakes
}  // namespace tarnwick::agent
