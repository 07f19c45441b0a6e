// web_search: Brave, Exa and Linkup tried in that order, each only when its API key is set;
// the first that answers wins, a failing one hands over to the next.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json.h"
#include "base/text.h"
#include "tool/args.h"
#include "tool/builtin/file_text.h"
#include "tool/builtin/web.h"

namespace tarnwick::tool::builtin {
namespace {

// Applied in searchExa and searchLinkup; searchBrave keeps its descriptions whole.
constexpr size_t kSnippetCut = 800;
constexpr size_t kMaxAnswer = 8 << 20;  // a service's answer is read up to this

// The only argument is the query text.
constexpr std::string_view kWebSearchSchema = R"json({
  "type": "object",
  "properties": {
    "query": {"type": "string", "description": "The search query string."}
  },
  "required": ["query"]
})json";

// Any field may be empty when the answer lacks it or holds a non-string.
struct Item {
  std::string Title, URL, Snippet;
};

using Items = std::vector<Item>;

// Form encoding of a query value: spaces as "+", unreserved bytes kept.
std::string queryEscape(std::string_view s) {
  // "a b&c" becomes "a+b%26c"; each byte of a multi-byte character is escaped on its own.
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string cut(std::string s) {
  // The cut counts bytes and may split a UTF-8 character, which format repairs later.
  if (s.size() > kSnippetCut) s = s.substr(0, kSnippetCut) + "...";
  return s;
}

// A missing key or a non-string value gives an empty string.
std::string str(const nlohmann::json& obj, std::string_view key) {
  const auto* v = FindKey(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// The list under key of a decoded answer, or an error like a decoder's.
std::expected<nlohmann::json, base::Error> decode(const std::string& body) {
  // Parses without exceptions: invalid JSON yields a discarded value, which is reported as an
  // error.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Fail(base::NewError("invalid JSON in search response"));
  return j;
}

// Walks path one object key at a time, giving null when a step is not an object, a key is missing,
// or the end is not an array; callers read null as zero results.
const nlohmann::json* list(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  const nlohmann::json* cur = &j;
  for (auto k : path) {
    if (!cur->is_object()) return nullptr;
    cur = FindKey(*cur, k);
    if (!cur) return nullptr;
  }
  return cur->is_array() ? cur : nullptr;
}

class WebSearch final : public Tool {
 public:
  WebSearch(netclient::ProxySpec proxy, WebNet net, SearchEndpoints ep)
      : proxy_(std::move(proxy)), net_(std::move(net)), ep_(std::move(ep)) {}
  std::string Name() const override { return "web_search"; }
  // Read by webSearchProxyOf.
  const netclient::ProxySpec& proxy() const { return proxy_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kWebSearchSchema); }
  std::string Description() const override {
    return "Perform a web search to find current information, news, or reference material. It "
           "automatically uses available search engines (Brave, Exa, Linkup) in a fallback "
           "chain. Returns a formatted markdown list of search results including titles, URLs, "
           "and snippets.";
  }

  Result Execute(const base::Context& ctx, std::string_view args) override {
    return ResultOf(run(ctx, args));
  }

 private:
  using Search = std::expected<Items, base::Error> (WebSearch::*)(const base::Context&,
                                                                  const std::string&,
                                                                  const std::string&) const;

  std::expected<std::string, base::Error> run(const base::Context& ctx,
                                              std::string_view args) const {
    ArgReader r(args);
    std::string query;
    r.String("query", query);
    if (r.Err()) return base::Fail(invalidArgs(r.Err()));
    // A query of only whitespace is refused before any key is read.
    if (base::TrimSpace(query).empty()) return base::Fail(base::NewError("query is required"));
    std::string brave = base::env::Get("BRAVE_API_KEY");
    // The second variable is read only when the first is empty.
    if (brave.empty()) brave = base::env::Get("BRAVE_SEARCH_API_KEY");
    // The order of this array is the order the services are tried.
    const struct {
      std::string_view label;
      std::string key;
      Search fn;
    } services[] = {{"Brave Search", brave, &WebSearch::searchBrave},
                    {"Exa", base::env::Get("EXA_API_KEY"), &WebSearch::searchExa},
                    {"Linkup", base::env::Get("LINKUP_API_KEY"), &WebSearch::searchLinkup}};
    // Only the most recent failure is kept; earlier ones are dropped.
    base::Error last;
    bool tried = false;
    for (const auto& s : services) {
      // A service without a key is skipped and does not count as tried.
      if (s.key.empty()) continue;
      tried = true;
      auto items = (this->*s.fn)(ctx, s.key, query);
      if (!items) {
        last = items.error();
        continue;
      }
      // A success with zero items still wins and ends the chain; only an error moves on to the
      // next service.
      return format(query, s.label, *items);
    }
    // tried separates "every keyed service failed" from "no key is set".
    if (tried) {
      return base::Fail(base::Wrap("all configured search engines failed. Last error", last));
    }
    return base::Fail(base::NewError(
        "no search engine API keys configured. Please set BRAVE_API_KEY, EXA_API_KEY, or "
        "LINKUP_API_KEY"));
  }

  static std::string format(const std::string& query, std::string_view label, const Items& items) {
    if (items.empty()) {
      return base::SanitizeUTF8(
          fmt::format("No results found for {} using {}.", base::GoQuote(query), label));
    }
    std::string out =
        fmt::format("Search results for {} (via {}):\n\n", base::GoQuote(query), label);
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& it = items[i];
      // Numbered from 1; title and URL are inserted as they are.
      out += fmt::format("### {}. [{}]({})\n", i + 1, it.Title, it.URL);
      std::string_view snip = base::TrimSpace(it.Snippet);
      if (!snip.empty()) {
        std::string quoted;
        // Each newline in the snippet continues the blockquote: "a\nb" becomes "> a\n> b".
        for (char c : snip) quoted += c == '\n' ? std::string("\n> ") : std::string(1, c);
        out += "> " + quoted + "\n";
      }
      out += "\n";
    }
    // A snippet cut inside a character, or any other invalid byte, shows as U+FFFD.
    return base::SanitizeUTF8(out);
  }

  // Sends one service request under its own 15-second limit; the status and whole body.
  std::expected<std::pair<int, std::string>, base::Error> send(const base::Context& parent,
                                                               platform::HttpRequest req) const {
    // This limit covers every redirect hop and the body read of this one service request.
    auto [ctx, cancel] = base::WithTimeout(parent, kWebTimeout);
    auto resp = guardedFetch(ctx, net_, proxy_, std::move(req));
    if (!resp) return base::Fail(resp.error());
    // The body is read at most kMaxAnswer bytes long even for a non-200 status, so statusError can
    // quote it.
    auto body = (*resp)->ReadAll(kMaxAnswer);
    int status = (*resp)->Status();
    (*resp)->Close();
    // The response is already closed when a read error is returned.
    if (!body) return base::Fail(body.error());
    return std::make_pair(status, std::move(*body));
  }

  static base::Error statusError(std::string_view service, int status, const std::string& body) {
    // The whole answer body goes into the message.
    return base::NewError(fmt::format("{} search returned status {}: {}", service, status, body));
  }

  std::expected<Items, base::Error> searchBrave(const base::Context& ctx, const std::string& key,
                                                const std::string& query) const {
    platform::HttpRequest req;
    // A GET with the query as a form-escaped q parameter.
    req.url = ep_.brave + "/res/v1/web/search?q=" + queryEscape(query);
    req.headers.Set("Accept", "application/json");
    req.headers.Set("X-Subscription-Token", key);
    auto got = send(ctx, std::move(req));
    if (!got) return base::Fail(got.error());
    // Any status other than 200 fails this service and the chain moves on.
    if (got->first != 200) return base::Fail(statusError("brave", got->first, got->second));
    auto j = decode(got->second);
    if (!j) return base::Fail(j.error());
    Items out;
    if (const auto* results = list(*j, {"web", "results"})) {
      for (const auto& r : *results) {
        // Entries that are not objects are skipped.
        if (r.is_object()) out.push_back({str(r, "title"), str(r, "url"), str(r, "description")});
      }
    }
    return out;
  }

  std::expected<Items, base::Error> searchExa(const base::Context& ctx, const std::string& key,
                                              const std::string& query) const {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = ep_.exa + "/search";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("x-api-key", key);
    // Asks for highlights, used below as the snippet.
    req.body = base::JsonEncode(
        {{"contents", {{"highlights", true}}}, {"query", query}, {"type", "auto"}});
    auto got = send(ctx, std::move(req));
    if (!got) return base::Fail(got.error());
    if (got->first != 200) return base::Fail(statusError("exa", got->first, got->second));
    auto j = decode(got->second);
    if (!j) return base::Fail(j.error());
    Items out;
    if (const auto* results = list(*j, {"results"})) {
      for (const auto& r : *results) {
        if (!r.is_object()) continue;
        std::string snippet;
        const auto* hl = FindKey(r, "highlights");
        // Highlights are joined with " ... "; a non-string entry adds no text but still gets its
        // separator.
        if (hl && hl->is_array() && !hl->empty()) {
          for (size_t i = 0; i < hl->size(); ++i) {
            if (i > 0) snippet += " ... ";
            if ((*hl)[i].is_string()) snippet += (*hl)[i].get<std::string>();
          }
        } else {
          // The text field is used when highlights are missing, empty or not an array.
          snippet = str(r, "text");
        }
        out.push_back({str(r, "title"), str(r, "url"), cut(std::move(snippet))});
      }
    }
    return out;
  }

  std::expected<Items, base::Error> searchLinkup(const base::Context& ctx, const std::string& key,
                                                 const std::string& query) const {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = ep_.linkup + "/v1/search";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Authorization", "Bearer " + key);
    req.body =
        base::JsonEncode({{"depth", "standard"}, {"outputType", "searchResults"}, {"q", query}});
    auto got = send(ctx, std::move(req));
    if (!got) return base::Fail(got.error());
    if (got->first != 200) return base::Fail(statusError("linkup", got->first, got->second));
    auto j = decode(got->second);
    if (!j) return base::Fail(j.error());
    Items out;
    if (const auto* results = list(*j, {"results"})) {
      for (const auto& r : *results) {
        // The name field serves as the title and the content, cut, as the snippet.
        if (r.is_object()) out.push_back({str(r, "name"), str(r, "url"), cut(str(r, "content"))});
      }
    }
    return out;
  }

  // Fixed at construction: every search uses the same proxy spec, network and endpoints.
  const netclient::ProxySpec proxy_;
  const WebNet net_;
  const SearchEndpoints ep_;
};

}  // namespace

std::shared_ptr<Tool> NewWebSearch(netclient::ProxySpec proxy, WebNet net,
                                   SearchEndpoints endpoints) {
  return std::make_shared<WebSearch>(std::move(proxy), std::move(net), std::move(endpoints));
}

const netclient::ProxySpec* webSearchProxyOf(const Tool& t) {
  // Gives null for any tool that is not this one; the pointer lives as long as the tool.
  const auto* s = dynamic_cast<const WebSearch*>(&t);
  return s ? &s->proxy() : nullptr;
}

}  // namespace tarnwick::tool::builtin
