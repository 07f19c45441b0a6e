// The JSON-RPC 2.0 records both MCP transports put on the wire, and the transport contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarnwick::plugin {

/// The largest message either transport takes from a server: one stdio line, one HTTP body
/// or one whole event stream. A server that sends more fails the call with
/// messageTooLarge.
inline constexpr size_t kMessageLimit = 16 << 20;

/// "response exceeds 16 MiB": the cause a call fails with when the server went past
/// kMessageLimit.
base::Error messageTooLarge();

/// The error member of a response. Its text is "rpc error <code>: <message>".
class RPCError : public base::ErrorData {
 public:
  RPCError(int64_t code, std::string message) : code_(code), msg_(std::move(message)) {}
  std::string message() const override;
  int64_t Code() const { return code_; }
  const std::string& Message() const { return msg_; }

 private:
  int64_t code_;
  std::string msg_;
};

/// A decoded response: the id, the raw text of the result member ("null" when it is null,
/// empty when it is missing) and the error member when there is one.
struct RPCResponse {
  int64_t id = 0;
  std::string result;
  base::Error error;  ///< an RPCError, or empty
};

/// {"jsonrpc":"2.0","id":<id>,"method":<method>,"params":<params>}, compact; the id is left
/// out when it is 0 (a notification). params objects are written with sorted keys.
std::string encodeRequest(int64_t id, std::string_view method, const nlohmann::json& params);

/// Decodes one message as a response the way a strict record decoder would (decode.h): the
/// id must be an integer (null counts as 0), an error member must be {code: integer,
/// message: text}, and the result is kept as its raw text. Anything else fails.
std::expected<RPCResponse, base::Error> decodeResponse(std::string_view text);

/// One incoming message: nullopt for a request or notification of the server (an object
/// whose method member is a non-empty text), else decodeResponse's result.
std::expected<std::optional<RPCResponse>, base::Error> decodeIncoming(std::string_view text);

/// "plugin <name quoted>: <cause>", keeping cause in the chain.
base::Error pluginError(std::string_view name, const base::Error& cause);
/// "plugin <name quoted>: <what>: <cause>", keeping cause in the chain.
base::Error pluginError(std::string_view name, std::string_view what, const base::Error& cause);

/// One connection to one MCP server. Requests are numbered 1, 2, 3 ... per connection (also
/// those that fail), one call is in flight at a time, a response's error member fails the
/// call with pluginError(name, RPCError), and the raw result is returned. Requests and
/// notifications of the server are never answered. A call that fails with
/// ErrorKind::kClosed on a lost connection never reached the server. Thread-safe.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::expected<std::string, base::Error> call(const base::Context& ctx,
                                                       std::string_view method,
                                                       const nlohmann::json& params) = 0;
  virtual base::Status notify(const base::Context& ctx, std::string_view method,
                              const nlohmann::json& params) = 0;
  /// Ends the connection. Called exactly once, by the code that drops the connection.
  virtual void close() = 0;
  /// Whether the connection ended on the server's side (the process exited, or it was cut
  /// for breaking a bound): every later call fails, so a new connection is needed.
  virtual bool lost() const { return false; }
};

}  // namespace tarnwick::plugin
