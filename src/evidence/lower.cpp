#include "evidence/lower.h"

#include <utf8proc.h>

#include "base/text.h"

namespace tarnwick::evidence {

std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = base::DecodeRune(s, i);
    base::AppendRune(out,
                     static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += size;
  }
  return out;
}

}  // namespace tarnwick::evidence
