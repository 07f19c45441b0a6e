// Statements, with the checks Go makes on statement headers, labels and go/defer operands.
#include <fmt/format.h>

#include "goparse/parser_internal.h"

namespace tarnwick::goparse::detail {

// := and plain = count alongside the compound operators, and each of them makes parseSimpleStmt
// build an assignment.
bool Parser::isAssignOp(Tok t) {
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

// Returns the statement and whether it was a range clause. kRangeOk allows "= range" and ":=
// range", kLabelOk allows a label, and kBasic allows neither.
std::pair<Stmt, bool> Parser::parseSimpleStmt(SimpleMode mode) {
  Stmt s;
  // The left side is parsed with inRhs_ off, so a = ends the list. parseExprList always yields at
  // least one expression, which keeps x[0] valid.
  auto x = parseList(false);
  s.pos = x[0]->pos;
  if (isAssignOp(tok())) {
    s.kind = StmtKind::Assign;
    s.tok = tok();
    s.tokPos = pos();
    next();
    bool isRange = false;
    // range is taken only after := or =. After a compound operator such as += it is not accepted
    // as a range clause.
    if (mode == kRangeOk && tok() == Tok::Range && (s.tok == Tok::Define || s.tok == Tok::Assign)) {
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
    // Only := needs identifiers on the left, while = accepts any expression.
    if (s.tok == Tok::Define) checkAssignStmt(s.lhs);
    s.end = prevEnd_;
    return {std::move(s), isRange};
  }
  // Without an assignment operator only one expression may stand, so a bare "a, b" is reported.
  if (x.size() > 1) errorExpected(x[0]->pos, "1 expression");
  switch (tok()) {
    case Tok::Colon: {
      int colon = pos();
      next();
      // A label must be one identifier in a position where a statement may start. The labeled
      // statement is parsed at once, and it may be empty when a closing brace follows.
      if (mode == kLabelOk && x[0]->kind == Node::Ident) {
        parseStmt();
        s.kind = StmtKind::Labeled;
        return {std::move(s), false};
      }
      error(colon, "illegal label declaration");
    }
    // A send statement, ch <- v.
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
  // Anything else is an expression statement, and makeExpr and isTypeSwitchGuard read s.x.
  s.kind = StmtKind::Expr;
  s.x = x[0];
  s.end = prevEnd_;
  return {std::move(s), false};
}

void Parser::checkAssignStmt(const std::vector<Expr*>& lhs) {
  for (Expr* x : lhs) {
    if (x->kind != Node::Ident) errorExpected(x->pos, "identifier on left side of :=");
  }
}

void Parser::parseCallExpr(std::string_view callType) {
  Expr* x = parseRhsOrType();
  // Only the node kind is tested, so a parenthesized call (f()) has kind Paren and is reported.
  if (x->kind == Node::Call || x->kind == Node::Bad) return;
  error(x->end, fmt::format("function must be invoked in {} statement", callType));
}

// Statement headers need an expression. An expression statement is checked to be a value, and
// anything else, such as x := 1 used as a condition, is reported. The message suggests parentheses
// around a composite literal, since its brace would otherwise be taken for the block.
void Parser::makeExpr(const Stmt* s, std::string_view want) {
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

void Parser::parseIfHeader() {
  if (tok() == Tok::LBrace) error(pos(), "missing condition in if statement");
  int prevLev = exprLev_;
  // At -1 a brace after a name in the header does not start a composite literal, so "if x {" opens
  // the block.
  exprLev_ = -1;
  std::optional<Stmt> init, condStmt;
  if (tok() != Tok::Semicolon) {
    if (tok() == Tok::Var) {
      next();
      // The fault is reported at the token after var.
      error(pos(), "var declaration not allowed in 'IF' initializer");
    }
    init = parseSimpleStmt(kBasic).first;
  }
  int semiPos = -1;
  std::string_view semiLit;
  // A brace right after the first statement makes that statement the condition, with no init.
  if (tok() != Tok::LBrace) {
    if (tok() == Tok::Semicolon) {
      semiPos = pos();
      // semiLit tells an explicit semicolon from one inserted at a newline.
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
    // In "if x := f()" with the brace on the next line, the newline ended the header before the
    // brace.
    if (semiLit == "\n") error(semiPos, "unexpected newline, expecting { after if clause");
    // "if x := f(); {" has an init but no condition.
    error(semiPos, "missing condition in if statement");
  }
  exprLev_ = prevLev;
}

void Parser::parseIfStmt() {
  Depth d(*this);
  expect(Tok::If);
  parseIfHeader();
  parseBlockStmt();
  // Without else, the statement ends here and needs its terminator. The else-if recursion and the
  // else block each consume their own terminator.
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

void Parser::parseCaseClause(bool typeSwitch) {
  if (tok() == Tok::Case) {
    next();
    // Type switch cases list types, and other switches list expressions parsed as right-hand
    // sides.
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

bool Parser::isTypeSwitchAssert(const Expr* x) {
  return x->kind == Node::TypeAssert && x->y == nullptr;
}

// A guard is x.(type) alone or v := x.(type) with one name and one value. v = x.(type) is reported
// and does not make a type switch.
bool Parser::isTypeSwitchGuard(const Stmt* s) {
  if (!s) return false;
  if (s->kind == StmtKind::Expr) return isTypeSwitchAssert(s->x);
  if (s->kind == StmtKind::Assign && s->lhs.size() == 1 && s->rhs.size() == 1 &&
      isTypeSwitchAssert(s->rhs[0])) {
    if (s->tok == Tok::Assign) error(s->tokPos, "expected ':=', found '='");
    return s->tok == Tok::Define;
  }
  return false;
}

void Parser::parseSwitchStmt() {
  expect(Tok::Switch);
  std::optional<Stmt> s1, s2;
  // Header forms are "switch {", "switch x {", "switch init; {" and "switch init; x {". s2 holds
  // the latest statement, and after a semicolon it moves to s1 as the init while the tag, if any,
  // is parsed again.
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
  // Only the tag statement can be the guard, never the init.
  const Stmt* guard = s2 ? &*s2 : nullptr;
  bool typeSwitch = isTypeSwitchGuard(guard);
  expect(Tok::LBrace);
  while (tok() == Tok::Case || tok() == Tok::Default) parseCaseClause(typeSwitch);
  expect(Tok::RBrace);
  expectSemi();
  // For "switch {" there is no guard, and makeExpr returns at once.
  if (!typeSwitch) makeExpr(guard, "switch expression");
}

void Parser::parseCommClause() {
  if (tok() == Tok::Case) {
    next();
    // The left side is a send target in "case ch <- v:", up to two receivers in "case v, ok :=
    // <-ch:", or a single receive expression in "case <-ch:".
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

void Parser::parseSelectStmt() {
  expect(Tok::Select);
  expect(Tok::LBrace);
  while (tok() == Tok::Case || tok() == Tok::Default) parseCommClause();
  expect(Tok::RBrace);
  expectSemi();
}

void Parser::parseForStmt() {
  expect(Tok::For);
  std::optional<Stmt> s2;
  bool isRange = false;
  // Header forms are none, a condition, a range clause, "range x" with no variables, or init;
  // cond; post.
  if (tok() != Tok::LBrace) {
    int prevLev = exprLev_;
    exprLev_ = -1;
    if (tok() != Tok::Semicolon) {
      // "for range ch" has no variables, so s2 is an Assign with an empty left side and the count
      // check at the end passes.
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
    // A semicolon after the first statement means three clauses. The init is dropped, s2 becomes
    // the condition, and the post statement is parsed and discarded.
    if (!isRange && tok() == Tok::Semicolon) {
      next();
      s2.reset();
      if (tok() != Tok::Semicolon) s2 = parseSimpleStmt(kBasic).first;
      expectSemi();
      // The post statement may be left out, as in "for i := 0; i < n; {".
      if (tok() != Tok::LBrace) parseSimpleStmt(kBasic);
    }
    exprLev_ = prevLev;
  }
  parseBlockStmt();
  expectSemi();
  if (isRange) {
    // A range clause takes at most two variables, and the fault points at the last one.
    if (s2->lhs.size() > 2) errorExpected(s2->lhs.back()->pos, "at most 2 expressions");
    return;
  }
  // A plain loop needs an expression condition. "for {" leaves s2 empty, so makeExpr returns.
  makeExpr(s2 ? &*s2 : nullptr, "boolean or range expression");
}

void Parser::parseStmt() {
  Depth d(*this);
  switch (tok()) {
    case Tok::Const:
    case Tok::Type:
    case Tok::Var:
      parseGenDecl(tok());
      break;
    // These tokens can begin an expression, so they go through parseSimpleStmt with labels
    // allowed.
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
      // A labeled statement has already consumed its inner statement's terminator.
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
      // Return values are optional, and a semicolon or closing brace right after return means
      // there are none.
      if (tok() != Tok::Semicolon && tok() != Tok::RBrace) parseList(true);
      expectSemi();
      break;
    case Tok::Break:
    case Tok::Continue:
    case Tok::Goto:
    case Tok::Fallthrough: {
      Tok t = tok();
      next();
      // fallthrough takes no label, so an identifier after it is left for expectSemi to report.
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
    // The closing brace is left unconsumed, which gives the empty statement after a trailing label
    // such as "L: }".
    case Tok::RBrace:
      break;
    default:
      errorExpected(pos(), "statement");
  }
}

}  // namespace tarnwick::goparse::detail
