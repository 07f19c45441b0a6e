/*
 * Tests the file-based memory store: turning names into slugs and project directories into folder
 * names, saving memories as Markdown files with front matter, keeping MEMORY.md as a sorted index
 * with one link line per memory, listing memories back and deleting them. Each test saves into a
 * fresh TempTree and reads the written files directly, comparing exact text. The later cases cover
 * failures: a store without a directory, names that slug to nothing, an index path that cannot be
 * written, titles that spell Markdown links, and FIFOs where files should be.
 */
#include "memory/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fifo_writer_guard.h"
#include "support/temp_tree.h"

namespace tarnwick::memory {
namespace {

using tarnwick::testing::TempTree;

// Letters are lower-cased, each run of other characters becomes one hyphen and hyphens at the ends
// are trimmed; the café case shows the accented letter dropped rather than kept.
TEST(MemoryNames, SlugOneLineAndType) {
  struct {
    std::string in, want;
  } slugs[] = {{"Prefers Tabs!", "prefers-tabs"},
               {"  --Hello__World--  ", "hello-world"},
               {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", ""},  // Cyrillic only
               {"caf\xC3\xA9 au lait", "caf-au-lait"},
               {"a..b  c", "a-b-c"},
               {"\xE2\x84\xAA"
                "elvin",
                "kelvin"}};  // KELVIN SIGN lower-cases to k
  for (const auto& c : slugs) EXPECT_EQ(slug(c.in), c.want) << c.in;

  // oneLine folds every whitespace run, newlines and tabs included, into one space and trims the
  // ends; unknown or empty types fall back to project.
  EXPECT_EQ(oneLine("  a\n\tb   c \r\n"), "a b c");
  EXPECT_EQ(NormalizeType(" Feedback "), "feedback");
  EXPECT_EQ(NormalizeType("REFERENCE"), "reference");
  EXPECT_EQ(NormalizeType("other"), "project");
  EXPECT_EQ(NormalizeType(""), "project");
}

// Relative paths are made absolute against the working directory and . and .. are resolved before
// each slash becomes a hyphen, so /work/./app/../app2/ gives -work-app2.
TEST(MemoryNames, SlugifyMakesProjectDirAbsolute) {
  EXPECT_EQ(slugify("/work/app"), "-work-app");
  EXPECT_EQ(slugify("/work/./app/../app2/"), "-work-app2");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string want = std::string(cwd) + "/sub";
  for (char& c : want) c = c == '/' ? '-' : c;
  EXPECT_EQ(slugify("sub"), want);

  // The memory directory is projects/<slug>/memory under the config dir; an empty config dir gives
  // a store that is not available.
  EXPECT_EQ(StoreFor("/home/u/.config/tarnwick", "/work/app").Dir,
            "/home/u/.config/tarnwick/projects/-work-app/memory");
  EXPECT_FALSE(StoreFor("", "/work/app").Available());
}

// Each test gets a store rooted at mem inside a fresh tree; that directory is not created in
// advance.
class StoreTest : public ::testing::Test {
 protected:
  TempTree tree_;
  Store store_{tree_.path("mem")};
  std::string index() const { return TempTree::read(tree_.path("mem/MEMORY.md")); }
};

// Index lines sort by slug, each reading "- [label](slug.md) — description".
TEST_F(StoreTest, SaveWritesFileAndSortedIndexAndOverwrites) {
  // With an empty title the index label falls back to the slug, and the file gets no title line.
  SaveResult r = store_.Save({"Zeta", "", "last one", "user", "z"});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Path, tree_.path("mem/zeta.md"));
  // Newlines in the title and description become spaces, an unknown type becomes project, the body
  // is trimmed, and the title labels the index line.
  r = store_.Save({"alpha", "Alpha\nfact", "first\n  one", "bogus", "\n  body text  \n"});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(TempTree::read(r.Path),
            "---\nname: alpha\ntitle: Alpha fact\ndescription: first one\nmetadata:\n"
            "  type: project\n---\n\nbody text\n");
  EXPECT_EQ(index(),
            "# Memory\n\n- [Alpha fact](alpha.md) \u2014 first one\n"
            "- [zeta](zeta.md) \u2014 last one\n");

  // Saving under the same name again replaces the file and keeps one index line.
  ASSERT_FALSE(store_.Save({"ALPHA", "", "second", "user", "new"}).Err);
  EXPECT_EQ(index(),
            "# Memory\n\n- [alpha](alpha.md) \u2014 second\n- [zeta](zeta.md) \u2014 last one\n");
  // Index() returns the same text without the final newline.
  EXPECT_EQ(store_.Index(),
            "# Memory\n\n- [alpha](alpha.md) \u2014 second\n- [zeta](zeta.md) \u2014 last one");
}

// The old heading and free text are replaced, CRLF line ends are accepted, and a link whose target
// is not a .md file is dropped.
TEST_F(StoreTest, IndexRewriteKeepsLinkedLinesAndDropsTheRest) {
  tree_.write("mem/MEMORY.md",
              "# My own heading\nfree text\n- [Keep](keep.md) \u2014 hand made\r\n"
              "- [Old](keep.md) \u2014 earlier\n- see [x](notes.txt)\n");
  ASSERT_FALSE(store_.Save({"new", "", "d", "", "b"}).Err);
  // A later line of the same slug wins; lines without a memory link vanish.
  EXPECT_EQ(index(), "# Memory\n\n- [Old](keep.md) \u2014 earlier\n- [new](new.md) \u2014 d\n");
}

// Delete slugs its argument, so A removes a.md; a memory whose file is already gone still loses
// its index line, leaving just the heading.
TEST_F(StoreTest, DeleteRemovesFileAndLineAndToleratesMissingFile) {
  ASSERT_FALSE(store_.Save({"a", "", "da", "", "x"}).Err);
  ASSERT_FALSE(store_.Save({"b", "", "db", "", "y"}).Err);
  ASSERT_TRUE(store_.Delete("A"));
  EXPECT_FALSE(TempTree::exists(tree_.path("mem/a.md")));
  EXPECT_EQ(index(), "# Memory\n\n- [b](b.md) \u2014 db\n");

  ::unlink(tree_.path("mem/b.md").c_str());
  ASSERT_TRUE(store_.Delete("b"));
  EXPECT_EQ(index(), "# Memory\n\n");
}

TEST_F(StoreTest, DeleteOfReadOnlyFileInReadOnlyDirectory) {
  ASSERT_FALSE(store_.Save({"ro", "", "d", "", "x"}).Err);
  ::chmod(tree_.path("mem/ro.md").c_str(), 0444);
  ::chmod(tree_.path("mem").c_str(), 0555);
  // Delete runs with the file read-only and its directory not writable; the directory is made
  // writable again before any assertion, so a failing test still leaves the tree removable.
  auto st = store_.Delete("ro");
  ::chmod(tree_.path("mem").c_str(), 0755);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(TempTree::exists(tree_.path("mem/ro.md")));
}

// A default-constructed Store has no directory, so every write reports that and every read comes
// back empty.
TEST_F(StoreTest, FailuresCarryTheirMessages) {
  Store none;
  EXPECT_EQ(none.Save({"x", "", "d", "", "b"}).Err.message(),
            "memory store unavailable (no user config dir)");
  EXPECT_EQ(none.Delete("x").error().message(), "memory store unavailable (no user config dir)");
  EXPECT_EQ(none.Index(), "");
  EXPECT_TRUE(none.List().empty());

  // This name slugs to nothing, like !! below, so both are refused with the same message.
  EXPECT_EQ(store_.Save({"\xE4\xBD\xA0\xE5\xA5\xBD", "", "d", "", "b"}).Err.message(),
            "memory needs a name");
  EXPECT_EQ(store_.Delete("!!").error().message(), "memory needs a name");

  // The store directory does not exist: writing the index fails.
  auto st = store_.Delete("ghost");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "open " + tree_.path("mem/MEMORY.md") + ": no such file or directory");

  // The index cannot be written but the memory file can: the path comes with the error.
  tree_.mkdir("mem/MEMORY.md");
  SaveResult r = store_.Save({"kept", "", "d", "", "b"});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Path, tree_.path("mem/kept.md"));
  EXPECT_TRUE(TempTree::exists(r.Path));
}

// Only regular files ending in lower-case .md count; a file without front matter takes its name
// from the file name, type project and its whole text as the body, and results come sorted by
// name.
TEST_F(StoreTest, ListReadsFrontMatterAndSkipsOtherEntries) {
  ASSERT_FALSE(store_.Save({"b-fact", "B", "\"quoted\" desc: with colon", "user", "body b"}).Err);
  tree_.write("mem/a-file.md", "no front matter\n");
  tree_.write("mem/notes.txt", "x");
  tree_.write("mem/Upper.MD", "x");
  tree_.mkdir("mem/sub.md");
  // A FIFO named like a memory is skipped, not waited on.
  ASSERT_EQ(::mkfifo(tree_.path("mem/pipe.md").c_str(), 0644), 0);
  std::vector<Memory> got = store_.List();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Memory{"a-file", "", "", "project", "no front matter"}));
  EXPECT_EQ(got[1], (Memory{"b-fact", "B", "quoted\" desc: with colon", "user", "body b"}));
}

// A title that spells a link must not take over another memory's index line.
TEST_F(StoreTest, TitleThatSpellsALinkKeepsItsOwnLine) {
  // Labels escape backslashes, brackets and parentheses with a backslash and turn newlines into
  // spaces, so no title can close its link early.
  struct Case {
    std::string title, wantLabel;
  } cases[] = {
      {"](victim.md)", "\\]\\(victim.md\\)"},
      {"x](victim.md) [y](", "x\\]\\(victim.md\\) \\[y\\]\\("},
      {"a\\](victim.md)", "a\\\\\\]\\(victim.md\\)"},
      {"a\n](victim.md)", "a \\]\\(victim.md\\)"},
  };
  // A fresh tree for each case keeps the victim and the index of one case apart from the next.
  for (const Case& c : cases) {
    TempTree tree;
    Store store{tree.path("mem")};
    ASSERT_FALSE(store.Save({"victim", "", "the victim", "", "v"}).Err);
    // Saved both before and after the victim in slug order.
    ASSERT_FALSE(store.Save({"aaa", c.title, "first", "", "a"}).Err);
    ASSERT_FALSE(store.Save({"zed", c.title, "last", "", "z"}).Err);
    // Every later rewrite reads the lines back.
    ASSERT_FALSE(store.Save({"other", "", "o", "", "o"}).Err);
    ASSERT_TRUE(store.Delete("other"));
    EXPECT_EQ(TempTree::read(tree.path("mem/MEMORY.md")),
              "# Memory\n\n- [" + c.wantLabel +
                  "](aaa.md) \u2014 first\n"
                  "- [victim](victim.md) \u2014 the victim\n"
                  "- [" +
                  c.wantLabel + "](zed.md) \u2014 last\n")
        << c.title;
    // Deleting zed must remove only its own line and leave the victim's link in place.
    ASSERT_TRUE(store.Delete("zed"));
    EXPECT_NE(store.Index().find("(victim.md)"), std::string::npos) << c.title;
  }
}

// A FIFO without a reader where the store writes would block the writer forever.
TEST_F(StoreTest, FifoInPlaceOfAFileIsRefusedAtOnce) {
  struct Case {
    const char* fifo;
    const char* op;  // "save" or "delete"
    // True where the memory file is written in full before the index write is refused.
    bool memoryFileWritten;
  } cases[] = {
      {"x.md", "save", false},
      {"MEMORY.md", "save", true},
      {"MEMORY.md", "delete", false},
  };
  for (const Case& c : cases) {
    TempTree tree;
    Store store{tree.mkdir("mem")};
    std::string fifo = tree.path(std::string("mem/") + c.fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    base::Error err = tarnwick::testing::CallBesideFifo(fifo, [&] {
      if (std::string_view(c.op) == "delete") {
        auto st = store.Delete("x");
        return st ? base::Error{} : st.error();
      }
      return store.Save({"x", "", "d", "", "b"}).Err;
    });
    // The refusal names the path, and the FIFO is left in place rather than replaced by a file.
    ASSERT_TRUE(err) << c.fifo << " " << c.op;
    EXPECT_EQ(err.message(), "write " + fifo + ": not a regular file") << c.fifo << " " << c.op;
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.fifo;
    if (c.memoryFileWritten) {
      EXPECT_EQ(TempTree::read(tree.path("mem/x.md")),
                "---\nname: x\ndescription: d\nmetadata:\n  type: project\n---\n\nb\n");
    }
  }
}

}  // namespace
}  // namespace tarnwick::memory
