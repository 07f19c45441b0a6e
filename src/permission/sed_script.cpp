// A reader of sed scripts that finds the commands which write files or run programs.
// It follows GNU sed's grammar where scripts commonly go and gives up (unsafe) wherever
// its reading and sed's could differ, so a hidden "w" can never pass as harmless text.

#include <string_view>

#include "permission/bash_args.h"
#include "permission/permission_internal.h"

namespace tarnwick::permission {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Labels are kept to plain names; sed ends a label at white space, ";" or "}".
bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '.' ||
         c == '-';
}

class SedReader {
 public:
  explicit SedReader(std::string_view s) : s_(s) {}

  // True when every command was read and none writes or executes.
  bool readOnly() {
    while (true) {
      skipSeparators();
      if (atEnd()) return true;
      if (!command()) return false;
    }
  }

 private:
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[i_]; }
  void skipSpaces() {
    while (!atEnd() && isSpace(s_[i_])) ++i_;
  }
  void skipSeparators() {
    while (!atEnd() && (isSpace(s_[i_]) || s_[i_] == ';' || s_[i_] == '\n')) ++i_;
  }
  void skipDigits() {
    while (!atEnd() && isDigit(s_[i_])) ++i_;
  }
  // Text, file names and comments run to the end of the line.
  void skipLine() {
    while (!atEnd() && s_[i_] != '\n') {
      if (s_[i_] == '\\') ++i_;  // an escaped line end continues the text
      ++i_;
    }
  }

  bool command() {
    if (peek() == '#') {
      skipLine();
      return true;
    }
    if (peek() == '}') {
      ++i_;
      return true;
    }
    if (!addresses()) return false;
    skipSpaces();
    while (peek() == '!') {
      ++i_;
      skipSpaces();
    }
    if (atEnd()) return false;
    return verb(s_[i_++]);
  }

  // One command letter and what belongs to it. w, W and e write or execute; letters not
  // listed are not understood and count as unsafe too.
  bool verb(char c) {
    auto is = [c](std::string_view set) { return set.find(c) != std::string_view::npos; };
    if (is("{=dDgGhHnNpPxzF")) return true;
    if (is("lLqQ")) {  // an optional number follows
      skipSpaces();
      skipDigits();
      return true;
    }
    if (is("aicrR")) {  // text to add, or a file to read, up to the line end
      skipLine();
      return true;
    }
    if (is(":btT")) return label();
    if (c == 's') return substitute();
    if (c == 'y') return transliterate();
    if (c == 'v') {
      skipSpaces();
      while (!atEnd() && (isDigit(s_[i_]) || s_[i_] == '.')) ++i_;
      return true;
    }
    return false;
  }

  bool label() {
    skipSpaces();
    while (!atEnd() && isLabelChar(s_[i_])) ++i_;
    char c = peek();
    return atEnd() || isSpace(c) || c == ';' || c == '\n' || c == '}';
  }

  bool addresses() {
    if (!address(false)) return false;
    skipSpaces();
    if (peek() != ',') return true;
    ++i_;
    skipSpaces();
    return address(true);
  }

  // One address: a line number (with ~step), "$", /regex/ or \cregexc with I/M flags; the
  // second address of a range may also be +N or ~N. An absent first address is fine.
  bool address(bool second) {
    char c = peek();
    if (isDigit(c)) {
      skipDigits();
      if (peek() == '~') {
        ++i_;
        skipDigits();
      }
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if (second && (c == '+' || c == '~')) {
      ++i_;
      if (!isDigit(peek())) return false;
      skipDigits();
      return true;
    }
    if (c != '/' && c != '\\') return !second;
    if (c == '\\') ++i_;
    if (atEnd() || s_[i_] == '\n' || s_[i_] == '\\') return false;
    char delim = s_[i_++];
    if (!delimited(delim, true)) return false;
    while (peek() == 'I' || peek() == 'M') ++i_;
    return true;
  }

  // Reads up to and past the closing delimiter. In a regex, a bracket expression that
  // holds the delimiter or a backslash is read differently by different seds, so it ends
  // the reading as unsafe.
  bool delimited(char delim, bool regex) {
    while (!atEnd()) {
      char c = s_[i_];
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        i_ += 2;
      } else if (regex && c == '[') {
        if (!bracket(delim)) return false;
      } else if (c == delim) {
        ++i_;
        return true;
      } else if (c == '\n') {
        return false;
      } else {
        ++i_;
      }
    }
    return false;
  }

  bool bracket(char delim) {
    size_t j = i_ + 1;
    if (j < s_.size() && s_[j] == '^') ++j;
    if (j < s_.size() && s_[j] == ']') ++j;
    while (j < s_.size() && s_[j] != ']') {
      char c = s_[j];
      if (c == delim || c == '\\' || c == '\n') return false;
      if (c == '[' && j + 1 < s_.size() &&
          std::string_view(":.=").find(s_[j + 1]) != std::string_view::npos) {
        std::string_view close = s_[j + 1] == ':' ? ":]" : s_[j + 1] == '.' ? ".]" : "=]";
        size_t end = s_.find(close, j + 2);
        if (end == std::string_view::npos) return false;
        std::string_view inner = s_.substr(j, end + 2 - j);
        if (inner.find(delim) != std::string_view::npos) return false;
        j = end + 2;
        continue;
      }
      ++j;
    }
    if (j >= s_.size()) return false;
    i_ = j + 1;
    return true;
  }

  bool substitute() {
    if (atEnd() || s_[i_] == '\n' || s_[i_] == '\\') return false;
    char delim = s_[i_++];
    if (!delimited(delim, true) || !delimited(delim, false)) return false;
    while (!atEnd()) {
      char f = s_[i_];
      if (isSpace(f) || f == ';' || f == '\n' || f == '}' || f == '#') break;
      // The w flag writes the pattern space to a file, e runs it as a command.
      if (!(f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || isDigit(f))) {
        return false;
      }
      ++i_;
    }
    return true;
  }

  bool transliterate() {
    if (atEnd() || s_[i_] == '\n' || s_[i_] == '\\') return false;
    char delim = s_[i_++];
    return delimited(delim, false) && delimited(delim, false);
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool sedScriptIsReadOnly(std::string_view script) { return SedReader(script).readOnly(); }

}  // namespace tarnwick::permission
