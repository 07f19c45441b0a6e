/*
 * Connects the bot to Feishu or Lark: it takes in chat messages and approval card presses as
 * InboundMessages on a bounded channel and sends replies through the open platform API. Start
 * refuses webhook mode without a verification token, then runs the webhook server or the websocket
 * event client on a worker thread. Stop cancels that thread's context, closes the event client and
 * joins the thread. Incoming envelopes are parsed tolerantly, filtered to text messages from
 * users, and deduplicated by event id with markSeen. Replies share one API client, built on first
 * use; mu_ guards it together with the worker and websocket state.
 */
#include "bot/feishu/adapter.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/text.h"
#include "bot/feishu/content.h"
#include "bot/feishu/crypto.h"
#include "netclient/netclient.h"

namespace tarnwick::bot::feishu {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kMessageReceive = "im.message.receive_v1";
constexpr std::string_view kMessageRead = "im.message.message_read_v1";

/// The string at a path of object keys; empty when any step is missing or not a string.
std::string str(const Json& j, std::initializer_list<std::string_view> path) {
  // Example: {"header", "event_type"} walks env["header"]["event_type"]; a missing key, non-object
  // step or non-string end gives "".
  const Json* cur = &j;
  for (std::string_view key : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(key);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values) {
    if (!v.empty()) return v;
  }
  return "";
}

/// A message whose sender is present and not a user (another bot, an app) gets no turn.
bool fromNonUser(const Json& event) {
  // A missing sender, or one without sender_type, counts as a user; a non-string sender_type
  // counts as not a user.
  const Json* sender = event.contains("sender") ? &event["sender"] : nullptr;
  if (!sender || !sender->is_object() || !sender->contains("sender_type")) return false;
  const Json& t = (*sender)["sender_type"];
  return !t.is_string() || t.get<std::string>() != "user";
}

/// The text of a "text" message's content; nullopt when it does not decode.
std::optional<std::string> decodeText(std::string_view content) {
  // Parsing does not throw; bad JSON gives a discarded value, which is not an object and so yields
  // nullopt.
  Json c = Json::parse(content, nullptr, false);
  if (!c.is_object()) return std::nullopt;
  auto it = c.find("text");
  // An object without "text", or with a null one, gives an empty text, which is still delivered.
  if (it == c.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool hasMentions(const Json& message) {
  auto it = message.find("mentions");
  // Only a non-empty array counts; any mention passes, not only one of this bot.
  return it != message.end() && it->is_array() && !it->empty();
}

/// Card presses carry exactly what our approval cards put in them.
bool cardCommandAllowed(std::string_view cmd) {
  std::string_view rest;
  // Only "/approve " or "/deny " followed by digits passes: "/approve 12" does, "/approve 1a" and
  // "/approve " do not.
  if (cmd.starts_with("/approve ")) {
    rest = cmd.substr(9);
  } else if (cmd.starts_with("/deny ")) {
    rest = cmd.substr(6);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string cardActionChatType(const std::string& v) {
  // An unknown or empty chat_type falls back to the group type.
  for (std::string_view t : {kChatDM, kChatGroup, kChatGuild, kChatDirect, kChatThread}) {
    if (v == t) return v;
  }
  return std::string(kChatGroup);
}

}  // namespace

std::string feishuDomain(std::string_view domain) {
  // Only "lark", after trimming and lower-casing, selects Lark: " LARK " gives "lark", and "" or
  // anything else gives "feishu".
  return base::AsciiLower(base::TrimSpace(domain)) == "lark" ? "lark" : "feishu";
}

// A port of 0 listens on ":8080"; 9000 gives ":9000".
std::string webhookAddr(int64_t port) { return fmt::format(":{}", port == 0 ? 8080 : port); }

std::shared_ptr<FeishuAdapter> FeishuAdapter::New(config::FeishuBotConfig cfg, Logger logger, Options opts) {
  return std::shared_ptr<FeishuAdapter>(new FeishuAdapter(std::move(cfg), std::move(logger), std::move(opts)));
}

FeishuAdapter::FeishuAdapter(config::FeishuBotConfig cfg, Logger logger, Options opts)
    : cfg_(std::move(cfg)), logger_(std::move(logger)), opts_(std::move(opts)) {
  bool lark = feishuDomain(cfg_.Domain) == "lark";
  // Explicit base URLs from the options override the domain's defaults.
  openURL_ = !opts_.OpenBaseURL.empty() ? opts_.OpenBaseURL : std::string(lark ? kLarkOpenURL : kFeishuOpenURL);
  accountsURL_ = !opts_.AccountsBaseURL.empty() ? opts_.AccountsBaseURL
                                                : std::string(lark ? kLarkAccountsURL : kFeishuAccountsURL);
  // Without a clock in the options, the system clock is used by both clients.
  if (!opts_.Clock) opts_.Clock = base::SystemTimeSource();
}

// Stop returns at once for an adapter that was never started.
FeishuAdapter::~FeishuAdapter() { (void)Stop(); }

std::expected<std::string, base::Error> FeishuAdapter::appSecret() const {
  // The secret is read from the named environment variable at each call, so a missing one fails
  // every connect and client build.
  std::string secret = base::env::Get(cfg_.AppSecretEnv);
  if (cfg_.AppID.empty() || secret.empty()) {
    return base::Fail(base::NewError(fmt::format("feishu app_id or {} is not configured", cfg_.AppSecretEnv)));
  }
  return secret;
}

base::Status FeishuAdapter::Start(const base::Context& parent) {
  std::lock_guard lock(mu_);
  // An empty mode means webhook; any other mode runs the websocket client.
  bool webhook = cfg_.Mode.empty() || cfg_.Mode == "webhook";
  if (webhook && base::TrimSpace(cfg_.VerificationToken).empty()) {
    return base::Fail(base::NewError(
        "feishu: webhook mode needs verification_token set — refusing to expose an unauthenticated event "
        "endpoint"));
  }
  // The cancel function is kept so Stop can end the worker's context.
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = cancel;
  started_ = true;
  // The worker captures this; Stop, also run by the destructor, joins it before members are
  // destroyed. Its exceptions are logged and end the thread.
  worker_ = std::jthread([this, ctx, webhook] {
    try {
      webhook ? runWebhook(ctx) : runWebSocket(ctx);
    } catch (const std::exception& e) {
      logger_.Error(webhook ? "feishu webhook server error" : "feishu sdk websocket stopped",
                    {base::log::Err(base::NewError(e.what()))});
    }
  });
  return {};
}

base::Status FeishuAdapter::Stop() {
  std::shared_ptr<EventClient> ws;
  {
    std::lock_guard lock(mu_);
    // Stop before Start does nothing; started_ is never cleared, so a second Stop finds the thread
    // no longer joinable.
    if (!started_) return {};
    if (cancel_) cancel_();
    // The client is copied under mu_ and closed only after the lock is released.
    ws = wsClient_;
  }
  if (ws) ws->Close();
  // Joining from the worker thread itself would fail, so a Stop made there skips the join.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  return {};
}

bool FeishuAdapter::verificationTokenValid(std::string_view token) const {
  // An empty token accepts every request; the comparison takes constant time.
  return cfg_.VerificationToken.empty() || ConstantTimeEqual(cfg_.VerificationToken, token);
}

void FeishuAdapter::deliver(InboundMessage msg, std::string_view fullWarning) {
  // TrySend does not block: when the channel is full the message is dropped and only the warning
  // is left.
  if (!msgCh_.TrySend(std::move(msg))) logger_.Warn(fullWarning);
}

// ---- event connection ----

void FeishuAdapter::runWebSocket(const base::Context& ctx) {
  // Without app id or secret the worker logs the error and ends; the adapter stays started.
  auto secret = appSecret();
  if (!secret) {
    logger_.Error("feishu websocket config error", {base::log::Err(secret.error())});
    return;
  }
  std::shared_ptr<platform::HttpClient> http = opts_.HTTP;
  if (!http) {
    auto made = netclient::NewHTTPClient(0ms, 0ms, 0ms, 0ms, netclient::ProxySpec{.Mode = "env"});
    if (!made) {
      logger_.Error("feishu websocket config error", {base::log::Err(made.error())});
      return;
    }
    http = *made;
  }
  EventClientOptions o;
  o.BaseURL = openURL_;
  o.AppID = cfg_.AppID;
  o.AppSecret = *secret;
  o.HTTP = http;
  o.Clock = opts_.Clock;
  o.CAFile = opts_.WSCAFile;
  o.RequestTimeout = opts_.RequestTimeout;
  // Each websocket payload goes to dispatchEvent, and its status goes back to the event client.
  o.OnEvent = [this](std::string_view payload) { return dispatchEvent(payload); };
  o.OnConnected = [this] { logger_.Info("feishu sdk websocket connected"); };
  o.OnReconnecting = [this] { logger_.Warn("feishu sdk websocket reconnecting"); };
  o.OnReconnected = [this] { logger_.Info("feishu sdk websocket reconnected"); };
  o.OnError = [this](const base::Error& e) { logger_.Error("feishu sdk websocket error", {base::log::Err(e)}); };
  auto client = std::make_shared<EventClient>(std::move(o));
  {
    std::lock_guard lock(mu_);
    // The client is published under mu_ so Stop can close it while it runs.
    wsClient_ = client;
  }
  // A Stop that came before this point has cancelled ctx, so the client is not started.
  if (ctx.Done()) return;
  if (auto st = client->Start(ctx); !st) {
    logger_.Error("feishu sdk websocket stopped", {base::log::Err(st.error())});
  }
}

base::Status FeishuAdapter::dispatchEvent(std::string_view payload) {
  Json env = Json::parse(payload, nullptr, false);
  // A payload that is not an object is the only one refused; unknown types succeed.
  if (!env.is_object()) return base::Fail(base::NewError("feishu event: not a JSON object"));
  std::string type = str(env, {"header", "event_type"});
  if (type == kMessageReceive) {
    // A missing "event" key passes a null value, which handleSDKMessage drops.
    handleSDKMessage(str(env, {"header", "event_id"}), env.value("event", Json()));
  }
  // Read receipts and every other event type are accepted and need nothing.
  return {};
}

void FeishuAdapter::handleSDKMessage(const std::string& eventID, const Json& event) {
  if (!event.is_object() || !event.contains("message") || !event["message"].is_object()) return;
  // Events without an id skip deduplication and are always processed.
  if (!eventID.empty() && markSeen(eventID)) return;
  if (fromNonUser(event)) return;
  const Json& m = event["message"];
  // The fields are trimmed on this path, unlike in handleMessage.
  if (trimmed(str(m, {"message_type"})) != "text") return;
  auto text = decodeText(trimmed(str(m, {"content"})));
  if (!text) return;
  std::string chatType = trimmed(str(m, {"chat_type"}));
  // "topic_group" counts as a group here, so the mention rule covers topic groups too.
  bool group = chatType == "group" || chatType == "topic_group";
  if (group && cfg_.RequireMention && !hasMentions(m)) return;
  InboundMessage msg;
  msg.Platform = std::string(kPlatformFeishu);
  msg.ChatType = std::string(group ? kChatGroup : kChatDM);
  msg.ChatID = trimmed(str(m, {"chat_id"}));
  // The first non-empty id wins: open_id, then union_id, then user_id.
  msg.UserID = firstNonEmpty({trimmed(str(event, {"sender", "sender_id", "open_id"})),
                              trimmed(str(event, {"sender", "sender_id", "union_id"})),
                              trimmed(str(event, {"sender", "sender_id", "user_id"}))});
  msg.UserName = msg.UserID;
  msg.Text = *text;
  msg.MessageID = trimmed(str(m, {"message_id"}));
  msg.ThreadID = trimmed(str(m, {"thread_id"}));
  // Raw keeps the whole event for later handlers.
  msg.Raw = event;
  deliver(std::move(msg), "feishu message channel full");
}

// ---- webhook events ----

bool FeishuAdapter::handleCardAction(std::string_view body) {
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return false;
  const Json* value = nullptr;
  if (auto e = j.find("event"); e != j.end() && e->is_object()) {
    if (auto a = e->find("action"); a != e->end() && a->is_object()) {
      if (auto v = a->find("value"); v != a->end() && v->is_object()) value = &*v;
    }
  }
  if (!value) return false;
  // Every value field must be a string; this also keeps the value() reads below from throwing on a
  // type mismatch.
  for (const auto& [k, v] : value->items()) {
    if (!v.is_string()) return false;
  }
  std::string command = value->value("command", "");
  std::string chatID = str(j, {"event", "context", "open_chat_id"});
  if (command.empty() || chatID.empty() || !cardCommandAllowed(command)) return false;
  InboundMessage msg;
  msg.Platform = std::string(kPlatformFeishu);
  // The chat type comes from the card's own value, not from the event.
  msg.ChatType = cardActionChatType(value->value("chat_type", ""));
  msg.ChatID = chatID;
  msg.UserID = firstNonEmpty({str(j, {"event", "operator", "operator_id", "open_id"}),
                              str(j, {"event", "operator", "operator_id", "union_id"}),
                              str(j, {"event", "operator", "operator_id", "user_id"})});
  msg.UserName = msg.UserID;
  // The press arrives as if the user had typed the approve or deny command.
  msg.Text = command;
  msg.MessageID = str(j, {"event", "context", "open_message_id"});
  deliver(std::move(msg), "feishu card action channel full");
  // True once handed to deliver, even if a full channel dropped it.
  return true;
}

void FeishuAdapter::handleWSEvent(std::string_view envelope) {
  Json env = Json::parse(envelope, nullptr, false);
  if (!env.is_object()) return;
  // Every event id is recorded before the type check, so repeats of any type are dropped.
  if (markSeen(str(env, {"header", "event_id"}))) return;
  if (str(env, {"header", "event_type"}) != kMessageReceive) return;
  auto event = env.find("event");
  if (event == env.end() || !event->is_object()) return;
  handleMessage(*event);
}

void FeishuAdapter::handleMessage(const Json& event) {
  // A missing message becomes an empty object, which then fails the message_type check.
  const Json& m = event.contains("message") && event["message"].is_object() ? event["message"] : Json::object();
  if (fromNonUser(event)) return;
  if (str(m, {"message_type"}) != "text") return;
  auto text = decodeText(str(m, {"content"}));
  if (!text) return;
  // Only "group" counts as a group on this path.
  bool group = str(m, {"chat_type"}) == "group";
  if (group && cfg_.RequireMention && !hasMentions(m)) return;
  InboundMessage msg;
  msg.Platform = std::string(kPlatformFeishu);
  msg.ChatType = std::string(group ? kChatGroup : kChatDM);
  msg.ChatID = str(m, {"chat_id"});
  msg.UserID = firstNonEmpty({str(event, {"sender", "sender_id", "open_id"}),
                              str(event, {"sender", "sender_id", "union_id"}),
                              str(event, {"sender", "sender_id", "user_id"})});
  msg.UserName = msg.UserID;
  msg.Text = *text;
  msg.MessageID = str(m, {"message_id"});
  // This path leaves ThreadID and Raw empty and does not trim its fields.
  deliver(std::move(msg), "feishu message channel full");
}

// ---- replies ----

std::expected<std::shared_ptr<APIClient>, base::Error> FeishuAdapter::sdkClient() {
  std::lock_guard lock(mu_);
  // The client is cached after the first success; failures are not cached, so the next call tries
  // again.
  if (client_) return client_;
  auto secret = appSecret();
  if (!secret) return base::Fail(secret.error());
  std::shared_ptr<platform::HttpClient> http = opts_.HTTP;
  if (!http) {
    auto made = netclient::NewHTTPClient(0ms, 0ms, 0ms, 0ms, netclient::ProxySpec{.Mode = "env"});
    if (!made) return base::Fail(made.error());
    http = *made;
  }
  // It is built under mu_, so concurrent senders share one client.
  client_ = std::make_shared<APIClient>(APIClientOptions{
      .BaseURL = openURL_,
      .AppID = cfg_.AppID,
      .AppSecret = *secret,
      .HTTP = http,
      .Clock = opts_.Clock,
      .Timeout = opts_.RequestTimeout,
  });
  return client_;
}

std::expected<SendResult, base::Error> FeishuAdapter::Send(const base::Context& ctx, const OutboundMessage& msg) {
  if (msg.Card) return sendCard(ctx, msg);
  // Markdown goes as a post; when conversion fails the same text is sent as plain text.
  auto post = PostContent(msg.Text);
  if (post) return sendSDKContent(ctx, "post", std::move(*post), msg);
  logger_.Warn("format feishu markdown failed, falling back to text", {base::log::Err(post.error())});
  return sendSDKContent(ctx, "text", TextContent(msg.Text), msg);
}

std::expected<SendResult, base::Error> FeishuAdapter::sendCard(const base::Context& ctx, const OutboundMessage& msg) {
  return sendSDKContent(ctx, "interactive", CardContent(*msg.Card), msg);
}

std::expected<SendResult, base::Error> FeishuAdapter::sendSDKContent(const base::Context& ctx,
                                                                     std::string_view msgType, std::string content,
                                                                     const OutboundMessage& msg) {
  auto client = sdkClient();
  if (!client) return base::Fail(client.error());
  // A reply goes to the message it answers, so the chat id is only required for a plain send.
  bool reply = !msg.ReplyToMsgID.empty();
  std::string op = reply ? "reply" : "send";
  std::string chatID = trimmed(msg.ChatID);
  if (!reply && chatID.empty()) return base::Fail(base::NewError("feishu chat_id is empty"));
  std::string path;
  Json body{{"msg_type", msgType}, {"content", std::move(content)}};
  if (reply) {
    path = "/open-apis/im/v1/messages/" + PathEscape(msg.ReplyToMsgID) + "/reply";
  } else {
    path = "/open-apis/im/v1/messages?receive_id_type=chat_id";
    body["receive_id"] = chatID;
  }
  auto answer = (*client)->Call(ctx, "POST", path, body);
  if (!answer) return base::Fail(answer.error());
  // A call that succeeds with no answer is still an error.
  if (!*answer) return base::Fail(base::NewError(fmt::format("feishu {} error: empty response", op)));
  const APIAnswer& a = **answer;
  if (a.Code != 0) return base::Fail(base::NewError(fmt::format("feishu {} error: {}", op, feishuCodeError(a.Code, a.Msg))));
  SendResult r;
  // The message id may be empty when the response does not carry one.
  r.MessageID = trimmed(str(a.Data, {"message_id"}));
  return r;
}

base::Status FeishuAdapter::AddPendingReaction(const base::Context& ctx, const std::string& messageID) {
  std::string id = trimmed(messageID);
  // A blank message id is a silent success; there is nothing to react to.
  if (id.empty()) return {};
  auto client = sdkClient();
  if (!client) return base::Fail(client.error());
  Json body{{"reaction_type", {{"emoji_type", "OnIt"}}}};
  auto answer = (*client)->Call(ctx, "POST", "/open-apis/im/v1/messages/" + PathEscape(id) + "/reactions", body);
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(base::NewError("feishu reaction error: empty response"));
  if ((*answer)->Code != 0) {
    return base::Fail(base::NewError("feishu reaction error: " + feishuCodeError((*answer)->Code, (*answer)->Msg)));
  }
  return {};
}

}  // namespace tarnwick::bot::feishu
