// `tarnwick config` through the built program.
#include "cli/config_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_cmd/binary.h"

namespace tarnwick::cli {
namespace {

// The usage goes to stdout with status 2 in three cases: no setting word is given, the word is not
// auto-plan, or more than one value follows it.
const std::string kUsage = "Usage:\n  tarnwick config auto-plan [--local] [off|on]\n";

// The value of an uncommented "key = value" line of a saved file, without its comment.
std::string setting(const std::string& text, const std::string& key) {
  // Lines are matched by key, then a space or '='. So a comment line starting with '#', or a
  // longer key that only begins with this one, never matches.
  for (const std::string& line : splitLines(text)) {
    if (!line.starts_with(key + " ") && !line.starts_with(key + "=")) continue;
    // Takes everything after the first '='.
    std::string value = line.substr(line.find('=') + 1);
    // Drops an inline comment. For example, ` "on" # set by hand` becomes ` "on" `.
    value = value.substr(0, value.find('#'));
    // Only spaces are trimmed, and the quotes are kept, so callers compare against `"on"` with its
    // quotes. An all-space value gives "".
    const size_t b = value.find_first_not_of(' '), e = value.find_last_not_of(' ');
    return b == std::string::npos ? "" : value.substr(b, e - b + 1);
  }
  // A sentinel for a missing key, so a missing key can be told apart from an empty value.
  return "<absent>";
}

// Three cases: no setting word, an unknown setting word, and two values where at most one is
// allowed.
TEST(ConfigCommand, WithoutASettingWordGivesTheUsage) {
  auto runner = newRunner();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"config"},
                                               {"config", "theme"},
                                               {"config", "auto-plan", "on", "off"}}) {
    auto r = runner.Run(args);
    EXPECT_EQ(r.out, kUsage) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 2);
  }
}

// Shows the effective value first (the default is off). It then sets "ASK" and checks three
// things. The value is matched without regard to case. It is stored as "on". The confirmation
// names the written file with the home folded to ~. A later show prints no file name.
TEST(ConfigCommand, SetsTheUserFileAndShowsTheEffectiveValue) {
  auto runner = newRunner();
  auto r = runner.Run({"config", "auto-plan"});
  EXPECT_EQ(r.out, "auto_plan = \"off\"\n");
  EXPECT_EQ(r.status, 0);

  r = runner.Run({"config", "auto-plan", "ASK"});
  EXPECT_EQ(r.out, "auto_plan = \"on\" (~/.config/tarnwick/config.toml)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The file stores the normalized "on", not the word that was typed.
  EXPECT_EQ(setting(testing::TempTree::read(runner.ConfigDir() + "/config.toml"), "auto_plan"),
            "\"on\"");

  r = runner.Run({"config", "auto-plan"});
  EXPECT_EQ(r.out, "auto_plan = \"on\"\n");
  EXPECT_EQ(r.status, 0);
}

// A stored "ask", which only a hand-edited file can hold, is reported as on.
TEST(ConfigCommand, AStoredAskShowsAsOn) {
  auto runner = newRunner();
  runner.Tree().write("project/tarnwick.toml", "[agent]\nauto_plan = \"ask\"\n");
  auto r = runner.Run({"config", "auto-plan"});
  EXPECT_EQ(r.out, "auto_plan = \"on\"\n");
}

// The rejection happens before any file is touched, for both the user and the --local target, so
// no project file appears afterwards.
TEST(ConfigCommand, RefusesValuesOtherThanOnAskOff) {
  auto runner = newRunner();
  for (const bool local : {false, true}) {
    std::vector<std::string> args = {"config", "auto-plan"};
    if (local) args.push_back("--local");
    args.push_back("maybe");
    auto r = runner.Run(args);
    EXPECT_EQ(r.err, "error: auto_plan \"maybe\": must be off|on\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
  }
  EXPECT_FALSE(testing::TempTree::exists(runner.Project() + "/tarnwick.toml"));
}

// With --local and no project file, a new file is written. It has a fixed two-line comment header,
// a blank line, and only the [agent] table. A single-dash `-local` is accepted as well.
TEST(ConfigCommand, LocalCreatesTheMinimalProjectFileThenEditsIt) {
  auto runner = newRunner();
  const std::string file = runner.Project() + "/tarnwick.toml";
  auto r = runner.Run({"config", "auto-plan", "--local", "off"});
  EXPECT_EQ(r.out, "auto_plan = \"off\" (tarnwick.toml)\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing::TempTree::read(file),
            "# tarnwick project configuration.\n# Project-local overrides are merged over the user "
            "config.\n\n[agent]\nauto_plan = \"off\"\n");

  // A file that exists is edited: its other settings stay.
  runner.Tree().write("project/tarnwick.toml",
                      "language = \"en\"\n\n[agent]\nauto_plan = \"off\"\n");
  r = runner.Run({"config", "auto-plan", "-local", "on"});
  EXPECT_EQ(r.out, "auto_plan = \"on\" (tarnwick.toml)\n");
  EXPECT_EQ(r.status, 0);
  const std::string text = testing::TempTree::read(file);
  EXPECT_EQ(setting(text, "auto_plan"), "\"on\"") << text;
  EXPECT_EQ(setting(text, "language"), "\"en\"") << text;
  // Local writes never create the user file.
  EXPECT_FALSE(testing::TempTree::exists(runner.ConfigDir() + "/config.toml"));
  r = runner.Run({"config", "auto-plan"});
  EXPECT_EQ(r.out, "auto_plan = \"on\"\n");
}

// With both HOME and XDG_CONFIG_HOME unset, no user file path can be formed, so setting a value
// fails with status 1 instead of 2.
TEST(ConfigCommand, WithoutAHomeThereIsNoUserFile) {
  auto runner = newRunner();
  runner.UnsetEnv("HOME");
  runner.UnsetEnv("XDG_CONFIG_HOME");
  auto r = runner.Run({"config", "auto-plan", "on"});
  EXPECT_EQ(r.err, "error: cannot resolve config path\n");
  EXPECT_EQ(r.status, 1);
}

// An unknown flag is reported with a single dash, followed by the flag list on stderr. `-h` also
// prints that list to stderr and exits 2.
TEST(ConfigCommand, FlagErrorsListTheFlags) {
  auto runner = newRunner();
  auto r = runner.Run({"config", "auto-plan", "--global", "on"});
  EXPECT_EQ(
      r.err,
      "flag provided but not defined: -global\nUsage of config auto-plan:\n  -local\n    \twrite "
      "./tarnwick.toml instead of the user config\n");
  EXPECT_EQ(r.status, 2);
  r = runner.Run({"config", "auto-plan", "-h"});
  EXPECT_TRUE(r.err.starts_with("Usage of config auto-plan:\n"));
  EXPECT_EQ(r.status, 2);
}

// Showing the value loads the configuration too, so a project file that fails to parse makes the
// show fail with status 1.
TEST(ConfigCommand, ShowReportsAProjectFileThatDoesNotLoad) {
  auto runner = newRunner();
  runner.Tree().write("project/tarnwick.toml", "[agent\n");
  auto r = runner.Run({"config", "auto-plan"});
  EXPECT_TRUE(r.err.starts_with("error: config ")) << r.err;
  EXPECT_EQ(r.status, 1);
}

// A repository's tarnwick.toml that links out of the project never carries the setting
// elsewhere: the command fails naming the link and its target, and nothing is written.
TEST(ConfigCommand, ALocalFileLinkedOutOfTheProjectIsNotWrittenThrough) {
  // The outside file is given mode 0644 below, so the check at 326 proves it was not rewritten
  // with another mode.
  const std::string victim = "# theirs\n[agent]\nmax_steps = 3\n";
  struct Case {
    const char* name;
    std::string target;  // relative to the tree
  };
  // Three link targets: an existing file outside the project, the runner's own user configuration,
  // and a path that does not exist yet.
  const Case cases[] = {
      {"another project's file", "outside/victim.toml"},
      {"the user's configuration", ""},  // filled in below: the runner's config.toml
      {"a file to create elsewhere", "outside/new.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = newRunner();
    const std::string user = runner.ConfigDir() + "/config.toml";
    // An empty target means the user configuration file.
    const std::string target = c.target.empty() ? user : runner.Tree().path(c.target);
    runner.Tree().mkdir("outside");
    runner.Tree().write("outside/victim.toml", victim);
    ASSERT_EQ(::chmod(runner.Tree().path("outside/victim.toml").c_str(), 0644), 0);
    // The user path is absolute, but `write` takes a path relative to the tree, so the tree root
    // and its following '/' are cut off.
    runner.Tree().write(user.substr(runner.Tree().root().size() + 1), victim);
    const std::string link = runner.Project() + "/tarnwick.toml";
    // The project's tarnwick.toml becomes a symlink to the target, so a write that followed the
    // link would land outside the project.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    auto r = runner.Run({"config", "auto-plan", "--local", "on"});
    const auto lines = splitLines(r.err);
    ASSERT_FALSE(lines.empty());
    // Only the last stderr line is compared, because loading the configuration can log warnings
    // first. The message names the resolved target.
    EXPECT_EQ(lines.back(), "error: save: tarnwick.toml links to " + target +
                                ", outside the project folder; nothing was written")
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    // The outside file's content, its mode, the user file and the new-file path are all checked.
    // That covers each case, whichever target the link used.
    EXPECT_EQ(testing::TempTree::read(runner.Tree().path("outside/victim.toml")), victim);
    struct stat st {};
    ASSERT_EQ(::stat(runner.Tree().path("outside/victim.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(testing::TempTree::read(user), victim);
    EXPECT_FALSE(testing::TempTree::exists(runner.Tree().path("outside/new.toml")));
  }
}

TEST(ConfigCommand, ALocalTargetThatIsNoFileFailsWithoutWriting) {
  auto runner = newRunner();
  // A folder stands where the project file should be, so the save must fail and nothing can be
  // written.
  runner.Tree().mkdir("project/tarnwick.toml");
  auto r = runner.Run({"config", "auto-plan", "--local", "on"});
  // The configuration loader logs its own warnings first; the diagnostic is the last line.
  const auto lines = splitLines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("error: ")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

// Surrounding spaces are trimmed and case is ignored, so " ASK " counts as on. Every other value,
// including the empty one and "yes", falls back to off.
TEST(CliAutoPlanMode, OnlyOnAndAskShowAsOn) {
  const std::pair<std::string, std::string> cases[] = {
      {"on", "on"}, {"ask", "on"}, {" ASK ", "on"}, {"off", "off"}, {"", "off"}, {"yes", "off"}};
  for (const auto& [value, want] : cases) EXPECT_EQ(cliAutoPlanMode(value), want) << value;
}

}  // namespace
}  // namespace tarnwick::cli
