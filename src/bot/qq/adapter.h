// The QQ channel of the chat-bot gateway: events arrive over the platform's gateway
// websocket, replies go out over its REST interface, and both use the app access token.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "bot/logger.h"
#include "bot/message.h"
#include "bot/seen_ids.h"
#include "config/config.h"
#include "platform/http.h"
#include "wsclient/wsclient.h"

namespace tarnwick::bot::qq {

inline constexpr std::string_view kDefaultTokenBase = "https://bots.qq.com";
inline constexpr std::string_view kDefaultAPIBase = "https://api.sgroup.qq.com";
/// Token and send answers are read up to this many bytes.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;
/// Message ids the reply counters remember, as many as the duplicate check does.
inline constexpr size_t kSeenLimit = kSeenIDsLimit;
inline constexpr size_t kQueueCapacity = 64;

struct Options {
  /// The token endpoint's base ("https://bots.qq.com" when empty).
  std::string TokenBase;
  /// The REST and gateway host ("https://api.sgroup.qq.com" when empty); the gateway is
  /// the same address with ws/wss.
  std::string APIBase;
  /// The platform's default client when null.
  std::shared_ptr<platform::HttpClient> HTTP;
  /// The system clock when null.
  std::shared_ptr<base::TimeSource> Clock;
  /// Tests only: extra trusted certificates for the gateway websocket.
  std::string WSCAFile;
};

/// Numbers the pieces of replies per answered message id (1, 2, 3 …), bounded like SeenIDs.
class ReplyCounter {
 public:
  int64_t Next(const std::string& messageID);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> counts_;
};

/// The QQ adapter. Held by std::shared_ptr; Send runs on many threads at once. One gateway
/// thread runs from Start until Stop (or the end of Start's context), and the destructor
/// waits for it.
class QQAdapter final : public bot::Adapter {
 public:
  QQAdapter(const config::QQBotConfig& section, bot::Logger logger, Options options);
  ~QQAdapter() override;
  QQAdapter(const QQAdapter&) = delete;
  QQAdapter& operator=(const QQAdapter&) = delete;

  base::Channel<InboundMessage> Messages() override { return msgCh_; }
  std::string Name() override { return std::string(kPlatformQQ); }
  bot::Platform Platform() override { return std::string(kPlatformQQ); }
  std::expected<SendResult, base::Error> Send(const base::Context& ctx,
                                              const OutboundMessage& msg) override;
  base::Status SendTyping(const base::Context&, const std::string&) override { return {}; }
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop() override;

  /// The cached access token, or a new one from the token endpoint.
  std::expected<std::string, base::Error> getAccessToken(const base::Context& ctx);
  /// One dispatched message event, as much of it as the adapter uses.
  struct DispatchEvent {
    std::string id, content, authorID, authorName, channelID, guildID, groupOpenID;
    bool authorBot = false;
  };
  /// Turns one dispatched event into an inbound message (or drops it).
  void handleDispatch(const nlohmann::json* payload, int64_t seq, std::string_view eventType);
  void handleEvent(DispatchEvent ev, std::string_view eventType);
  /// The REST address a message is posted to.
  std::string qqSendURL(const OutboundMessage& msg) const;

  /// The last sequence number seen on the gateway, and the last ready event's session.
  int64_t Seq() const { return seq_.load(); }
  std::string SessionID() const;

 private:
  struct Connection;

  void gatewayLoop(base::Context ctx);
  void pause();
  base::Status connectGateway(const base::Context& ctx, const std::string& token);
  base::Status handshake(const base::Context& ctx, Connection& c,
                         base::TimeSource::TimePoint dialed);
  base::Status readLoop(const base::Context& ctx, Connection& c);
  void heartbeat(base::Context ctx, Connection& c);
  std::expected<std::string, base::Error> post(const base::Context& ctx, platform::HttpRequest req,
                                               std::string_view what, int* status);
  void dropToken(const std::string& token);
  base::Error httpUnavailable() const;

  const config::QQBotConfig cfg_;
  const bot::Logger logger_;
  const std::string tokenBase_;
  const std::string apiBase_;
  std::shared_ptr<platform::HttpClient> http_;
  base::Error httpErr_;
  const std::shared_ptr<base::TimeSource> clock_;
  const std::string wsCAFile_;

  base::Channel<InboundMessage> msgCh_{kQueueCapacity};
  SeenIDs seen_;
  ReplyCounter replies_;

  mutable std::mutex runMu_;  // guards cancel_, ws_, sessionID_, started_
  base::CancelFunc cancel_;
  std::shared_ptr<wsclient::Conn> ws_;
  std::string sessionID_;
  bool started_ = false;
  std::atomic<int64_t> seq_{0};

  std::mutex tokenMu_;
  std::string token_;
  base::TimeSource::TimePoint tokenExpiry_{};

  // Ends only with the adapter, so that Stop does not shorten the pause between attempts
  // while destruction never waits one out.
  base::Context life_;
  base::CancelFunc endLife_;
  std::jthread loop_;
};

/// An idle adapter for the [bot.qq] section.
std::shared_ptr<QQAdapter> New(const config::QQBotConfig& section, bot::Logger logger,
                               Options options = {});

}  // namespace tarnwick::bot::qq
