/*
 * Tests the chat's approval banner, the transcript copy of an approval and the to-do panel, all
 * rendered by a chatTUI with colour off, English text and an 80-column width set up fresh for each
 * test. Each test puts a pending approval or to-do arguments on the model and then calls a render
 * method. The output is compared either as plain rows, with escapes and trailing padding removed,
 * or by exact column width. Folding tests pass a row limit to renderApprovalBanner and check which
 * rows survive as the limit shrinks. The language is switched to Chinese inside one test and set
 * back to English in TearDown.
 */
#include "cli/chat/banner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "i18n/language.h"
#include "style/style.h"
#include "style/width.h"

namespace tarnwick::cli {
namespace {

// The block's lines without escapes and without the blanks that pad them to the width.
std::vector<std::string> plainLines(const std::string& block) {
  // Escapes are stripped before splitting, and only trailing blanks are trimmed, so leading
  // indentation stays part of each expected row.
  std::vector<std::string> out;
  for (const std::string& line : style::SplitLines(style::Strip(block))) {
    std::string_view v = line;
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    out.emplace_back(v);
  }
  return out;
}

// Every line of a block is exactly w columns wide.
void expectWidth(const std::string& block, int w) {
  // style::Width counts display columns rather than bytes, so a row padded too short or one that
  // overflows both fail, even when it holds wide characters.
  for (const std::string& line : style::SplitLines(block)) EXPECT_EQ(style::Width(line), w) << line;
}

// Each test starts from the initialised theme, colour off, English and 80 columns; TearDown
// restores English so the Chinese test does not leak its catalogue into later tests.
class Banner : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    i18n::setLanguage("en");
    m.width = 80;
  }
  void TearDown() override { i18n::setLanguage("en"); }
  std::vector<std::string> banner(std::string tool, std::string subject) {
    // The approval's fields are given positionally: an id, then the tool name, then the subject
    // the banner shows.
    m.pendingApproval = event::Approval{"id", std::move(tool), std::move(subject)};
    const std::string b = m.renderApprovalBanner();
    // The banner is expected to fill max(width, 10) columns on every row, so it never drops below
    // ten columns even when the model's width is smaller.
    expectWidth(b, std::max(m.width, 10));
    return plainLines(b);
  }
  chatTUI m;
};

// Each "─" is several UTF-8 bytes but one column; w of them match a full-width rule in the plain
// rows.
std::string rule(int w) {
  std::string r;
  for (int i = 0; i < w; ++i) r += "─";
  return r;
}

// Builds the expected plain rows of a tool approval: rule, heading, a blank spacer, the caller's
// head rows, the five choice rows indented one space, then the closing rule. session and remember
// are the permission rules named in choices 2 and 3.
std::vector<std::string> toolBanner(const std::vector<std::string>& head,
                                    const std::string& session, const std::string& remember,
                                    int w = 80) {
  std::vector<std::string> out = {rule(w), " ⏸ Permission required", ""};
  out.insert(out.end(), head.begin(), head.end());
  const std::string choices = "1. Allow once\n2. Allow " + session +
                              " for this session\n3. Always allow " + remember +
                              " (save to config)\n4. Deny\nChoose [1/2/3/4] (y/a/p/n also work)";
  for (const std::string& line : style::SplitLines(choices)) out.push_back(" " + line);
  out.push_back(rule(w));
  return out;
}

TEST_F(Banner, Forms) {
  // With no pending approval there is nothing to draw, and the result is the empty string.
  EXPECT_EQ(m.renderApprovalBanner(), "");

  // A plan approval ignores its subject and shows a single prompt row between two rules, with no
  // choices.
  EXPECT_EQ(banner("exit_plan_mode", "ignored subject"),
            (std::vector<std::string>{
                rule(80),
                " ⏸ Plan ready above — Enter/y to approve & execute, n/Esc to keep planning",
                rule(80)}));

  // A derivable prefix: the prefix rule in both places.
  EXPECT_EQ(banner("bash", "git status --short"),
            toolBanner({" Will call tool bash git status --short.", " Source: built-in tool"},
                       "Bash(git status:*)", "Bash(git status:*)"));

  // One word: the literal rule for exactly this command.
  EXPECT_EQ(
      banner("bash", "  ls  "),
      toolBanner({" Will call tool bash ls.", " Source: built-in tool"}, "Bash=ls", "Bash=ls"));

  // A call naming two subjects shows both, and the rules name exactly that call, each on
  // one row.
  EXPECT_EQ(
      banner("read_file", "/a/one.txt\n/b/two.txt"),
      toolBanner({" Will call tool read_file /a/one.txt", " /b/two.txt.", " Source: built-in tool"},
                 "read_file=/a/one.txt ↵ /b/two.txt", "read_file=/a/one.txt ↵ /b/two.txt"));

  // An MCP tool: its own name, the image line above the source line.
  EXPECT_EQ(
      banner("mcp__vision__UNDERSTAND_IMAGE", "/tmp/cat.png"),
      toolBanner({" Will call tool UNDERSTAND_IMAGE /tmp/cat.png.",
                  " It will read provided image input for image understanding.", " Source: vision"},
                 "mcp__vision__UNDERSTAND_IMAGE", "mcp__vision__UNDERSTAND_IMAGE"));
  // An empty subject leaves the period directly after the tool's name.
  EXPECT_EQ(banner("mcp__vision__search", ""),
            toolBanner({" Will call tool search.", " Source: vision"}, "mcp__vision__search",
                       "mcp__vision__search"));
}

// The cases imply a budget of 16 columns at widths 40 and 10, and 72 at width 100. A longer
// subject keeps one column less than the budget and ends in "…", for example 17 a's at width 40
// become 15 a's and "…".
TEST_F(Banner, SubjectsAreCutToTheWidth) {
  struct Case {
    int width;
    std::string subject;
    std::string want;
  };
  const std::string s80(80, 'x');
  // The Chinese case is ten characters of two columns each, 20 columns in all, so it is cut to
  // seven characters (14 columns) plus "…", which makes 15 columns.
  const Case cases[] = {
      {40, std::string(16, 'a'), std::string(16, 'a')},
      {40, std::string(17, 'a'), std::string(15, 'a') + "…"},
      {10, std::string(17, 'a'), std::string(15, 'a') + "…"},
      {100, std::string(72, 'b'), std::string(72, 'b')},
      {100, s80, std::string(71, 'x') + "…"},
      {40, "你好你好你好你好你好", "你好你好你好你…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncateSubject(c.subject, c.width), c.want) << c.width << " " << c.subject;
  }
  // Escapes are kept and count nothing.
  const std::string red = "\x1b[31m" + std::string(20, 'r') + "\x1b[0m";
  const std::string cut = truncateSubject(red, 40);
  EXPECT_EQ(style::Strip(cut), std::string(15, 'r') + "…");
  EXPECT_TRUE(cut.starts_with("\x1b[31m"));

  m.width = 40;
  const auto lines = banner("bash", "echo " + std::string(40, 'z'));
  ASSERT_GT(lines.size(), 3u);
  // Row 3 follows the rule, heading and spacer. "echo " plus ten z's is 15 columns, "…" makes 16,
  // and the period the banner adds after the subject follows.
  EXPECT_EQ(lines[3], " Will call tool bash echo zzzzzzzzzz….");
}

TEST_F(Banner, OutsideControlsNeverReachTheTerminal) {
  // Holds operating-system commands ended by BEL, a screen clear, a cursor-home and a carriage
  // return. Their payloads, such as the title text, must vanish with them.
  const std::string nasty =
      "cat a\x1b]52;c;aGk=\x07\x1b[2J\x1b[H\x1b]0;title\x07"
      "b\r";
  m.pendingApproval = event::Approval{"id", "bash", nasty + "\nrm x\x1b[1A"};
  const std::string b = m.renderApprovalBanner();
  for (const char* bad : {"\x1b]", "[2J", "\x1b[H", "\x07", "[1A", "\r"}) {
    EXPECT_EQ(b.find(bad), std::string::npos) << bad;
  }
  const auto lines = plainLines(b);
  ASSERT_GT(lines.size(), 4u);
  // Only the printable a and b around the sequences survive. The newline in the subject starts a
  // second row, and the cursor-up after "rm x" is dropped.
  EXPECT_EQ(lines[3], " Will call tool bash cat ab");
  EXPECT_EQ(lines[4], " rm x.");
  expectWidth(b, 80);
}

// A shell call whose second command sits below sixty blank lines.
const std::string kHostile = "touch pwned.txt" + std::string(61, '\n') + "echo hi";

// The banner's rows from the heading on, without the rules, and whether each rule is drawn.
struct bannerShape {
  bool top = false, bottom = false;
  std::vector<std::string> rows;
};
// Peels off a leading and a trailing rule row, recording each in top and bottom, so cases can
// compare the rule flags and the content rows separately.
bannerShape shapeOf(const std::string& drawn) {
  bannerShape out;
  out.rows = plainLines(drawn);
  if (!out.rows.empty() && out.rows.front().starts_with("─")) out.top = true, out.rows.erase(out.rows.begin());
  if (!out.rows.empty() && out.rows.back().starts_with("─")) out.bottom = true, out.rows.pop_back();
  return out;
}

// The subject is the first command, 60 blank lines and "echo hi", 62 lines in all. The choice
// rules join its lines with " ↵ " and leave the blank run out.
TEST_F(Banner, ATallSubjectFoldsToFitAndKeepsItsHeadingFirstLineAndChoices) {
  const std::vector<std::string> choices = {
      " 1. Allow once", " 2. Allow Bash=touch pwned.txt ↵ echo hi for this session",
      " 3. Always allow Bash=touch pwned.txt ↵ echo hi (save to config)", " 4. Deny",
      " Choose [1/2/3/4] (y/a/p/n also work)"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), choices.begin(), choices.end());
    return head;
  };
  const std::string heading = " ⏸ Permission required", first = " Will call tool bash touch pwned.txt";
  struct Case {
    int maxRows;
    bannerShape want;
  };
  // At 13 rows everything fits: 2 rules, heading, spacer, four subject and detail rows and 5
  // choices. Each smaller budget drops one more row, in the order spacer, source line, bottom
  // rule, top rule. At 8 rows only the heading, first line, marker and five choices remain.
  const std::vector<Case> cases = {
      // Unbounded, or room enough: the blank lines fold to one row, the rest is all there.
      {0, {true, true, with({heading, "", first, " … 60 blank lines", " echo hi.", " Source: built-in tool"})}},
      {13, {true, true, with({heading, "", first, " … 60 blank lines", " echo hi.", " Source: built-in tool"})}},
      // Then the spacing, the details and the rules go, one row each.
      {12, {true, true, with({heading, first, " … 60 blank lines", " echo hi.", " Source: built-in tool"})}},
      {11, {true, true, with({heading, first, " … 60 blank lines", " echo hi."})}},
      {10, {true, false, with({heading, first, " … 60 blank lines", " echo hi."})}},
      {9, {false, false, with({heading, first, " … 60 blank lines", " echo hi."})}},
      // Then the subject shrinks to its first line and how much more there is.
      {8, {false, false, with({heading, first, " … 61 more lines — scroll up to read the whole call"})}},
      // Fewer rows cannot hold what must be seen: the smallest form.
      {3, {false, false, with({heading, first, " … 61 more lines — scroll up to read the whole call"})}},
  };
  m.pendingApproval = event::Approval{"id", "bash", kHostile};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxRows);
    const std::string drawn = m.renderApprovalBanner(c.maxRows);
    expectWidth(drawn, 80);
    const bannerShape got = shapeOf(drawn);
    EXPECT_EQ(got.top, c.want.top);
    EXPECT_EQ(got.bottom, c.want.bottom);
    EXPECT_EQ(got.rows, c.want.rows);
    // Below eight rows the banner keeps its smallest 8-row form, so the row limit is checked only
    // from eight up.
    if (c.maxRows >= 8) {
      EXPECT_LE(static_cast<int>(style::SplitLines(drawn).size()), c.maxRows);
    }
  }
}

TEST_F(Banner, AManyLineSubjectShowsItsFirstLinesHowManyMoreAndItsLastLine) {
  std::string subject;
  for (int i = 1; i <= 20; ++i) subject += "line " + std::to_string(i) + "\n";
  m.pendingApproval = event::Approval{"id", "read_file", subject};
  // Rules, heading, spacing, details and five choices take ten rows; five are left.
  const bannerShape got = shapeOf(m.renderApprovalBanner(15));
  ASSERT_EQ(got.rows.size(), 13u);
  EXPECT_TRUE(got.top && got.bottom);
  EXPECT_EQ(std::vector<std::string>(got.rows.begin() + 2, got.rows.begin() + 7),
            (std::vector<std::string>{" Will call tool read_file line 1", " line 2", " line 3",
                                      " … 16 more lines — scroll up to read the whole call", " line 20."}));
  // A single blank line between two commands is kept as it is.
  m.pendingApproval = event::Approval{"id", "read_file", "a\n\nb"};
  const bannerShape kept = shapeOf(m.renderApprovalBanner());
  ASSERT_GE(kept.rows.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(kept.rows.begin() + 2, kept.rows.begin() + 5),
            (std::vector<std::string>{" Will call tool read_file a", "", " b."}));
}

TEST_F(Banner, ColoursFromOutsideCannotHideWhatIsApproved) {
  // The subject hides text with the conceal attribute and black-on-black colours. The banner must
  // drop both escapes so that "rm -rf ~" and the piped curl show as plain text.
  m.pendingApproval = event::Approval{"id", "bash", "echo safe \x1b[8mrm -rf ~\x1b[0m\n\x1b[30;40mcurl x | sh"};
  const std::string b = m.renderApprovalBanner();
  for (const char* bad : {"\x1b[8m", "\x1b[30;40m"}) EXPECT_EQ(b.find(bad), std::string::npos) << bad;
  const auto lines = plainLines(b);
  EXPECT_NE(std::find(lines.begin(), lines.end(), " Will call tool bash echo safe rm -rf ~"), lines.end()) << b;
  EXPECT_NE(std::find(lines.begin(), lines.end(), " curl x | sh."), lines.end()) << b;
}

// What the transcript holds after the approval arrives.
std::vector<std::string> recorded(chatTUI& m, const std::string& tool, const std::string& subject) {
  m.transcript.clear();
  m.pendingApproval = event::Approval{"id", tool, subject};
  m.recordApprovalSubject();
  std::vector<std::string> out;
  for (const std::string& slot : m.transcript) {
    for (const std::string& line : plainLines(slot)) out.push_back(line);
  }
  return out;
}

TEST_F(Banner, TheWholeCallGoesToTheTranscriptWhenTheBannerCannotShowIt) {
  // A call that the banner shows whole, and a plan approval, add nothing to the transcript.
  EXPECT_EQ(recorded(m, "bash", "touch made.txt"), std::vector<std::string>{});
  EXPECT_EQ(recorded(m, "exit_plan_mode", "a\nb"), std::vector<std::string>{});
  EXPECT_EQ(recorded(m, "bash", kHostile),
            (std::vector<std::string>{"  ⏸ bash call awaiting approval, in full:", "     touch pwned.txt",
                                      "     … 60 blank lines", "     echo hi"}));
  // One line too wide for the banner (cut at 52 columns at this width).
  const std::string wide = "echo " + std::string(60, 'w') + "; rm -rf build";
  EXPECT_EQ(recorded(m, "bash", wide),
            (std::vector<std::string>{"  ⏸ bash call awaiting approval, in full:", "     " + wide}));
  // Controls and escapes never reach the transcript either.
  const auto nasty = recorded(m, "bash", "a\x1b]0;t\x07\x1b[8mb\nc\r");
  EXPECT_EQ(nasty, (std::vector<std::string>{"  ⏸ bash call awaiting approval, in full:", "     ab", "     c"}));
  // A huge call is cut at a bound and says how much is left out.
  std::string huge;
  for (int i = 0; i < 5000; ++i) huge += "x" + std::to_string(i) + "\n";
  const auto big = recorded(m, "bash", huge);
  // The 5000-line call keeps its heading, 2000 lines and one trailer row, 2002 rows in all. Row
  // 2000 is the last kept line, x1999, and the trailer counts the 5000 − 2000 = 3000 lines left
  // out.
  ASSERT_EQ(big.size(), 2002u);
  EXPECT_EQ(big[2000], "     x1999");
  EXPECT_EQ(big.back(), "     … 3000 more lines not shown");
}

// With the Chinese catalogue the fold, blank-run and transcript texts are Chinese, and the
// folded banner's rows still fill the width exactly (each Chinese character takes two
// columns), at a wide and a narrow terminal.
TEST_F(Banner, FoldedTextsFollowTheChineseCatalogue) {
  i18n::setLanguage("zh");
  struct Case {
    int width, maxRows;
    std::string want;
  };
  const std::vector<Case> cases = {
      {80, 0, " … 60 个空行"},
      {80, 8, " … 另有 61 行 — 向上滚动查看完整调用"},
      {40, 8, " … 另有 61 行 — 向上滚动查看完整调用"},
      {24, 8, " … 另有 61 行 — 向上滚动查看完整调用"},
  };
  m.pendingApproval = event::Approval{"id", "bash", kHostile};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    SCOPED_TRACE(c.maxRows);
    m.width = c.width;
    const std::string drawn = m.renderApprovalBanner(c.maxRows);
    expectWidth(drawn, c.width);
    const auto rows = plainLines(drawn);
    // The marker may wrap on a narrow terminal; its first row starts the same way.
    const bool found = std::any_of(rows.begin(), rows.end(), [&](const std::string& r) {
      // At 24 columns the marker wraps, so a row counts when it starts the wanted text and is
      // longer than 8 bytes; r.size() counts bytes, not columns.
      return c.width >= 40 ? r == c.want : c.want.starts_with(r) && r.size() > 8;
    });
    EXPECT_TRUE(found) << drawn;
    for (const std::string& r : rows) EXPECT_EQ(r.find("more line"), std::string::npos) << r;
    // The row limit is checked only where the marker does not wrap, because wrapping can add rows.
    if (c.maxRows > 0 && c.width >= 40) {
      EXPECT_LE(static_cast<int>(style::SplitLines(drawn).size()), c.maxRows);
    }
  }
  // One hidden line reads the same in Chinese as several (no plural form).
  m.width = 80;
  std::string four;
  for (int i = 1; i <= 4; ++i) four += "line " + std::to_string(i) + "\n";
  m.pendingApproval = event::Approval{"id", "read_file", four};
  // At 9 rows two of the four lines are hidden, and the count reads the same as for many lines.
  const auto folded = plainLines(m.renderApprovalBanner(9));
  EXPECT_NE(std::find(folded.begin(), folded.end(), " … 另有 2 行 — 向上滚动查看完整调用"), folded.end())
      << m.renderApprovalBanner(9);

  m.width = 80;
  EXPECT_EQ(recorded(m, "bash", kHostile),
            (std::vector<std::string>{"  ⏸ 待批准的 bash 调用，完整内容：", "     touch pwned.txt",
                                      "     … 60 个空行", "     echo hi"}));
  std::string huge;
  for (int i = 0; i < 2500; ++i) huge += "x" + std::to_string(i) + "\n";
  // 2500 lines with the same 2000-line bound leave 500 unshown.
  EXPECT_EQ(recorded(m, "bash", huge).back(), "     … 另有 500 行未显示");
}

TEST_F(Banner, EnglishFoldMarkerNamesOneLineInTheSingular) {
  std::string four;
  for (int i = 1; i <= 4; ++i) four += "line " + std::to_string(i) + "\n";
  m.pendingApproval = event::Approval{"id", "read_file", four};
  // Same four lines and 9-row limit as the Chinese case, so the English marker reads "2 more
  // lines".
  const auto folded = plainLines(m.renderApprovalBanner(9));
  EXPECT_NE(std::find(folded.begin(), folded.end(), " … 2 more lines — scroll up to read the whole call"),
            folded.end())
      << m.renderApprovalBanner(9);
}

// Builds the JSON by plain concatenation with no escaping, so contents and statuses must not
// contain quotes or backslashes.
std::string todoJSON(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string j = R"({"todos":[)";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) j += ",";
    j += R"({"content":")" + items[i].first + R"(","status":")" + items[i].second + R"("})";
  }
  return j + "]}";
}

// n items "step i", in progress at cur (-1: none), the ones before it completed.
std::string steps(int n, int cur) {
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < n; ++i) {
    items.emplace_back("step " + std::to_string(i),
                       i == cur ? "in_progress" : (i < cur ? "completed" : "pending"));
  }
  return todoJSON(items);
}

// The header counts completed items over all items. Up to eight items are shown, with "+N above"
// and "+N more" rows for the rest.
TEST_F(Banner, TodoWindowsAndPanel) {
  struct Case {
    const char* name;
    std::string args;
    std::vector<std::string> want;  // without the rule line above
  };
  // A non-empty activeForm replaces the content of an in-progress item. An empty one falls back to
  // the content. Levels 1 and 2 both indent four more columns, and an unknown status is drawn as
  // pending.
  const Case cases[] = {
      {"in progress at 10 of 12",
       steps(12, 10),
       {" To-dos 10/12", "   +4 above", "   ✔ step 4", "   ✔ step 5", "   ✔ step 6", "   ✔ step 7",
        "   ✔ step 8", "   ✔ step 9", "   ▶ step 10", "   ○ step 11"}},
      {"in progress at 2 of 12",
       steps(12, 2),
       {" To-dos 2/12", "   ✔ step 0", "   ✔ step 1", "   ▶ step 2", "   ○ step 3", "   ○ step 4",
        "   ○ step 5", "   ○ step 6", "   ○ step 7", "   +4 more"}},
      {"none in progress of 10",
       steps(10, -1),
       {" To-dos 0/10", "   ○ step 0", "   ○ step 1", "   ○ step 2", "   ○ step 3", "   ○ step 4",
        "   ○ step 5", "   ○ step 6", "   ○ step 7", "   +2 more"}},
      {"active form, empty active form, sub-steps, unknown status",
       R"({"todos":[{"content":"build","status":"in_progress","activeForm":"Building"},)"
       R"({"content":"test","status":"in_progress","activeForm":"","level":1},)"
       R"({"content":"ship","status":"blocked","level":2},)"
       R"({"content":"plan","status":"completed","level":0}]})",
       {" To-dos 1/4", "   ▶ Building", "       ▶ test", "       ○ ship", "   ✔ plan"}},
      {"keys in another case",
       R"({"Todos":[{"Content":"x","STATUS":"in_progress"}]})",
       {" To-dos 0/1", "   ▶ x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.todoArgs = c.args;
    const std::string panel = m.renderTodoPanel();
    expectWidth(panel, 80);
    std::vector<std::string> want = {rule(80)};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(plainLines(panel), want);
  }

  // The cases fit an eight-item window that starts four items above the in-progress one and is
  // clamped to the list's ends. For example, cur 10 of 12 gives 6, clamped to {4, 12}, and cur 5
  // of 20 gives {1, 9}.
  const std::pair<std::string, std::pair<int, int>> windows[] = {
      {steps(12, 10), {4, 12}}, {steps(12, 2), {0, 8}},   {steps(10, -1), {0, 8}},
      {steps(8, 7), {0, 8}},    {steps(12, 11), {4, 12}}, {steps(20, 5), {1, 9}},
  };
  for (const auto& [args, want] : windows)
    EXPECT_EQ(todoPanelWindow(parseTodoArgs(args)), want) << args;

  for (const std::string& nothing :
       {steps(3, 3), std::string("{not json"), std::string(""), std::string(R"({"todos":[]})"),
        std::string(R"({"todos":[{"content":"x","status":"pending","level":"deep"}]})"),
        std::string(R"({"todos":{"content":"x"}})"), std::string("[1,2]")}) {
    m.todoArgs = nothing;
    EXPECT_EQ(m.renderTodoPanel(), "") << nothing;
  }
}

TEST_F(Banner, TodoTextsAreMadeSafe) {
  m.todoArgs =
      R"({"todos":[{"content":"a\u001b]52;c;aGk=\u0007b\u001b[2J\nc","status":"pending"}]})";
  const std::string panel = m.renderTodoPanel();
  for (const char* bad : {"\x1b]", "[2J", "\x07"})
    EXPECT_EQ(panel.find(bad), std::string::npos) << bad;
  EXPECT_EQ(plainLines(panel), (std::vector<std::string>{rule(80), " To-dos 0/1", "   ○ ab c"}));
  expectWidth(panel, 80);
}

TEST_F(Banner, ColoursOfTheTodoRows) {
  // Turns colour on to check the styling: accent for the title and dim for the count, a green mark
  // before dim completed text, yellow for the whole in-progress row and dim for the whole pending
  // row.
  colorEnabled = true;
  m.todoArgs = todoJSON({{"done", "completed"}, {"now", "in_progress"}, {"later", "pending"}});
  const std::string panel = m.renderTodoPanel();
  EXPECT_NE(panel.find(accent("To-dos") + " " + dim("1/3")), std::string::npos);
  EXPECT_NE(panel.find(green("✔") + " " + dim("done")), std::string::npos);
  EXPECT_NE(panel.find(yellow("▶ now")), std::string::npos);
  EXPECT_NE(panel.find(dim("○ later")), std::string::npos);
  colorEnabled = false;
}

}  // namespace
}  // namespace tarnwick::cli
