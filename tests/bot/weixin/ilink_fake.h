// Fixtures of the WeChat tests: a user directory of their own and a fake of the iLink
// bot interface on 127.0.0.1 that speaks its JSON over HTTP.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/env_override.h"
#include "support/scripted_server.h"
#include "support/temp_tree.h"

namespace tarnwick::bot::weixin::testing {

using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

inline constexpr auto kBound = std::chrono::seconds(20);

/// The permission bits of path, or -1 when it is missing.
inline int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

/// A user directory in a temporary tree, and no proxy between the tests and the fakes.
struct UserDir {
  ::tarnwick::testing::TempTree tree;
  testsupport::EnvOverride env{testsupport::kProxyVariables};

  UserDir() { env.Set("XDG_CONFIG_HOME", tree.root()); }
  std::string accounts() const { return tree.root() + "/tarnwick/weixin/accounts"; }
  std::string account(const std::string& id) const { return accounts() + "/" + id + ".json"; }
  /// Writes an account file with the given token (and optional base).
  std::string saveAccount(const std::string& id, const std::string& token, const std::string& base = "") const {
    return tree.write("tarnwick/weixin/accounts/" + id + ".json",
                      nlohmann::json{{"token", token}, {"base_url", base}}.dump());
  }
};

/// One iLink-form message.
inline nlohmann::json IlinkMsg(std::string id, std::string from, std::string text,
                               std::string contextToken = "", std::string to = "", int msgType = 1) {
  nlohmann::json m = {{"message_id", id},         {"from_user_id", from}, {"to_user_id", to},
                      {"context_token", contextToken}, {"msg_type", msgType}};
  m["item_list"] = nlohmann::json::array();
  if (!text.empty()) m["item_list"].push_back({{"type", 1}, {"text_item", {{"text", text}}}});
  return m;
}

/// One update-form message.
inline nlohmann::json Update(std::string id, std::string from, std::string text) {
  return {{"update_id", 1},
          {"update_type", "message"},
          {"message",
           {{"message_id", id},
            {"chat_id", "chat-" + from},
            {"chat_type", "private"},
            {"from", {{"user_id", from}, {"user_name", "name-" + from}}},
            {"text", text},
            {"timestamp", 1}}}};
}

/// A poll answer with ret 0.
inline ScriptedResponse PollAnswer(nlohmann::json msgs, std::string cursor = "",
                                   nlohmann::json updates = nlohmann::json::array(), int status = 200) {
  nlohmann::json body = {{"ret", 0}, {"msgs", std::move(msgs)}, {"updates", std::move(updates)}};
  if (!cursor.empty()) body["get_updates_buf"] = cursor;
  return testsupport::JsonResponse(body.dump(), status);
}

/// The iLink service: getupdates holds each poll open until the test queues an answer;
/// sendmessage and sendtyping answer from their own queues, or with success.
class IlinkFake {
 public:
  IlinkFake() {
    auto s = s_;
    server_.Route("POST", "/ilink/bot/getupdates", [s](const RecordedRequest&) {
      std::unique_lock lock(s->mu);
      s->cv.wait_for(lock, kBound, [&] { return s->closed || !s->polls.empty(); });
      if (s->polls.empty()) return testsupport::JsonResponse(R"({"ret":0})");
      ScriptedResponse r = std::move(s->polls.front());
      s->polls.pop_front();
      return r;
    });
    server_.Route("POST", "/ilink/bot/sendmessage", [s](const RecordedRequest&) {
      std::lock_guard lock(s->mu);
      ++s->sent;
      if (s->sends.empty()) {
        return testsupport::JsonResponse(R"({"ret":0,"message_id":"sent-)" + std::to_string(s->sent) + "\"}");
      }
      ScriptedResponse r = std::move(s->sends.front());
      s->sends.pop_front();
      return r;
    });
    server_.Route("POST", "/ilink/bot/sendtyping", [s](const RecordedRequest&) {
      std::lock_guard lock(s->mu);
      if (s->typings.empty()) return testsupport::JsonResponse(R"({"ret":0})");
      ScriptedResponse r = std::move(s->typings.front());
      s->typings.pop_front();
      return r;
    });
  }
  ~IlinkFake() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

  std::string BaseURL() const { return server_.BaseURL(); }
  testsupport::ScriptedServer& Server() { return server_; }

  void Poll(ScriptedResponse r) { push(s_->polls, std::move(r)); }
  void SendAnswer(ScriptedResponse r) { push(s_->sends, std::move(r)); }
  void TypingAnswer(ScriptedResponse r) { push(s_->typings, std::move(r)); }

  /// The requests to path, in order.
  std::vector<RecordedRequest> To(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.Path() == path) out.push_back(r);
    }
    return out;
  }
  /// True once n requests to path arrived.
  bool WaitFor(const std::string& path, size_t n) const {
    auto end = std::chrono::steady_clock::now() + kBound;
    for (size_t total = 1;; ++total) {
      if (To(path).size() >= n) return true;
      if (!server_.WaitForRequests(total, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              end - std::chrono::steady_clock::now()))) {
        return To(path).size() >= n;
      }
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::deque<ScriptedResponse> polls, sends, typings;
    int sent = 0;
  };
  void push(std::deque<ScriptedResponse>& q, ScriptedResponse r) {
    std::lock_guard lock(s_->mu);
    q.push_back(std::move(r));
    s_->cv.notify_all();
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
  testsupport::ScriptedServer server_;
};

}  // namespace tarnwick::bot::weixin::testing

#include "base/base64.h"
#include "base/json.h"
#include "bot/weixin/adapter.h"
#include "platform/http.h"
#include "support/fake_clock.h"

namespace tarnwick::bot::weixin::testing {

inline const std::string kPollPath = "/ilink/bot/getupdates";
inline const std::string kSendPath = "/ilink/bot/sendmessage";
inline const std::string kTypingPath = "/ilink/bot/sendtyping";

/// A started adapter on a fake clock against the fake service.
class Running {
 public:
  Running(IlinkFake& fake, config::WeixinBotConfig cfg) : fake_(fake) {
    adapter = New(cfg, {.http = platform::NewHttpClient(), .clock = clock, .defaultBase = fake.BaseURL()});
    EXPECT_TRUE(adapter->Start(base::Context()));
  }
  ~Running() { (void)adapter->Stop(); }

  /// Lets the adapter's current wait run out by d and waits for the poll that follows.
  void Tick(std::chrono::milliseconds d) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(d);
    ASSERT_TRUE(fake_.WaitFor(kPollPath, ++polls_)) << "poll " << polls_;
  }
  /// Moves the clock by d and checks that the waiting adapter did not poll.
  void TickShort(std::chrono::milliseconds d) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    long before = clock->Rechecks();
    clock->Advance(d);
    ASSERT_TRUE(clock->WaitForRecheck(before));
    EXPECT_EQ(fake_.To(kPollPath).size(), polls_) << "polled before its time";
  }
  /// The next queued message, or nothing within the bound.
  std::optional<InboundMessage> Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    auto m = adapter->Messages().Recv(ctx);
    cancel();
    if (!m || !*m) return std::nullopt;
    return std::move(**m);
  }
  /// The messages queued now, without waiting.
  std::vector<InboundMessage> Drain() {
    std::vector<InboundMessage> out;
    while (auto m = adapter->Messages().TryRecv()) out.push_back(std::move(*m));
    return out;
  }

  std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
  std::shared_ptr<WeixinAdapter> adapter;

 private:
  IlinkFake& fake_;
  size_t polls_ = 0;
};

/// The configuration the tests start from: the fake as API base.
inline config::WeixinBotConfig FakeConfig(const IlinkFake& fake, std::string accountID,
                                          std::string tokenEnv) {
  return {.Enabled = true, .AccountID = std::move(accountID), .TokenEnv = std::move(tokenEnv),
          .APIBase = fake.BaseURL()};
}

/// True when body's names stand in ascending order at every level (and it is compact).
inline bool SortedJson(const std::string& body) {
  auto v = base::ParseJson(body);
  return v && base::JsonEncode(*v) == body;
}

}  // namespace tarnwick::bot::weixin::testing
