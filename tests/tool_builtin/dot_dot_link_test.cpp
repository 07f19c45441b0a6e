// A ".." after a symbolic link: the writers change the file the kernel reaches through the
// spelling (the one they read and preview), never the file the text names once ".." is
// removed lexically.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_tree.h"
#include "tool/builtin/builtin.h"
#include "tool/builtin/paths.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::TempTree;
using testing::Call;
using testing::PreviewedCall;
using json = nlohmann::json;

// T/proj/conf is a link to T/elsewhere/real; T/elsewhere/conf is a plain folder. So
// "proj/conf/../x" reaches T/elsewhere/x, while its lexical reading is T/proj/x.
struct LinkedTree {
  TempTree tree;
  std::string proj = tree.mkdir("proj");
  std::string elsewhere = tree.mkdir("elsewhere");
  LinkedTree() {
    tree.mkdir("elsewhere/real");
    tree.mkdir("elsewhere/conf");
    EXPECT_EQ(::symlink("../elsewhere/real", tree.path("proj/conf").c_str()), 0);
  }
};

struct Spelling {
  std::string rel;       // below proj
  std::string physical;  // below T: what the kernel reaches
  std::string lexical;   // below T: what lexical cleaning names
};

const std::vector<Spelling> kSpellings = {
    {"conf/../t.txt", "elsewhere/t.txt", "proj/t.txt"},
    {"conf/../conf/t.txt", "elsewhere/conf/t.txt", "elsewhere/real/t.txt"},
    {"conf/./../conf/../t.txt", "elsewhere/t.txt", "proj/t.txt"},
    {"conf/../real/../conf/t.txt", "elsewhere/conf/t.txt", "elsewhere/real/t.txt"},
};

struct WriterCase {
  std::string name;
  std::function<std::shared_ptr<Tool>(std::vector<std::string>, std::string)> make;
  std::function<json(const std::string& path)> args;
  std::string expected;  // the physical file's text after the call
};

const std::vector<WriterCase> kWriterCases = {
    {"write_file", [](auto r, auto w) { return NewWriteFile(r, w); },
     [](const std::string& p) { return json{{"path", p}, {"content", "new\n"}}; }, "new\n"},
    {"edit_file", [](auto r, auto w) { return NewEditFile(r, w); },
     [](const std::string& p) {
       return json{{"path", p}, {"old_string", "physical"}, {"new_string", "edited"}};
     },
     "edited\nkeep\n"},
    {"multi_edit", [](auto r, auto w) { return NewMultiEdit(r, w); },
     [](const std::string& p) {
       return json{{"path", p},
                   {"edits", json::array({{{"old_string", "physical"}, {"new_string", "m"}}})}};
     },
     "m\nkeep\n"},
    {"delete_range", [](auto r, auto w) { return NewDeleteRange(r, w); },
     [](const std::string& p) {
       return json{{"path", p}, {"start_anchor", "physical"}, {"end_anchor", "physical"}};
     },
     "keep\n"},
};

// Relative and absolute spellings, confined to the whole tree or unconfined: the file the
// kernel reaches is edited, the lexically named one keeps its bytes.
TEST(DotDotAfterLink, WritersChangeTheFileTheKernelReaches) {
  for (const auto& wr : kWriterCases) {
    for (const auto& sp : kSpellings) {
      for (bool absolute : {false, true}) {
        for (bool confined : {true, false}) {
          SCOPED_TRACE(wr.name + " " + sp.rel + (absolute ? " absolute" : " relative") +
                       (confined ? " confined" : " unconfined"));
          LinkedTree t;
          std::string phys = t.tree.write(sp.physical, "physical\nkeep\n");
          std::string lex = t.tree.write(sp.lexical, "lexical\nkeep\n");
          auto roots = confined ? realRoots({t.tree.root()}) : std::vector<std::string>{};
          auto tool = wr.make(roots, t.proj);
          std::string arg = absolute ? t.proj + "/" + sp.rel : sp.rel;
          auto o = PreviewedCall(*tool, wr.args(arg), phys);
          EXPECT_TRUE(o.ok()) << o.err;
          EXPECT_EQ(TempTree::read(phys), wr.expected);
          EXPECT_EQ(TempTree::read(lex), "lexical\nkeep\n");
        }
      }
    }
  }
}

// Confined to proj, the file the kernel reaches lies outside: the call is refused and
// neither file changes, whichever file the lexical reading names.
TEST(DotDotAfterLink, OutsideTheRootIsRefusedAndNothingIsWritten) {
  for (const auto& wr : kWriterCases) {
    for (const auto& sp : kSpellings) {
      SCOPED_TRACE(wr.name + " " + sp.rel);
      LinkedTree t;
      std::string phys = t.tree.write(sp.physical, "physical\nkeep\n");
      std::string lex = t.tree.write(sp.lexical, "lexical\nkeep\n");
      auto tool = wr.make(realRoots({t.proj}), t.proj);
      auto o = Call(*tool, wr.args(sp.rel));
      EXPECT_NE(o.err.find("is outside the workspace"), std::string::npos) << o.err;
      EXPECT_EQ(TempTree::read(phys), "physical\nkeep\n");
      EXPECT_EQ(TempTree::read(lex), "lexical\nkeep\n");
    }
  }
}

// A ".." with no link before it keeps its lexical meaning, and a new file's missing
// folders before ".." are still made as before.
TEST(DotDotAfterLink, WithoutALinkDotDotStaysLexical) {
  LinkedTree t;
  std::string p = t.tree.write("proj/a/f.txt", "physical\n");
  auto edit = NewEditFile(realRoots({t.proj}), t.proj);
  auto o = Call(*edit, {{"path", "a/../a/f.txt"}, {"old_string", "physical"},
                        {"new_string", "x"}});
  EXPECT_TRUE(o.ok()) << o.err;
  EXPECT_EQ(o.out, "edited " + p);
  EXPECT_EQ(TempTree::read(p), "x\n");
  auto write = NewWriteFile(realRoots({t.proj}), t.proj);
  o = Call(*write, {{"path", "new/../made.txt"}, {"content", "y"}});
  EXPECT_TRUE(o.ok()) << o.err;
  EXPECT_EQ(TempTree::read(t.proj + "/made.txt"), "y");
}

}  // namespace
}  // namespace tarnwick::tool::builtin
