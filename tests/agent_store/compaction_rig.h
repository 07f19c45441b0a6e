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
#include "store_helpers.h"
#include "support/scripted_provider.h"

namespace tarnwick::agent::storetest {

class EventLog : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<event::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<event::Event> OfKind(event::Kind k) const {
    std::vector<event::Event> out;
    for (auto& e : Events()) {
      if (e.Kind == k) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (auto& e : OfKind(event::Kind::kNotice)) out.push_back(e.Text);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<event::Event> events_;
};

/// Hooks that only answer PreCompact.
class FocusHooks : public ToolHooks {
 public:
  explicit FocusHooks(std::string focus) : focus_(std::move(focus)) {}
  bool HasPostLLMCall() override { return false; }
  std::string PostLLMCall(const base::Context&, std::string_view r, int) override {
    return std::string(r);
  }
  void PostToolUse(const base::Context&, std::string_view, std::string_view,
                   std::string_view) override {}
  std::string PreCompact(const base::Context&, std::string_view trigger) override {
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

  explicit Rig(CompactionSettings s, std::vector<testsupport::ScriptedCall> calls = {}) {
    prov = std::make_shared<testsupport::ScriptedProvider>(std::move(calls));
    build(std::move(s));
  }
  void build(CompactionSettings s) {
    CompactionDeps d;
    d.Provider = prov;
    d.Session = [this] { return session; };
    d.LastUsage = [this] { return lastUsage; };
    d.Sink = sink;
    d.Hooks = hooks;
    c = std::make_unique<Compactor>(std::move(s), std::move(d));
  }
  void set(std::vector<provider::Message> messages) { session->Replace(std::move(messages)); }
  std::vector<provider::Message> messages() const { return session->Snapshot(); }
  static std::shared_ptr<const provider::Usage> Prompt(int64_t p) {
    auto u = std::make_shared<provider::Usage>();
    u->PromptTokens = p;
    u->TotalTokens = p + 1;
    return u;
  }
};

}  // namespace tarnwick::agent::storetest
