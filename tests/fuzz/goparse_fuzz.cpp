// The Go parser: any bytes give a file or an error placed inside the input
// ("<name>:<line>:<column>: <message>"), never a crash or a stack overflow.
#include <charconv>
#include <string>

#include "fuzz.h"
#include "goparse/goparse.h"

namespace tarnwick::fuzz {
namespace {

size_t number(std::string_view& s) {
  size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  Check(ec == std::errc() && end < s.data() + s.size() && *end == ':',
        "an error without its line and column");
  s.remove_prefix(static_cast<size_t>(end - s.data()) + 1);
  return v;
}

}  // namespace

void FuzzGoParse(std::string_view data) {
  auto file = goparse::ParseSource("f.go", std::string(data));
  if (file) return;
  const std::string text = file.error().message();
  std::string_view msg = text;
  Check(msg.starts_with("f.go:"), "an error without the file's name: " + text);
  msg.remove_prefix(5);
  size_t line = number(msg), column = number(msg);
  size_t lines = 1;
  for (char c : data) lines += c == '\n';
  Check(line >= 1 && line <= lines, "an error line outside the input: " + text);
  Check(column >= 1 && column <= data.size() + 1, "an error column outside the input: " + text);
}

}  // namespace tarnwick::fuzz
