/*
 * Covers custom slash commands, from markdown files on disk to the tool that expands them. Load
 * walks the command folders into a Loaded holding the parsed commands plus one combined error.
 * Command::Render fills in placeholders from split arguments, and NewSlashCommandTool turns
 * SlashEntry records into a tool that lists, looks up and expands them. The helpers here turn a
 * Loaded into entries whose renderer calls Command::Render. The fixture points HOME and
 * XDG_CONFIG_HOME into a temporary tree so that CommandDirsForRoot picks up only the test's
 * folders.
 */
#include "command/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/paths.h"
#include "skill/skill.h"
#include "skill/tools.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::command {
namespace {

using tarnwick::testing::TempTree;
using testsupport::EnvOverride;

// Returns a pointer into l.Commands, or null when no command has that name. The pointer is only
// valid while l lives.
const Command* find(const Loaded& l, std::string_view name) {
  for (const Command& c : l.Commands) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> names(const Loaded& l) {
  std::vector<std::string> out;
  for (const Command& c : l.Commands) out.push_back(c.Name);
  return out;
}

std::vector<SlashEntry> entriesOf(const Loaded& l) {
  std::vector<SlashEntry> out;
  for (const Command& c : l.Commands) {
    // The lambda holds its own copy of the Command, so the entries stay usable after the Loaded
    // they came from is gone.
    out.push_back({c.Name, c.Description, c.ArgHint,
                   [c](const std::vector<std::string>& args) { return c.Render(args); }});
  }
  return out;
}

tool::Result call(tool::Tool& t, std::string_view args) {
  return t.Execute(base::Context::Background(), args);
}

// A project and a home directory whose command folders CommandDirsForRoot finds.
struct CommandsFixture : ::testing::Test {
  TempTree tree;
  EnvOverride env{{"HOME", tree.path("home")}, {"XDG_CONFIG_HOME", tree.path("xdg")}};
  std::vector<std::string> dirs() { return config::CommandDirsForRoot(tree.path("proj")); }
};

TEST_F(CommandsFixture, DeployExpandsExactly) {
  tree.write("proj/.tarnwick/commands/ops/deploy.md",
             "---\ndescription: Ship it\nargument-hint: <files>\n---\n"
             "Deploy $1 then $2 ($ARGUMENTS) $$5\n");
  Loaded l = Load(dirs());
  ASSERT_FALSE(l.Err) << l.Err.message();
  auto tool = NewSlashCommandTool(entriesOf(l));
  auto r = call(*tool, R"({"command":"/ops:deploy","arguments":"a.go   b.go"})");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Output,
            "Expanded /ops:deploy — follow these instructions now:\n\nDeploy a.go then b.go (a.go "
            "b.go) $5");
  EXPECT_TRUE(tool->ReadOnly());
  // The list shows each name with a leading slash, then its argument hint, then a dash and its
  // description.
  EXPECT_EQ(call(*tool, R"({"command":"list"})").Output,
            "Available slash commands:\n- /ops:deploy <files> — Ship it");
}

TEST_F(CommandsFixture, NamesPrecedenceAndFiles) {
  // Three folders define review; the project's .tarnwick copy wins over both the .claude copies.
  tree.write("home/.claude/commands/review.md", "home review");
  tree.write("proj/.tarnwick/commands/review.md", "project review");
  tree.write("proj/.claude/commands/review.md", "claude project review");
  // The user file starts with a byte-order mark and uses CRLF line ends, yet its front matter is
  // still parsed and its body trimmed to "U".
  tree.write("xdg/tarnwick/commands/user.md",
             "\xEF\xBB\xBF---\r\ndescription: from user dir\r\n---\r\nU\r\n");
  tree.write("proj/.agents/commands/ops/deploy/prod.md", "prod");
  tree.write("proj/.agents/commands/Notes.MD", "notes");
  tree.write("proj/.agents/commands/.hidden/h.md", "hidden folders are walked");
  tree.write("proj/.agents/commands/readme.txt", "not a command");
  // The up link points from ops back to its parent, making a cycle; walking it again would add
  // names like ops:up:ops:deploy:prod.
  ASSERT_EQ(::symlink("..", tree.path("proj/.agents/commands/ops/up").c_str()), 0);

  Loaded l = Load(dirs());
  ASSERT_FALSE(l.Err) << l.Err.message();
  // Names are sorted bytewise and nested folders join with colons. Notes.MD is loaded but keeps
  // its upper-case extension in its name, while readme.txt is not loaded at all.
  EXPECT_EQ(names(l), (std::vector<std::string>{".hidden:h", "Notes.MD", "ops:deploy:prod",
                                                "review", "user"}))
      << "the link back to the parent is walked once";
  EXPECT_EQ(find(l, "review")->Body, "project review");
  EXPECT_EQ(find(l, "review")->Source, tree.path("proj/.tarnwick/commands/review.md"));
  EXPECT_EQ(find(l, "user")->Description, "from user dir");
  EXPECT_EQ(find(l, "user")->Body, "U");
}

TEST_F(CommandsFixture, UnreadableFileIsReportedAndTheRestLoads) {
  tree.write("proj/.tarnwick/commands/a.md", "a");
  // The file is one byte over 1 MiB (1048577 bytes), so it is refused with an error while a and z
  // still load.
  std::string big = tree.write("proj/.tarnwick/commands/big.md", std::string((1 << 20) + 1, 'x'));
  tree.write("proj/.tarnwick/commands/z.md", "z");
  Loaded l = Load(dirs());
  EXPECT_EQ(names(l), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(l.Err.message(), "command load: read " + big + ": file larger than 1048576 bytes");

  // Without root's privileges a file without read permission fails the same way.
  if (::geteuid() == 0) return;
  std::string locked = tree.write("proj/.tarnwick/commands/locked.md", "secret");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  l = Load(dirs());
  EXPECT_EQ(names(l), (std::vector<std::string>{"a", "z"}));
  // Each failure is reported in the joined error, separated by "; ", while the remaining files
  // still load.
  EXPECT_EQ(l.Err.message(), "command load: read " + big +
                                 ": file larger than 1048576 bytes; open " + locked +
                                 ": permission denied");
}

TEST_F(CommandsFixture, UntrustedProjectCommandsStayInsideTheProject) {
  tree.write("secret.txt", "the secret");
  tree.write("outside/x.md", "outside folder");
  tree.write("proj/docs/inner.md", "inner");
  tree.mkdir("proj/.tarnwick/commands");
  tree.mkdir("home/.tarnwick/commands");
  // key.md and ext point outside the project and inner.md points inside it, while mine.md is in
  // the user folder and points at the same secret as key.md.
  for (auto [link, target] : std::vector<std::pair<std::string, std::string>>{
           {"proj/.tarnwick/commands/key.md", tree.path("secret.txt")},
           {"proj/.tarnwick/commands/ext", tree.path("outside")},
           {"proj/.tarnwick/commands/inner.md", "../../docs/inner.md"},
           {"home/.tarnwick/commands/mine.md", tree.path("secret.txt")}}) {
    ASSERT_EQ(::symlink(target.c_str(), tree.path(link).c_str()), 0) << link;
  }
  struct Case {
    bool trusted;
    std::vector<std::string> names;
    bool keyExpands;
  } cases[] = {{false, {"inner", "mine"}, false}, {true, {"ext:x", "inner", "key", "mine"}, true}};
  for (const Case& c : cases) {
    std::string proj = tree.path("proj");
    // The second argument gives the project's command folders, its root and whether it is trusted.
    Loaded l = Load(config::UserCommandDirs(), {config::ProjectCommandDirs(proj), proj, c.trusted});
    ASSERT_FALSE(l.Err) << l.Err.message();
    EXPECT_EQ(names(l), c.names) << "trusted " << c.trusted;
    auto r = call(*NewSlashCommandTool(entriesOf(l)), R"({"command":"/key"})");
    EXPECT_EQ(r.Output.find("the secret") != std::string::npos, c.keyExpands) << r.Output;
    // When key is dropped, asking for /key is an error rather than an empty expansion.
    EXPECT_EQ(static_cast<bool>(r.Err), !c.keyExpands);
  }
}

TEST_F(CommandsFixture, CustomCommandReplacesSkillOfTheSameName) {
  tree.write("proj/.tarnwick/skills/deploy.md",
             "---\ndescription: skill deploy\n---\nSkill body\n");
  tree.write("proj/.tarnwick/skills/lint.md", "---\ndescription: lints\n---\nLint body\n");
  tree.write("proj/.tarnwick/commands/deploy.md", "Command deploy to $1");
  auto store = skill::New({.ProjectRoot = tree.path("proj")});
  std::vector<SlashEntry> entries;
  for (const skill::Skill& s : store->List()) {
    entries.push_back({s.Name, s.Description, "", [s](const std::vector<std::string>& args) {
                         std::string joined;
                         for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
                         return skill::Render(s, joined);
                       }});
  }
  // Command entries are appended after the skill entries, so the command named deploy replaces the
  // skill of that name.
  for (SlashEntry& e : entriesOf(Load(dirs()))) entries.push_back(std::move(e));
  auto tool = NewSlashCommandTool(std::move(entries));
  EXPECT_EQ(call(*tool, R"({"command":"deploy","arguments":"prod"})").Output,
            "Expanded /deploy — follow these instructions now:\n\nCommand deploy to prod");
  // lint has no command of its own, so the skill renders it with its header and source path, and
  // the arguments are rejoined as "a b".
  EXPECT_EQ(call(*tool, R"({"command":"lint","arguments":"a  b"})").Output,
            "Expanded /lint — follow these instructions now:\n\n# Skill: lint\n> lints\n(scope: "
            "project · " +
                tree.path("proj/.tarnwick/skills/lint.md") + ")\n\nLint body\n\nArguments: a b");
}

TEST(CommandRender, Placeholders) {
  struct {
    std::string body;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"$1|$2|$ARGUMENTS|$$5", {"a.go", "b.go"}, "a.go|b.go|a.go b.go|$5"},
      {"$1|$2|$ARGUMENTS|$$5", {}, "|||$5"},
      {"[$0][$3]", {"a", "b"}, "[][]"},
      {"$10/$1", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten/1"},
      {"$$ARGUMENTS $arguments $x $", {"a"}, "$ARGUMENTS $arguments $x $"},
      {"$99999999999999999999999999 end", {"a"}, " end"},
      {"no placeholders", {"dropped"}, "no placeholders"},
      {"$$$1", {"v"}, "$v"},
  };
  for (const auto& c : cases) {
    Command cmd{.Body = c.body};
    EXPECT_EQ(cmd.Render(c.args), c.want) << c.body;
  }
}

TEST(SlashCommandTool, EntriesListingAndErrors) {
  std::vector<std::string> seen;
  auto entry = [&](std::string name, std::string desc, std::string hint, std::string tag) {
    return SlashEntry{std::move(name), std::move(desc), std::move(hint),
                      [&seen, tag](const std::vector<std::string>& args) {
                        std::string joined;
                        for (const auto& a : args) joined += "[" + a + "]";
                        seen.push_back(tag);
                        return tag + joined;
                      }};
  };
  // The skill entry comes first, the custom command of the same name replaces it.
  auto tool = NewSlashCommandTool({entry("deploy", "skill", "", "skill"), entry("/", "x", "", "x"),
                                   entry("/deploy ", "command", "<env>", "command"),
                                   entry("build", "", "", "build")});
  // The available names come sorted and deduplicated after normalising.
  EXPECT_EQ(tool->Description(),
            "Invoke a project slash command (a reusable prompt template or skill) by name. "
            "Returns the command's expanded prompt text for you to act on in this turn — it does "
            "not run on its own. Call with an empty command (or \"list\") to see what's "
            "available. Available: build, deploy.");
  // The command name is trimmed and its slash removed, and the arguments split on spaces and tabs,
  // so the renderer receives x and y.
  auto r = call(*tool, R"({"command":" /deploy ","arguments":"  x \t y  "})");
  EXPECT_EQ(r.Output, "Expanded /deploy — follow these instructions now:\n\ncommand[x][y]");
  const std::string listing = "Available slash commands:\n- /build\n- /deploy <env> — command";
  // "LIST" is matched without regard to case, and an empty object, empty text or a bare slash also
  // list.
  for (std::string_view args : {R"({"command":"LIST"})", R"({})", "", R"({"command":"/"})"}) {
    EXPECT_EQ(call(*tool, args).Output, listing) << args;
  }
  // Command lookup, unlike "list", is case-sensitive, so Deploy is not found.
  EXPECT_EQ(call(*tool, R"({"command":"Deploy"})").Err.message(),
            "no slash command \"Deploy\"; available: build, deploy");
  EXPECT_TRUE(call(*tool, "[1]").Err.message().starts_with("invalid args: "));
  // Only the command's renderer ran; the replaced skill entry was never called.
  EXPECT_EQ(seen, (std::vector<std::string>{"command"}));

  auto empty = NewSlashCommandTool({});
  EXPECT_TRUE(empty->Description().ends_with(
      "to see what's available. No slash commands are configured in this project."));
  EXPECT_EQ(call(*empty, "").Output, "No slash commands are configured in this project.");
  // With no entries, the error still names the available list, which is empty.
  EXPECT_EQ(call(*empty, R"({"command":"x"})").Err.message(),
            "no slash command \"x\"; available: ");
}

}  // namespace
}  // namespace tarnwick::command
