// The generic JSON reader and writers: the validity check, the parser and simdjson (on the
// texts both must read alike) agree, a parsed value encodes to text that parses back to the
// same encoding, and re-indenting keeps the value (invalid text comes back unchanged).
#include <string>

#include "base/json.h"
#include "base/json_fast.h"
#include "base/text.h"
#include "fuzz.h"

namespace tarnwick::fuzz {
namespace {

// Texts on which the generic reader and simdjson must agree: valid UTF-8 without \u
// escapes (the generic reader reads bad ones as U+FFFD, as Go does) and without numbers
// simdjson keeps apart (integers past 64 bits, exponents).
bool bothReadAlike(std::string_view data) {
  if (!base::ValidUTF8(data) || data.find("\\u") != std::string_view::npos) return false;
  size_t digits = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    bool digit = data[i] >= '0' && data[i] <= '9';
    digits = digit ? digits + 1 : 0;
    if (digits >= 16) return false;
    if ((data[i] == 'e' || data[i] == 'E') && i > 0 && data[i - 1] >= '0' && data[i - 1] <= '9') {
      return false;
    }
  }
  return true;
}

bool simdjsonAccepts(std::string_view data) {
  base::FastJsonParser parser;
  if (!parser.get()) return false;
  simdjson::padded_string padded(data);
  simdjson::dom::element root;
  return parser.get()->parse(padded).get(root) == simdjson::SUCCESS;
}

}  // namespace

void FuzzJson(std::string_view data) {
  auto value = base::ParseJson(data);
  Check(base::ValidJson(data) == value.has_value(), "ValidJson and ParseJson disagree");
  if (bothReadAlike(data)) {
    Check(simdjsonAccepts(data) == value.has_value(), "simdjson and ParseJson disagree");
  }
  std::string indented = base::JsonIndent(data);
  if (!value) {
    Check(indented == data, "JsonIndent changed invalid text");
    return;
  }
  std::string encoded = base::JsonEncode(*value);
  auto again = base::ParseJson(encoded);
  Check(again.has_value(), "the encoding of a parsed value does not parse");
  // One round trip may normalise a negative zero: the float -0 is written "-0", as Go
  // writes it, which reads back as the integer 0. After that the encoding is stable.
  std::string normal = base::JsonEncode(*again);
  Check(normal == encoded || encoded.find("-0") != std::string::npos,
        "encoding is not stable across a round trip");
  auto third = base::ParseJson(normal);
  Check(third.has_value() && base::JsonEncode(*third) == normal,
        "encoding is not stable across a second round trip");
  // Indentation grows with the square of the nesting depth (20 KB nested 10,000 deep is
  // 200 MB indented); past 1 MiB the round trip would only measure the reader's speed.
  if (indented.size() > (size_t{1} << 20)) return;
  auto reindented = base::ParseJson(indented);
  Check(reindented.has_value(), "JsonIndent made invalid text");
  Check(base::JsonEncode(*reindented) == encoded, "JsonIndent changed the value");
}

}  // namespace tarnwick::fuzz
