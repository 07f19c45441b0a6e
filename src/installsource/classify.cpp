// Source classification and naming: what a source text is (address, markdown file,
// manifest, remote MCP endpoint, GitHub file, package name, executable), what it should be
// called, and the normal forms of the tool's words. Pure functions; only isExecutable
// looks at file information, which the caller supplies.
#include <re2/re2.h>

#include <algorithm>

#include "base/text.h"
#include "installsource/install_source.h"
#include "netclient/url.h"

namespace tarnwick::installsource {
namespace {

// Returns the value 0 to 15 of an ASCII hex digit in either case, or -1 for any other byte.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path that ParseUrl has already checked.
std::string decodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Always returns at least one part: "" gives {""}, and "a//b" gives {"a", "", "b"}, empty parts
// included.
std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string_view trimChars(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The last element of a path, trailing slashes ignored.
std::string_view lastElement(std::string_view path) {
  // "/a/b/" gives "b" and "abc" gives "abc". "/" gives an empty view, because find_last_not_of
  // returns npos and npos + 1 is 0.
  path = path.substr(0, path.find_last_not_of('/') + 1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const RE2& packageNamePattern() {
  // Built once on first use; function-local static initialization is thread-safe. Pattern errors
  // are not logged.
  static const RE2 re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return RE2("^[a-zA-Z0-9._-]+$", o);
  }();
  return re;
}

// Only lowercase letters are accepted, because sanitizeName lowercases its input before testing
// each byte.
bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

// The fragment is split off first, because '#' ends the query. For the rest "/a%20b?x=1#f",
// Fragment is "f", RawQuery stays the raw "x=1", and Path becomes "/a b".
std::optional<parsedURL> parseURL(std::string_view text) {
  auto u = netclient::ParseUrl(text);
  if (!u) return std::nullopt;
  parsedURL p;
  p.Scheme = u->scheme;
  p.Host = u->host;
  p.Hostname = u->Hostname();
  p.Port = u->Port();
  std::string_view rest = u->rest;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.Fragment = decodePath(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  p.Path = decodePath(rest);
  return p;
}

// Returns the extension including its dot, taken from the last element only: "a.tar.gz" gives
// ".gz", ".mcp.json" gives ".json", and "dir.d/file" gives "".
std::string extensionOf(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

bool isURL(std::string_view text) {
  auto u = parseURL(text);
  return u && (u->Scheme == "http" || u->Scheme == "https") && !u->Host.empty();
}

// Any scheme is accepted, and ".md" is matched in any case. The query and fragment are not part of
// Path, so "x.md?raw=1" still matches.
bool looksLikeMarkdownURL(std::string_view text) {
  auto u = parseURL(text);
  return u && base::AsciiLower(extensionOf(u->Path)) == ".md";
}

// The last element must be exactly ".mcp.json" in any case, so "foo.mcp.json" does not match.
bool looksLikeMCPJSONURL(std::string_view text) {
  auto u = parseURL(text);
  return u && base::AsciiLower(lastElement(u->Path)) == ".mcp.json";
}

// A host such as "mcp.example.com" or "api-mcp.example.com" matches. So does any path containing
// "mcp" or "sse" anywhere, such as "/v1/sse".
bool looksLikeRemoteMCPEndpoint(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return false;
  std::string h = base::AsciiLower(u->Hostname);
  if (h.starts_with("mcp.") || h.starts_with("mcp-") || h.find(".mcp.") != std::string::npos ||
      h.find("-mcp.") != std::string::npos) {
    return true;
  }
  std::string path = base::AsciiLower(u->Path);
  return path.find("mcp") != std::string::npos || path.find("sse") != std::string::npos;
}

// Rewrites "/owner/repo/blob/main/dir/f.md" on the configured web host to
// RawBase/owner/repo/main/dir/f.md, dropping the "blob" or "raw" segment as well as any query and
// fragment. Any other host, or a path with fewer than five segments, returns the text unchanged.
std::string rawGitHubBlobURL(std::string_view text) {
  auto u = parseURL(text);
  githubEndpoints hosts = currentGitHubEndpoints();
  if (!u || base::AsciiLower(u->Hostname) != base::AsciiLower(hosts.WebHost)) {
    return std::string(text);
  }
  std::vector<std::string> parts = splitOn(trimChars(u->Path, "/"), '/');
  if (parts.size() < 5 || (parts[2] != "blob" && parts[2] != "raw")) return std::string(text);
  std::string out = fmt::format("{}/{}/{}/{}", hosts.RawBase, parts[0], parts[1], parts[3]);
  for (size_t i = 4; i < parts.size(); ++i) out += "/" + parts[i];
  return out;
}

// Accepts a plain name or exactly "@scope/name", where each part matches the pattern. A '/'
// without a leading '@' fails, because '/' is not in the pattern.
bool looksLikePackage(std::string_view text) {
  if (text.find_first_of(" \t\n\\") != std::string_view::npos) return false;
  if (text.starts_with('.') || text.starts_with('/')) return false;
  const RE2& re = packageNamePattern();
  if (text.starts_with('@')) {
    std::vector<std::string> parts = splitOn(text, '/');
    return parts.size() == 2 && RE2::FullMatch(parts[0].substr(1), re) &&
           RE2::FullMatch(parts[1], re);
  }
  return RE2::FullMatch(text, re);
}

// Only regular files qualify. The four extensions, in any case, count regardless of mode bits;
// otherwise any user, group or other execute bit is enough.
bool isExecutable(std::string_view path, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return false;
  std::string ext = base::AsciiLower(extensionOf(path));
  if (ext == ".exe" || ext == ".bat" || ext == ".cmd" || ext == ".ps1") return true;
  return (info.st_mode & 0111) != 0;
}

std::string nameFromURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return "skill";
  std::string_view base = lastElement(u->Path);
  base.remove_suffix(extensionOf(base).size());
  return sanitizeName(base);
}

std::string mcpNameFromURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u || u->Hostname.empty()) return "mcp";
  std::string h = base::AsciiLower(u->Hostname);
  if (h == "localhost" || h == "127.0.0.1" || h == "::1") {
    return sanitizeName(u->Port.empty() ? std::string("local") : "local-" + u->Port);
  }
  std::string_view v = h;
  // The prefixes are removed in this order, each tested on what remains: "mcp.api.x.com" loses
  // both, while "api.mcp.x.com" keeps "mcp.".
  for (std::string_view prefix : {"mcp.", "api.", "www."}) {
    if (v.starts_with(prefix)) v.remove_prefix(prefix.size());
  }
  for (std::string_view prefix : {"mcp-", "mcp_"}) {
    if (v.size() >= 4 && v.starts_with(prefix)) v.remove_prefix(prefix.size());
  }
  std::vector<std::string> labels = splitOn(v, '.');
  if (labels.size() == 1) return sanitizeName(v);
  if (labels.size() == 2) return sanitizeName(labels[0]);
  if (labels.back().size() == 2) return sanitizeName(labels[labels.size() - 3]);
  return sanitizeName(labels[labels.size() - 2]);
}

// Lowercases and trims the text, drops one leading '@', and turns '/' into '-'. Every other byte
// outside a-z, 0-9, '.', '_' and '-', and every multibyte rune, becomes a single '-', with runs
// collapsed. For example, "@Scope/My Tool!" gives "scope-my-tool".
std::string sanitizeName(std::string_view text) {
  std::string s(base::TrimSpace(base::ToLower(text)));
  if (s.starts_with('@')) s.erase(0, 1);
  std::replace(s.begin(), s.end(), '/', '-');
  std::string out;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s, i);
    // A reported rune size of 0 is raised to 1, so the loop always advances.
    size_t size = std::max<size_t>(r.size, 1);
    if (size == 1 && isNameByte(s[i])) {
      out += s[i];
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
    i += size;
  }
  std::string name(trimChars(out, "-._"));
  if (name.empty()) return "mcp";
  // The 64-byte cut can end on a separator, so the ends are trimmed again.
  if (name.size() > 64) name = std::string(trimChars(std::string_view(name).substr(0, 64), "-._"));
  return name;
}

// Keys are trimmed and empty keys are dropped; values are kept as they are. When two keys trim to
// the same text, the one later in m's iteration order wins.
StringMap cleanMap(const StringMap& m) {
  StringMap out;
  for (const auto& [k, v] : m) {
    std::string key(base::TrimSpace(k));
    if (!key.empty()) out[key] = v;
  }
  return out;
}

// "  a \t b " gives "a b".
std::string collapseSpaces(std::string_view text) {
  std::string out;
  for (std::string_view f : base::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// Returns the first text that is not blank, trimmed, or "" when every text is blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Trims the text and lowercases it in ASCII, so " MCP " gives "mcp". Any other word becomes
// "auto".
std::string normalizeKind(std::string_view text) {
  std::string k = base::AsciiLower(base::TrimSpace(text));
  return k == "mcp" || k == "skill" ? k : "auto";
}

std::string normalizeMode(std::string_view text) {
  std::string m = base::AsciiLower(base::TrimSpace(text));
  return m == "copy" || m == "link" || m == "register" ? m : "auto";
}

std::string normalizeTransport(std::string_view text) {
  std::string t = base::AsciiLower(base::TrimSpace(text));
  // "streamable-http" is accepted as another spelling of "http".
  if (t == "streamable-http") return "http";
  return t == "sse" || t == "http" || t == "stdio" ? t : "auto";
}

// The flag tells whether the input was understood. An empty value is a valid "lazy"; an unknown
// word also yields "lazy", but with false.
std::pair<std::string, bool> normalizeTier(std::string_view text) {
  std::string t = base::AsciiLower(base::TrimSpace(text));
  if (t.empty()) return {"lazy", true};
  if (t == "lazy" || t == "eager" || t == "background") return {t, true};
  return {"lazy", false};
}

}  // namespace tarnwick::installsource
