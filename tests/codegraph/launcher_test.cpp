/*
 * Checks the code-graph launcher's locating and start-up rules. CacheDir builds a versioned cache
 * folder from the environment, and Resolve finds a program from a configured path, that cache,
 * PATH or a folder beside the running binary, in that order. EnsureInit runs the program in a
 * workspace unless a .codegraph folder already marks it initialised, and it stops a run that
 * outlasts its timeout. Each test sets its environment through EnvOverride and builds files in a
 * TempTree, so the results depend only on what the test creates.
 */
#include "codegraph/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"

namespace tarnwick::codegraph {
namespace {

// Resolve and EnsureInit only use a program that can run, so each script gets a shell shebang and
// mode 0755 before its path is returned.
std::string script(const tarnwick::testing::TempTree& t, const std::string& rel,
                   const std::string& body) {
  std::string p = t.write(rel, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// Each braced block builds its own EnvOverride, so every case states the full set of variables it
// depends on.
TEST(CacheDir, BaseFolderChoices) {
  {
    testsupport::EnvOverride env({{"TARNWICK_CACHE_DIR", "/x"}});
    // TARNWICK_CACHE_DIR is used as given, with only codegraph/v1.0.0 appended, and no tarnwick
    // segment.
    EXPECT_EQ(CacheDir(), "/x/codegraph/v1.0.0");
  }
  {
    // An empty TARNWICK_CACHE_DIR counts as unset, and XDG_CACHE_HOME then wins over HOME.
    testsupport::EnvOverride env(
        {{"TARNWICK_CACHE_DIR", ""}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}});
    EXPECT_EQ(CacheDir(), "/c/tarnwick/codegraph/v1.0.0");
  }
  {
    testsupport::EnvOverride env(
        {{"TARNWICK_CACHE_DIR", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}, {"HOME", "/h"}});
    EXPECT_EQ(CacheDir(), "/h/.cache/tarnwick/codegraph/v1.0.0");
  }
  {
    // XDG_CONFIG_HOME is consulted only once HOME is gone as well.
    testsupport::EnvOverride env({{"TARNWICK_CACHE_DIR", std::nullopt},
                                  {"XDG_CACHE_HOME", std::nullopt},
                                  {"HOME", std::nullopt},
                                  {"XDG_CONFIG_HOME", "/cfg"}});
    EXPECT_EQ(CacheDir(), "/cfg/tarnwick/codegraph/v1.0.0");
  }
  {
    testsupport::EnvOverride env({{"TARNWICK_CACHE_DIR", std::nullopt},
                                  {"XDG_CACHE_HOME", std::nullopt},
                                  {"HOME", std::nullopt},
                                  {"XDG_CONFIG_HOME", std::nullopt}});
    EXPECT_EQ(CacheDir(), "");
    // With no base folder at all, cached() reports nothing rather than a relative path.
    EXPECT_EQ(cached(), "");
  }
}

TEST(Resolve, ConfiguredThenCacheThenPathThenBesideTheProgram) {
  tarnwick::testing::TempTree t;
  std::string bin = t.mkdir("pathbin");
  // PATH holds only the temporary bin folder, so no installed codegraph can be found. CG_DIR and
  // HOME both point at home, so the tilde and both variable spellings expand to the same script.
  testsupport::EnvOverride env({{"TARNWICK_CACHE_DIR", t.path("cache")},
                                {"HOME", t.path("home")},
                                {"PATH", bin},
                                {"CG_DIR", t.path("home")}});
  std::string cache = t.path("cache/codegraph/v1.0.0");
  std::string configured = script(t, "home/tools/cg", "exit 0\n");
  EXPECT_EQ(Resolve("~/tools/cg"), configured);
  EXPECT_EQ(Resolve("${CG_DIR}/tools/cg"), configured);
  EXPECT_EQ(Resolve("$CG_DIR/tools/cg"), configured);
  std::string direct = script(t, "cache/codegraph/v1.0.0/codegraph", "exit 0\n");
  // A configured path that names no file is skipped, and the search moves on to the cache folder.
  EXPECT_EQ(Resolve("~/tools/missing"), direct) << "a configured path naming nothing falls through";
  std::string inBin = script(t, "cache/codegraph/v1.0.0/bin/codegraph", "exit 0\n");
  EXPECT_EQ(Resolve(""), inBin) << "bin/codegraph wins over codegraph";
  std::filesystem::remove_all(t.path("cache"));
  t.mkdir("cache/codegraph/v1.0.0/codegraph.exe");
  std::string onPath = script(t, "pathbin/codegraph", "exit 0\n");
  // Both codegraph.exe and the cache are gone here, so the PATH copy is the first candidate left.
  EXPECT_EQ(Resolve(""), onPath) << "Windows names mean nothing here";
  std::filesystem::remove(onPath);
  // A directory named codegraph on PATH does not count as the program, so the search goes on past
  // it.
  t.mkdir("pathbin/codegraph");
  // Beside the program: the folder codegraph next to this test binary.
  std::string exeDir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  std::string beside = exeDir + "/codegraph/bin/codegraph";
  std::filesystem::create_directories(exeDir + "/codegraph/bin");
  // This file gets no chmod, unlike the files from the script helper, yet Resolve still returns it
  // from the folder beside the binary.
  std::ofstream(beside) << "#!/bin/sh\n";
  EXPECT_EQ(Resolve(""), beside);
  std::filesystem::remove_all(exeDir + "/codegraph");
  // Only directories remain at the earlier candidate places, so nothing resolves and the result is
  // empty.
  EXPECT_EQ(Resolve(""), "");
}

// The ok script creates .codegraph relative to its working directory, so Initialized turns true
// only if EnsureInit runs it inside the root.
TEST(EnsureInit, MarkerFolderAndFailures) {
  tarnwick::testing::TempTree t;
  std::string ok = script(t, "ok", "mkdir .codegraph\necho indexed \"$1\" \"$2\" > log\n");
  std::string bad = script(t, "bad", "echo '  cannot index here  ' >&2\nexit 1\n");
  std::string root = t.mkdir("ws");
  EXPECT_FALSE(Initialized(root));
  EXPECT_FALSE(Initialized(""));
  ASSERT_TRUE(EnsureInit(base::Context(), ok, root));
  EXPECT_TRUE(Initialized(root));
  // The bad script would fail, so success here shows that no process was started for a root that
  // is already marked.
  ASSERT_TRUE(EnsureInit(base::Context(), bad, root)) << "an initialised root runs nothing";
  // An empty root is treated as nothing to do and succeeds without running the program.
  EXPECT_TRUE(EnsureInit(base::Context(), bad, ""));

  std::string fileRoot = t.mkdir("ws2");
  // A plain file named .codegraph does not count as the marker, so the failing script really runs.
  t.write("ws2/.codegraph", "a file");
  EXPECT_FALSE(Initialized(fileRoot));
  auto failed = EnsureInit(base::Context(), bad, fileRoot);
  ASSERT_FALSE(failed);
  // The stderr text "  cannot index here  " loses its surrounding spaces and follows the exit
  // status in the message.
  EXPECT_EQ(failed.error().message(), "codegraph init: exit status 1: cannot index here");
  auto missing = EnsureInit(base::Context(), t.path("nope"), fileRoot);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("codegraph init: "))
      << missing.error().message();
}

TEST(EnsureInit, AHangingRunIsStoppedWithItsWholeTree) {
  tarnwick::testing::TempTree t;
  // The script writes the pids of itself and of a background sleep into "$2", which the loop below
  // reads from the root. That shows the root is passed as the second argument.
  std::string hang = script(
      t, "hang", "sleep 300 &\necho $! > \"$2/child.pid\"\necho $$ > \"$2/self.pid\"\nsleep 300\n");
  std::string root = t.mkdir("ws");
  // Room for a loaded machine to run the script up to its pid files first.
  auto r = EnsureInit(base::Context(), hang, root, std::chrono::seconds(3));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("codegraph init: context deadline exceeded"))
      << r.error().message();
  for (const char* f : {"child.pid", "self.pid"}) {
    std::ifstream in(root + "/" + f);
    // Starting at zero makes a missing or empty pid file fail the check below instead of being
    // read as a real pid.
    int pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0) << f;
    // The kill is sent before the call returns; the process ends a moment later.
    EXPECT_TRUE(tarnwick::testing::Eventually([&] { return tarnwick::testing::ProcessGone(pid); })) << f;
  }
}

TEST(IndexableRoot, VolumeRootsAndBlanks) {
  // "/" and "/.." both name the volume root, and blank text names nothing, so none of them is
  // indexed.
  EXPECT_FALSE(IndexableRoot("/"));
  EXPECT_FALSE(IndexableRoot("  "));
  EXPECT_FALSE(IndexableRoot("/.."));
  EXPECT_TRUE(IndexableRoot("/work"));
  EXPECT_TRUE(IndexableRoot("relative/dir"));
  // The read-only tool set has exactly ten names.
  EXPECT_EQ(ReadOnlyToolNames().size(), 10u);
  EXPECT_TRUE(ReadOnlyToolNames().contains("codegraph_trace"));
}

}  // namespace
}  // namespace tarnwick::codegraph
