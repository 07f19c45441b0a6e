// Damaging text at random for differential tests: a few bytes inserted, deleted or
// replaced, drawn from an alphabet of the characters that matter to a parser.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace tarnwick::testsupport {

/// The characters that change what a JSON reader sees, invalid UTF-8 and (the array's
/// terminating byte) a NUL among them.
inline constexpr char kJsonMutationChars[] =
    "{}[]\":,\\u0123456789.eE+-tfnrlsa \t\r\n\xC3\xA9\xFF\x01";
inline constexpr std::string_view kJsonMutationAlphabet(kJsonMutationChars,
                                                        sizeof kJsonMutationChars);

/// text with one to three random edits (insert, delete or replace a byte from alphabet).
inline std::string Mutate(std::string text, std::mt19937& rng,
                          std::string_view alphabet = kJsonMutationAlphabet) {
  int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    size_t at = rng() % (text.size() + 1);
    char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0:
        text.insert(at, 1, c);
        break;
      case 1:
        if (at < text.size()) text.erase(at, 1);
        break;
      default:
        if (at < text.size()) text[at] = c;
    }
  }
  return text;
}

}  // namespace tarnwick::testsupport
