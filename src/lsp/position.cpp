/*
 * Turns workspace file paths into file URIs and back, finds the protocol position of a symbol on a
 * given line, and turns raw server JSON answers into plain text for the model. locate splits the
 * content into lines and uses encodeChar to count the column in the server's unit. parseLocations,
 * parseHover and markedToText parse the JSON and pass it to the wire decoders; unparseable input
 * gives an empty result, not an error. formatDiagnostics prints decoded diagnostics one per line.
 */
#include "lsp/position.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "lsp/wire.h"

namespace tarnwick::lsp {

namespace {

// Only ASCII letters, digits and these marks pass into a URI unescaped; space, '%', '?', '#' and
// every byte of a multi-byte character become %XX.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-decodes s; false on a broken escape.
bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two characters after it, so "ab%4" fails here instead of reading past the end;
    // "a%2Fb" decodes to "a/b".
    if (i + 2 >= s.size()) return false;
    int hi = base::HexDigitValue(s[i + 1]);
    int lo = base::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Severity 1, the value 0 (none given) and any unknown value all print as error.
const char* severityName(int64_t severity) {
  switch (severity) {
    case 2:
      return "warning";
    case 3:
      return "info";
    case 4:
      return "hint";
    default:
      return "error";
  }
}

}  // namespace

std::string pathToURI(std::string_view path) {
  std::string out = "file://";
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch == '\\' ? '/' : ch);
    if (keepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string uriToPath(std::string_view uri) {
  for (char c : uri) {
    // A control byte means the text is not read as a URI.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::string(uri);
  }
  std::string_view rest = uri;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        scheme = false;
        break;
      }
    }
    if (scheme) rest.remove_prefix(colon + 1);
  }
  size_t end = rest.find_first_of("?#");
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  rest = rest.substr(0, end);
  std::string decoded;
  // Escapes in the query and fragment must be well formed too for the text to parse.
  if (!percentDecode(tail, decoded)) return std::string(uri);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!percentDecode(host, decoded)) return std::string(uri);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!percentDecode(rest, decoded)) return std::string(uri);
  return decoded;
}

int64_t encodeChar(std::string_view text, std::string_view posEnc) {
  // "é" counts 2 in utf-8 and 1 otherwise; a four-byte character counts 4 and 2.
  if (posEnc == "utf-8") return static_cast<int64_t>(text.size());
  int64_t units = 0;
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune r = base::DecodeRune(text, i);
    // A size of 0 still advances one byte, so the loop always ends.
    size_t size = r.size == 0 ? 1 : r.size;
    units += (r.rune > 0xFFFF && size > 1) ? 2 : 1;
    i += size;
  }
  return units;
}

std::expected<Position, base::Error> locate(std::string_view content, int64_t line,
                                            std::string_view symbol, std::string_view posEnc) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t lf = content.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, lf - start));
    start = lf + 1;
  }
  auto count = static_cast<int64_t>(lines.size());
  if (line < 1 || line > count) {
    return base::Fail(
        base::NewError(fmt::format("line {} out of range (file has {} lines)", line, count)));
  }
  std::string_view text = lines[static_cast<size_t>(line - 1)];
  if (text.ends_with('\r')) text.remove_suffix(1);
  // The first byte match wins, even inside a longer word: "id" on "width id" is found at column 1.
  size_t at = text.find(symbol);
  if (at == std::string_view::npos) {
    return base::Fail(
        base::NewError(fmt::format("symbol {} not found on line {}", base::GoQuote(symbol), line)));
  }
  return Position{line - 1, encodeChar(text.substr(0, at), posEnc)};
}

std::vector<Location> parseLocations(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text == "null") return {};
  auto parsed = base::ParseJson(text);
  if (!parsed) return {};
  // A LocationLink has no "uri" member, and unknown members are ignored, so it decodes as a
  // Location with an empty uri. An empty first uri, or an empty array, sends the text to the link
  // decoder instead.
  if (text.front() == '[') {
    std::vector<Location> locs;
    if (wire::decodeList(*parsed, locs, wire::decodeLocation) && !locs.empty() &&
        !locs.front().uri.empty()) {
      return locs;
    }
    std::vector<Location> links;
    if (!wire::decodeList(*parsed, links, wire::decodeLocationLink)) return {};
    std::erase_if(links, [](const Location& l) { return l.uri.empty(); });
    return links;
  }
  Location one;
  // A lone LocationLink decodes with an empty uri and so yields nothing.
  if (wire::decodeLocation(*parsed, one) && !one.uri.empty()) return {one};
  return {};
}

std::string markedToText(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text == "null") return {};
  auto parsed = base::ParseJson(text);
  if (!parsed) return {};
  return wire::markedValueText(*parsed);
}

std::string parseHover(std::string_view raw) {
  auto parsed = base::ParseJson(base::TrimSpace(raw));
  if (!parsed) return {};
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) return {};
  // The lookup here uses the exact name; a hover without "contents" gives empty text.
  auto it = parsed->find("contents");
  if (it == parsed->end()) return {};
  return std::string(base::TrimSpace(wire::markedValueText(*it)));
}

std::string formatDiagnostics(std::string_view path, const std::vector<Diagnostic>& diags) {
  if (diags.empty()) return "no diagnostics for " + std::string(path);
  std::string out = fmt::format("{} diagnostic(s) in {}:\n", diags.size(), path);
  for (const Diagnostic& d : diags) {
    std::string source = d.source.empty() ? "" : " [" + d.source + "]";
    // A server position {2,4} prints as "3:5", with the column still in the server's unit.
    out += fmt::format("{}:{} {}{} {}\n", d.range.start.line + 1, d.range.start.character + 1,
                       severityName(d.severity), source, base::TrimSpace(d.message));
  }
  // diags is not empty here, so out ends with a newline to drop.
  out.pop_back();
  return out;
}

}  // namespace tarnwick::lsp
