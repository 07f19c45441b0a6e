/*
 * Splits a Markdown document into a front-matter map and a body. Split normalizes line endings,
 * cuts the text into lines and looks for an opening and a closing "---" fence. It hands the lines
 * between the fences to readHeader. Text without both fences comes back whole as the body, with an
 * empty map.
 */
#include "frontmatter/frontmatter.h"

#include <utf8proc.h>

#include <vector>

#include "base/text.h"

namespace tarnwick::frontmatter {
namespace {

std::string normalizeNewlines(std::string_view doc) {
  std::string out;
  out.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    // Only a '\r' directly before '\n' is dropped; a lone '\r' stays, so "a\rb" is unchanged.
    if (doc[i] == '\r' && i + 1 < doc.size() && doc[i + 1] == '\n') continue;
    out.push_back(doc[i]);
  }
  return out;
}

// Always yields at least one line ("" gives {""}, "a\n" gives {"a", ""}), which is why Split reads
// lines[0] unchecked.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Unicode lower case, rune by rune; invalid bytes are kept as they are.
std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s, i);
    if (r.rune == base::kRuneError && r.size == 1) {
      out.push_back(s[i]);
    } else {
      base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<int32_t>(r.rune))));
    }
    i += r.size;
  }
  return out;
}

// Strips every leading and trailing quote character, not a matched pair: "'a\"" gives a, and a
// value made only of quotes becomes empty.
std::string_view stripQuotes(std::string_view v) {
  size_t b = v.find_first_not_of("\"'");
  if (b == std::string_view::npos) return {};
  size_t e = v.find_last_not_of("\"'");
  return v.substr(b, e - b + 1);
}

bool isFence(std::string_view line) { return base::TrimSpace(line) == "---"; }

// Reads the header lines between the fences into meta.
void readHeader(const std::vector<std::string_view>& lines,
                std::map<std::string, std::string>& meta) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = unicodeLower(base::TrimSpace(line.substr(0, colon)));
    std::string_view value = stripQuotes(base::TrimSpace(line.substr(colon + 1)));
    // A later duplicate key overwrites an earlier one. An empty value with no dash lines after it
    // leaves the key out of meta.
    if (!value.empty()) {
      meta[key] = std::string(value);
      continue;
    }
    std::string joined;
    bool any = false;
    // An empty value, including one that was only quotes, takes the following "-" lines as list
    // items: "tags:" then "- x" and "- 'y'" gives "x, y".
    while (i + 1 < lines.size()) {
      std::string_view item = base::TrimSpace(lines[i + 1]);
      if (item.empty() || item.front() != '-') break;
      if (any) joined += ", ";
      joined += stripQuotes(base::TrimSpace(item.substr(1)));
      any = true;
      ++i;
    }
    if (any) meta[key] = std::move(joined);
  }
}

}  // namespace

Document Split(std::string_view doc) {
  Document out;
  std::string text = normalizeNewlines(doc);
  std::vector<std::string_view> lines = splitLines(text);
  if (!isFence(lines[0])) {
    out.Body = std::move(text);
    return out;
  }
  size_t close = 1;
  while (close < lines.size() && !isFence(lines[close])) ++close;
  if (close == lines.size()) {
    out.Body = std::move(text);
    return out;
  }
  readHeader({lines.begin() + 1, lines.begin() + static_cast<std::ptrdiff_t>(close)}, out.Meta);
  // The body is everything after the closing fence's own line feed.
  const char* closeEnd = lines[close].data() + lines[close].size();
  size_t offset = static_cast<size_t>(closeEnd - text.data());
  // A closing fence on the last line with no line feed leaves Body empty: "---\na: 1\n---" gives
  // Meta {a: 1} and Body "".
  if (offset < text.size()) out.Body = text.substr(offset + 1);
  return out;
}

}  // namespace tarnwick::frontmatter
