/*
 * Cuts JSON text into raw slices of its top-level members or elements without building a value,
 * tracking only string literals and bracket depth; CompactRawJson separately drops white space
 * outside strings and escapes < > & U+2028 U+2029 inside them. The scanners expect valid JSON and
 * stop without error on other input.
 */
#include "base/json_raw.h"

#include "base/json.h"
#include "base/text.h"

namespace tarnwick::base {

namespace {

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  return i;
}

// The end of the string literal that opens at s[i].
size_t endOfString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so \" does not end the literal.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the (valid) JSON value that starts at s[i].
size_t endOfValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return endOfString(s, i);
  // A number, true, false or null ends at white space, a comma or a closing bracket.
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !IsJsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
  // One counter serves both bracket kinds, and strings are jumped whole: in {"a":"]"} the quoted ]
  // is skipped.
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = endOfString(s, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return s.size();
}

std::string decodeName(std::string_view literal) {
  // Without a backslash the name is the bytes between the quotes; escaped names are decoded by
  // ParseJson, and one that fails to decode becomes empty.
  if (literal.size() >= 2 && literal.find('\\') == std::string_view::npos) {
    return std::string(literal.substr(1, literal.size() - 2));
  }
  auto v = ParseJson(literal);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::vector<RawMember> JsonRawMembers(std::string_view text) {
  std::vector<RawMember> out;
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return out;
  ++i;
  while ((i = skipSpace(text, i)) < text.size() && text[i] == '"') {
    size_t nameEnd = endOfString(text, i);
    std::string name = decodeName(text.substr(i, nameEnd - i));
    // The colon is assumed and passed over without a check.
    i = skipSpace(text, skipSpace(text, nameEnd) + 1);  // past ":"
    size_t valueEnd = endOfValue(text, i);
    out.push_back({std::move(name), text.substr(i, valueEnd - i)});
    i = skipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

std::optional<std::string_view> JsonRawField(std::string_view text, std::string_view field) {
  std::optional<std::string_view> found, folded;
  std::string want = AsciiLower(field);
  for (const RawMember& m : JsonRawMembers(text)) {
    if (m.name == field) {
      found = m.raw;
    } else if (!folded && m.name.size() == want.size() && AsciiLower(m.name) == want) {
      folded = m.raw;
    }
  }
  return found ? found : folded;
}

std::vector<std::string_view> JsonRawElements(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '[') return out;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] != ']') {
    size_t end = endOfValue(text, i);
    if (end == i) break;  // not valid JSON: nothing more can be told apart
    out.push_back(text.substr(i, end - i));
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return out;
}

std::string CompactRawJson(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    // An escape pair is copied unchanged, so existing escapes are not re-encoded and an escaped
    // quote stays inside the string.
    if (c == '\\' && i + 1 < raw.size()) {
      out += c;
      out += raw[++i];
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (raw.substr(i).starts_with("\xE2\x80\xA8")) {
      out += "\\u2028";
      i += 2;
    } else if (raw.substr(i).starts_with("\xE2\x80\xA9")) {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarnwick::base
