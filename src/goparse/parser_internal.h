// The parser's internal state and steps, shared by the files that implement them:
// parser.cpp (tokens, comments, faults, entry points), parse_types.cpp, parse_exprs.cpp,
// parse_stmts.cpp and parse_decls.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "goparse/ast.h"
#include "goparse/scanner.h"

namespace tarnwick::goparse::detail {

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

/// x without enclosing parentheses.
Expr* unparen(Expr* x);
/// Whether x can only be a type element (not a value expression).
bool isTypeElem(const Expr* x);
/// Whether a string literal is a valid import path.
bool isValidImport(std::string_view lit);

/// Parses one File in place: fills its declarations, comment groups and nodes. Stops at
/// the first fault by throwing ParseFault, which the entry points turn into an error.
/// Single use, one thread.
class Parser {
 public:
  explicit Parser(File& f) : f_(f), sc_(f.src) { cur_.pos = -1; }

  void parseFile();

 private:
  // ---- tokens, comments and faults

  Tok tok() const { return cur_.tok; }
  int pos() const { return cur_.pos; }

  [[noreturn]] void error(int offset, std::string msg) { throw ParseFault{offset, std::move(msg)}; }

  [[noreturn]] void errorExpected(int at, std::string msg);

  void next0();

  std::pair<int, int> consumeComment();

  // Gathers adjacent comments (at most n blank lines apart) into one group.
  std::pair<int, int> consumeCommentGroup(int n);

  // Advances to the next non-comment token, grouping comments on the way: a group on the
  // line just before the next token, with no token after it on its last line, is that
  // token's lead (doc) comment.
  void next();

  int expect(Tok t);

  int expectClosing(Tok t, std::string_view context);

  void expectSemi();

  bool atComma(std::string_view context, Tok follow);

  struct Depth {
    explicit Depth(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxDepth) p_.error(p_.pos(), "exceeded max nesting depth");
    }
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };

  Expr* node(Node kind, int at);
  Expr* done(Expr* e);

  // ---- identifiers and lists

  Expr* parseIdent();

  std::vector<Expr*> parseIdentList();

  std::vector<Expr*> parseExprList();

  std::vector<Expr*> parseList(bool inRhs);

  // ---- types

  Expr* parseType();

  Expr* parseQualifiedIdent(Expr* ident);

  Expr* parseTypeName(Expr* ident);

  Expr* parseArrayType(int lbrack, Expr* len);

  Expr* packIndex(Expr* x, std::vector<Expr*> args);

  // "name [" in a field or parameter: an array or slice type, or an instantiated type.
  std::pair<Expr*, Expr*> parseArrayFieldOrTypeInstance(Expr* x);

  void parseFieldDecl();

  Expr* parseStructType();

  Expr* parsePointerType();

  Expr* parseDotsType();

  static bool startsType(Tok t);

  Field parseParamDecl(Expr* name, bool typeSetsOK);

  std::vector<Field> parseParameterList(Expr* name0, Expr* typ0, Tok closing);

  // The optional type parameters (when accepted) and the parameters of a signature.
  std::pair<ParamList, ParamList> parseParameters(bool acceptTParams);

  void parseResult();

  Expr* parseFuncType();

  // One element of an interface starting with a name; true when it is a method.
  std::pair<bool, Expr*> parseMethodSpec();

  Expr* embeddedElem(Expr* x);

  Expr* embeddedTerm();

  Expr* parseInterfaceType();

  Expr* parseMapType();

  Expr* parseChanType();

  Expr* parseTypeInstance(Expr* typ);

  Expr* tryIdentOrType();

  // ---- blocks

  void parseStmtList();

  void parseBlockStmt();

  // ---- expressions

  Expr* parseFuncTypeOrLit();

  Expr* parseOperand();

  Expr* parseTypeAssertion(Expr* x);

  Expr* parseIndexOrSliceOrInstance(Expr* x);

  Expr* parseCallOrConversion(Expr* fun);

  Expr* parseValue();

  Expr* parseElement();

  Expr* parseLiteralValue(Expr* typ);

  // x must be a value, not a type.
  Expr* checkExpr(Expr* x);

  Expr* checkExprOrType(Expr* x);

  Expr* parsePrimaryExpr(Expr* x);

  Expr* parseUnaryExpr();

  Expr* parseBinaryExpr(Expr* x, int prec1, bool check);

  Expr* parseExpr() { return parseBinaryExpr(nullptr, 1, true); }

  Expr* parseRhs();

  Expr* parseRhsOrType();

  // ---- statements

  static bool isAssignOp(Tok t);

  std::pair<Stmt, bool> parseSimpleStmt(SimpleMode mode);

  void checkAssignStmt(const std::vector<Expr*>& lhs);

  void parseCallExpr(std::string_view callType);

  void makeExpr(const Stmt* s, std::string_view want);

  void parseIfHeader();

  void parseIfStmt();

  void parseCaseClause(bool typeSwitch);

  static bool isTypeSwitchAssert(const Expr* x);

  bool isTypeSwitchGuard(const Stmt* s);

  void parseSwitchStmt();

  void parseCommClause();

  void parseSelectStmt();

  void parseForStmt();

  void parseStmt();

  // ---- declarations

  ImportSpec parseImportSpec(int doc);

  ValueSpec parseValueSpec(int doc, Tok keyword, int iota);

  // Splits "name expr" where expr may start a type parameter's constraint.
  static std::pair<Expr*, Expr*> extractName(Parser& p, Expr* x, bool force);

  TypeSpec parseTypeSpec(int doc);

  Decl parseGenDecl(Tok keyword);

  Decl parseFuncDecl();

  Decl parseDecl();

  File& f_;
  Scanner sc_;
  Token cur_;
  int prevEnd_ = 0;
  int lead_ = kNoDoc;
  int exprLev_ = 0;
  bool inRhs_ = false;
  int depth_ = 0;
};

}  // namespace tarnwick::goparse::detail
