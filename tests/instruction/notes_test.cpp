/*
 * Tests three parts of the instruction code against real files in a TempTree. DocPath picks which
 * notes document a scope names. AppendDoc adds a bullet under a notes heading, making the file and
 * its directories when needed. ExtractHostChecks collects "verify:" bullets found under a
 * host-checks heading, and WithChecks/FromContext carry those checks through a context.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "instruction/instruction.h"
#include "support/fifo_writer_guard.h"
#include "support/temp_tree.h"

namespace tarnwick::instruction {
namespace {

using tarnwick::testing::TempTree;

// An existing CLAUDE file wins for the project, ancestor and local scopes. With nothing on disk
// the AGENTS names are the default, and an unknown scope gets the project name. An empty UserDir
// gives an empty path for "user".
TEST(DocPath, PicksExistingDocumentOrDefault) {
  TempTree t;
  t.write("only-claude/CLAUDE.md", "x");
  t.write("only-claude/CLAUDE.local.md", "x");
  t.mkdir("empty");
  Set claude{.CWD = t.path("only-claude"), .UserDir = ""};
  Set empty{.CWD = t.path("empty"), .UserDir = t.path("empty")};
  EXPECT_EQ(DocPath(claude, "user"), "");
  EXPECT_EQ(DocPath(claude, "project"), t.path("only-claude/CLAUDE.md"));
  EXPECT_EQ(DocPath(claude, "ancestor"), t.path("only-claude/CLAUDE.md"));
  EXPECT_EQ(DocPath(claude, "local"), t.path("only-claude/CLAUDE.local.md"));
  EXPECT_EQ(DocPath(empty, "project"), t.path("empty/AGENTS.md"));
  EXPECT_EQ(DocPath(empty, "whatever"), t.path("empty/AGENTS.md"));
  EXPECT_EQ(DocPath(empty, "local"), t.path("empty/AGENTS.local.md"));
  EXPECT_EQ(DocPath(empty, "user"), t.path("empty/AGENTS.md"));
}

TEST(AppendDoc, InsertsUnderTheNotesHeading) {
  // The cases show several rules. A note's inner whitespace collapses, so "first\n  note" becomes
  // "- first note". A missing or blank file gets a "# Project memory" title. A missing heading
  // goes after the text, with its trailing blank lines trimmed. A bullet joins the end of the
  // section's list, before the blank line that ends the section.
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    const char* note;
    const char* after;
  } cases[] = {
      {"MissingFile", nullptr, "first\n  note", "# Project memory\n\n## Notes\n\n- first note\n"},
      {"BlankFile", " \n", "n", "# Project memory\n\n## Notes\n\n- n\n"},
      {"NoNotesHeading", "# Rules\n\nBe kind.\n\n\n", "n",
       "# Rules\n\nBe kind.\n\n## Notes\n\n- n\n"},
      {"BeforeBlankAndNextHeading", "# P\n\n## Notes\n\n- a\n\n## Other\nx\n", "b",
       "# P\n\n## Notes\n\n- a\n- b\n\n## Other\nx\n"},
      {"AtEndKeepsFinalLineFeed", "## Notes\n- a\n", "b", "## Notes\n- a\n- b\n"},
      {"EmptySection", "## Notes\n\n\n# Next", "b", "## Notes\n- b\n\n\n# Next"},
      {"OnlyInsideAnotherLine", "### Notes\n- a\n\n", "b", "### Notes\n- a\n\n- b\n"},
  };
  TempTree t;
  for (const Case& c : cases) {
    // The file is written only when before is set, so MissingFile starts with neither file nor
    // directory.
    std::string p = t.path(std::string("d/") + c.name + "/AGENTS.md");
    if (c.before) t.write(std::string("d/") + c.name + "/AGENTS.md", c.before);
    auto st = AppendDoc(p, c.note);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(TempTree::read(p), c.after) << c.name;
  }
  // An empty note writes nothing.
  std::string none = t.path("none/AGENTS.md");
  // A whitespace-only note succeeds but creates no file.
  ASSERT_TRUE(AppendDoc(none, " \n\t"));
  EXPECT_FALSE(TempTree::exists(none));
  // The directory cannot be made: the error comes back.
  t.write("file", "x");
  // "file" is a regular file, so the directory "file/sub" cannot be created under it.
  EXPECT_FALSE(AppendDoc(t.path("file/sub/AGENTS.md"), "n"));
}

// A FIFO named AGENTS.md has no reader: opening it to write would wait forever.
TEST(AppendDoc, RefusesAFifoAtOnce) {
  TempTree t;
  std::string fifo = t.path("AGENTS.md");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto st = tarnwick::testing::CallBesideFifo(fifo, [&] { return AppendDoc(fifo, "note"); });
  ASSERT_FALSE(st);
  // The message names the path, and the call returns instead of blocking on a FIFO open.
  EXPECT_EQ(st.error().message(), "write " + fifo + ": not a regular file");
}

TEST(HostChecks, VerifyBulletsUnderTheHeading) {
  std::vector<Source> docs = {
      {"/a.md", "project",
       "- verify: before heading\n"
       "## Tarnwick Host Checks\n"
       "- verify: go test ./...\r\n"
       "* VERIFY: make\n"
       "-verify: no space\n"
       "- verify:\n"
       "#not a heading\n"
       "#\tnot either\n"
       "- verify: still inside\n"
       "## Other\n"
       "- verify: after\n"
       "### tarnwick host checks ###\n"
       "  - Verify:   spaced   \n"},
      {"/b.md", "local", "# TARNWICK HOST CHECKS\n- verify: make\n- verify: lint\n"},
  };
  std::vector<VerifyCheck> want = {
      {"go test ./...", "/a.md", 3},    {"make", "/a.md", 4}, {"still inside", "/a.md", 9},
      {"spaced", "/a.md", 13},          {"lint", "/b.md", 3},
  };
  EXPECT_EQ(ExtractHostChecks(docs), want);

  base::Context ctx = WithChecks(base::Context::Background(), want);
  EXPECT_EQ(FromContext(ctx), want);
  // A context without checks yields an empty list.
  EXPECT_TRUE(FromContext(base::Context::Background()).empty());
}

}  // namespace
}  // namespace tarnwick::instruction
