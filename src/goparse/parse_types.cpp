// Types: names, instantiations, literals of every type kind, parameter lists.
#include "goparse/parser_internal.h"

namespace tarnwick::goparse::detail {

// When no type can start here, tryIdentOrType returns null and the fault is reported at the
// current token.
Expr* Parser::parseType() {
  Expr* t = tryIdentOrType();
  if (!t) errorExpected(pos(), "type");
  return t;
}

// A name, optionally qualified by a package and optionally followed by type arguments: T, pkg.T or
// pkg.T[int].
Expr* Parser::parseQualifiedIdent(Expr* ident) {
  Expr* t = parseTypeName(ident);
  if (tok() == Tok::LBrack) t = parseTypeInstance(t);
  return t;
}

// When the caller has already parsed ident, only the ".Name" part is read here. The result is the
// plain identifier or a Selector carrying the selected name.
Expr* Parser::parseTypeName(Expr* ident) {
  if (!ident) ident = parseIdent();
  if (tok() != Tok::Period) return ident;
  next();
  Expr* sel = node(Node::Selector, ident->pos);
  sel->x = ident;
  sel->y = parseIdent();
  sel->name = sel->y->name;
  return done(sel);
}

// lbrack is the position of the "[" already consumed, and len may come from a caller that parsed
// the length itself. A null len after this step means [] and a slice type.
Expr* Parser::parseArrayType(int lbrack, Expr* len) {
  if (!len) {
    ++exprLev_;
    // [...]T is an array whose length comes from its literal, and checkExprOrType rejects it
    // outside a literal.
    if (tok() == Tok::Ellipsis) {
      len = node(Node::Ellipsis, pos());
      next();
      done(len);
    } else if (tok() != Tok::RBrack) {
      len = parseRhs();
    }
    --exprLev_;
  }
  // A comma here, as in [a, b]T, cannot belong to an array type.
  if (tok() == Tok::Comma) error(pos(), "unexpected comma; expecting ]");
  expect(Tok::RBrack);
  Expr* a = node(Node::ArrayType, lbrack);
  a->x = len;
  a->y = parseType();
  return done(a);
}

// One argument makes an Index, as in m[k] or G[int]. Two or more make an IndexList, as in G[K, V].
Expr* Parser::packIndex(Expr* x, std::vector<Expr*> args) {
  Expr* e = node(args.size() == 1 ? Node::Index : Node::IndexList, x->pos);
  e->x = x;
  e->list = std::move(args);
  return done(e);
}

// "name [" in a field or parameter: an array or slice type, or an instantiated type.
std::pair<Expr*, Expr*> Parser::parseArrayFieldOrTypeInstance(Expr* x) {
  // Returns the field name and its type. "a []int" gives (a, slice), and "a [5]int" gives (a,
  // array of length 5). "T[int]" followed by ; gives (null, T[int]), an instantiated type with no
  // name. "M[K, V]" is always an instance.
  int lbrack = expect(Tok::LBrack);
  std::vector<Expr*> args;
  if (tok() != Tok::RBrack) {
    ++exprLev_;
    args.push_back(parseRhsOrType());
    while (tok() == Tok::Comma) {
      next();
      args.push_back(parseRhsOrType());
    }
    --exprLev_;
  }
  expect(Tok::RBrack);
  if (args.empty()) {
    Expr* a = node(Node::ArrayType, lbrack);
    a->y = parseType();
    return {x, done(a)};
  }
  if (args.size() == 1) {
    // One argument followed by a type is an array length. Without a following type, the argument
    // was a type argument.
    if (Expr* elt = tryIdentOrType()) {
      Expr* a = node(Node::ArrayType, lbrack);
      a->x = args[0];
      a->y = elt;
      return {x, done(a)};
    }
  }
  return {nullptr, packIndex(x, std::move(args))};
}

// A field is an embedded T or pkg.T, a list of names with a type, or a type that does not start
// with a name, such as *T or (T). Any of these may take a string tag.
void Parser::parseFieldDecl() {
  if (tok() == Tok::Ident) {
    Expr* name = parseIdent();
    // A name followed directly by ., a tag, ; or } is an embedded type, not a field name.
    if (tok() == Tok::Period || tok() == Tok::String || tok() == Tok::Semicolon ||
        tok() == Tok::RBrace) {
      if (tok() == Tok::Period) parseQualifiedIdent(name);
    } else {
      size_t names = 1;
      while (tok() == Tok::Comma) {
        next();
        parseIdent();
        ++names;
      }
      // Only a single name can be an instantiated embedded type, so "a, b [N]T" goes straight to
      // parseType.
      if (names == 1 && tok() == Tok::LBrack) {
        parseArrayFieldOrTypeInstance(name);
      } else {
        parseType();
      }
    }
  } else {
    parseType();
  }
  if (tok() == Tok::String) next();
  expectSemi();
}

Expr* Parser::parseStructType() {
  Expr* s = node(Node::StructType, expect(Tok::Struct));
  expect(Tok::LBrace);
  while (tok() == Tok::Ident || tok() == Tok::Mul || tok() == Tok::LParen) parseFieldDecl();
  expect(Tok::RBrace);
  return done(s);
}

Expr* Parser::parsePointerType() {
  Expr* s = node(Node::Star, expect(Tok::Mul));
  s->x = parseType();
  return done(s);
}

Expr* Parser::parseDotsType() {
  Expr* e = node(Node::Ellipsis, expect(Tok::Ellipsis));
  e->y = parseType();
  return done(e);
}

// [ is left out because after a parameter name it may open either an array type or type arguments.
// parseParamDecl settles that through parseArrayFieldOrTypeInstance.
bool Parser::startsType(Tok t) {
  switch (t) {
    case Tok::Ident:
    case Tok::Mul:
    case Tok::Arrow:
    case Tok::Func:
    case Tok::Chan:
    case Tok::Map:
    case Tok::Struct:
    case Tok::Interface:
    case Tok::LParen:
      return true;
    default:
      return false;
  }
}

// Returns as much as this one declaration shows. In "a, b int" the a yields a name with no type,
// and parseParameterList later decides whether such a lone name is a parameter or a type.
// typeSetsOK allows ~T terms and unions.
Field Parser::parseParamDecl(Expr* name, bool typeSetsOK) {
  Field f;
  Tok t = tok();
  if (name) {
    t = Tok::Ident;
  } else if (typeSetsOK && tok() == Tok::Tilde) {
    return {nullptr, embeddedElem(nullptr)};
  }
  switch (t) {
    case Tok::Ident:
      f.name = name ? name : parseIdent();
      if (startsType(tok())) {
        f.typ = parseType();
      } else if (tok() == Tok::LBrack) {
        // A null name coming back means the identifier belonged to an instantiated type.
        std::tie(f.name, f.typ) = parseArrayFieldOrTypeInstance(f.name);
      } else if (tok() == Tok::Ellipsis) {
        f.typ = parseDotsType();
        return f;
      } else if (tok() == Tok::Period) {
        f.typ = parseQualifiedIdent(f.name);
        f.name = nullptr;
      } else if (tok() == Tok::Tilde && typeSetsOK) {
        f.typ = embeddedElem(nullptr);
        return f;
      } else if (tok() == Tok::Or && typeSetsOK) {
        f.typ = embeddedElem(f.name);
        f.name = nullptr;
        return f;
      }
      // If a comma or the closing token follows, only the name is known.
      break;
    case Tok::Mul:
    case Tok::Arrow:
    case Tok::Func:
    case Tok::LBrack:
    case Tok::Chan:
    case Tok::Map:
    case Tok::Struct:
    case Tok::Interface:
    case Tok::LParen:
      f.typ = parseType();
      break;
    case Tok::Ellipsis:
      f.typ = parseDotsType();
      return f;
    default:
      errorExpected(pos(), "')'");
  }
  // A constraint after a named type parameter may go on as a union, as in "T int | string".
  if (typeSetsOK && tok() == Tok::Or && f.typ) f.typ = embeddedElem(f.typ);
  return f;
}

// name0 and typ0 are a first parameter the caller has already parsed, as parseMethodSpec does. A
// closing ] means type parameters, and only they allow type sets.
std::vector<Field> Parser::parseParameterList(Expr* name0, Expr* typ0, Tok closing) {
  bool tparams = closing == Tok::RBrack;
  bool typeSetsOK = tparams;
  int at = name0 ? name0->pos : pos();
  std::vector<Field> list;
  size_t named = 0;
  while (name0 || (tok() != closing && tok() != Tok::Eof)) {
    Field par;
    if (typ0) {
      if (typeSetsOK) typ0 = embeddedElem(typ0);
      par = {name0, typ0};
    } else {
      par = parseParamDecl(name0, typeSetsOK);
    }
    name0 = nullptr;
    typ0 = nullptr;
    if (par.name || par.typ) {
      list.push_back(par);
      // named counts the parameters that have both a name and a type.
      if (par.name && par.typ) ++named;
    }
    if (!atComma("parameter list", closing)) break;
    next();
  }
  if (list.empty()) return list;
  // With no parameter fully named, every lone name was a type, so in func(int, string) the names
  // int and string become types. Type parameters must always be named.
  if (named == 0) {
    for (Field& par : list) {
      if (par.name) {
        par.typ = par.name;
        par.name = nullptr;
      }
    }
    if (tparams) error(at, "all type parameters must be named");
  } else if (named != list.size()) {
    bool ok = true;
    Expr* typ = nullptr;
    int missingName = at;
    for (size_t i = list.size(); i-- > 0;) {
      Field& par = list[i];
      if (par.typ) {
        typ = par.typ;
        // A type with no name, as []int in "a int, []int", also breaks a partly named list.
        if (!par.name) {
          ok = false;
          missingName = par.typ->pos;
        }
      } else if (typ) {
        par.typ = typ;
      } else {
        ok = false;
        missingName = par.name->pos;
      }
    }
    if (!ok) {
      if (tparams) error(missingName, "all type parameters must be named");
      error(at, "mixed named and unnamed parameters");
    }
  }
  return list;
}

// The optional type parameters (when accepted) and the parameters of a signature.
std::pair<ParamList, ParamList> Parser::parseParameters(bool acceptTParams) {
  ParamList tp, params;
  if (acceptTParams && tok() == Tok::LBrack) {
    tp.opening = pos();
    next();
    tp.fields = parseParameterList(nullptr, nullptr, Tok::RBrack);
    int rbrack = expect(Tok::RBrack);
    // "[]" before the parameters is reported as an empty type parameter list.
    if (tp.fields.empty()) error(rbrack, "empty type parameter list");
    tp.present = true;
  }
  params.opening = expect(Tok::LParen);
  params.present = true;
  if (tok() != Tok::RParen) params.fields = parseParameterList(nullptr, nullptr, Tok::RParen);
  expect(Tok::RParen);
  return {std::move(tp), std::move(params)};
}

// A result is a parenthesized list, a single type, or nothing. For nothing, tryIdentOrType
// consumes no token and returns null.
void Parser::parseResult() {
  if (tok() == Tok::LParen) {
    parseParameters(false);
    return;
  }
  tryIdentOrType();
}

Expr* Parser::parseFuncType() {
  Expr* ft = node(Node::FuncType, expect(Tok::Func));
  auto [tp, params] = parseParameters(true);
  // Type parameters are parsed first so they can be reported at their bracket.
  if (tp.present) error(tp.opening, "function type must have no type parameters");
  parseResult();
  return done(ft);
}

// One element of an interface starting with a name; true when it is a method.
std::pair<bool, Expr*> Parser::parseMethodSpec() {
  // A qualified name such as pkg.T is embedded, optionally with type arguments, and can never be a
  // method.
  Expr* x = parseTypeName(nullptr);
  if (x->kind != Node::Ident) {
    if (tok() == Tok::LBrack) x = parseTypeInstance(x);
    return {false, x};
  }
  if (tok() == Tok::LBrack) {
    int lbrack = pos();
    next();
    ++exprLev_;
    Expr* x0 = parseExpr();
    --exprLev_;
    // A name followed by something other than , or ] opens type parameters rather than arguments.
    // Example: in "M[T any]()" x0 is T and any follows, so the list is parsed in order to report
    // it.
    if (x0->kind == Node::Ident && tok() != Tok::Comma && tok() != Tok::RBrack) {
      parseParameterList(x0, nullptr, Tok::RBrack);
      expect(Tok::RBrack);
      error(lbrack, "interface method must have no type parameters");
    }
    std::vector<Expr*> list{x0};
    if (atComma("type argument list", Tok::RBrack)) {
      ++exprLev_;
      next();
      while (tok() != Tok::RBrack && tok() != Tok::Eof) {
        list.push_back(parseType());
        if (!atComma("type argument list", Tok::RBrack)) break;
        next();
      }
      --exprLev_;
    }
    expectClosing(Tok::RBrack, "type argument list");
    return {false, packIndex(x, std::move(list))};
  }
  // A name followed by ( is a method, and its signature is parsed here.
  if (tok() == Tok::LParen) {
    Expr* ft = node(Node::FuncType, pos());
    parseParameters(false);
    parseResult();
    done(ft);
    return {true, ft};
  }
  return {false, x};
}

// Builds a left-leaning chain of Binary | nodes over the terms, where x is a first term already
// parsed. Example: A | ~B | C becomes (A | ~B) | C.
Expr* Parser::embeddedElem(Expr* x) {
  if (!x) x = embeddedTerm();
  while (tok() == Tok::Or) {
    Expr* b = node(Node::Binary, x->pos);
    b->op = Tok::Or;
    next();
    b->x = x;
    b->y = embeddedTerm();
    x = done(b);
  }
  return x;
}

Expr* Parser::embeddedTerm() {
  if (tok() == Tok::Tilde) {
    Expr* u = node(Node::Unary, pos());
    u->op = Tok::Tilde;
    next();
    u->x = parseType();
    return done(u);
  }
  Expr* t = tryIdentOrType();
  if (!t) errorExpected(pos(), "~ term or type");
  return t;
}

Expr* Parser::parseInterfaceType() {
  Expr* it = node(Node::InterfaceType, expect(Tok::Interface));
  expect(Tok::LBrace);
  for (;;) {
    // Each element is a method or an embedded name, a ~ term, or another type literal, followed by
    // a terminator. Any other token ends the body.
    if (tok() == Tok::Ident) {
      auto [method, t] = parseMethodSpec();
      // An embedded name may start a union, as in "int | string".
      if (!method) embeddedElem(t);
      expectSemi();
    } else if (tok() == Tok::Tilde) {
      embeddedElem(nullptr);
      expectSemi();
    } else if (Expr* t = tryIdentOrType()) {
      embeddedElem(t);
      expectSemi();
    } else {
      break;
    }
  }
  expect(Tok::RBrace);
  return done(it);
}

Expr* Parser::parseMapType() {
  Expr* m = node(Node::MapType, expect(Tok::Map));
  expect(Tok::LBrack);
  m->x = parseType();
  expect(Tok::RBrack);
  m->y = parseType();
  return done(m);
}

// Three forms: chan T leaves arrow and dir untouched, chan<- T is send-only with the arrow after
// chan, and <-chan T is receive-only with the arrow before it.
Expr* Parser::parseChanType() {
  Expr* c = node(Node::ChanType, pos());
  if (tok() == Tok::Chan) {
    next();
    if (tok() == Tok::Arrow) {
      c->arrow = pos();
      next();
      c->dir = ChanDir::Send;
    }
  } else {
    c->arrow = expect(Tok::Arrow);
    expect(Tok::Chan);
    c->dir = ChanDir::Recv;
  }
  // The element type is parsed recursively, so chan<- chan int nests a channel type in y.
  // parseUnaryExpr walks that chain.
  c->y = parseType();
  return done(c);
}

Expr* Parser::parseTypeInstance(Expr* typ) {
  int opening = expect(Tok::LBrack);
  ++exprLev_;
  std::vector<Expr*> list;
  while (tok() != Tok::RBrack && tok() != Tok::Eof) {
    list.push_back(parseType());
    if (!atComma("type argument list", Tok::RBrack)) break;
    next();
  }
  --exprLev_;
  int closing = expectClosing(Tok::RBrack, "type argument list");
  (void)opening;
  // T[] with no type argument is reported at the ].
  if (list.empty()) errorExpected(closing, "type argument list");
  return packIndex(typ, std::move(list));
}

// Returns null without consuming a token when none of these tokens can start a type. Callers use
// this to tell a type from anything else.
Expr* Parser::tryIdentOrType() {
  Depth d(*this);
  switch (tok()) {
    case Tok::Ident: {
      Expr* t = parseTypeName(nullptr);
      if (tok() == Tok::LBrack) t = parseTypeInstance(t);
      return t;
    }
    // Here [ starts a slice or array type, since type arguments after a name are handled in the
    // Ident case.
    case Tok::LBrack: {
      int lbrack = expect(Tok::LBrack);
      return parseArrayType(lbrack, nullptr);
    }
    case Tok::Struct:
      return parseStructType();
    case Tok::Mul:
      return parsePointerType();
    case Tok::Func:
      return parseFuncType();
    case Tok::Interface:
      return parseInterfaceType();
    case Tok::Map:
      return parseMapType();
    case Tok::Chan:
    case Tok::Arrow:
      return parseChanType();
    // A parenthesized type, (T), whose inner part must be a type.
    case Tok::LParen: {
      Expr* p = node(Node::Paren, pos());
      next();
      p->x = parseType();
      expect(Tok::RParen);
      return done(p);
    }
    default:
      return nullptr;
  }
}

}  // namespace tarnwick::goparse::detail
