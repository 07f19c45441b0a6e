// Blocks and expressions: operands, primary expressions, unary and binary operators, and
// the checks that keep types out of value positions.
#include "goparse/parser_internal.h"

namespace tarnwick::goparse::detail {

// Parses statements until a token that ends a statement list. A case or default keyword ends one
// clause body of a switch or select so the next clause can begin, a closing brace ends a block,
// and end of file stops the loop.
void Parser::parseStmtList() {
  while (tok() != Tok::Case && tok() != Tok::Default && tok() != Tok::RBrace && tok() != Tok::Eof) {
    parseStmt();
  }
}

void Parser::parseBlockStmt() {
  expect(Tok::LBrace);
  parseStmtList();
  expect(Tok::RBrace);
}

// The signature is parsed first. Without a following brace it stays a bare function type, as in a
// conversion or a parameter type.
Expr* Parser::parseFuncTypeOrLit() {
  Expr* typ = parseFuncType();
  if (tok() != Tok::LBrace) return typ;
  Expr* lit = node(Node::FuncLit, typ->pos);
  lit->x = typ;
  // The body raises exprLev_, so composite literals parse again inside a function literal that
  // sits in an if, for or switch header, where the level is -1.
  ++exprLev_;
  parseBlockStmt();
  --exprLev_;
  return done(lit);
}

// Identifiers, basic literals, parenthesized expressions and function literals are handled
// directly. Any other token goes to tryIdentOrType, so type literals such as []int or map[K]V can
// start a composite literal or a conversion.
Expr* Parser::parseOperand() {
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
      // Inside parentheses the level goes up, so (T{}) parses as a composite literal even in a
      // statement header.
      ++exprLev_;
      // RhsOrType lets a type stand here, as in the conversion (*T)(x).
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

Expr* Parser::parseTypeAssertion(Expr* x) {
  Expr* a = node(Node::TypeAssert, x->pos);
  a->x = x;
  expect(Tok::LParen);
  // For x.(type) the asserted type y stays null, and isTypeSwitchAssert relies on exactly this.
  if (tok() == Tok::Type) {
    next();
  } else {
    a->y = parseType();
  }
  expect(Tok::RParen);
  return done(a);
}

Expr* Parser::parseIndexOrSliceOrInstance(Expr* x) {
  expect(Tok::LBrack);
  // Empty brackets x[] report a missing operand.
  if (tok() == Tok::RBrack) errorExpected(pos(), "operand");
  ++exprLev_;
  std::vector<Expr*> args;
  Expr* index[3] = {nullptr, nullptr, nullptr};
  int colons[2] = {0, 0};
  if (tok() != Tok::Colon) index[0] = parseRhsOrType();
  int ncolons = 0;
  if (tok() == Tok::Colon) {
    // At most two colons are taken, and index[k] holds the expression after the k-th colon.
    // Example: a[1:2:3] gives index {1, 2, 3} with ncolons 2, while a[i:] gives {i, null, null}
    // with ncolons 1. A third colon is left for expect(RBrack) to report.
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
      // In a three-index slice only the low bound may be left out: a[:j:k] is accepted, while
      // a[i::k] and a[i:j:] are reported.
      if (!index[1]) error(colons[0], "2nd index required in 3-index slice");
      if (!index[2]) error(colons[1], "3rd index required in 3-index slice");
    }
    Expr* s = node(Node::Slice, x->pos);
    s->x = x;
    s->list = {index[0], index[1], index[2]};
    return done(s);
  }
  // A single index has no args yet, so x[i] becomes a one-element list and packIndex builds an
  // Index node.
  if (args.empty()) args.push_back(index[0]);
  return packIndex(x, std::move(args));
}

Expr* Parser::parseCallOrConversion(Expr* fun) {
  Expr* call = node(Node::Call, fun->pos);
  call->x = fun;
  expect(Tok::LParen);
  ++exprLev_;
  // The loop also stops after a spread argument. In f(a..., b) it ends after the comma that
  // follows a..., and expectClosing then reports b, while f(a...,) is still accepted.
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

Expr* Parser::parseValue() {
  // A bare brace is an element whose type is elided, as in the inner {1, 2} of [][]int{{1, 2}}.
  if (tok() == Tok::LBrace) return parseLiteralValue(nullptr);
  return checkExpr(parseExpr());
}

Expr* Parser::parseElement() {
  Expr* x = parseValue();
  // With a colon, the first value is the key of a struct field, map entry or array index.
  if (tok() != Tok::Colon) return x;
  next();
  Expr* kv = node(Node::KeyValue, x->pos);
  kv->x = x;
  kv->y = parseValue();
  return done(kv);
}

Expr* Parser::parseLiteralValue(Expr* typ) {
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
Expr* Parser::checkExpr(Expr* x) {
  // Parentheses are looked through, so (x) passes. Type nodes such as array, map, struct, func,
  // interface and channel types, and Ellipsis or KeyValue nodes, fall to the default.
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

// Values and types both pass. Only [...]T is rejected, because a ... length is valid only directly
// before a literal body, and parsePrimaryExpr reaches parseLiteralValue without this check.
Expr* Parser::checkExprOrType(Expr* x) {
  Expr* t = unparen(x);
  if (t->kind == Node::ArrayType && t->x && t->x->kind == Node::Ellipsis) {
    error(t->x->pos, "expected array length, found '...'");
  }
  return x;
}

Expr* Parser::parsePrimaryExpr(Expr* x) {
  Depth d(*this);
  if (!x) x = parseOperand();
  // Postfix forms are applied left to right in a loop, so a.b[i](c) becomes Call(Index(Selector(a,
  // b), i), c).
  for (;;) {
    switch (tok()) {
      case Tok::Period:
        next();
        if (tok() == Tok::Ident) {
          Expr* sel = node(Node::Selector, x->pos);
          // A selector may follow a type, as in the method expression T.M.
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
        // Indexing needs a value or a name: a[i] and G[int] pass, while a type literal such as
        // []int[0] is reported.
        x = parseIndexOrSliceOrInstance(checkExpr(x));
        break;
      case Tok::LParen:
        // Calls accept types too, for conversions such as []byte(s).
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
            // In if, for and switch headers exprLev_ is -1, so in "if x == T {" the brace opens
            // the block. Writing (T{}) raises the level and makes it a literal.
            if (exprLev_ < 0) return x;
            break;
          // Array, struct and map type literals always take the brace.
          case Node::ArrayType:
          case Node::StructType:
          case Node::MapType:
            break;
          // Any other node, such as a call or a binary expression, ends the primary expression at
          // the brace.
          default:
            return x;
        }
        // A parenthesized type such as (T){} is reported, and x is still passed on as the
        // literal's type.
        if (t != x) error(t->pos, "cannot parenthesize type in composite literal");
        x = parseLiteralValue(x);
        break;
      }
      default:
        return x;
    }
  }
}

Expr* Parser::parseUnaryExpr() {
  Depth d(*this);
  switch (tok()) {
    case Tok::Add:
    case Tok::Sub:
    case Tok::Not:
    case Tok::Xor:
    case Tok::And:
    // Tilde is taken here so that terms such as ~int parse as operands.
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
        // Walks a chain of send-only channel types and moves each arrow one level out. Example:
        // <-chan<- chan int first parses as chan<-(chan int). The outer type becomes receive-only
        // at the first arrow, and the inner type takes the second arrow, giving <-chan (<-chan
        // int).
        while (typ && dir == ChanDir::Send) {
          // A receive-only element, as in <-<-chan int, leaves the moved arrow no chan keyword to
          // attach to.
          if (typ->dir == ChanDir::Recv) errorExpected(typ->arrow, "'chan'");
          int a = typ->arrow;
          typ->pos = arrow;
          typ->arrow = arrow;
          arrow = a;
          dir = typ->dir;
          typ->dir = ChanDir::Recv;
          typ = typ->y && typ->y->kind == Node::ChanType ? typ->y : nullptr;
        }
        // An arrow still pending when the chain ends, as in <-chan<- int, has no channel type to
        // belong to.
        if (dir == ChanDir::Send) errorExpected(arrow, "channel type");
        return x;
      }
      // Otherwise this is a receive operation on a value, <-ch.
      Expr* u = node(Node::Unary, arrow);
      u->op = Tok::Arrow;
      u->x = checkExpr(x);
      return done(u);
    }
    case Tok::Mul: {
      Expr* s = node(Node::Star, pos());
      next();
      // * is either a pointer type or a dereference, and the parser does not decide which, so both
      // values and types pass.
      s->x = checkExprOrType(parseUnaryExpr());
      return done(s);
    }
    default:
      return parsePrimaryExpr(nullptr);
  }
}

// The right operand is parsed with a minimum precedence one above the operator's, so operators of
// equal precedence associate left. Example: in a - b - c the recursive call parses b and stops at
// the second -, whose precedence is below oprec+1. The loop builds a-b and then (a-b)-c, while in
// a + b * c the recursive call takes b*c.
Expr* Parser::parseBinaryExpr(Expr* x, int prec1, bool check) {
  Depth d(*this);
  if (!x) x = parseUnaryExpr();
  for (;;) {
    Tok op = tok();
    // On a right-hand side a stray = is read as ==. expect(op) then fails on the = token and
    // reports that == was expected, instead of ending the expression there.
    if (inRhs_ && op == Tok::Assign) op = Tok::Eql;
    int oprec = Precedence(op);
    // A precedence of zero marks a token that is not a binary operator.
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

Expr* Parser::parseRhs() {
  bool old = inRhs_;
  inRhs_ = true;
  Expr* x = checkExpr(parseExpr());
  inRhs_ = old;
  return x;
}

Expr* Parser::parseRhsOrType() {
  bool old = inRhs_;
  inRhs_ = true;
  Expr* x = checkExprOrType(parseExpr());
  inRhs_ = old;
  return x;
}

}  // namespace tarnwick::goparse::detail
