// A controller built with New around a real agent: the scripted provider, real file tools
// bound to a workspace in a temporary tree, fake tools, a sink whose events can be awaited,
// real hook scripts and a real conversation log folder. Shared by the controller tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/session.h"
#include "control/controller.h"
#include "event/event.h"
#include "hook/hook.h"
#include "hook/runner.h"
#include "support/fake_tools.h"
#include "support/proc_watch.h"
#include "support/recording_sink.h"
#include "support/scripted_provider.h"
#include "support/temp_tree.h"
#include "tool/builtin/builtin.h"
#include "tool/tool.h"

namespace tarnwick::control::testing {

using EventList = std::vector<event::Event>;

/// A recording sink whose events can be awaited. An optional hook sees every event on the
/// emitting thread, after it was recorded.
class WaitSink : public testsupport::RecordingSink {
 public:
  void Emit(const event::Event& e) override {
    testsupport::RecordingSink::Emit(e);
    std::function<void(const event::Event&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = onEmit_;
    }
    if (hook) hook(e);
    {
      std::lock_guard lock(mu_);
      ++seq_;
    }
    cv_.notify_all();
  }

  void OnEmit(std::function<void(const event::Event&)> fn) {
    std::lock_guard lock(mu_);
    onEmit_ = std::move(fn);
  }

  /// Waits until pred holds on the recorded events; false after the (generous) limit.
  bool WaitUntil(const std::function<bool(const EventList&)>& pred,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    while (true) {
      // Taken before pred looks, so an event recorded while it looks still wakes the wait.
      uint64_t seen = seq_;
      lock.unlock();
      bool ok = pred(Events());
      lock.lock();
      if (ok) return true;
      if (!cv_.wait_until(lock, deadline, [&] { return seq_ != seen; })) return false;
    }
  }

  /// Waits until at least n events of kind k were recorded.
  bool WaitKind(event::Kind k, size_t n = 1) {
    return WaitUntil([&](const EventList& es) {
      size_t c = 0;
      for (const auto& e : es) c += e.Kind == k;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
  std::function<void(const event::Event&)> onEmit_;
};

/// One controller over a real agent. Adjust the public members, then call Build.
struct ControllerFixture {
  tarnwick::testing::TempTree tree;
  std::string root = tree.mkdir("ws");
  std::string sessionDir = tree.mkdir("sessions");
  std::shared_ptr<tool::Registry> tools = tool::NewRegistry();
  std::shared_ptr<WaitSink> sink = std::make_shared<WaitSink>();
  std::shared_ptr<testsupport::ScriptedProvider> prov;
  agent::AgentOptions agentOpts;
  ControllerOptions opts;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<Controller> ctl;

  explicit ControllerFixture(testsupport::ScriptFn fn)
      : prov(std::make_shared<testsupport::ScriptedProvider>(std::move(fn))) {}
  explicit ControllerFixture(std::vector<testsupport::ScriptedCall> calls = {})
      : prov(std::make_shared<testsupport::ScriptedProvider>(std::move(calls))) {}
  ControllerFixture(const ControllerFixture&) = delete;
  ControllerFixture& operator=(const ControllerFixture&) = delete;

  /// A turn started with Send runs on a thread of its own that holds the controller until
  /// it ends, just after the turn's done event; the controller's last acts (releasing the
  /// log's lock file) must be over before the folder is removed.
  ~ControllerFixture() {
    std::weak_ptr<Controller> left = ctl;
    ctl.reset();
    EXPECT_TRUE(tarnwick::testing::Eventually([&] { return left.expired(); }))
        << "the controller outlived its test; " << tree.root() << " may be left behind";
  }

  /// Builds the agent (system prompt "sys") and the controller around it. The runner is
  /// the agent unless opts.Runner was set.
  std::shared_ptr<Controller> Build() {
    agent = agent::New(prov, tools, agent::NewSession("sys"), sink, agentOpts);
    opts.Executor = agent;
    if (!opts.Runner) opts.Runner = agent;
    opts.Sink = sink;
    opts.Registry = tools;
    if (opts.CheckpointRoot.empty()) opts.CheckpointRoot = root;
    if (opts.SessionDir.empty()) opts.SessionDir = sessionDir;
    ctl = control::New(opts);
    return ctl;
  }

  /// The log path of a conversation named name in the session folder.
  std::string LogPath(std::string_view name = "conv") const {
    return sessionDir + "/" + std::string(name) + ".jsonl";
  }

  /// Registers the real read_file, write_file and edit_file bound to the workspace.
  void AddFileTools() {
    tools->Add(tool::builtin::NewReadFile(root));
    tools->Add(tool::builtin::NewWriteFile({root}, root));
    tools->Add(tool::builtin::NewEditFile({root}, root));
  }

  std::shared_ptr<testsupport::FakeTool> AddFake(std::string name, bool readOnly,
                                                 testsupport::ExecFn fn = nullptr) {
    auto t = std::make_shared<testsupport::FakeTool>(std::move(name), readOnly, std::move(fn));
    tools->Add(t);
    return t;
  }

  /// Writes the project's hook settings (JSON object of events to hook lists) and sets
  /// opts.Hooks to a runner over them, trusted. Notices of the runner go to the sink.
  void SetHooks(std::string_view hooksJSON) {
    tree.write("ws/.tarnwick/settings.json", "{\"hooks\":" + std::string(hooksJSON) + "}");
    auto s = sink;
    opts.Hooks = hook::NewRunner(hook::Load(root, tree.path("home"), true), root,
                                 [s](const std::string& text) {
                                   event::Event e;
                                   e.Kind = event::Kind::kNotice;
                                   e.Text = text;
                                   s->Emit(e);
                                 });
  }

  /// Waits for the n-th approval request and returns it (empty after the limit).
  event::Approval WaitApproval(size_t n = 1) {
    EXPECT_TRUE(sink->WaitKind(event::Kind::kApprovalRequest, n));
    auto reqs = sink->OfKind(event::Kind::kApprovalRequest);
    return reqs.size() >= n ? reqs[n - 1].Approval : event::Approval{};
  }

  /// Kind 11 events so far.
  size_t TurnsDone() const { return sink->OfKind(event::Kind::kTurnDone).size(); }
};

/// The text of the last user message of a request the provider received.
inline std::string LastUserText(const provider::Request& r) {
  for (auto it = r.Messages.rbegin(); it != r.Messages.rend(); ++it) {
    if (it->Role == provider::kRoleUser) return provider::ContentString(it->Content);
  }
  return "";
}

/// A scripted answer in the provider's chunk form.
inline testsupport::ScriptedCall Answer(std::string text) {
  return testsupport::TextAnswer(std::move(text));
}

}  // namespace tarnwick::control::testing
