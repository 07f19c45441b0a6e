// The dispatcher through the built program.
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include "cli_cmd/binary.h"
#include "i18n/messages.h"

namespace tarnwick::cli {
namespace {

// The version words print only the version line. After `run`, `--version` is not a version word:
// run's own flag parser rejects it with status 2 and shows it with one dash.
TEST(Dispatch, VersionWordsPrintTheVersionAlone) {
  auto runner = newRunner();
  for (const char* word : {"version", "-v", "--version"}) {
    auto r = runner.Run({word});
    EXPECT_EQ(r.out, "tarnwick v0.1.1\n") << word;
    EXPECT_EQ(r.err, "") << word;
    EXPECT_EQ(r.status, 0) << word;
  }
  auto r = runner.Run({"run", "--version"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -version\nUsage of run:\n"))
      << r.err;
}

// The version line depends on nothing configured, so no configuration file is read: a
// load would, for one, rewrite files that still carry legacy "tier" lines.
TEST(Dispatch, VersionWordsReadNoConfiguration) {
  // Both files carry a legacy `tier` line under [codegraph]. If either were loaded, that line
  // would be rewritten away.
  auto runner = newRunner();
  const std::string legacy = "language = \"zh\"\n[codegraph]\ntier = \"core\"\n";
  const std::string user = runner.Tree().write("home/.config/tarnwick/config.toml", legacy);
  const std::string project = runner.Tree().write("project/tarnwick.toml", legacy);
  for (const char* word : {"version", "-v", "--version"}) {
    auto r = runner.Run({word});
    EXPECT_EQ(r.out, "tarnwick v0.1.1\n") << word;
    EXPECT_EQ(r.status, 0) << word;
    // Reading both files after each version word proves neither was touched.
    EXPECT_EQ(runner.Tree().read(user), legacy) << word;
    EXPECT_EQ(runner.Tree().read(project), legacy) << word;
  }
  // Only the user file is checked afterwards. Its tier line is gone while its other lines stay.
  runner.Run({"help"});  // any other word loads them, and drops the tier lines
  EXPECT_EQ(runner.Tree().read(user), "language = \"zh\"\n[codegraph]\n");
}

// All three help words print the English usage body exactly. The line checks below pin its layout:
// 26 lines, one trailing newline, and no blank last line.
TEST(Dispatch, HelpWordsPrintTheUsageText) {
  auto runner = newRunner();
  for (const char* word : {"help", "-h", "--help"}) {
    auto r = runner.Run({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.err, "") << word;
    EXPECT_EQ(r.out, i18n::English().UsageBody) << word;
    const auto lines = splitLines(r.out);
    // ASSERT, so that the indexing up to lines[25] below never reads past the end.
    ASSERT_EQ(lines.size(), 26u);
    EXPECT_TRUE(r.out.ends_with(".\n") && !r.out.ends_with("\n\n"));
    EXPECT_EQ(lines[0], "tarnwick — a config- and plugin-driven coding agent (multi-model)");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Usage:");
    EXPECT_EQ(lines[3],
              "  tarnwick chat [--model NAME] [-c|--continue] [--resume]   interactive session "
              "(multi-turn; -c resumes the latest, --resume picks one)");
    EXPECT_EQ(
        lines[4],
        "  tarnwick run  [--model NAME] [--max-steps N] [-c|--continue] [--resume PATH] <task>"
        "   run one task and exit");
    EXPECT_EQ(lines[5],
              "  tarnwick serve [--model NAME] [--addr HOST:PORT]      serve the session over "
              "HTTP+SSE (browser client at /)");
    EXPECT_EQ(lines[6],
              "  tarnwick acp [--model NAME]                           serve Agent Client "
              "Protocol over stdio (also: tarnwick --acp)");
    EXPECT_EQ(lines[7],
              "  tarnwick setup [path]                                 interactive config "
              "wizard; writes tarnwick.toml (+ .env)");
    EXPECT_EQ(lines[8],
              "  tarnwick config auto-plan [off|on]                    configure automatic "
              "plan mode");
    EXPECT_EQ(lines[9],
              "  tarnwick mcp <add|remove|list>                        manage MCP servers "
              "in tarnwick.toml");
    EXPECT_EQ(lines[10],
              "  tarnwick doctor [--json]                              print redacted "
              "local diagnostics");
    EXPECT_EQ(lines[11],
              "  tarnwick bot start|doctor|weixin-login                multi-channel IM "
              "bot gateway");
    EXPECT_EQ(lines[12], "  tarnwick version");
    EXPECT_EQ(lines[13], "  tarnwick help");
    EXPECT_EQ(lines[14], "");
    EXPECT_EQ(lines[15], "Examples:");
    EXPECT_EQ(lines[16], "  tarnwick chat");
    EXPECT_EQ(lines[17], "  tarnwick chat --continue");
    // Only the quotes around this example task are fixed, not the task's wording.
    EXPECT_TRUE(lines[18].starts_with("  tarnwick run \"") && lines[18].ends_with("\""));
    EXPECT_EQ(lines[19], "  tarnwick run --model zelk \"add unit tests for this function\"");
    EXPECT_EQ(lines[20], "  echo \"explain this code\" | tarnwick run");
    EXPECT_EQ(lines[21], "");
    EXPECT_EQ(lines[22], "Configuration:");
    EXPECT_EQ(lines[23],
              "  Resolution: flag > ./tarnwick.toml > ~/.config/tarnwick/config.toml > "
              "built-in defaults");
    EXPECT_EQ(lines[24],
              "  Secrets come from the environment via api_key_env (e.g. KORVATH_API_KEY).");
    EXPECT_TRUE(lines[25].starts_with("  Run 'tarnwick setup' to scaffold a config; see "));
  }
}

// Unknown words go to stderr in Go-style quoting. Embedded quotes and the newline are escaped, and
// an empty word still shows as "". Matching is case-sensitive, so "Version" is unknown. The extra
// "more" argument changes nothing.
TEST(Dispatch, UnknownWordsGiveTheMessageAndTheUsage) {
  auto runner = newRunner();
  const std::pair<std::string, std::string> cases[] = {
      {"frobnicate", "unknown command \"frobnicate\"\n\n"},
      {"", "unknown command \"\"\n\n"},
      {"Version", "unknown command \"Version\"\n\n"},
      {"--frob", "unknown command \"--frob\"\n\n"},
      {"say \"hi\"\n", "unknown command \"say \\\"hi\\\"\\n\"\n\n"},
  };
  for (const auto& [word, err] : cases) {
    auto r = runner.Run({word, "more"});
    EXPECT_EQ(r.err, err) << word;
    EXPECT_EQ(r.out, i18n::English().UsageBody) << word;
    EXPECT_EQ(r.status, 2) << word;
  }
}

// LANG asks for English, but the project file's `language` wins. Both the error line and the usage
// come out in Chinese.
TEST(Dispatch, TheProjectsLanguageWinsOverTheEnvironment) {
  auto runner = newRunner();
  runner.Tree().write("project/tarnwick.toml", "language = \"zh\"\n");
  runner.SetEnv("LANG", "en_US.UTF-8");
  auto r = runner.Run({"frobnicate"});
  EXPECT_EQ(r.err, "未知命令 \"frobnicate\"\n\n");
  EXPECT_EQ(r.out, i18n::Chinese().UsageBody);
  EXPECT_EQ(r.status, 2);
  r = runner.Run({"help"});
  EXPECT_EQ(r.out, i18n::Chinese().UsageBody);
}

// The legacy file sits in the old home folder. None of the listed words creates the new user file.
// `config` does, even though it only prints its usage with status 2.
TEST(Dispatch, LegacyMigrationRunsOnlyForTheListedWords) {
  auto runner = newRunner();
  runner.Tree().write("home/.tarnwick/tarnwick.toml",
                      "default_model = \"zelk\"\nlanguage = \"en\"\n");
  const std::string target = runner.ConfigDir() + "/config.toml";
  for (const char* word : {"version", "help", "review", "--help", "frobnicate"}) {
    runner.Run({word});
    EXPECT_FALSE(testing::TempTree::exists(target)) << word;
  }
  auto r = runner.Run({"config"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testing::TempTree::exists(target));
}

// The legacy file cannot be parsed. Migration failing leaves `init` working: status 0, one warning
// line, and the usual hint on stdout.
TEST(Dispatch, AFailedMigrationIsOneWarningAndChangesNothingElse) {
  auto runner = newRunner();
  runner.Tree().write("home/.tarnwick/tarnwick.toml", "default_model = [unclosed\n");
  auto r = runner.Run({"init"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("warning: config migration failed: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, std::string(i18n::English().InitHint) + "\n");
}

// `init` ignores further words and prints only the hint.
TEST(Dispatch, InitPrintsTheHint) {
  auto runner = newRunner();
  auto r = runner.Run({"init", "ignored"});
  EXPECT_EQ(r.out, std::string(i18n::English().InitHint) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The home prefix becomes ~ only when the path equals the home or continues with '/'. A sibling
// whose name only begins with the home's last part stays as it is. A trailing slash on the home is
// ignored, and an empty home folds nothing. A home of "/" folds only "/" itself, since
// "/etc/passwd" is left whole.
TEST(DisplayPath, FoldsTheHomeOnlyAtAPathBoundary) {
  const struct {
    std::string home, path, want;
  } cases[] = {
      {"/home/ann", "/home/ann", "~"},
      {"/home/ann", "/home/ann/", "~/"},
      {"/home/ann", "/home/ann/.config/tarnwick/config.toml", "~/.config/tarnwick/config.toml"},
      {"/home/ann", "/home/anna/x.toml", "/home/anna/x.toml"},
      {"/home/ann/", "/home/ann/x.toml", "~/x.toml"},
      {"/home/ann", "tarnwick.toml", "tarnwick.toml"},
      {"/home/ann", "/srv/home/ann/x", "/srv/home/ann/x"},
      {"", "/home/ann/x", "/home/ann/x"},
      {"/", "/etc/passwd", "/etc/passwd"},
      {"/", "/", "~"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(displayPathFor(c.path, c.home), c.want) << c.home << " " << c.path;
}

}  // namespace
}  // namespace tarnwick::cli
