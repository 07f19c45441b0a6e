#include "permission/shell.h"

#include "permission/permission_internal.h"

namespace tarnwick::permission {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isSpecialParam(char c) {
  return (c >= '0' && c <= '9') || std::string_view("@*#?$!-").find(c) != std::string_view::npos;
}
bool isGlobMeta(char c) { return c == '*' || c == '?' || c == '[' || c == '{'; }

// Walks the text once, building words. Each read* step consumes one syntactic piece
// starting at pos_ and reports false when the command is beyond a simple reading.
class Splitter {
 public:
  explicit Splitter(std::string_view s) : s_(s) {}

  std::optional<std::vector<ShellWord>> run() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (isBlank(c)) {
        endWord();
        ++pos_;
        continue;
      }
      if (!inWord_ && c == '#') break;  // comment to the end
      inWord_ = true;
      if (!readPiece(c)) return std::nullopt;
    }
    endWord();
    return std::move(words_);
  }

 private:
  bool readPiece(char c) {
    switch (c) {
      case '\\':
        return readEscape();
      case '\'':
        return readSingleQuoted();
      case '"':
        return readDoubleQuoted();
      case '$':
        return readDollar(false);
      default:
        if (isGlobMeta(c)) {
          if (cur_.value.empty()) cur_.leadingMeta = true;
          cur_.globs = true;
        }
        cur_.value += c;
        ++pos_;
        return true;
    }
  }

  bool readEscape() {
    if (pos_ + 1 >= s_.size()) {
      cur_.value += '\\';
      ++pos_;
      return true;
    }
    if (s_[pos_ + 1] != '\n') cur_.value += s_[pos_ + 1];
    pos_ += 2;
    return true;
  }

  bool readSingleQuoted() {
    size_t end = s_.find('\'', pos_ + 1);
    if (end == std::string_view::npos) return false;
    cur_.value.append(s_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return true;
  }

  bool readDoubleQuoted() {
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_];
      if (c == '\\' && pos_ + 1 < s_.size() &&
          std::string_view("$`\"\\\n").find(s_[pos_ + 1]) != std::string_view::npos) {
        if (s_[pos_ + 1] != '\n') cur_.value += s_[pos_ + 1];
        pos_ += 2;
      } else if (c == '$') {
        if (!readDollar(true)) return false;
      } else {
        cur_.value += c;
        ++pos_;
      }
    }
    if (pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }

  bool readDollar(bool quoted) {
    char next = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0';
    if (next == '{' || next == '[' || next == '(') return false;
    if (!quoted && (next == '\'' || next == '"')) return false;
    if (isNameStart(next)) {
      size_t end = pos_ + 1;
      while (end < s_.size() && isNameChar(s_[end])) ++end;
      cur_.value.append(s_.substr(pos_, end - pos_));
      cur_.names.emplace_back(s_.substr(pos_ + 1, end - pos_ - 1));
      cur_.expands = true;
      pos_ = end;
      return true;
    }
    if (isSpecialParam(next)) {
      cur_.value.append(s_.substr(pos_, 2));
      cur_.expands = true;
      pos_ += 2;
      return true;
    }
    cur_.value += '$';
    ++pos_;
    return true;
  }

  void endWord() {
    if (inWord_) words_.push_back(std::move(cur_));
    cur_ = ShellWord{};
    inWord_ = false;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool inWord_ = false;
  ShellWord cur_;
  std::vector<ShellWord> words_;
};

// Text that bash expands when it reads it again: builtins that take a variable name
// (test -v, printf -v) evaluate an array subscript, expanding what it holds.
bool holdsReexpansion(std::string_view text) {
  return text.find("$(") != std::string_view::npos || text.find("${") != std::string_view::npos ||
         text.find("$[") != std::string_view::npos;
}

// True when a "$" or backquote stands inside a "[...]" (nested brackets count), where an
// array subscript would put it. One pass: the depth says whether we are inside brackets.
bool subscriptExpands(std::string_view text) {
  int depth = 0;
  for (char c : text) {
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if ((c == '$' || c == '`') && depth > 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trimBashBlanks(std::string_view command) {
  size_t begin = 0, end = command.size();
  while (begin < end && isBlank(command[begin])) ++begin;
  while (end > begin && isBlank(command[end - 1])) --end;
  return command.substr(begin, end - begin);
}

bool ShellWord::mayBeOption() const {
  return expands || (globs && (leadingMeta || value.starts_with('-')));
}

std::optional<std::vector<ShellWord>> shellWords(std::string_view command) {
  return Splitter(command).run();
}

bool containsShellSyntax(std::string_view command) {
  if (command.find_first_of(";|&<>\n`") != std::string_view::npos) return true;
  if (holdsReexpansion(command)) return true;
  auto words = shellWords(command);
  if (!words) return true;
  // Escapes and quotes can assemble the same text (\$\( or "$"'('), which builtins such
  // as test -v and printf -v evaluate again as an array subscript.
  for (const ShellWord& w : *words) {
    if (holdsReexpansion(w.value) || subscriptExpands(w.value)) return true;
  }
  return false;
}

}  // namespace tarnwick::permission
