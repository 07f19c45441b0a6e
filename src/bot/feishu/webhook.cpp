/*
 * Handles the platform's HTTP callbacks. HandleWebhook takes a body, decrypts its "encrypt" field
 * when a key is set, checks the request signature and the verification token, answers URL
 * verification challenges, and passes other envelopes to the adapter, card actions first and
 * events otherwise. runWebhook serves it on one route through an httpd server whose limits come
 * from the adapter's options, reading the encrypt key from the environment once for all requests.
 * HandleWebhook works on a plain WebhookRequest, so it can be called without a server.
 */
#include "bot/feishu/webhook.h"

#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "bot/feishu/adapter.h"
#include "bot/feishu/crypto.h"
#include "httpd/server.h"

namespace tarnwick::bot::feishu {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kRoute = "/feishu/event";
// A request whose timestamp is more than five minutes from this host's clock, either way, fails
// the signature check.
constexpr auto kSignatureWindow = std::chrono::minutes(5);

WebhookReply textError(int status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}
WebhookReply badRequest() { return textError(400, "bad request"); }
WebhookReply forbidden() { return textError(403, "forbidden"); }

// A header object whose known fields, when present, are strings.
bool headerDecodes(const Json& env) {
  // A missing or null header passes here; the token check that follows then reads an empty token.
  auto h = env.find("header");
  if (h == env.end() || h->is_null()) return true;
  if (!h->is_object()) return false;
  for (const char* key : {"event_id", "event_type", "token", "create_time"}) {
    auto f = h->find(key);
    if (f != h->end() && !f->is_null() && !f->is_string()) return false;
  }
  return true;
}

std::string stringField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// All three headers must be present, the timestamp a whole decimal count of seconds within the
// window, and the signature equal to the SHA-256 over timestamp, nonce, key and the raw body as
// received, encrypted or not.
bool signatureValid(const WebhookRequest& req) {
  std::string ts = req.header("X-Lark-Request-Timestamp");
  std::string nonce = req.header("X-Lark-Request-Nonce");
  std::string sig = req.header("X-Lark-Signature");
  if (ts.empty() || nonce.empty() || sig.empty()) return false;
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), secs);
  if (ec != std::errc() || p != ts.data() + ts.size()) return false;
  auto sent = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
  auto now = std::chrono::system_clock::now();
  if (sent < now - kSignatureWindow || sent > now + kSignatureWindow) return false;
  return ConstantTimeEqual(sig, CallbackSignature(ts, nonce, req.encryptKey, req.body));
}

}  // namespace

WebhookReply HandleWebhook(FeishuAdapter& a, const WebhookRequest& req) {
  // A body cut at the size limit is refused before parsing.
  if (req.truncated) return badRequest();
  std::string plain(req.body);
  bool encrypted = false;
  // Without an encrypt key the body is taken as plain JSON and no signature is checked; with a
  // key, a body lacking "encrypt" is still accepted as plain but must be signed.
  if (!req.encryptKey.empty()) {
    Json outer = Json::parse(req.body, nullptr, false);
    if (outer.is_object() && outer.contains("encrypt")) {
      if (!outer["encrypt"].is_string()) return badRequest();
      auto dec = DecryptCallback(req.encryptKey, outer["encrypt"].get<std::string>());
      if (!dec) return badRequest();
      plain = std::move(*dec);
      encrypted = true;
    }
  }
  // Unparsable JSON gives a discarded value, which is not an object and so ends in 400 below, or
  // in 403 when the signature check fails first.
  Json body = Json::parse(plain, nullptr, false);
  bool verification = body.is_object() && stringField(body, "type") == "url_verification";
  // An encrypted URL verification proves the key by decrypting; everything else is signed.
  if (!req.encryptKey.empty() && !(encrypted && verification) && !signatureValid(req)) return forbidden();
  if (verification) {
    if (!a.verificationTokenValid(stringField(body, "token"))) return forbidden();
    return {200, "application/json", Json{{"challenge", stringField(body, "challenge")}}.dump() + "\n"};
  }
  if (!body.is_object() || !headerDecodes(body)) return badRequest();
  std::string token;
  if (auto h = body.find("header"); h != body.end() && h->is_object()) token = stringField(*h, "token");
  if (!a.verificationTokenValid(token)) return forbidden();
  // The plain text, not the parsed JSON, is handed on, and an envelope that is not a card action
  // is treated as an event; both are answered 200 with no body.
  if (!a.handleCardAction(plain)) a.handleWSEvent(plain);
  return {200, "", ""};
}

void FeishuAdapter::runWebhook(const base::Context& ctx) {
  const std::string key = base::env::Get(kEncryptKeyEnv);
  httpd::Options o;
  // Each limit is held to at least 1, and the idle timeout to at least one second.
  o.workers = std::max<size_t>(opts_.WebhookMaxRequests, 1);
  o.maxConnections = std::max<size_t>(opts_.WebhookMaxConnections, 1);
  o.readTimeout = opts_.WebhookReadTimeout;
  o.writeTimeout = opts_.WebhookWriteTimeout;
  o.idleTimeout = std::max<std::chrono::milliseconds>(opts_.WebhookIdleTimeout, std::chrono::seconds(1));
  // A longer body is cut to the limit and answered 400 by HandleWebhook; the rest of it is
  // never read, so its connection carries no further request.
  o.maxBody = kWebhookBodyLimit;
  o.overLimit = httpd::OverLimit::kTruncate;
  // Gives server-generated 400 answers the same body and header that HandleWebhook's badRequest
  // gets.
  o.errorPage = [](httpd::Response& res) {
    if (res.status == 400) {
      res.setContent("bad request\n", "text/plain; charset=utf-8");
      res.setHeader("X-Content-Type-Options", "nosniff");
    }
  };
  // key is captured by reference; both key and svr are locals of this function, so the handler
  // never runs after key is gone.
  auto handler = [this, &key](const httpd::Request& req, httpd::Response& res) {
    static const std::set<std::string_view> kMethods = {"GET",   "HEAD",   "OPTIONS", "POST",
                                                        "PUT",   "PATCH",  "DELETE"};
    // Unknown paths and methods get a bare 404; any listed method on the route reaches
    // HandleWebhook.
    if (req.path != kRoute || !kMethods.contains(req.method)) {
      res.status = 404;
      return;
    }
    WebhookRequest w{req.body, req.bodyTruncated,
                     [&req](std::string_view name) { return req.header(name); }, key};
    const WebhookReply r = HandleWebhook(*this, w);
    res.status = r.status;
    // An empty 200 sets no content; every error answer gets its text and the nosniff header.
    if (r.status != 200 || !r.body.empty()) res.setContent(r.body, r.contentType);
    if (r.status != 200) res.setHeader("X-Content-Type-Options", "nosniff");
  };
  httpd::Server svr(std::move(o), handler);

  // A configured port of 0 means 8080.
  int port = static_cast<int>(cfg_.WebhookPort == 0 ? 8080 : cfg_.WebhookPort);
  // Listens on every interface: the platform has to reach it.
  if (!svr.Bind("0.0.0.0", port)) {
    logger_.Error("feishu webhook server error",
                  {base::log::Err(base::NewError("listen tcp " + webhookAddr(cfg_.WebhookPort) + ": bind failed"))});
    return;
  }
  logger_.Info("feishu webhook listening", {{"port", std::to_string(port)}});
  // Serves until the context ends or the listener fails by itself.
  const bool failed = !svr.ServeUntil(ctx);
  // Shutdown runs whether serving stopped because the context ended or because the server failed.
  svr.Shutdown(opts_.WebhookWriteTimeout);
  if (failed) {
    logger_.Error("feishu webhook server error", {base::log::Err(base::NewError("http: server ended"))});
  }
}

}  // namespace tarnwick::bot::feishu
