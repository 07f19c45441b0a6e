// Tokens of Go source text, as the scanner produces them.
#pragma once

#include <string_view>

namespace tarnwick::goparse {

enum class Tok {
  Illegal,
  Eof,
  Comment,
  // literals
  Ident,
  Int,
  Float,
  Imag,
  Char,
  String,
  // operators and delimiters
  Add,
  Sub,
  Mul,
  Quo,
  Rem,
  And,
  Or,
  Xor,
  Shl,
  Shr,
  AndNot,
  AddAssign,
  SubAssign,
  MulAssign,
  QuoAssign,
  RemAssign,
  AndAssign,
  OrAssign,
  XorAssign,
  ShlAssign,
  ShrAssign,
  AndNotAssign,
  LAnd,
  LOr,
  Arrow,
  Inc,
  Dec,
  Eql,
  Lss,
  Gtr,
  Assign,
  Not,
  Neq,
  Leq,
  Geq,
  Define,
  Ellipsis,
  LParen,
  LBrack,
  LBrace,
  Comma,
  Period,
  RParen,
  RBrack,
  RBrace,
  Semicolon,
  Colon,
  Tilde,
  // keywords
  Break,
  Case,
  Chan,
  Const,
  Continue,
  Default,
  Defer,
  Else,
  Fallthrough,
  For,
  Func,
  Go,
  Goto,
  If,
  Import,
  Interface,
  Map,
  Package,
  Range,
  Return,
  Select,
  Struct,
  Switch,
  Type,
  Var,
};

/// The token's spelling ("+", "func") or its class name ("IDENT", "EOF").
std::string_view TokString(Tok t);
/// Identifier, number, rune or string literal.
bool IsLiteral(Tok t);
/// The keyword spelled s, or Tok::Ident.
Tok LookupKeyword(std::string_view s);
/// Binary operator precedence (1..5), 0 for anything else.
int Precedence(Tok t);

}  // namespace tarnwick::goparse
