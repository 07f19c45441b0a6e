/*
 * Fetches an account balance over HTTP and turns it into one line of text. FetchWithClient sends a
 * GET with an optional bearer token, reads a capped body and hands it to decode. decode walks the
 * JSON by hand, so type mismatches give Go-style unmarshal messages, and keys match exactly first,
 * then ignoring ASCII case. Display then picks one currency entry and puts its symbol in front of
 * its amount.
 */
#include "billing/billing.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "netclient/netclient.h"

namespace tarnwick::billing {
namespace {

using base::Error;
using base::Fail;
using nlohmann::json;

constexpr size_t kMaxBody = 65536;
constexpr std::chrono::seconds kDefaultClientLimit{12};

// Shared by every caller without a client of its own; routes by the proxy variables.
std::shared_ptr<platform::HttpClient> defaultClient() {
  // Built once, on first use. When the proxy-aware client cannot be built, a plain platform client
  // is used instead.
  static const std::shared_ptr<platform::HttpClient> client = [] {
    netclient::ProxySpec spec;
    spec.Mode = "env";
    auto built = netclient::NewHTTPClient({}, {}, {}, {}, spec);
    return built ? *built : platform::NewHttpClient();
  }();
  return client;
}

// The member named key: an exact match first, else one that differs only in ASCII case.
const json* member(const json& object, std::string_view key) {
  auto exact = object.find(key);
  if (exact != object.end()) return &*exact;
  std::string lower = base::AsciiLower(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::AsciiLower(it.key()) == lower) return &*it;
  }
  return nullptr;
}

// Reports booleans as "bool", the Go type name, instead of the JSON library's own name for them.
std::string typeName(const json& v) { return v.is_boolean() ? "bool" : v.type_name(); }

Error typeError(const json& v, std::string_view field, std::string_view want) {
  return base::NewError(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", typeName(v), field, want));
}

// Copies a string member into out; absent and null leave it empty.
base::Status readString(const json& object, std::string_view key, std::string& out) {
  const json* v = member(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(typeError(*v, fmt::format("balance_infos.{}", key), "string"));
  out = v->get<std::string>();
  return {};
}

std::expected<Info, Error> decodeInfo(const json& entry) {
  Info info;
  // A null entry gives an Info with every field empty, not an error.
  if (entry.is_null()) return info;
  if (!entry.is_object()) return Fail(typeError(entry, "balance_infos", "object"));
  // Each pair ties a reply key to the Info field it fills; the first type error ends the loop and
  // the decode.
  for (auto [key, field] :
       {std::pair{"currency", &info.Currency}, std::pair{"total_balance", &info.TotalBalance},
        std::pair{"granted_balance", &info.GrantedBalance},
        std::pair{"topped_up_balance", &info.ToppedUpBalance}}) {
    if (auto ok = readString(entry, key, *field); !ok) return Fail(ok.error());
  }
  return info;
}

// Decodes the endpoint's reply; amounts must be JSON strings.
std::expected<Balance, Error> decode(std::string_view body) {
  std::expected<json, Error> parsed = base::ParseJson(body);
  if (!parsed) return Fail(parsed.error());
  Balance balance;
  // A reply of JSON null gives an empty, unavailable balance, not an error.
  if (parsed->is_null()) return balance;
  if (!parsed->is_object()) {
    return Fail(base::NewError(
        fmt::format("json: cannot unmarshal {} into the balance reply", typeName(*parsed))));
  }
  if (const json* v = member(*parsed, "is_available"); v && !v->is_null()) {
    if (!v->is_boolean()) return Fail(typeError(*v, "is_available", "bool"));
    balance.Available = v->get<bool>();
  }
  const json* infos = member(*parsed, "balance_infos");
  if (!infos || infos->is_null()) return balance;
  if (!infos->is_array()) return Fail(typeError(*infos, "balance_infos", "array"));
  for (const json& entry : *infos) {
    std::expected<Info, Error> info = decodeInfo(entry);
    if (!info) return Fail(info.error());
    balance.Infos.push_back(std::move(*info));
  }
  return balance;
}

// At most kMaxBody bytes of the body; a read error ends the reading quietly.
std::string readBody(platform::HttpResponse& response) {
  std::string body;
  // Each read asks only for what is left under the cap, so the body never exceeds kMaxBody; after
  // 60000 bytes, for example, the next read asks for at most 5536.
  while (body.size() < kMaxBody) {
    std::expected<std::string, Error> piece = response.Read(kMaxBody - body.size());
    if (!piece) break;
    body += *piece;
  }
  return body;
}

std::string symbol(std::string_view code) {
  std::string upper(code);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The match ignores ASCII case, so "cny" and "Rmb" both give "¥". Any other non-empty code is
  // kept as given and followed by a space: "EUR" gives "EUR ".
  if (upper == "CNY" || upper == "RMB") return "¥";
  if (upper == "USD") return "$";
  if (code.empty()) return "";
  return std::string(code) + " ";
}

}  // namespace

std::expected<std::optional<Balance>, Error> FetchWithClient(
    const base::Context& ctx, std::shared_ptr<platform::HttpClient> client, std::string_view url,
    std::string_view apiKey) {
  // Checked before any client is chosen or any request is made.
  if (base::TrimSpace(url).empty()) return std::nullopt;
  base::Context requestCtx = ctx;
  base::CancelFunc cancel = [] {};
  // Only the shared default client gets the 12-second timeout; a caller's own client runs under
  // the caller's context unchanged.
  if (!client) {
    client = defaultClient();
    std::tie(requestCtx, cancel) = base::WithTimeout(ctx, kDefaultClientLimit);
  }
  // Calls cancel on every return below, error returns included, so the timeout's context is always
  // released.
  struct CancelOnExit {
    base::CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{cancel};

  platform::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers.Set("Accept", "application/json");
  if (!apiKey.empty()) request.headers.Set("Authorization", fmt::format("Bearer {}", apiKey));

  auto response = client->Do(requestCtx, request);
  if (!response) return Fail(response.error());
  // The body is read and the response closed before the status is checked, so the text of an error
  // reply can go into its message.
  std::string body = readBody(**response);
  (*response)->Close();

  int status = (*response)->Status();
  if (status != 200) {
    return Fail(
        base::NewError(fmt::format("balance: status {}: {}", status, base::TrimSpace(body))));
  }
  std::expected<Balance, Error> balance = decode(body);
  if (!balance) return Fail(base::Wrap("balance: decode", balance.error()));
  return std::optional<Balance>(std::move(*balance));
}

std::string Display(const std::optional<Balance>& balance) {
  if (!balance || balance->Infos.empty()) return "";
  // Falls back to the first entry when no currency equals "cny" ignoring ASCII case. The amount is
  // trimmed, otherwise shown as received.
  const Info* chosen = &balance->Infos.front();
  for (const Info& info : balance->Infos) {
    if (base::AsciiLower(info.Currency) == "cny") {
      chosen = &info;
      break;
    }
  }
  return symbol(chosen->Currency) + std::string(base::TrimSpace(chosen->TotalBalance));
}

}  // namespace tarnwick::billing
