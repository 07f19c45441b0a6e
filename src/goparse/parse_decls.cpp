// Declarations: imports, constants, variables, types (with the array/type-parameter
// ambiguity) and functions; import path validity.
#include "base/text.h"
#include "goparse/parser_internal.h"

namespace tarnwick::goparse::detail {

ImportSpec Parser::parseImportSpec(int doc) {
  ImportSpec spec;
  spec.doc = doc;
  spec.pos = pos();
  // The local name is "." or an identifier token; with neither, the name stays empty and a string
  // literal must come next.
  if (tok() == Tok::Period) {
    spec.name = ".";
    next();
  } else if (tok() == Tok::Ident) {
    spec.name = parseIdent()->name;
  }
  if (tok() != Tok::String) expect(Tok::String);
  spec.path = cur_.lit;
  // The path is checked as the literal text, quotes included, and the error points at the literal
  // before it is consumed.
  if (!isValidImport(spec.path)) error(pos(), "invalid import path: " + std::string(spec.path));
  next();
  expectSemi();
  return spec;
}

ValueSpec Parser::parseValueSpec(int doc, Tok keyword, int iota) {
  ValueSpec spec;
  spec.doc = doc;
  // at marks the first name, where the type and value errors below are reported once the whole
  // spec has been read.
  int at = pos();
  for (Expr* id : parseIdentList()) {
    spec.names.push_back(id->name);
    spec.namePos.push_back(id->pos);
    spec.end = id->end;
  }
  Expr* typ = tryIdentOrType();
  if (typ) spec.end = typ->end;
  spec.typed = typ != nullptr;
  bool hasValues = false;
  if (tok() == Tok::Assign) {
    next();
    auto values = parseList(true);
    spec.end = values.back()->end;
    spec.values = static_cast<int>(values.size());
    hasValues = true;
  }
  expectSemi();
  if (keyword == Tok::Var && !typ && !hasValues) {
    error(at, "missing variable type or initialization");
  }
  // In a const group only the first spec may omit its values, and a later spec may omit them only
  // when it is untyped: in const (a = iota; b; c int), b passes and c is refused.
  if (keyword == Tok::Const && !hasValues && (iota == 0 || typ)) {
    error(at, "missing constant value");
  }
  return spec;
}

// Splits "name expr" where expr may start a type parameter's constraint.
std::pair<Expr*, Expr*> Parser::extractName(Parser& p, Expr* x, bool force) {
  // Returns {name, constraint} when x reads as a type parameter, else {nullptr, x} so that x stays
  // an array length. A*B splits into A and *B when force is set or B is a type element. A|B is
  // split on its leftmost operand and rebuilt around it. A call P(C) with one argument and no
  // "..." gives P and C.
  switch (x->kind) {
    case Node::Ident:
      return {x, nullptr};
    case Node::Binary:
      if (x->op == Tok::Mul) {
        if (x->x->kind == Node::Ident && (force || isTypeElem(x->y))) {
          Expr* s = p.node(Node::Star, x->x->end);
          s->x = x->y;
          s->end = x->y->end;
          return {x->x, s};
        }
      } else if (x->op == Tok::Or) {
        auto [name, lhs] = extractName(p, x->x, force || isTypeElem(x->y));
        if (name && lhs) {
          Expr* op = p.node(Node::Binary, lhs->pos);
          *op = *x;
          op->x = lhs;
          op->pos = lhs->pos;
          return {name, op};
        }
      }
      break;
    case Node::Call:
      if (x->x->kind == Node::Ident && x->list.size() == 1 && !x->ellipsis &&
          (force || isTypeElem(x->list[0]))) {
        return {x->x, x->list[0]};
      }
      break;
    default:
      break;
  }
  return {nullptr, x};
}

TypeSpec Parser::parseTypeSpec(int doc) {
  TypeSpec spec;
  spec.doc = doc;
  Expr* name = parseIdent();
  spec.name = name->name;
  spec.namePos = name->pos;
  if (tok() == Tok::LBrack) {
    int lbrack = pos();
    next();
    if (tok() == Tok::Ident) {
      Expr* x = parseIdent();
      // A '[' right after the name, as in type T[P []int], leaves x a bare identifier. Otherwise
      // the expression that begins with the name is parsed while exprLev_ is raised.
      if (tok() != Tok::LBrack) {
        ++exprLev_;
        Expr* lhs = parsePrimaryExpr(x);
        x = parseBinaryExpr(lhs, 1, false);
        --exprLev_;
      }
      // force is set when a comma follows, since [P *C, Q any] can only be a parameter list.
      auto [pname, ptype] = extractName(*this, x, tok() == Tok::Comma);
      // A bare name directly before ']' is an array length, so type A [N]int goes to
      // parseArrayType. In type G[T any], pname is T and ']' is not next, so the spec is generic.
      if (pname && (ptype || tok() != Tok::RBrack)) {
        parseParameterList(pname, ptype, Tok::RBrack);
        expect(Tok::RBrack);
        spec.generic = true;
        if (tok() == Tok::Assign) {
          spec.alias = true;
          next();
        }
        spec.type = parseType();
      } else {
        spec.type = parseArrayType(lbrack, x);
      }
    } else {
      // Any other token after '[' is left to parseArrayType with no length parsed.
      spec.type = parseArrayType(lbrack, nullptr);
    }
  } else {
    if (tok() == Tok::Assign) {
      spec.alias = true;
      next();
    }
    spec.type = parseType();
  }
  expectSemi();
  return spec;
}

Decl Parser::parseGenDecl(Tok keyword) {
  Decl d;
  GenDecl& g = d.gen;
  g.keyword = keyword;
  // The doc comment is read before expect consumes the keyword. Inside parentheses each spec takes
  // the lead_ comment before it, and iota counts specs from 0 so that later constants may omit
  // their values.
  g.doc = lead_;
  g.pos = expect(keyword);
  auto spec = [&](int doc, int iota) {
    switch (keyword) {
      case Tok::Import:
        g.imports.push_back(parseImportSpec(doc));
        break;
      case Tok::Type:
        g.types.push_back(parseTypeSpec(doc));
        break;
      default:
        g.values.push_back(parseValueSpec(doc, keyword, iota));
        break;
    }
  };
  if (tok() == Tok::LParen) {
    g.parenthesized = true;
    next();
    for (int iota = 0; tok() != Tok::RParen && tok() != Tok::Eof; ++iota) spec(lead_, iota);
    expect(Tok::RParen);
    g.end = prevEnd_;
    expectSemi();
  } else {
    spec(kNoDoc, 0);
    g.end = prevEnd_;
  }
  return d;
}

Decl Parser::parseFuncDecl() {
  Decl d;
  d.isFunc = true;
  FuncDecl& fn = d.func;
  fn.doc = lead_;
  fn.pos = expect(Tok::Func);
  ParamList recv;
  if (tok() == Tok::LParen) {
    recv = parseParameters(false).second;
    fn.hasRecvList = true;
    // recvCount is the number of receiver fields, and only the first field's type is kept; an
    // empty receiver list leaves recvType null.
    fn.recvCount = static_cast<int>(recv.fields.size());
    if (!recv.fields.empty()) fn.recvType = recv.fields[0].typ;
  }
  Expr* ident = parseIdent();
  fn.name = ident->name;
  fn.namePos = ident->pos;
  auto [tp, params] = parseParameters(true);
  if (recv.present && tp.present) error(tp.opening, "method must have no type parameters");
  parseResult();
  fn.end = prevEnd_;
  if (tok() == Tok::LBrace) {
    parseBlockStmt();
    fn.hasBody = true;
    fn.end = prevEnd_;
    expectSemi();
  } else if (tok() == Tok::Semicolon) {
    next();
    // A '{' right after the semicolon, as when the brace is written on the next line, is an error
    // rather than the start of a body.
    if (tok() == Tok::LBrace) error(pos(), "unexpected semicolon or newline before {");
  } else {
    expectSemi();
  }
  return d;
}

Decl Parser::parseDecl() {
  // Only const, var, type and func start a declaration here; any other token is reported as an
  // expected declaration.
  switch (tok()) {
    case Tok::Const:
    case Tok::Var:
    case Tok::Type:
      return parseGenDecl(tok());
    case Tok::Func:
      return parseFuncDecl();
    default:
      errorExpected(pos(), "declaration");
  }
}

// Go's strconv.Unquote of a string literal the scanner accepted, as code points; invalid
// UTF-8 and \x bytes of 0x80 and above give U+FFFD.
std::vector<int> unquoteRunes(std::string_view lit) {
  std::vector<int> out;
  if (lit.size() < 2) return out;
  bool raw = lit[0] == '`';
  std::string bytes;
  std::string_view s = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // Raw strings are copied byte for byte, minus carriage returns. Escape digits are read at
    // fixed offsets, so lit must be a literal the scanner accepted.
    if (raw || c != '\\') {
      if (!(raw && c == '\r')) bytes += c;
      ++i;
      continue;
    }
    char e = s[i + 1];
    auto hex = [&](size_t from, size_t n) {
      unsigned long v = 0;
      for (size_t k = 0; k < n; ++k) {
        char h = s[from + k];
        v = v * 16 + static_cast<unsigned long>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      return v;
    };
    auto put = [&](unsigned long r) { base::AppendRune(bytes, static_cast<char32_t>(r)); };
    switch (e) {
      case 'a':
        bytes += '\a';
        i += 2;
        break;
      case 'b':
        bytes += '\b';
        i += 2;
        break;
      case 'f':
        bytes += '\f';
        i += 2;
        break;
      case 'n':
        bytes += '\n';
        i += 2;
        break;
      case 'r':
        bytes += '\r';
        i += 2;
        break;
      case 't':
        bytes += '\t';
        i += 2;
        break;
      case 'v':
        bytes += '\v';
        i += 2;
        break;
      case 'x':
        bytes += static_cast<char>(hex(i + 2, 2));
        i += 4;
        break;
      case 'u':
        put(hex(i + 2, 4));
        i += 6;
        break;
      case 'U':
        put(hex(i + 2, 8));
        i += 10;
        break;
      default:
        if (e >= '0' && e <= '7') {
          bytes += static_cast<char>((e - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
          i += 4;
        } else {
          bytes += e;
          i += 2;
        }
    }
  }
  for (size_t i = 0; i < bytes.size();) {
    auto d = base::DecodeRune(bytes, i);
    out.push_back(static_cast<int>(d.rune));
    i += d.size;
  }
  return out;
}

bool isValidImport(std::string_view lit) {
  constexpr std::string_view kIllegal = "!\"#$%&'()*,:;<=>?[\\]^{|}`";
  auto runes = unquoteRunes(lit);
  for (int r : runes) {
    // Each rune must be graphic, must not be white space and must not be U+FFFD (a literal U+FFFD
    // is refused too), and no ASCII rune may appear in kIllegal. An empty path fails, so "fmt"
    // passes while "" and "a b" do not.
    if (!IsUnicodeGraphic(r) || base::IsSpace(static_cast<char32_t>(r)) || r == 0xFFFD)
      return false;
    if (r < 0x80 && kIllegal.find(static_cast<char>(r)) != std::string_view::npos) return false;
  }
  return !runes.empty();
}

}  // namespace tarnwick::goparse::detail
