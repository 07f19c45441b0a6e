/*
 * Shared HTTP and decoding helpers for the iLink interface. resolveOptions fills the client, clock
 * and base URL that ilinkGET then uses. ilinkGET builds the URL, sends it with the iLink-App
 * headers, follows redirects itself, reads the body through readBounded and hands it to
 * parseObject. FieldReader then pulls typed fields out of that object and keeps the first type
 * error in a single error slot. fieldText is the lenient alternative for callers that only compare
 * or print a value.
 */
#include "bot/weixin/ilink.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "config/config.h"
#include "netclient/netclient.h"

namespace tarnwick::bot::weixin {

using base::Error;
using base::Fail;
using base::NewError;

Options resolveOptions(Options opts, const base::Context& ctx) {
  if (!opts.http) {
    // Tries a client with zero durations and the "env" proxy mode; when that construction fails,
    // the platform's default client is used.
    auto client = netclient::NewHTTPClient(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                           std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                           {.Mode = "env"});
    opts.http = client ? *client : platform::NewHttpClient();
  }
  if (!opts.clock) opts.clock = base::TimeSourceOf(ctx);
  if (opts.defaultBase.empty()) opts.defaultBase = std::string(config::kWeixinAPIBase);
  return opts;
}

// The loop keeps body.size() <= limit, so limit - body.size() cannot wrap. Example: with limit 1
// MiB (1,048,576), 1,000,000 bytes read and a 65,536-byte chunk, only 48,576 bytes remain, so the
// response is closed and the read fails.
std::expected<std::string, Error> readBounded(platform::HttpResponse& resp, size_t limit,
                                              std::string_view what) {
  std::string body;
  for (;;) {
    auto chunk = resp.Read(64 << 10);
    if (!chunk) {
      // EOF is the normal end of the body. Any other read error is passed on unchanged.
      if (base::Is(chunk.error(), base::ErrorKind::kEOF)) return body;
      return Fail(chunk.error());
    }
    if (chunk->size() > limit - body.size()) {
      resp.Close();
      return Fail(NewError(fmt::format("{}: body exceeds {} bytes", what, limit)));
    }
    body += *chunk;
  }
}

std::string_view trimTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme of an absolute reference ("http" in "http://x"), lower-cased; empty for a
// relative one.
std::string schemeOf(std::string_view ref) {
  // Scans the characters allowed in a scheme. The prefix only counts when it starts with a letter
  // and is followed by ':'. "a/b" stops at '/' and gives "".
  size_t i = 0;
  while (i < ref.size() && (std::isalnum(static_cast<unsigned char>(ref[i])) || ref[i] == '+' ||
                            ref[i] == '-' || ref[i] == '.')) {
    ++i;
  }
  if (i == 0 || i >= ref.size() || ref[i] != ':' || !std::isalpha(static_cast<unsigned char>(ref[0]))) {
    return "";
  }
  std::string s(ref.substr(0, i));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The target of a Location header seen at url: absolute references as they are, the others
// resolved against url's scheme, authority and path.
std::string resolveLocation(const std::string& url, std::string_view loc) {
  if (!schemeOf(loc).empty()) return std::string(loc);
  size_t schemeEnd = url.find("://");
  std::string scheme = url.substr(0, schemeEnd);
  if (loc.starts_with("//")) return scheme + ":" + std::string(loc);
  size_t pathStart = url.find_first_of("/?#", schemeEnd + 3);
  std::string origin = url.substr(0, pathStart);
  if (loc.starts_with("/")) return origin + std::string(loc);
  std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  if (loc.starts_with("?")) return origin + path + std::string(loc);
  // Replaces the last path segment with loc. rfind finds at least the leading '/', because the
  // path defaults to "/".
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(loc);
}

std::string jsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

// The leading slashes of path and the trailing slashes of base are both dropped, so "x/" and "/p"
// join as "x/p".
std::expected<nlohmann::json, Error> ilinkGET(const base::Context& ctx, platform::HttpClient& http,
                                              std::string_view base, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url = std::string(trimTrailingSlashes(base)) + "/" + std::string(path);
  for (int hop = 0;; ++hop) {
    platform::HttpRequest req;
    req.url = url;
    req.headers.Set("iLink-App-Id", std::string(kAppID));
    req.headers.Set("iLink-App-ClientVersion", std::string(kAppClientVersion));
    auto resp = http.Do(ctx, req);
    if (!resp) return Fail(resp.error());
    int status = (*resp)->Status();
    std::string loc = (*resp)->Headers().Get("Location");
    // A redirect status without a Location header is not followed. Its body is read and parsed
    // like any other answer.
    if (isRedirect(status) && !loc.empty()) {
      (*resp)->Close();
      // hop counts the redirects already followed. Hops 0 to 9 follow, so the eleventh redirect
      // answer fails.
      if (hop >= kMaxRedirects) {
        return Fail(NewError(fmt::format("stopped after {} redirects", kMaxRedirects)));
      }
      url = resolveLocation(url, loc);
      // The resolved target is checked before the next request is made. A "ftp:" location fails
      // here with that scheme in the message.
      std::string scheme = schemeOf(url);
      if (scheme != "http" && scheme != "https") {
        return Fail(NewError(fmt::format("redirect to unsupported protocol scheme \"{}\"", scheme)));
      }
      continue;
    }
    // The body is read, within kMaxBody, even for error statuses, so the failure message can quote
    // it.
    auto body = readBounded(**resp, kMaxBody, "read ilink response");
    if (!body) return Fail(body.error());
    if (status >= 400) {
      return Fail(NewError(fmt::format("HTTP {}: {}", status, std::string_view(*body).substr(0, 200))));
    }
    return parseObject(*body, "ilink response");
  }
}

std::string fieldText(const nlohmann::json& obj, std::string_view key) {
  // A non-object, an absent key or a null value all give "<nil>", which missing() treats like "".
  if (!obj.is_object()) return "<nil>";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number_float()) return base::GoJsonFloat(it->get<double>());
  // Integers and nested arrays or objects are encoded as JSON text, so 42 becomes "42".
  return base::JsonEncode(*it);
}

FieldReader::FieldReader(const nlohmann::json& v, std::string where) : where_(std::move(where)) {
  if (v.is_object()) {
    obj_ = &v;
  } else if (!v.is_null()) {
    err_ = NewError(fmt::format("decode {}: cannot read {} as an object", where_, jsonTypeName(v)));
  }
}

const nlohmann::json* FieldReader::field(std::string_view key) {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

void FieldReader::typeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  // Unqualified Fail resolves to the member FieldReader::Fail, not base::Fail. The error is
  // therefore recorded only when none is kept yet.
  Fail(NewError(
      fmt::format("decode {}.{}: cannot read {} as {}", where_, key, jsonTypeName(v), want)));
}

std::string FieldReader::Str(std::string_view key) {
  const nlohmann::json* v = field(key);
  if (!v) return "";
  if (!v->is_string()) {
    typeError(key, *v, "a string");
    return "";
  }
  return v->get<std::string>();
}

int64_t FieldReader::Int(std::string_view key) {
  const nlohmann::json* v = field(key);
  if (!v) return 0;
  // Signed integers pass as they are. Unsigned ones pass only up to INT64_MAX, so
  // 18446744073709551615 fails. Any float fails, including 2.0.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  typeError(key, *v, "an integer");
  return 0;
}

bool FieldReader::Bool(std::string_view key) {
  const nlohmann::json* v = field(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    typeError(key, *v, "a boolean");
    return false;
  }
  return v->get<bool>();
}

const nlohmann::json* FieldReader::Obj(std::string_view key) {
  const nlohmann::json* v = field(key);
  if (v && !v->is_object()) {
    typeError(key, *v, "an object");
    return nullptr;
  }
  return v;
}

const nlohmann::json* FieldReader::List(std::string_view key) {
  const nlohmann::json* v = field(key);
  if (v && !v->is_array()) {
    typeError(key, *v, "a list");
    return nullptr;
  }
  return v;
}

std::expected<nlohmann::json, Error> parseObject(std::string_view body, std::string_view where) {
  auto v = base::ParseJson(body);
  if (!v) return Fail(v.error());
  // A null body is let through like an empty object, so a FieldReader over it reads every field as
  // its zero value.
  if (!v->is_object() && !v->is_null()) {
    return Fail(NewError(fmt::format("decode {}: cannot read {} as an object", where, jsonTypeName(*v))));
  }
  return std::move(*v);
}

}  // namespace tarnwick::bot::weixin
