// Writes of the file tools against a workspace whose links change under them, and paths
// that no file can have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fileutil/beneath.h"
#include "support/link_flipper.h"
#include "tool/builtin/builtin.h"
#include "tool/builtin/paths.h"
#include "tool/builtin/search.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using json = nlohmann::json;
using tarnwick::testing::LinkFlipper;
using tarnwick::testing::TempTree;
using tarnwick::testing::TreeNames;
using testing::Call;

// W is the workspace the writers are confined to, O a folder beside it.
struct RaceSpace {
  TempTree tree;
  std::string w = tree.mkdir("W");
  std::string o = tree.mkdir("O");
  std::vector<std::string> roots = realRoots({w});
};

class ConfinedRaceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { fileutil::SetKernelBeneath(GetParam()); }
  void TearDown() override { fileutil::SetKernelBeneath(true); }
};

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, ConfinedRaceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Kernel" : "Walk"; });

// The link d flips between a folder inside and one outside while write_file writes
// d/xN.txt: each write lands in the folder inside, none outside.
TEST_P(ConfinedRaceTest, WriteFileThroughAFlippingLinkStaysInside) {
  RaceSpace s;
  std::string in = s.tree.mkdir("W/in");
  auto write = NewWriteFile(s.roots, s.w);
  int ok = 0;
  {
    LinkFlipper flip(LinkFlipper::Mode::kRetarget, s.w + "/d", in, s.o);
    for (int i = 0; i < 3000; ++i) {
      std::string name = "d/x" + std::to_string(i) + ".txt";
      auto out = Call(*write, {{"path", name}, {"content", "x"}});
      if (out.ok()) ++ok;
    }
    EXPECT_GT(flip.stop(), 0);
  }
  EXPECT_TRUE(TreeNames(s.o).empty())
      << TreeNames(s.o).size() << " files outside, first " << TreeNames(s.o).front();
  EXPECT_GT(ok, 0);
  EXPECT_EQ(static_cast<int>(TreeNames(in).size()), ok);
}

// Each writing tool, with a folder inside trading places with a link out while it works:
// the files outside keep their content and no file is added there.
TEST_P(ConfinedRaceTest, EveryWriterStaysInsideWhileAFolderBecomesALinkOut) {
  struct Case {
    const char* tool;
    std::function<std::shared_ptr<Tool>(std::vector<std::string>, std::string)> make;
    std::string ext, content;
    json args;  // "path" is added
  } cases[] = {
      {"write_file", NewWriteFile, ".txt", "keep\n", {{"content", "gone\n"}}},
      {"edit_file",
       NewEditFile,
       ".txt",
       "keep\n",
       {{"old_string", "keep"}, {"new_string", "gone"}}},
      {"multi_edit",
       NewMultiEdit,
       ".txt",
       "keep\n",
       {{"edits", {{{"old_string", "keep"}, {"new_string", "gone"}}}}}},
      {"delete_range",
       NewDeleteRange,
       ".txt",
       "keep\nSTART\nx\nEND\n",
       {{"start_anchor", "START"}, {"end_anchor", "END"}}},
      {"delete_symbol", NewDeleteSymbol, ".go", "package m\n\nfunc F() {}\n", {{"name", "F"}}},
      {"notebook_edit",
       NewNotebookEdit,
       ".ipynb",
       R"({"cells":[{"cell_type":"markdown","metadata":{},"source":["keep"]}]})",
       {{"cell_number", 0}, {"new_source", "gone"}}},
  };
  constexpr int kFiles = 300;
  for (const auto& c : cases) {
    RaceSpace s;
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "f" + std::to_string(i) + c.ext;
      s.tree.write("W/d/" + name, c.content);
      s.tree.write("O/" + name, c.content);
    }
    ASSERT_EQ(::symlink(s.o.c_str(), (s.w + "/e").c_str()), 0);
    std::vector<std::string> before = TreeNames(s.o);
    auto tool = c.make(s.roots, s.w);
    int ok = 0;
    {
      LinkFlipper flip(LinkFlipper::Mode::kExchange, s.w + "/d", s.w + "/e");
      for (int i = 0; i < kFiles; ++i) {
        json args = c.args;
        args["path"] = "d/f" + std::to_string(i) + c.ext;
        if (Call(*tool, args).ok()) ++ok;
      }
      EXPECT_GT(flip.stop(), 0) << c.tool;
    }
    EXPECT_GT(ok, 0) << c.tool;
    EXPECT_EQ(TreeNames(s.o), before) << c.tool;
    int changed = 0;
    for (const auto& name : before) changed += TempTree::read(s.o + "/" + name) != c.content;
    EXPECT_EQ(changed, 0) << c.tool << ": files outside changed";
  }
}

// A configured root that does not exist yet is made by a write into it, as the folders
// below it are.
TEST(ConfinedWriteTest, MakesARootThatIsNotThereYet) {
  RaceSpace s;
  auto write = NewWriteFile(realRoots({s.w + "/later"}), s.w);
  auto out = Call(*write, {{"path", "later/sub/x.txt"}, {"content", "x"}});
  ASSERT_TRUE(out.ok()) << out.err;
  EXPECT_EQ(TempTree::read(s.w + "/later/sub/x.txt"), "x");
}

// A NUL byte in a path argument is refused with a clear error by every tool that takes
// one; none acts on the name the NUL would cut it to.
TEST(NulInPathTest, EveryPathTakingToolRefusesIt) {
  RaceSpace s;
  s.tree.write("W/a", "package m\n\nfunc F() {}\nkeep\n");
  auto roots = s.roots;
  struct Case {
    std::shared_ptr<Tool> tool;
    json args;
    std::string key = "path";
  } cases[] = {
      {NewReadFile(s.w), json::object()},
      {NewWriteFile(roots, s.w), {{"content", "x"}}},
      {NewEditFile(roots, s.w), {{"old_string", "keep"}, {"new_string", "gone"}}},
      {NewMultiEdit(roots, s.w), {{"edits", {{{"old_string", "keep"}, {"new_string", "gone"}}}}}},
      {NewDeleteRange(roots, s.w), {{"start_anchor", "func"}, {"end_anchor", "keep"}}},
      {NewDeleteSymbol(roots, s.w), {{"name", "F"}}},
      {NewNotebookEdit(roots, s.w), {{"cell_number", 0}, {"new_source", "x"}}},
      {NewLs(s.w), json::object()},
      {NewGlob(s.w), json::object(), "pattern"},
      {NewGrep(s.w, ""), {{"pattern", "keep"}}},
  };
  const std::string nul("a\0b.txt", 7);
  for (auto& c : cases) {
    json args = c.args;
    args[c.key] = nul;
    auto out = Call(*c.tool, args);
    EXPECT_EQ(out.err, "invalid args: " + c.key +
                           " \"a\\x00b.txt\" holds a NUL byte, which no file name can hold")
        << c.tool->Name() << " -> " << out.out;
    if (auto* pv = dynamic_cast<Previewer*>(c.tool.get())) {
      auto change = pv->Preview(args.dump());
      EXPECT_FALSE(change) << c.tool->Name();
    }
  }
  EXPECT_EQ(TempTree::read(s.w + "/a"), "package m\n\nfunc F() {}\nkeep\n");
  EXPECT_EQ(TreeNames(s.w), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace tarnwick::tool::builtin
