// A compactor over a session, a latest usage and an event recorder that the tests
// control, with the in-process scripted model as its summariser.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/compaction.h"
#include "agent/session.h"
#include "event/event.h"
#include "support/recording_sink.h"
#include "store_helpers.h"
#include "support/scripted_provider.h"

namespace tarnwick::agent::storetest {

using EventLog = testsupport::RecordingSink;

/// Hooks that only answer PreCompact.
class FocusHooks : public ToolHooks {
 public:
  // Stores the text that every PreCompact call returns as the focus.
  explicit FocusHooks(std::string focus) : focus_(std::move(focus)) {}
  // Reports no PostLLMCall hook; PostLLMCall itself hands the response back unchanged.
  bool HasPostLLMCall() override { return false; }
  std::string PostLLMCall(const base::Context&, std::string_view r, int) override {
    return std::string(r);
  }
  void PostToolUse(const base::Context&, std::string_view, std::string_view,
                   std::string_view) override {}
  std::string PreCompact(const base::Context&, std::string_view trigger) override {
    // Each trigger, such as "manual" or "auto", is recorded in call order for the tests to
    // inspect.
    triggers.emplace_back(trigger);
    return focus_;
  }
  HookBlock PreToolUse(const base::Context&, std::string_view, std::string_view) override {
    return {};
  }
  void SubagentStop(const base::Context&, std::string_view) override {}
  std::vector<std::string> triggers;

 private:
  std::string focus_;
};

struct Rig {
  std::shared_ptr<Session> session = std::make_shared<Session>();
  std::shared_ptr<const provider::Usage> lastUsage;
  std::shared_ptr<EventLog> sink = std::make_shared<EventLog>();
  std::shared_ptr<testsupport::ScriptedProvider> prov;
  std::shared_ptr<ToolHooks> hooks;
  std::unique_ptr<Compactor> c;

  // The scripted provider answers the given calls in order, and its recorded requests are what the
  // tests inspect.
  explicit Rig(CompactionSettings s, std::vector<testsupport::ScriptedCall> calls = {}) {
    prov = std::make_shared<testsupport::ScriptedProvider>(std::move(calls));
    build(std::move(s));
  }
  void build(CompactionSettings s) {
    CompactionDeps d;
    d.Provider = prov;
    // The lambdas read session and lastUsage through this on each call, so a test can replace the
    // session contents or assign lastUsage after construction and the compactor sees it.
    d.Session = [this] { return session; };
    d.LastUsage = [this] { return lastUsage; };
    d.Sink = sink;
    // The hooks pointer is copied into the deps here, so a test that sets hooks must call build
    // again before the compactor sees them.
    d.Hooks = hooks;
    c = std::make_unique<Compactor>(std::move(s), std::move(d));
  }
  void set(std::vector<provider::Message> messages) { session->Replace(std::move(messages)); }
  std::vector<provider::Message> messages() const { return session->Snapshot(); }
  // Usage with only the prompt count set and the total one above it, in the form tokPerChar and
  // maybeCompact read.
  static std::shared_ptr<const provider::Usage> Prompt(int64_t p) {
    auto u = std::make_shared<provider::Usage>();
    u->PromptTokens = p;
    u->TotalTokens = p + 1;
    return u;
  }
};

}  // namespace tarnwick::agent::storetest
