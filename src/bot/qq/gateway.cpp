// The gateway connection of the QQ adapter: one websocket at a time, identified afresh on
// every connection, kept alive by heartbeats and watched for silence on the adapter's clock.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <optional>

#include "base/json.h"
#include "base/json_fast.h"
#include "base/log.h"
#include "bot/qq/adapter.h"

namespace tarnwick::bot::qq {

using base::Error;
using base::Fail;
using base::TimeSource;
using nlohmann::json;

namespace {

constexpr auto kRetryPause = std::chrono::seconds(5);
// The hello and the ready payload must each arrive within this long.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// Silence for this many heartbeat intervals means the connection is dead: the platform
// answers every heartbeat, so a live one always sends something.
constexpr int kSilentIntervals = 3;
constexpr int kOpDispatch = 0, kOpHeartbeat = 1, kOpIdentify = 2, kOpReconnect = 7, kOpHello = 10;
constexpr int64_t kIntents = 100668931;
constexpr int64_t kMaxHeartbeatMs = 3600 * 1000;
// A larger gateway message fails the connection rather than growing without end.
constexpr size_t kMaxFrameBytes = 4 << 20;

// One gateway frame as received.
struct Payload {
  int64_t op = 0;
  json body;  // the whole frame; "d" points into it
  const json* d = nullptr;
  int64_t s = 0;
  std::string t;
};

std::expected<Payload, Error> decodePayload(const std::string& data) {
  auto parsed = base::ParseJson(data);
  if (!parsed) return Fail(parsed.error());
  Payload p;
  p.body = std::move(*parsed);
  if (!p.body.is_object()) return Fail(base::NewError("gateway payload is not a JSON object"));
  auto field = [&](const char* key) -> const json* {
    auto it = p.body.find(key);
    return it == p.body.end() || it->is_null() ? nullptr : &*it;
  };
  const json* op = field("op");
  const json* s = field("s");
  const json* t = field("t");
  if ((op && !op->is_number_integer()) || (s && !s->is_number_integer()) ||
      (t && !t->is_string())) {
    return Fail(base::NewError("gateway payload: \"op\", \"s\" or \"t\" has the wrong type"));
  }
  if (op) p.op = op->get<int64_t>();
  if (s) p.s = s->get<int64_t>();
  if (t) p.t = t->get<std::string>();
  if (auto it = p.body.find("d"); it != p.body.end()) p.d = &*it;
  return p;
}

// A dispatch frame read by the fast reader.
struct FastDispatch {
  int64_t s = 0;
  std::string t;
  QQAdapter::DispatchEvent ev;
};

// Message dispatches are nearly all the gateway's traffic, so they are read with simdjson.
// Only a dispatch whose every member read has the kind the strict reader wants is taken
// here; anything else, every other op included, goes to the strict reader, whose result
// and errors stand.
std::optional<FastDispatch> fastDispatch(std::string_view data) {
  using simdjson::dom::element_type;
  base::FastJsonParser parser;
  simdjson::dom::element doc;
  simdjson::dom::object frame, d;
  if (!parser.get() || parser.get()->parse(data.data(), data.size()).get(doc) || doc.get(frame)) {
    return std::nullopt;
  }
  auto [op, s, t, dv] =
      base::LastMembers(frame, std::array<std::string_view, 4>{"op", "s", "t", "d"});
  FastDispatch out;
  int64_t opValue = -1;
  std::string_view type;
  if (!base::IntMember(op, opValue) || opValue != kOpDispatch || !base::IntMember(s, out.s) ||
      !base::TextMember(t, type) || !dv || dv->get(d)) {
    return std::nullopt;
  }
  out.t = type;
  auto [id, content, channel, guild, group, author] = base::LastMembers(
      d, std::array<std::string_view, 6>{"id", "content", "channel_id", "guild_id",
                                         "group_openid", "author"});
  std::string_view text[5];
  if (!base::TextMember(id, text[0]) || !base::TextMember(content, text[1]) ||
      !base::TextMember(channel, text[2]) || !base::TextMember(guild, text[3]) ||
      !base::TextMember(group, text[4])) {
    return std::nullopt;
  }
  auto& ev = out.ev;
  ev.id = text[0];
  ev.content = text[1];
  ev.channelID = text[2];
  ev.guildID = text[3];
  ev.groupOpenID = text[4];
  if (base::AbsentMember(author)) return out;
  simdjson::dom::object who;
  if (author->get(who)) return std::nullopt;
  auto [authorID, name, bot] =
      base::LastMembers(who, std::array<std::string_view, 3>{"id", "username", "bot"});
  std::string_view idText, nameText;
  if (!base::TextMember(authorID, idText) || !base::TextMember(name, nameText)) return std::nullopt;
  if (!base::AbsentMember(bot)) {
    if (bot->type() != element_type::BOOL) return std::nullopt;
    ev.authorBot = bot->get_bool().value_unsafe();
  }
  ev.authorID = idText;
  ev.authorName = nameText;
  return out;
}

std::string gatewayURL(const std::string& apiBase) {
  std::string_view base = apiBase;
  if (base.starts_with("https://")) return "wss://" + std::string(base.substr(8)) + "/websocket";
  if (base.starts_with("http://")) return "ws://" + std::string(base.substr(7)) + "/websocket";
  return std::string(base) + "/websocket";
}

std::string identifyData(const std::string& token) {
  base::JsonWriter w(false);
  w.BeginObject().Key("token").String("QQBot " + token).Key("intents").Int(kIntents);
  w.Key("shard").BeginArray().Int(0).Int(1).EndArray();
  w.Key("properties").BeginObject().Key("$os").String("linux").Key("$browser").String("tarnwick");
  w.Key("$device").String("tarnwick-bot").EndObject();
  w.EndObject();
  return w.Take();
}

// The ready payload's "session_id".
std::expected<std::string, Error> sessionOf(const json* d) {
  if (!d) return Fail(base::NewError("unexpected end of JSON input"));
  if (d->is_null()) return std::string();
  if (!d->is_object()) return Fail(base::NewError("ready payload is not an object"));
  auto it = d->find("session_id");
  if (it == d->end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(base::NewError("\"session_id\" is not a string"));
  return it->get<std::string>();
}

int64_t ticks(TimeSource::TimePoint t) { return t.time_since_epoch().count(); }
TimeSource::TimePoint fromTicks(int64_t n) {
  return TimeSource::TimePoint(TimeSource::Duration(n));
}

// Closes the connection once the clock passes the deadline, unless it is destroyed first.
// The deadline only moves later, so one sleep at a time is enough.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<TimeSource> clock, std::shared_ptr<wsclient::Conn> conn,
           TimeSource::TimePoint deadline)
      : deadline_(ticks(deadline)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, clock, conn, ctx] {
      try {
        watch(*clock, *conn, ctx);
      } catch (const std::exception&) {
        // A watchdog that cannot wait gives the connection up rather than let it hang.
        fired_ = true;
        conn->Close();
      }
    });
  }
  ~Watchdog() {
    cancel_();
    thread_.join();
  }
  void MoveTo(TimeSource::TimePoint deadline) { deadline_ = ticks(deadline); }
  bool Fired() const { return fired_.load(); }

 private:
  void watch(TimeSource& clock, wsclient::Conn& conn, const base::Context& ctx) {
    for (;;) {
      if (!clock.SleepUntil(ctx, fromTicks(deadline_.load()))) return;
      if (ticks(clock.Now()) >= deadline_.load()) {
        fired_ = true;
        conn.Close();
        return;
      }
    }
  }

  std::atomic<int64_t> deadline_;
  std::atomic<bool> fired_{false};
  base::CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace

/// One live gateway connection.
struct QQAdapter::Connection {
  std::shared_ptr<wsclient::Conn> conn;
  std::string token;
  int64_t heartbeatMs = 0;
  std::string sessionID;
  std::atomic<int64_t> lastSeq{0};
  // When a frame last arrived, and when the handshake ended, in clock ticks.
  std::atomic<int64_t> lastHeard{0};
  TimeSource::TimePoint handshakeDone{};
  std::atomic<bool> wentSilent{false};
  std::mutex mu;  // serialises writes

  base::Status send(int op, std::string_view d) {
    std::lock_guard lock(mu);
    return conn->Write(base::Context::Background(), wsclient::MessageType::kText,
                       fmt::format("{{\"op\":{},\"d\":{}}}", op, d));
  }
};

void QQAdapter::pause() { (void)clock_->SleepUntil(life_, clock_->Now() + kRetryPause); }

void QQAdapter::gatewayLoop(base::Context ctx) {
  while (!ctx.Done()) {
    auto token = getAccessToken(ctx);
    if (!token) {
      if (ctx.Done()) return;
      logger_.Error("get access token failed", {base::log::Err(token.error())});
      pause();
      continue;
    }
    auto done = connectGateway(ctx, *token);
    if (done || ctx.Done()) continue;
    logger_.Error("gateway connection failed", {base::log::Err(done.error())});
    pause();
  }
}

base::Status QQAdapter::connectGateway(const base::Context& ctx, const std::string& token) {
  auto dialed = clock_->Now();
  std::string url = gatewayURL(apiBase_);
  wsclient::Headers headers{{"Origin", url}, {"Authorization", "QQBot " + token}};
  auto conn = wsclient::Dial(base::Context::Background(), url, headers,
                             {.ReadLimit = kMaxFrameBytes, .CAFile = wsCAFile_});
  if (!conn) return Fail(base::Wrap("dial gateway", conn.error()));
  Connection c;
  c.conn = *conn;
  c.token = token;
  {
    std::lock_guard lock(runMu_);
    ws_ = c.conn;
  }
  // Stop may have run during the dial and missed this connection.
  if (ctx.Done()) c.conn->Close();
  auto status = handshake(ctx, c, dialed);
  if (status) status = readLoop(ctx, c);
  c.conn->Close();
  std::lock_guard lock(runMu_);
  if (ws_ == c.conn) ws_.reset();
  return status;
}

base::Status QQAdapter::handshake(const base::Context& ctx, Connection& c,
                                  TimeSource::TimePoint dialed) {
  Watchdog watch(clock_, c.conn, dialed + kHandshakeLimit);
  // A read that failed because the watchdog closed the connection says why.
  auto readOne = [&](std::string_view what) -> std::expected<Payload, Error> {
    auto msg = c.conn->Read(ctx);
    if (!msg && watch.Fired()) {
      return Fail(base::NewError(
          fmt::format("{}: nothing received within {}s", what, kHandshakeLimit.count())));
    }
    if (!msg) return Fail(base::Wrap(what, msg.error()));
    auto p = decodePayload(msg->Data);
    if (!p) return Fail(base::Wrap(what, p.error()));
    return p;
  };
  auto hello = readOne("read hello");
  if (!hello) return Fail(hello.error());
  if (hello->op != kOpHello) {
    return Fail(
        base::NewError(fmt::format("expected op={} hello, got op={}", kOpHello, hello->op)));
  }
  if (hello->d && !hello->d->is_null()) {
    if (!hello->d->is_object())
      return Fail(base::NewError("decode hello: payload is not an object"));
    auto it = hello->d->find("heartbeat_interval");
    if (it != hello->d->end() && !it->is_null()) {
      if (!it->is_number_integer())
        return Fail(base::NewError("decode hello: heartbeat_interval is not an integer"));
      c.heartbeatMs = it->get<int64_t>();
    }
  }
  // A ticker of no length cannot run: the attempt ends and the loop tries again later.
  // Beyond an hour the tick arithmetic could overflow, and no platform asks for it.
  if (c.heartbeatMs <= 0 || c.heartbeatMs > kMaxHeartbeatMs) {
    return Fail(base::NewError("invalid heartbeat interval"));
  }

  watch.MoveTo(clock_->Now() + kHandshakeLimit);
  if (auto sent = c.send(kOpIdentify, identifyData(c.token)); !sent) {
    return Fail(base::Wrap("send identify", sent.error()));
  }
  auto ready = readOne("read ready");
  if (!ready) return Fail(ready.error());
  if (ready->op == kOpDispatch && ready->t == "READY") {
    auto session = sessionOf(ready->d);
    if (!session) return Fail(base::Wrap("decode ready", session.error()));
    c.sessionID = *session;
    {
      std::lock_guard lock(runMu_);
      sessionID_ = *session;
    }
    seq_ = ready->s;
  }
  c.handshakeDone = clock_->Now();
  c.lastHeard = ticks(c.handshakeDone);
  logger_.Info("gateway connected", {{"session_id", c.sessionID}});
  return {};
}

base::Status QQAdapter::readLoop(const base::Context& ctx, Connection& c) {
  auto [beatCtx, stopBeat] = base::WithCancel(ctx);
  std::jthread beat([this, &c, beatCtx] {
    try {
      heartbeat(beatCtx, c);
    } catch (const std::exception& e) {
      logger_.Error("heartbeat failed", {{"err", e.what()}});
    }
  });
  // The heartbeat task ends before the connection is closed, so none writes to a closed one.
  auto endBeat = [&] {
    stopBeat();
    beat.join();
  };
  for (;;) {
    auto msg = c.conn->Read(ctx);
    if (auto fast = msg ? fastDispatch(msg->Data) : std::nullopt) {
      c.lastHeard = ticks(clock_->Now());
      if (fast->s != 0) {
        c.lastSeq = fast->s;
        seq_ = fast->s;
      }
      handleEvent(std::move(fast->ev), fast->t);
      continue;
    }
    auto p = msg ? decodePayload(msg->Data) : std::expected<Payload, Error>(Fail(msg.error()));
    if (!p) {
      Error err = c.wentSilent
                      ? base::NewError(fmt::format("nothing received for {} heartbeat intervals",
                                                   kSilentIntervals))
                      : p.error();
      if (!ctx.Done()) logger_.Error("decode gateway message", {base::log::Err(err)});
      endBeat();
      return Fail(err);
    }
    c.lastHeard = ticks(clock_->Now());
    if (p->s != 0) {
      c.lastSeq = p->s;
      seq_ = p->s;
    }
    if (p->op == kOpDispatch) {
      handleDispatch(p->d, p->s, p->t);
    } else if (p->op == kOpReconnect) {
      logger_.Info("gateway requested reconnect");
      endBeat();
      return {};
    }
  }
}

void QQAdapter::heartbeat(base::Context ctx, Connection& c) {
  const auto interval = std::chrono::milliseconds(c.heartbeatMs);
  for (int64_t k = 1;; ++k) {
    // Ticks fall at whole intervals after the handshake; like a ticker, one that fell
    // behind skips the ticks it missed.
    auto elapsed = clock_->Now() - c.handshakeDone;
    k = std::max<int64_t>(k, elapsed / interval);
    if (!clock_->SleepUntil(ctx, c.handshakeDone + k * interval)) return;
    if (clock_->Now() - fromTicks(c.lastHeard.load()) >= kSilentIntervals * interval) {
      c.wentSilent = true;
      c.conn->Close();
      return;
    }
    if (auto sent = c.send(kOpHeartbeat, std::to_string(c.lastSeq.load())); !sent) {
      if (!ctx.Done()) logger_.Error("heartbeat failed", {base::log::Err(sent.error())});
      return;
    }
  }
}

}  // namespace tarnwick::bot::qq
