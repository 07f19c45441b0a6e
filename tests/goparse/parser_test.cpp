/*
 * Tests the Go source parser through ParseSource and ParseFile. parseError reduces a parse to its
 * error text, empty on success, so table cases can compare whole messages, including their
 * file:line:column prefix. One table holds sources that must parse, and another pairs rejected
 * sources with the exact message each must give. A nesting test checks the depth limit on
 * 100000-deep input. A sample with numbered lines is parsed to check declaration order, byte
 * offsets, line and column lookup and which comments attach as doc comments. Last, ParseFile is
 * tried on a regular file, a missing path, a directory and a size limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "goparse/goparse.h"
#include "support/temp_tree.h"

namespace tarnwick::goparse {
namespace {

using tarnwick::testing::TempTree;

// A failed parse yields its error's message, so "" means a clean parse and any other text is a
// failure. The name "f.go" is why every expected message in RefusesWhatGoRefuses starts with
// "f.go:".
std::string parseError(std::string src) {
  auto f = ParseSource("f.go", std::move(src));
  return f ? "" : f.error().message();
}

TEST(GoParser, AcceptsTheWholeGrammar) {
  // Adjacent string literals join, so some entries span several lines. The cases include ambiguous
  // bracket forms such as `type A [N]int` against `type D[P *Q,] struct{}`, a leading UTF-8 byte
  // order mark, and a block comment spanning lines that ends the statement before `y := 2`, as a
  // newline would.
  const char* cases[] = {
      "package p",
      "package p\nimport \"fmt\"\nimport (\n\tf \"fmt\"\n\t. \"os\"\n\t_ \"net\"\n)\n",
      "package p\nfunc (r *T) M() {}\nfunc (T) N()\nfunc (r T[K]) O() {}\nfunc (*T[K, V]) P() {}\n",
      "package p\nfunc F[T any, U ~int | ~string](x T, y ...U) (r T, err error) { return }\n",
      "package p\ntype A [N]int\ntype B[T any] []T\ntype C [N * M]int\ntype D[P *Q,] struct{}\n"
      "type E[P *Q | R] int\ntype F[P (Q)] int\ntype G [P(Q)]int\ntype H = map[string]int\n"
      "type I[T any] = T\n",
      "package p\nconst (\n\tA = iota\n\tB\n\tC, D = 1, 2\n)\nvar x, y int\nvar z = 1\n",
      "package p\ntype S struct {\n\ta, b int `tag`\n\t*T\n\tpkg.U\n\tV[int]\n\tW [4]int\n\tX "
      "[]int\n}\n",
      "package p\ntype I interface {\n\tM(x int) string\n\tJ\n\t~int | ~float64\n\tpkg.K[int]\n"
      "\tinterface{ N() }\n}\n",
      "package p\nvar c1 chan int; var c2 <-chan int; var c3 chan<- int; var c4 chan<- <-chan "
      "int\n",
      "package p\nvar f func(int, string) (bool, error)\nvar g = func(x int) int { return x }\n",
      "package p\nfunc f() {\n\tif x := (T{}); x.ok {}\n\tfor _, v := range []int{1} { _ = v }\n"
      "\tfor range ch {}\n\tfor i := 0; i < 3; i++ {}\n\tfor {}\n\tswitch x := y.(type) {\n"
      "\tcase int, string:\n\tdefault:\n\t}\n\tswitch { case a: fallthrough; case b: }\n"
      "\tselect {\n\tcase v, ok := <-ch:\n\tcase ch <- 1:\n\tdefault:\n\t}\n"
      "L:\n\tfor { break L }\n\tgoto L\n\tgo f()\n\tdefer g()\n\tx := G[int](1)\n"
      "\ty := m[k]\n\tz := s[1:2:3]\n\tvar w = struct{ a int }{1}\n\t_ = &T{a: [...]int{1, 2}}\n"
      "\tch <- <-ch\n\tx++\n\ty -= 2\n\t_ = x.(fmt.Stringer)\n\t{ }\n\t;\n}\n",
      "package p\nfunc f() { if v := (T{}); v.a {} else if b {} else {} }\n",
      "package p\nvar _ = []struct{ x int }{{1}, {x: 2}}\nvar _ = map[K]V{{1, 2}: {3}}\n",
      "\xEF\xBB\xBFpackage p\n",
      "package p\nfunc f() { x := 1 /* spans\nlines */ y := 2; _ = x; _ = y }\n",
  };
  // Streaming the source into the failure message shows which case broke.
  for (const char* src : cases) EXPECT_EQ(parseError(src), "") << src;
}

TEST(GoParser, RefusesWhatGoRefuses) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"", "f.go:1:1: expected 'package', found 'EOF'"},
      {"package p\nfunc f() { x := }\n", "f.go:2:17: expected operand, found '}'"},
      {"package p\nvar x\n", "f.go:2:5: missing variable type or initialization"},
      {"package p\nconst c int\n", "f.go:2:7: missing constant value"},
      {"package p\nfunc f() { if x {} else for {} }\n",
       "f.go:2:25: expected if statement or block, found 'for'"},
      {"package p\nfunc f() { if x := T{}; x {} }\n",
       "f.go:2:15: expected boolean expression, found assignment (missing parentheses around "
       "composite literal?)"},
      {"package p\nfunc f() { go f }\n", "f.go:2:16: function must be invoked in go statement"},
      {"package p\nfunc f() { defer (g()) }\n",
       "f.go:2:23: function must be invoked in defer statement"},
      {"package p\nfunc f() { a.b := 1 }\n", "f.go:2:12: expected identifier on left side of :="},
      {"package p\nfunc f() { x = s[1::3] }\n", "f.go:2:19: 2nd index required in 3-index slice"},
      {"package p\nfunc f() { switch x = y.(type) {} }\n", "f.go:2:21: expected ':=', found '='"},
      {"package p\nfunc f() { for a, b, c := range x {} }\n",
       "f.go:2:22: expected at most 2 expressions"},
      {"package p\ntype T[P any int\n", "f.go:2:14: missing ',' in parameter list"},
      {"package p\nfunc F[]() {}\n", "f.go:2:8: empty type parameter list"},
      {"package p\nfunc (T) M[P any]() {}\n", "f.go:2:11: method must have no type parameters"},
      {"package p\nvar f func[T any]()\n", "f.go:2:11: function type must have no type parameters"},
      {"package p\ntype I interface{ M[T any]() }\n",
       "f.go:2:20: interface method must have no type parameters"},
      {"package p\nfunc F[T, U any, V]() {}\n", "f.go:2:18: all type parameters must be named"},
      {"package p\nfunc f(a int, string) {}\n", "f.go:2:8: mixed named and unnamed parameters"},
      {"package p\nimport \"a b\"\n", "f.go:2:8: invalid import path: \"a b\""},
      {"package p\nfunc f()\n{}\n", "f.go:3:1: unexpected semicolon or newline before {"},
      {"package p\nfunc f() { L: }\nfunc g() { x.y: }\n", "f.go:3:15: illegal label declaration"},
      {"package p\nvar x = a = b\n", "f.go:2:11: expected '==', found '='"},
      {"package p\nvar x = []int{1,\n2\n}\n",
       "f.go:3:2: missing ',' before newline in composite literal"},
      {"package p\nvar x = [...]int\n", "f.go:2:9: expected expression"},
      {"package p\nvar x = T([...]int)\n", "f.go:2:12: expected array length, found '...'"},
      {"package p\nvar x = (T){}\n", "f.go:2:10: cannot parenthesize type in composite literal"},
      {"package p\nvar x = <-chan<- <-chan int\n", "f.go:2:18: expected 'chan'"},
      {"package p\nvar x = <-chan<- int\n", "f.go:2:15: expected channel type"},
      {"package p\nfunc f() { ~x }\n", "f.go:2:12: expected statement, found '~'"},
      {"package p\nimport \"x\"\nfunc f() {}\nimport \"y\"\n",
       "f.go:4:1: expected declaration, found 'import'"},
      {"package p\nvar x = 1 @ 2\n", "f.go:2:11: illegal character U+0040 '@'"},
  };
  // Each case must produce exactly this one message, position included.
  for (const auto& c : cases) EXPECT_EQ(parseError(c.src), c.want) << c.src;
}

// Both inputs nest 100000 levels deep, once with parentheses and once with composite-literal
// braces after T. Only the phrase is checked, so neither the position nor the limit itself is
// pinned by the test.
TEST(GoParser, NestingIsBounded) {
  std::string deep =
      "package p\nvar x = " + std::string(100000, '(') + "1" + std::string(100000, ')') + "\n";
  EXPECT_NE(parseError(deep).find("exceeded max nesting depth"), std::string::npos);
  std::string lits = "package p\nvar x = T" + std::string(100000, '{') + std::string(100000, '}');
  EXPECT_NE(parseError(lits).find("exceeded max nesting depth"), std::string::npos);
}

constexpr const char* kSample =
    "// Package m is a sample.\n"             // 1
    "package m\n"                             // 2
    "\n"                                      // 3
    "import \"fmt\"\n"                        // 4
    "\n"                                      // 5
    "// Stray comment, then a blank line.\n"  // 6
    "\n"                                      // 7
    "func Plain() {}\n"                       // 8
    "\n"                                      // 9
    "// Doc of M,\n"                          // 10
    "// two lines.\n"                         // 11
    "func (r *T[K]) M() int {\n"              // 12
    "\treturn 1\n"                            // 13
    "} // after\n"                            // 14
    "var trailing = 1 // not a doc\n"         // 15
    "func Decl() (int, error)\n"              // 16
    "\n"                                      // 17
    "// Block doc.\n"                         // 18
    "const (\n"                               // 19
    "\t// A doc.\n"                           // 20
    "\tA, B = 1, 2\n"                         // 21
    "\tC int = 3\n"                           // 22
    ")\n"                                     // 23
    "/* Reader reads. */\n"                   // 24
    "type Reader interface{ Read() }\n";      // 25

TEST(GoParser, DeclarationsPositionsAndDocComments) {
  auto parsed = ParseSource("m.go", kSample);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const File& f = *parsed;
  // Offsets are byte positions into src with end exclusive, so text(m.end - 1, m.end) is the last
  // byte of a declaration.
  auto text = [&](int from, int to) { return f.src.substr(from, to - from); };
  auto docText = [&](int doc) {
    const CommentGroup* g = f.Doc(doc);
    return g ? text(g->Pos(), g->End()) : std::string("<none>");
  };
  EXPECT_EQ(f.packageName, "m");
  EXPECT_EQ(docText(f.doc), "// Package m is a sample.");
  ASSERT_EQ(f.decls.size(), 7u);

  const GenDecl& imp = f.decls[0].gen;
  EXPECT_EQ(imp.keyword, Tok::Import);
  ASSERT_EQ(imp.imports.size(), 1u);
  EXPECT_EQ(imp.imports[0].path, "\"fmt\"");

  const FuncDecl& plain = f.decls[1].func;
  EXPECT_TRUE(f.decls[1].isFunc);
  EXPECT_EQ(plain.name, "Plain");
  EXPECT_EQ(plain.doc, kNoDoc) << "a blank line ends the doc comment";
  EXPECT_FALSE(plain.hasRecvList);
  EXPECT_EQ(f.Line(plain.pos), 8);
  EXPECT_EQ(text(plain.pos, plain.end), "func Plain() {}");

  const FuncDecl& m = f.decls[2].func;
  EXPECT_EQ(m.name, "M");
  EXPECT_EQ(m.recvCount, 1);
  ASSERT_NE(m.recvType, nullptr);
  EXPECT_EQ(m.recvType->kind, Node::Star);
  EXPECT_EQ(m.recvType->x->kind, Node::Index);
  // The text is sliced straight from src between the group's Pos and End, so the two comments
  // appear joined by the newline that separates them.
  EXPECT_EQ(docText(m.doc), "// Doc of M,\n// two lines.");
  EXPECT_EQ(f.Line(f.Doc(m.doc)->Pos()), 10);
  EXPECT_EQ(f.Line(m.end), 14);
  EXPECT_EQ(text(m.end - 1, m.end), "}");

  const GenDecl& trailing = f.decls[3].gen;
  EXPECT_EQ(trailing.keyword, Tok::Var);
  EXPECT_EQ(trailing.doc, kNoDoc);
  ASSERT_EQ(trailing.values.size(), 1u);
  // The spec's extent runs from its first name to the end of its value. The "// not a doc" that
  // trails it is therefore excluded.
  EXPECT_EQ(text(trailing.values[0].namePos[0], trailing.values[0].end), "trailing = 1");

  const FuncDecl& decl = f.decls[4].func;
  EXPECT_EQ(decl.name, "Decl");
  EXPECT_EQ(decl.doc, kNoDoc) << "a comment that trails code is no doc comment";
  EXPECT_FALSE(decl.hasBody);
  // Without a body, the declaration ends after the result list.
  EXPECT_EQ(text(decl.pos, decl.end), "func Decl() (int, error)");

  const GenDecl& consts = f.decls[5].gen;
  // In a parenthesized group, the comment before `const (` belongs to the GenDecl. The comment
  // inside the group belongs to the first spec alone, so C gets none.
  EXPECT_TRUE(consts.parenthesized);
  EXPECT_EQ(docText(consts.doc), "// Block doc.");
  ASSERT_EQ(consts.values.size(), 2u);
  EXPECT_EQ(docText(consts.values[0].doc), "// A doc.");
  EXPECT_EQ(consts.values[0].names, (std::vector<std::string_view>{"A", "B"}));
  // A spec with a type spans from the name through the type to the value.
  EXPECT_EQ(text(consts.values[0].namePos[0], consts.values[0].end), "A, B = 1, 2");
  EXPECT_EQ(text(consts.values[1].namePos[0], consts.values[1].end), "C int = 3");
  EXPECT_EQ(consts.values[1].doc, kNoDoc);

  const GenDecl& types = f.decls[6].gen;
  ASSERT_EQ(types.types.size(), 1u);
  const TypeSpec& reader = types.types[0];
  EXPECT_TRUE(reader.IsInterface());
  EXPECT_EQ(docText(types.doc), "/* Reader reads. */");
  EXPECT_EQ(text(reader.namePos, reader.TypeEnd()), "Reader interface{ Read() }");
  EXPECT_EQ(f.Line(reader.namePos), 25);
  // "type " takes 5 bytes, so the name starts at column 6.
  EXPECT_EQ(f.Column(reader.namePos), 6);
}

TEST(GoParser, ParseFileReadsRegularFilesOnly) {
  TempTree t;
  std::string good = t.write("a.go", "package a\n");
  auto parsed = ParseFile(good);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The parsed file's name is the path exactly as passed.
  EXPECT_EQ(parsed->name, good);
  auto missing = ParseFile(t.path("none.go"));
  ASSERT_FALSE(missing);
  // The error names the path that could not be read.
  EXPECT_NE(missing.error().message().find("none.go"), std::string::npos);
  // A directory is refused even when its name ends in ".go".
  auto dir = ParseFile(t.mkdir("d.go"));
  EXPECT_FALSE(dir);
  // The second argument is a byte limit. The file holds 10 + 100 = 110 bytes, which exceeds 50.
  auto big = ParseFile(t.write("big.go", "package a\n" + std::string(100, '\n')), 50);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("larger than 50 bytes"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::goparse
