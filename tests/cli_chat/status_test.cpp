/*
 * Checks how the chat draws its status block. Row one is a mode pill plus one suffix, picked by
 * precedence among open dialogs, approvals and shell input. The live row runs during a turn. Row
 * two carries model, cache, context, job and balance tags, or the status-line command's output.
 * The file also covers the number and wrap helpers, the tag and pill colours, a line count checked
 * against an emulated terminal, and the active language catalogue. Tests flip flags on a stub
 * dialog set shared with the model and edit a controller-values override instead of running a
 * controller.
 */
#include "cli/chat/status.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "style/color.h"
#include "style/width.h"
#include "support/term_emulator.h"
#include "tui/renderer.h"

namespace tarnwick::cli {
namespace {

// Dialogs opened by a test, with the label of the mode pill.
struct openDialogs : chatDialogs {
  // Each flag is returned by the matching override. Tests reset them all between cases.
  bool rewind = false, mcpImport = false, resume = false, mcp = false, skill = false,
       chooser = false;
  bool rewindOpen() const override { return rewind; }
  bool mcpImportOpen() const override { return mcpImport; }
  bool resumePickOpen() const override { return resume; }
  bool mcpOpen() const override { return mcp; }
  bool skillPickOpen() const override { return skill; }
  bool chooserOpen() const override { return chooser; }
};

// Puts the styling layer's colour profile back after a test that changed it.
struct profileGuard {
  // Saved at construction and restored in the destructor, so a test that sets kTrueColor does not
  // change the profile for later tests.
  style::Profile saved = style::CurrentProfile();
  ~profileGuard() { style::SetProfile(saved); }
};

class StatusRows : public ::testing::Test {
 protected:
  // Defaults: colour off, English, width 80, and an override that reports a controller in ask
  // mode. Tests change it through cv().
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    i18n::setLanguage("en");
    m.valuesOverride = controllerValues{.present = true, .toolApprovalMode = "ask"};
    m.width = 80;
  }
  // Some tests turn colour on and refresh the styles, so both are rebuilt here.
  void TearDown() override {
    colorEnabled = false;
    refreshCLIStyles();
  }
  controllerValues& cv() { return *m.valuesOverride; }
  // Escape sequences are stripped so that the expectations compare text only.
  std::string row1() { return style::Strip(m.statusRow1(m.values())); }
  std::string row2() { return style::Strip(m.statusRow2(m.values())); }

  std::shared_ptr<openDialogs> d = std::make_shared<openDialogs>();
  // The model holds the same dialog object as d, so flipping d's flags changes what the model
  // sees.
  chatTUI m{chatTUI::options{.dialogs = d}};
};

const std::string kIdleAsk = "   Auto  · ready (shift+tab toggles plan · ctrl+y yolo)";

TEST_F(StatusRows, RowOneSuffixPrecedence) {
  struct Case {
    const char* name;
    std::function<void(chatTUI&, openDialogs&)> set;
    std::string want;
  };
  const event::Approval tool{"1", "bash", "ls"};
  const event::Approval plan{"2", "exit_plan_mode", ""};
  const std::string toolHint =
      " · 1 approve once · 2 allow scope this session · 3/4 prefix or save when offered · "
      "n/Esc deny · Ctrl-C cancels turn";
  // Precedence shown by these cases: rewind, MCP import, resume, MCP manager, skill picker,
  // chooser, plan approval, tool approval, shell input, idle.
  const Case cases[] = {
      {"idle in ask mode", [](chatTUI&, openDialogs&) {}, kIdleAsk},
      {"idle in yolo mode",
       [](chatTUI& m, openDialogs&) { m.valuesOverride->toolApprovalMode = "yolo"; },
       "   YOLO  · tool approvals skipped (shift+tab toggles plan · ctrl+y yolo)"},
      {"rewind before the MCP manager and an approval",
       [&](chatTUI& m, openDialogs& d) {
         d.rewind = d.mcp = d.mcpImport = d.chooser = true;
         m.pendingApproval = tool;
       },
       "   Auto  · ⟲ rewind"},
      {"MCP import before the resume dialog",
       [](chatTUI&, openDialogs& d) { d.mcpImport = d.resume = d.mcp = true; },
       "   Auto  · MCP import"},
      {"resume dialog before the MCP manager",
       [](chatTUI&, openDialogs& d) { d.resume = d.mcp = true; },
       "   Auto  · ↑/↓ move · Enter resume · Esc cancel"},
      {"MCP manager before an approval",
       [&](chatTUI& m, openDialogs& d) {
         d.mcp = d.skill = true;
         m.pendingApproval = tool;
       },
       "   Auto  · MCP"},
      {"skill manager", [](chatTUI&, openDialogs& d) { d.skill = d.chooser = true; },
       "   Auto  · skill picker"},
      {"ask dialog before an approval",
       [&](chatTUI& m, openDialogs& d) {
         d.chooser = true;
         m.pendingApproval = plan;
       },
       "   Auto  · ↑/↓ move · number to pick · space multi · Enter confirm · ←/→ switch · Esc "
       "cancel"},
      {"plan approval",
       [&](chatTUI& m, openDialogs&) {
         m.pendingApproval = plan;
         // The plan approval's suffix wins over shell input, yet the pill reads Shell because of
         // the "!".
         m.input.SetValue("!ls");
       },
       "   Shell  · Enter/y approves & executes · n/Esc keeps planning · PgUp/PgDn/Ctrl+Home/End "
       "scrolls"},
      {"tool approval", [&](chatTUI& m, openDialogs&) { m.pendingApproval = tool; },
       "   Auto " + toolHint},
      {"shell mode", [](chatTUI& m, openDialogs&) { m.input.SetValue("!git status"); },
       "   Shell  · Enter runs shell · Esc cancels · click output to expand"},
      {"shell mode after leading blanks",
       [](chatTUI& m, openDialogs&) { m.input.SetValue(" \t !ls"); },
       "   Shell  · Enter runs shell · Esc cancels · click output to expand"},
      {"an exclamation mark later is no shell",
       [](chatTUI& m, openDialogs&) { m.input.SetValue("hi !"); }, kIdleAsk},
      {"effort and git tags",
       [](chatTUI& m, openDialogs&) {
         m.effortLevel = "high";
         // The last three numbers appear in that order as "+3 -1 ?2" after proj@main.
         m.gitState = gitStatus{"proj", "main", false, 3, 1, 2};
       },
       kIdleAsk + " · effort high · proj@main (+3 -1 ?2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *d = openDialogs{};
    m.pendingApproval.reset();
    m.input.SetValue("");
    m.effortLevel.clear();
    m.gitState = {};
    cv().toolApprovalMode = "ask";
    c.set(m, *d);
    EXPECT_EQ(row1(), c.want);
    // The plain row the count is built from has the same text.
    EXPECT_EQ(style::Strip(m.statusRow1(m.values(), true)), c.want);
  }
}

TEST_F(StatusRows, LiveRow) {
  EXPECT_EQ(m.liveStatusRow(), "");  // idle
  m.state = 1;
  m.elapsed = 3;
  // elapsed 3 shows as "3s", with the spinner's first frame.
  EXPECT_EQ(style::Strip(m.liveStatusRow()), "  ⣾  thinking… (3s · Esc cancels)");
  m.turnTokens = 1234;
  m.pendingInterject = {"one"};
  // 1234 turn tokens give "↓1.2K". One queued interjection reads "feedback queued"; three read "3
  // queued".
  EXPECT_EQ(style::Strip(m.liveStatusRow()),
            "  ⣾  thinking… (3s · Esc cancels) · ↓1.2K · ✎ feedback queued");
  m.pendingInterject = {"a", "b", "c"};
  EXPECT_EQ(style::Strip(m.liveStatusRow()),
            "  ⣾  thinking… (3s · Esc cancels) · ↓1.2K · ✎ 3 queued");
  m.retryAttempt = 2;
  m.retryMax = 10;
  // A retry replaces the thinking text and drops the elapsed time, token count and queue mark.
  EXPECT_EQ(style::Strip(m.liveStatusRow()), "  ⣾  retrying (2/10)… (Esc cancels)");

  // The queue mark is faint with colour on.
  colorEnabled = true;
  m.retryAttempt = 0;
  m.pendingInterject = {"one"};
  EXPECT_TRUE(m.liveStatusRow().ends_with(dim(" · ✎ feedback queued")));
}

TEST_F(StatusRows, RowTwoTagsAndTheStatusLineOutput) {
  EXPECT_EQ(row2(), "  ");
  m.label = "gpt-x";
  m.balance = "$3.20";
  cv().haveLastUsage = true;
  cv().lastCacheHitTokens = 1;
  cv().lastCacheMissTokens = 2;
  cv().cacheHits = 1;
  cv().cacheMisses = 3;
  cv().lastPromptTokens = 50'000;
  cv().contextWindow = 200'000;
  cv().compactRatio = 0.8;
  cv().runningJobs = 2;
  // Worked values: turn hit 1/(1+2)=33.33%, avg 1/(1+3)=25.00%, and 50K of 200K is 25%, which is
  // 80−25=55% short of the 0.8 compaction ratio.
  const std::string tags =
      "  gpt-x · turn hit 33.33% · avg 25.00% · 50.0K ctx (25%) · 55% to compact · ⚙ 2 · $3.20";
  EXPECT_EQ(row2(), tags);

  m.statuslineCmd = "my-status";
  EXPECT_EQ(row2(), tags);  // the command printed nothing
  // The command's output replaces the tags. Its escape sequences are removed even from the
  // unstripped row.
  m.statuslineOut = "branch x \x1b]52;c;aGk=\x07\x1b[2Jok";
  EXPECT_EQ(m.statusRow2(m.values()), "  branch x ok");
  // With no command set, the tags come back even though statuslineOut still holds text.
  m.statuslineCmd.clear();
  EXPECT_EQ(row2(), tags);

  // A blank label, no usage, no jobs: those tags and their separators are left out.
  m.label = "  ";
  cv() = controllerValues{.present = true, .toolApprovalMode = "ask"};
  EXPECT_EQ(row2(), "  $3.20");
}

// Below 1000 the count is printed as is; above that it gets one decimal with K or M. 999950 rounds
// up to "1.0M" rather than "1000.0K".
TEST(StatusText, ShortTokensAndCacheRates) {
  const std::pair<int64_t, const char*> tokens[] = {
      {0, "0"},          {999, "999"},        {1'000, "1.0K"}, {1'234, "1.2K"}, {999'949, "999.9K"},
      {999'950, "1.0M"}, {2'500'000, "2.5M"},
  };
  for (const auto& [n, want] : tokens) EXPECT_EQ(shortTokens(n), want) << n;

  // The arguments are hits and total, so 1 and 3 give 33.33%. A zero or negative total gives an
  // empty label.
  EXPECT_EQ(cacheRateLabel("turn hit %s", 1, 3), "turn hit 33.33%");
  EXPECT_EQ(cacheRateLabel("turn hit %s", 0, 1'000), "turn hit 0.00%");
  EXPECT_EQ(cacheRateLabel("turn hit %s", 5, 0), "");
  EXPECT_EQ(cacheRateLabel("turn hit %s", 5, -1), "");

  // The line is cut every width columns with blanks kept; a width of 0 leaves it whole.
  EXPECT_EQ(wrapStatusLine("abcdef", 4), "abcd\nef");
  EXPECT_EQ(wrapStatusLine("ab  cd", 3), "ab \n cd");  // blanks kept
  EXPECT_EQ(wrapStatusLine("abcdef", 0), "abcdef");
  EXPECT_EQ(wrapStatusLine("", 3), "");
}

TEST_F(StatusRows, CacheTag) {
  EXPECT_EQ(m.cacheTag(cv()), "");
  cv().haveLastUsage = true;
  cv().lastPromptTokensUsage = 1'000;
  // With last usage and no hits, the turn rate is 0 of 1000 prompt tokens. Without last usage,
  // only the running average shows.
  EXPECT_EQ(m.cacheTag(cv()), "turn hit 0.00%");
  cv().haveLastUsage = false;
  cv().cacheHits = 1;
  cv().cacheMisses = 1;
  EXPECT_EQ(m.cacheTag(cv()), "avg 50.00%");
}

TEST_F(StatusRows, ContextTagTextsAndColours) {
  profileGuard guard;
  style::SetProfile(style::Profile::kTrueColor);
  colorEnabled = true;
  refreshCLIStyles();
  enum Colour { kFaint, kWarn, kDanger };
  struct Case {
    double ratio;
    int64_t used;
    std::string text;
    Colour colour;
  };
  // With ratio 0.8, the tag shows the percentage left before compaction: 5% and 10% are warn, 20%
  // is faint, and from 80% used it reads "compacting soon" in danger. The ratios 1, 0 and -0.5
  // instead give the "used / window" form: faint below 60%, warn from 60% to 84%, danger from 85%.
  const Case cases[] = {
      {0.8, 150'000, "150.0K ctx (75%) · 5% to compact", kWarn},
      {0.8, 120'000, "120.0K ctx (60%) · 20% to compact", kFaint},
      {0.8, 140'000, "140.0K ctx (70%) · 10% to compact", kWarn},
      {0.8, 170'000, "170.0K ctx (85%) · compacting soon", kDanger},
      {0.8, 160'000, "160.0K ctx (80%) · compacting soon", kDanger},
      {1, 119'000, "119.0K / 200.0K ctx (59%)", kFaint},
      {1, 120'000, "120.0K / 200.0K ctx (60%)", kWarn},
      {0, 169'000, "169.0K / 200.0K ctx (84%)", kWarn},
      {1, 170'000, "170.0K / 200.0K ctx (85%)", kDanger},
      {-0.5, 10'000, "10.0K / 200.0K ctx (5%)", kFaint},
  };
  const std::string warnSeq = themeStyle(cliTheme.warn.hex, cliTheme.warn.xterm).Sequence();
  const std::string dangerSeq = themeStyle(cliTheme.danger.hex, cliTheme.danger.xterm).Sequence();
  // The two sequences must be non-empty and distinct, so the prefix checks can tell warn from
  // danger.
  ASSERT_FALSE(warnSeq.empty());
  ASSERT_NE(warnSeq, dangerSeq);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    cv().compactRatio = c.ratio;
    cv().lastPromptTokens = c.used;
    cv().contextWindow = 200'000;
    const std::string tag = m.contextTag(cv());
    EXPECT_EQ(style::Strip(tag), c.text);
    switch (c.colour) {
      case kFaint:
        EXPECT_EQ(tag, dim(c.text));
        break;
      case kWarn:
        EXPECT_TRUE(tag.starts_with(warnSeq)) << tag;
        break;
      case kDanger:
        EXPECT_TRUE(tag.starts_with(dangerSeq)) << tag;
        break;
    }
  }
  // No prompt tokens, or a zero window, gives no tag.
  cv().lastPromptTokens = 0;
  EXPECT_EQ(m.contextTag(cv()), "");
  cv().lastPromptTokens = 5;
  cv().contextWindow = 0;
  EXPECT_EQ(m.contextTag(cv()), "");
}

TEST_F(StatusRows, EffortTagAndThePillKeepTheirFixedColoursWithColourOff) {
  profileGuard guard;
  style::SetProfile(style::Profile::kTrueColor);
  EXPECT_EQ(m.effortTag(), "");
  m.effortLevel = "auto";
  colorEnabled = true;
  // "auto" is only dimmed, and under colour it differs from the plain text.
  EXPECT_EQ(m.effortTag(), dim("effort auto"));
  EXPECT_NE(m.effortTag(), "effort auto");
  m.effortLevel = "high";
  // Bold #2563eb (37, 99, 235) whatever the palette and the colour switch say.
  for (bool on : {true, false}) {
    colorEnabled = on;
    EXPECT_EQ(m.effortTag(), "\x1b[1;38;2;37;99;235meffort high\x1b[0m");
  }

  struct Case {
    const char* name;
    std::string mode;
    bool plan;
    std::string input;
    std::string seq;
  };
  // YOLO over plan mode gives "Plan+YOLO", and "!" input gives Shell even in yolo. These fixed
  // colours are emitted with the colour switch off.
  const Case pills[] = {
      {"ask", "ask", false, "", "\x1b[1;38;2;17;24;39;48;2;245;158;11m Auto \x1b[0m"},
      {"plan", "ask", true, "", "\x1b[1;38;2;255;255;255;48;2;37;99;235m Plan \x1b[0m"},
      {"yolo over plan", "yolo", true, "", "\x1b[1;38;2;255;255;255;48;2;229;72;77m Plan+YOLO \x1b[0m"},
      {"shell", "yolo", false, "!x", "\x1b[1;38;2;255;255;255;48;2;22;163;74m Shell \x1b[0m"},
  };
  colorEnabled = false;
  for (const Case& c : pills) {
    SCOPED_TRACE(c.name);
    cv().toolApprovalMode = c.mode;
    m.planMode = c.plan;
    m.input.SetValue(c.input);
    EXPECT_EQ(m.modePill(cv()), c.seq);
    // Row one starts with two spaces, then the pill, then " · ".
    EXPECT_TRUE(m.statusRow1(cv()).starts_with("  " + c.seq + " · "));
  }
}

TEST_F(StatusRows, GitTagTakesThePillColour) {
  m.gitState = gitStatus{"proj", "main", false, 0, 0, 0};
  colorEnabled = true;
  cv().toolApprovalMode = "yolo";
  // The project name takes the pill's foreground colour for the current mode, the "@" is dim and
  // the branch is green. An empty gitState gives no tag.
  EXPECT_EQ(m.gitTag(cv()), sgr(fgSGR("#e5484d", 167), "proj") + dim("@") + green("main"));
  cv().toolApprovalMode = "ask";
  m.planMode = true;
  EXPECT_EQ(m.gitTag(cv()), sgr(fgSGR("#2563eb", 27), "proj") + dim("@") + green("main"));
  m.planMode = false;
  EXPECT_EQ(m.gitTag(cv()), sgr(fgSGR("#f59e0b", 214), "proj") + dim("@") + green("main"));
  m.gitState = {};
  EXPECT_EQ(m.gitTag(cv()), "");
}

// The status block as a frame of the runtime, drawn on an emulated terminal: the rows it
// takes.
int rowsDrawn(const std::string& block, int w) {
  testsupport::TermEmulator term(w, 40);
  tui::Renderer r([&](std::string_view b) { term.Feed(b); });
  r.Resize(w, 40);
  r.Start();
  r.Render(tui::Frame{block});
  int rows = 0;
  for (int y = 0; y < 40; ++y) {
    if (term.Row(y).find_first_not_of(' ') != std::string::npos) rows = y + 1;
  }
  return rows;
}

TEST_F(StatusRows, LineCountMatchesTheRowsDrawn) {
  m.label = "a-model-with-a-long-name";
  m.effortLevel = "high";
  m.balance = "$12.00";
  m.gitState = gitStatus{"proj", "feature/long-branch", false, 3, 1, 2};
  cv().lastPromptTokens = 150'000;
  cv().contextWindow = 200'000;
  cv().compactRatio = 0.8;
  m.state = 1;
  m.elapsed = 12;
  m.turnTokens = 5'000;
  m.pendingInterject = {"a", "b"};
  for (int w : {30, 45, 80}) {
    SCOPED_TRACE(w);
    m.width = w;
    const int count = m.computeStatusLineCount(w);
    // Three rows would mean no wrapping (live row plus two status rows), so more than three shows
    // that these long tags wrap.
    EXPECT_GT(count, 3);
    EXPECT_EQ(rowsDrawn(m.renderLiveStatusRow() + "\n" + m.renderStatusRows(m.values()), w), count);
  }
  m.state = 0;
  m.width = 30;
  EXPECT_EQ(rowsDrawn(m.renderStatusRows(m.values()), 30), m.computeStatusLineCount(30));
  EXPECT_EQ(m.renderLiveStatusRow(), "");

  // Width 0: nothing wraps; the live row adds one.
  EXPECT_EQ(m.computeStatusLineCount(0), 2);
  m.state = 1;
  EXPECT_EQ(m.computeStatusLineCount(0), 3);
  // Without a controller the rows are not measured.
  cv().present = false;
  // With no controller present, the rows are counted as two without measuring their width.
  EXPECT_EQ(m.computeStatusLineCount(30), 2);
}

TEST_F(StatusRows, RowsFollowTheActiveCatalogue) {
  i18n::setLanguage("zh");
  const auto& zh = i18n::Active();
  // The pill text stays "Auto", while the ready text and the hint come from the Chinese catalogue.
  EXPECT_EQ(row1(), "   Auto  · 就绪 (" + std::string(zh.ChatStatusCycleHint) + ")");
  m.state = 1;
  m.elapsed = 4;
  EXPECT_EQ(style::Strip(m.liveStatusRow()),
            "  " + i18n::Format(zh.ChatStatusThinkingFmt, "⣾ ", 4));
  EXPECT_NE(style::Strip(m.liveStatusRow()).find("思考中"), std::string::npos);
  // English is restored here as well as in SetUp, so later checks in this process see English
  // text.
  i18n::setLanguage("en");
}

}  // namespace
}  // namespace tarnwick::cli
