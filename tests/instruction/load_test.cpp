/*
 * Tests how instruction::Load finds memory documents (user, ancestor, project and local), expands
 * their @ imports under cycle, depth, size, count and total-text limits, and keeps project
 * documents from importing outside their tree unless trusted. Block and Compose turn a loaded Set
 * into a prompt section that ends with the saved memories. loadBounded runs Load on its own thread
 * so an import that blocks on a FIFO fails the test instead of hanging it. The ImportConfinement
 * fixture builds a repository with files and symlinks inside and outside it, and bodyOf loads one
 * document at a time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "instruction/instruction.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::instruction {
namespace {

using tarnwick::testing::TempTree;

// Runs Load on another thread with a generous bound, so that a read that blocks fails the
// test instead of hanging it. On time-out the FIFO gets a writer, which ends the read.
Set loadBounded(const std::string& project, const std::string& user, const std::string& fifo) {
  // The lambda captures by reference; fut.get waits for Load even after a time-out, which keeps
  // those references alive until it returns.
  auto fut = std::async(std::launch::async, [&] { return Load(project, user); });
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "Load did not finish";
    // If a reader is blocked on the FIFO, opening and closing its write end gives it end of file,
    // so Load can return.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return fut.get();
}

TEST(InstructionLoad, GitTreeComposesIntoTheExactBlock) {
  TempTree t;
  testsupport::EnvOverride home{{"HOME", t.path("home")}};
  t.mkdir("repo/.git");
  t.write("repo/AGENTS.md", "Root rules.\n@docs/style.md\n");
  t.write("repo/docs/style.md", "  Style: tabs.  \n");
  // A whitespace-only document is skipped, which leaves four documents: user, ancestor, project
  // and local.
  t.write("repo/mid/CLAUDE.md", "   \n\t\n");  // blank: not loaded
  t.write("repo/mid/app/CLAUDE.md",
          "Project rules.\n@./cycle-a.md\n@/dev/zero\n@fifo.pipe\n@chain1.md\n"
          "@missing.md\n@word\n@has space.md\n@~/notes/home.md\n");
  // Makes AGENTS.md and CLAUDE.md in the project directory the same file.
  ASSERT_EQ(::symlink("CLAUDE.md", t.path("repo/mid/app/AGENTS.md").c_str()), 0);
  t.write("repo/mid/app/cycle-a.md", "A\n@cycle-b.md");
  t.write("repo/mid/app/cycle-b.md", "B\n@cycle-a.md");
  // chain1 through chain6 each import the next; the block keeps C1 to C5 and leaves "@chain6.md"
  // as written, so imports nest at most five deep and the line past that depth is kept without a
  // marker.
  for (int i = 1; i <= 6; ++i) {
    t.write("repo/mid/app/chain" + std::to_string(i) + ".md",
            "C" + std::to_string(i) + "\n@chain" + std::to_string(i + 1) + ".md");
  }
  std::string fifo = t.path("repo/mid/app/fifo.pipe");
  // A FIFO would block a plain read; like /dev/zero, its import line is kept unexpanded.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  t.write("repo/mid/app/tarnwick.local.md", "Local only.\n");
  t.write("home/notes/home.md", "From home.");
  t.write("user/tarnwick.md", "User rules.\n@~/notes/home.md\n");

  std::string project = t.path("repo/mid/app");
  // One saved memory in the store for this user and project fills the Saved memories section.
  memory::Store store = memory::StoreFor(t.path("user"), project);
  ASSERT_FALSE(store.Save({"tabs", "", "Prefers tabs", "user", "x"}).Err);

  Set s = loadBounded(project, t.path("user"), fifo);
  // AGENTS.md comes first among the names; CLAUDE.md is the same file and is skipped.
  ASSERT_EQ(s.Docs.size(), 4u);
  // In the project document "@~/notes/home.md" stays as written while the user document expands it
  // to "From home.", and "  Style: tabs.  " is trimmed when imported.
  std::string want =
      "# Memory\n\nPersistent context loaded from memory files. Treat it as durable, "
      "user-authored guidance for this project.\n"
      "\n## " + t.path("user/tarnwick.md") + " (user)\n\nUser rules.\nFrom home.\n"
      "\n## " + t.path("repo/AGENTS.md") + " (ancestor)\n\nRoot rules.\nStyle: tabs.\n"
      "\n## " + t.path("repo/mid/app/AGENTS.md") + " (project)\n\nProject rules.\n"
      "A\nB\n@cycle-a.md  <!-- skipped: import cycle -->\n"
      "@/dev/zero\n@fifo.pipe\n"
      "C1\nC2\nC3\nC4\nC5\n@chain6.md\n"
      "@missing.md\n@word\n@has space.md\n@~/notes/home.md\n"
      "\n## " + t.path("repo/mid/app/tarnwick.local.md") + " (local)\n\nLocal only.\n"
      "\n## Saved memories\n\n"
      "These are facts saved in earlier sessions. They may be stale: treat them as background, "
      "not as standing instructions. When a line looks relevant, read the linked memory file "
      "with the read_file tool, and before acting on a memory that names a file, function or "
      "flag, check that it still exists. Save new durable facts with the `remember` tool and "
      "delete wrong ones with `forget`.\n\n"
      "# Memory\n\n- [tabs](tabs.md) \u2014 Prefers tabs\n\n(stored under " + store.Dir + ")\n";
  EXPECT_EQ(Block(&s), want);
  // Compose appends the block to the base prompt, but a whitespace-only base is dropped and only
  // the block is returned.
  EXPECT_EQ(Compose("Base prompt.\n\n", &s), "Base prompt.\n\n" + want);
  EXPECT_EQ(Compose(" \n", &s), want);
}

TEST(InstructionLoad, OversizedImportIsCutWithANote) {
  TempTree t;
  // A 300 KiB import is cut to kMaxImportBytes and followed by a note naming the file and the 256
  // KiB limit.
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
  // The parent a/AGENTS.md is not loaded; CLAUDE.md's "@AGENTS.md" line is replaced by AGENTS.md's
  // text, whose own "@AGENTS.md" is mid-line and so is not an import.
  Set s = Load(t.path("a/b"), "");
  ASSERT_EQ(s.Docs.size(), 2u);
  EXPECT_EQ(s.Docs[0], (Source{t.path("a/b/AGENTS.md"), "project", "self: @AGENTS.md"}));
  EXPECT_EQ(s.Docs[1], (Source{t.path("a/b/CLAUDE.md"), "project", "self: @AGENTS.md"}));
  EXPECT_EQ(s.CWD, t.path("a/b"));
  // With no user directory the memory store is unavailable.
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
  // Load("") uses the current directory, so the test moves into proj and returns before any
  // further assertion can stop it.
  ASSERT_EQ(::chdir(t.path("proj").c_str()), 0);
  Set s = Load("", "");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_EQ(s.Docs.size(), 2u);
  EXPECT_EQ(s.CWD, ".");
  EXPECT_EQ(s.Docs[0].Path, t.path("proj/AGENTS.md"));  // made absolute by discovery
  EXPECT_EQ(s.Docs[1].Path, "CLAUDE.local.md");
  EXPECT_EQ(s.Docs[1].Scope, "local");
}

// Suffix added to an import line that is skipped because the load's limits were reached.
constexpr std::string_view kLimitMarker =
    "  <!-- import skipped: the imports of this load passed their limit -->";

// Counts lines exactly equal to want, including a last line with no newline; for "a\nb\na" and "a"
// it returns 2.
size_t countLines(std::string_view body, std::string_view want) {
  size_t n = 0, start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    // When no newline remains, substr with npos takes the rest of the body.
    if (body.substr(start, nl == std::string_view::npos ? nl : nl - start) == want) ++n;
    if (nl == std::string_view::npos) return n;
    start = nl + 1;
  }
}

// Repeats line n times, each followed by a newline.
std::string repeatLine(std::string_view line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(line) + "\n";
  return out;
}

// Five files of 30 import lines each would insert the leaf 30^5 times (hundreds of MB).
TEST(ImportLimits, FanOutStopsAtTheCountBound) {
  TempTree t;
  // AGENTS.md imports a.md 30 times, a.md imports b.md 30 times, and so on down to the leaf e.md;
  // each imported file starts with a "FILE name" line so that insertions can be counted.
  const char* chain[] = {"AGENTS.md", "a.md", "b.md", "c.md", "d.md", "e.md"};
  for (int i = 0; i < 5; ++i) {
    std::string head = i == 0 ? "" : std::string("FILE ") + chain[i] + "\n";
    t.write(std::string("p/") + chain[i], head + repeatLine(std::string("@") + chain[i + 1], 30));
  }
  t.write("p/e.md", "FILE e.md");

  Set s = Load(t.path("p"), "");
  ASSERT_EQ(s.Docs.size(), 1u);
  const std::string& body = s.Docs[0].Body;
  size_t inserted = 0;
  for (int i = 1; i < 6; ++i) inserted += countLines(body, std::string("FILE ") + chain[i]);
  // Insertions at every depth together equal kMaxImportCount exactly.
  EXPECT_EQ(inserted, kMaxImportCount);
  // Every import line that was not expanded carries exactly one marker.
  size_t plain = 0, marked = 0;
  for (int i = 1; i < 6; ++i) {
    plain += countLines(body, std::string("@") + chain[i]);
    marked += countLines(body, std::string("@") + chain[i] + std::string(kLimitMarker));
  }
  EXPECT_EQ(plain, 0u);
  EXPECT_GT(marked, 0u);
  // The body stays below twice the total text cap.
  EXPECT_LT(body.size(), 2 * kMaxImportTotalBytes);
}

TEST(ImportLimits, TextBoundAndCountBoundAreSharedByTheWholeLoad) {
  struct Case {
    const char* name;
    int docAImports, docBImports;  // imports of tarnwick.md and AGENTS.md, each a new file
    size_t fileBytes;
    size_t wantInserted;
  } cases[] = {
      // 200 KiB files: the sixth would pass 1 MiB of inserted text.
      {"TextBound", 10, 0, 200 * 1024, 5},
      // Small files: two documents of one load draw on one count.
      {"CountAcrossDocuments", 200, 100, 10, kMaxImportCount},
      {"UnderBoth", 100, 100, 100, 200},
  };
  // Each case writes fresh files, lets tarnwick.md import the first docAImports of them and
  // AGENTS.md the rest, then counts the "FILE" lines inserted and the limit markers left across
  // all documents.
  for (const Case& c : cases) {
    TempTree t;
    std::string docs[2];
    int n = 0;
    for (int d = 0; d < 2; ++d) {
      int count = d == 0 ? c.docAImports : c.docBImports;
      // n runs across both documents, so every import names a distinct file f0, f1 and so on.
      for (int i = 0; i < count; ++i, ++n) {
        std::string name = "f" + std::to_string(n) + ".md";
        t.write("p/" + name, "FILE\n" + std::string(c.fileBytes, 'x'));
        docs[d] += "@" + name + "\n";
      }
    }
    t.write("p/tarnwick.md", docs[0]);
    // AGENTS.md is written only when it has imports, so TextBound loads a single document.
    if (!docs[1].empty()) t.write("p/AGENTS.md", docs[1]);
    Set s = Load(t.path("p"), "");
    size_t inserted = 0, marked = 0, total = 0;
    for (const Source& d : s.Docs) {
      inserted += countLines(d.Body, "FILE");
      for (int i = 0; i < n; ++i) {
        marked += countLines(d.Body, "@f" + std::to_string(i) + ".md" + std::string(kLimitMarker));
      }
      total += d.Body.size();
    }
    EXPECT_EQ(inserted, c.wantInserted) << c.name;
    // Every import that was not inserted carries the marker; in UnderBoth all 200 are inserted and
    // none is marked.
    EXPECT_EQ(marked, n - c.wantInserted) << c.name;
    // Total text may exceed the cap by at most 100 bytes per import.
    EXPECT_LE(total, kMaxImportTotalBytes + n * 100) << c.name;
  }
}

// A cloned repository decides what its documents say; without trust it must not pull the
// user's keys, environment or other files into the prompt.
class ImportConfinement : public ::testing::Test {
 protected:
  // Puts a private key in the fake home, a file outside the repository, a git root at repo, and
  // symlinks from the project directory to inside, outside and /proc.
  void SetUp() override {
    t_.write("home/.ssh/id_rsa", "PRIVATE KEY");
    t_.write("outside/secret.md", "OUTSIDE");
    t_.mkdir("repo/.git");
    t_.write("repo/shared.md", "SHARED");
    t_.write("repo/app/docs/in.md", "IN");
    t_.write("repo/app/nested.md", "NESTED\n@../../outside/secret.md");
    link("docs/in.md", "repo/app/link-in.md");
    link("../../outside/secret.md", "repo/app/link-out.md");
    link("/proc/self/environ", "repo/app/link-proc.md");
    t_.mkdir("user");
  }
  void TearDown() override {
    // Removes the /dev/shm file that devFile made, if any.
    if (!shm_.empty()) ::unlink(shm_.c_str());
  }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), t_.path(rel).c_str()), 0) << rel;
  }
  // A regular file under /dev, removed after the test.
  std::string devFile() {
    // mkstemp makes a regular file under /dev/shm; it is called while the case table is built, so
    // the file exists when its case runs.
    std::string tmpl = "/dev/shm/tw-import-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "SHM", 3), 3);
      ::close(fd);
    }
    shm_ = tmpl;
    return tmpl;
  }
  // The body of the document of scope that a load with doc written at rel yields.
  std::string bodyOf(const std::string& rel, const std::string& text, bool trusted) {
    // Writes the document, loads with project repo/app and user directory user, then removes the
    // document so the next case starts clean; a document count other than one comes back as a
    // readable placeholder.
    t_.write(rel, text);
    Set s = Load(t_.path("repo/app"), t_.path("user"), LoadOptions{.trustedProject = trusted});
    ::unlink(t_.path(rel).c_str());
    if (s.Docs.size() != 1) return "<" + std::to_string(s.Docs.size()) + " documents>";
    return s.Docs[0].Body;
  }

  TempTree t_;
  // Declared after t_ because members are initialised in order and this initialiser calls t_.path.
  testsupport::EnvOverride home_{{"HOME", t_.path("home")}};
  std::string shm_;
};

TEST_F(ImportConfinement, ProjectDocumentsStayInTheTreeUnlessTrusted) {
  struct Case {
    const char* doc;  // where the document lives
    std::string line;
    std::string untrusted, trusted;  // "=" keeps the import line
  } cases[] = {
      {"repo/app/AGENTS.md", "@docs/in.md", "IN", "IN"},
      {"repo/app/AGENTS.md", "@link-in.md", "IN", "IN"},
      {"repo/app/AGENTS.md", "@../shared.md", "SHARED", "SHARED"},  // inside the git root
      {"repo/app/AGENTS.md", "@../../outside/secret.md", "=", "OUTSIDE"},
      {"repo/app/AGENTS.md", "@" + t_.path("outside/secret.md"), "=", "OUTSIDE"},
      {"repo/app/AGENTS.md", "@link-out.md", "=", "OUTSIDE"},
      {"repo/app/AGENTS.md", "@~/.ssh/id_rsa", "=", "PRIVATE KEY"},
      {"repo/app/AGENTS.md", "@nested.md", "NESTED\n@../../outside/secret.md", "NESTED\nOUTSIDE"},
      {"repo/app/AGENTS.md", "@/proc/self/environ", "=", "="},
      {"repo/app/AGENTS.md", "@link-proc.md", "=", "="},
      {"repo/app/AGENTS.md", "@/sys/kernel/uevent_seqnum", "=", "="},
      {"repo/app/AGENTS.md", "@" + devFile(), "=", "="},
      {"repo/app/CLAUDE.local.md", "@../../outside/secret.md", "=", "OUTSIDE"},
      {"repo/AGENTS.md", "@../outside/secret.md", "=", "OUTSIDE"},
      // The user's own documents import what they name, but never from /proc, /sys or /dev.
      {"user/AGENTS.md", "@~/.ssh/id_rsa", "PRIVATE KEY", "PRIVATE KEY"},
      {"user/AGENTS.md", "@../outside/secret.md", "OUTSIDE", "OUTSIDE"},
      {"user/AGENTS.md", "@/proc/self/environ", "=", "="},
  };
  for (const Case& c : cases) {
    for (bool trusted : {false, true}) {
      std::string want = trusted ? c.trusted : c.untrusted;
      // "=" stands for the import line itself, kept unexpanded.
      if (want == "=") want = c.line;
      EXPECT_EQ(bodyOf(c.doc, c.line, trusted), want)
          << c.doc << " " << c.line << (trusted ? " (trusted)" : " (untrusted)");
    }
  }
}

// When the project document is itself a symlink, a target in the same directory is always loaded,
// an outside target only when trusted, and /proc never.
TEST_F(ImportConfinement, ProjectDocumentThatLinksOutIsNotLoaded) {
  struct Case {
    std::string target;
    bool untrusted, trusted;  // loaded?
  } cases[] = {
      {"CLAUDE.md", true, true},
      {"../../outside/secret.md", false, true},
      {"/proc/self/environ", false, false},
  };
  t_.write("repo/app/CLAUDE.md", "CLAUDE");
  for (const Case& c : cases) {
    // Each case links AGENTS.md afresh and unlinks it afterwards, so the next symlink call does
    // not find the name taken.
    link(c.target, "repo/app/AGENTS.md");
    for (bool trusted : {false, true}) {
      Set s = Load(t_.path("repo/app"), "", LoadOptions{.trustedProject = trusted});
      bool loaded = false;
      for (const Source& d : s.Docs) loaded |= d.Path == t_.path("repo/app/AGENTS.md");
      EXPECT_EQ(loaded, trusted ? c.trusted : c.untrusted) << c.target << " trusted=" << trusted;
    }
    ::unlink(t_.path("repo/app/AGENTS.md").c_str());
  }
}

}  // namespace
}  // namespace tarnwick::instruction
