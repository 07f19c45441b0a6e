// The Go scanner: source bytes to tokens, with automatic semicolons and comments kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "goparse/token.h"

namespace tarnwick::goparse {

/// One scanned token. pos and end are byte offsets into the source; lit is the token's
/// text for identifiers, literals and comments, "\n" for an automatic semicolon.
struct Token {
  Tok tok = Tok::Illegal;
  int pos = 0;
  int end = 0;
  std::string_view lit;
};

/// The first fault the scanner met: its byte offset and message.
struct ScanError {
  int offset = 0;
  std::string msg;
};

/// Scans one source text (which must outlive the scanner). A leading byte-order mark is
/// skipped; NUL bytes, invalid UTF-8 and misplaced marks are faults, as are malformed
/// literals and unterminated comments. Scanning continues after a fault; the first one is
/// kept in Err().
class Scanner {
 public:
  explicit Scanner(std::string_view src);
  Token Scan();
  const std::optional<ScanError>& Err() const { return err_; }

 private:
  void next();
  int peek() const;
  void error(int offs, std::string msg);
  void skipWhitespace();
  std::string_view scanComment();
  bool findLineEnd();
  std::string_view scanIdentifier();
  Tok scanNumber();
  int digits(int base, int* invalid);
  bool scanEscape(int quote);
  void scanRune();
  void scanString();
  void scanRawString();
  void updateLineInfo(int offs, std::string_view text);
  Tok switch2(Tok t0, Tok t1);
  Tok switch3(Tok t0, Tok t1, int ch2, Tok t2);
  Tok switch4(Tok t0, Tok t1, int ch2, Tok t2, Tok t3);

  std::string_view src_;
  int ch_ = ' ';
  int offset_ = 0;
  int rdOffset_ = 0;
  int lineOffset_ = 0;
  bool insertSemi_ = false;
  std::optional<ScanError> err_;
};

/// Go's unicode.IsLetter and unicode.IsDigit for code points of any size.
bool IsUnicodeLetter(int r);
bool IsUnicodeDigit(int r);
/// Go's unicode.IsGraphic.
bool IsUnicodeGraphic(int r);

}  // namespace tarnwick::goparse
