/*
 * Turns Go source bytes into tokens, one per Scan call. Scan skips whitespace, picks a helper by
 * the first character (identifier, number, quoted literal, comment or operator), and sets
 * insertSemi_ so that a following newline, end of input or line-ending comment becomes an
 * automatic semicolon. next moves the cursor one rune at a time through ch_ (the current rune),
 * offset_ (its start), rdOffset_ (the byte after it) and lineOffset_ (start of its line). error
 * keeps only the first fault and scanning goes on. findLineEnd looks ahead by saving and restoring
 * that cursor state.
 */
#include "goparse/scanner.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/text.h"

namespace tarnwick::goparse {
namespace {

// Negative on purpose: tests such as ch_ >= 0 or ch < 0 mean "not at end of input".
constexpr int kEOF = -1;
constexpr int kBOM = 0xFEFF;
constexpr int kRuneError = 0xFFFD;

// ORing with 0x20 maps ASCII 'A'..'Z' onto 'a'..'z' and moves other bytes elsewhere, so its result
// is only compared against lowercase letter ranges.
int lower(int ch) { return ('a' - 'A') | ch; }
bool isDecimal(int ch) { return '0' <= ch && ch <= '9'; }
bool isHex(int ch) { return isDecimal(ch) || ('a' <= lower(ch) && lower(ch) <= 'f'); }
bool isLetter(int ch) {
  return ('a' <= lower(ch) && lower(ch) <= 'z') || ch == '_' || (ch >= 0x80 && IsUnicodeLetter(ch));
}
bool isDigit(int ch) { return isDecimal(ch) || (ch >= 0x80 && IsUnicodeDigit(ch)); }

// 16 for anything that is not a hex digit, including kEOF, so it fails every base check in
// scanEscape.
int digitVal(int ch) {
  if (isDecimal(ch)) return ch - '0';
  if ('a' <= lower(ch) && lower(ch) <= 'f') return lower(ch) - 'a' + 10;
  return 16;
}

// Go's %#U: U+0041 'A'.
std::string runeText(int ch) {
  std::string s = fmt::format("U+{:04X}", ch);
  if (ch >= 0 && IsUnicodeGraphic(ch)) {
    s += " '";
    base::AppendRune(s, static_cast<char32_t>(ch));
    s += "'";
  }
  return s;
}

// '0' is the legacy octal prefix, as in 0755; 0 (no prefix) is decimal.
std::string_view litName(int prefix) {
  switch (prefix) {
    case 'x':
      return "hexadecimal literal";
    case 'o':
    case '0':
      return "octal literal";
    case 'b':
      return "binary literal";
    default:
      return "decimal literal";
  }
}

// Index of the first misplaced '_' in a number literal, or -1.
int invalidSep(std::string_view x) {
  // d holds the class of the previous character: '0' for a digit, '_' for a separator, '.' for
  // anything else. After a 0x, 0o or 0b prefix d starts as '0', so "0x_1" is accepted. Traces:
  // "1__2" returns 2 (second '_' follows no digit); "1_.5" returns 1 (the '_' precedes a
  // non-digit); "12_" returns 2 via the final check.
  int x1 = ' ';
  int d = '.';
  size_t i = 0;
  if (x.size() >= 2 && x[0] == '0') {
    x1 = lower(x[1]);
    if (x1 == 'x' || x1 == 'o' || x1 == 'b') {
      d = '0';
      i = 2;
    }
  }
  for (; i < x.size(); ++i) {
    int p = d;
    d = static_cast<unsigned char>(x[i]);
    if (d == '_') {
      if (p != '0') return static_cast<int>(i);
    } else if (isDecimal(d) || (x1 == 'x' && isHex(d))) {
      d = '0';
    } else {
      if (p == '_') return static_cast<int>(i) - 1;
      d = '.';
    }
  }
  if (d == '_') return static_cast<int>(x.size()) - 1;
  return -1;
}

utf8proc_category_t category(int r) {
  return static_cast<utf8proc_category_t>(utf8proc_category(r));
}

}  // namespace

// True for the five letter categories: upper, lower, title, modifier and other.
bool IsUnicodeLetter(int r) {
  switch (category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsUnicodeDigit(int r) { return category(r) == UTF8PROC_CATEGORY_ND; }

// Out-of-range values are rejected before the lookup. Unassigned, control, format, surrogate,
// private-use and line/paragraph separators are not graphic; every other category, spaces
// included, is.
bool IsUnicodeGraphic(int r) {
  if (r < 0 || r > 0x10FFFF) return false;
  switch (category(r)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Primes ch_ with the first rune. A byte-order mark at offset 0 is skipped here silently; next
// reports one anywhere else.
Scanner::Scanner(std::string_view src) : src_(src) {
  next();
  if (ch_ == kBOM) next();
}

void Scanner::error(int offs, std::string msg) {
  if (!err_) err_ = ScanError{offs, std::move(msg)};
}

void Scanner::next() {
  if (rdOffset_ < static_cast<int>(src_.size())) {
    offset_ = rdOffset_;
    // lineOffset_ moves only when the rune just left was a newline, so it always points just past
    // the last '\n'.
    if (ch_ == '\n') lineOffset_ = offset_;
    int r = static_cast<unsigned char>(src_[static_cast<size_t>(rdOffset_)]);
    int w = 1;
    if (r == 0) {
      error(offset_, "illegal character NUL");
    } else if (r >= 0x80) {
      auto d = base::DecodeRune(src_, static_cast<size_t>(rdOffset_));
      r = static_cast<int>(d.rune);
      w = static_cast<int>(d.size);
      // A correctly encoded U+FFFD is three bytes wide, so width 1 marks a genuinely invalid byte.
      // The bad byte still becomes ch_ and scanning continues.
      if (r == kRuneError && w == 1) {
        error(offset_, "illegal UTF-8 encoding");
      } else if (r == kBOM && offset_ > 0) {
        error(offset_, "illegal byte order mark");
      }
    }
    rdOffset_ += w;
    ch_ = r;
  } else {
    // Past the end, offset_ stays at the source size and ch_ at kEOF on every later call.
    offset_ = static_cast<int>(src_.size());
    if (ch_ == '\n') lineOffset_ = offset_;
    ch_ = kEOF;
  }
}

// The raw byte after ch_, not a decoded rune, and 0 at the end; callers only compare it with ASCII
// characters.
int Scanner::peek() const {
  if (rdOffset_ < static_cast<int>(src_.size()))
    return static_cast<unsigned char>(src_[static_cast<size_t>(rdOffset_)]);
  return 0;
}

// A newline counts as whitespace only while no semicolon is pending; otherwise Scan turns it into
// a semicolon token.
void Scanner::skipWhitespace() {
  while (ch_ == ' ' || ch_ == '\t' || (ch_ == '\n' && !insertSemi_) || ch_ == '\r') next();
}

// A "//line" or "/*line" directive must carry a valid line (and column) number.
void Scanner::updateLineInfo(int offs, std::string_view text) {
  if (text[1] == '*') text = text.substr(0, text.size() - 2);
  text = text.substr(7);
  offs += 7;
  // Parses the digits after the last ':' and returns the index just past that colon, or 0 when
  // there is no colon. Runs of more than 18 digits are rejected so v cannot overflow; larger
  // values clamp to 2^30 so the range checks below fail.
  auto trailing = [](std::string_view t, int& n) -> std::pair<size_t, bool> {
    size_t i = t.rfind(':');
    if (i == std::string_view::npos) return {0, false};
    std::string_view d = t.substr(i + 1);
    if (d.empty() || d.size() > 18) return {i + 1, false};
    long long v = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return {i + 1, false};
      v = v * 10 + (c - '0');
    }
    n = v > (1 << 30) ? (1 << 30) : static_cast<int>(v);
    return {i + 1, true};
  };
  constexpr int kMaxLineCol = (1 << 30) - 1;
  int n = 0;
  auto [i, ok] = trailing(text, n);
  // No colon at all means no position is given, and nothing is checked.
  if (i == 0) return;
  if (!ok) {
    error(offs + static_cast<int>(i), "invalid line number: " + std::string(text.substr(i)));
    return;
  }
  int n2 = 0;
  auto [i2, ok2] = trailing(text.substr(0, i - 1), n2);
  int line = n;
  if (ok2) {
    int col = n;
    line = n2;
    if (col == 0 || col > kMaxLineCol) {
      error(offs + static_cast<int>(i), "invalid column number: " + std::string(text.substr(i)));
      return;
    }
    i = i2;
  }
  if (line == 0 || line > kMaxLineCol) {
    error(offs + static_cast<int>(i), "invalid line number: " + std::string(text.substr(i)));
  }
}

std::string_view Scanner::scanComment() {
  // Scan has already consumed the first '/', so ch_ is the second character.
  int offs = offset_ - 1;  // the initial '/'
  bool valid = false;
  if (ch_ == '/') {
    next();
    while (ch_ != '\n' && ch_ >= 0) next();
    valid = true;
  } else {
    next();
    bool closed = false;
    while (ch_ >= 0) {
      int ch = ch_;
      next();
      if (ch == '*' && ch_ == '/') {
        next();
        closed = true;
        break;
      }
    }
    if (!closed) error(offs, "comment not terminated");
    valid = closed;
  }
  std::string_view lit =
      src_.substr(static_cast<size_t>(offs), static_cast<size_t>(offset_ - offs));
  std::string_view body = lit;
  // A CRLF line ending's '\r' is dropped only for the directive check; the returned lit keeps it.
  if (body[1] == '/' && body.ends_with('\r')) body.remove_suffix(1);
  if (valid && (body[1] == '*' || offs == lineOffset_) && body.substr(2).starts_with("line ")) {
    updateLineInfo(offs, body);
  }
  return lit;
}

// Whether the rest of the line, past comments without line breaks, is empty, a line
// comment, or a block comment that spans lines: where a semicolon is due.
bool Scanner::findLineEnd() {
  // Look-ahead only: all cursor state and err_ are restored at the end, so faults met here are
  // reported when the text is scanned for real.
  int saveCh = ch_, saveOff = offset_, saveRd = rdOffset_, saveLine = lineOffset_;
  auto saveErr = err_;
  bool result = false;
  // Entered with ch_ on the character after a '/'. A line comment or a block comment containing a
  // newline ends the line; after a one-line block comment, whitespace (newlines not skipped, since
  // a semicolon is pending) then end of input or '\n' also ends it, and another '/' repeats the
  // test.
  while (ch_ == '/' || ch_ == '*') {
    if (ch_ == '/') {
      result = true;
      break;
    }
    next();
    bool done = false;
    while (ch_ >= 0) {
      int ch = ch_;
      if (ch == '\n') {
        result = true;
        done = true;
        break;
      }
      next();
      if (ch == '*' && ch_ == '/') {
        next();
        break;
      }
    }
    if (done) break;
    skipWhitespace();
    if (ch_ < 0 || ch_ == '\n') {
      result = true;
      break;
    }
    if (ch_ != '/') break;
    next();
  }
  ch_ = saveCh;
  offset_ = saveOff;
  rdOffset_ = saveRd;
  lineOffset_ = saveLine;
  err_ = saveErr;
  return result;
}

std::string_view Scanner::scanIdentifier() {
  int offs = offset_;
  while (isLetter(ch_) || isDigit(ch_)) next();
  return src_.substr(static_cast<size_t>(offs), static_cast<size_t>(offset_ - offs));
}

// Returns a bit set: 1 if any digit was read, 2 if any '_'. For bases up to 10 every decimal digit
// is consumed, and the first one too large (the '9' in 0o19) is recorded in *invalid, so the
// literal is read whole and reported once.
int Scanner::digits(int base, int* invalid) {
  int digsep = 0;
  if (base <= 10) {
    int max = '0' + base;
    while (isDecimal(ch_) || ch_ == '_') {
      int ds = 1;
      if (ch_ == '_') {
        ds = 2;
      } else if (ch_ >= max && *invalid < 0) {
        *invalid = offset_;
      }
      digsep |= ds;
      next();
    }
  } else {
    while (isHex(ch_) || ch_ == '_') {
      digsep |= ch_ == '_' ? 2 : 1;
      next();
    }
  }
  return digsep;
}

Tok Scanner::scanNumber() {
  int offs = offset_;
  Tok tok = Tok::Illegal;
  int base = 10, prefix = 0, digsep = 0, invalid = -1;
  if (ch_ != '.') {
    tok = Tok::Int;
    if (ch_ == '0') {
      next();
      switch (lower(ch_)) {
        case 'x':
          next();
          base = 16;
          prefix = 'x';
          break;
        case 'o':
          next();
          base = 8;
          prefix = 'o';
          break;
        case 'b':
          next();
          base = 2;
          prefix = 'b';
          break;
        default:
          base = 8;
          prefix = '0';
          // The leading 0 is itself a digit, so "0" alone is a valid literal.
          digsep = 1;
      }
    }
    digsep |= digits(base, &invalid);
  }
  // A too-large digit before the point is harmless: "089" faults as octal, but "089.5" is a valid
  // float, because the digit fault at the end applies only to Int.
  if (ch_ == '.') {
    tok = Tok::Float;
    if (prefix == 'o' || prefix == 'b') {
      error(offset_, "invalid radix point in " + std::string(litName(prefix)));
    }
    next();
    digsep |= digits(base, &invalid);
  }
  // For example "0x" or "0b" with nothing after the prefix.
  if ((digsep & 1) == 0) error(offset_, std::string(litName(prefix)) + " has no digits");
  int e = lower(ch_);
  if (e == 'e' || e == 'p') {
    if (e == 'e' && prefix != 0 && prefix != '0') {
      error(offset_,
            fmt::format("'{}' exponent requires decimal mantissa", static_cast<char>(ch_)));
    } else if (e == 'p' && prefix != 'x') {
      error(offset_,
            fmt::format("'{}' exponent requires hexadecimal mantissa", static_cast<char>(ch_)));
    }
    next();
    tok = Tok::Float;
    if (ch_ == '+' || ch_ == '-') next();
    int none = -1;
    int ds = digits(10, &none);
    digsep |= ds;
    if ((ds & 1) == 0) error(offset_, "exponent has no digits");
  } else if (prefix == 'x' && tok == Tok::Float) {
    error(offset_, "hexadecimal mantissa requires a 'p' exponent");
  }
  if (ch_ == 'i') {
    tok = Tok::Imag;
    next();
  }
  std::string_view lit =
      src_.substr(static_cast<size_t>(offs), static_cast<size_t>(offset_ - offs));
  if (tok == Tok::Int && invalid >= 0) {
    error(invalid, fmt::format("invalid digit '{}' in {}", lit[static_cast<size_t>(invalid - offs)],
                               litName(prefix)));
  }
  if (digsep & 2) {
    if (int i = invalidSep(lit); i >= 0) error(offs + i, "'_' must separate successive digits");
  }
  return tok;
}

// Called after the backslash, with ch_ on the escape letter. Octal escapes do not consume their
// first digit here, so all three are read by the loop (\101). A quote escape is accepted only
// inside its own kind of literal.
bool Scanner::scanEscape(int quote) {
  int offs = offset_;
  int n;
  unsigned base, max;
  switch (ch_) {
    case 'a':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'v':
    case '\\':
      next();
      return true;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      n = 3;
      base = 8;
      max = 255;
      break;
    case 'x':
      next();
      n = 2;
      base = 16;
      max = 255;
      break;
    case 'u':
      next();
      n = 4;
      base = 16;
      max = 0x10FFFF;
      break;
    case 'U':
      next();
      n = 8;
      base = 16;
      max = 0x10FFFF;
      break;
    default:
      if (ch_ == quote) {
        next();
        return true;
      }
      error(offs, ch_ < 0 ? "escape sequence not terminated" : "unknown escape sequence");
      return false;
  }
  unsigned long x = 0;
  for (; n > 0; --n) {
    unsigned d = static_cast<unsigned>(digitVal(ch_));
    if (d >= base) {
      error(offset_, ch_ < 0 ? std::string("escape sequence not terminated")
                             : "illegal character " + runeText(ch_) + " in escape sequence");
      return false;
    }
    x = x * base + d;
    next();
  }
  if (x > max || (0xD800 <= x && x < 0xE000)) {
    error(offs, "escape sequence is invalid Unicode code point");
    return false;
  }
  return true;
}

void Scanner::scanRune() {
  // n counts characters between the quotes; an escape counts as one, since scanEscape consumes its
  // body. Thus '' and 'ab' are illegal.
  int offs = offset_ - 1;
  bool valid = true;
  int n = 0;
  for (;;) {
    int ch = ch_;
    if (ch == '\n' || ch < 0) {
      if (valid) {
        error(offs, "rune literal not terminated");
        valid = false;
      }
      break;
    }
    next();
    if (ch == '\'') break;
    ++n;
    if (ch == '\\' && !scanEscape('\'')) valid = false;
  }
  if (valid && n != 1) error(offs, "illegal rune literal");
}

// A newline or end of input ends the literal with a fault; escapes are checked, but scanning goes
// on after a bad one.
void Scanner::scanString() {
  int offs = offset_ - 1;
  for (;;) {
    int ch = ch_;
    if (ch == '\n' || ch < 0) {
      error(offs, "string literal not terminated");
      break;
    }
    next();
    if (ch == '"') break;
    if (ch == '\\') scanEscape('"');
  }
}

// Raw strings may span lines; only end of input is a fault.
void Scanner::scanRawString() {
  int offs = offset_ - 1;
  for (;;) {
    int ch = ch_;
    if (ch < 0) {
      error(offs, "raw string literal not terminated");
      break;
    }
    next();
    if (ch == '`') break;
  }
}

Tok Scanner::switch2(Tok t0, Tok t1) {
  if (ch_ == '=') {
    next();
    return t1;
  }
  return t0;
}

Tok Scanner::switch3(Tok t0, Tok t1, int ch2, Tok t2) {
  if (ch_ == '=') {
    next();
    return t1;
  }
  if (ch_ == ch2) {
    next();
    return t2;
  }
  return t0;
}

// For '<': "<" Lss, "<=" Leq, "<<" Shl, "<<=" ShlAssign.
Tok Scanner::switch4(Tok t0, Tok t1, int ch2, Tok t2, Tok t3) {
  if (ch_ == '=') {
    next();
    return t1;
  }
  if (ch_ == ch2) {
    next();
    if (ch_ == '=') {
      next();
      return t3;
    }
    return t2;
  }
  return t0;
}

Token Scanner::Scan() {
  skipWhitespace();
  int pos = offset_;
  Token t;
  t.pos = pos;
  bool insertSemi = false;
  int ch = ch_;
  if (isLetter(ch)) {
    t.lit = scanIdentifier();
    t.tok = t.lit.size() > 1 ? LookupKeyword(t.lit) : Tok::Ident;
    switch (t.tok) {
      case Tok::Ident:
      case Tok::Break:
      case Tok::Continue:
      case Tok::Fallthrough:
      case Tok::Return:
        insertSemi = true;
        break;
      default:
        break;
    }
  } else if (isDecimal(ch) || (ch == '.' && isDecimal(peek()))) {
    insertSemi = true;
    t.tok = scanNumber();
  } else {
    next();
    switch (ch) {
      case kEOF:
        // A pending semicolon is returned first, with zero width; the next call returns Eof.
        if (insertSemi_) {
          insertSemi_ = false;
          t.tok = Tok::Semicolon;
          t.lit = "\n";
          t.end = pos;
          return t;
        }
        t.tok = Tok::Eof;
        break;
      case '\n':
        // Reached only while a semicolon is pending, since skipWhitespace eats other newlines;
        // this semicolon spans the newline.
        insertSemi_ = false;
        t.tok = Tok::Semicolon;
        t.lit = "\n";
        t.end = pos + 1;
        return t;
      case '"':
        insertSemi = true;
        t.tok = Tok::String;
        scanString();
        break;
      case '\'':
        insertSemi = true;
        t.tok = Tok::Char;
        scanRune();
        break;
      case '`':
        insertSemi = true;
        t.tok = Tok::String;
        scanRawString();
        break;
      case ':':
        t.tok = switch2(Tok::Colon, Tok::Define);
        break;
      case '.':
        t.tok = Tok::Period;
        if (ch_ == '.' && peek() == '.') {
          next();
          next();
          t.tok = Tok::Ellipsis;
        }
        break;
      case ',':
        t.tok = Tok::Comma;
        break;
      case ';':
        t.tok = Tok::Semicolon;
        t.lit = ";";
        break;
      case '(':
        t.tok = Tok::LParen;
        break;
      case ')':
        insertSemi = true;
        t.tok = Tok::RParen;
        break;
      case '[':
        t.tok = Tok::LBrack;
        break;
      case ']':
        insertSemi = true;
        t.tok = Tok::RBrack;
        break;
      case '{':
        t.tok = Tok::LBrace;
        break;
      case '}':
        insertSemi = true;
        t.tok = Tok::RBrace;
        break;
      case '+':
        t.tok = switch3(Tok::Add, Tok::AddAssign, '+', Tok::Inc);
        insertSemi = t.tok == Tok::Inc;
        break;
      case '-':
        t.tok = switch3(Tok::Sub, Tok::SubAssign, '-', Tok::Dec);
        insertSemi = t.tok == Tok::Dec;
        break;
      case '*':
        t.tok = switch2(Tok::Mul, Tok::MulAssign);
        break;
      case '/':
        if (ch_ == '/' || ch_ == '*') {
          // A comment that ends the line yields the semicolon first, with zero width, and the
          // cursor rewinds onto the comment's '/' so the next Scan reads the comment with no
          // semicolon pending.
          if (insertSemi_ && findLineEnd()) {
            ch_ = '/';
            offset_ = pos;
            rdOffset_ = pos + 1;
            insertSemi_ = false;
            t.tok = Tok::Semicolon;
            t.lit = "\n";
            t.end = pos;
            return t;
          }
          t.lit = scanComment();
          t.tok = Tok::Comment;
        } else {
          t.tok = switch2(Tok::Quo, Tok::QuoAssign);
        }
        break;
      case '%':
        t.tok = switch2(Tok::Rem, Tok::RemAssign);
        break;
      case '^':
        t.tok = switch2(Tok::Xor, Tok::XorAssign);
        break;
      case '<':
        if (ch_ == '-') {
          next();
          t.tok = Tok::Arrow;
        } else {
          t.tok = switch4(Tok::Lss, Tok::Leq, '<', Tok::Shl, Tok::ShlAssign);
        }
        break;
      case '>':
        t.tok = switch4(Tok::Gtr, Tok::Geq, '>', Tok::Shr, Tok::ShrAssign);
        break;
      case '=':
        t.tok = switch2(Tok::Assign, Tok::Eql);
        break;
      case '!':
        t.tok = switch2(Tok::Not, Tok::Neq);
        break;
      case '&':
        if (ch_ == '^') {
          next();
          t.tok = switch2(Tok::AndNot, Tok::AndNotAssign);
        } else {
          t.tok = switch3(Tok::And, Tok::AndAssign, '&', Tok::LAnd);
        }
        break;
      case '|':
        t.tok = switch3(Tok::Or, Tok::OrAssign, '|', Tok::LOr);
        break;
      case '~':
        t.tok = Tok::Tilde;
        break;
      default:
        // A byte-order mark here was already reported by next. An illegal character leaves the
        // pending-semicolon state unchanged.
        if (ch != kBOM) error(pos, "illegal character " + runeText(ch));
        insertSemi = insertSemi_;
        t.tok = Tok::Illegal;
        break;
    }
  }
  // This token's semicolon rule becomes the state for the following Scan.
  insertSemi_ = insertSemi;
  t.end = offset_;
  // Comments and semicolons carry their own text; every other token gets its source text,
  // identifiers and number literals included.
  if (t.tok != Tok::Comment && t.tok != Tok::Semicolon && t.lit.empty()) {
    t.lit = src_.substr(static_cast<size_t>(pos), static_cast<size_t>(offset_ - pos));
  }
  return t;
}

}  // namespace tarnwick::goparse
