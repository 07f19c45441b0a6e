#include "cli/chat/args.h"

#include "base/text.h"

namespace tarnwick::cli {

std::vector<std::string> tokenizeArgs(std::string_view line) {
  // Every delimiter is ASCII and no byte of a multi-byte UTF-8 sequence is, so a byte walk
  // over the sanitized text splits exactly as a walk over its characters.
  const std::string text = base::SanitizeUTF8(line);
  std::vector<std::string> words;
  std::string word;
  bool begun = false;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (begun) {
        words.push_back(std::move(word));
        word.clear();
        begun = false;
      }
      continue;
    }
    begun = true;
    if (c == '"' || c == '\'') {
      quote = c;
    } else {
      word += c;
    }
  }
  if (begun) words.push_back(std::move(word));
  return words;
}

}  // namespace tarnwick::cli
