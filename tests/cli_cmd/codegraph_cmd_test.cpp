// `tarnwick codegraph`: status and usage through the built program; the install both through
// the program (a default build has no checksums) and in-process against a local server.
#include "cli/codegraph_cmd.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "cli_cmd/binary.h"
#include "cli_cmd/shell_line.h"
#include "codegraph/install.h"
#include "support/env_override.h"
#include "support/scripted_server.h"

namespace tarnwick::cli {
namespace {

// Gets the expected usage from `codegraphUsage` itself, so the built program's output is checked
// against the same text the command writes, not against a copy kept in the test.
std::string usageText() {
  std::ostringstream out;
  codegraphUsage(out);
  return out.str();
}

// Builds the expected six-line status. Each label is left-aligned and padded to 13 characters by
// `{:<13}`, then one space goes before the value. For example, `enabled:` (8 characters) gets 5
// pad spaces, so its value starts at column 15. The auto_install, startup and version values are
// fixed, because no test here configures them.
std::string statusText(bool enabled, const std::string& cache, const std::string& resolved) {
  std::string out;
  auto line = [&](std::string_view label, std::string_view value) {
    out += fmt::format("{:<13} {}\n", label, value);
  };
  line("enabled:", enabled ? "true" : "false");
  line("auto_install:", "true");
  line("startup:", "background");
  line("version:", "v1.0.0");
  line("cache:", cache);
  line("resolved:", resolved);
  return out;
}

// The `resolved` value the status shows while no launcher is found in the cache.
constexpr const char* kNotInstalled = "(not installed — run `tarnwick codegraph install`)";

// Running `codegraph` bare and `codegraph status ignored` must give the same status, so any words
// after `status` are dropped. The user configuration file below holds nothing about codegraph, yet
// `enabled` turns true once it exists.
TEST(Codegraph, StatusShowsSixLinesAndEnabledFollowsTheConfigurationFile) {
  auto runner = newRunner();
  // The status prints the cache folder in full, with the runner's home spelled out rather than
  // folded to ~.
  const std::string cache = runner.Home() + "/.cache/tarnwick/codegraph/v1.0.0";
  for (const auto& args : {std::vector<std::string>{"codegraph"},
                           std::vector<std::string>{"codegraph", "status", "ignored"}}) {
    auto r = runner.Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, statusText(false, cache, kNotInstalled)) << "no configuration file";
  }
  // The file holds only a default model, with no codegraph table, so only its presence can flip
  // `enabled`.
  runner.Tree().write("home/.config/tarnwick/config.toml", "default_model = \"zelk\"\n");
  auto r = runner.Run({"codegraph", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, statusText(true, cache, kNotInstalled));
}

// The help words print the usage on stdout with status 0. A misspelt subcommand prints the quoted
// word and a blank line on stderr, then the usage on stdout, with status 2.
TEST(Codegraph, HelpAndAMisspeltSubcommand) {
  auto runner = newRunner();
  for (const char* word : {"-h", "help", "--help"}) {
    auto r = runner.Run({"codegraph", word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, usageText()) << word;
    EXPECT_EQ(r.err, "") << word;
  }
  auto r = runner.Run({"codegraph", "instal"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "unknown codegraph subcommand \"instal\"\n\n");
  EXPECT_EQ(r.out, usageText());
  EXPECT_TRUE(usageText().starts_with(
      "tarnwick codegraph — manage the CodeGraph code-intelligence runtime\n\nUsage:\n"));
}

// A default build carries no embedded checksum, so install refuses with status 1 before any
// download. The message names the platform asset from `codegraph::assetName()` and the version.
// After that, a launcher placed by hand at the cache's bin/codegraph makes install succeed without
// fetching anything.
TEST(Codegraph, ADefaultBuildRefusesToDownloadAndAnInstalledLauncherIsReady) {
  auto runner = newRunner();
  auto r = runner.Run({"codegraph", "install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("ready"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "codegraph: no embedded checksum for " + codegraph::assetName() + " (v1.0.0)\n");

  const std::string launcher = runner.Tree().write(
      "home/.cache/tarnwick/codegraph/v1.0.0/bin/codegraph", "#!/bin/sh\nexit 0\n");
  ::chmod(launcher.c_str(), 0755);
  r = runner.Run({"codegraph", "install"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "codegraph ready: " + launcher + "\n");
  EXPECT_EQ(r.err, "");
  // The status then shows the launcher as `resolved`. `enabled` stays false, because no
  // configuration file was written.
  r = runner.Run({"codegraph"});
  EXPECT_EQ(r.out,
            statusText(false, runner.Home() + "/.cache/tarnwick/codegraph/v1.0.0", launcher));
}

// A project file that fails to parse makes both status and install exit 1 with nothing on stdout
// and exactly one stderr line. The message may name the file by its short name or by the full
// project path.
TEST(Codegraph, ABrokenConfigurationIsTheBareMessage) {
  auto runner = newRunner();
  runner.Tree().write("project/tarnwick.toml", "default_model = [unclosed\n");
  for (const char* word : {"status", "install"}) {
    auto r = runner.Run({"codegraph", word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_TRUE(r.err.starts_with("config tarnwick.toml: ") ||
                r.err.starts_with("config " + runner.Project()))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Runs in-process. It packs bundle/bin/codegraph into a tar.gz, takes its sha256, and serves it
// from a local scripted server. It then installs with an InstallSource whose digest table matches.
// A second install must reuse the unpacked launcher.
TEST(Codegraph, InstallFromALocalServerPrintsProgressThenIsReadyWithoutASecondDownload) {
  testing::TempTree tree;
  tree.write("src/bundle/bin/codegraph", "#!/bin/sh\n");
  const std::string archive = tree.path("a.tar.gz");
  ASSERT_EQ(
      std::system(
          ("tar czf " + shQuote(archive) + " -C " + shQuote(tree.path("src")) + " bundle").c_str()),
      0);
  const std::string bytes = testing::TempTree::read(archive);
  // sha256sum prints the 64-character hex digest, then the file name, so only the first 64
  // characters are kept.
  const std::string digest = commandOutput("sha256sum " + shQuote(archive)).substr(0, 64);
  // These environment values are restored when `env` goes out of scope. With TARNWICK_CACHE_DIR
  // set, the expected install folder below is that folder plus codegraph/v1.0.0.
  testsupport::EnvOverride env({{"TARNWICK_CACHE_DIR", tree.path("cache")},
                                {"HOME", tree.path("home")},
                                {"XDG_CONFIG_HOME", tree.path("home/.config")}});
  testsupport::ScriptedServer server;
  const std::string asset = "codegraph-linux-x64.tar.gz";
  server.Route("GET", "/rel/v1.0.0/" + asset, [bytes](auto&) {
    testsupport::ScriptedResponse r;
    r.status = 200;
    r.body = {{bytes}};
    return r;
  });
  codegraph::InstallSource source;
  source.asset = asset;
  source.digests = {{asset, digest}};
  // Install tries each root, adding the version and the asset name. The "downloaded from" line
  // reports the root plus version, without the asset.
  source.roots = {server.BaseURL() + "/rel/"};

  std::ostringstream out, err;
  // ASSERT, because every later check needs the install to have finished.
  ASSERT_EQ(codegraphInstall(out, err, source), 0) << err.str();
  const std::string dest = tree.path("cache/codegraph/v1.0.0");
  EXPECT_EQ(out.str(), "codegraph: downloading " + asset +
                           " (v1.0.0, one-time)…\n"
                           "codegraph: downloaded from " +
                           server.BaseURL() +
                           "/rel/v1.0.0\n"
                           "codegraph: installed to " +
                           dest +
                           "\n"
                           "codegraph ready: " +
                           dest + "/bin/codegraph\n");
  EXPECT_EQ(err.str(), "");
  // Exactly one request reached the server.
  ASSERT_EQ(server.Requests().size(), 1u);

  std::ostringstream again, againErr;
  // The second call finds the launcher already in place. It prints only the ready line and sends
  // no new request.
  ASSERT_EQ(codegraphInstall(again, againErr, source), 0) << againErr.str();
  EXPECT_EQ(again.str(), "codegraph ready: " + dest + "/bin/codegraph\n");
  EXPECT_EQ(server.Requests().size(), 1u) << "no second download";
}

}  // namespace
}  // namespace tarnwick::cli
