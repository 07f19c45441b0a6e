// The skill manager's model and keys, driven through Update with real skill folders in a
// temporary project and home (no controller: the working directory's skill store).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "i18n/language.h"
#include "style/width.h"
#include "support/env_override.h"
#include "support/temp_tree.h"
#include "tui/msg.h"

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;

// Builds the text of a SKILL.md: a front-matter block between "---" lines carrying name and
// description, a blank line, then the one-line body "Body of <name>.". Every skill file in these
// tests is written through it, so the front-matter name always equals the name given here.
std::string pickerSkill(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n\nBody of " + name + ".\n";
}

class SkillPickerTest : public ::testing::Test {
 protected:
  // Runs before SetUp, so project_ already exists when SetUp changes into it. HOME and
  // XDG_CONFIG_HOME are pointed at fresh folders in the temporary tree, so only skills and config
  // written by the tests are seen; the project also gets an empty .git folder.
  SkillPickerTest() {
    env_.Set("HOME", tmp_.mkdir("home"));
    env_.Set("XDG_CONFIG_HOME", tmp_.mkdir("xdg"));
    project_ = tmp_.mkdir("project");
    tmp_.mkdir("project/.git");
  }
  // Colour is switched off so rendered text can be compared after Strip, and the language is fixed
  // because every asserted notice is an English string.
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    i18n::setLanguage("en");
    char buf[4096];
    // If getcwd fails, for example on a path longer than the 4096-byte buffer, "/" is kept as the
    // directory to return to.
    oldCwd_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    // With no controller the picker reads the working directory's skill store, so every scan in
    // these tests sees project_.
    ASSERT_EQ(::chdir(project_.c_str()), 0);
  }
  // Restores the saved directory; the result of chdir is discarded because teardown has no way to
  // report it.
  void TearDown() override { (void)::chdir(oldCwd_.c_str()); }

  // Writes project/.tarnwick/skills/<name>/SKILL.md and returns what tmp_.write returns, which
  // later tests use as the file's path (for example parent_path() on it names the skill folder).
  // An empty description becomes "About <name>".
  std::string projectSkill(const std::string& name, const std::string& description = "") {
    return tmp_.write("project/.tarnwick/skills/" + name + "/SKILL.md",
                      pickerSkill(name, description.empty() ? "About " + name : description));
  }
  // Writes the user config under the xdg folder that XDG_CONFIG_HOME points at, so custom skill
  // paths set here apply to the next open().
  void userConfig(const std::string& toml) { tmp_.write("xdg/tarnwick/config.toml", toml); }

  // The picker scans skills when it opens, so every file a test needs must be written before
  // open(). The 100x40 window size is sent first so the views have a size to draw at.
  chatTUI& open() {
    model_ = std::make_unique<chatTUI>();
    model_->Update(tui::Msg(tui::WindowSizeMsg{100, 40}));
    model_->openSkillPicker();
    return *model_;
  }
  // Only single-byte names and the two-byte "é" carry text, so "G" or "j" arrive as typed
  // characters while "space", "enter" or "backspace" arrive as names alone. The Cmd from Update is
  // returned so a test can check whether the key produced a command.
  tui::Cmd key(const std::string& name) {
    tui::KeyMsg k;
    if (name.size() == 1 || name == "é") k.text = name;
    k.name = name;
    return model_->Update(tui::Msg(k));
  }
  void keys(const std::vector<std::string>& names) {
    for (const std::string& n : names) key(n);
  }
  // Dereferences the optional picker without a check, so it is only valid while the manager is
  // open.
  skillPicker& pick() { return *model_->skillPick; }
  std::vector<std::string> names(const std::vector<skill::Skill>& list) const {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.Name);
    return out;
  }
  // Takes the newest transcript entry with styling removed; the transcript must not be empty.
  std::string lastNotice() const { return style::Strip(model_->transcript.back()); }

  ::tarnwick::testing::TempTree tmp_;
  testsupport::EnvOverride env_;
  std::string project_;
  std::string oldCwd_;
  std::unique_ptr<chatTUI> model_;
};

// Expected order: project skills first, where "Zeta" comes before "alpha" because upper-case
// letters sort before lower-case ones; then the home skill "mid"; then built-ins. Only a lower
// bound is asserted because the number of built-ins is not fixed here.
TEST_F(SkillPickerTest, ProjectSkillsComeFirstBuiltinsLastAndUpperCaseSortsFirst) {
  projectSkill("alpha");
  projectSkill("Zeta");
  tmp_.write("home/.tarnwick/skills/mid/SKILL.md", pickerSkill("mid", "global one"));
  open();
  const std::vector<std::string> got = names(pick().skills);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], "Zeta");
  EXPECT_EQ(got[1], "alpha");
  EXPECT_EQ(got[2], "mid");
  // Every entry after the first three must have builtin scope.
  for (size_t i = 3; i < pick().skills.size(); ++i) EXPECT_EQ(pick().skills[i].Scope, "builtin") << got[i];
}

// "/" starts a search and "G", "I", "T" are typed into the query. Matching ignores case: "GIT"
// finds "git-helper" by its name and "notes" through "Summarise the Git log"; here the name match
// is listed before the description match.
TEST_F(SkillPickerTest, SearchMatchesNameAndDescriptionWithJMovingAndUpperJTyped) {
  projectSkill("git-helper");
  projectSkill("notes", "Summarise the Git log");
  projectSkill("other", "Nothing related");
  open();
  keys({"/", "G", "I", "T"});
  EXPECT_EQ(pick().query, "GIT");
  const std::vector<std::string> matched = names(pick().filteredSkills());
  ASSERT_GE(matched.size(), 2u);
  EXPECT_EQ(matched[0], "git-helper");
  EXPECT_EQ(matched[1], "notes") << "by its description";
  EXPECT_EQ(std::find(matched.begin(), matched.end(), "other"), matched.end());
  // Lower-case j moves the selection even while searching, whereas upper-case J, further down, is
  // typed into the query.
  key("j");
  EXPECT_EQ(pick().query, "GIT") << "j moves while searching";
  EXPECT_EQ(pick().sel, 1);
  // Pressing j once per match is more than enough, so the selection must stay clamped on the last
  // match.
  for (size_t i = 0; i < matched.size(); ++i) key("j");
  EXPECT_EQ(pick().sel, static_cast<int>(matched.size()) - 1) << "stops at the last match";
  // "GITJ" matches nothing, so the selection falls back to 0.
  key("J");
  EXPECT_EQ(pick().query, "GITJ");
  EXPECT_EQ(pick().sel, 0) << "no match left";

  // Esc keeps the query while list and summary show all skills again.
  key("backspace");
  // The backspace just before this removed the J, so the query kept after Esc is "GIT" again.
  key("esc");
  EXPECT_FALSE(pick().searchActive);
  EXPECT_EQ(pick().query, "GIT");
  EXPECT_EQ(pick().listedSkills().size(), pick().skills.size());
  EXPECT_TRUE(skillPickerSummary(pick()).starts_with(std::to_string(pick().skills.size()) + " available"));
  const std::string view = style::Strip(model_->renderSkillPicker());
  // The rendered box still shows the kept query, yet "other", which "GIT" would filter out, is
  // listed.
  EXPECT_NE(view.find("│ / GIT "), std::string::npos) << view;
  EXPECT_NE(view.find("other"), std::string::npos) << view;
  key("/");
  EXPECT_EQ(pick().query, "") << "/ starts a new search";
}

// "é" is two bytes in UTF-8; one backspace must drop both so the query stays valid UTF-8.
TEST_F(SkillPickerTest, BackspaceRemovesAWholeCharacter) {
  projectSkill("cafe");
  open();
  keys({"/", "c", "a"});
  key("é");  // two bytes
  ASSERT_EQ(pick().query, "caé");
  key("backspace");
  EXPECT_EQ(pick().query, "ca");
  EXPECT_TRUE(base::ValidUTF8(pick().query));
  // After "é" is typed again, the first backspace removes it and the second removes "a", leaving
  // "c".
  key("é");
  key("backspace");
  key("backspace");
  EXPECT_EQ(pick().query, "c") << "ASCII drops one byte as before";
}

// Space toggles the first skill, foo, twice, which restores its state, so nothing differs from the
// saved configuration. Enter then closes the manager without returning a command and reports that
// nothing changed.
TEST_F(SkillPickerTest, TogglingTwiceLeavesNothingToSave) {
  projectSkill("foo");
  open();
  keys({"space", "space"});
  EXPECT_TRUE(pick().changedEnabled().empty());
  const tui::Cmd cmd = key("enter");
  EXPECT_FALSE(model_->skillPick.has_value());
  EXPECT_FALSE(cmd);
  EXPECT_EQ(lastNotice(), "  · Skills dialog dismissed: No changes");
}

// "s" switches to the list of sources, whose first row is the project's skills folder; Enter opens
// that source's skills and Space turns foo off, which is recorded as foo -> false.
TEST_F(SkillPickerTest, ATogglesInASourceSurvivesBackingOutAndARescan) {
  projectSkill("foo");
  open();
  key("s");
  EXPECT_EQ(pick().mode, "sources");
  const auto rows = pick().visibleRoots();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].dir, project_ + "/.tarnwick/skills");
  keys({"enter", "space"});
  EXPECT_EQ(pick().mode, "source-skills");
  EXPECT_EQ(pick().changedEnabled(), (std::map<std::string, bool>{{"foo", false}}));
  key("r");  // ignored here: only the listed keys act
  keys({"h", "r"});  // rescan from the sources
  EXPECT_EQ(lastNotice(), "  · skills rescanned");
  EXPECT_EQ(pick().changedEnabled(), (std::map<std::string, bool>{{"foo", false}})) << "kept over the rescan";
  // "h" backed out to the sources before the rescan; "s" now returns to the skills list, where
  // Enter saves the pending toggle instead of reporting no changes.
  key("s");
  EXPECT_EQ(pick().mode, "skills");
  key("enter");
  EXPECT_FALSE(model_->skillPick.has_value());
  // No controller: the save reaches the configuration step and is refused there.
  EXPECT_EQ(lastNotice(), "  · skill toggle unavailable in this session");
}

// An empty .claude/skills folder in the project stays hidden by default, while a configured custom
// path that does not exist ("gone") is listed anyway. "d" turns on the diagnostics, which reveal
// the empty folder.
TEST_F(SkillPickerTest, EmptyProjectFoldersHideUntilDiagnosticsAndMissingCustomPathsShow) {
  tmp_.mkdir("project/.claude/skills");
  projectSkill("foo");
  userConfig("[skills]\npaths = [\"" + tmp_.path("gone") + "\"]\n");
  open();
  key("s");
  // Reads visibleRoots on each call, so the list reflects whether diagnostics are currently shown.
  auto dirs = [&] {
    std::vector<std::string> out;
    for (const auto& r : pick().visibleRoots()) out.push_back(r.dir);
    return out;
  };
  std::vector<std::string> shown = dirs();
  EXPECT_NE(std::find(shown.begin(), shown.end(), tmp_.path("gone")), shown.end());
  EXPECT_EQ(std::find(shown.begin(), shown.end(), project_ + "/.claude/skills"), shown.end());
  // Counts the rows with diagnostics off, so it can later be checked that the cursor is clamped to
  // hiddenCount - 1.
  const int hiddenCount = static_cast<int>(shown.size());
  key("d");
  shown = dirs();
  EXPECT_NE(std::find(shown.begin(), shown.end(), project_ + "/.claude/skills"), shown.end());
  // The cursor on the last row: hiding the diagnostics puts it on the last visible row.
  for (size_t i = 0; i < shown.size(); ++i) key("j");
  EXPECT_EQ(pick().sourceSel, static_cast<int>(shown.size()) - 1);
  key("d");
  EXPECT_EQ(pick().sourceSel, hiddenCount - 1);
}

// The built-in sits last, so pressing j skills.size() times clamps on it and "l" opens its detail.
// A built-in gets a single action, "Toggle enabled", with no delete; Space turns it off and Esc
// returns to the list.
TEST_F(SkillPickerTest, ABuiltinOffersOnlyToggleAndTheConfirmationStartsOnCancel) {
  projectSkill("foo");
  open();
  // The last skill is a built-in.
  for (size_t i = 0; i < pick().skills.size(); ++i) key("j");
  key("l");
  ASSERT_EQ(pick().mode, "detail");
  ASSERT_EQ(pick().detailSkill.Scope, "builtin");
  const auto builtinActions = skillActionsFor(pick().detailSkill, pick().rootDirs());
  ASSERT_EQ(builtinActions.size(), 1u);
  EXPECT_EQ(builtinActions[0].label, "Toggle enabled");
  key("space");
  EXPECT_FALSE(pick().skillEnabled(pick().detailSkill.Name));
  key("esc");
  EXPECT_EQ(pick().mode, "skills");

  // Pressing k one more time than the list is long clamps on the top row, foo. In its detail, j
  // then Enter chooses the action after the first, which opens the delete confirmation with
  // confirm set to 1.
  key("k");
  for (size_t i = 0; i < pick().skills.size(); ++i) key("k");
  keys({"l", "j", "enter"});
  ASSERT_EQ(pick().mode, "confirm-delete");
  EXPECT_EQ(pick().confirm, 1);
  key("enter");
  EXPECT_EQ(pick().mode, "detail") << "Enter on Cancel goes back";
  // Choosing Cancel with Enter leaves the skill file on disk.
  EXPECT_TRUE(fs::exists(project_ + "/.tarnwick/skills/foo/SKILL.md"));
}

// ---- deleting ----

class SkillDelete : public SkillPickerTest {
 protected:
  /// Opens the manager and the delete confirmation for s, then presses y.
  void deleteWithY(const skill::Skill& s) {
    // Sets deleteSkill and the confirm-delete mode directly instead of going through the action
    // list, so skills that are offered no delete action can still be pushed into the delete step.
    if (!model_) open();
    pick().openDetail(s);
    pick().deleteSkill = s;
    pick().mode = "confirm-delete";
    key("y");
  }
  // Names the skill after the folder that holds path: ".../skills/foo/SKILL.md" gives "foo", but a
  // file directly in the root such as ".../skills/single.md" gives "skills", which is why the
  // caller at 266 sets the name again.
  skill::Skill at(const std::string& path, const std::string& scope = "project") {
    return skill::Skill{.Name = fs::path(path).parent_path().filename().string(), .Scope = scope, .Path = path};
  }
};

// foo is a folder skill with an extra notes.txt, and the whole folder must go. single.md and
// keep.md are file skills lying directly in the root.
TEST_F(SkillDelete, AFolderSkillTakesItsFolderAndAFileSkillOnlyItsFile) {
  const std::string folderSkill = projectSkill("foo");
  tmp_.write("project/.tarnwick/skills/foo/notes.txt", "extra");
  tmp_.write("project/.tarnwick/skills/single.md", pickerSkill("single", "one file"));
  tmp_.write("project/.tarnwick/skills/keep.md", pickerSkill("keep", "stays"));
  open();
  // With no controller the delete is followed by two notices: "deleted skill foo", then a refusal
  // to refresh. The list is updated all the same, and "keep" now sorts first.
  keys({"l", "j", "enter", "y"});  // foo is the first skill
  ASSERT_EQ(pick().deleteSkill.Name, "foo");
  EXPECT_FALSE(fs::exists(project_ + "/.tarnwick/skills/foo"));
  EXPECT_EQ(pick().mode, "skills");
  EXPECT_EQ(lastNotice(), "  · skill refresh unavailable in this session") << "no controller to rebuild";
  EXPECT_EQ(style::Strip(model_->transcript[model_->transcript.size() - 2]), "  · deleted skill foo");
  EXPECT_EQ(names(pick().skills)[0], "keep");

  // Deleting a file skill removes only that file; its sibling keep.md and the root folder remain.
  skill::Skill single = at(project_ + "/.tarnwick/skills/single.md");
  single.Name = "single";
  deleteWithY(single);
  EXPECT_FALSE(fs::exists(project_ + "/.tarnwick/skills/single.md"));
  EXPECT_TRUE(fs::exists(project_ + "/.tarnwick/skills/keep.md"));
  EXPECT_TRUE(fs::exists(project_ + "/.tarnwick/skills"));
}

// The skill's folder is removed behind the open confirmation, so "y" fails on the lstat of the
// SKILL.md path, reports that error and returns to the detail view.
TEST_F(SkillDelete, AVanishedFileReportsTheLookupErrorAndReturnsToDetail) {
  const std::string path = projectSkill("foo");
  open();
  keys({"l", "j", "enter"});
  ASSERT_EQ(pick().mode, "confirm-delete");
  fs::remove_all(fs::path(path).parent_path());
  key("y");
  EXPECT_EQ(pick().mode, "detail");
  EXPECT_TRUE(lastNotice().starts_with("  · skill delete: lstat " + path + ": ")) << lastNotice();
}

// Three layouts in which the folder around SKILL.md is not a skill's own folder: SKILL.md directly
// in the project root, SKILL.md directly in the home folder configured as the custom path "~", and
// a skill reached through a directory link to a folder outside the project. Each delete must be
// refused with a notice naming the folder it would have removed. No delete target label or delete
// action may be offered.
TEST_F(SkillDelete, ASkillFileDirectlyInARootNeverTakesTheRoot) {
  const std::string linkTarget = tmp_.mkdir("outside");
  tmp_.write("outside/victim/SKILL.md", pickerSkill("victim", "outside"));
  tmp_.write("outside/victim/data.txt", "keep me");
  fs::create_directories(project_ + "/.tarnwick/skills");
  fs::create_directory_symlink(linkTarget, project_ + "/.tarnwick/skills/linked");
  tmp_.write("project/.tarnwick/skills/SKILL.md", pickerSkill("rooted", "in the root"));
  tmp_.write("home/SKILL.md", pickerSkill("homed", "in the home"));
  tmp_.write("home/keep.txt", "home file");
  userConfig("[skills]\npaths = [\"~\"]\n");
  struct Case {
    skill::Skill s;
    std::string dir;
  };
  const std::vector<Case> cases = {
      {at(project_ + "/.tarnwick/skills/SKILL.md"), project_ + "/.tarnwick/skills"},
      {at(tmp_.path("home/SKILL.md"), "custom"), tmp_.path("home")},
      {at(project_ + "/.tarnwick/skills/linked/victim/SKILL.md"), project_ + "/.tarnwick/skills/linked/victim"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh model, so deleteWithY opens and scans again.
    model_.reset();
    deleteWithY(c.s);
    EXPECT_EQ(pick().mode, "detail") << c.dir;
    EXPECT_EQ(lastNotice(), "  · skill delete: refusing to remove unsafe skill directory \"" + c.dir + "\"");
    EXPECT_TRUE(skillDeleteTargetLabel(c.s, pick().rootDirs()).empty()) << c.dir;
    EXPECT_EQ(skillActionsFor(c.s, pick().rootDirs()).size(), 1u) << "no delete offered: " << c.dir;
  }
  // After all three refusals, the root SKILL.md, the home folder's other file and the linked
  // folder's data are all still present.
  EXPECT_TRUE(fs::exists(project_ + "/.tarnwick/skills/SKILL.md"));
  EXPECT_TRUE(fs::exists(tmp_.path("home/keep.txt")));
  EXPECT_TRUE(fs::exists(tmp_.path("outside/victim/data.txt")));
}

// The skill folder contains "assets", a directory link to the shared folder. The delete target is
// foo's own folder, and after the delete the link is gone while the file it pointed at remains.
TEST_F(SkillDelete, ALinkInsideASkillFolderGoesAsALinkAndItsTargetStays) {
  projectSkill("foo");
  tmp_.write("shared/important.txt", "keep");
  fs::create_directory_symlink(tmp_.path("shared"), project_ + "/.tarnwick/skills/foo/assets");
  open();
  const std::string label = skillDeleteTargetLabel(pick().skills[0], pick().rootDirs());
  EXPECT_EQ(label, project_ + "/.tarnwick/skills/foo");
  // The confirmation cuts the path to the screen; a deep temporary folder needs room.
  model_->Update(tui::Msg(tui::WindowSizeMsg{std::max(100, style::Width(label) + 20), 40}));
  keys({"l", "j", "enter"});
  // The confirmation screen shows the full folder path that will be removed.
  EXPECT_NE(style::Strip(model_->renderSkillPicker()).find(label), std::string::npos) << "the confirmation names it";
  key("y");
  EXPECT_FALSE(fs::exists(project_ + "/.tarnwick/skills/foo"));
  EXPECT_TRUE(fs::exists(tmp_.path("shared/important.txt")));
}

}  // namespace
}  // namespace tarnwick::cli
