/*
 * Frames the JSON-RPC stream to and from a language server. FrameReader buffers bytes from the
 * read callback, reads header lines up to a blank one, then reads exactly Content-Length body
 * bytes, and decodeInMsg turns each body into an InMsg. Conn runs readLoop on one thread, which
 * hands server requests and notifications to the callbacks and puts each response into the
 * one-slot channel that call registered under its id. A read failure reaches fail, which keeps the
 * first error and closes every pending slot so the waiting calls return it. Writes from any thread
 * are serialised by writeMu_.
 */
#include "lsp/conn.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <vector>

#include "base/json.h"
#include "base/json_keys.h"
#include "base/log.h"
#include "base/text.h"
#include "lsp/wire.h"

namespace tarnwick::lsp {

namespace {

// Bytes asked of the read callback per refill, and also the remaining length from which a body
// bypasses the line buffer.
constexpr size_t kReadChunk = 4096;
// A header line is a few dozen bytes; a stream that never sends a line feed must not
// grow a buffer without end.
constexpr size_t kMaxHeaderLine = 64 << 10;

// A signed decimal as strconv.ParseInt reads it, with its error texts.
std::expected<int64_t, base::Error> parseInt(std::string_view s) {
  // Quoted once up front so both error texts show the text exactly as it was passed in.
  std::string quoted = base::GoQuote(s);
  auto syntax = [&] {
    return base::Fail(base::NewError("strconv.ParseInt: parsing " + quoted + ": invalid syntax"));
  };
  std::string_view digits = s;
  bool negative = false;
  // The sign is stripped by hand because from_chars into an unsigned type accepts neither '+' nor
  // '-'; an empty string or a bare sign is a syntax error.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative range reaches one further: -9223372036854775808 has magnitude max+1, which passes
  // this check.
  uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || magnitude > limit) {
    return base::Fail(
        base::NewError("strconv.ParseInt: parsing " + quoted + ": value out of range"));
  }
  // The subtraction is unsigned, so a magnitude of max+1 becomes the bit pattern of the int64
  // minimum instead of overflowing a signed negation.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

// A request gets id and method, a notification only method, and a reply id and result, because
// each member is written only when given; params and result are inserted as raw JSON text.
std::string encodeMessage(std::optional<int64_t> id, std::string_view method,
                          const std::optional<std::string>& params,
                          std::optional<std::string_view> result) {
  base::JsonWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0");
  if (id) w.Key("id").Int(*id);
  if (!method.empty()) w.Key("method").String(method);
  if (params) w.Key("params").Raw(*params);
  if (result) w.Key("result").Raw(*result);
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string RpcError::message() const { return fmt::format("lsp error {}: {}", code_, message_); }

// Any other error, including a failed connection, gives false, so callers treat it as a real
// failure rather than retrying.
bool isContentModified(const base::Error& err) {
  const RpcError* e = base::As<RpcError>(err);
  return e && e->code() == kContentModified;
}

// ---------------------------------------------------------------------------------------
// Frames

base::Status FrameReader::fill() {
  // Consumed bytes are dropped before each read, so buf_ holds only unread data plus at most one
  // new chunk.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // The buffer grows by a full chunk for the read and is cut back to what arrived; on error it
  // returns to its old size so no stale bytes look like data.
  size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto n = read_(ctx_, buf_.data() + old, kReadChunk);
  if (!n) {
    buf_.resize(old);
    return base::Fail(n.error());
  }
  buf_.resize(old + *n);
  // A zero-byte read is the end of the stream; bytes already buffered stay where they are.
  if (*n == 0) return base::Fail(base::ErrEOF());
  return {};
}

std::expected<std::string, base::Error> FrameReader::readLine() {
  // scanned is the offset from which the search for a line feed resumes, so bytes already searched
  // are not searched again after a refill.
  size_t scanned = pos_;
  while (true) {
    size_t lf = buf_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line = buf_.substr(pos_, lf + 1 - pos_);
      pos_ = lf + 1;
      return line;
    }
    // Only unread bytes count toward the limit; a line without a line feed past it fails instead
    // of buffering further.
    if (buf_.size() - pos_ > kMaxHeaderLine) {
      return base::Fail(base::NewError("header line longer than 65536 bytes"));
    }
    // fill erases the consumed prefix and resets pos_ to zero, so the resume point is kept
    // relative to pos_ across the call and made absolute again after it.
    scanned = buf_.size() - pos_;
    if (auto s = fill(); !s) return base::Fail(s.error());
    scanned += pos_;
  }
}

// Headers other than Content-Length are ignored, and a repeated Content-Length keeps the last
// value.
std::expected<std::string, base::Error> FrameReader::readFrame() {
  std::optional<int64_t> length;
  while (true) {
    auto line = readLine();
    if (!line) return base::Fail(line.error());
    std::string_view text = *line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) break;
    constexpr std::string_view kHeader = "Content-Length:";
    if (text.size() >= kHeader.size() && text.starts_with(kHeader)) {
      std::string_view rest = text.substr(kHeader.size());
      auto n = parseInt(base::TrimSpace(rest));
      if (!n) {
        return base::Fail(base::Wrap("bad Content-Length " + base::GoQuote(rest), n.error()));
      }
      length = *n;
    }
  }
  // A negative length gives the same error as a missing header.
  if (!length || *length < 0) return base::Fail(base::NewError("missing Content-Length header"));
  if (*length > kMaxFrameBytes) {
    return base::Fail(base::NewError(
        fmt::format("Content-Length {} exceeds the {}-byte frame cap", *length, kMaxFrameBytes)));
  }
  auto want = static_cast<size_t>(*length);
  std::string body;
  body.reserve(want);
  while (body.size() < want) {
    if (pos_ == buf_.size() && want - body.size() >= kReadChunk) {
      // A large body is read straight into place rather than through the line buffer.
      size_t have = body.size();
      body.resize(want);
      // The body is sized to the full length first and cut back to what actually arrived, so a
      // short read just loops again.
      auto n = read_(ctx_, body.data() + have, want - have);
      if (!n) return base::Fail(n.error());
      body.resize(have + *n);
      // End of stream before any body byte is plain EOF; after some bytes it is unexpected EOF, as
      // on the buffered path below.
      if (*n == 0) return base::Fail(have == 0 ? base::ErrEOF() : base::ErrUnexpectedEOF());
      continue;
    }
    if (pos_ == buf_.size()) {
      if (auto s = fill(); !s) {
        // fill reports EOF for an empty read; once part of the body has been taken that becomes
        // unexpected EOF.
        if (base::Is(s.error(), base::ErrorKind::kEOF) && !body.empty()) {
          return base::Fail(base::ErrUnexpectedEOF());
        }
        return base::Fail(s.error());
      }
    }
    // Takes at most the remaining length, so bytes past this frame stay buffered for the next
    // header.
    size_t take = std::min(want - body.size(), buf_.size() - pos_);
    body.append(buf_, pos_, take);
    pos_ += take;
  }
  return body;
}

// Returns false, and the frame is dropped, for a body that is not a JSON object or whose id,
// method, error code or error message wire's decoders reject.
bool decodeInMsg(std::string_view body, InMsg& out) {
  auto parsed = base::ParseJson(body);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& v = *parsed;
  int64_t id = 0;
  const nlohmann::json* idField = base::FindField(v, "id");
  if (!wire::decodeInt(idField, id)) return false;
  // A null id is accepted but left absent, so such a response matches no pending call.
  if (idField && !idField->is_null()) out.id = id;
  if (!wire::decodeString(base::FindField(v, "method"), out.method)) return false;
  if (const nlohmann::json* r = base::FindField(v, "result")) {
    // The result is serialised again compactly, with invalid UTF-8 replaced instead of thrown; a
    // null result stays present as the text null.
    out.result = r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // A null error member counts as no error.
  if (const nlohmann::json* e = base::FindField(v, "error"); e && !e->is_null()) {
    if (!e->is_object()) return false;
    int64_t code = 0;
    std::string message;
    if (!wire::decodeInt(base::FindField(*e, "code"), code) ||
        !wire::decodeString(base::FindField(*e, "message"), message)) {
      return false;
    }
    out.error.emplace(code, std::move(message));
  }
  if (const nlohmann::json* p = base::FindField(v, "params")) {
    out.params = p->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The connection

Conn::Conn(WriteFunc write, ReadFunc read, NotifyFunc onNotify, RequestFunc onRequest)
    : write_(std::move(write)),
      read_(std::move(read)),
      onNotify_(std::move(onNotify)),
      onRequest_(std::move(onRequest)) {
  // The reader has its own cancellable context, independent of any caller's, so only the
  // destructor stops it.
  std::tie(readerCtx_, stopReader_) = base::WithCancel(base::Context());
}

void Conn::start() {
  // A second call to start does not create a second reader.
  if (!reader_.joinable()) reader_ = std::jthread([this] { readLoop(); });
}

Conn::~Conn() {
  // Cancelling first makes a read blocked in the reader thread fail with the context's error, so
  // the join below can finish.
  stopReader_();
  if (reader_.joinable()) reader_.join();
}

base::Error Conn::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

base::Status Conn::writeFrame(const std::string& body) {
  std::lock_guard lock(writeMu_);
  // Header and body are two writes under one lock, so another thread's frame cannot land between
  // them.
  if (auto s = write_(fmt::format("Content-Length: {}\r\n\r\n", body.size())); !s) return s;
  return write_(body);
}

std::expected<std::string, base::Error> Conn::call(const base::Context& ctx,
                                                   std::string_view method,
                                                   const std::optional<std::string>& params) {
  // A one-slot channel holds exactly one answer, so deliver's TrySend never blocks the reader
  // thread.
  base::Channel<InMsg> slot(1);
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Ids start at 1 and are not reused within one connection.
    id = ++nextID_;
    pending_.emplace(id, slot);
    // On a connection that has already failed the slot is closed at once, so the receive below
    // returns without waiting and the call reports err().
    if (failed_) slot.Close();
  }
  // The id leaves pending_ on every return path, ctx ending included, so a late answer finds no
  // slot and is dropped.
  struct Unregister {
    Conn* c;
    int64_t id;
    ~Unregister() {
      std::lock_guard lock(c->mu_);
      c->pending_.erase(id);
    }
  } unregister{this, id};

  if (auto s = writeFrame(encodeMessage(id, method, params, std::nullopt)); !s) {
    return base::Fail(s.error());
  }
  auto got = slot.Recv(ctx);
  if (!got) return base::Fail(got.error());
  // A closed slot without a message means the connection failed, and its stored error is returned.
  if (!*got) return base::Fail(err());
  InMsg& msg = **got;
  if (msg.error) return base::Fail(base::MakeError<RpcError>(msg.error->first, msg.error->second));
  // A response with neither result nor error yields an empty string.
  return msg.result.value_or(std::string());
}

base::Status Conn::notify(std::string_view method, const std::optional<std::string>& params) {
  return writeFrame(encodeMessage(std::nullopt, method, params, std::nullopt));
}

base::Status Conn::reply(int64_t id, std::string_view result) {
  return writeFrame(encodeMessage(id, "", std::nullopt, result));
}

// Only the first failure is kept, so every caller sees the same error.
void Conn::fail(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (failed_) return;
  err_ = err;
  failed_ = true;
  for (auto& [id, slot] : pending_) slot.Close();
}

void Conn::deliver(InMsg msg) {
  // A message with a method is a server request (with id) or a notification (without) and never
  // reaches pending_; exceptions from the callbacks are logged so they do not end the reader.
  if (!msg.method.empty()) {
    try {
      if (msg.id) {
        if (onRequest_) onRequest_(*msg.id, msg.method, msg.params);
      } else if (onNotify_) {
        onNotify_(msg.method, msg.params);
      }
    } catch (const std::exception& e) {
      base::log::Warn("lsp: callback failed", {{"method", msg.method}, {"error", e.what()}});
    }
    return;
  }
  // A response without an id cannot be matched and is dropped.
  if (!msg.id) return;
  std::lock_guard lock(mu_);
  auto it = pending_.find(*msg.id);
  // A second answer to one request finds the slot full and is dropped.
  if (it != pending_.end()) it->second.TrySend(std::move(msg));
}

// A body that fails to decode drops only that frame; a frame error or an exception ends the loop
// and fails the connection.
void Conn::readLoop() {
  try {
    FrameReader reader(read_, readerCtx_);
    while (true) {
      auto body = reader.readFrame();
      if (!body) {
        fail(body.error());
        return;
      }
      InMsg msg;
      if (decodeInMsg(*body, msg)) deliver(std::move(msg));
    }
  } catch (const std::exception& e) {
    fail(base::NewError(std::string("lsp: reader failed: ") + e.what()));
  }
}

}  // namespace tarnwick::lsp
