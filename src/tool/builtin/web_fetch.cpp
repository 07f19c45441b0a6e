// web_fetch: one GET through the guarded client, the body cut at 1 MiB, HTML reduced to
// text, and a head line with status, type and size.
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "netclient/url.h"
#include "tool/args.h"
#include "tool/builtin/file_text.h"
#include "tool/builtin/web.h"

namespace tarnwick::tool::builtin {
namespace {

// Cap on the bytes read from a response. The size in the head line counts these bytes, not the
// reduced text.
constexpr size_t kMaxBody = 1048576;
// Only this many leading bytes are checked for an HTML marker when the content type does not say
// text/html.
constexpr size_t kSniff = 512;

constexpr std::string_view kWebFetchSchema = R"json({
  "type": "object",
  "properties": {
    "url": {"type": "string", "description": "Absolute URL beginning with http:// or https://"}
  },
  "required": ["url"]
})json";

// Compiled once and shared. The order htmlToText applies them in matters as much as each pattern
// alone.
struct HtmlPatterns {
  // (?is) makes matching case-insensitive and lets dot match line feeds. The lazy .*? ends at the
  // first closing script or style tag, so their contents go with the tags.
  RE2 scripts{"(?is)<(script|style)[^>]*>.*?</(?:script|style)>", RE2::Quiet};
  RE2 comments{"(?s)<!--.*?-->", RE2::Quiet};
  RE2 tags{"(?s)<[^>]+>", RE2::Quiet};
  RE2 lineEnds{"[\t ]+\n", RE2::Quiet};
  // Three or more line feeds with only blanks between collapse to one blank line, while a single
  // blank line is kept.
  RE2 blankRuns{"\n[\t ]*\n([\t ]*\n)+", RE2::Quiet};
};

const HtmlPatterns& patterns() {
  // A function-local static is initialized once, even when the first calls are concurrent.
  static const HtmlPatterns p;
  return p;
}

// One left-to-right pass whose replacements are not rescanned, so "&amp;lt;" becomes "&lt;" rather
// than "<". References outside the table, such as "&copy;", pass through unchanged.
std::string decodeEntities(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kRefs[] = {
      {"&amp;", "&"}, {"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
      {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (const auto& [ref, rep] : kRefs) {
        if (s.substr(i).starts_with(ref)) {
          out += rep;
          i += ref.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

bool looksLikeHTML(std::string_view body) {
  // The head is lowercased first, so "<!DOCTYPE HTML>" or "<HTML lang=en>" within the first kSniff
  // bytes both count.
  std::string head = base::AsciiLower(body.substr(0, kSniff));
  return head.find("<!doctype html") != std::string::npos ||
         head.find("<html") != std::string::npos;
}

std::string contentTypeShort(std::string_view ct) {
  // Drops parameters: "text/html; charset=utf-8" gives "text/html". The caller passes the header
  // already lowercased.
  return std::string(base::TrimSpace(ct.substr(0, ct.find(';'))));
}

// The status as the server sent it: "200 Fine" for "HTTP/1.1 200 Fine", the code alone
// when the line had no reason phrase. HTTP/2 carries no phrase at all: there the code
// goes with its standard text ("200 OK").
std::string statusLine(const platform::HttpResponse& resp) {
  std::optional<std::string> reason = resp.Reason();
  if (!reason) return statusText(resp.Status());
  if (reason->empty()) return std::to_string(resp.Status());
  return fmt::format("{} {}", resp.Status(), base::SanitizeUTF8(*reason));
}

class WebFetch final : public Tool {
 public:
  WebFetch(netclient::ProxySpec proxy, WebNet net)
      : proxy_(std::move(proxy)), net_(std::move(net)) {}
  std::string Name() const override { return "web_fetch"; }
  const netclient::ProxySpec& proxy() const { return proxy_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kWebFetchSchema); }
  std::string Description() const override {
    return "Fetch a URL over HTTPS/HTTP and return its text content. HTML pages are reduced to "
           "readable text (scripts, styles, tags stripped, whitespace collapsed); JSON / plain "
           "text / markdown bodies come back verbatim. Use to read documentation pages, API "
           "responses, or source files hosted somewhere the local filesystem can't reach.";
  }

  Result Execute(const base::Context& ctx, std::string_view args) override {
    return ResultOf(run(ctx, args));
  }

 private:
  std::expected<std::string, base::Error> run(const base::Context& parent,
                                              std::string_view args) const {
    ArgReader r(args);
    std::string url;
    r.String("url", url);
    if (r.Err()) return base::Fail(invalidArgs(r.Err()));
    if (url.empty()) return base::Fail(base::NewError("url is required"));
    auto parsed = netclient::ParseUrl(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") ||
        parsed->host.empty()) {
      return base::Fail(base::NewError("url must be an absolute http(s) address"));
    }
    // The timeout covers both the fetch and the body read. cancel runs on each path once the
    // response is done with.
    auto [ctx, cancel] = base::WithTimeout(parent, kWebTimeout);
    platform::HttpRequest req;
    req.url = url;
    req.headers.Set("User-Agent", "tarnwick-web-fetch/1.0");
    req.headers.Set("Accept", "text/html,text/plain,text/markdown,application/json,*/*;q=0.5");
    auto resp = guardedFetch(ctx, net_, proxy_, req);
    if (!resp) {
      cancel();
      // The URL goes through RedactURLText before it appears in the error.
      return base::Fail(base::Wrap("fetch " + netclient::RedactURLText(url), resp.error()));
    }
    auto body = readBody(**resp);
    (*resp)->Close();
    cancel();
    if (!body) return base::Fail(base::Wrap("read body", body.error()));
    return render(**resp, *body);
  }

  // At most kMaxBody bytes; the rest is never read.
  static std::expected<std::string, base::Error> readBody(platform::HttpResponse& resp) {
    std::string body;
    while (body.size() < kMaxBody) {
      // Each read asks for no more than what is left under the cap, so body never exceeds
      // kMaxBody. EOF is the normal end, and any other read error fails the fetch.
      auto piece = resp.Read(kMaxBody - body.size());
      if (!piece) {
        if (base::Is(piece.error(), base::ErrEOF())) break;
        return base::Fail(piece.error());
      }
      body += *piece;
    }
    return body;
  }

  static std::string render(const platform::HttpResponse& resp, const std::string& body) {
    std::string ct = base::AsciiLower(resp.Headers().Get("Content-Type"));
    std::string text =
        ct.find("text/html") != std::string::npos || looksLikeHTML(body) ? htmlToText(body) : body;
    // Bytes that are not UTF-8 become U+FFFD: the result is always valid text.
    std::string trimmed = base::SanitizeUTF8(base::TrimSpace(text));
    std::string status = statusLine(resp);
    // An all-whitespace result still reports the status, e.g. "(empty body — status 204 No
    // Content)".
    if (trimmed.empty()) return fmt::format("(empty body — status {})", status);
    // Example head: "status 200 OK · text/html · 5120 bytes", then a blank line, then the text.
    return fmt::format("status {} · {} · {} bytes\n\n{}", status, contentTypeShort(ct), body.size(),
                       trimmed);
  }

  const netclient::ProxySpec proxy_;
  const WebNet net_;
};

}  // namespace

std::string htmlToText(std::string_view body) {
  const HtmlPatterns& p = patterns();
  std::string s(body);
  // Scripts and comments go before tags. Stripping tags first would leave script code behind as
  // text and could cut a comment at a ">" inside it.
  RE2::GlobalReplace(&s, p.scripts, "");
  RE2::GlobalReplace(&s, p.comments, "");
  RE2::GlobalReplace(&s, p.tags, "");
  // Entities are decoded after tag removal, so "&lt;b&gt;" survives as the visible text "<b>"
  // instead of being stripped as a tag.
  s = decodeEntities(s);
  // Trailing blanks are cut before blank runs are counted, so lines left holding only spaces by
  // removed tags collapse too.
  RE2::GlobalReplace(&s, p.lineEnds, "\n");
  RE2::GlobalReplace(&s, p.blankRuns, "\n\n");
  return s;
}

std::shared_ptr<Tool> NewWebFetch(netclient::ProxySpec proxy, WebNet net) {
  return std::make_shared<WebFetch>(std::move(proxy), std::move(net));
}

const netclient::ProxySpec* webFetchProxyOf(const Tool& t) {
  // dynamic_cast picks out the concrete fetch tool; any other Tool gives nullptr.
  const auto* f = dynamic_cast<const WebFetch*>(&t);
  return f ? &f->proxy() : nullptr;
}

}  // namespace tarnwick::tool::builtin
