/*
 * Implements the API client. Call first gets a tenant token from token(), which reuses a cached
 * one until renewAt_ and otherwise fetches a new one while holding tokenMu_, so concurrent callers
 * wait for that single fetch. Call then sends the body through post with the token as bearer. post
 * limits the whole exchange to opts_.Timeout, reads at most kMaxAnswer bytes and decodes the
 * platform's code/msg/data object whatever the HTTP status.
 */
#include "bot/feishu/api.h"

#include <cctype>

#include <fmt/format.h>

#include "base/text.h"
#include "bot/feishu/content.h"

namespace tarnwick::bot::feishu {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
constexpr std::string_view kUserAgent = "tarnwick-feishu/1 source/tarnwick";

// Only an object with an integer "code" counts as an answer. msg is kept only when it is a string,
// data is kept whatever its type, and Raw keeps the whole object so token() can read its top-level
// fields.
std::optional<APIAnswer> decodeAnswer(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto code = j.find("code");
  if (code == j.end() || !code->is_number_integer()) return std::nullopt;
  APIAnswer a;
  a.Code = code->get<int64_t>();
  if (auto m = j.find("msg"); m != j.end() && m->is_string()) a.Msg = m->get<std::string>();
  if (auto d = j.find("data"); d != j.end()) a.Data = *d;
  a.Raw = j;
  return a;
}

}  // namespace

// Escapes each byte outside ASCII letters, digits and "-_.~" as uppercase %XX, so multi-byte UTF-8
// is escaped byte by byte; for example "a/b c" becomes "a%2Fb%20c".
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::expected<std::string, base::Error> ReadBounded(platform::HttpResponse& resp, size_t limit) {
  std::string body;
  for (;;) {
    // Asks for at most one byte past the limit, so an oversize body is detected without reading
    // all of it; with limit 10 and 4 bytes read, it asks for up to 7.
    auto chunk = resp.Read(limit + 1 - body.size());
    if (!chunk) {
      // EOF ends a complete body; any other read error is passed through.
      if (base::Is(chunk.error(), base::ErrEOF())) return body;
      return base::Fail(chunk.error());
    }
    body += *chunk;
    if (body.size() > limit) {
      return base::Fail(base::NewError(
          fmt::format("feishu: answer larger than {} bytes (HTTP status {})", limit, resp.Status())));
    }
  }
}

std::expected<std::optional<APIAnswer>, base::Error> APIClient::post(
    const base::Context& ctx, std::string_view method, std::string_view pathAndQuery,
    const std::string& body, const std::string& bearer) {
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = opts_.BaseURL + std::string(pathAndQuery);
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.headers.Set("User-Agent", std::string(kUserAgent));
  if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
  req.body = body;
  // The time limit covers both the request and the body read, and every path below calls cancel
  // once it is done.
  auto [tctx, cancel] = base::WithTimeout(ctx, opts_.Timeout);
  auto resp = opts_.HTTP->Do(tctx, req);
  if (!resp) {
    cancel();
    return base::Fail(resp.error());
  }
  auto text = ReadBounded(**resp, kMaxAnswer);
  // The status is kept before Close so that a later decode error can report it.
  int status = (*resp)->Status();
  (*resp)->Close();
  cancel();
  if (!text) return base::Fail(text.error());
  // A body that is empty or only whitespace is an answer of nullopt, not an error.
  if (base::TrimSpace(*text).empty()) return std::optional<APIAnswer>();
  // Parsing does not throw; invalid JSON gives a value that is not an object, which decodeAnswer
  // rejects.
  auto answer = decodeAnswer(Json::parse(*text, nullptr, false));
  if (!answer) {
    return base::Fail(
        base::NewError(fmt::format("feishu: unexpected answer (HTTP status {})", status)));
  }
  return answer;
}

std::expected<std::string, base::Error> APIClient::token(const base::Context& ctx) {
  std::lock_guard lock(tokenMu_);
  auto now = opts_.Clock->Now();
  if (!token_.empty() && now < renewAt_) return token_;
  Json body{{"app_id", opts_.AppID}, {"app_secret", opts_.AppSecret}};
  // An empty bearer means no Authorization header is sent; invalid UTF-8 in the credentials is
  // replaced rather than thrown on.
  auto answer = post(ctx, "POST", kTokenPath, body.dump(-1, ' ', false, Json::error_handler_t::replace), "");
  if (!answer) return base::Fail(base::Wrap("feishu tenant token", answer.error()));
  if (!*answer) return base::Fail(base::NewError("feishu tenant token: empty response"));
  const APIAnswer& a = **answer;
  if (a.Code != 0) {
    return base::Fail(base::NewError("feishu tenant token: " + feishuCodeError(a.Code, a.Msg)));
  }
  // The token and its lifetime sit beside code and msg at the top level.
  std::string tok = a.Raw.value("tenant_access_token", "");
  int64_t expire = a.Raw.value("expire", int64_t{0});
  if (tok.empty()) return base::Fail(base::NewError("feishu tenant token: no token in answer"));
  token_ = std::move(tok);
  // With expire 7200 the token is renewed at now + 7200s - 180s, which is 7020s from now. A
  // missing expire (0) puts renewAt_ in the past, so the next call fetches again.
  renewAt_ = now + std::chrono::seconds(expire) - kTokenRenewAhead;
  return token_;
}

std::expected<std::optional<APIAnswer>, base::Error> APIClient::Call(const base::Context& ctx,
                                                                     std::string_view method,
                                                                     std::string_view pathAndQuery,
                                                                     const Json& body) {
  // Every call needs a token first; a token failure is returned as it is.
  auto tok = token(ctx);
  if (!tok) return base::Fail(tok.error());
  return post(ctx, method, pathAndQuery, body.dump(-1, ' ', false, Json::error_handler_t::replace), *tok);
}

}  // namespace tarnwick::bot::feishu
