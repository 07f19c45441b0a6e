// A recursive-descent parser for Go source files. It accepts exactly what Go's own parser
// accepts, with the same syntax checks beyond the grammar (parameter naming, type
// parameter placement, composite literals in statement headers, slice indices), and stops
// at the first fault. This file: tokens, comment groups, faults and the entry points.
#include <fmt/format.h>

#include <algorithm>

#include "fileutil/read.h"
#include "goparse/goparse.h"
#include "goparse/parser_internal.h"

namespace tarnwick::goparse {
namespace detail {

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

void Parser::parseFile() {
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

void Parser::errorExpected(int at, std::string msg) {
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

void Parser::next0() {
  cur_ = sc_.Scan();
  if (sc_.Err()) error(sc_.Err()->offset, sc_.Err()->msg);
}

std::pair<int, int> Parser::consumeComment() {
  int endline = f_.Line(cur_.pos);
  if (cur_.lit[1] == '*') {
    endline += static_cast<int>(std::count(cur_.lit.begin(), cur_.lit.end(), '\n'));
  }
  f_.comments.back().list.push_back(Comment{cur_.pos, cur_.lit});
  next0();
  return {static_cast<int>(f_.comments.size()) - 1, endline};
}

// Gathers adjacent comments (at most n blank lines apart) into one group.
std::pair<int, int> Parser::consumeCommentGroup(int n) {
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
void Parser::next() {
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

int Parser::expect(Tok t) {
  int at = pos();
  if (tok() != t) errorExpected(at, "'" + std::string(TokString(t)) + "'");
  next();
  return at;
}

int Parser::expectClosing(Tok t, std::string_view context) {
  if (tok() != t && tok() == Tok::Semicolon && cur_.lit == "\n") {
    error(pos(), "missing ',' before newline in " + std::string(context));
  }
  return expect(t);
}

void Parser::expectSemi() {
  if (tok() == Tok::RParen || tok() == Tok::RBrace) return;
  if (tok() == Tok::Semicolon) {
    next();
    return;
  }
  errorExpected(pos(), "';'");
}

bool Parser::atComma(std::string_view context, Tok follow) {
  if (tok() == Tok::Comma) return true;
  if (tok() != follow) {
    std::string msg = "missing ','";
    if (tok() == Tok::Semicolon && cur_.lit == "\n") msg += " before newline";
    error(pos(), msg + " in " + std::string(context));
  }
  return false;
}

Expr* Parser::node(Node kind, int at) {
  Expr& e = f_.nodes.emplace_back();
  e.kind = kind;
  e.pos = at;
  e.end = at;
  return &e;
}

Expr* Parser::done(Expr* e) {
  e->end = prevEnd_;
  return e;
}

Expr* Parser::parseIdent() {
  if (tok() != Tok::Ident) expect(Tok::Ident);
  Expr* e = node(Node::Ident, pos());
  e->name = cur_.lit;
  next();
  return done(e);
}

std::vector<Expr*> Parser::parseIdentList() {
  std::vector<Expr*> list{parseIdent()};
  while (tok() == Tok::Comma) {
    next();
    list.push_back(parseIdent());
  }
  return list;
}

std::vector<Expr*> Parser::parseExprList() {
  std::vector<Expr*> list{checkExpr(parseExpr())};
  while (tok() == Tok::Comma) {
    next();
    list.push_back(checkExpr(parseExpr()));
  }
  return list;
}

std::vector<Expr*> Parser::parseList(bool inRhs) {
  bool old = inRhs_;
  inRhs_ = inRhs;
  auto list = parseExprList();
  inRhs_ = old;
  return list;
}

}  // namespace detail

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
    detail::Parser(f).parseFile();
  } catch (const detail::ParseFault& e) {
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
