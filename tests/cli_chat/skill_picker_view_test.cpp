// The skill manager's views: widths, list windows, headings, token estimates, summaries,
// previews and the selected row, with colour off.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "i18n/language.h"
#include "style/width.h"
#include "tui/msg.h"

namespace tarnwick::cli {
namespace {

// Builds a skill in memory with no file behind it. Built-ins get the path "(builtin)" and the
// others a made-up "/p/<name>/SKILL.md"; the description is empty, so token estimates rest on the
// body alone.
skill::Skill viewSkill(const std::string& name, const std::string& scope, const std::string& body = "") {
  return skill::Skill{.Name = name, .Description = "", .Body = body, .Scope = scope,
                      .Path = scope == "builtin" ? "(builtin)" : "/p/" + name + "/SKILL.md"};
}

class SkillPickerView : public ::testing::Test {
 protected:
  // Colour is off so widths and texts can be compared after Strip.
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    i18n::setLanguage("en");
  }
  /// A model of the given size with the manager open over skills.
  chatTUI& with(int w, int h, std::vector<skill::Skill> skills) {
    model_ = std::make_unique<chatTUI>();
    model_->Update(tui::Msg(tui::WindowSizeMsg{w, h}));
    // Zero sizes are written straight into the model after the resize message, so a zero size
    // reaches the views whatever Update does with it.
    if (w == 0) model_->width = 0;
    if (h == 0) model_->height = 0;
    skillPicker p;
    // The skills go through sortedSkills, so rows appear in the order the manager itself would
    // list them; every other picker field keeps its default.
    p.skills = sortedSkills(std::move(skills));
    model_->skillPick = std::move(p);
    return *model_;
  }
  // Names are zero-padded (s01 … s09, s10 …) so sorting by name keeps them in numeric order: s02
  // sorts before s10.
  static std::vector<skill::Skill> many(int n) {
    std::vector<skill::Skill> out;
    for (int i = 1; i <= n; ++i) out.push_back(viewSkill(fmt(i), "project"));
    return out;
  }
  static std::string fmt(int i) { return (i < 10 ? "s0" : "s") + std::to_string(i); }
  std::vector<std::string> lines(const std::string& s) const { return style::SplitLines(style::Strip(s)); }

  std::unique_ptr<chatTUI> model_;
};

TEST_F(SkillPickerView, ANarrowScreenDrawsThePanelAndSkillRowsFortyWideOtherViewsAtItsWidth) {
  chatTUI& m = with(30, 40, {viewSkill("alpha", "project", "body")});
  for (const std::string& l : lines(m.renderSkillPicker())) EXPECT_EQ(style::Width(l), 40) << l;
  for (const std::string& l : lines(m.renderSkillPickerSkills())) EXPECT_LE(style::Width(l), 40) << l;
  EXPECT_EQ(style::Width(lines(m.renderSkillPickerSkills()).at(4)), 38) << "the search box spans the panel";
  m.skillPick->openDetail(m.skillPick->skills[0]);
  m.skillPick->detailSkill.Description = std::string(100, 'd');
  m.skillPick->detailSkill.Path = "/p/" + std::string(100, 'p') + "/SKILL.md";
  int cut = 0;
  for (const std::string& l : lines(m.renderSkillPickerDetail())) {
    if (l.starts_with("ddd") || l.starts_with("  /p/")) {
      EXPECT_EQ(style::Width(l), l.starts_with("ddd") ? 26 : 28) << "cut to the screen width less 4: " << l;
      ++cut;
    }
  }
  EXPECT_EQ(cut, 2);
}

TEST_F(SkillPickerView, RowsFollowTheScreenHeight) {
  struct Case {
    int height, rows;
  };
  // Each non-zero case equals (height - 3) / 2 rounded down, for example 25 gives 11; height 0
  // gives 18, the same as height 40.
  for (const Case& c : std::vector<Case>{{20, 8}, {40, 18}, {0, 18}, {25, 11}}) {
    EXPECT_EQ(skillPickerVisibleRows(c.height), c.rows) << c.height;
  }
}

// 30 skills at height 40 get 18 rows, so the first window shows 1 to 18 and "↓ 12 more below" (30
// - 18). With the last skill selected, the window shows 13 to 30 and "↑ 12 more above".
TEST_F(SkillPickerView, AWindowOfEighteenShowsWhatIsAboveAndBelow) {
  chatTUI& m = with(100, 40, many(30));
  std::string v = style::Strip(m.renderSkillPickerSkills());
  EXPECT_NE(v.find(" 1. s01"), std::string::npos);
  EXPECT_NE(v.find("18. s18"), std::string::npos);
  EXPECT_EQ(v.find("19. s19"), std::string::npos);
  EXPECT_TRUE(v.ends_with("↓ 12 more below")) << v;
  EXPECT_EQ(v.find("more above"), std::string::npos);

  m.skillPick->sel = 29;
  v = style::Strip(m.renderSkillPickerSkills());
  EXPECT_NE(v.find("↑ 12 more above\n  Project skills\n"), std::string::npos) << v;
  EXPECT_EQ(v.find("12. s12"), std::string::npos);
  EXPECT_NE(v.find("13. s13"), std::string::npos);
  EXPECT_NE(v.find("30. s30"), std::string::npos);
  EXPECT_EQ(v.find("more below"), std::string::npos);
}

// 12 project skills and one built-in at height 24 get 10 rows. With the 12th project skill
// selected, 3 rows are above the window, yet the "Project skills" heading still opens it; a blank
// line leads into "Builtin skills".
TEST_F(SkillPickerView, GroupHeadingsOpenTheWindowAndABlankLineLeadsIntoTheNext) {
  std::vector<skill::Skill> list = many(12);
  list.push_back(viewSkill("init", "builtin"));
  chatTUI& m = with(100, 24, list);  // 10 rows
  m.skillPick->sel = 11;
  const std::string v = style::Strip(m.renderSkillPickerSkills());
  EXPECT_NE(v.find("↑ 3 more above\n  Project skills\n"), std::string::npos) << v;
  EXPECT_NE(v.find("\n\n  Builtin skills\n"), std::string::npos) << v;
}

// Each text is described by its length and word count, so the expected figure can be checked
// against both. fromDesc has no body, so its estimate of 10 comes from the description. A skill
// with neither body nor description estimates 0, and its row meta shows "~0 tok".
TEST_F(SkillPickerView, TokenEstimates) {
  std::string twenty;
  for (int i = 0; i < 19; ++i) twenty += "zzzzz ";
  twenty += "zzzzzz";  // 120 characters in 20 words
  skill::Skill fromDesc = viewSkill("d", "project");
  fromDesc.Description = std::string(37, 'q') + " r s";  // 41 characters in 3 words
  struct Case {
    skill::Skill s;
    int tokens;
  };
  const std::vector<Case> cases = {
      {viewSkill("b", "project", twenty), 30},
      {fromDesc, 10},
      {viewSkill("w", "project", "ab cd ef gh ij kl mn op"), 10},  // 8 words of 2 letters
      {viewSkill("n", "project"), 0},
      {viewSkill("r", "project", std::string(164, 'x')), 50},  // 41 rounds up to 50
  };
  for (const Case& c : cases) EXPECT_EQ(approxSkillTokens(c.s), c.tokens) << c.s.Name;
  EXPECT_EQ(skillRowMeta(viewSkill("n", "project")), "project · ~0 tok");
}

// With no match, the header counts 0 matching out of the 3 in total, and the list area ends with
// the no-match message.
TEST_F(SkillPickerView, ASearchWithoutMatchesSaysSo) {
  chatTUI& m = with(100, 40, many(3));
  m.skillPick->searchActive = true;
  m.skillPick->query = "zzz";
  const std::string v = style::Strip(m.renderSkillPickerSkills());
  EXPECT_NE(v.find("0 matching · 3 total"), std::string::npos) << v;
  EXPECT_TRUE(v.ends_with("No skills match your search")) << v;
}

// The detail shows body lines b1 to b6 only. A 10-line body adds "+4 more lines", while exactly
// six lines add nothing. A built-in's "(builtin)" path is never printed.
TEST_F(SkillPickerView, TheDetailPreviewsSixLines) {
  struct Case {
    int bodyLines;
    bool more;
  };
  for (const Case& c : std::vector<Case>{{10, true}, {6, false}}) {
    std::string body;
    for (int i = 1; i <= c.bodyLines; ++i) body += "b" + std::to_string(i) + "\n";
    chatTUI& m = with(100, 40, {viewSkill("foo", "builtin", body)});
    m.skillPick->openDetail(m.skillPick->skills[0]);
    const std::string v = style::Strip(m.renderSkillPickerDetail());
    EXPECT_NE(v.find("b6\n"), std::string::npos) << v;
    EXPECT_EQ(v.find("b7"), std::string::npos) << v;
    EXPECT_EQ(v.find("+4 more lines") != std::string::npos, c.more) << v;
    EXPECT_EQ(v.find("(builtin)"), std::string::npos) << "a built-in shows no path";
    EXPECT_NE(v.find("Scope: builtin  Run as: inline"), std::string::npos) << v;
    EXPECT_TRUE(v.ends_with("\n")) << "the detail block ends with a line break";
  }
}

// The same skill is drawn at index 3 and width 60, first with both flags set and then with both
// cleared. The name column is 60 / 3 = 20 wide, so "foo" is followed by 17 spaces. The set row has
// the "›" cursor, shows "✓ on" and is padded to 60; the cleared row shows "○ off" and is not
// padded.
TEST_F(SkillPickerView, TheSelectedRowWithoutColourHasOnlyItsCursorAndIsPadded) {
  const skill::Skill s = viewSkill("foo", "project", "tiny body");
  const std::string row = renderSkillRow(3, true, true, 60, s);
  EXPECT_EQ(row, style::Strip(row)) << "no escapes with colour off";
  EXPECT_EQ(style::Width(row), 60);
  const std::string nameCell = "foo" + std::string(17, ' ');  // the name column is 60 / 3 wide
  EXPECT_TRUE(row.starts_with("  ›  3. " + nameCell + " · ✓ on · project · ~10 tok")) << row;
  const std::string plain = renderSkillRow(3, false, false, 60, s);
  EXPECT_EQ(plain, "     3. " + nameCell + " · ○ off · project · ~10 tok");
  EXPECT_LT(style::Width(plain), 60) << "an unselected row is not padded";
}

// Each mode has its own hint, and the main footer contains it. An unknown mode draws both the
// picker and the footer as empty strings.
TEST_F(SkillPickerView, FooterHintsFollowTheMode) {
  chatTUI& m = with(100, 40, many(1));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"skills", "↑↓ navigate · Space toggle · Enter save · / search · s sources · r rescan · Esc cancel"},
      {"sources", "↑↓ navigate · Enter skills · d diagnostics · s skills · r rescan · Esc close"},
      {"source-skills", "↑↓ navigate · Space toggle · Enter details · Esc sources"},
      {"detail", "↑↓ navigate · Enter select · Space toggle · Esc back"},
      {"confirm-delete", "Enter confirm · y delete · n/Esc cancel"},
  };
  for (const auto& [mode, hint] : cases) {
    m.skillPick->mode = mode;
    EXPECT_EQ(m.skillPickerFooterHint(), hint);
    EXPECT_NE(style::Strip(m.renderMainManagerFooter()).find(hint), std::string::npos) << mode;
  }
  m.skillPick->mode = "bogus";
  EXPECT_EQ(m.renderSkillPicker(), "");
  EXPECT_EQ(m.renderMainManagerFooter(), "");
}

}  // namespace
}  // namespace tarnwick::cli
