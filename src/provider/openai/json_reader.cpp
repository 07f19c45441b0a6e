/*
 * Implements a cursor-style JSON reader over a borrowed string_view. Callers drive it with Peek,
 * BeginObject and NextMember, BeginArray and NextElement, and the typed readers, and it never
 * builds a tree. Every syntax error goes through fail, which keeps only the first message and
 * jumps pos_ to the end. Every later call then sees the end and returns quietly, so callers check
 * Err once when done. A type mismatch is recorded in typeErr_ and its value is skipped, so reading
 * goes on, and a later syntax error still wins in Err. depth_ counts containers opened by the
 * public Begin calls, and Skip adds its own open containers to it for the depth limit.
 */
#include "provider/openai/json_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace tarnwick::provider::openai {

namespace {

// Only the four JSON white-space bytes count; any other control byte is an error where a value or
// separator is expected.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Quotes a byte for error messages. A single quote is escaped, and control or non-ASCII bytes show
// as hex, so a newline byte renders as '\x0a'.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  }
  return fmt::format("'{}'", c);
}

}  // namespace

bool JsonReader::fail(std::string message) {
  // Keeping only the first message makes the earliest failure the one reported. Moving pos_ to the
  // end stops every scanning loop.
  if (!syntaxFailed_) {
    syntaxFailed_ = true;
    syntaxErr_ = std::move(message);
  }
  pos_ = s_.size();
  return false;
}

std::string JsonReader::describeHere(std::string_view context) const {
  // At the end of the text every error reads as an unexpected end, whatever the context.
  if (pos_ >= s_.size()) return "unexpected end of JSON input";
  return fmt::format("invalid character {} {}", quoteChar(s_[pos_]), context);
}

void JsonReader::skipSpace() {
  while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
}

bool JsonReader::expect(char c, std::string_view context) {
  skipSpace();
  if (pos_ < s_.size() && s_[pos_] == c) {
    ++pos_;
    return true;
  }
  return fail(describeHere(context));
}

JsonReader::Kind JsonReader::Peek() {
  skipSpace();
  // After any syntax error pos_ is already at the end, so kEnd also signals failure. The kind
  // comes from the first byte only.
  if (syntaxFailed_ || pos_ >= s_.size()) return Kind::kEnd;
  switch (s_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;  // checked when read; anything else fails there
  }
}

void JsonReader::BeginObject() {
  // first_ is set even when the bracket is missing. The failure has already moved pos_ to the end,
  // so the next NextMember or NextElement returns false.
  if (expect('{', "looking for beginning of value")) ++depth_;
  first_ = true;
}

void JsonReader::BeginArray() {
  if (expect('[', "looking for beginning of value")) ++depth_;
  first_ = true;
}

bool JsonReader::key(std::string_view& out) {
  skipSpace();
  if (pos_ >= s_.size() || s_[pos_] != '"') {
    return fail(describeHere("looking for beginning of object key string"));
  }
  size_t start = pos_ + 1;
  size_t end = start;
  // A key with no quote, escape, control or non-ASCII byte is returned as a view into the input,
  // with no copy. Any other key is decoded into keyScratch_, so its view is valid only until the
  // next key is read.
  while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' &&
         static_cast<unsigned char>(s_[end]) >= 0x20 &&
         static_cast<unsigned char>(s_[end]) < 0x80) {
    ++end;
  }
  if (end < s_.size() && s_[end] == '"') {  // the usual plain ASCII key
    out = s_.substr(start, end - start);
    pos_ = end + 1;
  } else {
    keyScratch_.clear();
    if (!string(&keyScratch_)) return false;
    out = keyScratch_;
  }
  return expect(':', "after object key");
}

bool JsonReader::close() {
  // Consumes the bracket the caller already saw and unwinds depth_. Returning false lets
  // NextMember and NextElement end the caller's loop with a single return.
  ++pos_;
  --depth_;
  return false;
}

bool JsonReader::NextMember(std::string_view& out) {
  if (syntaxFailed_) return false;
  skipSpace();
  // Right after BeginObject, a "}" closes an empty object and anything else must be a key. Later
  // members need a leading comma, and a comma right before "}" fails inside key.
  if (first_) {
    first_ = false;
    if (pos_ < s_.size() && s_[pos_] == '}') return close();
    return key(out);
  }
  if (pos_ < s_.size() && s_[pos_] == '}') return close();
  if (!expect(',', "after object key:value pair")) return false;
  return key(out);
}

bool JsonReader::NextElement() {
  if (syntaxFailed_) return false;
  skipSpace();
  // Before the first element nothing is consumed. Later elements need a comma, and a "]" right
  // after a comma is left for the element's read to reject.
  if (first_) {
    first_ = false;
    if (pos_ < s_.size() && s_[pos_] == ']') return close();
    return true;
  }
  if (pos_ < s_.size() && s_[pos_] == ']') return close();
  return expect(',', "after array element");
}

bool JsonReader::escape(std::string* out) {
  // At the backslash.
  if (pos_ + 1 >= s_.size()) return fail("unexpected end of JSON input");
  char c = s_[pos_ + 1];
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      // Advancing one byte makes the message name the bad escape letter: "\q" reports 'q', not the
      // backslash.
      ++pos_;
      return fail(describeHere("in string escape code"));
  }
  if (plain) {
    if (out) out->push_back(plain);
    pos_ += 2;
    return true;
  }
  base::DecodedRune r = base::DecodeJsonUnicodeEscape(s_, pos_);
  if (r.size == 0) {
    pos_ += 2;
    while (pos_ < s_.size() && base::HexDigitValue(s_[pos_]) >= 0) ++pos_;
    return fail(describeHere("in \\u hexadecimal character escape"));
  }
  pos_ += r.size;
  if (out) base::AppendRune(*out, r.rune);
  return true;
}

bool JsonReader::string(std::string* out) {
  ++pos_;  // the opening quote
  for (;;) {
    // Plain ASCII runs are copied with one append each, stopping only at a quote, backslash,
    // control byte or non-ASCII byte. A null out checks the string without copying it.
    size_t run = pos_;
    while (run < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    if (out) out->append(s_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!escape(out)) return false;
    } else if (c < 0x20) {
      return fail(describeHere("in string literal"));
    } else {
      // Non-ASCII bytes are decoded as UTF-8. A valid sequence is copied as it is, while an
      // invalid byte becomes U+FFFD and the scan moves on by one byte.
      base::DecodedRune r = base::DecodeRune(s_, pos_);
      if (out) {
        if (r.rune == base::kRuneError && r.size == 1) {
          base::AppendRune(*out, base::kRuneError);
        } else {
          out->append(s_.data() + pos_, r.size);
        }
      }
      pos_ += r.size;
    }
  }
}

bool JsonReader::number(std::string_view* literal) {
  // Follows the JSON grammar: an optional minus, then a lone 0 or a digit run without a leading
  // zero, then an optional fraction and exponent that each need a digit. "01" reads as 0 and
  // leaves "1" to fail at the next separator check.
  size_t start = pos_;
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (isDigit(s_[pos_]) && s_[pos_] != '0') {
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
  } else {
    return fail(
        describeHere(pos_ == start ? "looking for beginning of value" : "in numeric literal"));
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (pos_ >= s_.size() || !isDigit(s_[pos_]))
      return fail(describeHere("after decimal point in numeric literal"));
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (pos_ >= s_.size() || !isDigit(s_[pos_]))
      return fail(describeHere("in exponent of numeric literal"));
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
  }
  if (literal) *literal = s_.substr(start, pos_ - start);
  return true;
}

bool JsonReader::literal(std::string_view word) {
  // Compares byte by byte, so the message names the wrong byte and the expected one: "nux" reports
  // 'x' in literal null (expecting 'l').
  for (size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
    if (s_[pos_] != word[i])
      return fail(
          describeHere(fmt::format("in literal {} (expecting {})", word, quoteChar(word[i]))));
  }
  return true;
}

bool JsonReader::scalar() {
  // Reached only at a byte that is not a bracket; a stray "}" or ":" falls through to number and
  // fails there.
  switch (s_[pos_]) {
    case '"':
      return string(nullptr);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number(nullptr);
  }
}

void JsonReader::Skip() {
  // Iterative, so that deeply nested input cannot exhaust the stack.
  std::vector<char> open;
  for (;;) {
    skipSpace();
    if (syntaxFailed_) return;
    if (pos_ >= s_.size()) {
      fail("unexpected end of JSON input");
      return;
    }
    char c = s_[pos_];
    bool valueDone = true;
    if (c == '{' || c == '[') {
      // The limit adds containers opened by BeginObject and BeginArray to Skip's own, so skipping
      // deep inside a document hits the same limit the whole document would.
      if (depth_ + open.size() >= base::kMaxJsonDepth) {
        fail(base::JsonDepthError(c).message());
        return;
      }
      ++pos_;
      open.push_back(c);
      skipSpace();
      char close = c == '{' ? '}' : ']';
      // An empty {} or [] is complete at once and goes straight to the closing loop.
      if (pos_ < s_.size() && s_[pos_] == close) {
        ++pos_;
        open.pop_back();
      } else if (c == '{') {
        std::string_view k;
        if (!key(k)) return;
        // A container with content leaves valueDone false, so the outer loop comes back to read
        // its first value.
        valueDone = false;
      } else {
        valueDone = false;
      }
    } else if (!scalar()) {
      return;
    }
    if (!valueDone) continue;
    // After a complete value: close containers or move on to the next value.
    for (;;) {
      // An empty open means the skipped value is complete, with pos_ just after it.
      if (open.empty()) return;
      skipSpace();
      char close = open.back() == '{' ? '}' : ']';
      if (pos_ < s_.size() && s_[pos_] == close) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        if (open.back() == '{') {
          std::string_view k;
          if (!key(k)) return;
        }
        break;
      }
      fail(
          describeHere(open.back() == '{' ? "after object key:value pair" : "after array element"));
      return;
    }
  }
}

void JsonReader::Mismatch(std::string_view field, std::string_view want) {
  Kind k = Peek();
  // At kEnd there is nothing to type-check; Skip records the end-of-input error unless a syntax
  // error is already recorded.
  if (k == Kind::kEnd) return Skip();  // records the syntax error
  // Only the first type error is kept, but the value is always skipped so the caller stays lined
  // up on the next member.
  if (typeErr_.empty()) {
    const char* got = k == Kind::kObject   ? "object"
                      : k == Kind::kArray  ? "array"
                      : k == Kind::kString ? "string"
                      : k == Kind::kBool   ? "bool"
                                           : "number";
    typeErr_ = field.empty()
                   ? fmt::format("json: cannot unmarshal {} into a value of type {}", got, want)
                   : fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", got,
                                 field, want);
  }
  Skip();
}

void JsonReader::Text(std::string_view field, std::string& out) {
  switch (Peek()) {
    case Kind::kString:
      // out is cleared only once a string is found, so null and mismatches leave the old value;
      // the decoded text is appended straight into out.
      out.clear();
      string(&out);
      return;
    case Kind::kNull:
      Skip();
      return;
    default:
      Mismatch(field, "string");
  }
}

void JsonReader::Int(std::string_view field, int64_t& out) {
  Kind k = Peek();
  if (k == Kind::kNull) return Skip();
  if (k != Kind::kNumber) return Mismatch(field, "int");
  std::string_view lit;
  // The literal is first checked as JSON, then from_chars must consume all of it. A fraction or
  // exponent such as 1.5 or 1e3 stops early, and a value outside int64 reports an error; either
  // way this is a type error, and out keeps its old value.
  if (!number(&lit)) return;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || p != lit.data() + lit.size()) {
    if (typeErr_.empty()) {
      typeErr_ =
          fmt::format("json: cannot unmarshal number {} into field \"{}\" of type int", lit, field);
    }
    return;
  }
  out = v;
}

void JsonReader::End() {
  // Trailing white space is allowed; any other byte after the top-level value is a syntax error
  // unless one is already recorded.
  skipSpace();
  if (!syntaxFailed_ && pos_ < s_.size()) fail(describeHere("after top-level value"));
}

base::Error JsonReader::Err() const {
  // Syntax errors take precedence over type errors; with neither, a default base::Error is
  // returned.
  if (syntaxFailed_) return base::NewError(syntaxErr_);
  if (!typeErr_.empty()) return base::NewError(typeErr_);
  return {};
}

}  // namespace tarnwick::provider::openai
