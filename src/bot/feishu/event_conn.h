// The long-lived event connection to the open platform: fetches the connection address,
// dials it, keeps it alive with pings, reassembles events split over several frames,
// acknowledges them, and reconnects on the schedule the platform sets, never faster than
// a floor of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include <nlohmann/json.hpp>
#include "bot/feishu/frame.h"
#include "platform/http.h"
#include "wsclient/wsclient.h"

namespace tarnwick::bot::feishu {

/// The platform's connection settings, in seconds. The defaults hold until the endpoint
/// answer or a pong brings values.
struct ClientConfig {
  int64_t PingInterval = 120;
  int64_t ReconnectCount = -1;  ///< negative: no limit
  int64_t ReconnectInterval = 120;
  int64_t ReconnectNonce = 30;
};

/// Limits on split events.
inline constexpr int kMaxPieces = 64;
inline constexpr size_t kMaxEventBytes = 4 << 20;
inline constexpr size_t kMaxUnfinished = 64;
inline constexpr std::chrono::seconds kPieceTTL{10};

/// The pieces of split events that arrived on one connection, put together by message
/// id. Not thread-safe: one connection's reader owns it.
class Reassembler {
 public:
  explicit Reassembler(std::shared_ptr<base::TimeSource> clock) : clock_(std::move(clock)) {}
  /// The whole event once its last piece is in; nullopt while pieces are missing; an
  /// error when the piece is out of range or the event grows past the limit (its pieces
  /// are then dropped).
  std::expected<std::optional<std::string>, base::Error> Add(const Frame& f);

 private:
  struct Partial {
    std::vector<std::optional<std::string>> pieces;
    int have = 0;
    size_t bytes = 0;
    base::TimeSource::TimePoint first;
  };
  std::shared_ptr<base::TimeSource> clock_;
  std::map<std::string, Partial> partial_;
};

/// The least wait before a reconnection, whatever the platform's schedule says.
inline constexpr std::chrono::milliseconds kMinReconnectWait{1000};

/// The wait before each new connection attempt after a failed or dropped connection: the
/// platform's scheduled wait, but never less than a floor that starts at 1 s and doubles
/// after each wait up to the configured reconnect interval. A peer that accepts and drops
/// at once is then not dialled (and sent the app secret) in a tight loop. Reset after a
/// connection that held. Not thread-safe: one client's loop owns it.
class ReconnectFloor {
 public:
  using Wait = std::chrono::milliseconds;
  /// The wait to take now for a scheduled wait; raises the floor for the next one.
  Wait Next(Wait scheduled, Wait interval);
  void Reset() { floor_ = kMinReconnectWait; }

 private:
  Wait floor_ = kMinReconnectWait;
};

/// The acknowledgement of a handled data frame: the frame with the handling time in
/// "biz_rt" and {"code":N} as payload.
Frame AckFrame(Frame f, int code, std::chrono::milliseconds took);

struct EventClientOptions {
  std::string BaseURL;  ///< the open platform
  std::string AppID;
  std::string AppSecret;
  std::shared_ptr<platform::HttpClient> HTTP;
  std::shared_ptr<base::TimeSource> Clock;
  std::string CAFile;  ///< extra trusted certificates for the websocket (tests)
  std::chrono::milliseconds RequestTimeout{15000};
  /// Handles one whole event (the JSON envelope); an error is acknowledged with 500.
  std::function<base::Status(std::string_view payload)> OnEvent;
  std::function<void()> OnConnected;
  std::function<void()> OnReconnecting;
  std::function<void()> OnReconnected;
  std::function<void(const base::Error&)> OnError;
};

/// One client; Start runs on the caller's thread, Close may come from any thread.
class EventClient {
 public:
  explicit EventClient(EventClientOptions opts);

  /// Connects and serves until ctx ends or Close (then no error), or until the platform
  /// refuses the credentials or the reconnection tries run out (then the error).
  base::Status Start(const base::Context& ctx);
  /// Disconnects without reconnecting. Harmless when repeated or before Start.
  void Close();

  ClientConfig Config() const;

 private:
  struct Endpoint {
    std::string URL;
    std::string ServiceID;
  };
  struct ConnectError {
    base::Error err;
    bool fatal = false;
  };
  struct Conn;

  std::expected<Endpoint, ConnectError> fetchEndpoint(const base::Context& ctx);
  std::expected<std::pair<std::shared_ptr<wsclient::Conn>, int32_t>, ConnectError> connectOnce(
      const base::Context& ctx);
  std::expected<std::pair<std::shared_ptr<wsclient::Conn>, int32_t>, base::Error> connectWithRetries(
      const base::Context& ctx, ReconnectFloor& floor);
  void serve(const base::Context& ctx, std::shared_ptr<wsclient::Conn> ws, int32_t service);
  void pingLoop(const base::Context& ctx, Conn& c);
  void handleFrame(const base::Context& ctx, Conn& c, std::string_view data);
  void handleControl(Conn& c, const Frame& f);
  void handleData(const base::Context& ctx, Conn& c, Frame f);
  void acknowledge(const base::Context& ctx, Conn& c, Frame f, int code,
                   base::TimeSource::TimePoint started);
  void applyConfig(const nlohmann::json& j);
  base::Status sleepFor(const base::Context& ctx, std::chrono::milliseconds d);
  void reportError(const base::Error& e);

  EventClientOptions opts_;
  mutable std::mutex mu_;
  ClientConfig cfg_;
  bool closed_ = false;
  base::CancelFunc cancel_;
  std::function<void()> configChanged_;
};

/// The service_id query parameter of a connection address, 0 when absent.
int32_t ServiceIDOf(std::string_view url);

}  // namespace tarnwick::bot::feishu
