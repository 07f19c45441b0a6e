/*
 * Tests of saving a configuration record. SaveTo writes through a temporary file beside the target
 * and leaves an owner-only file. WriteFile writes in place. Save picks the project file, and
 * SaveMinimalProjectAutoPlan writes a short project file. Each test builds files in the
 * LoadFixture tree (tree_, env_, writeUser, writeProject), saves, then reads the written text or
 * reloads the merged record to check what stays in force. The later tests cover linked
 * configuration paths: the link itself is kept and its target replaced, and a project link whose
 * chain ends outside the project folder is refused with nothing written.
 */
#include "config/save.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/decode.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/setters.h"
#include "load_fixture.h"
#include "save_helpers.h"
#include "support/build_paths.h"

namespace tarnwick::config {
namespace {

using tarnwick::testing::TempTree;
using testing::ChdirScope;
using testing::dirEntries;
using testing::golden;
using testing::LoadFixture;
using testing::modeOf;

// Splits text at each '\n' and keeps only lines that are non-empty and whose first character is
// not '#'. Tests use this so that a key shown only as a commented example does not count as
// written.
std::vector<std::string> uncommentedLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    // Only a '#' in the first column marks a comment, so an indented "  # x" is kept, and blank
    // lines are dropped.
    if (!line.empty() && line[0] != '#') out.push_back(line);
    start = nl + 1;
  }
  return out;
}

// True when some uncommented line starts with prefix. Matching is by prefix, so callers pass the
// key with its exact padding, as in "max_steps         = 5".
bool hasUncommented(const std::string& text, std::string_view prefix) {
  for (const std::string& l : uncommentedLines(text)) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

// Names in the order of c.Plugins, so tests can check both which plugins a record holds and how a
// merge ordered them.
std::vector<std::string> pluginNames(const Config& c) {
  std::vector<std::string> out;
  for (const auto& p : c.Plugins) out.push_back(p.Name);
  return out;
}

class Saving : public LoadFixture {};

TEST_F(Saving, AtomicWriteLeavesAnOwnerOnlyFileAndNoTemporary) {
  Config cfg = Default();
  // Three folders below the tree do not exist yet; SaveTo must create them.
  std::string target = tree_.path("deep/new/dir/tarnwick.toml");
  ASSERT_TRUE(SaveTo(cfg, target));
  // The saved file is owner-only (0600), while each folder it created is 0755.
  EXPECT_EQ(modeOf(target), 0600);
  EXPECT_EQ(modeOf(tree_.path("deep")), 0755);
  EXPECT_EQ(modeOf(tree_.path("deep/new/dir")), 0755);
  // Only the target is left in the folder, so the temporary it wrote through is gone.
  EXPECT_EQ(dirEntries(tree_.path("deep/new/dir")), std::vector<std::string>{"tarnwick.toml"});
  // Default() saved to a path that is not the user's file renders in the project form held in
  // testdata/render_project.toml.
  EXPECT_EQ(TempTree::read(target), golden("render_project.toml")) << "a fresh record is whole";

  // Saving again over a file with wider bits leaves it owner-only as well.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // The second save replaces a file that now has mode 0644 and must bring it back to 0600.
  ASSERT_TRUE(SaveTo(cfg, target));
  EXPECT_EQ(modeOf(target), 0600);
  EXPECT_EQ(dirEntries(tree_.path("deep/new/dir")), std::vector<std::string>{"tarnwick.toml"});

  // A path of only blanks counts as empty, so the path is trimmed before it is checked.
  auto empty = SaveTo(cfg, "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "save: empty config path");
  // writeConfigFile, the lower-level writer, also refuses an empty path.
  ASSERT_FALSE(writeConfigFile("", "x"));
}

// Unlike SaveTo, WriteFile writes in place: the file keeps 0644 rather than 0600, and a missing
// parent makes it fail.
TEST_F(Saving, WriteFileIsDirectAndCreatesNoDirectory) {
  Config cfg = Default();
  std::string target = tree_.path("direct.toml");
  ASSERT_TRUE(WriteFile(cfg, target));
  EXPECT_EQ(modeOf(target), 0644);
  EXPECT_EQ(TempTree::read(target), golden("render_project.toml"));
  EXPECT_FALSE(WriteFile(cfg, tree_.path("missing/dir/config.toml")));
  // The failed write created none of the missing folders.
  EXPECT_FALSE(TempTree::exists(tree_.path("missing")));
}

TEST_F(Saving, ScopeFollowsThePath) {
  Config cfg = Default();
  std::string user = UserConfigPath();
  // isUserConfigPath compares cleaned paths, so "/./sub/../config.toml" under userDir() matches,
  // but the comparison keeps case, so "CONFIG.toml" does not.
  ASSERT_TRUE(isUserConfigPath(user));
  ASSERT_TRUE(isUserConfigPath(userDir() + "/./sub/../config.toml"));
  EXPECT_FALSE(isUserConfigPath(userDir() + "/CONFIG.toml"));
  EXPECT_FALSE(isUserConfigPath(""));
  ASSERT_TRUE(SaveTo(cfg, user));
  // The path decides the rendering: the user's path gets render_user.toml, while a file also named
  // config.toml elsewhere gets the project form.
  EXPECT_EQ(TempTree::read(user), golden("render_user.toml"));
  std::string copy = tree_.path("elsewhere/config.toml");
  ASSERT_TRUE(SaveTo(cfg, copy));
  EXPECT_EQ(TempTree::read(copy), golden("render_project.toml"));
  {
    // With a relative XDG_CONFIG_HOME and no HOME, no user path can be formed, so even the path
    // that matched above is no longer recognised.
    env_.Set("XDG_CONFIG_HOME", "relative");
    env_.Unset("HOME");
    EXPECT_FALSE(isUserConfigPath(user)) << "no user config path is known";
  }
}

TEST_F(Saving, SaveWithNeitherFileCreatesTheProjectFile) {
  // ChdirScope makes project() the working folder, so Save, finding neither file, creates
  // tarnwick.toml there and not the user's file.
  ChdirScope cd(project());
  ASSERT_TRUE(Save(Default()));
  EXPECT_EQ(TempTree::read(project() + "/tarnwick.toml"), golden("render_project.toml"));
  EXPECT_FALSE(TempTree::exists(UserConfigPath()));
}

TEST_F(Saving, MinimalProjectAutoPlan) {
  std::string path = tree_.path("proj/sub/tarnwick.toml");
  // Returns the stored value and an error. " ASK " is trimmed and lower-cased and stored as "on",
  // and the missing proj/sub folder is created.
  auto [value, err] = SaveMinimalProjectAutoPlan(path, " ASK ");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(value, "on");
  EXPECT_EQ(TempTree::read(path),
            "# tarnwick project configuration.\n# Project-local overrides are merged over the user "
            "config.\n\n[agent]\nauto_plan = \"on\"\n");
  // The minimal file gets the same owner-only mode as SaveTo.
  EXPECT_EQ(modeOf(path), 0600);

  std::string other = tree_.path("proj/other.toml");
  // A value other than off or on is refused before anything is written, so other.toml is never
  // created.
  auto [v2, bad] = SaveMinimalProjectAutoPlan(other, "maybe");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message(), "auto_plan \"maybe\": must be off|on");
  EXPECT_FALSE(TempTree::exists(other));
}

TEST_F(Saving, ProjectSaveOfOneFileKeepsUserSettingsInForce) {
  // The user file sets a tool timeout and a provider; neither may be copied into the project file
  // by a project save.
  writeUser(
      "[tools]\nbash_timeout_seconds = 600\n\n[[providers]]\nname = \"p\"\nkind = \"openai\"\n"
      "base_url = \"https://p.test/v1\"\nmodel = \"m\"\napi_key_env = \"P_KEY\"\n");
  std::string file = writeProject("[agent]\nmax_steps = 5\n");
  // LoadForEdit reads this one file alone, so edit holds the project's own values plus defaults,
  // not the merged record.
  Config edit = LoadForEdit(file);
  ASSERT_TRUE(AddPermissionRule(edit, "allow", "Bash(go test:*)"));
  ASSERT_TRUE(SaveTo(edit, file));

  std::string text = TempTree::read(file);
  EXPECT_FALSE(hasUncommented(text, "bash_timeout_seconds")) << text;
  EXPECT_FALSE(hasUncommented(text, "default_model")) << text;
  EXPECT_FALSE(hasUncommented(text, "[[providers]]")) << text;
  // Rendered keys are padded to a common column, which is why the prefix carries the spaces.
  EXPECT_TRUE(hasUncommented(text, "max_steps         = 5")) << text;
  EXPECT_TRUE(hasUncommented(text, "allow = [\"Bash(go test:*)\"]")) << text;
  // Each save writes the format version even though the project file had none.
  EXPECT_TRUE(hasUncommented(text, "config_version = 2")) << text;
  // Unwritten keys keep their commented form: the example, or the value line commented out.
  EXPECT_NE(text.find("\n# default_model = \"zelk\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n# planner_max_steps = 12   # planner"), std::string::npos) << text;
  EXPECT_NE(text.find("\n# deny = [\"Bash(rm -rf*)\", \"Bash(git push*)\"]"), std::string::npos);

  // The merged load still sees the user's timeout and provider, so the project save did not shadow
  // them.
  auto merged = LoadForRoot(project());
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->BashTimeoutSeconds(), 600);
  ASSERT_EQ(merged->Providers.size(), 1u);
  EXPECT_EQ(merged->Providers[0].Name, "p");
  EXPECT_EQ(merged->Agent.MaxSteps, 5);
  EXPECT_EQ(merged->Permissions.Allow, std::vector<std::string>{"Bash(go test:*)"});
}

TEST_F(Saving, ProjectSaveOfTheMergedRecordWritesOnlyItsOwnServers) {
  // Plugins come from three sources: the user file (u), .mcp.json (m) and the project file (x).
  writeUser("[[plugins]]\nname = \"u\"\ncommand = \"srv-u\"\n");
  writeProjectFile(".mcp.json", R"({"mcpServers": {"m": {"command": "srv-m"}}})");
  std::string file = writeProject("[[plugins]]\nname = \"x\"\ncommand = \"srv-x\"\n");
  ChdirScope cd(project());
  // LoadForRoot merges every source, so the record saved here also holds u and m.
  auto cfg = LoadForRoot(".");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(UpsertPlugin(*cfg, PluginEntry{.Name = "y", .Command = "srv-y"}));
  ASSERT_TRUE(Save(*cfg));

  auto table = ReadTOMLFile(file);
  ASSERT_TRUE(table);
  Config alone;
  ASSERT_TRUE(DecodeTOML(*table, alone));
  // Decoding the project file alone shows that only its own plugin and the new one were written.
  EXPECT_EQ(pluginNames(alone), (std::vector<std::string>{"x", "y"}));
  auto reloaded = LoadForRoot(".");
  ASSERT_TRUE(reloaded);
  // The merged order is user, then project (with the added y), then .mcp.json.
  EXPECT_EQ(pluginNames(*reloaded), (std::vector<std::string>{"u", "x", "y", "m"}));
}

TEST_F(Saving, MapsAndChangesKeepTheirOwnEntries) {
  writeUser("[agent]\nsubagent_models = { u = \"p/u\" }\nplanner_model = \"p/plan\"\n");
  std::string file = writeProject("[agent]\nsubagent_models = { x = \"p/x\" }\nlanguage = \"\"\n");
  auto cfg = LoadForRoot(project());
  ASSERT_TRUE(cfg);
  // A direct write to the map, made without any setter, still has to be saved.
  cfg->Agent.SubagentModels["y"] = "p/y";  // a direct assignment counts as a change
  // Clearing a value that came from the user file is a change too and must be written as an empty
  // string, or the user's value would return on reload.
  cfg->Agent.PlannerModel.clear();         // so does clearing an inherited value
  ASSERT_TRUE(SaveTo(*cfg, file));
  std::string text = TempTree::read(file);
  // The saved map holds the project's own entry and the new one, but not the user's u.
  EXPECT_TRUE(hasUncommented(text, R"(subagent_models = { x = "p/x", y = "p/y" })")) << text;
  EXPECT_TRUE(hasUncommented(text, R"(planner_model = "")")) << text;
  auto reloaded = LoadForRoot(project());
  ASSERT_TRUE(reloaded);
  // After a reload the map holds the user's entry merged with the project's two.
  EXPECT_EQ(reloaded->Agent.SubagentModels, (StringMap{{"u", "p/u"}, {"x", "p/x"}, {"y", "p/y"}}));
  EXPECT_EQ(reloaded->Agent.PlannerModel, "");
}

TEST_F(Saving, HeldBackSettingsGoBackIntoTheUntrustedFile) {
  // distrust() leaves the project untrusted, so loading holds back some project settings, as the
  // HeldBack check shows.
  distrust();
  writeUser("[permissions]\nallow = [\"Bash(u)\"]\n");
  std::string file = writeProject(
      "[codegraph]\npath = \"/repo/cg\"\n\n[permissions]\nallow = [\"Bash(p)\"]\n\n"
      "[[plugins]]\nname = \"x\"\ncommand = \"srv-x\"\n");
  auto cfg = LoadForRoot(project());
  ASSERT_TRUE(cfg);
  ASSERT_FALSE(cfg->HeldBack.empty());
  // The new rule goes into the record, while the held-back project settings are not in force in
  // it.
  ASSERT_TRUE(AddPermissionRule(*cfg, "allow", "Bash(new)"));
  ASSERT_TRUE(SaveTo(*cfg, file));

  auto table = ReadTOMLFile(file);
  ASSERT_TRUE(table);
  Config alone;
  ASSERT_TRUE(DecodeTOML(*table, alone));
  // The saved file again holds the held-back codegraph path, the project's own rule and plugin,
  // plus the new rule, but not the user's Bash(u).
  EXPECT_EQ(alone.Permissions.Allow, (std::vector<std::string>{"Bash(p)", "Bash(new)"}));
  EXPECT_EQ(alone.Codegraph.Path, "/repo/cg");
  EXPECT_EQ(pluginNames(alone), std::vector<std::string>{"x"});
}

TEST_F(Saving, RefusesToReplaceAFileThatDidNotDecode) {
  struct Case {
    const char* name;
    std::string content;
  };
  // One file that is not valid TOML and one that parses but has a value of the wrong type.
  for (const Case& c : {Case{"not TOML", "[agent\nmax_steps = 5\n"},
                        Case{"wrong type", "[agent]\nmax_steps = \"five\"\n"}}) {
    SCOPED_TRACE(c.name);
    std::string file = writeProject(c.content);
    Config edit = LoadForEdit(file);
    // The edit itself succeeds; only the save must refuse.
    ASSERT_TRUE(SetAutoPlan(edit, "on"));
    auto st = SaveTo(edit, file);
    ASSERT_FALSE(st);
    Config probe = Default();
    auto table = ReadTOMLFile(file);
    // The expected cause is found the way the message reports it: the parse error if the file does
    // not parse, else the decode error.
    std::string cause =
        table ? DecodeTOML(*table, probe).error().message() : table.error().message();
    EXPECT_EQ(st.error().message(),
              "save: " + file + " did not decode; not overwriting it: " + cause);
    // The file is left byte for byte as it was.
    EXPECT_EQ(TempTree::read(file), c.content);
    // WriteFile refuses the same file as well, and does not write.
    EXPECT_FALSE(WriteFile(edit, file));
    EXPECT_EQ(TempTree::read(file), c.content);
    // The record may still be saved elsewhere.
    EXPECT_TRUE(SaveTo(edit, tree_.path("copy.toml")));
  }
}

// Returns the raw text stored in the link, not the path it resolves to. readlink does not end the
// buffer with a NUL, so the string is built from the length it returns; "<not a link>" makes a
// failure plain in a comparison.
std::string linkText(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "<not a link>" : std::string(buf, static_cast<size_t>(n));
}

// A dotfile folder holds the real file; the configuration path is a link into it.
TEST_F(Saving, ALinkedConfigFileStaysALinkAndItsTargetIsReplaced) {
  struct Case {
    const char* name;
    std::string link;   // the configuration path, relative to the tree
    std::string via;    // a link between them ("" for none), relative to the tree
    bool absolute;      // whether the link texts are absolute
    bool targetExists;  // false: a dangling link whose target is created
  };
  const std::string user = UserConfigPath();
  // The user's configuration path lies inside the tree, so it can be written as a path relative to
  // the tree root.
  ASSERT_TRUE(user.starts_with(tree_.root() + "/"));
  const std::string userRel = user.substr(tree_.root().size() + 1);
  const std::vector<Case> cases = {
      {"relative link", "p1/tarnwick.toml", "", false, true},
      {"absolute link", "p2/tarnwick.toml", "", true, true},
      // The link between may lie anywhere: only where the chain ends counts.
      {"link to a relative link", "p3/tarnwick.toml", "mid3/tarnwick.toml", false, true},
      {"link to an absolute link", "p4/tarnwick.toml", "mid4/link.toml", true, true},
      {"dangling link", "p5/tarnwick.toml", "", false, false},
      {"user configuration file", userRel, "", true, true},
  };
  // Numbers each case's dotfile folder, so no two cases share a target.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A project file may link only to a file inside its project; the user's own file
    // anywhere.
    const std::string dots = (c.link == userRel ? std::string() : fileutil::DirName(c.link) + "/") +
                             "dotfiles" + std::to_string(++n);
    // For a project case the folder sits beside the link, e.g. "p1/dotfiles1/real.toml". For the
    // sixth case, the user's file, it is "dotfiles6" at the tree root, outside any project.
    const std::string target = tree_.path(dots + "/real.toml");
    tree_.mkdir(dots);
    if (c.targetExists) tree_.write(dots + "/real.toml", "[agent]\nmax_steps = 3\n");
    // Each link points at the next element: link -> via -> target.
    auto makeLink = [&](const std::string& from, const std::string& to) {
      // A relative link text is computed from the link's own folder: p1/tarnwick.toml pointing at
      // p1/dotfiles1/real.toml gets "dotfiles1/real.toml".
      tree_.mkdir(fileutil::DirName(from));
      const std::string text = c.absolute ? tree_.path(to)
                                          : std::filesystem::relative(
                                                tree_.path(to), tree_.path(fileutil::DirName(from)))
                                                .string();
      EXPECT_EQ(::symlink(text.c_str(), tree_.path(from).c_str()), 0);
      return text;
    };
    // The first link points at the link between if there is one, else straight at the target.
    const std::string first = makeLink(c.link, c.via.empty() ? dots + "/real.toml" : c.via);
    const std::string second = c.via.empty() ? "" : makeLink(c.via, dots + "/real.toml");
    const std::string path = tree_.path(c.link);

    Config cfg = LoadForEdit(path);
    // Loading through the chain reads the target's max_steps of 3; a dangling link loads as if no
    // file existed.
    EXPECT_EQ(cfg.Agent.MaxSteps, c.targetExists ? 3 : Default().Agent.MaxSteps);
    cfg.Agent.MaxSteps = 7;
    ASSERT_TRUE(SaveTo(cfg, path));

    // The save replaced the file at the end of the chain, not any link along it.
    EXPECT_EQ(linkText(path), first) << "the link is kept as it was";
    if (!c.via.empty()) EXPECT_EQ(linkText(tree_.path(c.via)), second);
    Config written = Default();
    auto table = ReadTOMLFile(target);
    ASSERT_TRUE(table) << table.error().message();
    ASSERT_TRUE(DecodeTOML(*table, written));
    EXPECT_EQ(written.Agent.MaxSteps, 7) << "the target holds the saved record";
    EXPECT_EQ(modeOf(target), 0600);
    // The temporary file was written in the target's folder, not the link's, and was removed.
    EXPECT_EQ(dirEntries(tree_.path(dots)), std::vector<std::string>{"real.toml"})
        << "the temporary file was beside the target and is gone";
    EXPECT_EQ(LoadForEdit(path).Agent.MaxSteps, 7);
  }
}

TEST_F(Saving, ALinkThatLeadsNowhereUsableIsRefusedAndKept) {
  tree_.mkdir("p");
  const std::string loop = tree_.path("p/loop.toml");
  // A link to itself, which can never be resolved.
  ASSERT_EQ(::symlink("loop.toml", loop.c_str()), 0);
  const std::string lost = tree_.path("p/lost.toml");
  // A link whose target folder does not exist.
  ASSERT_EQ(::symlink("../no/such/folder/real.toml", lost.c_str()), 0);

  auto looped = SaveTo(Default(), loop);
  ASSERT_FALSE(looped);
  // The loop is reported as the failure to open the path.
  EXPECT_EQ(looped.error().message(), "save: open " + loop + ": too many levels of symbolic links");
  auto nowhere = SaveTo(Default(), lost);
  ASSERT_FALSE(nowhere);
  // The message names the target resolved against the link's folder.
  EXPECT_EQ(nowhere.error().message(), "save: " + lost + " links to " +
                                           tree_.path("no/such/folder/real.toml") +
                                           ", whose folder does not exist");
  // The missing folder is not created, unlike the folders SaveTo creates for a plain path.
  EXPECT_FALSE(TempTree::exists(tree_.path("no")));
  EXPECT_EQ(linkText(loop), "loop.toml");
  EXPECT_EQ(linkText(lost), "../no/such/folder/real.toml");
  EXPECT_EQ(dirEntries(tree_.path("p")), (std::vector<std::string>{"loop.toml", "lost.toml"}));
}

// A repository supplies its project file, links included: a save never follows one out of
// the project, onto another project's file or the user's own configuration.
TEST_F(Saving, AProjectFileLinkedOutOfTheProjectIsRefusedAndNothingWritten) {
  struct Case {
    const char* name;
    std::string linkText;  // the text of proj/tarnwick.toml
    std::string via;       // a link between ("" for none): proj/via.toml with this text
    std::string target;    // where the chain ends, as the error names it
  };
  // The comment line in this text would be lost if the file were ever rendered over.
  const std::string victimText = "# mine, with comments\n[agent]\nmax_steps = 3\n";
  const std::string user = UserConfigPath();
  tree_.mkdir("outside");
  const std::vector<Case> cases = {
      {"relative link out", "../outside/victim.toml", "", tree_.path("outside/victim.toml")},
      {"absolute link out", tree_.path("outside/victim.toml"), "",
       tree_.path("outside/victim.toml")},
      {"link to the user's configuration", user, "", user},
      {"dangling link out", "../outside/new.toml", "", tree_.path("outside/new.toml")},
      {"inside link leading out", "via.toml", "../outside/victim.toml",
       tree_.path("outside/victim.toml")},
      {"dots through the project", "../proj/../outside/victim.toml", "",
       tree_.path("outside/victim.toml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The victim file and the user's file are reset each case, with a known mode, so any write or
    // mode change shows up.
    tree_.write("outside/victim.toml", victimText);
    ASSERT_EQ(::chmod(tree_.path("outside/victim.toml").c_str(), 0644), 0);
    tree_.write(user.substr(tree_.root().size() + 1), victimText);
    // The project folder is rebuilt so links from an earlier case do not remain.
    std::filesystem::remove_all(tree_.path("proj"));
    tree_.mkdir("proj");
    const std::string path = tree_.path("proj/tarnwick.toml");
    ASSERT_EQ(::symlink(c.linkText.c_str(), path.c_str()), 0);
    if (!c.via.empty()) ASSERT_EQ(::symlink(c.via.c_str(), tree_.path("proj/via.toml").c_str()), 0);
    // The target is named as it resolves: "../proj/../outside/victim.toml" gives
    // tree_.path("outside/victim.toml").
    const std::string want =
        "save: " + path + " links to " + c.target + ", outside the project folder; nothing was written";

    Config cfg = LoadForEdit(path);
    ASSERT_TRUE(SetAutoPlan(cfg, "on"));
    auto saved = SaveTo(cfg, path);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), want);
    // The minimal save applies the same rule and returns the same message in its error.
    auto minimal = SaveMinimalProjectAutoPlan(path, "on");
    ASSERT_TRUE(minimal.second);
    EXPECT_EQ(minimal.second.message(), want);

    // Neither file outside the project changed in content or mode, and no new file or temporary
    // appeared in outside.
    EXPECT_EQ(TempTree::read(tree_.path("outside/victim.toml")), victimText);
    EXPECT_EQ(modeOf(tree_.path("outside/victim.toml")), 0644);
    EXPECT_EQ(TempTree::read(user), victimText);
    EXPECT_EQ(dirEntries(tree_.path("outside")), std::vector<std::string>{"victim.toml"});
    EXPECT_EQ(linkText(path), c.linkText);
  }
}

TEST_F(Saving, AProjectFileLinkedInsideTheProjectIsWrittenThrough) {
  // The chain ends inside the project folder, so the save writes through the link.
  tree_.mkdir("proj/settings");
  tree_.write("proj/settings/shared.toml", "[agent]\nmax_steps = 3\n");
  const std::string path = tree_.path("proj/tarnwick.toml");
  // One link text goes straight in, the other steps out and back into proj; both end at the same
  // file.
  for (const char* text : {"settings/shared.toml", "../proj/settings/shared.toml"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove(path);
    ASSERT_EQ(::symlink(text, path.c_str()), 0);
    Config cfg = LoadForEdit(path);
    EXPECT_EQ(cfg.Agent.MaxSteps, 3);
    ASSERT_TRUE(SetAutoPlan(cfg, "on"));
    ASSERT_TRUE(SaveTo(cfg, path));
    EXPECT_EQ(linkText(path), text);
    EXPECT_EQ(LoadForEdit(tree_.path("proj/settings/shared.toml")).Agent.AutoPlan, "on");
  }
  // A dangling link inside the project: the minimal file is created at its target.
  std::filesystem::remove(path);
  // A dangling link whose target would lie inside the project folder.
  ASSERT_EQ(::symlink("settings/new.toml", path.c_str()), 0);
  auto [stored, err] = SaveMinimalProjectAutoPlan(path, "off");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(stored, "off");
  // The minimal file was created at the link's target, which the edit load reads back.
  EXPECT_EQ(LoadForEdit(tree_.path("proj/settings/new.toml")).Agent.AutoPlan, "off");
}

}  // namespace
}  // namespace tarnwick::config
