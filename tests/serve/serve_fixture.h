// A serve server around a real controller built by the composition root against the
// scripted model server: a temporary home, user configuration and project (the working
// directory while the test runs), two OpenAI-style providers "p1" (model m1) and "p2"
// (model m2) answering on their own paths, and a subscription to the broadcaster.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "boot/build.h"
#include "config/paths.h"
#include "control/controller.h"
#include "platform/signals.h"
#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"
#include "serve/broadcaster.h"
#include "serve/server.h"
#include "support/chat_script.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/scripted_server.h"
#include "support/temp_tree.h"
#include "tool/builtin/builtin.h"
#include "tool/tool.h"

namespace tarnwick::serve::testutil {

inline void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (tool::Builtins().empty()) tool::builtin::RegisterBuiltins();
    auto kinds = provider::Kinds();
    if (std::find(kinds.begin(), kinds.end(), "openai") == kinds.end()) {
      provider::openai::Register();
    }
    kinds = provider::Kinds();
    if (std::find(kinds.begin(), kinds.end(), "anthropic") == kinds.end()) {
      provider::anthropic::Register();
    }
  });
  (void)platform::InitSignals();
}

/// The chat-completions path of provider name on the scripted server.
inline std::string ChatPath(const std::string& name) { return "/" + name + "/v1/chat/completions"; }

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    RegisterOnce();
    env_.Set("HOME", tmp_.mkdir("home"));
    env_.Set("XDG_CONFIG_HOME", tmp_.mkdir("xdg"));
    for (std::string_view v : testsupport::kProxyVariables) env_.Unset(v);
    env_.Set("TW_KEY", "sk");
    project_ = tmp_.mkdir("project");
    tmp_.mkdir("project/.git");
    std::string buf(4096, '\0');
    if (::getcwd(buf.data(), buf.size())) back_ = buf.c_str();
    EXPECT_EQ(::chdir(project_.c_str()), 0);
    for (const char* p : {"p1", "p2", "zelk"}) Answer(p, "ok");
  }
  ~ServeTest() override {
    Release();
    if (stop_) stop_();
    if (serving_.joinable()) serving_.join();
    if (server) server->ctl()->Close();
    server.reset();
    (void)::chdir(back_.c_str());
  }

  /// One OpenAI-style provider table at the scripted server.
  std::string Provider(const std::string& name, const std::string& model,
                       const std::string& extra = "") const {
    return "\n[[providers]]\nname = \"" + name + "\"\nkind = \"openai\"\nbase_url = \"" +
           model_.BaseURL() + "/" + name + "/v1\"\napi_key_env = \"TW_KEY\"\nmodels = [\"" +
           model + "\"]\n" + extra;
  }
  /// The user config.toml: default model, p1 and p2, no code graph or language servers.
  void WriteConfig(const std::string& defaultModel = "p1/m1", const std::string& extra = "") {
    tmp_.write("xdg/tarnwick/config.toml",
               "default_model = \"" + defaultModel + "\"\n" + extra +
                   "\n[codegraph]\nenabled = false\n\n[lsp]\nenabled = false\n" +
                   Provider("p1", "m1", "reasoning_protocol = \"openai\"\n") + Provider("p2", "m2"));
  }
  std::string UserConfig() const { return tmp_.path("xdg/tarnwick/config.toml"); }
  std::string SessionDir() const { return config::SessionDir(); }

  /// Every chat request to provider name is answered with text.
  void Answer(const std::string& name, const std::string& text) {
    model_.Route("POST", ChatPath(name), [text](const testsupport::RecordedRequest&) {
      return testsupport::ChatTurn().Text(text).Usage(10, 2, 0).Response();
    });
  }
  /// Chat requests to provider name wait until Release() (or the end of the test), then
  /// get text: a turn that runs as long as the test needs.
  void HoldAnswers(const std::string& name, const std::string& text) {
    std::shared_future<void> released = hold_.get_future().share();
    model_.Route("POST", ChatPath(name), [released, text](const testsupport::RecordedRequest&) {
      released.wait();
      return testsupport::ChatTurn().Text(text).Response();
    });
  }
  void Release() {
    std::call_once(released_, [this] { hold_.set_value(); });
  }
  /// Requests received on provider name's chat path, in order.
  std::vector<testsupport::RecordedRequest> ChatRequests(const std::string& name) const {
    std::vector<testsupport::RecordedRequest> out;
    for (auto& r : model_.Requests()) {
      if (r.Path() == ChatPath(name)) out.push_back(r);
    }
    return out;
  }

  /// Builds the first controller for ref (empty: the default model) and the server around
  /// it, with interactive approval as the serve command sets it up; withLog gives it a new
  /// log path in the session directory.
  Server& Start(const std::string& ref = "", bool withLog = true) {
    boot::Options o;
    o.Model = ref;
    o.Sink = bc;
    o.RequireKey = true;
    o.Stderr = [](std::string_view) {};
    auto built = boot::Build(base::Context(), std::move(o));
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    if (!built) throw std::runtime_error("build failed");
    auto ctrl = *built;
    if (withLog) ctrl->SetSessionPath(agent::NewSessionPath(ctrl->SessionDir(), ctrl->Label()));
    ctrl->EnableInteractiveApproval();
    ServerOptions so;
    so.modelRef = ref;
    server = New(ctrl, bc, so);
    return *server;
  }

  /// Serves the server on 127.0.0.1 (a free port) until the test ends; the port.
  int Listen() {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    stop_ = cancel;
    auto bound = std::make_shared<std::promise<int>>();
    auto port = bound->get_future();
    serving_ = std::thread([this, ctx, bound] {
      bool told = false;
      (void)server->RunGraceful(ctx, "127.0.0.1:0", [&](const std::string& addr) {
        bound->set_value(std::stoi(addr.substr(addr.rfind(':') + 1)));
        told = true;
      });
      if (!told) bound->set_value(0);
    });
    return port.get();
  }

  /// Waits until an event whose JSON holds needle reaches the subscription; the events
  /// seen on the way are kept in seen.
  bool WaitEvent(const std::string& needle, std::chrono::seconds bound = std::chrono::seconds(30)) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), bound);
    for (;;) {
      auto got = sub.queue.Recv(ctx);
      if (!got || !got->has_value()) {
        cancel();
        return false;
      }
      seen.push_back(**got);
      if ((*got)->find(needle) != std::string::npos) {
        cancel();
        return true;
      }
    }
  }
  /// Submits a prompt and waits for its turn to end.
  bool Turn(const std::string& prompt) {
    server->ctl()->Submit(prompt);
    return WaitEvent("\"kind\":\"turn_done\"");
  }

  tarnwick::testing::TempTree tmp_;
  testsupport::EnvOverride env_;
  std::string project_;
  std::string back_;
  testsupport::ScriptedServer model_;
  std::shared_ptr<Broadcaster> bc = NewBroadcaster();
  Subscription sub = bc->Subscribe();
  std::vector<std::string> seen;
  std::shared_ptr<Server> server;
  std::promise<void> hold_;
  std::once_flag released_;
  base::CancelFunc stop_;
  std::thread serving_;
};

}  // namespace tarnwick::serve::testutil
