// A websocket client (ws:// and wss://) for the chat-platform adapters.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnwick::wsclient {

enum class MessageType { kText, kBinary };

struct Message {
  MessageType Type = MessageType::kText;
  std::string Data;
};

inline constexpr std::size_t kDefaultReadLimit = 4 << 20;

struct DialOptions {
  /// Largest message Read accepts; 0 means kDefaultReadLimit.
  std::size_t ReadLimit = 0;
  /// Limit on resolving, connecting, TLS and the upgrade together.
  std::chrono::milliseconds HandshakeTimeout = std::chrono::seconds(30);
  /// Tests only: a PEM file of extra trusted certificates, on top of the system's.
  std::string CAFile;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

/// One open websocket connection. Read and Write may run at the same time on two threads;
/// writes are serialised here, and pings are answered while a Read is waiting. Close may be
/// called from any thread, any number of times: it drops the connection at once and makes a
/// blocked Read or Write fail. A Read or Write whose context ends also drops the connection.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual std::expected<Message, base::Error> Read(const base::Context& ctx) = 0;
  virtual base::Status Write(const base::Context& ctx, MessageType type, std::string_view data) = 0;
  virtual void Close() = 0;
  /// The close code the peer sent, 0 when it sent none.
  virtual int CloseCode() const = 0;
};

/// Connects directly (no proxy) to a "ws://" or "wss://" address and performs the upgrade
/// with the extra headers. TLS checks the peer against the system's trusted certificates
/// and the host name, and sends SNI. Error texts never show the address's query.
std::expected<std::shared_ptr<Conn>, base::Error> Dial(const base::Context& ctx,
                                                       std::string_view url,
                                                       const Headers& headers,
                                                       const DialOptions& options = {});

/// The address as errors and logs may show it: scheme, host, port and path only.
std::string RedactURL(std::string_view url);

}  // namespace tarnwick::wsclient
