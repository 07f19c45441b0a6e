// The syntax tree of one Go source file, as far as tools that cut declarations need it:
// every expression and type as a node with byte offsets, the top-level declarations in
// source order, and the comment groups. Statements are checked by the parser but not kept.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "goparse/token.h"

namespace tarnwick::goparse {

/// The kinds of expression and type nodes.
enum class Node {
  Bad,
  Ident,
  BasicLit,
  FuncLit,
  CompositeLit,
  Paren,
  Selector,
  Index,
  IndexList,
  Slice,
  TypeAssert,
  Call,
  Star,
  Unary,
  Binary,
  KeyValue,
  Ellipsis,
  ArrayType,
  StructType,
  FuncType,
  InterfaceType,
  MapType,
  ChanType,
};

enum class ChanDir { Send = 1, Recv = 2, Both = 3 };

/// One expression or type. pos and end are byte offsets ([pos, end)); the meaning of x, y
/// and list depends on the kind: Selector x.name, Index/IndexList x[list], Call x(list),
/// Unary/Star/Paren x, Binary x op y, KeyValue x: y, ArrayType [x]y (x null for a slice),
/// MapType map[x]y, ChanType chan y, Ellipsis ...y, TypeAssert x.(y) (y null for .(type)),
/// Slice x[list] with null entries for absent indices, CompositeLit x{list}.
struct Expr {
  Node kind = Node::Bad;
  int pos = 0;
  int end = 0;
  Tok op = Tok::Illegal;
  std::string_view name;  // Ident: the name; BasicLit: its text
  Expr* x = nullptr;
  Expr* y = nullptr;
  std::vector<Expr*> list;
  ChanDir dir = ChanDir::Both;  // ChanType
  int arrow = -1;               // ChanType: offset of "<-", -1 when none
  bool ellipsis = false;        // Call: f(a...)
};

struct Comment {
  int pos = 0;  // offset of the leading '/'
  std::string_view text;
};

/// Adjacent comments with no blank line (or token) between them.
struct CommentGroup {
  std::vector<Comment> list;
  int Pos() const { return list.front().pos; }
  int End() const { return list.back().pos + static_cast<int>(list.back().text.size()); }
};

/// Index into File::comments, or kNoDoc.
inline constexpr int kNoDoc = -1;

struct FuncDecl {
  int pos = 0;  // the "func" keyword
  int end = 0;  // end of the body, or of the signature when there is none
  std::string_view name;
  int namePos = 0;
  bool hasRecvList = false;        // a parenthesised receiver list was written
  int recvCount = 0;               // receivers it declares (names, or one per unnamed field)
  const Expr* recvType = nullptr;  // the first receiver's type
  bool hasBody = false;
  int doc = kNoDoc;
};

struct TypeSpec {
  std::string_view name;
  int namePos = 0;
  const Expr* type = nullptr;
  bool alias = false;
  bool generic = false;
  int doc = kNoDoc;
  bool IsInterface() const { return type && type->kind == Node::InterfaceType; }
  int TypeEnd() const { return type ? type->end : namePos; }
};

struct ValueSpec {
  std::vector<std::string_view> names;
  std::vector<int> namePos;
  int end = 0;  // end of the last value, else of the type, else of the last name
  bool typed = false;
  int values = 0;  // number of values written after "="
  int doc = kNoDoc;
};

struct ImportSpec {
  std::string_view name;  // "", ".", "_" or an identifier
  std::string_view path;  // the literal as written, quotes included
  int pos = 0;
  int doc = kNoDoc;
};

struct GenDecl {
  Tok keyword = Tok::Illegal;  // Import, Const, Var or Type
  int pos = 0;
  int end = 0;
  bool parenthesized = false;
  int doc = kNoDoc;
  std::vector<ImportSpec> imports;
  std::vector<TypeSpec> types;
  std::vector<ValueSpec> values;
};

struct Decl {
  bool isFunc = false;
  FuncDecl func;  // when isFunc
  GenDecl gen;    // otherwise
};

/// A parsed file. Owns its nodes and a copy of the source they point into; movable, not
/// copyable.
struct File {
  std::string name;
  std::string src;
  std::string_view packageName;
  int packagePos = 0;
  int doc = kNoDoc;
  std::vector<Decl> decls;
  std::vector<CommentGroup> comments;
  std::vector<int> lineStarts;  // offset of the first byte of each line
  std::deque<Expr> nodes;

  File() = default;
  File(File&&) = default;
  File& operator=(File&&) = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  /// 1-based line of a byte offset.
  int Line(int offset) const;
  /// 1-based byte column of a byte offset.
  int Column(int offset) const;
  const CommentGroup* Doc(int index) const {
    return index == kNoDoc ? nullptr : &comments[static_cast<size_t>(index)];
  }
};

}  // namespace tarnwick::goparse
