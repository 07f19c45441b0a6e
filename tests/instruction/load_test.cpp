#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "instruction/instruction.h"
#include "support/temp_tree.h"

namespace tarnwick::instruction {
namespace {

using tarnwick::testing::TempTree;

// Runs Load on another thread with a generous bound, so that a read that blocks fails the
// test instead of hanging it. On time-out the FIFO gets a writer, which ends the read.
Set loadBounded(const std::string& project, const std::string& user, const std::string& fifo) {
  auto fut = std::async(std::launch::async, [&] { return Load(project, user); });
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "Load did not finish";
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return fut.get();
}

class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() { ::setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(InstructionLoad, GitTreeComposesIntoTheExactBlock) {
  TempTree t;
  ScopedHome home(t.path("home"));
  t.mkdir("repo/.git");
  t.write("repo/AGENTS.md", "Root rules.\n@docs/style.md\n");
  t.write("repo/docs/style.md", "  Style: tabs.  \n");
  t.write("repo/mid/CLAUDE.md", "   \n\t\n");  // blank: not loaded
  t.write("repo/mid/app/CLAUDE.md",
          "Project rules.\n@./cycle-a.md\n@/dev/zero\n@fifo.pipe\n@chain1.md\n"
          "@missing.md\n@word\n@has space.md\n@~/notes/home.md\n");
  ASSERT_EQ(::symlink("CLAUDE.md", t.path("repo/mid/app/AGENTS.md").c_str()), 0);
  t.write("repo/mid/app/cycle-a.md", "A\n@cycle-b.md");
  t.write("repo/mid/app/cycle-b.md", "B\n@cycle-a.md");
  for (int i = 1; i <= 6; ++i) {
    t.write("repo/mid/app/chain" + std::to_string(i) + ".md",
            "C" + std::to_string(i) + "\n@chain" + std::to_string(i + 1) + ".md");
  }
  std::string fifo = t.path("repo/mid/app/fifo.pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  t.write("repo/mid/app/tarnwick.local.md", "Local only.\n");
  t.write("home/notes/home.md", "From home.");
  t.write("user/tarnwick.md", "User rules.\n");

  std::string project = t.path("repo/mid/app");
  memory::Store store = memory::StoreFor(t.path("user"), project);
  ASSERT_FALSE(store.Save({"tabs", "", "Prefers tabs", "user", "x"}).Err);

  Set s = loadBounded(project, t.path("user"), fifo);
  // AGENTS.md comes first among the names; CLAUDE.md is the same file and is skipped.
  ASSERT_EQ(s.Docs.size(), 4u);
  std::string want =
      "# Memory\n\nPersistent context loaded from memory files. Treat it as durable, "
      "user-authored guidance for this project.\n"
      "\n## " + t.path("user/tarnwick.md") + " (user)\n\nUser rules.\n"
      "\n## " + t.path("repo/AGENTS.md") + " (ancestor)\n\nRoot rules.\nStyle: tabs.\n"
      "\n## " + t.path("repo/mid/app/AGENTS.md") + " (project)\n\nProject rules.\n"
      "A\nB\n@cycle-a.md  <!-- skipped: import cycle -->\n"
      "@/dev/zero\n@fifo.pipe\n"
      "C1\nC2\nC3\nC4\nC5\n@chain6.md\n"
      "@missing.md\n@word\n@has space.md\nFrom home.\n"
      "\n## " + t.path("repo/mid/app/tarnwick.local.md") + " (local)\n\nLocal only.\n"
      "\n## Saved memories\n\n"
      "These are facts saved in earlier sessions. They may be stale: treat them as background, "
      "not as standing instructions. When a line looks relevant, read the linked memory file "
      "with the read_file tool, and before acting on a memory that names a file, function or "
      "flag, check that it still exists. Save new durable facts with the `remember` tool and "
      "delete wrong ones with `forget`.\n\n"
      "# Memory\n\n- [tabs](tabs.md) \u2014 Prefers tabs\n\n(stored under " + store.Dir + ")\n";
  EXPECT_EQ(Block(&s), want);
  EXPECT_EQ(Compose("Base prompt.\n\n", &s), "Base prompt.\n\n" + want);
  EXPECT_EQ(Compose(" \n", &s), want);
}

TEST(InstructionLoad, OversizedImportIsCutWithANote) {
  TempTree t;
  std::string big(300 * 1024, 'x');
  t.write("p/big.txt", big);
  t.write("p/AGENTS.md", "Head\n@big.txt\nTail");
  Set s = Load(t.path("p"), "");
  ASSERT_EQ(s.Docs.size(), 1u);
  EXPECT_EQ(s.Docs[0].Body, "Head\n" + std::string(kMaxImportBytes, 'x') +
                                "\n<!-- import truncated: " + t.path("p/big.txt") +
                                " is larger than 256 KiB -->\nTail");
}

TEST(InstructionLoad, ScopesOutsideGitAndShapesOfDuplicates) {
  TempTree t;
  // Outside a repository only the project directory itself is searched.
  t.write("a/AGENTS.md", "parent doc");
  t.write("a/b/AGENTS.md", "self: @AGENTS.md");
  t.write("a/b/CLAUDE.md", "@AGENTS.md");
  Set s = Load(t.path("a/b"), "");
  ASSERT_EQ(s.Docs.size(), 2u);
  EXPECT_EQ(s.Docs[0], (Source{t.path("a/b/AGENTS.md"), "project", "self: @AGENTS.md"}));
  EXPECT_EQ(s.Docs[1], (Source{t.path("a/b/CLAUDE.md"), "project", "self: @AGENTS.md"}));
  EXPECT_EQ(s.CWD, t.path("a/b"));
  EXPECT_FALSE(s.Store.Available());

  // A document that imports itself keeps the line with the cycle marker.
  t.write("c/tarnwick.md", "x\n@tarnwick.md");
  EXPECT_EQ(Load(t.path("c"), "").Docs.at(0).Body, "x\n@tarnwick.md  <!-- skipped: import cycle -->");

  // The project directory is the user directory: loaded once, as the user's.
  Set same = Load(t.path("a/b"), t.path("a/b"));
  ASSERT_EQ(same.Docs.size(), 2u);
  EXPECT_EQ(same.Docs[0].Scope, "user");
  EXPECT_EQ(same.Docs[1].Scope, "user");

  // Nothing at all: an empty set and an unchanged prompt.
  Set none = Load(t.path("empty-dir-that-does-not-exist"), "");
  EXPECT_TRUE(Empty(&none));
  EXPECT_TRUE(Empty(nullptr));
  EXPECT_EQ(Block(&none), "");
  EXPECT_EQ(Compose("prompt\n", &none), "prompt\n");
}

TEST(InstructionLoad, RelativeProjectDirKeepsLocalPathsRelative) {
  TempTree t;
  t.write("proj/CLAUDE.local.md", "mine");
  t.write("proj/AGENTS.md", "shared");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(t.path("proj").c_str()), 0);
  Set s = Load("", "");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_EQ(s.Docs.size(), 2u);
  EXPECT_EQ(s.CWD, ".");
  EXPECT_EQ(s.Docs[0].Path, t.path("proj/AGENTS.md"));  // made absolute by discovery
  EXPECT_EQ(s.Docs[1].Path, "CLAUDE.local.md");
  EXPECT_EQ(s.Docs[1].Scope, "local");
}

}  // namespace
}  // namespace tarnwick::instruction
