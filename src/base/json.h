// Exact JSON output: declared field order, Go's encoding of strings and numbers, and a
// reader that reports failures as values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"

namespace tarnwick::base {

/// The deepest nesting of arrays and objects accepted in JSON from outside, as Go's decoder
/// allows. Every reader of outside JSON refuses deeper input, so that no walk over a parsed
/// value can run out of stack.
inline constexpr size_t kMaxJsonDepth = 10'000;

/// The refusal of an opening bracket one level too deep, worded as Go's decoder words it:
/// "invalid character '[' exceeded max depth".
Error JsonDepthError(char bracket);

/// Checks only the nesting of a JSON text (strings skipped, nothing else validated):
/// JsonDepthError for the first bracket past kMaxJsonDepth.
Status CheckJsonDepth(std::string_view text);

/// Writes JSON text token by token in the order of the calls, inserting commas and colons.
/// Strings are encoded as Go's encoding/json does: each invalid UTF-8 byte becomes the
/// escape \ufffd, control characters are escaped (\b \f \n \r \t as such, others as
/// \u00XX), U+2028 and U+2029 are escaped, and with htmlSafe also < > & (as \u003c \u003e
/// \u0026).
class JsonWriter {
 public:
  explicit JsonWriter(bool htmlSafe = true) : htmlSafe_(htmlSafe) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  /// The next member's key (objects only).
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  /// A 64-bit float as Go writes it (shortest form; exponent form below 1e-6 and from
  /// 1e21 on, as "1e-07" -> "1e-7"). NaN and infinities are written as null.
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  /// Inserts already encoded JSON verbatim (an empty text is written as null).
  JsonWriter& Raw(std::string_view json);
  /// A generic value: objects with keys in byte order, numbers as stored (integers as
  /// integers, floats as Double), strings as String. Walks without recursion, so any depth
  /// is safe.
  JsonWriter& Value(const nlohmann::json& v);

  /// Reserves room for n bytes of output, so a large document grows once.
  void Reserve(size_t n) { out_.reserve(n); }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void scalar(const nlohmann::json& v);
  bool htmlSafe_;
  std::string out_;
  // One entry per open container: true once it has a member/element.
  std::vector<bool> hasItems_;
  bool afterKey_ = false;
};

/// One JSON string literal, quotes included, encoded as JsonWriter::String does.
std::string JsonQuote(std::string_view s, bool htmlSafe = true);

/// JSON's white space between tokens: space, tab, line feed and carriage return.
inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// The value of one hexadecimal digit, or -1.
int HexDigitValue(char c);
/// Decodes the \u escape whose backslash is at s[i] as Go's decoder does: a high surrogate
/// followed by a \u escape of a low one makes one rune (12 bytes used); any other
/// surrogate is U+FFFD (6 bytes). Size 0 when the four hex digits are not all there.
DecodedRune DecodeJsonUnicodeEscape(std::string_view s, size_t i);

/// The text of a valid JSON string literal (quotes included) as Go decodes it: escapes
/// decoded, unpaired surrogates and invalid UTF-8 read as U+FFFD. The result is allocated
/// once, at the literal's size, so a large text is not held twice over.
std::string JsonUnquote(std::string_view literal);
/// JsonUnquote's text appended to out (reserve room first to keep one allocation).
void AppendJsonUnquoted(std::string& out, std::string_view literal);

/// Go's formatting of a 64-bit float in JSON.
std::string GoJsonFloat(double v);

/// Compact generic encoding of a value (JsonWriter::Value).
std::string JsonEncode(const nlohmann::json& v, bool htmlSafe = true);

/// Re-indents compact or loose JSON text the way Go's json.MarshalIndent lays it out
/// (one member per line, indent repeated per depth, empty {} and [] kept on one line).
/// Input that is not valid JSON is returned unchanged.
std::string JsonIndent(std::string_view json, std::string_view indent = "  ");

/// Parses text into a generic value; failures become errors (never exceptions).
/// Duplicate keys keep the last value, as Go does. Nesting past kMaxJsonDepth is refused
/// with "invalid JSON: " and JsonDepthError's text.
std::expected<nlohmann::json, Error> ParseJson(std::string_view text);

/// True when text is one complete, valid JSON value (surrounding white space allowed)
/// nested no deeper than kMaxJsonDepth.
bool ValidJson(std::string_view text);

}  // namespace tarnwick::base
