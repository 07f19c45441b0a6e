#include "bot/feishu/webhook.h"

#include <httplib.h>

#include <charconv>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "bot/feishu/adapter.h"
#include "bot/feishu/crypto.h"

namespace tarnwick::bot::feishu {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kRoute = "/feishu/event";
constexpr auto kSignatureWindow = std::chrono::minutes(5);

WebhookReply textError(int status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}
WebhookReply badRequest() { return textError(400, "bad request"); }
WebhookReply forbidden() { return textError(403, "forbidden"); }

// A header object whose known fields, when present, are strings.
bool headerDecodes(const Json& env) {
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
  if (req.truncated) return badRequest();
  std::string plain(req.body);
  bool encrypted = false;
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
  if (!a.handleCardAction(plain)) a.handleWSEvent(plain);
  return {200, "", ""};
}

void FeishuAdapter::runWebhook(const base::Context& ctx) {
  const std::string key = base::env::Get(kEncryptKeyEnv);
  auto svr = std::make_shared<httplib::Server>();
  size_t workers = std::max<size_t>(opts_.WebhookMaxRequests, 1);
  svr->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  svr->set_read_timeout(opts_.WebhookReadTimeout);
  svr->set_write_timeout(opts_.WebhookWriteTimeout);
  auto idle = std::chrono::ceil<std::chrono::seconds>(opts_.WebhookIdleTimeout).count();
  svr->set_keep_alive_timeout(std::max<time_t>(idle, 1));
  svr->set_payload_max_length(kWebhookBodyLimit + 1);
  svr->set_tcp_nodelay(true);

  auto answer = [](httplib::Response& res, const WebhookReply& r) {
    res.status = r.status;
    if (r.status != 200 || !r.body.empty()) res.set_content(r.body, r.contentType.c_str());
    if (r.status != 200) res.set_header("X-Content-Type-Options", "nosniff");
  };
  auto serve = [this, &key, answer](const httplib::Request& req, httplib::Response& res, std::string body,
                                    bool truncated) {
    WebhookRequest w{body, truncated, [&req](std::string_view name) {
                       return req.get_header_value(std::string(name).c_str());
                     }, key};
    answer(res, HandleWebhook(*this, w));
  };
  // Bodies are read through a reader that keeps at most the limit plus one byte.
  auto withReader = [serve](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    std::string body;
    bool truncated = false;
    bool ok = reader([&](const char* data, size_t len) {
      size_t room = kWebhookBodyLimit + 1 - body.size();
      body.append(data, std::min(len, room));
      if (body.size() > kWebhookBodyLimit) {
        truncated = true;
        return false;
      }
      return true;
    });
    // The rest of a cut or stalled body is never read, so the connection cannot carry
    // another request.
    if (!ok) res.set_header("Connection", "close");
    if (!ok && !truncated) {
      res.status = 400;
      res.set_content("bad request\n", "text/plain; charset=utf-8");
      return;
    }
    serve(req, res, std::move(body), truncated);
  };
  auto plain = [serve](const httplib::Request& req, httplib::Response& res) {
    bool truncated = req.body.size() > kWebhookBodyLimit;
    serve(req, res, truncated ? req.body.substr(0, kWebhookBodyLimit) : req.body, truncated);
  };
  const std::string route(kRoute);
  svr->Post(route, withReader).Put(route, withReader).Patch(route, withReader).Delete(route, withReader);
  svr->Get(route, plain).Options(route, plain);

  int port = static_cast<int>(cfg_.WebhookPort == 0 ? 8080 : cfg_.WebhookPort);
  // Listens on every interface: the platform has to reach it.
  if (!svr->bind_to_port("0.0.0.0", port)) {
    logger_.Error("feishu webhook server error",
                  {base::log::Err(base::NewError("listen tcp " + webhookAddr(cfg_.WebhookPort) + ": bind failed"))});
    return;
  }
  // The shutdown task: stops the server once the context ends (and once it is running,
  // since a stop before that would be lost).
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool listening_over = false;
  };
  auto done = std::make_shared<Done>();
  std::jthread shutdown([ctx, svr, done] {
    ctx.Wait();
    std::unique_lock lock(done->mu);
    while (!done->listening_over) {
      if (svr->is_running()) {
        svr->stop();
        return;
      }
      done->cv.wait_for(lock, std::chrono::milliseconds(5));
    }
  });
  logger_.Info("feishu webhook listening", {{"port", std::to_string(port)}});
  bool ok = svr->listen_after_bind();
  {
    std::lock_guard lock(done->mu);
    done->listening_over = true;
    done->cv.notify_all();
  }
  if (!ctx.Done() && !ok) {
    logger_.Error("feishu webhook server error", {base::log::Err(base::NewError("http: server ended"))});
  }
}

}  // namespace tarnwick::bot::feishu
