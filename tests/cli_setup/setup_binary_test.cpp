// setup and the welcome screen through the built program without a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/binary_runner.h"
#include "support/build_paths.h"
#include "support/temp_tree.h"

namespace tarnwick::cli {
namespace {

using testsupport::BinaryRunner;

// Reads a whole file through the temporary tree helper, so the tests can compare exact bytes.
std::string readFile(const std::string& p) { return testing::TempTree::read(p); }

// Without a terminal, setup writes its defaults to the user config folder and prints where it
// wrote them, along with the next steps. A second run exits with 1 and names the file it refuses
// to replace.
TEST(SetupBinary, WithoutATerminalWritesDefaultsOnceAndRefusesToOverwrite) {
  BinaryRunner r(TW_BINARY);
  const std::string cfg = r.ConfigDir() + "/config.toml";
  auto first = r.Run({"setup"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "Wrote ~/.config/tarnwick/config.toml\n"
            "Next: set your API key (run `tarnwick setup` or export KORVATH_API_KEY=...), then "
            "run `tarnwick run \"your task\"`.\n");
  const std::string written = readFile(cfg);
  EXPECT_NE(written.find("[codegraph]"), std::string::npos) << written;
  EXPECT_NE(written.find("enabled = false"), std::string::npos) << written;

  auto second = r.Run({"setup"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, cfg + " already exists; not overwriting\n");
  // Comparing with the first contents shows that the refused run left the file byte for byte
  // unchanged.
  EXPECT_EQ(readFile(cfg), written);
}

// The last of -l/--local or a path decides the target. "-l" after "a.toml" still picks
// tarnwick.toml, and "a.toml" after "-l" wins.
TEST(SetupBinary, TheLastArgumentPicksTheTarget) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"setup", "-l"}, "tarnwick.toml"},
      {{"setup", "a.toml", "-l"}, "tarnwick.toml"},
      {{"setup", "-l", "a.toml"}, "a.toml"},
      {{"setup", "--local"}, "tarnwick.toml"},
  };
  for (const auto& [args, file] : cases) {
    // A fresh runner for each case keeps a file from an earlier case from making setup refuse to
    // overwrite.
    BinaryRunner r(TW_BINARY);
    auto res = r.Run(args);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(std::filesystem::exists(r.Project() + "/" + file)) << file;
    // A local target must not also write the user config.
    EXPECT_FALSE(std::filesystem::exists(r.ConfigDir() + "/config.toml"));
    EXPECT_TRUE(res.out.starts_with("Wrote " + file + "\n")) << res.out;
  }
}

struct Screen {
  std::string out;
  int status;
};

// Runs the program with no arguments, which shows the welcome screen.
Screen welcomeOf(BinaryRunner& r) {
  auto res = r.Run({});
  return {res.out, res.status};
}

TEST(WelcomeBinary, FreshHomeShowsTheWholeScreen) {
  BinaryRunner r(TW_BINARY);
  r.UnsetEnv("KORVATH_API_KEY");
  auto s = welcomeOf(r);
  EXPECT_EQ(s.status, 0);
  // Output that is not a terminal contains no escape sequences.
  EXPECT_EQ(s.out.find('\x1b'), std::string::npos);
  const std::vector<std::string> inOrder = {
      "◆ tarnwick  v",
      "config + plugin driven coding agent",
      "\n  config   not found — using built-in defaults\n",
      "  models   ● zelk            no key\n",
      "\n  ▌ Get started\n",
      "    1  tarnwick setup   scaffold tarnwick.toml\n",
      "    2  set API key      run `tarnwick setup`, or export KORVATH_API_KEY=…\n",
      "    3  tarnwick chat    interactive session\n",
      "    4  tarnwick run \"task\" one-shot task\n",
      "\n  tarnwick help · all commands\n",
  };
  size_t at = 0;
  for (const std::string& piece : inOrder) {
    size_t found = s.out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n" << s.out;
    at = found + piece.size();
  }
  EXPECT_EQ(at, s.out.size());
  EXPECT_TRUE(s.out.starts_with("╭")) << s.out;
}

// With the key set, the "set API key" step disappears and the rest move up to 1–3. After setup has
// written the config, the setup step goes too, leaving chat and run as steps 1 and 2.
TEST(WelcomeBinary, StepsFollowTheKeysAndTheFile) {
  {
    BinaryRunner r(TW_BINARY);
    r.SetEnv("KORVATH_API_KEY", "k");
    auto s = welcomeOf(r);
    EXPECT_NE(s.out.find("  models   ● zelk            ready\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("    1  tarnwick setup "), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("    2  tarnwick chat "), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("    3  tarnwick run "), std::string::npos) << s.out;
    EXPECT_EQ(s.out.find("set API key"), std::string::npos) << s.out;
  }
  {
    BinaryRunner r(TW_BINARY);
    r.SetEnv("KORVATH_API_KEY", "k");
    ASSERT_EQ(r.Run({"setup"}).status, 0);
    auto s = welcomeOf(r);
    EXPECT_NE(s.out.find("  config   " + r.ConfigDir() + "/config.toml\n"), std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("    1  tarnwick chat "), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("    2  tarnwick run "), std::string::npos) << s.out;
    EXPECT_EQ(s.out.find("    3  "), std::string::npos) << s.out;
  }
}

// "x = [" is an unclosed array, so the project file fails to parse. The welcome screen still exits
// 0 and shows the error on its config line, both with a null stdin and with a terminal.
TEST(WelcomeBinary, ABrokenProjectFileIsShownEvenInATerminal) {
  for (auto kind : {testsupport::StdinKind::kNull, testsupport::StdinKind::kTerminal}) {
    BinaryRunner r(TW_BINARY);
    r.Tree().write("project/tarnwick.toml", "x = [\n");
    r.SetStdin(kind);
    auto res = r.Run({});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("  config   tarnwick.toml — error: "), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find("not built yet"), std::string::npos);
    EXPECT_EQ(res.err.find("not built yet"), std::string::npos) << res.err;
  }
}

}  // namespace
}  // namespace tarnwick::cli
