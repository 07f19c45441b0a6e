/*
 * Gives each Go token kind its spelling, recognises keywords among identifier spellings, and gives
 * binary operators their precedence. One name table, indexed by the enum value, serves both
 * TokString and LookupKeyword, so its order must follow the enum exactly.
 */
#include "goparse/token.h"

#include <array>

namespace tarnwick::goparse {
namespace {

// Indexed by Tok value. The literal range Ident..String and the keyword range Break..Var are found
// by position, so an entry added here belongs at the same place as in the enum.
constexpr std::array<std::string_view, static_cast<size_t>(Tok::Var) + 1> kNames = {
    "ILLEGAL",   "EOF",         "COMMENT", "IDENT", "INT",    "FLOAT",    "IMAG",    "CHAR",
    "STRING",    "+",           "-",       "*",     "/",      "%",        "&",       "|",
    "^",         "<<",          ">>",      "&^",    "+=",     "-=",       "*=",      "/=",
    "%=",        "&=",          "|=",      "^=",    "<<=",    ">>=",      "&^=",     "&&",
    "||",        "<-",          "++",      "--",    "==",     "<",        ">",       "=",
    "!",         "!=",          "<=",      ">=",    ":=",     "...",      "(",       "[",
    "{",         ",",           ".",       ")",     "]",      "}",        ";",       ":",
    "~",         "break",       "case",    "chan",  "const",  "continue", "default", "defer",
    "else",      "fallthrough", "for",     "func",  "go",     "goto",     "if",      "import",
    "interface", "map",         "package", "range", "return", "select",   "struct",  "switch",
    "type",      "var",
};

}  // namespace

std::string_view TokString(Tok t) { return kNames[static_cast<size_t>(t)]; }

bool IsLiteral(Tok t) { return t >= Tok::Ident && t <= Tok::String; }

Tok LookupKeyword(std::string_view s) {
  // No keyword is shorter than "go" or longer than "fallthrough", so other lengths skip the scan.
  if (s.size() < 2 || s.size() > 11) return Tok::Ident;
  for (int i = static_cast<int>(Tok::Break); i <= static_cast<int>(Tok::Var); ++i) {
    if (kNames[static_cast<size_t>(i)] == s) return static_cast<Tok>(i);
  }
  return Tok::Ident;
}

// In "a || b && c == d + e * f", * binds tightest (5), then + (4), == (3), && (2) and || (1).
int Precedence(Tok t) {
  switch (t) {
    case Tok::LOr:
      return 1;
    case Tok::LAnd:
      return 2;
    case Tok::Eql:
    case Tok::Neq:
    case Tok::Lss:
    case Tok::Leq:
    case Tok::Gtr:
    case Tok::Geq:
      return 3;
    case Tok::Add:
    case Tok::Sub:
    case Tok::Or:
    case Tok::Xor:
      return 4;
    case Tok::Mul:
    case Tok::Quo:
    case Tok::Rem:
    case Tok::Shl:
    case Tok::Shr:
    case Tok::And:
    case Tok::AndNot:
      return 5;
    default:
      return 0;
  }
}

}  // namespace tarnwick::goparse
