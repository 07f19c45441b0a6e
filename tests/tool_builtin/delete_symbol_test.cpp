/*
 * Exercises the delete_symbol tool, which removes one top-level Go declaration chosen by name,
 * with optional kind and parent filters. Table cases cover doc comments, const and var blocks,
 * method receivers, refusals and argument errors, and each checks the exact error and the file
 * bytes afterwards. Other tests cover the preview texts, confinement, and the preservation of mode
 * and symlinks. The last test deletes every singly declared name from a sample of Go standard
 * library sources, one copy per name, and then runs gofmt once over all the results to check that
 * each still parses.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "diff/diff.h"
#include "goparse/goparse.h"
#include "tool/builtin/builtin.h"
#include "tool/builtin/paths.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::TempTree;
using testing::Call;
using testing::PreviewedCall;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Two receiver types, each with a method Close and a doc comment before it; the method on B ends
// the file, so deleting it exercises removal at the end.
constexpr const char* kCloseFile =
    "package m\n\ntype A struct{}\ntype B struct{}\n\n// Close closes A.\nfunc (a A) Close() {}\n"
    "\n// Close closes B.\nfunc (b *B) Close() {}\n";

TEST(DeleteSymbolTest, TwoMethodsOfOneName) {
  TempTree t;
  std::string p = t.write("m.go", kCloseFile);
  auto tool = NewDeleteSymbol({}, t.root());

  auto o = PreviewedCall(*tool, {{"path", "m.go"}, {"name", "Close"}}, p);
  // Without a parent both matches are listed, with their line numbers and receiver base types, and
  // the file stays unchanged.
  EXPECT_EQ(o.err,
            "Multiple matches for \"Close\" — disambiguate with kind/parent:\n"
            "  line 7: method Close (on A)\n  line 10: method Close (on B)\n");
  EXPECT_EQ(TempTree::read(p), kCloseFile);

  // A parent of B selects the pointer-receiver method, so the star in *B is not part of the parent
  // name.
  o = PreviewedCall(*tool, {{"path", "m.go"}, {"name", "Close"}, {"parent", "B"}}, p);
  ASSERT_TRUE(o.ok()) << o.err;
  // The doc comment goes with the method, while the blank line before it stays, so the file now
  // ends in two line feeds.
  std::string after =
      "package m\n\ntype A struct{}\ntype B struct{}\n\n// Close closes A.\nfunc (a A) Close() "
      "{}\n\n";
  EXPECT_EQ(TempTree::read(p), after);
  EXPECT_TRUE(TempTree::read(p).ends_with("func (a A) Close() {}\n\n"));
  EXPECT_EQ(o.out, diff::Build(p, kCloseFile, after, diff::kKindModify).Diff);
  // The doc line and the func line must appear as consecutive removed lines in the diff.
  EXPECT_NE(o.out.find("-// Close closes B.\n-func (b *B) Close() {}\n"), std::string::npos)
      << o.out;
}

TEST(DeleteSymbolTest, SyntaxErrorLeavesTheFile) {
  TempTree t;
  std::string src = "package m\n\nfunc f() { x := }\n";
  std::string p = t.write("m.go", src);
  // The tool is built with no arguments and given an absolute path; a parse error must name the
  // file and a line:column position and leave the source untouched.
  auto o = Call(*NewDeleteSymbol(), {{"path", p}, {"name", "f"}});
  EXPECT_TRUE(o.err.starts_with("parse " + p + ": ")) << o.err;
  EXPECT_NE(o.err.find("3:17: expected operand"), std::string::npos) << o.err;
  EXPECT_EQ(TempTree::read(p), src);
}

TEST(DeleteSymbolTest, Cases) {
  // A row names the test, the file to write, its content, the tool arguments, the file expected
  // afterwards and the exact error, which is empty for success.
  struct Case {
    const char* name;
    const char* file;  // written as the file named in args' path ("f.go" when absent)
    std::string content;
    json args;
    std::string after;  // the file afterwards ("" = unchanged)
    std::string err;    // {} stands for the resolved path
  } cases[] = {
      {"an interface is no type for the kind filter",
       "f.go",
       "package m\n\ntype Reader interface{ Read() }\n",
       {{"name", "Reader"}, {"kind", "type"}},
       "",
       "symbol \"Reader\" with kind \"type\" not found"},
      {"an interface by its own kind",
       "f.go",
       "package m\n\n// Reader reads.\ntype Reader interface{ Read() }\n\nvar x int\n",
       {{"name", "Reader"}, {"kind", "interface"}},
       "package m\n\n\nvar x int\n",
       ""},
      {"a comment before a blank line is no doc comment and stays",
       "f.go",
       "package m\n\n// Not a doc.\n\n// F does.\nfunc F() {\n}\n\nfunc G() {}\n",
       {{"name", "F"}},
       "package m\n\n// Not a doc.\n\n\nfunc G() {}\n",
       ""},
      {"an unparenthesised type goes with its keyword line and doc",
       "f.go",
       "package m\n\n// T is.\ntype T struct {\n\tA int\n}\n\nfunc f() {}\n",
       {{"name", "T"}},
       "package m\n\n\nfunc f() {}\n",
       ""},
      {"one entry of a const block",
       "f.go",
       "package m\n\n// Block.\nconst (\n\t// A doc.\n\tA = 1\n\tB = 2\n)\n",
       {{"name", "A"}},
       "package m\n\n// Block.\nconst (\n\tB = 2\n)\n",
       ""},
      {"a two-name var is refused with both names",
       "f.go",
       "package m\n\nvar a, b = 1, 2\n",
       {{"name", "b"}},
       "",
       "var \"b\" is declared in a multi-name var spec with a, b; delete_symbol refuses to remove "
       "it because that would also delete sibling symbols"},
      {"a constant whose value the next ones repeat",
       "f.go",
       "package m\n\nconst (\n\tA T = iota\n\tB\n\tC\n\tD = 7\n)\n",
       {{"name", "A"}},
       "",
       "const \"A\" gives the implicit value of B, C; delete_symbol refuses to remove it because "
       "that would change or break those constants"},
      {"a constant that repeats another's value",
       "f.go",
       "package m\n\nconst (\n\tA = iota\n\tB\n\tC\n)\n",
       {{"name", "C"}},
       "package m\n\nconst (\n\tA = iota\n\tB\n)\n",
       ""},
      {"a var declared alone",
       "f.go",
       "package m\n\n// V doc.\nvar v = 1\nvar w = 2\n",
       {{"name", "v"}},
       "package m\n\nvar w = 2\n",
       ""},
      {"two init functions cannot be told apart",
       "f.go",
       "package m\n\nfunc init() {}\n\nfunc init() {}\n",
       {{"name", "init"}},
       "",
       "Multiple matches for \"init\" — disambiguate with kind/parent:\n"
       "  line 3: func init\n  line 5: func init\n"},
      {"upper-case .GO is Go",
       "X.GO",
       "package m\n\nfunc F() {}\n",
       {{"name", "F"}},
       "package m\n\n",
       ""},
      {"x.py is refused naming .py",
       "x.py",
       "def f(): pass\n",
       {{"name", "f"}},
       "",
       "delete_symbol only supports Go files — use delete_range for .py files"},
      {"no extension at all",
       "Makefile",
       "all:\n",
       {{"name", "all"}},
       "",
       "delete_symbol only supports Go files — use delete_range for  files"},
      {"unknown name",
       "f.go",
       "package m\n",
       {{"name", "Nope"}},
       "",
       "symbol \"Nope\" not found in {}"},
      {"the name is case-sensitive",
       "f.go",
       "package m\n\nfunc f() {}\n",
       {{"name", "F"}},
       "",
       "symbol \"F\" not found in {}"},
      {"no method on that parent",
       "f.go",
       "package m\n\nfunc (T) M() {}\n",
       {{"name", "M"}, {"parent", "U"}},
       "",
       "symbol \"M\" (kind=\"\" parent=\"U\") not found"},
      {"a generic receiver has no parent",
       "f.go",
       "package m\n\nfunc (l *List[T]) Len() int { return 0 }\n",
       {{"name", "Len"}, {"parent", "List"}},
       "",
       "symbol \"Len\" (kind=\"\" parent=\"List\") not found"},
      {"a method by its parent without the star",
       "f.go",
       "package m\n\nfunc (p *P) M() {}\nfunc (q Q) M() {}\n",
       {{"name", "M"}, {"kind", "method"}, {"parent", "P"}},
       "package m\n\nfunc (q Q) M() {}\n",
       ""},
      {"a func and a method of one name",
       "f.go",
       "package m\n\nfunc M() {}\nfunc (Q) M() {}\n",
       {{"name", "M"}, {"kind", "func"}},
       "package m\n\nfunc (Q) M() {}\n",
       ""},
      {"imports are no symbols",
       "f.go",
       "package m\n\nimport fmt \"fmt\"\n",
       {{"name", "fmt"}},
       "",
       "symbol \"fmt\" not found in {}"},
      {"text sharing the last line goes with it",
       "f.go",
       "package m\n\nfunc F() {\n} // end of F\nvar x = 1\n",
       {{"name", "F"}},
       "package m\n\nvar x = 1\n",
       ""},
      {"a declaration without a body",
       "f.go",
       "package m\n\n// F is in assembly.\nfunc F(x int)\n",
       {{"name", "F"}},
       "package m\n\n",
       ""},
      {"a last line without a line feed",
       "f.go",
       "package m\n\nfunc F() {}",
       {{"name", "F"}},
       "package m\n\n",
       ""},
      {"path is required",
       "f.go",
       "package m\n",
       {{"path", ""}, {"name", "F"}},
       "",
       "path is required"},
      {"name is required", "f.go", "package m\n", {{"name", ""}}, "", "name is required"},
      {"a missing file fails at parsing",
       "f.go",
       "",
       {{"path", "gone.go"}, {"name", "F"}},
       "",
       "parse {}/gone.go: open {}/gone.go: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    std::string p = t.write(c.file, c.content);
    json args = c.args;
    if (!args.contains("path")) args["path"] = c.file;
    // Outside Go files the preview's refusal is shorter; it is checked on its own.
    auto tool = NewDeleteSymbol({}, t.root());
    // Only these two file names are sent without a preview; X.GO counts as Go and still goes
    // through PreviewedCall.
    auto o = std::string_view(c.file).ends_with(".py") || std::string_view(c.file) == "Makefile"
                 ? Call(*tool, args)
                 : PreviewedCall(*tool, args, p);
    std::string want = c.err;
    // Every {} is replaced, because the missing-file message names the path twice. For that row
    // the replacement is the tree root, since the template itself appends /gone.go; every other
    // row uses p. Moving at past the inserted text keeps any braces inside the path from being
    // replaced.
    for (size_t at = want.find("{}"); at != std::string::npos; at = want.find("{}", at)) {
      std::string with = want.find("gone.go") != std::string::npos ? t.root() : p;
      want.replace(at, 2, with);
      at += with.size();
    }
    EXPECT_EQ(o.err, want);
    // An empty after means the file must keep its content; every row that expects a deletion gives
    // a non-empty after, because the package clause always remains.
    EXPECT_EQ(TempTree::read(p), c.after.empty() ? c.content : c.after);
  }
}

TEST(DeleteSymbolTest, ArgumentsAndPreviewTexts) {
  TempTree t;
  std::string py = t.write("x.py", "pass\n");
  auto tool = NewDeleteSymbol({}, t.root());
  auto* pv = dynamic_cast<Previewer*>(tool.get());
  ASSERT_NE(pv, nullptr);
  // The preview refuses a non-Go file with only the first clause of the call's message, without
  // pointing to delete_range.
  auto change = pv->Preview(json{{"path", "x.py"}, {"name", "f"}}.dump());
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().message(), "delete_symbol only supports Go files");
  // Arguments that are not a JSON object, or a name that is not a string, fail in argument
  // decoding under the invalid args prefix.
  EXPECT_TRUE(testing::CallRaw(*tool, "[1]").err.starts_with("invalid args: "));
  EXPECT_TRUE(
      testing::CallRaw(*tool, R"({"path":"f.go","name":3})").err.starts_with("invalid args: "));
  EXPECT_EQ(tool->Name(), "delete_symbol");
  EXPECT_FALSE(tool->ReadOnly());
  auto schema = json::parse(tool->Schema());
  std::vector<std::string> keys;
  for (auto& [k, v] : schema["properties"].items()) keys.push_back(k);
  EXPECT_EQ(schema["required"], json({"path", "name"}));
  EXPECT_EQ(schema["properties"]["parent"]["description"],
            "Optional parent struct name for method disambiguation");
  // Finding each quoted key in the raw schema text checks the order in which the properties are
  // written, which the parsed json object does not keep because it sorts its keys.
  EXPECT_TRUE(tool->Schema().find("\"path\"") < tool->Schema().find("\"name\"") &&
              tool->Schema().find("\"kind\"") < tool->Schema().find("\"parent\""))
      << "properties in their declared order";
}

TEST(DeleteSymbolTest, ConfinedBeforeAnythingElse) {
  TempTree t;
  std::string w = t.mkdir("w");
  std::string out = t.write("out.go", "package m\n\nfunc F() {}\n");
  // The tool is confined to w while out.go lies outside it; the refusal must come before any
  // parsing, in both the preview and the call.
  auto tool = NewDeleteSymbol(realRoots({w}), w);
  json args = {{"path", out}, {"name", "F"}};
  std::string want =
      "path \"" + out + "\" is outside the workspace (writes are confined to " + w +
      "); write inside it, or widen [sandbox] workspace_root / allow_write in tarnwick.toml";
  auto pv = dynamic_cast<Previewer*>(tool.get())->Preview(args.dump());
  ASSERT_FALSE(pv);
  EXPECT_EQ(pv.error().message(), want);
  EXPECT_EQ(Call(*tool, args).err, want);
  // out.py is never written, so the confinement refusal also comes before the Go-only check and
  // before any check that the file exists.
  EXPECT_EQ(Call(*tool, {{"path", t.path("out.py")}, {"name", "F"}}).err,
            "path \"" + t.path("out.py") + "\" is outside the workspace (writes are confined to " +
                w +
                "); write inside it, or widen [sandbox] workspace_root / allow_write in "
                "tarnwick.toml");
  EXPECT_EQ(TempTree::read(out), "package m\n\nfunc F() {}\n");
}

// The rewrite keeps what an in-place write keeps and never truncates on failure.
TEST(DeleteSymbolTest, RewriteKeepsModeAndLinks) {
  TempTree t;
  std::string real = t.write("real/f.go", "package m\n\nfunc F() {}\nfunc G() {}\n");
  // A non-default mode on the target shows whether the rewrite keeps its permission bits.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  std::string link = t.path("link.go");
  fs::create_symlink(real, link);
  // Deleting through the link must change the link's target and leave the link itself a symlink.
  auto o = Call(*NewDeleteSymbol(), {{"path", link}, {"name", "F"}});
  ASSERT_TRUE(o.ok()) << o.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(TempTree::read(real), "package m\n\nfunc G() {}\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Root is not held back by folder permissions, so the refusal half runs only for other users.
  if (::geteuid() != 0) {
    // With the folder read and execute only, the still-writable file can be changed only in place,
    // so the expected failure shows that the rewrite needs a new entry in the folder; the error
    // carries the write prefix and the file keeps its bytes.
    ASSERT_EQ(::chmod(t.path("real").c_str(), 0500), 0);
    auto refused = Call(*NewDeleteSymbol(), {{"path", real}, {"name", "G"}});
    EXPECT_TRUE(refused.err.starts_with("write " + real + ": ")) << refused.err;
    EXPECT_EQ(TempTree::read(real), "package m\n\nfunc G() {}\n");
  }
}

// ---- deleting from real code

constexpr const char* kGoSrc = "/usr/lib/go-1.19/src";
// Source files relative to kGoSrc; each must yield more than three unique names.
const char* kSample[] = {
    "bufio/scan.go",          "strings/builder.go",   "sort/sort.go",
    "errors/wrap.go",         "path/match.go",        "io/pipe.go",
    "container/list/list.go", "unicode/utf8/utf8.go", "net/http/cookie.go",
    "encoding/csv/reader.go",
};

// Looks gofmt up through the shell; an exit status of zero means it was found on PATH.
bool haveGofmt() { return std::system("command -v gofmt >/dev/null 2>&1") == 0; }

// The names declared exactly once at top level, each in an entry of its own.
std::vector<std::string> uniqueNames(const goparse::File& f) {
  // count tallies every top-level name from funcs and methods, type specs and value specs, so two
  // methods named Close count 2. shared marks names from specs with several names, such as var a,
  // b, so neither a nor b is returned. The blank identifier is skipped, and the std::map keeps the
  // result sorted.
  std::map<std::string, int> count;
  std::set<std::string> shared;
  for (const auto& d : f.decls) {
    if (d.isFunc) {
      ++count[std::string(d.func.name)];
      continue;
    }
    for (const auto& ts : d.gen.types) ++count[std::string(ts.name)];
    for (const auto& vs : d.gen.values) {
      for (auto n : vs.names) {
        ++count[std::string(n)];
        if (vs.names.size() > 1) shared.insert(std::string(n));
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, n] : count) {
    if (n == 1 && !shared.count(name) && name != "_") out.push_back(name);
  }
  return out;
}

// The files under dir that `gofmt -e` refuses, from one run over the tree.
std::set<std::string> gofmtRejects(const std::string& dir) {
  // gofmt's error stream goes to a file next to dir, named dir plus .err; with -l and standard
  // output discarded, only error lines remain.
  std::string errFile = dir + ".err";
  std::string cmd = "gofmt -e -l '" + dir + "' >/dev/null 2>'" + errFile + "'";
  (void)std::system(cmd.c_str());
  std::set<std::string> rejected;
  std::istringstream lines(TempTree::read(errFile));
  for (std::string line; std::getline(lines, line);) {
    // Each error line starts with the file path followed by :line:col:, so the text up to and
    // including .go is the path; ".../0007.go:12:3: expected ..." yields ".../0007.go".
    size_t go = line.find(".go:");
    if (go != std::string::npos) rejected.insert(line.substr(0, go + 3));
  }
  return rejected;
}

// Inserts a carriage return before every line feed; text that already holds CRLF would get a
// second one.
std::string toCRLF(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(DeleteSymbolTest, DeletingFromStandardLibraryFiles) {
  if (!haveGofmt() || !fs::exists(kGoSrc)) GTEST_SKIP() << "gofmt or Go sources missing";
  TempTree t;
  struct Done {
    std::string path, name, bytes;
  };
  std::vector<Done> done;
  int n = 0;
  int refused = 0;  // constants whose values later ones repeat
  for (const char* rel : kSample) {
    std::string src = TempTree::read(std::string(kGoSrc) + "/" + rel);
    auto parsed = goparse::ParseSource(rel, src);
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto names = uniqueNames(*parsed);
    ASSERT_GT(names.size(), 3u) << rel;
    for (const auto& name : names) {
      // Each name gets its own fresh copy of the source, numbered out/0000.go, out/0001.go and so
      // on, so every deletion starts from the unchanged file and all the results share one folder
      // for gofmt.
      std::string p = t.write(fmt::format("out/{:04}.go", n++), src);
      auto o = Call(*NewDeleteSymbol(), {{"path", p}, {"name", name}});
      // Refusing a constant whose implicit value later constants repeat is allowed, but the copy
      // must then stay unchanged; any other error fails the test.
      if (o.err.starts_with("const \"" + name + "\" gives the implicit value of ")) {
        EXPECT_EQ(TempTree::read(p), src);
        ++refused;
        continue;
      }
      ASSERT_TRUE(o.ok()) << rel << " " << name << ": " << o.err;
      // A second call on the same copy must report the name as not found, so the declaration is
      // gone and no other declaration of that name remains.
      EXPECT_EQ(Call(*NewDeleteSymbol(), {{"path", p}, {"name", name}}).err,
                "symbol \"" + name + "\" not found in " + p)
          << rel << " still declares " << name;
      done.push_back({p, name, ""});
    }
  }
  // A CRLF copy with a byte-order mark keeps both.
  std::string src = TempTree::read(std::string(kGoSrc) + "/strings/builder.go");
  std::string marked = "\xEF\xBB\xBF" + toCRLF(src);
  std::string p = t.write("out/crlf_bom.go", marked);
  // kind type limits the search to the type declaration of Builder.
  auto o = Call(*NewDeleteSymbol(), {{"path", p}, {"name", "Builder"}, {"kind", "type"}});
  ASSERT_TRUE(o.ok()) << o.err;
  std::string after = TempTree::read(p);
  EXPECT_TRUE(
      after.starts_with("\xEF\xBB\xBF"
                        "// Copyright"));
  EXPECT_LT(after.size(), marked.size());
  size_t lf = 0, crlf = 0;
  // Counts line feeds and those preceded by a carriage return; equal counts mean the deletion
  // introduced no bare LF.
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == '\n') {
      ++lf;
      if (i > 0 && after[i - 1] == '\r') ++crlf;
    }
  }
  EXPECT_EQ(lf, crlf) << "every line still ends in CRLF";
  EXPECT_EQ(after.find("type Builder struct"), std::string::npos);

  // One gofmt pass over the whole out folder, including the CRLF copy with the mark, checks that
  // every edited file still parses.
  auto rejected = gofmtRejects(t.path("out"));
  // gtest evaluates the streamed message only when the check fails, so the first rejected file is
  // read only when the set is non-empty.
  EXPECT_TRUE(rejected.empty()) << *rejected.begin();
  // More than 100 successful deletions across the sample.
  EXPECT_GT(done.size(), 100u);
  EXPECT_EQ(refused, 2) << "sort.go's unknownHint and cookie.go's SameSiteDefaultMode";
}

}  // namespace
}  // namespace tarnwick::tool::builtin
