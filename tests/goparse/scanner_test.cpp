/*
 * Tests the Go scanner by turning a whole source into one string with scanAll, so each case
 * compares the full token stream, including where automatic semicolons fall. Tokens covers
 * operators, number, rune and string forms, Unicode identifiers, comments and a leading byte order
 * mark. Faults checks that each malformed input yields the scanner's error text.
 */
#include "goparse/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::goparse {
namespace {

// The tokens of src as "<spelling>" for operators and keywords, "<CLASS>:<text>" for
// literals and comments, ";" for a written semicolon and "\n" for an automatic one.
std::string scanAll(std::string_view src) {
  Scanner sc(src);
  std::string out;
  // Err is checked after every token, and the first error replaces the whole output, so a fault
  // case never shows the tokens scanned before it.
  for (Token t = sc.Scan(); t.tok != Tok::Eof; t = sc.Scan()) {
    if (!out.empty()) out += ' ';
    if (t.tok == Tok::Semicolon) {
      // An automatic semicolon carries "\n" as its text. It is written as a backslash and n so the
      // output stays on one line.
      out += t.lit == "\n" ? "\\n" : ";";
    } else if (IsLiteral(t.tok) || t.tok == Tok::Comment) {
      out += std::string(TokString(t.tok)) + ":" + std::string(t.lit);
    } else {
      out += TokString(t.tok);
    }
    if (sc.Err()) return "error: " + sc.Err()->msg;
  }
  // This catches an error raised by the scan that returned Eof, which never enters the loop body.
  if (sc.Err()) return "error: " + sc.Err()->msg;
  return out;
}

// Worth noting among the cases: "a.. b" gives two dots, because "..." needs three. A semicolon is
// inserted at end of input after an identifier or literal, but not after "..." or ">=". A
// semicolon also comes before a line or multi-line comment that follows code. "09.5" and "08i" are
// valid even though "09" alone is refused.
TEST(GoScanner, Tokens) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"x := y &^= z", "IDENT:x := IDENT:y &^= IDENT:z \\n"},
      {"~T | ...", "~ IDENT:T | ..."},
      {"<-ch <- v", "<- IDENT:ch <- IDENT:v \\n"},
      {"a.. b", "IDENT:a . . IDENT:b \\n"},
      {"<<= >>= && || ++ -- != == <= >=", "<<= >>= && || ++ -- != == <= >="},
      {"1_000 0x_1F 0o17 017 0b1010 1.5e3 .5 1. 0x1p-2 0X1.8P+1 1i 0x1p3i 1_0.5e1_0",
       "INT:1_000 INT:0x_1F INT:0o17 INT:017 INT:0b1010 FLOAT:1.5e3 FLOAT:.5 FLOAT:1. "
       "FLOAT:0x1p-2 FLOAT:0X1.8P+1 IMAG:1i IMAG:0x1p3i FLOAT:1_0.5e1_0 \\n"},
      {"09.5 08i", "FLOAT:09.5 IMAG:08i \\n"},
      {R"('a' '\n' '\'' '\x41' '\101' '\u00e9' '\U0001F600' 'é')",
       R"(CHAR:'a' CHAR:'\n' CHAR:'\'' CHAR:'\x41' CHAR:'\101' CHAR:'\u00e9' CHAR:'\U0001F600' CHAR:'é' \n)"},
      {R"("a\"b\\c\a\b\f\n\r\t\v\x00\377\u1234")",
       R"(STRING:"a\"b\\c\a\b\f\n\r\t\v\x00\377\u1234" \n)"},
      {"`raw\nover lines`", "STRING:`raw\nover lines` \\n"},
      {"çé_1 日本", "IDENT:çé_1 IDENT:日本 \\n"},
      {"break\ncontinue\nfallthrough\nreturn\nfunc\n",
       "break \\n continue \\n fallthrough \\n return \\n func"},
      {"x // c\ny", "IDENT:x \\n COMMENT:// c IDENT:y \\n"},
      {"x /* one line */ y", "IDENT:x COMMENT:/* one line */ IDENT:y \\n"},
      {"x /* spans\nlines */ y", "IDENT:x \\n COMMENT:/* spans\nlines */ IDENT:y \\n"},
      {"x /* a */ /* b */\ny", "IDENT:x \\n COMMENT:/* a */ COMMENT:/* b */ IDENT:y \\n"},
      {"x ; y", "IDENT:x ; IDENT:y \\n"},
      {"\xEF\xBB\xBFpackage p", "package IDENT:p \\n"},
      {"f(a)\n[1]\n{2}\n", "IDENT:f ( IDENT:a ) \\n [ INT:1 ] \\n { INT:2 } \\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(scanAll(c.src), c.want) << c.src;
}

TEST(GoScanner, Faults) {
  // src is a std::string so the NUL case can keep its embedded zero byte by giving an explicit
  // length of 3.
  struct Case {
    std::string src;
    const char* want;
  } cases[] = {
      {std::string("x\0y", 3), "illegal character NUL"},
      {"x \xFF y", "illegal UTF-8 encoding"},
      {"x \xEF\xBB\xBF", "illegal byte order mark"},
      {"x @", "illegal character U+0040 '@'"},
      {"x ?", "illegal character U+003F '?'"},
      {"0x1.5", "hexadecimal mantissa requires a 'p' exponent"},
      {"0x", "hexadecimal literal has no digits"},
      {"1e", "exponent has no digits"},
      {"0b12", "invalid digit '2' in binary literal"},
      {"0o8", "invalid digit '8' in octal literal"},
      {"09", "invalid digit '9' in octal literal"},
      {"0b1.0", "invalid radix point in binary literal"},
      {"1p4", "'p' exponent requires hexadecimal mantissa"},
      {"1__0", "'_' must separate successive digits"},
      {"1_", "'_' must separate successive digits"},
      {"''", "illegal rune literal"},
      {"'ab'", "illegal rune literal"},
      {"'a", "rune literal not terminated"},
      {R"("\q")", "unknown escape sequence"},
      {R"("\x4")", "illegal character U+0022 '\"' in escape sequence"},
      {R"("\uD800")", "escape sequence is invalid Unicode code point"},
      {R"("\U00110000")", "escape sequence is invalid Unicode code point"},
      {R"('\400')", "escape sequence is invalid Unicode code point"},
      {"\"abc\ndef\"", "string literal not terminated"},
      {"`abc", "raw string literal not terminated"},
      {"/* open", "comment not terminated"},
      {"//line x.go:0\n", "invalid line number: 0"},
      {"x\n//line x.go:5:0\n", "invalid column number: 0"},
  };
  // A byte order mark is accepted at the start, as in Tokens, but refused later in the file. A
  // `//line` directive is checked too, so a zero line or column number is a fault.
  for (const auto& c : cases) {
    EXPECT_EQ(scanAll(c.src), std::string("error: ") + c.want) << c.src;
  }
}

}  // namespace
}  // namespace tarnwick::goparse
