// The session service over real pipes: Serve runs on a thread of its own with a factory
// that builds real controllers against the scripted model server, in a temporary home,
// and a client writes request lines and collects every line the server writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "acp/service.h"
#include "agent/subagent_store.h"
#include "boot/build.h"
#include "control/controller.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"
#include "support/chat_script.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/scripted_server.h"
#include "support/temp_tree.h"
#include "tool/builtin/builtin.h"
#include "tool/tool.h"

namespace tarnwick::acp::testutil {

using nlohmann::json;
using tarnwick::testing::Eventually;

inline void registerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (tool::Builtins().empty()) tool::builtin::RegisterBuiltins();
    if (provider::Kinds().empty()) provider::openai::Register();
  });
  (void)platform::InitSignals();
}

/// Builds controllers the way the command line does, logging into dir; counts builds.
/// fail makes the next builds fail with that text; noPersist builds controllers without a
/// session directory.
class TestFactory final : public Factory, public SessionDirProvider {
 public:
  explicit TestFactory(std::string dir) : dir_(std::move(dir)) {}

  std::expected<std::shared_ptr<control::Controller>, base::Error> NewSession(
      const base::Context& ctx, const SessionParams& p) override {
    ++builds;
    {
      std::lock_guard lock(mu_);
      lastCwd_ = p.Cwd;
      if (!fail_.empty()) return base::Fail(base::NewError(fail_));
    }
    if (noPersist) return control::New(control::ControllerOptions{});
    boot::Options o;
    o.RequireKey = true;
    o.Sink = p.Sink;
    o.Stderr = [](std::string_view) {};
    o.WorkspaceRoot = p.Cwd;
    o.ExtraPlugins = p.MCPServers;
    o.SessionDir = dir_;
    return boot::Build(ctx, o);
  }
  std::string SessionDir() const override {
    std::lock_guard lock(mu_);
    return listedDir_.empty() ? dir_ : listedDir_;
  }
  void Fail(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  /// The directory listing and deletion use, when it should differ from the logs'.
  void ListDir(std::string dir) {
    std::lock_guard lock(mu_);
    listedDir_ = std::move(dir);
  }
  std::string LastCwd() const {
    std::lock_guard lock(mu_);
    return lastCwd_;
  }

  std::atomic<int> builds{0};
  std::atomic<bool> noPersist{false};

 private:
  std::string dir_;
  mutable std::mutex mu_;
  std::string fail_, listedDir_, lastCwd_;
};

/// Holds scripted answers back until released (or a generous bound passes) and counts the
/// requests that reached it.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }
  /// Waits until n requests are held; true when they are.
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    registerOnce();
    env_.Set("HOME", tmp_.mkdir("home"));
    env_.Set("XDG_CONFIG_HOME", tmp_.mkdir("xdg"));
    for (std::string_view v : testsupport::kProxyVariables) env_.Unset(v);
    env_.Set("TW_ACP_KEY", "sk");
    project_ = tmp_.mkdir("project");
    tmp_.mkdir("project/.git");
    dir_ = tmp_.mkdir("sessions");
    tmp_.write("xdg/tarnwick/config.toml",
               "default_model = \"local/m\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
               "base_url = \"" +
                   server_.BaseURL() +
                   "/v1\"\napi_key_env = \"TW_ACP_KEY\"\nmodel = \"m\"\n\n[codegraph]\nenabled = "
                   "false\n\n[lsp]\nenabled = false\n");
    factory_ = std::make_shared<TestFactory>(dir_);
  }

  ~ServiceTest() override {
    gate_.Open();
    Stop();
  }

  /// Starts Serve; random gives the id bytes (the system's source when empty).
  void Start(RandomSource random = {}) {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    toServer_ = in[1];
    fromServer_ = out[0];
    if (!random) random = [](unsigned char* b, size_t n) { return agent::cryptoRandom(b, n); };
    serving_ = std::thread([this, r = in[0], w = out[1], random] {
      served_ = ServeWith(base::Context(), r, w, factory_, AgentInfo{"tarnwick", "1.2.3"}, random);
      ::close(r);
      ::close(w);
    });
    reading_ = std::thread([this] { readLines(); });
  }

  /// Ends the input and waits until Serve has returned and its output ended.
  void Stop() {
    if (toServer_ >= 0) ::close(toServer_);
    toServer_ = -1;
    if (serving_.joinable()) serving_.join();
    if (reading_.joinable()) reading_.join();
    if (fromServer_ >= 0) ::close(fromServer_);
    fromServer_ = -1;
  }

  void SendLine(const std::string& line) {
    ASSERT_TRUE(platform::WriteAll(toServer_, line + "\n"));
  }

  /// Sends a request with the next id; returns the id.
  int64_t Send(const std::string& method, const json& params = json()) {
    const int64_t id = ++nextID_;
    json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) msg["params"] = params;
    SendLine(msg.dump());
    return id;
  }
  /// The same with params given as raw text (absent when empty).
  int64_t SendRaw(const std::string& method, const std::string& params) {
    const int64_t id = ++nextID_;
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                       method + "\"";
    if (!params.empty()) line += ",\"params\":" + params;
    SendLine(line + "}");
    return id;
  }
  void Notify(const std::string& method, const json& params) {
    SendLine(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump());
  }

  /// The response to id (empty object when none came within the bound).
  json Response(int64_t id) {
    std::unique_lock lock(mu_);
    json found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return findResponse(id, found); });
    return found;
  }
  /// Index of the response to id among all lines, -1 when there is none yet.
  int ResponseIndex(int64_t id) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      auto v = json::parse(lines_[i], nullptr, false);
      if (v.is_object() && !v.contains("method") && v.value("id", json()) == json(id)) return int(i);
    }
    return -1;
  }
  json Call(const std::string& method, const json& params = json()) {
    return Response(Send(method, params));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  /// A new session in the project; its id.
  std::string NewSession(const json& extra = json::object()) {
    json params = {{"cwd", project_}};
    params.update(extra);
    json r = Call("session/new", params);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"].value("sessionId", "") : "";
  }
  json Prompt(const std::string& id, const std::string& text) {
    return Call("session/prompt",
                {{"sessionId", id}, {"prompt", json::array({{{"type", "text"}, {"text", text}}})}});
  }
  int64_t SendPrompt(const std::string& id, const std::string& text) {
    return Send("session/prompt",
                {{"sessionId", id}, {"prompt", json::array({{{"type", "text"}, {"text", text}}})}});
  }

  std::string path(const std::string& id, const std::string& ext) const {
    return dir_ + "/" + id + ext;
  }

  tarnwick::testing::TempTree tmp_;
  testsupport::EnvOverride env_;
  // Declared before the server, so it outlives the server's connection threads: a route
  // handler woken from the gate at teardown still returns through it.
  Gate gate_;
  testsupport::ScriptedServer server_;
  std::string project_, dir_;
  std::shared_ptr<TestFactory> factory_;
  base::Status served_;

 private:
  bool findResponse(int64_t id, json& out) {
    for (const std::string& l : lines_) {
      auto v = json::parse(l, nullptr, false);
      if (v.is_object() && !v.contains("method") && v.value("id", json()) == json(id)) {
        out = v;
        return true;
      }
    }
    return false;
  }
  void readLines() {
    std::string buf, chunk(65536, '\0');
    for (;;) {
      ssize_t n = ::read(fromServer_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk.data(), size_t(n));
      size_t lf;
      while ((lf = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, lf));
        buf.erase(0, lf + 1);
        cv_.notify_all();
      }
    }
  }

  int toServer_ = -1, fromServer_ = -1;
  std::thread serving_, reading_;
  std::atomic<int64_t> nextID_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

/// The error member of a response as {code, message}.
inline std::pair<int64_t, std::string> errorOf(const json& r) {
  if (!r.contains("error")) return {0, "no error: " + r.dump()};
  return {r["error"].value("code", int64_t(0)), r["error"].value("message", "")};
}

}  // namespace tarnwick::acp::testutil
