// Writes of the file tools against a workspace whose links change under them, and paths
// that no file can have.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
using tarnwick::testing::Attempt;
using tarnwick::testing::ExpectRaced;
using tarnwick::testing::LinkFlipper;
using tarnwick::testing::RaceTally;
using tarnwick::testing::RaceWrites;
using tarnwick::testing::Refused;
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

// A call of a writing tool classified: the refusal of a write that leads out is the one
// confine gives for the path.
Attempt Classify(const testing::Outcome& out, const RaceSpace& s, const std::string& rel) {
  if (out.ok()) return {Attempt::kWritten, ""};
  return Refused(out.err, out.err == outsideError(s.roots, s.w + "/" + rel).message());
}

// Puts a file with content into the folder open as dir; false when it cannot.
bool PutAt(const fileutil::OwnedFd& dir, const std::string& name, std::string_view content) {
  fileutil::OwnedFd fd(
      ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  return fd &&
         ::write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
}

// The link d flips between a folder inside and one outside while write_file writes
// d/xN.txt: each write lands in the folder inside, none outside.
TEST_P(ConfinedRaceTest, WriteFileThroughAFlippingLinkStaysInside) {
  RaceSpace s;
  std::string in = s.tree.mkdir("W/in");
  auto write = NewWriteFile(s.roots, s.w);
  int next = 0;
  RaceTally t;
  {
    LinkFlipper flip(LinkFlipper::Mode::kRetarget, s.w + "/d", in, s.o);
    t = RaceWrites(flip, 3000, [&] {
      std::string rel = "d/x" + std::to_string(next) + ".txt";
      Attempt a = Classify(Call(*write, {{"path", rel}, {"content", "x"}}), s, rel);
      next += a.kind == Attempt::kWritten;
      return a;
    });
  }
  ExpectRaced(t, "write_file");
  EXPECT_TRUE(TreeNames(s.o).empty())
      << TreeNames(s.o).size() << " files outside, first " << TreeNames(s.o).front();
  EXPECT_EQ(static_cast<long>(TreeNames(in).size()), t.written);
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
  for (const auto& c : cases) {
    RaceSpace s;
    s.tree.mkdir("W/d");
    ASSERT_EQ(::symlink(s.o.c_str(), (s.w + "/e").c_str()), 0);
    // The folder inside is reached by its descriptor whatever its name is at the moment.
    fileutil::OwnedFd in(::open((s.w + "/d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    fileutil::OwnedFd out(::open(s.o.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(in && out);
    // Each target is put inside and, with the same content, outside, so that an edit
    // led out finds its text there too. A success moves on to a fresh name.
    std::vector<std::string> made;
    std::string rel;
    auto fresh = [&] {
      std::string name = "f" + std::to_string(made.size()) + c.ext;
      EXPECT_TRUE(PutAt(in, name, c.content) && PutAt(out, name, c.content)) << name;
      made.push_back(name);
      rel = "d/" + name;
    };
    fresh();
    auto tool = c.make(s.roots, s.w);
    RaceTally t;
    {
      LinkFlipper flip(LinkFlipper::Mode::kExchange, s.w + "/d", s.w + "/e");
      t = RaceWrites(flip, 300, [&] {
        json args = c.args;
        args["path"] = rel;
        Attempt a = Classify(Call(*tool, args), s, rel);
        if (a.kind == Attempt::kWritten) fresh();
        return a;
      });
    }
    ExpectRaced(t, c.tool);
    std::sort(made.begin(), made.end());
    EXPECT_EQ(TreeNames(s.o), made) << c.tool;
    int changed = 0;
    for (const auto& name : made) changed += TempTree::read(s.o + "/" + name) != c.content;
    EXPECT_EQ(changed, 0) << c.tool << ": files outside changed";
    std::string inside = std::filesystem::is_symlink(s.w + "/d") ? s.w + "/e" : s.w + "/d";
    int written = 0;
    for (const auto& name : made) written += TempTree::read(inside + "/" + name) != c.content;
    EXPECT_EQ(written, t.written) << c.tool << ": files changed inside";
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
