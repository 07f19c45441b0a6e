// Listing the models a chat-completions service offers.
#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "netclient/netclient.h"
#include "netclient/url.h"
#include "provider/openai/openai.h"

namespace tarnwick::provider::openai {

namespace {

using base::Error;
using base::Fail;
using namespace std::chrono_literals;

// Cap on the bytes read from a model-list body: 256 << 10 is 262144 bytes, and readLimited stops
// there even when more remains.
constexpr size_t kMaxModelsBody = 256 << 10;
// Error bodies kept in a ModelFetchStatusError are cut to this many code points by
// truncateFetchBody.
constexpr size_t kMaxErrorRunes = 512;
// Covers the whole fetch. WithTimeout applies it in FetchModels to both the request and the body
// read.
constexpr auto kFetchTimeout = 10s;

std::string modelsURL(std::string_view baseURL) {
  std::string url(baseURL);
  while (url.ends_with('/')) url.pop_back();
  if (!url.ends_with("/models")) url += "/models";
  return url;
}

// At most kMaxModelsBody bytes; the rest is left unread and dropped with the response.
std::expected<std::string, Error> readLimited(platform::HttpResponse& resp) {
  std::string body;
  // Each read asks only for the bytes still allowed, so the body stops at the cap. A body that
  // reaches the cap ends the loop without another read.
  while (body.size() < kMaxModelsBody) {
    auto piece = resp.Read(kMaxModelsBody - body.size());
    if (!piece) {
      // End of stream is the normal exit. Any other read error is returned, and the bytes already
      // read are discarded.
      if (piece.error() == base::ErrEOF()) break;
      return Fail(piece.error());
    }
    body += *piece;
  }
  return body;
}

// A null document, a missing or null "data", null entries and missing or null ids are skipped. A
// value of the wrong kind at any of these places fails the whole list.
std::expected<std::vector<std::string>, Error> decodeModelIDs(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc) return Fail(doc.error());
  std::vector<std::string> ids;
  if (doc->is_null()) return ids;
  auto typeError = [](std::string_view what) {
    return Fail(base::NewError(fmt::format("json: cannot unmarshal into {}", what)));
  };
  if (!doc->is_object()) return typeError("the model list");
  auto data = doc->find("data");
  if (data == doc->end() || data->is_null()) return ids;
  if (!data->is_array()) return typeError("field \"data\" of type array");
  for (const auto& entry : *data) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return typeError("an entry of \"data\"");
    auto id = entry.find("id");
    if (id == entry.end() || id->is_null()) continue;
    if (!id->is_string()) return typeError("field \"id\" of type string");
    // Ids that are empty strings are dropped rather than kept.
    if (!id->get_ref<const std::string&>().empty()) ids.push_back(id->get<std::string>());
  }
  // Byte-order sort. Duplicate ids are kept, not merged.
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::string ModelFetchStatusError::message() const {
  return fmt::format("fetch models: status {}: {}", Status, base::TrimSpace(Body));
}

bool IsModelFetchEndpointMiss(const base::Error& err) {
  const auto* e = base::As<ModelFetchStatusError>(err);
  // Only statuses 404 and 405 count as a miss. Other statuses, and errors that are not a
  // ModelFetchStatusError, return false.
  return e && (e->Status == 404 || e->Status == 405);
}

std::string truncateFetchBody(std::string_view body) {
  std::string_view t = base::TrimSpace(body);
  // The limit counts code points, not bytes. A 600-character body comes back as its first 512
  // characters plus "...", while 512 or fewer come back trimmed but whole.
  if (base::RuneCount(t) <= kMaxErrorRunes) return std::string(t);
  return std::string(base::FirstRunes(t, kMaxErrorRunes)) + "...";
}

std::expected<std::vector<std::string>, Error> FetchModels(const base::Context& ctx,
                                                           std::string_view baseURL,
                                                           std::string_view apiKey) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = modelsURL(baseURL);
  // The URL is checked before any connection is made. A parse failure reports the parser's
  // message, and a URL that parses but has no host is refused as well.
  if (auto parsed = netclient::ParseUrl(req.url); !parsed || parsed->host.empty()) {
    std::string why = parsed ? "unsupported URL without a host" : parsed.error();
    return Fail(base::Wrap("fetch models: build request", base::NewError(why)));
  }
  req.headers.Set("Authorization", fmt::format("Bearer {}", apiKey));
  req.headers.Set("Accept", "application/json");

  // A client of its own: the default transport (proxy variables only) and a short limit,
  // since this runs while the user waits in setup.
  auto http = netclient::NewHTTPClient(0ms, 0ms, 0ms, 0ms, netclient::ProxySpec{.Mode = "env"});
  if (!http) return Fail(base::Wrap("fetch models: request failed", http.error()));
  // cancel is called on every path after this point, once the request failed or the body was read.
  auto [tctx, cancel] = base::WithTimeout(ctx, kFetchTimeout);
  auto resp = (*http)->Do(tctx, req);
  if (!resp) {
    cancel();
    return Fail(base::Wrap("fetch models: request failed", resp.error()));
  }
  // The body is read before the status is checked, so an error status can carry the server's
  // message. The response is closed right after reading.
  auto body = readLimited(**resp);
  (*resp)->Close();
  cancel();
  if (!body) return Fail(base::Wrap("fetch models: read response", body.error()));
  // Any status other than 200, other 2xx codes included, becomes a ModelFetchStatusError holding
  // the truncated body. IsModelFetchEndpointMiss can then inspect that error.
  if (int status = (*resp)->Status(); status != 200) {
    return Fail(base::MakeError<ModelFetchStatusError>(status, truncateFetchBody(*body)));
  }
  auto ids = decodeModelIDs(*body);
  if (!ids) return Fail(base::Wrap("fetch models: decode response", ids.error()));
  return ids;
}

}  // namespace tarnwick::provider::openai
