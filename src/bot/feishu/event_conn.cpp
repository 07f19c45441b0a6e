/*
 * Runs the long-lived event connection. Start loops over connectWithRetries, which fetches an
 * address from the endpoint over HTTP and dials it; serve then reads binary frames on the caller's
 * thread while a second thread sends pings. Data frames go through the per-connection Reassembler
 * and, once whole, to OnEvent, after which the frame is sent back as an acknowledgement; pong
 * control frames carry settings that update the shared ClientConfig. cfg_, closed_, cancel_ and
 * configChanged_ are shared between threads under mu_. Reconnection waits follow the platform's
 * interval and jitter, raised to a doubling floor by ReconnectFloor.
 */
#include "bot/feishu/event_conn.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "bot/feishu/api.h"
#include "base/text.h"
#include "bot/feishu/content.h"

namespace tarnwick::bot::feishu {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kEndpointPath = "/callback/ws/endpoint";
// The endpoint's answer when the platform asks the client to try again later.
constexpr int64_t kCodeRetryLater = 1000040343;

// Accepts only a complete decimal integer: "12" parses, while "12a", "" and values beyond int64
// give nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

base::Error connError(std::string_view what) { return base::NewError("feishu sdk websocket: " + std::string(what)); }

// The platform's settings in seconds as a wait, held to a day so that no value it sends
// can overflow the clock's arithmetic.
std::chrono::milliseconds secondsSetting(int64_t seconds) {
  // Negative settings become zero; e.g. 90 gives 90 s and 1000000000 gives 86400 s.
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, 24 * 3600));
}

}  // namespace

// The wait is the larger of the scheduled wait and the floor; the floor then doubles, capped at
// the interval (at least 1 s). With a 5 s interval and no jitter the waits run 1 s, 2 s, 4 s, 5 s,
// 5 s.
ReconnectFloor::Wait ReconnectFloor::Next(Wait scheduled, Wait interval) {
  const Wait wait = std::max(scheduled, floor_);
  floor_ = std::min(floor_ * 2, std::max(interval, kMinReconnectWait));
  return wait;
}

int32_t ServiceIDOf(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view query = url.substr(q + 1);
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    if (kv.starts_with("service_id=")) {
      // 11 is the length of "service_id=".
      auto v = parseInt(kv.substr(11));
      return v ? static_cast<int32_t>(*v) : 0;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return 0;
}

/// The state of one connection: the socket, its service id, and the event pieces that
/// arrived on it (pieces never carry over to the next connection).
struct EventClient::Conn {
  // Shared by the reader and the ping thread; serve closes it once both have stopped.
  std::shared_ptr<wsclient::Conn> ws;
  int32_t service = 0;
  // Starts empty for each connection, since a Conn lives only within one serve call.
  Reassembler pieces;
};

EventClient::EventClient(EventClientOptions opts) : opts_(std::move(opts)) {}

// Returns a copy taken under the lock, so callers see the four settings as one consistent set.
ClientConfig EventClient::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void EventClient::reportError(const base::Error& e) {
  if (opts_.OnError) opts_.OnError(e);
}

// Marks the client closed and cancels the running Start's context outside the lock. Before Start
// there is no cancel function yet, and the closed flag makes a later Start return at once.
void EventClient::Close() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
}

// Updates only the fields present as integers and leaves the others as they were; anything that is
// not an object, such as a pong payload that failed to parse, is ignored. The wake callback
// cancels the ping loop's wait, and it is called after the lock is released.
void EventClient::applyConfig(const Json& j) {
  if (!j.is_object()) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    auto take = [&](const char* key, int64_t& field) {
      if (auto it = j.find(key); it != j.end() && it->is_number_integer()) field = it->get<int64_t>();
    };
    take("PingInterval", cfg_.PingInterval);
    take("ReconnectCount", cfg_.ReconnectCount);
    take("ReconnectInterval", cfg_.ReconnectInterval);
    take("ReconnectNonce", cfg_.ReconnectNonce);
    wake = configChanged_;
  }
  if (wake) wake();
}

base::Status EventClient::sleepFor(const base::Context& ctx, std::chrono::milliseconds d) {
  return opts_.Clock->SleepUntil(ctx, opts_.Clock->Now() + d);
}

// Posts the app credentials as JSON and reads at most kMaxAnswer bytes of the answer. A transport
// or read error is retryable; a nonzero code is fatal unless it is kCodeRetryLater, so a refused
// login ends Start instead of looping. The answer's ClientConfig, if any, is applied before
// returning.
std::expected<EventClient::Endpoint, EventClient::ConnectError> EventClient::fetchEndpoint(
    const base::Context& ctx) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = opts_.BaseURL + std::string(kEndpointPath);
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.headers.Set("locale", "zh");
  req.body = Json{{"AppID", opts_.AppID}, {"AppSecret", opts_.AppSecret}}.dump(-1, ' ', false,
                                                                              Json::error_handler_t::replace);
  // The timeout covers both the request and reading the body; cancel is called on every path once
  // the response is done with.
  auto [tctx, cancel] = base::WithTimeout(ctx, opts_.RequestTimeout);
  auto resp = opts_.HTTP->Do(tctx, req);
  if (!resp) {
    cancel();
    return std::unexpected(ConnectError{base::Wrap("feishu sdk websocket: endpoint", resp.error())});
  }
  auto text = ReadBounded(**resp, kMaxAnswer);
  int status = (*resp)->Status();
  (*resp)->Close();
  cancel();
  if (!text) return std::unexpected(ConnectError{base::Wrap("feishu sdk websocket: endpoint", text.error())});
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("code") || !j["code"].is_number_integer()) {
    return std::unexpected(
        ConnectError{connError(fmt::format("endpoint: unexpected answer (HTTP status {})", status))});
  }
  int64_t code = j["code"].get<int64_t>();
  if (code != 0) {
    std::string msg = j.value("msg", "");
    return std::unexpected(ConnectError{connError("endpoint: " + feishuCodeError(code, msg)),
                                        code != kCodeRetryLater});
  }
  // A missing or non-object data field is treated as empty, which then fails for the missing URL.
  const Json& data = j.contains("data") && j["data"].is_object() ? j["data"] : Json::object();
  Endpoint ep;
  if (auto u = data.find("URL"); u != data.end() && u->is_string()) ep.URL = u->get<std::string>();
  if (ep.URL.empty()) return std::unexpected(ConnectError{connError("endpoint: no address in answer")});
  if (auto c = data.find("ClientConfig"); c != data.end()) applyConfig(*c);
  return ep;
}

// Dials the fetched address with the event size limit as the read limit, and returns the socket
// with the service id parsed from that same address.
std::expected<std::pair<std::shared_ptr<wsclient::Conn>, int32_t>, EventClient::ConnectError>
EventClient::connectOnce(const base::Context& ctx) {
  auto ep = fetchEndpoint(ctx);
  if (!ep) return std::unexpected(ep.error());
  wsclient::DialOptions dial;
  dial.ReadLimit = kMaxEventBytes;
  dial.CAFile = opts_.CAFile;
  auto ws = wsclient::Dial(ctx, ep->URL, {}, dial);
  if (!ws) return std::unexpected(ConnectError{base::Wrap("feishu sdk websocket: dial", ws.error())});
  return std::make_pair(*ws, ServiceIDOf(ep->URL));
}

// Tries until a connection succeeds, the context ends, an error is fatal, or ReconnectCount tries
// have been made (negative means no limit). Each failure is reported, then waits ReconnectInterval
// raised to the backoff floor. E.g. with ReconnectCount 3, the third failure returns "gave up
// after 3 tries" without a further wait.
std::expected<std::pair<std::shared_ptr<wsclient::Conn>, int32_t>, base::Error>
EventClient::connectWithRetries(const base::Context& ctx, ReconnectFloor& backoff) {
  for (int64_t tries = 1;; ++tries) {
    auto c = connectOnce(ctx);
    if (c) return *c;
    // A failure that comes with an ended context is returned as the context's error and is not
    // reported.
    if (ctx.Done()) return base::Fail(ctx.Err());
    reportError(c.error().err);
    if (c.error().fatal) return base::Fail(c.error().err);
    ClientConfig cfg = Config();
    if (cfg.ReconnectCount >= 0 && tries >= cfg.ReconnectCount) {
      return base::Fail(connError(fmt::format("gave up after {} tries", tries)));
    }
    const auto interval = secondsSetting(cfg.ReconnectInterval);
    if (auto s = sleepFor(ctx, backoff.Next(interval, interval)); !s) return base::Fail(s.error());
  }
}

// Registers its cancel function under the lock so that Close can stop it; a Close that came first
// makes Start return without connecting.
base::Status EventClient::Start(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      cancel();
      return {};
    }
    cancel_ = cancel;
  }
  bool connected = false;
  std::mt19937_64 rng(std::random_device{}());
  ReconnectFloor backoff;
  for (;;) {
    auto c = connectWithRetries(ctx, backoff);
    if (!c) {
      // An ended context, including one ended by Close, is a normal stop; any other failure is
      // returned as the error.
      bool ended = ctx.Done();
      cancel();
      if (ended) return {};
      return base::Fail(c.error());
    }
    const auto up = opts_.Clock->Now();
    // OnConnected fires for the first connection of this Start, OnReconnected for each later one.
    auto& notify = connected ? opts_.OnReconnected : opts_.OnConnected;
    if (notify) notify();
    connected = true;
    // Blocks until the socket fails or ctx ends.
    serve(ctx, c->first, c->second);
    if (ctx.Done()) return {};
    if (opts_.OnReconnecting) opts_.OnReconnecting();
    const ClientConfig cfg = Config();
    const auto interval = secondsSetting(cfg.ReconnectInterval);
    // A connection that held for a whole interval was a working one: the floor starts over.
    if (opts_.Clock->Now() - up >= std::max(interval, kMinReconnectWait)) backoff.Reset();
    // The platform's jitter spreads reconnections; the floor bounds them when it is 0.
    std::chrono::milliseconds jitter{0};
    // The jitter is uniform in [0, nonce) milliseconds; e.g. a 30 s nonce gives 0 to 29999 ms,
    // which the floor then raises to at least its current value.
    if (const auto nonce = secondsSetting(cfg.ReconnectNonce); nonce.count() > 0) {
      jitter = std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, nonce.count() - 1)(rng));
    }
    // After a dropped connection the scheduled wait is only the jitter, not the interval; a failed
    // sleep ends Start with no error.
    if (!sleepFor(ctx, backoff.Next(jitter, interval))) return {};
  }
}

// Runs the reader on this thread and pingLoop on another, both using c by reference, so the join
// must come before c goes out of scope. Cancelling the child context stops the pinger. Non-binary
// messages are ignored, and any read failure ends the connection.
void EventClient::serve(const base::Context& parent, std::shared_ptr<wsclient::Conn> ws, int32_t service) {
  auto [ctx, cancel] = base::WithCancel(parent);
  Conn c{ws, service, Reassembler(opts_.Clock)};
  std::thread pinger([&] { pingLoop(ctx, c); });
  for (;;) {
    auto msg = ws->Read(ctx);
    if (!msg) break;
    if (msg->Type == wsclient::MessageType::kBinary) handleFrame(ctx, c, msg->Data);
  }
  cancel();
  pinger.join();
  ws->Close();
}

// Sends a ping PingInterval seconds after the previous one. The wait context is published as
// configChanged_ so that applyConfig can cut the wait short; an interrupted wait loops to
// recompute the deadline from the new interval instead of pinging. A failed write ends the loop.
void EventClient::pingLoop(const base::Context& ctx, Conn& c) {
  auto last = opts_.Clock->Now();
  while (!ctx.Done()) {
    // A pong with a new interval ends the current wait so the next ping follows it.
    auto [waitCtx, wake] = base::WithCancel(ctx);
    {
      std::lock_guard lock(mu_);
      configChanged_ = wake;
    }
    // A PingInterval of 0 or less pings every second.
    auto due = last + std::chrono::seconds(std::max<int64_t>(Config().PingInterval, 1));
    auto slept = opts_.Clock->SleepUntil(waitCtx, due);
    {
      std::lock_guard lock(mu_);
      configChanged_ = nullptr;
    }
    // Releases the wait context in every case, not only when it was woken.
    wake();
    if (ctx.Done()) return;
    if (!slept) continue;
    Frame ping;
    ping.Service = c.service;
    ping.Method = kMethodControl;
    ping.SetHeader("type", "ping");
    last = opts_.Clock->Now();
    if (!c.ws->Write(ctx, wsclient::MessageType::kBinary, EncodeFrame(ping))) return;
  }
}

// Undecodable frames are reported and dropped; frames with any other method are ignored.
void EventClient::handleFrame(const base::Context& ctx, Conn& c, std::string_view data) {
  auto f = DecodeFrame(data);
  if (!f) {
    reportError(f.error());
    return;
  }
  if (f->Method == kMethodControl) {
    handleControl(c, *f);
  } else if (f->Method == kMethodData) {
    handleData(ctx, c, std::move(*f));
  }
}

// Only pongs with a payload carry settings; invalid JSON parses to a discarded value, which
// applyConfig ignores.
void EventClient::handleControl(Conn&, const Frame& f) {
  if (f.Header("type") != "pong" || f.Payload.empty()) return;
  applyConfig(Json::parse(f.Payload, nullptr, false));
}

// Missing sum and seq headers mean a single, unsplit piece. The valid ranges are 1 <= sum <= 64
// and 0 <= seq < sum.
std::expected<std::optional<std::string>, base::Error> Reassembler::Add(const Frame& f) {
  std::string sumText = f.Header("sum"), seqText = f.Header("seq");
  auto sum = parseInt(sumText.empty() ? "1" : sumText);
  auto seq = parseInt(seqText.empty() ? "0" : seqText);
  if (!sum || !seq || *sum < 1 || *sum > kMaxPieces || *seq < 0 || *seq >= *sum) {
    return base::Fail(connError(fmt::format("event piece out of range (sum {}, seq {})", base::GoQuote(sumText), base::GoQuote(seqText))));
  }
  // A single piece bypasses the table entirely, so it needs no message id.
  if (*sum == 1) return std::optional<std::string>(f.Payload);
  auto now = clock_->Now();
  // Drops unfinished events whose first piece arrived kPieceTTL or more ago, before looking this
  // one up.
  std::erase_if(partial_, [&](const auto& kv) { return now - kv.second.first >= kPieceTTL; });
  std::string id = f.Header("message_id");
  auto it = partial_.find(id);
  if (it == partial_.end()) {
    // When the table is full, the event whose first piece is oldest is evicted to make room.
    if (partial_.size() >= kMaxUnfinished) {
      partial_.erase(std::min_element(partial_.begin(), partial_.end(), [](const auto& a, const auto& b) {
        return a.second.first < b.second.first;
      }));
    }
    Partial p;
    p.pieces.resize(static_cast<size_t>(*sum));
    p.first = now;
    it = partial_.emplace(id, std::move(p)).first;
  }
  Partial& p = it->second;
  // A piece claiming a different sum for the same id discards everything gathered for that id.
  if (p.pieces.size() != static_cast<size_t>(*sum)) {
    partial_.erase(it);
    return base::Fail(connError("event piece count changed"));
  }
  auto& slot = p.pieces[static_cast<size_t>(*seq)];
  // A repeated piece replaces the earlier one: its bytes are subtracted and the piece count stays,
  // so duplicates never complete an event early.
  if (slot) {
    p.bytes -= slot->size();
  } else {
    ++p.have;
  }
  p.bytes += f.Payload.size();
  slot = f.Payload;
  // The limit covers all pieces together; e.g. two 3 MiB pieces fail on the second, and the
  // event's pieces are dropped.
  if (p.bytes > kMaxEventBytes) {
    partial_.erase(it);
    return base::Fail(connError("event larger than 4 MiB"));
  }
  // E.g. with sum 3, pieces 2 and 0 give nullopt; piece 1 then completes the event, joined in seq
  // order, not arrival order.
  if (p.have < *sum) return std::optional<std::string>();
  std::string whole;
  whole.reserve(p.bytes);
  for (auto& piece : p.pieces) whole += *piece;
  partial_.erase(it);
  return std::optional<std::string>(std::move(whole));
}

// The frame keeps its SeqID, headers and other fields, so the acknowledgement matches the frame it
// answers.
Frame AckFrame(Frame f, int code, std::chrono::milliseconds took) {
  f.SetHeader("biz_rt", std::to_string(took.count()));
  f.Payload = fmt::format("{{\"code\":{}}}", code);
  return f;
}

// Only the frame carrying the last piece is acknowledged: 200, or 500 when OnEvent fails; types
// other than "event" are acknowledged 200 without being handled. A piece that errs or leaves the
// event unfinished gets no acknowledgement.
void EventClient::handleData(const base::Context& ctx, Conn& c, Frame f) {
  auto started = opts_.Clock->Now();
  std::string type = f.Header("type");
  auto whole = c.pieces.Add(f);
  if (!whole) {
    reportError(whole.error());
    return;
  }
  if (!*whole) return;
  int code = 200;
  if (type == "event" && opts_.OnEvent) {
    if (!opts_.OnEvent(**whole)) code = 500;
  }
  acknowledge(ctx, c, std::move(f), code, started);
}

// The reported time runs from the frame's arrival to now, in whole milliseconds.
void EventClient::acknowledge(const base::Context& ctx, Conn& c, Frame f, int code,
                              base::TimeSource::TimePoint started) {
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.Clock->Now() - started);
  (void)c.ws->Write(ctx, wsclient::MessageType::kBinary, EncodeFrame(AckFrame(std::move(f), code, took)));
}

}  // namespace tarnwick::bot::feishu
