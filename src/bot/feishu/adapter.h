// The Feishu/Lark chat channel: receives through the webhook receiver or the event
// connection, and replies, sends cards and marks messages through the open platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/time_source.h"
#include "bot/feishu/api.h"
#include "bot/feishu/event_conn.h"
#include "bot/logger.h"
#include "bot/message.h"
#include "bot/seen_ids.h"
#include "config/config.h"
#include "platform/http.h"

namespace tarnwick::bot::feishu {

inline constexpr std::string_view kFeishuOpenURL = "https://open.feishu.cn";
inline constexpr std::string_view kLarkOpenURL = "https://open.larksuite.com";
inline constexpr std::string_view kFeishuAccountsURL = "https://accounts.feishu.cn";
inline constexpr std::string_view kLarkAccountsURL = "https://accounts.larksuite.com";

/// The variable that, when set, holds the app's encrypt key for webhook callbacks.
inline constexpr std::string_view kEncryptKeyEnv = "FEISHU_BOT_ENCRYPT_KEY";

inline constexpr size_t kWebhookBodyLimit = 1 << 20;
inline constexpr size_t kQueueCapacity = 64;

struct Options {
  /// The open platform and the accounts service; empty selects the domain's default.
  std::string OpenBaseURL;
  std::string AccountsBaseURL;
  /// Null: the platform's default client (no overall time-out, proxies from the environment).
  std::shared_ptr<platform::HttpClient> HTTP;
  /// Null: the system clock.
  std::shared_ptr<base::TimeSource> Clock;
  /// Extra trusted certificates for the event connection (tests).
  std::string WSCAFile;
  std::chrono::milliseconds RequestTimeout{15000};
  std::chrono::milliseconds WebhookReadTimeout{10000};
  std::chrono::milliseconds WebhookWriteTimeout{10000};
  /// An idle keep-alive connection to the webhook closes after this.
  std::chrono::milliseconds WebhookIdleTimeout{10000};
  /// Threads that handle webhook requests.
  size_t WebhookMaxRequests = 4;
  /// Open webhook connections at most; at the cap the one idle longest gives way.
  size_t WebhookMaxConnections = 64;
};

/// "lark" when the trimmed domain equals it ignoring case, else "feishu".
std::string feishuDomain(std::string_view domain);
/// The webhook's listen address, ":<port>", with port 0 meaning 8080.
std::string webhookAddr(int64_t port);

/// The adapter. Held by std::shared_ptr; Send and AddPendingReaction may run on several
/// threads at once; the receivers run on threads of their own between Start and Stop.
class FeishuAdapter final : public Adapter, public PendingReactionAdapter {
 public:
  static std::shared_ptr<FeishuAdapter> New(config::FeishuBotConfig cfg, Logger logger, Options opts = {});
  ~FeishuAdapter() override;

  base::Channel<InboundMessage> Messages() override { return msgCh_; }
  std::string Name() override { return std::string(kPlatformFeishu); }
  bot::Platform Platform() override { return std::string(kPlatformFeishu); }
  std::expected<SendResult, base::Error> Send(const base::Context& ctx, const OutboundMessage& msg) override;
  base::Status SendTyping(const base::Context&, const std::string&) override { return {}; }
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop() override;
  base::Status AddPendingReaction(const base::Context& ctx, const std::string& messageID) override;

  const std::string& OpenBaseURL() const { return openURL_; }
  const std::string& AccountsBaseURL() const { return accountsURL_; }

  /// The app secret, or the error naming its variable.
  std::expected<std::string, base::Error> appSecret() const;
  /// Whether a received verification token matches the configured one (any token when
  /// none is configured); compared in constant time.
  bool verificationTokenValid(std::string_view token) const;
  /// True when id was delivered before; records it otherwise.
  bool markSeen(const std::string& id) { return seen_.MarkSeen(id); }
  size_t seenCount() { return seen_.Size(); }

  /// One received-message event of the event connection (the "event" object with its
  /// envelope's header id).
  void handleSDKMessage(const std::string& eventID, const nlohmann::json& event);
  /// Delivers a card press; false when the body is not one of our cards' callbacks.
  bool handleCardAction(std::string_view body);
  /// One event envelope of the webhook.
  void handleWSEvent(std::string_view envelope);

 private:
  FeishuAdapter(config::FeishuBotConfig cfg, Logger logger, Options opts);

  void runWebSocket(const base::Context& ctx);
  void runWebhook(const base::Context& ctx);
  base::Status dispatchEvent(std::string_view payload);
  void handleMessage(const nlohmann::json& event);
  void deliver(InboundMessage msg, std::string_view fullWarning);

  std::expected<std::shared_ptr<APIClient>, base::Error> sdkClient();
  std::expected<SendResult, base::Error> sendCard(const base::Context& ctx, const OutboundMessage& msg);
  std::expected<SendResult, base::Error> sendSDKContent(const base::Context& ctx, std::string_view msgType,
                                                        std::string content, const OutboundMessage& msg);

  config::FeishuBotConfig cfg_;
  Logger logger_;
  Options opts_;
  std::string openURL_;
  std::string accountsURL_;

  base::Channel<InboundMessage> msgCh_{kQueueCapacity};
  std::mutex mu_;  // guards cancel_, started_, client_, wsClient_
  base::CancelFunc cancel_;
  bool started_ = false;
  std::shared_ptr<APIClient> client_;
  std::shared_ptr<EventClient> wsClient_;
  std::jthread worker_;

  SeenIDs seen_;
};

}  // namespace tarnwick::bot::feishu
