// Shared pieces of the QQ adapter tests: a log output that tests can wait on, the token
// endpoint on a scripted server, the fake clock and the adapter pointed at local fakes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "bot/qq/adapter.h"
#include "support/env_override.h"
#include "support/fake_clock.h"
#include "support/scripted_server.h"

namespace tarnwick::bot::qq::testing {

using testsupport::FakeClock;
using testsupport::ScriptedResponse;
using testsupport::ScriptedServer;

inline constexpr auto kBound = std::chrono::seconds(20);

/// Collects log records and lets a test wait for one; puts the previous output back.
class LogWaiter {
 public:
  LogWaiter()
      : previous_(base::log::CurrentOutput()),
        level_(base::log::CurrentLevel()),
        sink_(std::make_shared<Sink>()) {
    base::log::SetLevel(base::log::Level::kDebug);
    base::log::SetOutput(sink_);
  }
  ~LogWaiter() {
    base::log::SetOutput(previous_);
    base::log::SetLevel(level_);
  }

  std::vector<base::log::Record> Records() const {
    std::lock_guard lock(sink_->mu);
    return sink_->records;
  }
  size_t Count(const std::string& message) const {
    std::lock_guard lock(sink_->mu);
    return countLocked(message);
  }
  /// Waits until n records with that message were written; false after the bound.
  bool Wait(const std::string& message, size_t n = 1) const {
    std::unique_lock lock(sink_->mu);
    return sink_->cv.wait_for(lock, kBound, [&] { return countLocked(message) >= n; });
  }
  /// The "err" field of the last record with that message ("" when none).
  std::string LastErr(const std::string& message) const {
    std::lock_guard lock(sink_->mu);
    for (auto it = sink_->records.rbegin(); it != sink_->records.rend(); ++it) {
      if (it->message != message) continue;
      for (const auto& f : it->fields) {
        if (f.key == "err") return f.value;
      }
    }
    return "";
  }

 private:
  struct Sink final : base::log::Output {
    void Write(const base::log::Record& r) override {
      std::lock_guard lock(mu);
      records.push_back(r);
      cv.notify_all();
    }
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<base::log::Record> records;
  };
  size_t countLocked(const std::string& message) const {
    size_t n = 0;
    for (const auto& r : sink_->records) n += r.message == message;
    return n;
  }

  std::shared_ptr<base::log::Output> previous_;
  base::log::Level level_;
  std::shared_ptr<Sink> sink_;
};

/// The app's secret and a token shaped like real ones, so that a piece of either is found
/// wherever it leaks.
inline constexpr const char* kSecretVar = "TW_QQ_TEST_APP_SECRET";
inline constexpr const char* kSecret = "Zq8#Kv2!Wm5@Rb1";
inline constexpr const char* kAppID = "app-1";

class QQTest : public ::testing::Test {
 protected:
  QQTest() : env_(testsupport::kProxyVariables) {
    env_.Set(kSecretVar, kSecret);
    server_.Route("POST", "/app/getAppAccessToken", [this](const testsupport::RecordedRequest&) {
      std::function<ScriptedResponse(int)> answer;
      int n;
      {
        std::lock_guard lock(mu_);
        n = ++tokenRequests_;
        answer = tokenAnswer_;
      }
      return answer(n);
    });
  }

  /// The token endpoint answers request n (from 1) with answer(n).
  void AnswerTokens(std::function<ScriptedResponse(int)> answer) {
    std::lock_guard lock(mu_);
    tokenAnswer_ = std::move(answer);
  }
  int TokenRequests() {
    std::lock_guard lock(mu_);
    return tokenRequests_;
  }
  std::vector<testsupport::RecordedRequest> TokenBodies() {
    std::vector<testsupport::RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.Path() == "/app/getAppAccessToken") out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<QQAdapter> Make(std::string apiBase = "", std::string caFile = "") {
    config::QQBotConfig section;
    section.Enabled = true;
    section.AppID = kAppID;
    section.AppSecretEnv = kSecretVar;
    return New(section, bot::Logger::ForPlatform("qq"),
               {.TokenBase = server_.BaseURL(),
                .APIBase = apiBase.empty() ? server_.BaseURL() : apiBase,
                .HTTP = nullptr,
                .Clock = clock_,
                .WSCAFile = std::move(caFile)});
  }

  /// The next inbound message, or nothing within the bound.
  static std::optional<InboundMessage> NextMessage(QQAdapter& a) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBound);
    auto got = a.Messages().Recv(ctx);
    cancel();
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }

  // The token route's state outlives the server that calls it.
  std::mutex mu_;
  int tokenRequests_ = 0;
  std::function<ScriptedResponse(int)> tokenAnswer_ = [](int) {
    return testsupport::JsonResponse(R"({"access_token":"tok","expires_in":7200})");
  };

  testsupport::EnvOverride env_;
  LogWaiter logs_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ScriptedServer server_;
};

}  // namespace tarnwick::bot::qq::testing
