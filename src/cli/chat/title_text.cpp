/*
 * Capitalises the first code point of a heading text with utf8proc and copies the remaining bytes
 * unchanged. An empty text gives "MCP".
 */
#include "cli/chat/title_text.h"

#include <utf8proc.h>

#include "base/text.h"

namespace tarnwick::cli {

std::string titleText(std::string_view text) {
  if (text.empty()) return "MCP";
  base::DecodedRune first = base::DecodeRune(text, 0);
  // A first byte that does not decode leaves the whole text untouched.
  if (first.rune == base::kRuneError && first.size == 1) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  base::AppendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(first.rune))));
  out.append(text.substr(first.size));
  return out;
}

}  // namespace tarnwick::cli
