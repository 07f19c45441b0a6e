// The webhook receiver's request handling, apart from the HTTP server that carries it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::bot::feishu {

class FeishuAdapter;

struct WebhookReply {
  int status = 200;
  std::string contentType;
  std::string body;
};

/// One callback request: the body as read (truncated when it was longer than the limit),
/// a lookup of request headers, and the encrypt key (empty: callbacks are neither
/// encrypted nor signed).
struct WebhookRequest {
  std::string_view body;
  bool truncated = false;
  std::function<std::string(std::string_view)> header;
  std::string_view encryptKey;
};

WebhookReply HandleWebhook(FeishuAdapter& a, const WebhookRequest& req);

}  // namespace tarnwick::bot::feishu
