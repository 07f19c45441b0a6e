// A recursive-descent parser for Go source files. It accepts exactly what Go's own parser
// accepts, with the same syntax checks beyond the grammar (parameter naming, type
// parameter placement, composite literals in statement headers, slice indices), and stops
// at the first fault.
#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <optional>

#include "fileutil/read.h"
#include "goparse/goparse.h"
#include "goparse/scanner.h"

namespace tarnwick::goparse {
namespace {

// Bound on nested constructs, so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 1500;

struct ParseFault {
  int offset;
  std::string msg;
};

enum class StmtKind { Expr, Assign, Labeled, Other };

struct Stmt {
  StmtKind kind = StmtKind::Other;
  int pos = 0;
  int end = 0;
  Tok tok = Tok::Illegal;  // Assign: the operator
  int tokPos = 0;
  std::vector<Expr*> lhs;
  std::vector<Expr*> rhs;
  Expr* x = nullptr;  // Expr: the expression
};

struct Field {
  Expr* name = nullptr;
  Expr* typ = nullptr;
};

struct ParamList {
  bool present = false;
  int opening = 0;
  std::vector<Field> fields;  // one per parameter, types filled in
};

enum SimpleMode { kBasic, kLabelOk, kRangeOk };

Expr* unparen(Expr* x) {
  while (x && x->kind == Node::Paren) x = x->x;
  return x;
}

bool isTypeElem(const Expr* x) {
  switch (x->kind) {
    case Node::ArrayType:
    case Node::StructType:
    case Node::FuncType:
    case Node::InterfaceType:
    case Node::MapType:
    case Node::ChanType:
      return true;
    case Node::Binary:
      return isTypeElem(x->x) || isTypeElem(x->y);
    case Node::Unary:
      return x->op == Tok::Tilde;
    case Node::Paren:
      return isTypeElem(x->x);
    default:
      return false;
  }
}

bool isValidImport(std::string_view lit);

class Parser {
 public:
  explicit Parser(File& f) : f_(f), sc_(f.src) { cur_.pos = -1; }

  void parseFile() {
    next();
    f_.doc = lead_;
    expect(Tok::Package);
    Expr* ident = parseIdent();
    f_.packageName = ident->name;
    f_.packagePos = ident->pos;
    expectSemi();
    while (tok() == Tok::Import) f_.decls.push_back(parseGenDecl(Tok::Import));
    while (tok() != Tok::Eof) f_.decls.push_back(parseDecl());
  }

 private:
  // ---- tokens, comments and faults

  Tok tok() const { return cur_.tok; }
  int pos() const { return cur_.pos; }

  [[noreturn]] void error(int offset, std::string msg) { throw ParseFault{offset, std::move(msg)}; }

  [[noreturn]] void errorExpected(int at, std::string msg) {
    msg = "expected " + msg;
    if (at == cur_.pos) {
      if (tok() == Tok::Semicolon && cur_.lit == "\n") {
        msg += ", found newline";
      } else if (IsLiteral(tok())) {
        msg += ", found " + std::string(cur_.lit);
      } else {
        msg += ", found '" + std::string(TokString(tok())) + "'";
      }
    }
    error(at, std::move(msg));
  }

  void next0() {
    cur_ = sc_.Scan();
    if (sc_.Err()) error(sc_.Err()->offset, sc_.Err()->msg);
  }

  std::pair<int, int> consumeComment() {
    int endline = f_.Line(cur_.pos);
    if (cur_.lit[1] == '*') {
      endline += static_cast<int>(std::count(cur_.lit.begin(), cur_.lit.end(), '\n'));
    }
    f_.comments.back().list.push_back(Comment{cur_.pos, cur_.lit});
    next0();
    return {static_cast<int>(f_.comments.size()) - 1, endline};
  }

  // Gathers adjacent comments (at most n blank lines apart) into one group.
  std::pair<int, int> consumeCommentGroup(int n) {
    f_.comments.emplace_back();
    int index = static_cast<int>(f_.comments.size()) - 1;
    int endline = f_.Line(cur_.pos);
    while (tok() == Tok::Comment && f_.Line(cur_.pos) <= endline + n) {
      endline = consumeComment().second;
    }
    return {index, endline};
  }

  // Advances to the next non-comment token, grouping comments on the way: a group on the
  // line just before the next token, with no token after it on its last line, is that
  // token's lead (doc) comment.
  void next() {
    lead_ = kNoDoc;
    prevEnd_ = cur_.end;
    int prev = cur_.pos;
    next0();
    if (tok() != Tok::Comment) return;
    int comment = kNoDoc;
    int endline = 0;
    // Before the first token there is no line: a comment on line 1 trails nothing.
    if (prev >= 0 && f_.Line(cur_.pos) == f_.Line(prev)) {
      std::tie(comment, endline) = consumeCommentGroup(0);
    }
    endline = -1;
    while (tok() == Tok::Comment) std::tie(comment, endline) = consumeCommentGroup(1);
    if (endline + 1 == f_.Line(cur_.pos)) lead_ = comment;
  }

  int expect(Tok t) {
    int at = pos();
    if (tok() != t) errorExpected(at, "'" + std::string(TokString(t)) + "'");
    next();
    return at;
  }

  int expectClosing(Tok t, std::string_view context) {
    if (tok() != t && tok() == Tok::Semicolon && cur_.lit == "\n") {
      error(pos(), "missing ',' before newline in " + std::string(context));
    }
    return expect(t);
  }

  void expectSemi() {
    if (tok() == Tok::RParen || tok() == Tok::RBrace) return;
    if (tok() == Tok::Semicolon) {
      next();
      return;
    }
    errorExpected(pos(), "';'");
  }

  bool atComma(std::string_view context, Tok follow) {
    if (tok() == Tok::Comma) return true;
    if (tok() != follow) {
      std::string msg = "missing ','";
      if (tok() == Tok::Semicolon && cur_.lit == "\n") msg += " before newline";
      error(pos(), msg + " in " + std::string(context));
    }
    return false;
  }

  struct Depth {
    explicit Depth(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxDepth) p_.error(p_.pos(), "exceeded max nesting depth");
    }
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };

  Expr* node(Node kind, int at) {
    Expr& e = f_.nodes.emplace_back();
    e.kind = kind;
    e.pos = at;
    e.end = at;
    return &e;
  }
  Expr* done(Expr* e) {
    e->end = prevEnd_;
    return e;
  }

  // ---- identifiers and lists

  Expr* parseIdent() {
    if (tok() != Tok::Ident) expect(Tok::Ident);
    Expr* e = node(Node::Ident, pos());
    e->name = cur_.lit;
    next();
    return done(e);
  }

  std::vector<Expr*> parseIdentList() {
    std::vector<Expr*> list{parseIdent()};
    while (tok() == Tok::Comma) {
      next();
      list.push_back(parseIdent());
    }
    return list;
  }

  std::vector<Expr*> parseExprList() {
    std::vector<Expr*> list{checkExpr(parseExpr())};
    while (tok() == Tok::Comma) {
      next();
      list.push_back(checkExpr(parseExpr()));
    }
    return list;
  }

  std::vector<Expr*> parseList(bool inRhs) {
    bool old = inRhs_;
    inRhs_ = inRhs;
    auto list = parseExprList();
    inRhs_ = old;
    return list;
  }

  // ---- types

  Expr* parseType() {
    Expr* t = tryIdentOrType();
    if (!t) errorExpected(pos(), "type");
    return t;
  }

  Expr* parseQualifiedIdent(Expr* ident) {
    Expr* t = parseTypeName(ident);
    if (tok() == Tok::LBrack) t = parseTypeInstance(t);
    return t;
  }

  Expr* parseTypeName(Expr* ident) {
    if (!ident) ident = parseIdent();
    if (tok() != Tok::Period) return ident;
    next();
    Expr* sel = node(Node::Selector, ident->pos);
    sel->x = ident;
    sel->y = parseIdent();
    sel->name = sel->y->name;
    return done(sel);
  }

  Expr* parseArrayType(int lbrack, Expr* len) {
    if (!len) {
      ++exprLev_;
      if (tok() == Tok::Ellipsis) {
        len = node(Node::Ellipsis, pos());
        next();
        done(len);
      } else if (tok() != Tok::RBrack) {
        len = parseRhs();
      }
      --exprLev_;
    }
    if (tok() == Tok::Comma) error(pos(), "unexpected comma; expecting ]");
    expect(Tok::RBrack);
    Expr* a = node(Node::ArrayType, lbrack);
    a->x = len;
    a->y = parseType();
    return done(a);
  }

  Expr* packIndex(Expr* x, std::vector<Expr*> args) {
    Expr* e = node(args.size() == 1 ? Node::Index : Node::IndexList, x->pos);
    e->x = x;
    e->list = std::move(args);
    return done(e);
  }

  // "name [" in a field or parameter: an array or slice type, or an instantiated type.
  std::pair<Expr*, Expr*> parseArrayFieldOrTypeInstance(Expr* x) {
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
      if (Expr* elt = tryIdentOrType()) {
        Expr* a = node(Node::ArrayType, lbrack);
        a->x = args[0];
        a->y = elt;
        return {x, done(a)};
      }
    }
    return {nullptr, packIndex(x, std::move(args))};
  }

  void parseFieldDecl() {
    if (tok() == Tok::Ident) {
      Expr* name = parseIdent();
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

  Expr* parseStructType() {
    Expr* s = node(Node::StructType, expect(Tok::Struct));
    expect(Tok::LBrace);
    while (tok() == Tok::Ident || tok() == Tok::Mul || tok() == Tok::LParen) parseFieldDecl();
    expect(Tok::RBrace);
    return done(s);
  }

  Expr* parsePointerType() {
    Expr* s = node(Node::Star, expect(Tok::Mul));
    s->x = parseType();
    return done(s);
  }

  Expr* parseDotsType() {
    Expr* e = node(Node::Ellipsis, expect(Tok::Ellipsis));
    e->y = parseType();
    return done(e);
  }

  static bool startsType(Tok t) {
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

  Field parseParamDecl(Expr* name, bool typeSetsOK) {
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
    if (typeSetsOK && tok() == Tok::Or && f.typ) f.typ = embeddedElem(f.typ);
    return f;
  }

  std::vector<Field> parseParameterList(Expr* name0, Expr* typ0, Tok closing) {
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
        if (par.name && par.typ) ++named;
      }
      if (!atComma("parameter list", closing)) break;
      next();
    }
    if (list.empty()) return list;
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
  std::pair<ParamList, ParamList> parseParameters(bool acceptTParams) {
    ParamList tp, params;
    if (acceptTParams && tok() == Tok::LBrack) {
      tp.opening = pos();
      next();
      tp.fields = parseParameterList(nullptr, nullptr, Tok::RBrack);
      int rbrack = expect(Tok::RBrack);
      if (tp.fields.empty()) error(rbrack, "empty type parameter list");
      tp.present = true;
    }
    params.opening = expect(Tok::LParen);
    params.present = true;
    if (tok() != Tok::RParen) params.fields = parseParameterList(nullptr, nullptr, Tok::RParen);
    expect(Tok::RParen);
    return {std::move(tp), std::move(params)};
  }

  void parseResult() {
    if (tok() == Tok::LParen) {
      parseParameters(false);
      return;
    }
    tryIdentOrType();
  }

  Expr* parseFuncType() {
    Expr* ft = node(Node::FuncType, expect(Tok::Func));
    auto [tp, params] = parseParameters(true);
    if (tp.present) error(tp.opening, "function type must have no type parameters");
    parseResult();
    return done(ft);
  }

  // One element of an interface starting with a name; true when it is a method.
  std::pair<bool, Expr*> parseMethodSpec() {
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
    if (tok() == Tok::LParen) {
      Expr* ft = node(Node::FuncType, pos());
      parseParameters(false);
      parseResult();
      done(ft);
      return {true, ft};
    }
    return {false, x};
  }

  Expr* embeddedElem(Expr* x) {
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

  Expr* embeddedTerm() {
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

  Expr* parseInterfaceType() {
    Expr* it = node(Node::InterfaceType, expect(Tok::Interface));
    expect(Tok::LBrace);
    for (;;) {
      if (tok() == Tok::Ident) {
        auto [method, t] = parseMethodSpec();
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

  Expr* parseMapType() {
    Expr* m = node(Node::MapType, expect(Tok::Map));
    expect(Tok::LBrack);
    m->x = parseType();
    expect(Tok::RBrack);
    m->y = parseType();
    return done(m);
  }

  Expr* parseChanType() {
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
    c->y = parseType();
    return done(c);
  }

  Expr* parseTypeInstance(Expr* typ) {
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
    if (list.empty()) errorExpected(closing, "type argument list");
    return packIndex(typ, std::move(list));
  }

  Expr* tryIdentOrType() {
    Depth d(*this);
    switch (tok()) {
      case Tok::Ident: {
        Expr* t = parseTypeName(nullptr);
        if (tok() == Tok::LBrack) t = parseTypeInstance(t);
        return t;
      }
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

  // ---- blocks

  void parseStmtList() {
    while (tok() != Tok::Case && tok() != Tok::Default && tok() != Tok::RBrace &&
           tok() != Tok::Eof) {
      parseStmt();
    }
  }

  void parseBlockStmt() {
    expect(Tok::LBrace);
    parseStmtList();
    expect(Tok::RBrace);
  }

  // ---- expressions

  Expr* parseFuncTypeOrLit() {
    Expr* typ = parseFuncType();
    if (tok() != Tok::LBrace) return typ;
    Expr* lit = node(Node::FuncLit, typ->pos);
    lit->x = typ;
    ++exprLev_;
    parseBlockStmt();
    --exprLev_;
    return done(lit);
  }

  Expr* parseOperand() {
    switch (tok()) {
      case Tok::Ident:
        return parseIdent();
      case Tok::Int:
      case Tok::Float:
      case Tok::Imag:
      case Tok::Char:
      case Tok::String: {
        Expr* lit = node(Node::BasicLit, pos());
        lit->op = tok();
        lit->name = cur_.lit;
        next();
        return done(lit);
      }
      case Tok::LParen: {
        Expr* p = node(Node::Paren, pos());
        next();
        ++exprLev_;
        p->x = parseRhsOrType();
        --exprLev_;
        expect(Tok::RParen);
        return done(p);
      }
      case Tok::Func:
        return parseFuncTypeOrLit();
      default:
        break;
    }
    if (Expr* t = tryIdentOrType()) return t;
    errorExpected(pos(), "operand");
  }

  Expr* parseTypeAssertion(Expr* x) {
    Expr* a = node(Node::TypeAssert, x->pos);
    a->x = x;
    expect(Tok::LParen);
    if (tok() == Tok::Type) {
      next();
    } else {
      a->y = parseType();
    }
    expect(Tok::RParen);
    return done(a);
  }

  Expr* parseIndexOrSliceOrInstance(Expr* x) {
    expect(Tok::LBrack);
    if (tok() == Tok::RBrack) errorExpected(pos(), "operand");
    ++exprLev_;
    std::vector<Expr*> args;
    Expr* index[3] = {nullptr, nullptr, nullptr};
    int colons[2] = {0, 0};
    if (tok() != Tok::Colon) index[0] = parseRhsOrType();
    int ncolons = 0;
    if (tok() == Tok::Colon) {
      while (tok() == Tok::Colon && ncolons < 2) {
        colons[ncolons++] = pos();
        next();
        if (tok() != Tok::Colon && tok() != Tok::RBrack && tok() != Tok::Eof) {
          index[ncolons] = parseRhs();
        }
      }
    } else if (tok() == Tok::Comma) {
      args.push_back(index[0]);
      while (tok() == Tok::Comma) {
        next();
        if (tok() != Tok::RBrack && tok() != Tok::Eof) args.push_back(parseType());
      }
    }
    --exprLev_;
    expect(Tok::RBrack);
    if (ncolons > 0) {
      if (ncolons == 2) {
        if (!index[1]) error(colons[0], "2nd index required in 3-index slice");
        if (!index[2]) error(colons[1], "3rd index required in 3-index slice");
      }
      Expr* s = node(Node::Slice, x->pos);
      s->x = x;
      s->list = {index[0], index[1], index[2]};
      return done(s);
    }
    if (args.empty()) args.push_back(index[0]);
    return packIndex(x, std::move(args));
  }

  Expr* parseCallOrConversion(Expr* fun) {
    Expr* call = node(Node::Call, fun->pos);
    call->x = fun;
    expect(Tok::LParen);
    ++exprLev_;
    while (tok() != Tok::RParen && tok() != Tok::Eof && !call->ellipsis) {
      call->list.push_back(parseRhsOrType());
      if (tok() == Tok::Ellipsis) {
        call->ellipsis = true;
        next();
      }
      if (!atComma("argument list", Tok::RParen)) break;
      next();
    }
    --exprLev_;
    expectClosing(Tok::RParen, "argument list");
    return done(call);
  }

  Expr* parseValue() {
    if (tok() == Tok::LBrace) return parseLiteralValue(nullptr);
    return checkExpr(parseExpr());
  }

  Expr* parseElement() {
    Expr* x = parseValue();
    if (tok() != Tok::Colon) return x;
    next();
    Expr* kv = node(Node::KeyValue, x->pos);
    kv->x = x;
    kv->y = parseValue();
    return done(kv);
  }

  Expr* parseLiteralValue(Expr* typ) {
    Depth d(*this);
    Expr* lit = node(Node::CompositeLit, typ ? typ->pos : pos());
    lit->x = typ;
    expect(Tok::LBrace);
    ++exprLev_;
    while (tok() != Tok::RBrace && tok() != Tok::Eof) {
      lit->list.push_back(parseElement());
      if (!atComma("composite literal", Tok::RBrace)) break;
      next();
    }
    --exprLev_;
    expectClosing(Tok::RBrace, "composite literal");
    return done(lit);
  }

  // x must be a value, not a type.
  Expr* checkExpr(Expr* x) {
    switch (unparen(x)->kind) {
      case Node::Bad:
      case Node::Ident:
      case Node::BasicLit:
      case Node::FuncLit:
      case Node::CompositeLit:
      case Node::Selector:
      case Node::Index:
      case Node::IndexList:
      case Node::Slice:
      case Node::TypeAssert:
      case Node::Call:
      case Node::Star:
      case Node::Unary:
      case Node::Binary:
        return x;
      default:
        errorExpected(x->pos, "expression");
    }
  }

  Expr* checkExprOrType(Expr* x) {
    Expr* t = unparen(x);
    if (t->kind == Node::ArrayType && t->x && t->x->kind == Node::Ellipsis) {
      error(t->x->pos, "expected array length, found '...'");
    }
    return x;
  }

  Expr* parsePrimaryExpr(Expr* x) {
    Depth d(*this);
    if (!x) x = parseOperand();
    for (;;) {
      switch (tok()) {
        case Tok::Period:
          next();
          if (tok() == Tok::Ident) {
            Expr* sel = node(Node::Selector, x->pos);
            sel->x = checkExprOrType(x);
            sel->y = parseIdent();
            sel->name = sel->y->name;
            x = done(sel);
          } else if (tok() == Tok::LParen) {
            x = parseTypeAssertion(checkExpr(x));
          } else {
            errorExpected(pos(), "selector or type assertion");
          }
          break;
        case Tok::LBrack:
          x = parseIndexOrSliceOrInstance(checkExpr(x));
          break;
        case Tok::LParen:
          x = parseCallOrConversion(checkExprOrType(x));
          break;
        case Tok::LBrace: {
          Expr* t = unparen(x);
          switch (t->kind) {
            case Node::Bad:
            case Node::Ident:
            case Node::Selector:
            case Node::Index:
            case Node::IndexList:
              if (exprLev_ < 0) return x;
              break;
            case Node::ArrayType:
            case Node::StructType:
            case Node::MapType:
              break;
            default:
              return x;
          }
          if (t != x) error(t->pos, "cannot parenthesize type in composite literal");
          x = parseLiteralValue(x);
          break;
        }
        default:
          return x;
      }
    }
  }

  Expr* parseUnaryExpr() {
    Depth d(*this);
    switch (tok()) {
      case Tok::Add:
      case Tok::Sub:
      case Tok::Not:
      case Tok::Xor:
      case Tok::And:
      case Tok::Tilde: {
        Expr* u = node(Node::Unary, pos());
        u->op = tok();
        next();
        u->x = checkExpr(parseUnaryExpr());
        return done(u);
      }
      case Tok::Arrow: {
        int arrow = pos();
        next();
        Expr* x = parseUnaryExpr();
        if (x->kind == Node::ChanType) {
          // <-chan T: the arrow belongs to the channel type, and to each nested one.
          ChanDir dir = ChanDir::Send;
          Expr* typ = x;
          while (typ && dir == ChanDir::Send) {
            if (typ->dir == ChanDir::Recv) errorExpected(typ->arrow, "'chan'");
            int a = typ->arrow;
            typ->pos = arrow;
            typ->arrow = arrow;
            arrow = a;
            dir = typ->dir;
            typ->dir = ChanDir::Recv;
            typ = typ->y && typ->y->kind == Node::ChanType ? typ->y : nullptr;
          }
          if (dir == ChanDir::Send) errorExpected(arrow, "channel type");
          return x;
        }
        Expr* u = node(Node::Unary, arrow);
        u->op = Tok::Arrow;
        u->x = checkExpr(x);
        return done(u);
      }
      case Tok::Mul: {
        Expr* s = node(Node::Star, pos());
        next();
        s->x = checkExprOrType(parseUnaryExpr());
        return done(s);
      }
      default:
        return parsePrimaryExpr(nullptr);
    }
  }

  Expr* parseBinaryExpr(Expr* x, int prec1, bool check) {
    Depth d(*this);
    if (!x) x = parseUnaryExpr();
    for (;;) {
      Tok op = tok();
      if (inRhs_ && op == Tok::Assign) op = Tok::Eql;
      int oprec = Precedence(op);
      if (oprec < prec1 || oprec == 0) return x;
      expect(op);
      Expr* y = parseBinaryExpr(nullptr, oprec + 1, check);
      if (check) {
        checkExpr(x);
        checkExpr(y);
      }
      Expr* b = node(Node::Binary, x->pos);
      b->op = op;
      b->x = x;
      b->y = y;
      x = done(b);
    }
  }

  Expr* parseExpr() { return parseBinaryExpr(nullptr, 1, true); }

  Expr* parseRhs() {
    bool old = inRhs_;
    inRhs_ = true;
    Expr* x = checkExpr(parseExpr());
    inRhs_ = old;
    return x;
  }

  Expr* parseRhsOrType() {
    bool old = inRhs_;
    inRhs_ = true;
    Expr* x = checkExprOrType(parseExpr());
    inRhs_ = old;
    return x;
  }

  // ---- statements

  static bool isAssignOp(Tok t) {
    switch (t) {
      case Tok::Define:
      case Tok::Assign:
      case Tok::AddAssign:
      case Tok::SubAssign:
      case Tok::MulAssign:
      case Tok::QuoAssign:
      case Tok::RemAssign:
      case Tok::AndAssign:
      case Tok::OrAssign:
      case Tok::XorAssign:
      case Tok::ShlAssign:
      case Tok::ShrAssign:
      case Tok::AndNotAssign:
        return true;
      default:
        return false;
    }
  }

  std::pair<Stmt, bool> parseSimpleStmt(SimpleMode mode) {
    Stmt s;
    auto x = parseList(false);
    s.pos = x[0]->pos;
    if (isAssignOp(tok())) {
      s.kind = StmtKind::Assign;
      s.tok = tok();
      s.tokPos = pos();
      next();
      bool isRange = false;
      if (mode == kRangeOk && tok() == Tok::Range &&
          (s.tok == Tok::Define || s.tok == Tok::Assign)) {
        Expr* u = node(Node::Unary, pos());
        u->op = Tok::Range;
        next();
        u->x = parseRhs();
        s.rhs = {done(u)};
        isRange = true;
      } else {
        s.rhs = parseList(true);
      }
      s.lhs = std::move(x);
      if (s.tok == Tok::Define) checkAssignStmt(s.lhs);
      s.end = prevEnd_;
      return {std::move(s), isRange};
    }
    if (x.size() > 1) errorExpected(x[0]->pos, "1 expression");
    switch (tok()) {
      case Tok::Colon: {
        int colon = pos();
        next();
        if (mode == kLabelOk && x[0]->kind == Node::Ident) {
          parseStmt();
          s.kind = StmtKind::Labeled;
          return {std::move(s), false};
        }
        error(colon, "illegal label declaration");
      }
      case Tok::Arrow:
        next();
        parseRhs();
        return {std::move(s), false};
      case Tok::Inc:
      case Tok::Dec:
        next();
        return {std::move(s), false};
      default:
        break;
    }
    s.kind = StmtKind::Expr;
    s.x = x[0];
    s.end = prevEnd_;
    return {std::move(s), false};
  }

  void checkAssignStmt(const std::vector<Expr*>& lhs) {
    for (Expr* x : lhs) {
      if (x->kind != Node::Ident) errorExpected(x->pos, "identifier on left side of :=");
    }
  }

  void parseCallExpr(std::string_view callType) {
    Expr* x = parseRhsOrType();
    if (x->kind == Node::Call || x->kind == Node::Bad) return;
    error(x->end, fmt::format("function must be invoked in {} statement", callType));
  }

  void makeExpr(const Stmt* s, std::string_view want) {
    if (!s) return;
    if (s->kind == StmtKind::Expr) {
      checkExpr(s->x);
      return;
    }
    std::string_view found = s->kind == StmtKind::Assign ? "assignment" : "simple statement";
    error(s->pos, fmt::format("expected {}, found {} (missing parentheses around composite "
                              "literal?)",
                              want, found));
  }

  void parseIfHeader() {
    if (tok() == Tok::LBrace) error(pos(), "missing condition in if statement");
    int prevLev = exprLev_;
    exprLev_ = -1;
    std::optional<Stmt> init, condStmt;
    if (tok() != Tok::Semicolon) {
      if (tok() == Tok::Var) {
        next();
        error(pos(), "var declaration not allowed in 'IF' initializer");
      }
      init = parseSimpleStmt(kBasic).first;
    }
    int semiPos = -1;
    std::string_view semiLit;
    if (tok() != Tok::LBrace) {
      if (tok() == Tok::Semicolon) {
        semiPos = pos();
        semiLit = cur_.lit;
        next();
      } else {
        expect(Tok::Semicolon);
      }
      if (tok() != Tok::LBrace) condStmt = parseSimpleStmt(kBasic).first;
    } else {
      condStmt = std::move(init);
    }
    if (condStmt) {
      makeExpr(&*condStmt, "boolean expression");
    } else if (semiPos >= 0) {
      if (semiLit == "\n") error(semiPos, "unexpected newline, expecting { after if clause");
      error(semiPos, "missing condition in if statement");
    }
    exprLev_ = prevLev;
  }

  void parseIfStmt() {
    Depth d(*this);
    expect(Tok::If);
    parseIfHeader();
    parseBlockStmt();
    if (tok() != Tok::Else) {
      expectSemi();
      return;
    }
    next();
    if (tok() == Tok::If) {
      parseIfStmt();
    } else if (tok() == Tok::LBrace) {
      parseBlockStmt();
      expectSemi();
    } else {
      errorExpected(pos(), "if statement or block");
    }
  }

  void parseCaseClause(bool typeSwitch) {
    if (tok() == Tok::Case) {
      next();
      if (typeSwitch) {
        parseType();
        while (tok() == Tok::Comma) {
          next();
          parseType();
        }
      } else {
        parseList(true);
      }
    } else {
      expect(Tok::Default);
    }
    expect(Tok::Colon);
    parseStmtList();
  }

  static bool isTypeSwitchAssert(const Expr* x) {
    return x->kind == Node::TypeAssert && x->y == nullptr;
  }

  bool isTypeSwitchGuard(const Stmt* s) {
    if (!s) return false;
    if (s->kind == StmtKind::Expr) return isTypeSwitchAssert(s->x);
    if (s->kind == StmtKind::Assign && s->lhs.size() == 1 && s->rhs.size() == 1 &&
        isTypeSwitchAssert(s->rhs[0])) {
      if (s->tok == Tok::Assign) error(s->tokPos, "expected ':=', found '='");
      return s->tok == Tok::Define;
    }
    return false;
  }

  void parseSwitchStmt() {
    expect(Tok::Switch);
    std::optional<Stmt> s1, s2;
    if (tok() != Tok::LBrace) {
      int prevLev = exprLev_;
      exprLev_ = -1;
      if (tok() != Tok::Semicolon) s2 = parseSimpleStmt(kBasic).first;
      if (tok() == Tok::Semicolon) {
        next();
        s1 = std::move(s2);
        s2.reset();
        if (tok() != Tok::LBrace) s2 = parseSimpleStmt(kBasic).first;
      }
      exprLev_ = prevLev;
    }
    const Stmt* guard = s2 ? &*s2 : nullptr;
    bool typeSwitch = isTypeSwitchGuard(guard);
    expect(Tok::LBrace);
    while (tok() == Tok::Case || tok() == Tok::Default) parseCaseClause(typeSwitch);
    expect(Tok::RBrace);
    expectSemi();
    if (!typeSwitch) makeExpr(guard, "switch expression");
  }

  void parseCommClause() {
    if (tok() == Tok::Case) {
      next();
      auto lhs = parseList(false);
      if (tok() == Tok::Arrow) {
        if (lhs.size() > 1) errorExpected(lhs[0]->pos, "1 expression");
        next();
        parseRhs();
      } else if (tok() == Tok::Assign || tok() == Tok::Define) {
        Tok t = tok();
        if (lhs.size() > 2) errorExpected(lhs[0]->pos, "1 or 2 expressions");
        next();
        parseRhs();
        if (t == Tok::Define) checkAssignStmt(lhs);
      } else if (lhs.size() > 1) {
        errorExpected(lhs[0]->pos, "1 expression");
      }
    } else {
      expect(Tok::Default);
    }
    expect(Tok::Colon);
    parseStmtList();
  }

  void parseSelectStmt() {
    expect(Tok::Select);
    expect(Tok::LBrace);
    while (tok() == Tok::Case || tok() == Tok::Default) parseCommClause();
    expect(Tok::RBrace);
    expectSemi();
  }

  void parseForStmt() {
    expect(Tok::For);
    std::optional<Stmt> s2;
    bool isRange = false;
    if (tok() != Tok::LBrace) {
      int prevLev = exprLev_;
      exprLev_ = -1;
      if (tok() != Tok::Semicolon) {
        if (tok() == Tok::Range) {
          next();
          parseRhs();
          s2 = Stmt{};
          s2->kind = StmtKind::Assign;
          isRange = true;
        } else {
          auto [s, r] = parseSimpleStmt(kRangeOk);
          s2 = std::move(s);
          isRange = r;
        }
      }
      if (!isRange && tok() == Tok::Semicolon) {
        next();
        s2.reset();
        if (tok() != Tok::Semicolon) s2 = parseSimpleStmt(kBasic).first;
        expectSemi();
        if (tok() != Tok::LBrace) parseSimpleStmt(kBasic);
      }
      exprLev_ = prevLev;
    }
    parseBlockStmt();
    expectSemi();
    if (isRange) {
      if (s2->lhs.size() > 2) errorExpected(s2->lhs.back()->pos, "at most 2 expressions");
      return;
    }
    makeExpr(s2 ? &*s2 : nullptr, "boolean or range expression");
  }

  void parseStmt() {
    Depth d(*this);
    switch (tok()) {
      case Tok::Const:
      case Tok::Type:
      case Tok::Var:
        parseGenDecl(tok());
        break;
      case Tok::Ident:
      case Tok::Int:
      case Tok::Float:
      case Tok::Imag:
      case Tok::Char:
      case Tok::String:
      case Tok::Func:
      case Tok::LParen:
      case Tok::LBrack:
      case Tok::Struct:
      case Tok::Map:
      case Tok::Chan:
      case Tok::Interface:
      case Tok::Add:
      case Tok::Sub:
      case Tok::Mul:
      case Tok::And:
      case Tok::Xor:
      case Tok::Arrow:
      case Tok::Not: {
        auto [s, r] = parseSimpleStmt(kLabelOk);
        if (s.kind != StmtKind::Labeled) expectSemi();
        break;
      }
      case Tok::Go:
        next();
        parseCallExpr("go");
        expectSemi();
        break;
      case Tok::Defer:
        next();
        parseCallExpr("defer");
        expectSemi();
        break;
      case Tok::Return:
        next();
        if (tok() != Tok::Semicolon && tok() != Tok::RBrace) parseList(true);
        expectSemi();
        break;
      case Tok::Break:
      case Tok::Continue:
      case Tok::Goto:
      case Tok::Fallthrough: {
        Tok t = tok();
        next();
        if (t != Tok::Fallthrough && tok() == Tok::Ident) parseIdent();
        expectSemi();
        break;
      }
      case Tok::LBrace:
        parseBlockStmt();
        expectSemi();
        break;
      case Tok::If:
        parseIfStmt();
        break;
      case Tok::Switch:
        parseSwitchStmt();
        break;
      case Tok::Select:
        parseSelectStmt();
        break;
      case Tok::For:
        parseForStmt();
        break;
      case Tok::Semicolon:
        next();
        break;
      case Tok::RBrace:
        break;
      default:
        errorExpected(pos(), "statement");
    }
  }

  // ---- declarations

  ImportSpec parseImportSpec(int doc) {
    ImportSpec spec;
    spec.doc = doc;
    spec.pos = pos();
    if (tok() == Tok::Period) {
      spec.name = ".";
      next();
    } else if (tok() == Tok::Ident) {
      spec.name = parseIdent()->name;
    }
    if (tok() != Tok::String) expect(Tok::String);
    spec.path = cur_.lit;
    if (!isValidImport(spec.path)) error(pos(), "invalid import path: " + std::string(spec.path));
    next();
    expectSemi();
    return spec;
  }

  ValueSpec parseValueSpec(int doc, Tok keyword, int iota) {
    ValueSpec spec;
    spec.doc = doc;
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
    if (keyword == Tok::Const && !hasValues && (iota == 0 || typ)) {
      error(at, "missing constant value");
    }
    return spec;
  }

  // Splits "name expr" where expr may start a type parameter's constraint.
  static std::pair<Expr*, Expr*> extractName(Parser& p, Expr* x, bool force) {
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

  TypeSpec parseTypeSpec(int doc) {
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
        if (tok() != Tok::LBrack) {
          ++exprLev_;
          Expr* lhs = parsePrimaryExpr(x);
          x = parseBinaryExpr(lhs, 1, false);
          --exprLev_;
        }
        auto [pname, ptype] = extractName(*this, x, tok() == Tok::Comma);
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

  Decl parseGenDecl(Tok keyword) {
    Decl d;
    GenDecl& g = d.gen;
    g.keyword = keyword;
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

  Decl parseFuncDecl() {
    Decl d;
    d.isFunc = true;
    FuncDecl& fn = d.func;
    fn.doc = lead_;
    fn.pos = expect(Tok::Func);
    ParamList recv;
    if (tok() == Tok::LParen) {
      recv = parseParameters(false).second;
      fn.hasRecvList = true;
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
      if (tok() == Tok::LBrace) error(pos(), "unexpected semicolon or newline before {");
    } else {
      expectSemi();
    }
    return d;
  }

  Decl parseDecl() {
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

  File& f_;
  Scanner sc_;
  Token cur_;
  int prevEnd_ = 0;
  int lead_ = kNoDoc;
  int exprLev_ = 0;
  bool inRhs_ = false;
  int depth_ = 0;
};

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
    auto put = [&](unsigned long r) {
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
      bytes.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    };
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
  std::string_view b = bytes;
  while (!b.empty()) {
    auto [r, w] = DecodeRune(b);
    out.push_back(r);
    b.remove_prefix(static_cast<size_t>(w));
  }
  return out;
}

bool isValidImport(std::string_view lit) {
  constexpr std::string_view kIllegal = "!\"#$%&'()*,:;<=>?[\\]^{|}`";
  auto runes = unquoteRunes(lit);
  for (int r : runes) {
    if (!IsUnicodeGraphic(r) || IsUnicodeSpace(r) || r == 0xFFFD) return false;
    if (r < 0x80 && kIllegal.find(static_cast<char>(r)) != std::string_view::npos) return false;
  }
  return !runes.empty();
}

}  // namespace

int File::Line(int offset) const {
  auto it = std::upper_bound(lineStarts.begin(), lineStarts.end(), offset);
  return static_cast<int>(it - lineStarts.begin());
}

int File::Column(int offset) const {
  return offset - lineStarts[static_cast<size_t>(Line(offset) - 1)] + 1;
}

std::expected<File, base::Error> ParseSource(std::string name, std::string src) {
  File f;
  f.name = std::move(name);
  f.src = std::move(src);
  f.lineStarts.push_back(0);
  for (size_t i = 0; i < f.src.size(); ++i) {
    if (f.src[i] == '\n') f.lineStarts.push_back(static_cast<int>(i + 1));
  }
  try {
    Parser(f).parseFile();
  } catch (const ParseFault& e) {
    int at = std::min(e.offset, static_cast<int>(f.src.size()));
    return base::Fail(
        base::NewError(fmt::format("{}:{}:{}: {}", f.name, f.Line(at), f.Column(at), e.msg)));
  }
  return f;
}

std::expected<File, base::Error> ParseFile(const std::string& path, size_t maxBytes) {
  auto content = fileutil::ReadRegularFile(path, maxBytes);
  if (!content) return base::Fail(content.error());
  if (content->Truncated) {
    return base::Fail(
        base::NewError(fmt::format("read {}: file larger than {} bytes", path, maxBytes)));
  }
  return ParseSource(path, std::move(content->Text));
}

}  // namespace tarnwick::goparse
