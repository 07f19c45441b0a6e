// A JSON-RPC 2.0 connection to one language server over its standard input and output,
// in Content-Length frames. The connection numbers requests, matches responses to them,
// hands the server's notifications and requests to two callbacks on its one reader
// thread, and turns a broken or malformed stream into one error that every waiting and
// later request sees.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace tarnwick::lsp {

/// The largest frame body read from a server.
inline constexpr int64_t kMaxFrameBytes = 64 << 20;

/// The error member of a response; its text is "lsp error <code>: <message>".
class RpcError : public base::ErrorData {
 public:
  RpcError(int64_t code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string message() const override;
  int64_t code() const { return code_; }
  const std::string& text() const { return message_; }

 private:
  int64_t code_;
  std::string message_;
};

/// The protocol's code for modified content, which servers also answer while indexing.
inline constexpr int64_t kContentModified = -32801;

/// True when err is, or wraps, an RpcError with code -32801.
bool isContentModified(const base::Error& err);

/// Reads bytes from the server: up to n into buf, 0 at the end of the stream. Fails with
/// the context's error when ctx ends.
using ReadFunc =
    std::function<std::expected<size_t, base::Error>(const base::Context& ctx, char*, size_t)>;
/// Writes all of data to the server.
using WriteFunc = std::function<base::Status(std::string_view data)>;

/// A buffered reader over a ReadFunc, for frames.
class FrameReader {
 public:
  FrameReader(ReadFunc read, base::Context ctx) : read_(std::move(read)), ctx_(std::move(ctx)) {}
  /// Reads one frame's body. Errors: the stream's (end of stream included), "missing
  /// Content-Length header", the frame cap, or a bad length value.
  std::expected<std::string, base::Error> readFrame();

 private:
  std::expected<std::string, base::Error> readLine();
  base::Status fill();
  ReadFunc read_;
  base::Context ctx_;
  std::string buf_;
  size_t pos_ = 0;
};

/// A message from the server, decoded.
struct InMsg {
  std::optional<int64_t> id;
  std::string method;
  std::optional<std::string> result;  // raw JSON; absent when the member was absent
  std::optional<std::pair<int64_t, std::string>> error;
  std::string params;  // raw JSON; empty when absent
};

/// Decodes one frame body; false for a body the connection drops.
bool decodeInMsg(std::string_view body, InMsg& out);

/// One connection. The reader thread runs from start until the stream ends or fails, or
/// until the connection is destroyed. Thread-safe.
class Conn {
 public:
  using NotifyFunc = std::function<void(const std::string& method, const std::string& params)>;
  using RequestFunc =
      std::function<void(int64_t id, const std::string& method, const std::string& params)>;

  Conn(WriteFunc write, ReadFunc read, NotifyFunc onNotify, RequestFunc onRequest);
  ~Conn();
  /// Starts the reader thread (once the owner is ready for the callbacks).
  void start();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  /// Sends a request and waits for its answer: the raw result (empty when the answer had
  /// none), the RpcError of an error answer, the connection's failure, or ctx's error.
  /// params (and a reply's result) are encoded JSON texts, written as given; an absent
  /// params member is left out, an empty reply result is written as null.
  std::expected<std::string, base::Error> call(const base::Context& ctx, std::string_view method,
                                               const std::optional<std::string>& params);
  base::Status notify(std::string_view method, const std::optional<std::string>& params);
  /// Answers a request of the server.
  base::Status reply(int64_t id, std::string_view result);

  /// The failure of the connection, or empty while it is open.
  base::Error err() const;

 private:
  base::Status writeFrame(const std::string& body);
  void readLoop();
  void fail(const base::Error& err);
  void deliver(InMsg msg);

  WriteFunc write_;
  ReadFunc read_;
  NotifyFunc onNotify_;
  RequestFunc onRequest_;
  std::mutex writeMu_;
  mutable std::mutex mu_;  // guards nextID_, pending_, failed_, err_
  int64_t nextID_ = 0;
  std::map<int64_t, base::Channel<InMsg>> pending_;
  bool failed_ = false;
  base::Error err_;
  base::Context readerCtx_;
  base::CancelFunc stopReader_;
  std::jthread reader_;
};

}  // namespace tarnwick::lsp
