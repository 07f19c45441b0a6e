/*
 * Connects the bot to a Weixin iLink bot service: it long-polls getupdates on a background thread
 * and posts sendmessage and sendtyping requests. Each poll sends the syncBuf_ cursor and keeps the
 * new cursor from the answer. It decodes msgs and updates into InboundMessages, drops the bot's
 * own and repeated messages, and hands the rest to the bounded msgCh_ without blocking. Per-chat
 * context tokens from incoming msgs are kept in contextTokens_ under mu_, saved to a JSON file in
 * the account directory and attached to later sends. The bot token is looked up anew for every
 * request and is removed from every error this adapter returns or logs.
 */
#include "bot/weixin/adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/base64.h"
#include "base/env.h"
#include "base/json.h"
#include "base/random.h"
#include "base/store_time.h"
#include "base/text.h"
#include "bot/weixin/login.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/write.h"

namespace tarnwick::bot::weixin {

using base::Error;
using base::Fail;
using base::NewError;
namespace log = base::log;

namespace {

// Token files above 1 MiB (1,048,576 bytes) are refused rather than parsed.
constexpr size_t kMaxTokenFile = 1u << 20;
// The delay from Start to the first poll, followed by the pause after a poll without updates and
// the pause after a failed poll.
constexpr auto kFirstPoll = std::chrono::seconds(2);
constexpr auto kIdlePause = std::chrono::milliseconds(500);
constexpr auto kFailurePause = std::chrono::seconds(5);

// Nanoseconds since the Unix epoch: whole seconds times 10^9 plus the fraction, so 3 s and 250 ns
// give 3000000250.
int64_t unixNanos() {
  base::StoreTime t = base::NowUTC();
  return t.unix * 1'000'000'000 + t.nsec;
}

// The body's base_info member, the same in every request.
void baseInfo(base::JsonWriter& w) {
  w.Key("base_info").BeginObject().Key("channel_version").String("2.2.0").EndObject();
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// err, with every occurrence of the token replaced: a service's error text may quote the
// request back, and the token must never reach a log line or a caller.
Error hideToken(const Error& err, std::string_view token) {
  std::string msg = err.message();
  // err is returned unchanged when there is nothing to hide.
  if (token.empty() || msg.find(token) == std::string::npos) return err;
  size_t at = 0;
  while ((at = msg.find(token, at)) != std::string::npos) {
    msg.replace(at, token.size(), "[redacted]");
    // Moves past the 10-character replacement, so the search resumes after it and never matches
    // inside it.
    at += 10;
  }
  // The new error keeps the original kind, so callers that branch on it still can.
  return NewError(std::move(msg), err.kind());
}

// Decodes one entry of msgs. Each nested FieldReader is named with its parent's Where plus the
// path and index, and hands its error to its parent's Fail. A bad field anywhere therefore reaches
// the top reader, whose Err decides the result in decodePollResponse.
ilinkMessage decodeMessage(const nlohmann::json& v, FieldReader& parent, size_t i) {
  FieldReader r(v, fmt::format("{}.msgs[{}]", parent.Where(), i));
  ilinkMessage m{r.Str("message_id"), r.Str("from_user_id"), r.Str("to_user_id"), r.Str("room_id"),
                 r.Str("chat_room_id"), r.Str("context_token"), r.Int("msg_type"), {}};
  if (const nlohmann::json* items = r.List("item_list")) {
    for (size_t j = 0; j < items->size(); ++j) {
      FieldReader item((*items)[j], fmt::format("{}.item_list[{}]", r.Where(), j));
      int64_t type = item.Int("type");
      std::string text;
      if (const nlohmann::json* ti = item.Obj("text_item")) {
        FieldReader t(*ti, item.Where() + ".text_item");
        text = t.Str("text");
        item.Fail(t.Err());
      }
      r.Fail(item.Err());
      // Items without a text_item keep an empty text, which extractIlinkText skips.
      m.Items.emplace_back(type, std::move(text));
    }
  }
  parent.Fail(r.Err());
  return m;
}

ilinkUpdate decodeUpdate(const nlohmann::json& v, FieldReader& parent, size_t i) {
  FieldReader r(v, fmt::format("{}.updates[{}]", parent.Where(), i));
  ilinkUpdate u;
  u.UpdateID = r.Int("update_id");
  u.UpdateType = r.Str("update_type");
  if (const nlohmann::json* msg = r.Obj("message")) {
    FieldReader m(*msg, r.Where() + ".message");
    u.MessageID = m.Str("message_id");
    u.ChatID = m.Str("chat_id");
    u.ChatType = m.Str("chat_type");
    if (const nlohmann::json* from = m.Obj("from")) {
      FieldReader f(*from, m.Where() + ".from");
      u.FromUserID = f.Str("user_id");
      u.FromUserName = f.Str("user_name");
      m.Fail(f.Err());
    }
    u.Text = m.Str("text");
    m.Int("timestamp");
    r.Fail(m.Err());
  }
  parent.Fail(r.Err());
  return u;
}

// ret, errcode, errmsg and message_id of a send or typing answer.
struct ackResponse {
  int64_t Ret = 0;
  int64_t ErrCode = 0;
  std::string ErrMsg;
  std::string MessageID;
};

// Parses a send or typing answer. A JSON or field error gives a failure, while a non-zero ret or
// errcode is left for the caller to judge.
std::expected<ackResponse, Error> decodeAck(std::string_view body, std::string_view where) {
  auto v = parseObject(body, where);
  if (!v) return Fail(v.error());
  FieldReader r(*v, std::string(where));
  ackResponse a{r.Int("ret"), r.Int("errcode"), r.Str("errmsg"), r.Str("message_id")};
  if (r.Err()) return Fail(r.Err());
  return a;
}

}  // namespace

// Decodes a getupdates body, whose updates and msgs lists may each be absent. A field error in any
// single entry fails the whole answer rather than skipping that entry.
std::expected<ilinkResponse, Error> decodePollResponse(std::string_view body) {
  auto v = parseObject(body, "getupdates response");
  if (!v) return Fail(v.error());
  FieldReader r(*v, "getupdates response");
  ilinkResponse out;
  out.Ret = r.Int("ret");
  out.ErrCode = r.Int("errcode");
  out.ErrMsg = r.Str("errmsg");
  if (const nlohmann::json* ups = r.List("updates")) {
    for (size_t i = 0; i < ups->size(); ++i) out.Updates.push_back(decodeUpdate((*ups)[i], r, i));
  }
  if (const nlohmann::json* msgs = r.List("msgs")) {
    for (size_t i = 0; i < msgs->size(); ++i) out.Msgs.push_back(decodeMessage((*msgs)[i], r, i));
  }
  r.Bool("has_more");
  r.Str("context_token");
  out.GetUpdatesBuf = r.Str("get_updates_buf");
  r.Int("longpolling_timeout_ms");
  if (r.Err()) return Fail(r.Err());
  return out;
}

// Joins the non-empty texts of type-1 items line by line and trims the ends: (1,'hi'), (2,'x'),
// (1,' there ') give 'hi\n there'.
std::string extractIlinkText(const std::vector<std::pair<int64_t, std::string>>& items) {
  std::string joined;
  bool first = true;
  for (const auto& [type, text] : items) {
    if (type != 1 || text.empty()) continue;
    if (!first) joined += "\n";
    joined += text;
    first = false;
  }
  return std::string(base::TrimSpace(joined));
}

// Picks the chat an incoming message belongs to. A room id (RoomID before ChatRoomID) makes it a
// group chat of that room. A MsgType 1 message sent to an id other than this account and its own
// ids is treated as a group whose id is that recipient. Anything else is a direct chat keyed by
// the sender.
std::pair<std::string, std::string> guessIlinkChat(const ilinkMessage& m, std::string_view accountID,
                                                   const std::vector<std::string>& ownIDs) {
  const std::string& room = !m.RoomID.empty() ? m.RoomID : m.ChatRoomID;
  if (!room.empty()) return {std::string(kChatGroup), room};
  if (!m.ToUserID.empty() && m.ToUserID != accountID && !contains(ownIDs, m.ToUserID) &&
      m.MsgType == 1) {
    return {std::string(kChatGroup), m.ToUserID};
  }
  return {std::string(kChatDM), m.FromUserID};
}

// Reads four random bytes big-endian as an unsigned number, writes it in decimal and encodes that
// in Base64, so bytes 00 00 01 00 give 256 and then 'MjU2'. Without random bytes, the current Unix
// nanoseconds are used instead.
std::string randomWechatUIN() {
  unsigned char b[4];
  std::string decimal;
  if (base::cryptoRandom(b, sizeof b)) {
    uint32_t n = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    decimal = std::to_string(n);
  } else {
    decimal = std::to_string(unixNanos());
  }
  return base::Base64Encode(decimal);
}

// clockGiven_ records whether the caller chose a clock, so Start uses the context's clock only
// when none was chosen. life_ is cancelled only by the destructor and bounds the poller's pauses.
WeixinAdapter::WeixinAdapter(config::WeixinBotConfig cfg, Options opts)
    : cfg_(std::move(cfg)), logger_(Logger::ForPlatform(kPlatformWeixin)) {
  clockGiven_ = opts.clock != nullptr;
  opts_ = resolveOptions(std::move(opts), base::Context());
  std::tie(life_, endLife_) = base::WithCancel(base::Context());
}

// Cancels the poll loop and takes the thread under lifeMu_, then ends life_ to wake any pause, and
// joins outside the lock.
WeixinAdapter::~WeixinAdapter() {
  std::thread poller;
  {
    std::lock_guard lock(lifeMu_);
    if (cancel_) cancel_();
    poller = std::move(poller_);
  }
  endLife_();
  if (poller.joinable()) poller.join();
}

// Before Start this is a closed channel, so a reader's loop ends at once instead of waiting.
base::Channel<InboundMessage> WeixinAdapter::Messages() {
  std::lock_guard lock(lifeMu_);
  if (msgCh_) return *msgCh_;
  base::Channel<InboundMessage> none;
  none.Close();
  return none;
}

// A second Start fails. The channel exists before the thread starts, since enqueue uses it without
// a lock. Saved context tokens are loaded before the first poll, so loading cannot replace tokens
// stored by a poll.
base::Status WeixinAdapter::Start(const base::Context& ctx) {
  std::lock_guard lock(lifeMu_);
  if (msgCh_) return Fail(NewError("weixin adapter already started"));
  if (!clockGiven_) opts_.clock = base::TimeSourceOf(ctx);
  msgCh_.emplace(kQueueCapacity);
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  loadContextTokens();
  auto first = opts_.clock->Now() + kFirstPoll;
  poller_ = std::thread([this, loopCtx, first] { pollLoop(loopCtx, first); });
  return {};
}

// Cancels the loop's context but does not join the thread, and msgCh_ stays set, so a later Start
// still fails.
base::Status WeixinAdapter::Stop() {
  std::lock_guard lock(lifeMu_);
  if (cancel_) cancel_();
  return {};
}

std::string WeixinAdapter::accountID() const {
  return cfg_.AccountID.empty() ? std::string(kDefaultAccount) : cfg_.AccountID;
}

// Looked up on every call, in this order: the environment variable named by TokenEnv, then the
// saved account of accountID, then any saved account, but only when no account id is configured.
// fromSavedAccount is true for the last two and lets ownIDs add other accounts that share the
// token.
WeixinAdapter::tokenSource WeixinAdapter::token() const {
  if (std::string v = base::env::Get(cfg_.TokenEnv); !v.empty()) return {v, false};
  if (auto a = loadSavedAccount(accountID()); a && !a->Token.empty()) return {a->Token, true};
  if (cfg_.AccountID.empty()) {
    if (auto a = loadAnySavedAccount(); a && !a->Token.empty()) return {a->Token, true};
  }
  return {};
}

// The configured base as given, else the saved account's base URL without trailing slashes, else
// the default from the options.
std::string WeixinAdapter::apiBase() const {
  if (!cfg_.APIBase.empty()) return cfg_.APIBase;
  if (auto a = loadSavedAccount(accountID()); a) {
    std::string_view base = trimTrailingSlashes(a->BaseURL);
    if (!base.empty()) return std::string(base);
  }
  return opts_.defaultBase;
}

std::expected<std::string, Error> WeixinAdapter::missingToken() const {
  return Fail(NewError(cfg_.TokenEnv + " not set and no saved weixin account is available"));
}

// Posts the JSON body with the bot token and a fresh random X-WECHAT-UIN, and reads at most limit
// bytes of the answer; transport and read errors both have the token hidden.
std::expected<std::string, Error> WeixinAdapter::post(const base::Context& ctx, const std::string& token,
                                                      std::string_view path, const std::string& body,
                                                      size_t limit, std::string_view what) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = apiBase() + std::string(path);
  req.body = body;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("AuthorizationType", "ilink_bot_token");
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Content-Length", std::to_string(body.size()));
  req.headers.Set("X-WECHAT-UIN", randomWechatUIN());
  req.headers.Set("iLink-App-Id", std::string(kAppID));
  req.headers.Set("iLink-App-ClientVersion", std::string(kAppClientVersion));
  auto resp = opts_.http->Do(ctx, req);
  if (!resp) return Fail(hideToken(resp.error(), token));
  auto got = readBounded(**resp, limit, what);
  if (!got) return Fail(hideToken(got.error(), token));
  return got;
}

// ---- polling ----

void WeixinAdapter::pollLoop(base::Context ctx, base::TimeSource::TimePoint first) {
  auto clock = opts_.clock;
  // The first wait uses ctx, so a Stop during it ends the thread.
  if (!clock->SleepUntil(ctx, first)) return;
  while (!ctx.Done()) {
    auto got = getUpdates(ctx);
    if (!got) {
      if (ctx.Done()) return;  // stopped while the poll waited: no failure of the service
      logger_.Error("getupdates failed", {log::Err(got.error())});
      // Pauses wait on life_, which only the destructor cancels, so after a Stop the loop ends at
      // its next check of ctx.
      if (!clock->SleepUntil(life_, clock->Now() + kFailurePause)) return;
      continue;
    }
    for (const ilinkUpdate& u : got->updates) handleUpdate(u, got->own);
    // Only a poll with no updates pauses. Msgs were already handed on inside getUpdates, so a poll
    // that brought only msgs still pauses.
    if (got->updates.empty() && !clock->SleepUntil(life_, clock->Now() + kIdlePause)) return;
  }
}

std::expected<WeixinAdapter::pollResult, Error> WeixinAdapter::getUpdates(const base::Context& ctx) {
  tokenSource tok = token();
  if (tok.token.empty()) return Fail(missingToken().error());
  base::JsonWriter w;
  w.BeginObject();
  baseInfo(w);
  {
    std::lock_guard lock(mu_);
    w.Key("get_updates_buf").String(syncBuf_);
  }
  w.EndObject();
  auto body = post(ctx, tok.token, "/ilink/bot/getupdates", w.Take(), kMaxPollBody, "getupdates");
  if (!body) return Fail(body.error());
  auto resp = decodePollResponse(*body);
  if (!resp) return Fail(hideToken(resp.error(), tok.token));
  // A service-level error counts as a failed poll: the cursor does not move and no message of this
  // answer is handled.
  if (resp->Ret != 0 || resp->ErrCode != 0) {
    return Fail(hideToken(NewError(fmt::format("getupdates error ret={} errcode={}: {}", resp->Ret,
                                               resp->ErrCode, resp->ErrMsg)),
                          tok.token));
  }
  {
    std::lock_guard lock(mu_);
    // An answer without get_updates_buf keeps the old cursor, so the next poll resumes from the
    // same point.
    if (!resp->GetUpdatesBuf.empty()) syncBuf_ = resp->GetUpdatesBuf;
  }
  pollResult out;
  // Own ids may read saved accounts, so they are looked up only when the answer holds something to
  // filter.
  if (!resp->Msgs.empty() || !resp->Updates.empty()) out.own = ownIDs(tok);
  // The tokens of one answer reach the file in one save, before any of its messages is
  // handed on.
  bool stored = false;
  std::vector<InboundMessage> batch;
  for (const ilinkMessage& m : resp->Msgs) {
    if (auto in = handleIlinkMessage(m, out.own, &stored)) batch.push_back(std::move(*in));
  }
  if (stored) saveContextTokens();
  for (InboundMessage& in : batch) enqueue(std::move(in));
  out.updates = std::move(resp->Updates);
  return out;
}

// The ids that belong to this bot: the configured account unless it is the default name, plus, for
// a token taken from a saved account, every other saved account with that token, without
// duplicates or the default name.
std::vector<std::string> WeixinAdapter::ownIDs(const tokenSource& tok) const {
  std::vector<std::string> ids;
  if (accountID() != kDefaultAccount) ids.push_back(accountID());
  if (!tok.fromSavedAccount) return ids;
  for (std::string& id : accountsWithToken(tok.token)) {
    if (id != kDefaultAccount && !contains(ids, id)) ids.push_back(std::move(id));
  }
  return ids;
}

std::optional<InboundMessage> WeixinAdapter::handleIlinkMessage(const ilinkMessage& m,
                                                               const std::vector<std::string>& own,
                                                               bool* stored) {
  // Skips messages that have no sender or that come from one of the bot's own ids.
  if (m.FromUserID.empty() || contains(own, m.FromUserID)) return std::nullopt;
  std::string text = extractIlinkText(m.Items);
  // A message without text is dropped before MarkSeen, so its id is not recorded; a repeated id is
  // dropped after it.
  if (text.empty() || seen_.MarkSeen(m.MessageID)) return std::nullopt;
  auto [kind, chatID] = guessIlinkChat(m, accountID(), own);
  if (!m.ContextToken.empty()) {
    // The token is kept under the chat id chosen above, which is where sendMessage looks it up;
    // the caller saves the file once for the whole answer.
    storeContextToken(chatID, m.ContextToken);
    *stored = true;
  }
  InboundMessage in;
  in.Platform = std::string(kPlatformWeixin);
  in.ChatType = kind;
  in.ChatID = chatID;
  in.UserID = m.FromUserID;
  // Msgs carry no display name here, so the sender id is also used as the name.
  in.UserName = m.FromUserID;
  in.Text = std::move(text);
  in.MessageID = m.MessageID;
  return in;
}

void WeixinAdapter::handleUpdate(const ilinkUpdate& u, const std::vector<std::string>& own) {
  if (u.UpdateType != "message") return;
  if (u.FromUserID.empty() || contains(own, u.FromUserID)) return;
  if (base::TrimSpace(u.Text).empty() || seen_.MarkSeen(u.MessageID)) return;
  InboundMessage in;
  in.Platform = std::string(kPlatformWeixin);
  // Only a chat_type of exactly 'group' makes a group chat; any other value, including an empty
  // one, is a direct chat.
  in.ChatType = std::string(u.ChatType == "group" ? kChatGroup : kChatDM);
  in.ChatID = u.ChatID;
  in.UserID = u.FromUserID;
  in.UserName = u.FromUserName;
  in.Text = u.Text;
  in.MessageID = u.MessageID;
  enqueue(std::move(in));
}

void WeixinAdapter::enqueue(InboundMessage m) {
  // Never blocks the poll thread: when the channel is full, the message is dropped with a warning.
  if (!msgCh_->TrySend(std::move(m))) logger_.Warn("weixin message channel full");
}

// ---- context tokens ----

std::string WeixinAdapter::tokenStorePath() const {
  std::string dir = accountDir();
  // No path, and so no loading or saving, when there is no account directory or the account id
  // fails singlePathElement.
  if (dir.empty() || !singlePathElement(accountID())) return "";
  // Account 'bot1' gives '<dir>/bot1.context-tokens.json'.
  return dir + "/" + accountID() + ".context-tokens.json";
}

std::string WeixinAdapter::contextToken(const std::string& chatID) {
  std::lock_guard lock(mu_);
  auto it = contextTokens_.find(chatID);
  return it == contextTokens_.end() ? std::string() : it->second;
}

// An empty token erases the chat's entry instead of storing an empty one. This changes memory
// only; the file is written by saveContextTokens.
void WeixinAdapter::storeContextToken(const std::string& chatID, const std::string& token) {
  std::lock_guard lock(mu_);
  if (token.empty()) {
    contextTokens_.erase(chatID);
  } else {
    contextTokens_[chatID] = token;
  }
}

// Changes the table and rewrites the whole file at once; used when a token is dropped after a
// rejected send.
void WeixinAdapter::setContextToken(const std::string& chatID, const std::string& token) {
  storeContextToken(chatID, token);
  saveContextTokens();
}

// A missing or unreadable file is skipped without a warning. An oversized file, bad JSON, a
// non-object or any non-text value gives one warning and leaves the table as it was. JSON null
// stands for an empty table, and null values are skipped.
void WeixinAdapter::loadContextTokens() {
  std::string path = tokenStorePath();
  if (path.empty()) return;
  auto content = fileutil::ReadRegularFile(path, kMaxTokenFile);
  if (!content) return;
  auto fail = [&](const Error& e) { logger_.Warn("failed to load weixin context tokens", {log::Err(e)}); };
  if (content->Truncated) {
    return fail(NewError(fmt::format("read {}: file exceeds {} bytes", path, kMaxTokenFile)));
  }
  auto v = base::ParseJson(content->Text);
  if (!v) return fail(v.error());
  std::map<std::string, std::string> table;
  if (!v->is_null()) {
    if (!v->is_object()) return fail(NewError("decode context tokens: not a JSON object of texts"));
    for (const auto& [chat, tok] : v->items()) {
      if (tok.is_null()) continue;
      if (!tok.is_string()) return fail(NewError("decode context tokens: not a JSON object of texts"));
      table[chat] = tok.get<std::string>();
    }
  }
  std::lock_guard lock(mu_);
  contextTokens_ = std::move(table);
}

void WeixinAdapter::saveContextTokens() {
  std::string path = tokenStorePath();
  if (path.empty()) return;
  // saveMu_ keeps two saves from writing the file at once. mu_ is held only while the text is
  // built, so token lookups do not wait for disk work.
  std::lock_guard saving(saveMu_);
  if (auto st = fileutil::MkdirAll(accountDir(), 0700); !st) {
    logger_.Warn("failed to create weixin token dir", {log::Err(st.error())});
    return;
  }
  // The text is a JSON object with one member per line: an empty table gives '{}', and one entry
  // gives an opening brace, an indented '"chat": "token"' line and a closing brace.
  std::string data = "{";
  {
    std::lock_guard lock(mu_);
    data.reserve(contextTokens_.size() * 64 + 2);
    bool first = true;
    for (const auto& [chat, tok] : contextTokens_) {
      data += first ? "\n  " : ",\n  ";
      data += base::JsonQuote(chat);
      data += ": ";
      data += base::JsonQuote(tok);
      first = false;
    }
    data += first ? "}" : "\n}";
  }
  // The file is written with mode 0600 and its directory with 0700. A failure is only logged, and
  // the in-memory table still holds the tokens.
  if (auto st = fileutil::WriteRegularFileMode(path, data, 0600); !st) {
    logger_.Warn("failed to save weixin context tokens", {log::Err(st.error())});
  }
}

// ---- sending ----

std::expected<SendResult, Error> WeixinAdapter::Send(const base::Context& ctx, const OutboundMessage& msg) {
  return sendMessage(ctx, msg, false);
}

// retried limits this to a single retry: the retry runs after the chat's token was erased, and
// with retried set it cannot retry again.
std::expected<SendResult, Error> WeixinAdapter::sendMessage(const base::Context& ctx,
                                                            const OutboundMessage& msg, bool retried) {
  tokenSource tok = token();
  if (tok.token.empty()) return Fail(missingToken().error());
  std::string ctxToken = contextToken(msg.ChatID);
  base::JsonWriter w;
  w.BeginObject();
  baseInfo(w);
  w.Key("msg").BeginObject();
  w.Key("client_id").String(fmt::format("tarnwick-{}", unixNanos()));
  if (!ctxToken.empty()) w.Key("context_token").String(ctxToken);
  w.Key("from_user_id").String("");
  w.Key("item_list").BeginArray().BeginObject();
  w.Key("text_item").BeginObject().Key("text").String(msg.Text).EndObject();
  w.Key("type").Int(1);
  w.EndObject().EndArray();
  w.Key("message_state").Int(2).Key("message_type").Int(2).Key("to_user_id").String(msg.ChatID);
  w.EndObject().EndObject();
  auto body = post(ctx, tok.token, "/ilink/bot/sendmessage", w.Take(), kMaxBody, "sendmessage");
  if (!body) return Fail(body.error());
  auto ack = decodeAck(*body, "sendmessage response");
  if (!ack) return Fail(hideToken(ack.error(), tok.token));
  if (ack->Ret != 0 || ack->ErrCode != 0) {
    // A stale context token is the usual cause: drop it and try once more without.
    if (!retried && !contextToken(msg.ChatID).empty()) {
      setContextToken(msg.ChatID, "");
      return sendMessage(ctx, msg, true);
    }
    return Fail(hideToken(NewError(fmt::format("sendmessage error ret={} errcode={}: {}", ack->Ret,
                                               ack->ErrCode, ack->ErrMsg)),
                          tok.token));
  }
  // Returns the service's message id, with the second member left empty.
  return SendResult{ack->MessageID, std::nullopt};
}

// Works like sendMessage but without the retry: a rejected typing notice fails and the context
// token is kept.
base::Status WeixinAdapter::SendTyping(const base::Context& ctx, const std::string& chatID) {
  tokenSource tok = token();
  if (tok.token.empty()) return Fail(missingToken().error());
  std::string ctxToken = contextToken(chatID);
  base::JsonWriter w;
  w.BeginObject();
  baseInfo(w);
  if (!ctxToken.empty()) w.Key("context_token").String(ctxToken);
  w.Key("ilink_user_id").String(chatID).Key("status").Int(1);
  w.EndObject();
  auto body = post(ctx, tok.token, "/ilink/bot/sendtyping", w.Take(), kMaxBody, "sendtyping");
  if (!body) return Fail(body.error());
  auto ack = decodeAck(*body, "sendtyping response");
  if (!ack) return Fail(hideToken(ack.error(), tok.token));
  if (ack->Ret != 0 || ack->ErrCode != 0) {
    return Fail(hideToken(NewError(fmt::format("sendtyping error ret={} errcode={}: {}", ack->Ret,
                                               ack->ErrCode, ack->ErrMsg)),
                          tok.token));
  }
  return {};
}

// Builds a shared adapter; nothing polls until Start is called.
std::shared_ptr<WeixinAdapter> New(const config::WeixinBotConfig& cfg, Options opts) {
  return std::make_shared<WeixinAdapter>(cfg, std::move(opts));
}

}  // namespace tarnwick::bot::weixin
