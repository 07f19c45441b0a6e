#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/text.h"
#include "base/text_internal.h"

namespace tarnwick::base {

namespace {

// ASCII bytes that go out unchanged: from 0x20 up (DEL included), not '"' or '\\', and (when
// html-safe) not '<', '>' or '&'.
bool plainByte(unsigned char b, bool htmlSafe) {
  if (b < 0x20 || b == '"' || b == '\\') return false;
  return !htmlSafe || (b != '<' && b != '>' && b != '&');
}

void appendEscapedByte(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
  }
}

void appendQuoted(std::string& out, std::string_view s, bool htmlSafe) {
  out += '"';
  size_t start = 0;  // start of the pending run of bytes that are copied as they are
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (plainByte(b, htmlSafe)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      appendEscapedByte(out, b);
      start = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators are valid JSON but break JavaScript string literals.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + r.size;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string base64(const nlohmann::json::binary_t& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  if (size_t rest = bytes.size() - i) {
    uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a \uXXXX escape starting at s[i], if there is one.
std::optional<uint32_t> escapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  uint32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(s[k])) return std::nullopt;
    char c = s[k];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Walks the strings of s for \u escapes of unpaired surrogates, which Go reads as U+FFFD.
// With out, copies s there with each such escape written as \ufffd; without, stops at the
// first one. True when s holds one.
bool rewriteLoneSurrogates(std::string_view s, std::string* out) {
  bool inString = false, found = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inString || c != '\\') {
      if (c == '"') inString = !inString;
      if (out) *out += c;
      continue;
    }
    std::optional<uint32_t> unit = escapeUnit(s, i);
    size_t whole = 2;  // any other escape is copied whole, so its '"' is skipped
    if (unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
      std::optional<uint32_t> low = *unit < 0xDC00 ? escapeUnit(s, i + 6) : std::nullopt;
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        whole = 12;
      } else {
        if (!out) return true;
        found = true;
        *out += "\\ufffd";
        i += 5;
        continue;
      }
    }
    if (out) out->append(s.substr(i, whole));
    i += whole - 1;
  }
  return found;
}

// Rewrites what Go's decoder accepts but nlohmann's rejects: invalid UTF-8 and \u escapes
// of unpaired surrogates, both of which Go reads as U+FFFD. Returns nothing when the text
// needs no change, which is the usual case; the text is copied only when it does.
std::optional<std::string> goCompatible(std::string_view text) {
  std::string src = ValidUTF8(text) ? std::string() : SanitizeUTF8(text);
  std::string_view s = src.empty() ? text : std::string_view(src);
  if (s.find("\\u") == std::string_view::npos || !rewriteLoneSurrogates(s, nullptr)) {
    if (src.empty()) return std::nullopt;
    return src;
  }
  std::string out;
  out.reserve(s.size());
  rewriteLoneSurrogates(s, &out);
  return out;
}

std::string_view withoutExceptionTag(std::string_view what) {
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  if (what.starts_with("[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return what;
}

// Rewrites "-d.ddde+XX" as plain decimal notation with the same digits.
std::string fixedFromScientific(std::string_view sci) {
  std::string out;
  if (sci.starts_with('-')) {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  if (exp < 0) return out + "0." + std::string(-exp - 1, '0') + digits;
  auto intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) return out + digits + std::string(intLen - digits.size(), '0');
  return out + digits.substr(0, intLen) + "." + digits.substr(intLen);
}

// A line break and the indentation of one depth. The indentation of the deepest level seen
// so far is kept in pad, so each line costs one copy, not one per level.
void appendNewline(std::string& out, std::string& pad, std::string_view indent, int depth) {
  size_t want = static_cast<size_t>(depth) * indent.size();
  while (pad.size() < want) pad.append(indent);
  out += '\n';
  out.append(pad, 0, want);
}

}  // namespace

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  if (hasItems_.back()) out_ += ',';
  hasItems_.back() = true;
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  hasItems_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  if (!hasItems_.empty()) hasItems_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  hasItems_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  if (!hasItems_.empty()) hasItems_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  appendQuoted(out_, key, htmlSafe_);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s, htmlSafe_);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  beforeValue();
  out_ += std::isfinite(v) ? GoJsonFloat(v) : "null";
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  if (json.empty()) {
    out_ += "null";
  } else {
    out_.append(json);
  }
  return *this;
}

void JsonWriter::scalar(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::string:
      String(v.get_ref<const std::string&>());
      return;
    case Type::boolean:
      Bool(v.get<bool>());
      return;
    case Type::number_integer:
      Int(v.get<int64_t>());
      return;
    case Type::number_unsigned:
      Uint(v.get<uint64_t>());
      return;
    case Type::number_float:
      Double(v.get<double>());
      return;
    case Type::binary:
      String(base64(v.get_binary()));  // as Go encodes []byte
      return;
    default:
      Null();
  }
}

JsonWriter& JsonWriter::Value(const nlohmann::json& root) {
  // An explicit stack of open containers instead of recursion: values built in memory are
  // not bounded by the parser's depth limit.
  struct Open {
    nlohmann::json::const_iterator next, end;
    bool object;
  };
  std::vector<Open> open;
  const nlohmann::json* v = &root;
  for (;;) {
    if (v) {
      if (v->is_object()) {
        BeginObject();  // a std::map: members come out in byte order of their keys
        open.push_back({v->cbegin(), v->cend(), true});
      } else if (v->is_array()) {
        BeginArray();
        open.push_back({v->cbegin(), v->cend(), false});
      } else {
        scalar(*v);
      }
      v = nullptr;
    }
    if (open.empty()) return *this;
    Open& top = open.back();
    if (top.next == top.end) {
      if (top.object) {
        EndObject();
      } else {
        EndArray();
      }
      open.pop_back();
      continue;
    }
    if (top.object) Key(top.next.key());
    v = &*top.next;
    ++top.next;
  }
}

std::string JsonQuote(std::string_view s, bool htmlSafe) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s, htmlSafe);
  return out;
}

std::string GoJsonFloat(double v) {
  if (!std::isfinite(v)) return "null";
  // The shortest round-trip digits come from the scientific form: libstdc++'s fixed form
  // prints the exact binary value of large numbers (123456789012345683968 where Go writes
  // 123456789012345680000).
  char buf[64];
  std::string sci(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
  double abs = std::fabs(v);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Go trims the padding zero of a two-digit negative exponent: 1e-07 becomes 1e-7.
    size_t n = sci.size();
    if (sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  return fixedFromScientific(sci);
}

std::string JsonEncode(const nlohmann::json& v, bool htmlSafe) {
  return JsonWriter(htmlSafe).Value(v).Take();
}

std::string JsonIndent(std::string_view json, std::string_view indent) {
  if (!ValidJson(json)) return std::string(json);
  std::string out;
  out.reserve(json.size() * 2);
  std::string pad;
  int depth = 0;
  bool needIndent = false;  // an opened container whose first item has not come yet
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (IsJsonSpace(c)) continue;
    bool closing = c == '}' || c == ']';
    if (needIndent && !closing) {
      needIndent = false;
      appendNewline(out, pad, indent, ++depth);
    }
    switch (c) {
      case '{':
      case '[':
        needIndent = true;  // delayed so that empty containers stay "{}" and "[]"
        out += c;
        break;
      case ',':
        out += c;
        appendNewline(out, pad, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          appendNewline(out, pad, indent, --depth);
        }
        out += c;
        break;
      case '"':
        inString = true;
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

Error JsonDepthError(char bracket) {
  return NewError(fmt::format("invalid character '{}' exceeded max depth", bracket));
}

Status CheckJsonDepth(std::string_view text) {
  size_t depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  for (; p < end; ++p) {
    switch (*p) {
      case '"':
        for (++p; p < end && *p != '"'; ++p) {
          if (*p == '\\') ++p;
        }
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return Fail(JsonDepthError(*p));
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

namespace {

bool isJsonNumber(std::string_view t) {
  size_t i = 0, n = t.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && t[i] == '-') ++i;
  if (i < n && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// Go's words for a number or literal cut short by a NUL, or nothing when token is whole.
std::optional<std::string> partialTokenContext(std::string_view token) {
  if (token == "true" || token == "false" || token == "null" || isJsonNumber(token)) {
    return std::nullopt;
  }
  for (std::string_view word : {"true", "false", "null"}) {
    if (word.starts_with(token) && token.size() < word.size()) {
      return fmt::format("in literal {} (expecting '{}')", word, word[token.size()]);
    }
  }
  char last = token.back();
  if (last == '.') return "after decimal point in numeric literal";
  if (last == 'e' || last == 'E' || ((last == '+' || last == '-') && token.size() > 1)) {
    return "in exponent of numeric literal";
  }
  return "in numeric literal";
}

// Where a NUL byte stands in text whose bytes before it (prefix) are valid JSON so far, in
// the words of Go's decoder.
std::string nulContext(std::string_view prefix) {
  enum class Want { kValue, kKey, kColon, kCommaOrEnd };
  std::vector<char> open;
  Want want = Want::kValue;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = prefix[i];
    if (IsJsonSpace(c)) continue;
    if (c == '"') {
      size_t j = i + 1;
      while (j < prefix.size() && prefix[j] != '"') j += prefix[j] == '\\' ? 2 : 1;
      if (j >= prefix.size()) return "in string literal";
      i = j;
      want = want == Want::kKey ? Want::kColon : Want::kCommaOrEnd;
      continue;
    }
    switch (c) {
      case '{':
        open.push_back(c);
        want = Want::kKey;
        break;
      case '[':
        open.push_back(c);
        want = Want::kValue;
        break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        want = Want::kCommaOrEnd;
        break;
      case ':':
        want = Want::kValue;
        break;
      case ',':
        want = !open.empty() && open.back() == '{' ? Want::kKey : Want::kValue;
        break;
      default: {
        size_t j = i;
        while (j < prefix.size() && !IsJsonSpace(prefix[j]) &&
               std::string_view(",:[]{}\"").find(prefix[j]) == std::string_view::npos) {
          ++j;
        }
        if (j == prefix.size()) {
          if (auto partial = partialTokenContext(prefix.substr(i))) return *partial;
        }
        i = j - 1;
        want = Want::kCommaOrEnd;
      }
    }
  }
  switch (want) {
    case Want::kValue:
      return "looking for beginning of value";
    case Want::kKey:
      return "looking for beginning of object key string";
    case Want::kColon:
      return "after object key";
    case Want::kCommaOrEnd:
      break;
  }
  if (open.empty()) return "after top-level value";
  return open.back() == '{' ? "after object key:value pair" : "after array element";
}

// nlohmann's reader takes a NUL byte for the end of its input, so "1\0x" would pass. A
// text holding one is refused here with Go's words, unless the bytes before it already
// hold an error of their own, which is then the one reported.
std::optional<Error> nulError(std::string_view text) {
  size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  std::optional<std::string> fixed = goCompatible(text.substr(0, nul));
  std::string_view prefix = fixed ? std::string_view(*fixed) : text.substr(0, nul);
  try {
    (void)nlohmann::json::parse(prefix);
  } catch (const nlohmann::json::parse_error& e) {
    if (e.byte <= prefix.size()) {
      return NewError(std::string("invalid JSON: ") + std::string(withoutExceptionTag(e.what())));
    }
  } catch (const nlohmann::json::exception&) {
  }
  return NewError("invalid JSON: invalid character '\\x00' " + nulContext(prefix));
}

}  // namespace

std::expected<nlohmann::json, Error> ParseJson(std::string_view text) {
  // Go's decoder does not skip a byte order mark; nlohmann's would.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail(NewError("invalid JSON: byte order mark before the value"));
  }
  if (Status depth = CheckJsonDepth(text); !depth) {
    return Fail(NewError("invalid JSON: " + depth.error().message()));
  }
  if (std::optional<Error> nul = nulError(text)) return Fail(std::move(*nul));
  std::optional<std::string> fixed = goCompatible(text);
  std::string_view input = fixed ? std::string_view(*fixed) : text;
  try {
    return nlohmann::json::parse(input);
  } catch (const nlohmann::json::exception& e) {
    return Fail(
        NewError(std::string("invalid JSON: ") + std::string(withoutExceptionTag(e.what()))));
  }
}

namespace {

constexpr size_t kNoJson = std::string_view::npos;

size_t skipJsonSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  return i;
}

size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// The end of the number that starts at s[i], or kNoJson.
size_t scanJsonNumber(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return kNoJson;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    i = skipDigits(s, i);
  } else {
    return kNoJson;
  }
  if (i < s.size() && s[i] == '.') {
    size_t end = skipDigits(s, i + 1);
    if (end == i + 1) return kNoJson;
    i = end;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t end = skipDigits(s, i);
    if (end == i) return kNoJson;
    i = end;
  }
  return i;
}

// The end of the string literal that opens at s[i], or kNoJson. Bytes of 0x80 and above
// all pass: Go reads invalid UTF-8 in a string as U+FFFD, and a \u escape of any four hex
// digits, unpaired surrogates included.
size_t scanJsonString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kNoJson;
    if (c != '\\') continue;
    if (++i >= s.size()) return kNoJson;
    char e = s[i];
    if (e == 'u') {
      if (i + 4 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]) || !isHex(s[i + 3]) ||
          !isHex(s[i + 4])) {
        return kNoJson;
      }
      i += 4;
    } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
      return kNoJson;
    }
  }
  return kNoJson;
}

// The end of the scalar (string, number, literal) at s[i], or kNoJson.
size_t scanJsonScalar(std::string_view s, size_t i) {
  if (i >= s.size()) return kNoJson;
  if (s[i] == '"') return scanJsonString(s, i);
  for (std::string_view word : {"true", "false", "null"}) {
    if (s.substr(i, word.size()) == word) return i + word.size();
  }
  return scanJsonNumber(s, i);
}

// Past `"name" :` at s[i] (spaces after it skipped), or kNoJson.
size_t scanJsonKey(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '"') return kNoJson;
  i = skipJsonSpace(s, scanJsonString(s, i) == kNoJson ? s.size() : scanJsonString(s, i));
  if (i >= s.size() || s[i] != ':') return kNoJson;
  return skipJsonSpace(s, i + 1);
}

// Whether s is one JSON value with only white space around it, read in place without
// building anything: a string of many megabytes costs no memory to check.
bool scanJson(std::string_view s) {
  std::vector<char> open;  // the closing bracket of each open container
  size_t i = skipJsonSpace(s, 0);
  while (true) {
    // A value starts at i.
    if (i < s.size() && (s[i] == '{' || s[i] == '[')) {
      char close = s[i] == '{' ? '}' : ']';
      i = skipJsonSpace(s, i + 1);
      if (i < s.size() && s[i] == close) {
        ++i;
      } else {
        open.push_back(close);
        if (close == '}' && (i = scanJsonKey(s, i)) == kNoJson) return false;
        continue;
      }
    } else if ((i = scanJsonScalar(s, i)) == kNoJson) {
      return false;
    }
    // A value ended at i: close containers, or go on to the next member or element.
    while (true) {
      i = skipJsonSpace(s, i);
      if (open.empty()) return i == s.size();
      if (i >= s.size()) return false;
      if (s[i] == open.back()) {
        open.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') return false;
      i = skipJsonSpace(s, i + 1);
      if (open.back() == '}' && (i = scanJsonKey(s, i)) == kNoJson) return false;
      break;
    }
  }
}

}  // namespace

bool ValidJson(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || !CheckJsonDepth(text)) return false;
  return scanJson(text);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// The code unit of the four hex digits at s[i..i+4), or -1.
int32_t hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexDigitValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

DecodedRune DecodeJsonUnicodeEscape(std::string_view s, size_t i) {
  int32_t unit = hex4(s, i + 2);
  if (unit < 0) return {kRuneError, 0};
  if (unit < 0xD800 || unit >= 0xE000) return {static_cast<char32_t>(unit), 6};
  bool pairFollows = unit < 0xDC00 && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u';
  int32_t low = pairFollows ? hex4(s, i + 8) : -1;
  if (low < 0xDC00 || low >= 0xE000) return {kRuneError, 6};
  return {0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
              (static_cast<char32_t>(low) - 0xDC00),
          12};
}

void AppendJsonUnquoted(std::string& out, std::string_view literal) {
  std::string_view s = literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0);
  for (size_t i = 0; i < s.size();) {
    // Plain ASCII runs, the bulk of most texts, are copied whole.
    size_t plain = i;
    while (plain < s.size() && s[plain] != '\\' && static_cast<unsigned char>(s[plain]) < 0x80)
      ++plain;
    out.append(s.substr(i, plain - i));
    i = plain;
    if (i >= s.size()) break;
    if (s[i] != '\\') {
      auto [r, size] = DecodeRune(s, i);
      if (r == kRuneError && size == 1) {
        AppendRune(out, r);
      } else {
        out.append(s.substr(i, size));
      }
      i += size;
      continue;
    }
    char e = i + 1 < s.size() ? s[i + 1] : '\\';
    if (e == 'u') {
      DecodedRune r = DecodeJsonUnicodeEscape(s, i);
      AppendRune(out, r.rune);
      i += std::max<size_t>(r.size, 2);
      continue;
    }
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += e;  // " \ /
    }
  }
}

std::string JsonUnquote(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  AppendJsonUnquoted(out, literal);
  return out;
}

}  // namespace tarnwick::base
