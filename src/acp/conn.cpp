/*
 * Serves newline-delimited JSON-RPC 2.0 over an input and an output file descriptor. readLoop cuts
 * the input into lines of at most kMaxMessageBytes, and dispatch decodes each line into an
 * Inbound. Requests and notifications run on Tasks threads, and responses are matched by numeric
 * id to the channels that Request left in pending_. writeMu_ serializes all output lines. Serve
 * reads until end of input or cancellation, cancels, waits for every task, and then shutdown fails
 * the remaining requests with a closed error.
 */
#include "acp/conn.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <exception>

#include "base/json.h"
#include "base/json_raw.h"
#include "platform/terminal.h"

namespace tarnwick::acp {

namespace {

// A single read may end mid-line; the remainder waits in the line buffer.
constexpr size_t kReadBuffer = 64 << 10;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims only space, tab, CR and LF, so a CRLF-terminated line decodes like an LF one.
std::string_view trimLine(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII-only case folding: "ID" matches "id", other bytes must be equal, and different lengths
// fail at once.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One outgoing line: members in the fixed order, empty ones left out, raw values embedded
// compactly.
struct Outbound {
  std::string_view id, method, params, result;
  bool hasError = false;
  int64_t code = 0;
  std::string_view message;
};

// A view left empty omits its member. That is why writeError passes the literal "null" as id: it
// keeps "id":null in the answer rather than dropping id.
std::string encode(const Outbound& o) {
  base::JsonWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0");
  if (!o.id.empty()) w.Key("id").Raw(base::CompactRawJson(o.id));
  if (!o.method.empty()) w.Key("method").String(o.method);
  if (!o.params.empty()) w.Key("params").Raw(base::CompactRawJson(o.params));
  if (!o.result.empty()) w.Key("result").Raw(base::CompactRawJson(o.result));
  if (o.hasError) {
    w.Key("error").BeginObject().Key("code").Int(o.code).Key("message").String(o.message);
    w.EndObject();
  }
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

base::Error closedError() {
  return base::NewError("acp: connection closed", base::ErrorKind::kClosed);
}

// Encoded JSON handed in by a caller, checked before it is embedded in a line.
base::Status checkEncoded(std::string_view json, std::string_view what) {
  // An empty string passes and means the member is left out. Only a failed ValidJson pays for a
  // full parse, which supplies the message; if that parse succeeds anyway, "invalid JSON" is
  // reported.
  if (json.empty() || base::ValidJson(json)) return {};
  auto parsed = base::ParseJson(json);
  std::string why = parsed ? "invalid JSON" : parsed.error().message();
  return base::Fail(base::NewError(fmt::format("{}: {}", what, why)));
}

}  // namespace

base::Error NewRPCError(int64_t code, std::string message) {
  return base::MakeError<RPCError>(code, std::move(message));
}

// Counts and owns the handler threads. A finished thread is joined when the next task
// starts or in Wait, so a long connection keeps no dead threads around.
class Conn::Tasks {
 public:
  // Waiting here means no handler thread outlives the Tasks object its lambda captures.
  ~Tasks() { Wait(); }

  // Joining happens before mu_ is taken. The new thread locks mu_ after fn returns, which Go holds
  // until running_[id] is assigned, so the thread always finds its own entry. A thread cannot join
  // itself, so it parks its handle in finished_.
  void Go(std::function<void()> fn) {
    reap();
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    ++active_;
    running_[id] = std::thread([this, id, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      finished_.push_back(std::move(running_[id]));
      running_.erase(id);
      --active_;
      cv_.notify_all();
    });
  }

  // Joins happen after the lock is released, because finishing threads need mu_ to move themselves
  // into finished_.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0; });
    std::vector<std::thread> done = std::move(finished_);
    finished_.clear();
    lock.unlock();
    for (auto& t : done) t.join();
  }

 private:
  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      done.swap(finished_);
    }
    for (auto& t : done) t.join();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
  uint64_t next_ = 0;
  size_t active_ = 0;
};

// One decoded line. The views point into text, which the task serving it shares.
struct Conn::Inbound {
  // Shared so that the id, params and result views stay valid on the task thread after dispatch
  // returns.
  std::shared_ptr<const std::string> text;
  std::string_view id, params, result;
  std::string method;
  bool hasError = false;  // an error member that is not null
  std::string errorMessage;
};

namespace {

// Decodes a line into the inbound shape the way a record decoder fills a struct: members
// match their names ignoring ASCII case, the last one wins, unknown ones are ignored, and
// a member of the wrong type fails the whole line. False on failure.
bool decodeError(std::string_view raw, bool& has, std::string& message) {
  // A null error sets has to false. A non-object fails the line, and so does a non-null code that
  // is not an integer or a non-null message that is not a string. For example,
  // {"code":-1,"message":"x"} gives has true and message x, while {"code":"1"} fails.
  auto v = base::ParseJson(raw);
  if (!v) return false;
  if (v->is_null()) {
    has = false;
    return true;
  }
  if (!v->is_object()) return false;
  has = true;
  message.clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) continue;
    if (equalFold(it.key(), "code") && !it->is_number_integer()) return false;
    if (equalFold(it.key(), "message")) {
      if (!it->is_string()) return false;
      message = it->get<std::string>();
    }
  }
  return true;
}

}  // namespace

Conn::Conn(int in, int out) : in_(in), out_(out), tasks_(std::make_unique<Tasks>()) {}

Conn::~Conn() { tasks_->Wait(); }

void Conn::Handle(std::string method, RequestHandler handler) {
  reqH_[std::move(method)] = std::move(handler);
}

void Conn::HandleNotify(std::string method, NotificationHandler handler) {
  notH_[std::move(method)] = std::move(handler);
}

// ctx is cancelled before waiting, so handlers watching it see it done. Only after every task has
// finished does shutdown fail the pending requests and refuse new ones.
base::Status Conn::Serve(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  base::Status st = readLoop(ctx);
  cancel();
  tasks_->Wait();
  shutdown();
  return st;
}

base::Status Conn::readLoop(const base::Context& ctx) {
  // Cancellation wakes the pipe, which interrupts a WaitReadable blocked on in_. If the pipe could
  // not be made, -1 is passed and only input ends the wait.
  auto wake = std::make_shared<platform::WakePipe>();
  base::ScopedCallback onDone(ctx, [wake] { wake->Wake(); });
  std::string buf(kReadBuffer, '\0');
  std::string line;
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto ready = platform::WaitReadable(in_, wake->Ok() ? wake->Fd() : -1, -1, -1);
    if (!ready) return base::Fail(ready.error());
    // Checked again because the wake pipe, not input, may be what ended the wait.
    if (ctx.Done()) return base::Fail(ctx.Err());
    ssize_t n = ::read(in_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::Fail(base::NewError(fmt::format("read: {}", std::strerror(errno))));
    }
    // End of input: a final line without a newline is still dispatched unless it is blank, and
    // Serve then returns success.
    if (n == 0) {
      if (line.size() > kMaxMessageBytes) {
        return base::Fail(base::NewError("acp: message exceeds size limit"));
      }
      if (!trimLine(line).empty()) dispatch(ctx, std::move(line));
      return {};
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      // take includes the newline, so the limit counts it. A line of exactly kMaxMessageBytes
      // bytes including its LF passes; one more byte fails the whole connection.
      size_t lf = chunk.find('\n');
      size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
      if (line.size() + take > kMaxMessageBytes) {
        return base::Fail(base::NewError("acp: message exceeds size limit"));
      }
      line.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (lf == std::string_view::npos) break;
      // Blank lines are skipped without an answer. clear gives the moved-from buffer a known empty
      // state.
      if (!trimLine(line).empty()) dispatch(ctx, std::move(line));
      line.clear();
      if (ctx.Done()) return base::Fail(ctx.Err());
    }
  }
}

void Conn::dispatch(const base::Context& ctx, std::string line) {
  auto in = std::make_shared<Inbound>();
  in->text = std::make_shared<const std::string>(std::move(line));
  std::string_view text = trimLine(*in->text);
  // The literal null decodes to an empty message and later draws an invalid-request answer. Any
  // other non-object, for example [1], gets a parse error with id null.
  bool ok = base::ValidJson(text);
  if (ok && text.front() != '{') {
    // null reads as an empty message; every other non-object fails to decode.
    if (text != "null") ok = false;
  }
  if (ok) {
    // Later duplicates overwrite earlier ones, and unknown members are ignored. id, params and
    // result stay as raw views. method must be a string or null.
    for (const base::RawMember& m : base::JsonRawMembers(text)) {
      if (equalFold(m.name, "id")) {
        in->id = m.raw;
      } else if (equalFold(m.name, "params")) {
        in->params = m.raw;
      } else if (equalFold(m.name, "result")) {
        in->result = m.raw;
      } else if (equalFold(m.name, "method")) {
        if (m.raw == "null") continue;
        if (m.raw.empty() || m.raw.front() != '"') {
          ok = false;
          break;
        }
        in->method = base::JsonUnquote(m.raw);
      } else if (equalFold(m.name, "error")) {
        if (!decodeError(m.raw, in->hasError, in->errorMessage)) {
          ok = false;
          break;
        }
      }
    }
  }
  if (!ok) {
    writeError("null", kParseError, "parse error");
    return;
  }
  // A raw "id":null still counts as an id, so such a line with a method is served as a request.
  if (!in->method.empty() && !in->id.empty()) {
    tasks_->Go([this, ctx, in] { serveRequest(ctx, *in); });
  } else if (!in->method.empty()) {
    auto h = notH_.find(in->method);
    if (h == notH_.end()) return;
    // Copied so the task never reads notH_.
    NotificationHandler fn = h->second;
    tasks_->Go([ctx, in, fn] {
      try {
        fn(ctx, in->params);
      } catch (const std::exception&) {
        // A notification has nobody to answer; the connection goes on.
      }
    });
  } else if (!in->id.empty()) {
    resolve(*in);
  } else {
    writeError("null", kInvalidRequest, "invalid request");
  }
}

// An unknown method gets -32601 with its name. Exceptions become internal errors. An RPCError
// keeps its code, and any other error is sent as kInternalError. An empty result is sent as null.
void Conn::serveRequest(const base::Context& ctx, const Inbound& in) {
  auto h = reqH_.find(in.method);
  if (h == reqH_.end()) {
    writeError(in.id, kMethodNotFound, "method not found: " + in.method);
    return;
  }
  std::expected<std::string, base::Error> res;
  try {
    res = h->second(ctx, in.params);
  } catch (const std::exception& e) {
    res = base::Fail(base::NewError(std::string("internal error: ") + e.what()));
  }
  if (!res) {
    const RPCError* rpc = base::As<RPCError>(res.error());
    writeError(in.id, rpc ? rpc->Code() : kInternalError, res.error().message());
    return;
  }
  if (auto st = checkEncoded(*res, "marshal result"); !st) {
    writeError(in.id, kInternalError, st.error().message());
    return;
  }
  Outbound o;
  o.id = in.id;
  o.result = res->empty() ? std::string_view("null") : std::string_view(*res);
  writeLine(encode(o));
}

void Conn::resolve(const Inbound& in) {
  int64_t id = 0;
  // Only a whole decimal integer matches. For example, 12 finds request 12, but "12" or 12.0 is
  // dropped silently, as is an unknown or already answered id.
  auto [end, ec] = std::from_chars(in.id.data(), in.id.data() + in.id.size(), id, 10);
  if (ec != std::errc() || end != in.id.data() + in.id.size()) return;
  base::Channel<Reply> reply;
  {
    std::lock_guard lock(pendingMu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    reply = it->second;
    // Erased under the lock, so a second response with the same id finds nothing.
    pending_.erase(it);
  }
  Reply r;
  if (in.hasError) {
    // Only the message is kept; the peer's error code is dropped.
    r.err = base::NewError(in.errorMessage);
  } else {
    r.result = std::string(in.result);
  }
  reply.TrySend(std::move(r));
}

void Conn::writeError(std::string_view id, int64_t code, std::string_view message) {
  Outbound o;
  o.id = id;
  o.hasError = true;
  o.code = code;
  o.message = message;
  writeLine(encode(o));
}

void Conn::writeLine(const std::string& line) {
  // Keeps lines from concurrent tasks from interleaving on out_.
  std::lock_guard lock(writeMu_);
  // A response that cannot be written has nobody to report to.
  (void)platform::WriteAll(out_, line);
}

base::Status Conn::Notify(std::string_view method, std::string_view params) {
  if (auto st = checkEncoded(params, "acp: encode params"); !st) return st;
  Outbound o;
  o.method = method;
  o.params = params;
  std::string line = encode(o);
  std::lock_guard lock(writeMu_);
  return platform::WriteAll(out_, line);
}

std::expected<std::string, base::Error> Conn::Request(const base::Context& ctx,
                                                      std::string_view method,
                                                      std::string_view params) {
  if (auto st = checkEncoded(params, "acp: encode params"); !st) return base::Fail(st.error());
  // The entry is registered before the line is written, so even an immediate response finds it.
  int64_t id = ++nextID_;
  base::Channel<Reply> reply(1);
  {
    std::lock_guard lock(pendingMu_);
    // Checked under the same lock that shutdown uses to set closed_, so a Request made after
    // shutdown fails at once instead of waiting with nobody to answer it.
    if (closed_) return base::Fail(closedError());
    pending_.emplace(id, reply);
  }
  // Removes the entry on every return path, including a failed write or a cancelled wait, so a
  // late reply is dropped by resolve.
  struct Forget {
    Conn* c;
    int64_t id;
    ~Forget() {
      std::lock_guard lock(c->pendingMu_);
      c->pending_.erase(id);
    }
  } forget{this, id};
  std::string idText = std::to_string(id);
  Outbound o;
  o.id = idText;
  o.method = method;
  o.params = params;
  std::string line = encode(o);
  {
    std::lock_guard lock(writeMu_);
    if (auto st = platform::WriteAll(out_, line); !st) return base::Fail(st.error());
  }
  auto got = reply.Recv(ctx);
  if (!got) return base::Fail(got.error());
  // An empty value is treated as a closed connection.
  if (!*got) return base::Fail(closedError());
  if ((*got)->err) return base::Fail((*got)->err);
  return std::move((*got)->result);
}

// Runs its work only once. The map is taken out under the lock, and the closed errors are sent
// after the lock is released.
void Conn::shutdown() {
  std::map<int64_t, base::Channel<Reply>> pending;
  {
    std::lock_guard lock(pendingMu_);
    if (closed_) return;
    closed_ = true;
    pending.swap(pending_);
  }
  for (auto& [id, reply] : pending) reply.TrySend(Reply{{}, closedError()});
}

}  // namespace tarnwick::acp
