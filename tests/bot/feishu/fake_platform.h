// A fake Feishu/Lark open platform on a ScriptedServer: tenant tokens with a lifetime on
// the test's clock, the three message operations and the event-connection address, each
// switchable to the platform's failures.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_clock.h"
#include "support/scripted_server.h"

namespace tarnwick::bot::feishu::testing {

using Json = nlohmann::json;
using testsupport::JsonResponse;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

inline constexpr const char* kAppID = "cli_fake0123456789";
inline constexpr const char* kAppSecret = "s3cr3t-app-value-9f2k";

class FakePlatform {
 public:
  explicit FakePlatform(std::shared_ptr<testsupport::FakeClock> clock) : clock_(std::move(clock)) {
    server_.Route("POST", "/open-apis/auth/v3/tenant_access_token/internal", [this](const RecordedRequest& r) {
      Json body = Json::parse(r.body, nullptr, false);
      if (body.value("app_secret", "") != kAppSecret) return JsonResponse(R"({"code":10014,"msg":"app secret invalid"})");
      std::lock_guard lock(mu_);
      ++tokensIssued_;
      token_ = "t-tenant-token-" + std::to_string(tokensIssued_) + "-xq";
      expiresAt_ = clock_->Now() + std::chrono::seconds(expire_);
      return JsonResponse(Json{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", token_}, {"expire", expire_}}.dump());
    });
    for (const char* path : {"/open-apis/im/v1/messages"}) {
      server_.Route("POST", path, [this](const RecordedRequest& r) { return message(r); });
    }
  }

  /// Routes the per-message paths (reply, reactions) for one message id.
  void RouteMessage(const std::string& escapedID) {
    for (const char* op : {"/reply", "/reactions"}) {
      server_.Route("POST", "/open-apis/im/v1/messages/" + escapedID + op,
                    [this](const RecordedRequest& r) { return message(r); });
    }
  }

  /// Answers the next message operations with this instead of success.
  void AnswerNext(ScriptedResponse r) {
    std::lock_guard lock(mu_);
    next_ = std::move(r);
  }

  void SetExpire(int64_t seconds) {
    std::lock_guard lock(mu_);
    expire_ = seconds;
  }
  int TokensIssued() {
    std::lock_guard lock(mu_);
    return tokensIssued_;
  }
  std::string CurrentToken() {
    std::lock_guard lock(mu_);
    return token_;
  }
  /// The message operations received (token fetches left out).
  std::vector<RecordedRequest> Calls() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.Path().starts_with("/open-apis/im/")) out.push_back(r);
    }
    return out;
  }

  testsupport::ScriptedServer& Server() { return server_; }
  std::string BaseURL() const { return server_.BaseURL(); }

 private:
  ScriptedResponse message(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    if (next_) {
      ScriptedResponse n = std::move(*next_);
      next_.reset();
      return n;
    }
    std::string auth = r.Header("Authorization");
    if (auth != "Bearer " + token_ || clock_->Now() >= expiresAt_) {
      return JsonResponse(R"({"code":99991663,"msg":"Invalid access token for authorization"})", 400);
    }
    return JsonResponse(R"({"code":0,"msg":"success","data":{"message_id":" om_new "}})");
  }

  std::shared_ptr<testsupport::FakeClock> clock_;
  std::mutex mu_;
  int64_t expire_ = 7200;
  int tokensIssued_ = 0;
  std::string token_;
  base::TimeSource::TimePoint expiresAt_{};
  std::optional<ScriptedResponse> next_;
  // Last: its handlers use the members above, so it joins its threads before they go.
  testsupport::ScriptedServer server_;
};

}  // namespace tarnwick::bot::feishu::testing
