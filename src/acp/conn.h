// The JSON-RPC 2.0 connection of the editor-protocol server: one message per line over a
// pair of descriptors, each incoming request and notification on a task of its own, and
// requests of our own whose responses are matched on the reading task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace tarnwick::acp {

/// The longest line accepted, its line feed counted.
inline constexpr size_t kMaxMessageBytes = 32 << 20;

/// JSON-RPC error codes.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

/// A handler failure that chooses its JSON-RPC code; its text is the message alone.
class RPCError : public base::ErrorData {
 public:
  RPCError(int64_t code, std::string message) : code_(code), msg_(std::move(message)) {}
  std::string message() const override { return msg_; }
  int64_t Code() const { return code_; }
  const std::string& Message() const { return msg_; }

 private:
  int64_t code_;
  std::string msg_;
};

base::Error NewRPCError(int64_t code, std::string message);

/// Raw params are the exact JSON text of the params member, empty when it is absent. A
/// request handler returns its result as encoded JSON (empty stands for null).
using RequestHandler =
    std::function<std::expected<std::string, base::Error>(const base::Context&, std::string_view)>;
using NotificationHandler = std::function<void(const base::Context&, std::string_view)>;

/// The sending half of a connection, as the update sink sees it. params is encoded JSON
/// (empty: no params member).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Status Notify(std::string_view method, std::string_view params) = 0;
  /// Sends a request and waits for its response: the raw result (empty when the response
  /// had none), or the response's error message, the context's error, or "acp:
  /// connection closed".
  virtual std::expected<std::string, base::Error> Request(const base::Context& ctx,
                                                          std::string_view method,
                                                          std::string_view params) = 0;
};

/// One connection to one editor. The descriptors stay owned by the caller. Register every
/// handler before Serve; Serve runs once. Notify and Request may be called from any
/// thread; lines are written whole under one lock.
class Conn : public Notifier {
 public:
  Conn(int in, int out);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Handle(std::string method, RequestHandler handler);
  void HandleNotify(std::string method, NotificationHandler handler);

  /// Reads and dispatches lines until end of input (no error), a read error, an
  /// over-long line ("acp: message exceeds size limit") or the end of ctx (its error,
  /// also while waiting for input). Returns only after every handler task has ended;
  /// then every request still waiting fails with "acp: connection closed".
  base::Status Serve(const base::Context& ctx);

  base::Status Notify(std::string_view method, std::string_view params) override;
  std::expected<std::string, base::Error> Request(const base::Context& ctx, std::string_view method,
                                                  std::string_view params) override;

 private:
  struct Inbound;
  struct Reply {
    std::string result;
    base::Error err;
  };
  class Tasks;

  base::Status readLoop(const base::Context& ctx);
  void dispatch(const base::Context& ctx, std::string line);
  void serveRequest(const base::Context& ctx, const Inbound& in);
  void resolve(const Inbound& in);
  void writeError(std::string_view id, int64_t code, std::string_view message);
  void writeLine(const std::string& line);
  void shutdown();

  int in_;
  int out_;
  std::mutex writeMu_;
  std::atomic<int64_t> nextID_{0};
  std::mutex pendingMu_;
  std::map<int64_t, base::Channel<Reply>> pending_;
  bool closed_ = false;  // guarded by pendingMu_
  std::map<std::string, RequestHandler, std::less<>> reqH_;
  std::map<std::string, NotificationHandler, std::less<>> notH_;
  std::unique_ptr<Tasks> tasks_;
};

}  // namespace tarnwick::acp
