// Fakes shared by the delegation tests: a configurable tool, a recording sink, and a
// permission gate that asks an approver for every call that is not read-only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/interfaces.h"
#include "event/event.h"
#include "support/recording_sink.h"
#include "tool/tool.h"

namespace tarnwick::agent::delegation_test {

class FakeTool : public tool::Tool {
 public:
  using Fn = std::function<tool::Result(const base::Context&, std::string_view)>;
  // An empty description becomes "fake <name>"; name_ is declared before description_, so it is
  // already set when used here.
  FakeTool(std::string name, bool readOnly, std::string description = "",
           std::string schema = "", Fn fn = nullptr)
      : name_(std::move(name)),
        readOnly_(readOnly),
        description_(description.empty() ? "fake " + name_ : std::move(description)),
        schema_(std::move(schema)),
        fn_(std::move(fn)) {}
  std::string Description() const override { return description_; }
  // Every call is counted, including those answered by a custom fn; without fn the result is
  // "<name> ok" with no error.
  tool::Result Execute(const base::Context& ctx, std::string_view args) override {
    ++calls;
    return fn_ ? fn_(ctx, args) : tool::Result{name_ + " ok", {}};
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return readOnly_; }
  // The schema string is fixed per instance; tests that need a different tool schema build a new
  // FakeTool.
  std::string Schema() const override { return schema_; }
  // Atomic, so tests can read the count while an agent may still run tools on other threads.
  std::atomic<int> calls{0};

 private:
  std::string name_;
  bool readOnly_;
  std::string description_;
  std::string schema_;
  Fn fn_;
};

using RecordingSink = testsupport::RecordingSink;

/// The user behind the gate: records what it was asked and answers with allow_(tool).
class RecordingApprover {
 public:
  explicit RecordingApprover(std::function<bool(std::string_view tool)> allow)
      : allow_(std::move(allow)) {}
  // The question is logged as "tool args" before the decision, so declined calls appear in Asked()
  // as well.
  bool Approve(std::string_view tool, std::string_view args) {
    std::lock_guard lock(mu_);
    asked_.push_back(std::string(tool) + " " + std::string(args));
    return allow_(tool);
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::function<bool(std::string_view)> allow_;
  // Mutable so the const Asked() can take the lock.
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

/// Allows read-only calls and asks the approver about every other one.
class AskingGate : public Gate {
 public:
  explicit AskingGate(std::shared_ptr<RecordingApprover> a) : approver_(std::move(a)) {}
  GateResult Check(const base::Context&, std::string_view tool, std::string_view args,
                   bool readOnly) override {
    // Read-only calls return before the approver is consulted, so they never show up in its
    // Asked() list.
    if (readOnly) return {true, "", {}};
    if (approver_->Approve(tool, args)) return {true, "", {}};
    // A refusal carries a reason string for the model, and no error.
    return {false, "the user declined this tool call", {}};
  }

 private:
  std::shared_ptr<RecordingApprover> approver_;
};

/// Pre-tool hook that blocks one tool by name and records every call it sees.
class BlockingHooks : public ToolHooks {
 public:
  explicit BlockingHooks(std::string blocked) : blocked_(std::move(blocked)) {}
  // With no post-LLM hook declared, PostLLMCall returns the response unchanged.
  bool HasPostLLMCall() override { return false; }
  std::string PostLLMCall(const base::Context&, std::string_view r, int) override {
    return std::string(r);
  }
  void PostToolUse(const base::Context&, std::string_view tool, std::string_view,
                   std::string_view) override {
    std::lock_guard lock(mu_);
    post_.emplace_back(tool);
  }
  std::string PreCompact(const base::Context&, std::string_view) override { return ""; }
  // Every tool is recorded before the block check, so a blocked call still appears in Pre(); only
  // the named tool gets a block, with "blocked by hook" as the reason.
  HookBlock PreToolUse(const base::Context&, std::string_view tool, std::string_view) override {
    std::lock_guard lock(mu_);
    pre_.emplace_back(tool);
    if (tool == blocked_) return {true, "blocked by hook"};
    return {};
  }
  // Nothing is recorded when a subagent stops.
  void SubagentStop(const base::Context&, std::string_view) override {}
  std::vector<std::string> Pre() const {
    std::lock_guard lock(mu_);
    return pre_;
  }
  std::vector<std::string> Post() const {
    std::lock_guard lock(mu_);
    return post_;
  }

 private:
  std::string blocked_;
  mutable std::mutex mu_;
  std::vector<std::string> pre_, post_;
};

}  // namespace tarnwick::agent::delegation_test
