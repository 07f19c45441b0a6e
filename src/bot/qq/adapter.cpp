/*
 * Turns dispatched QQ gateway events into inbound messages and posts outbound messages to the REST
 * interface under a cached app access token. The gateway thread started by Start passes each event
 * through handleDispatch (or straight to handleEvent). handleEvent picks the chat from the event
 * type, drops bot authors and repeats, and queues the message without blocking. Send fetches or
 * reuses the token, builds the JSON body, posts it through post, and forgets the token on a 401
 * refusal. tokenMu_ guards the token and its expiry; runMu_ guards the run state that Start, Stop
 * and the gateway share.
 */
#include "bot/qq/adapter.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <exception>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "netclient/netclient.h"

namespace tarnwick::bot::qq {

using base::Error;
using base::Fail;
using nlohmann::json;

namespace {

// When expires_in is 60 or less, absent (0) included, the token is cached this long instead. For
// example, 7200 gives 7140 seconds and 30 gives 300.
constexpr auto kMinTokenLife = std::chrono::seconds(300);
constexpr int64_t kExpiryMargin = 60;

std::string orDefault(std::string v, std::string_view fallback) {
  return v.empty() ? std::string(fallback) : v;
}

// A string member as a Go decoder into a string field takes it: absent or null is empty,
// any other non-string value fails.
std::expected<std::string, Error> stringField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(base::NewError(fmt::format("field \"{}\" is not a string", key)));
  }
  return it->get<std::string>();
}

using DispatchEvent = QQAdapter::DispatchEvent;

// A null pointer (no "d" member) fails, while a JSON null gives an empty event. Decoding stops at
// the first member with the wrong type.
std::expected<DispatchEvent, Error> decodeDispatch(const json* payload) {
  if (!payload) return Fail(base::NewError("unexpected end of JSON input"));
  DispatchEvent ev;
  if (payload->is_null()) return ev;
  if (!payload->is_object()) return Fail(base::NewError("dispatch payload is not an object"));
  const std::pair<const char*, std::string*> fields[] = {{"id", &ev.id},
                                                         {"content", &ev.content},
                                                         {"channel_id", &ev.channelID},
                                                         {"guild_id", &ev.guildID},
                                                         {"group_openid", &ev.groupOpenID}};
  for (const auto& [key, dst] : fields) {
    auto v = stringField(*payload, key);
    if (!v) return Fail(v.error());
    *dst = std::move(*v);
  }
  auto author = payload->find("author");
  // Without an author, the author id and name stay empty and authorBot stays false.
  if (author == payload->end() || author->is_null()) return ev;
  if (!author->is_object()) return Fail(base::NewError("field \"author\" is not an object"));
  // Both fields are read before either is checked, so a bad id is reported ahead of a bad
  // username.
  auto id = stringField(*author, "id");
  auto name = stringField(*author, "username");
  if (!id) return Fail(id.error());
  if (!name) return Fail(name.error());
  ev.authorID = std::move(*id);
  ev.authorName = std::move(*name);
  if (auto bot = author->find("bot"); bot != author->end() && !bot->is_null()) {
    if (!bot->is_boolean()) return Fail(base::NewError("field \"author.bot\" is not a boolean"));
    ev.authorBot = bot->get<bool>();
  }
  return ev;
}

// Chat type and chat id by event type; false for events that are not messages.
bool chatOf(std::string_view type, const DispatchEvent& ev, ChatType& chatType,
            std::string& chatID) {
  // Guild messages are addressed by channel, user chats by the author's id, direct messages by the
  // guild id and group messages by the group openid. qqSendURL maps each chat type back to its
  // REST path.
  if (type == "MESSAGE_CREATE" || type == "AT_MESSAGE_CREATE") {
    // Guild channel messages: every member shares the channel, so each keeps a session
    // of their own under the guild rules rather than one shared "dm".
    chatType = kChatGuild;
    chatID = ev.channelID;
  } else if (type == "C2C_MESSAGE_CREATE") {
    chatType = kChatDM;
    chatID = ev.authorID;
  } else if (type == "DIRECT_MESSAGE_CREATE") {
    chatType = kChatDirect;
    chatID = ev.guildID;
  } else if (type == "GROUP_AT_MESSAGE_CREATE") {
    chatType = kChatGroup;
    chatID = ev.groupOpenID;
  } else {
    return false;
  }
  return true;
}

// "expires_in" as a number of seconds; the platform has also been seen to send it as a
// decimal string. Absent counts as 0.
std::expected<int64_t, Error> expiresIn(const json& answer) {
  auto it = answer.find("expires_in");
  if (it == answer.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    int64_t v = 0;
    // Only the whole string may be digits. "7200" gives 7200, while "7200s" and " 7200" fail
    // because end does not reach the string's end.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return v;
  }
  return Fail(base::NewError("decode token response: \"expires_in\" is not an integer"));
}

std::string tokenRequestBody(std::string_view appID, std::string_view secret) {
  base::JsonWriter w(false);
  w.BeginObject().Key("appId").String(appID).Key("clientSecret").String(secret).EndObject();
  return w.Take();
}

// Writes only the value; the caller has already written the "keyboard" key. The output is
// {"content":[{"buttons":[…]}, …]} with one object per row, and each button's Style is passed
// through unchanged.
void writeKeyboard(base::JsonWriter& w, const InlineKeyboard& kb) {
  w.BeginObject().Key("content").BeginArray();
  for (const auto& row : kb.Rows) {
    w.BeginObject().Key("buttons").BeginArray();
    for (const auto& b : row.Buttons) {
      w.BeginObject().Key("id").String(b.ID);
      w.Key("render_data")
          .BeginObject()
          .Key("label")
          .String(b.Label)
          .Key("style")
          .Int(b.Style)
          .EndObject();
      w.Key("action").BeginObject().Key("type").Int(2).Key("data").String(b.CallbackID).EndObject();
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
}

}  // namespace

// The first call for an id returns 1 and each later call returns one more. When kSeenLimit ids are
// held and a new one arrives, the whole map is cleared, so a cleared id starts again at 1.
int64_t ReplyCounter::Next(const std::string& messageID) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(messageID);
  if (it != counts_.end()) return ++it->second;
  if (counts_.size() >= kSeenLimit) counts_.clear();
  counts_.emplace(messageID, 1);
  return 1;
}

// With no injected client, a default one is built from the environment. If that fails, the error
// is kept in httpErr_ and every post reports it, so construction itself never fails. life_ does
// not derive from Start's context and ends only in the destructor.
QQAdapter::QQAdapter(const config::QQBotConfig& section, bot::Logger logger, Options options)
    : cfg_(section),
      logger_(std::move(logger)),
      tokenBase_(orDefault(std::move(options.TokenBase), kDefaultTokenBase)),
      apiBase_(orDefault(std::move(options.APIBase), kDefaultAPIBase)),
      http_(std::move(options.HTTP)),
      clock_(options.Clock ? std::move(options.Clock) : base::SystemTimeSource()),
      wsCAFile_(std::move(options.WSCAFile)) {
  if (!http_) {
    using std::chrono::milliseconds;
    auto client = netclient::NewHTTPClient(milliseconds(0), milliseconds(0), milliseconds(0),
                                           milliseconds(0), {.Mode = "env"});
    if (client) {
      http_ = std::move(*client);
    } else {
      httpErr_ = client.error();
    }
  }
  auto [life, end] = base::WithCancel(base::Context::Background());
  life_ = life;
  endLife_ = end;
}

// Stop cancels the run context and closes the socket, and endLife_ then cuts short any retry
// pause. Only after both can the join return promptly.
QQAdapter::~QQAdapter() {
  Stop();
  endLife_();
  if (loop_.joinable()) loop_.join();
}

// Only the first call starts a thread, and started_ is never reset, so a stopped adapter does not
// start again. runCtx derives from the caller's context, so cancelling that context also ends the
// loop.
base::Status QQAdapter::Start(const base::Context& ctx) {
  std::lock_guard lock(runMu_);
  if (started_) return {};
  started_ = true;
  auto [runCtx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  loop_ = std::jthread([this, runCtx] {
    try {
      gatewayLoop(runCtx);
    } catch (const std::exception& e) {
      logger_.Error("gateway loop ended", {{"err", e.what()}});
    }
  });
  return {};
}

// Before Start, both cancel_ and ws_ are empty, so this returns at once. The socket is copied
// under the lock and closed outside it.
base::Status QQAdapter::Stop() {
  std::shared_ptr<wsclient::Conn> ws;
  {
    std::lock_guard lock(runMu_);
    if (cancel_) cancel_();
    ws = ws_;
  }
  // The reader ends now rather than at the next frame.
  if (ws) ws->Close();
  return {};
}

std::string QQAdapter::SessionID() const {
  std::lock_guard lock(runMu_);
  return sessionID_;
}

Error QQAdapter::httpUnavailable() const { return base::Wrap("http client", httpErr_); }

// Posts req and reads the answer up to kMaxAnswerBytes; the status goes to *status.
std::expected<std::string, Error> QQAdapter::post(const base::Context& ctx,
                                                  platform::HttpRequest req, std::string_view what,
                                                  int* status) {
  if (!http_) return Fail(httpUnavailable());
  req.method = "POST";
  req.headers.Set("Content-Type", "application/json");
  auto resp = http_->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  *status = (*resp)->Status();
  std::string body;
  // Each read asks for at most the remaining allowance plus one byte. With the 1048576-byte limit,
  // a body of exactly that size passes, and one more byte makes the size 1048577 and fails.
  while (body.size() <= kMaxAnswerBytes) {
    auto chunk = (*resp)->Read(kMaxAnswerBytes + 1 - body.size());
    if (!chunk) {
      // The caller's context ending fails the request; any other failure (the end
      // included) leaves what was read.
      if (ctx.Done()) return Fail(chunk.error());
      break;
    }
    body += *chunk;
  }
  (*resp)->Close();
  if (body.size() > kMaxAnswerBytes) {
    return Fail(
        base::NewError(fmt::format("read {}: body exceeds {} bytes", what, kMaxAnswerBytes)));
  }
  return body;
}

std::expected<std::string, Error> QQAdapter::getAccessToken(const base::Context& ctx) {
  {
    std::lock_guard lock(tokenMu_);
    // The lock is released during the fetch, so concurrent callers may each fetch a token, and the
    // last one stored wins.
    if (!token_.empty() && clock_->Now() < tokenExpiry_) return token_;
  }
  platform::HttpRequest req;
  req.url = tokenBase_ + "/app/getAppAccessToken";
  // The secret is read from the environment variable named in the config on every fetch.
  req.body = tokenRequestBody(cfg_.AppID, base::env::Get(cfg_.AppSecretEnv));
  int status = 0;
  auto body = post(ctx, std::move(req), "token response", &status);
  if (!body) return Fail(body.error());
  // The parser's own message may quote the answer, which may hold a token.
  auto answer = base::ParseJson(*body);
  if (!answer || !answer->is_object())
    return Fail(base::NewError("decode token response: invalid JSON"));
  auto token = stringField(*answer, "access_token");
  if (!token) return Fail(base::Wrap("decode token response", token.error()));
  auto expires = expiresIn(*answer);
  if (!expires) return Fail(expires.error());
  // A bad expires_in is reported before an empty token.
  if (token->empty()) return Fail(base::NewError("empty access token"));
  auto life =
      *expires > kExpiryMargin ? std::chrono::seconds(*expires - kExpiryMargin) : kMinTokenLife;
  std::lock_guard lock(tokenMu_);
  token_ = *token;
  tokenExpiry_ = clock_->Now() + life;
  return *token;
}

// The comparison keeps a newer token that another thread stored after the refused one.
void QQAdapter::dropToken(const std::string& token) {
  std::lock_guard lock(tokenMu_);
  if (token_ == token) token_.clear();
}

void QQAdapter::handleDispatch(const json* payload, int64_t, std::string_view eventType) {
  auto ev = decodeDispatch(payload);
  if (!ev) {
    // A malformed event is logged and dropped; the connection carries on.
    logger_.Error("parse dispatch", {base::log::Err(ev.error())});
    return;
  }
  handleEvent(std::move(*ev), eventType);
}

void QQAdapter::handleEvent(DispatchEvent ev, std::string_view eventType) {
  InboundMessage m;
  // Non-message events and bot authors return before MarkSeen, so they never take a seen slot.
  if (!chatOf(eventType, ev, m.ChatType, m.ChatID)) return;
  // Bots never answer bots: two bots in one channel would talk to each other forever.
  if (ev.authorBot) return;
  // A message delivered again (after a reconnect, say) runs no second turn.
  if (seen_.MarkSeen(ev.id)) return;
  m.Platform = std::string(kPlatformQQ);
  m.UserID = std::move(ev.authorID);
  m.UserName = std::move(ev.authorName);
  m.Text = std::move(ev.content);
  m.MessageID = std::move(ev.id);
  // The send does not block: with kQueueCapacity messages waiting, this one is lost. It is already
  // marked seen, so a redelivery is dropped too.
  if (!msgCh_.TrySend(std::move(m))) logger_.Warn("message channel full, dropping message");
}

std::string QQAdapter::qqSendURL(const OutboundMessage& msg) const {
  // Direct user chats and unknown chat types post to the users path. For example, group chat "abc"
  // posts to apiBase_ + "/v2/groups/abc/messages".
  std::string_view path = "/v2/users/";
  if (msg.ChatType == kChatGroup) {
    path = "/v2/groups/";
  } else if (msg.ChatType == kChatGuild || msg.ChatType == kChatThread) {
    path = "/v2/channels/";
  } else if (msg.ChatType == kChatDirect) {
    path = "/v2/dms/";
  }
  return fmt::format("{}{}{}/messages", apiBase_, path, msg.ChatID);
}

std::expected<SendResult, Error> QQAdapter::Send(const base::Context& ctx,
                                                 const OutboundMessage& msg) {
  auto token = getAccessToken(ctx);
  if (!token) return Fail(token.error());
  base::JsonWriter w(false);
  // The message type changes when a keyboard is attached, and Text is sent either way.
  w.BeginObject().Key("content").String(msg.Text).Key("msg_type").Int(msg.Keyboard ? 2 : 0);
  if (msg.Keyboard) writeKeyboard(w.Key("keyboard"), *msg.Keyboard);
  if (!msg.ReplyToMsgID.empty()) {
    // Every piece answering one message carries its own number, or the platform refuses
    // the later pieces as repeats.
    w.Key("msg_id").String(msg.ReplyToMsgID).Key("msg_seq").Int(replies_.Next(msg.ReplyToMsgID));
  }
  w.EndObject();
  platform::HttpRequest req;
  req.url = qqSendURL(msg);
  req.headers.Set("Authorization", "QQBot " + *token);
  req.body = w.Take();
  int status = 0;
  auto body = post(ctx, std::move(req), "send response", &status);
  if (!body) return Fail(body.error());
  if (status >= 400) {
    // A refused token is not used again: the next request fetches a new one.
    if (status == 401) dropToken(*token);
    // The answer body is quoted in the error.
    return Fail(base::NewError(fmt::format("qq api error {}: {}", status, *body)));
  }
  auto answer = base::ParseJson(*body);
  if (!answer) return Fail(base::Wrap("decode send response", answer.error()));
  if (!answer->is_object()) {
    return Fail(base::NewError("decode send response: answer is not a JSON object"));
  }
  // An answer without "id" gives an empty MessageID rather than an error.
  auto id = stringField(*answer, "id");
  if (!id) return Fail(base::Wrap("decode send response", id.error()));
  return SendResult{.MessageID = std::move(*id), .Err = std::nullopt};
}

// The adapter returned here stays idle until Start.
std::shared_ptr<QQAdapter> New(const config::QQBotConfig& section, bot::Logger logger,
                               Options options) {
  return std::make_shared<QQAdapter>(section, std::move(logger), std::move(options));
}

}  // namespace tarnwick::bot::qq
