// A served controller for the route tests: a temporary home with one provider at the
// scripted model server, a controller from Build whose sink feeds the broadcaster and a
// recording sink, and the serve server listening on 127.0.0.1 with a free port.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "boot/build.h"
#include "control/controller.h"
#include "platform/signals.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"
#include "serve/broadcaster.h"
#include "serve/server.h"
#include "support/chat_script.h"
#include "support/env_override.h"
#include "support/log_capture.h"
#include "support/proc_watch.h"
#include "support/raw_socket.h"
#include "support/recording_sink.h"
#include "support/scripted_server.h"
#include "support/temp_tree.h"
#include "tool/builtin/builtin.h"
#include "tool/tool.h"

namespace tarnwick::serve::testutil {

using namespace std::chrono_literals;
using ::tarnwick::testing::Eventually;

inline void registerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (tool::Builtins().empty()) tool::builtin::RegisterBuiltins();
    if (provider::Kinds().empty()) provider::openai::Register();
  });
  (void)platform::InitSignals();
}

/// Passes every event to two sinks: the broadcaster and a recorder.
struct TeeSink final : event::Sink {
  std::shared_ptr<event::Sink> a, b;
  void Emit(const event::Event& e) override {
    a->Emit(e);
    b->Emit(e);
  }
};

/// Raw exchanges for requests a client library would not send as written.
using testsupport::rawExchange;

class ServedTest : public ::testing::Test {
 protected:
  ServedTest() {
    registerOnce();
    env_.Set("HOME", tmp_.mkdir("home"));
    env_.Set("XDG_CONFIG_HOME", tmp_.mkdir("xdg"));
    for (std::string_view v : testsupport::kProxyVariables) env_.Unset(v);
    env_.Set("TW_KEY", "sk");
    project_ = tmp_.mkdir("project");
    tmp_.mkdir("project/.git");
  }
  ~ServedTest() override { stop(); }

  void writeConfig(const std::string& extra = "") {
    tmp_.write("xdg/tarnwick/config.toml",
               "default_model = \"local/m\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
               "base_url = \"" +
                   model_.BaseURL() +
                   "/v1\"\napi_key_env = \"TW_KEY\"\nmodel = \"m\"\n\n[codegraph]\nenabled = false\n"
                   "\n[lsp]\nenabled = false\n" +
                   extra);
  }

  /// Builds the controller and serves it; the test's own bound on everything is 20 s.
  void start(ServerOptions opts = {}) {
    if (!std::filesystem::exists(tmp_.path("xdg/tarnwick/config.toml"))) writeConfig();
    auto tee = std::make_shared<TeeSink>();
    tee->a = bc_;
    tee->b = rec_;
    boot::Options o;
    o.WorkspaceRoot = project_;
    o.Sink = tee;
    auto built = boot::Build(base::Context(), std::move(o));
    ASSERT_TRUE(built) << built.error().message();
    ctrl_ = *built;
    const std::string log = tmp_.path("xdg/tarnwick/sessions/current.jsonl");
    ctrl_->SetSessionPath(log);
    if (opts.stream.pingPeriod == std::chrono::seconds(15)) opts.stream.checkPeriod = 20ms;
    server_ = New(ctrl_, bc_, opts);
    if (beforeServe_) beforeServe_(*server_);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    std::promise<std::string> bound;
    auto boundFuture = bound.get_future();
    runner_ = std::thread([this, ctx, p = std::move(bound)]() mutable {
      bool told = false;
      result_ = server_->RunGraceful(ctx, "127.0.0.1:0", [&](const std::string& addr) {
        told = true;
        p.set_value(addr);
      });
      if (!told) p.set_value("");
    });
    ASSERT_EQ(boundFuture.wait_for(20s), std::future_status::ready);
    const std::string addr = boundFuture.get();
    ASSERT_FALSE(addr.empty());
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }

  void stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    cancel_ = nullptr;
    if (server_) {
      if (auto c = server_->ctl()) c->Close();
    }
    server_.reset();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    return c;
  }
  httplib::Result postJSON(const std::string& path, const std::string& body) const {
    return client().Post(path, body, "application/json");
  }

  testsupport::ScriptedServer model_;
  ::tarnwick::testing::TempTree tmp_;
  testsupport::EnvOverride env_;
  std::string project_;
  std::shared_ptr<Broadcaster> bc_ = NewBroadcaster();
  std::shared_ptr<testsupport::RecordingSink> rec_ = std::make_shared<testsupport::RecordingSink>();
  std::shared_ptr<control::Controller> ctrl_;
  std::shared_ptr<Server> server_;
  base::CancelFunc cancel_;
  std::thread runner_;
  /// Runs on the new server before it serves (extra routes, for instance).
  std::function<void(Server&)> beforeServe_;
  base::Status result_;
  int port_ = 0;
};

}  // namespace tarnwick::serve::testutil
