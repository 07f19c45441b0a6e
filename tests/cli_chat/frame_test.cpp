// The chat frame drawn through the runtime's renderer onto an emulated terminal: the
// bottom block and bottomRows agree row for row, the viewport frame fills the terminal,
// the cursor sits on the caret, and the manager panels and footers read as they should.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/chat/frame.h"
#include "cli/chat/model.h"
#include "cli/render/box.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "i18n/language.h"
#include "style/color.h"
#include "style/style.h"
#include "style/width.h"
#include "support/term_emulator.h"
#include "tui/msg.h"
#include "tui/renderer.h"

namespace tarnwick::cli {
namespace {

using testsupport::TermEmulator;

// Dialogs whose state and texts the test sets.
struct scriptedDialogs : chatDialogs {
  // The texts the dialogs return as drawn. The MCP, clear and skill panels return "" while their
  // flag is off, and the rewind dialog counts as open whenever its text is not empty.
  std::string chooser, rewind, completion, mcpPanel, clearPanel, skillPanel;
  bool chooserIsOpen = false, typing = false, mcpIsOpen = false, clearIsOpen = false, skillIsOpen = false;
  int stage = 0, servers = 0;
  std::string skillMode = "skills";

  std::string renderChooser() override { return chooser; }
  std::string renderRewind() override { return rewind; }
  std::string renderCompletion() override { return completion; }
  std::string renderMCPManager(int) override { return mcpIsOpen ? mcpPanel : ""; }
  std::string renderClearConfirm(int) override { return clearIsOpen ? clearPanel : ""; }
  std::string renderSkillPicker() override { return skillIsOpen ? skillPanel : ""; }
  bool chooserOpen() const override { return chooserIsOpen; }
  bool chooserTyping() const override { return typing; }
  bool rewindOpen() const override { return !rewind.empty(); }
  bool mcpOpen() const override { return mcpIsOpen; }
  bool clearConfirmOpen() const override { return clearIsOpen; }
  bool skillPickOpen() const override { return skillIsOpen; }
  int mcpStage() const override { return stage; }
  int mcpServerCount() const override { return servers; }
  std::string skillPickMode() const override { return skillMode; }
};

class ChatFrame : public ::testing::Test {
 protected:
  // Colours are off and the profile is kNone, so the frame compares as plain text. The language is
  // reset after each test because one of them switches to zh.
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    style::SetProfile(style::Profile::kNone);
    i18n::setLanguage("en");
  }
  void TearDown() override { i18n::setLanguage("en"); }

  // Builds a model in the chosen scroll-back mode with the given dialogs. The input holds "hello"
  // and grows up to six rows. The virtual cursor is off, so the frame reports a terminal cursor
  // position.
  static std::unique_ptr<chatTUI> model(bool native, std::shared_ptr<scriptedDialogs> d) {
    chatTUI::options o;
    o.nativeScrollback = native;
    o.dialogs = std::move(d);
    auto m = std::make_unique<chatTUI>(o);
    m->started = true;  // no start banner: the transcript holds what a test commits
    controllerValues cv;
    cv.present = true;
    cv.toolApprovalMode = "ask";
    m->valuesOverride = cv;
    m->label = "model-x";
    m->input.SetVirtualCursor(false);
    m->input.SetDynamicHeight(true);
    m->input.SetMaxHeight(6);
    m->input.Focus();
    m->input.SetValue("hello");
    return m;
  }
};

std::vector<std::string> lines(const std::string& s) { return style::SplitLines(s); }

// The frame drawn by the runtime's renderer on a terminal of the given size.
struct Screen {
  // The renderer writes its bytes straight into the emulator. Resize comes before Start, so the
  // first frame is drawn at the emulator's size.
  Screen(int w, int h) : term(w, h), renderer([this](std::string_view b) { term.Feed(b); }) {
    renderer.Resize(w, h);
    renderer.Start();
  }
  TermEmulator term;
  tui::Renderer renderer;
};

// Where the caret of the text area holding "hello" must be: right after that word.
void expectCursorAfterHello(const TermEmulator& term, const std::string& name) {
  ASSERT_TRUE(term.CursorVisible()) << name;
  const std::string row = term.Row(term.CursorY());
  const int x = term.CursorX();
  ASSERT_GE(x, 5) << name << " row: " << row;
  // The five columns left of the cursor must read "hello", and everything right of it must be
  // blank.
  EXPECT_EQ(style::Strip(style::Slice(row, x - 5, x)), "hello") << name << " row: " << row;
  EXPECT_EQ(base::TrimSpace(style::Slice(row, x, style::Width(row))), "") << name << " row: " << row;
}

TEST_F(ChatFrame, BottomBlockMatchesBottomRowsInBothModes) {
  struct Case {
    const char* name;
    int width, height;
    std::function<void(chatTUI&, scriptedDialogs&)> setup;
    bool composer;
  };
  // The last field says whether the input box is drawn. An approval, a chooser waiting for a pick,
  // and an open manager panel hide it. A chooser waiting for typed text keeps it.
  const std::vector<Case> cases = {
      {"idle", 80, 24, [](chatTUI&, scriptedDialogs&) {}, true},
      {"running, live row wraps", 30, 24,
       [](chatTUI& m, scriptedDialogs&) {
         m.state = 1;
         m.elapsed = 3;
       },
       true},
      {"approval", 80, 24,
       [](chatTUI& m, scriptedDialogs&) {
         m.pendingApproval = event::Approval{"c1", "bash", "git status --short"};
       },
       false},
      {"two queued lines", 80, 24,
       [](chatTUI& m, scriptedDialogs&) {
         m.state = 1;
         m.pendingInterject = {"first", "second"};
       },
       true},
      {"chooser typing", 80, 24,
       [](chatTUI&, scriptedDialogs& d) {
         d.chooserIsOpen = d.typing = true;
         d.chooser = "Which one?\n  1. a\n  2. b";
       },
       true},
      {"chooser picking", 80, 24,
       [](chatTUI&, scriptedDialogs& d) {
         d.chooserIsOpen = true;
         d.chooser = "Which one?\n  1. a\n  2. b";
       },
       false},
      {"manager panel", 80, 24,
       [](chatTUI&, scriptedDialogs& d) {
         d.mcpIsOpen = true;
         d.servers = 2;
         d.mcpPanel = managerContentPanelStyle(80).Render("MCP servers\n  one\n  two");
       },
       false},
      {"to-do panel", 80, 24,
       [](chatTUI& m, scriptedDialogs&) {
         m.todoArgs =
             R"({"todos":[{"content":"read","status":"completed"},{"content":"write","status":"in_progress"},)"
             R"({"content":"test","status":"pending"}]})";
       },
       true},
      {"width 0", 0, 0, [](chatTUI&, scriptedDialogs&) {}, true},
  };
  for (const bool native : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (native ? " (native)" : " (viewport)");
      auto d = std::make_shared<scriptedDialogs>();
      auto m = model(native, d);
      // Forty committed lines are more than the viewport can hold, so the frame is checked with a
      // full transcript.
      for (int i = 1; i <= 40; ++i) m->commitLine("transcript line " + std::to_string(i));
      c.setup(*m, *d);
      m->Update(tui::WindowSizeMsg{c.width, c.height});
      const tui::Frame f = m->View();
      const std::vector<std::string> rows = lines(f.content);
      const int bottom = m->bottomRows();
      // In native mode the frame is just the bottom block, with no alternate screen and no mouse.
      // In viewport mode it is the viewport plus the bottom block, drawn on the alternate screen
      // with cell-motion mouse events.
      if (native) {
        EXPECT_EQ(static_cast<int>(rows.size()), bottom) << name;
        EXPECT_FALSE(f.altScreen) << name;
        EXPECT_EQ(f.mouse, tui::MouseMode::kNone) << name;
      } else {
        EXPECT_EQ(static_cast<int>(rows.size()) - m->viewport.Height(), bottom) << name;
        // A size of 0 means no size has been given, so the total row count is checked only for a
        // real height.
        if (c.height > 0) EXPECT_EQ(static_cast<int>(rows.size()), c.height) << name;
        EXPECT_TRUE(f.altScreen) << name;
        EXPECT_EQ(f.mouse, tui::MouseMode::kCellMotion) << name;
      }
      EXPECT_EQ(m->hideComposer(), !c.composer) << name;
      EXPECT_EQ(f.cursor.has_value(), c.composer) << name;
      // Status row 2 is the last row; the input box's text is there only with the composer.
      EXPECT_EQ(style::Strip(rows.back()).rfind("  model-x", 0), 0u) << name << ": " << rows.back();
      const bool inputShown = std::any_of(rows.begin(), rows.end(), [](const std::string& r) {
        return style::Strip(r).find("hello") != std::string::npos;
      });
      // At width 0 the frame is not checked for the input's text.
      if (c.width > 0) EXPECT_EQ(inputShown, c.composer) << name;

      // On a real terminal: the screen holds the frame and the cursor sits on the caret.
      const int tw = c.width > 0 ? c.width : 80, th = c.height > 0 ? c.height : static_cast<int>(rows.size());
      Screen s(tw, th);
      if (c.width == 0) s.renderer.Resize(0, 0);
      s.renderer.Render(f);
      EXPECT_EQ(s.term.AltScreen(), !native) << name;
      EXPECT_EQ(s.term.MouseOn(), !native) << name;
      if (c.composer) {
        // Counted from the bottom: the status rows, the input box's lower rule, its rows.
        // An inline frame starts at the top of the fresh terminal.
        const int frameEnd = native ? static_cast<int>(rows.size()) : s.term.Height();
        const int statusRows = static_cast<int>(lines(m->renderStatusRows(m->values())).size());
        // Example: a 24-row viewport frame with two status rows puts the lower rule on row 21.
        // With a one-row input the upper rule is on row 19, and the caret is on row 20.
        const int lowerRule = frameEnd - statusRows - 1;
        const int upperRule = lowerRule - m->input.Height() - 1;
        EXPECT_EQ(s.term.Row(lowerRule).rfind("─", 0), 0u) << name;
        EXPECT_EQ(s.term.Row(upperRule).rfind("─", 0), 0u) << name;
        const auto caret = m->input.CursorPosition();
        ASSERT_TRUE(caret) << name;
        // The terminal cursor's column is the caret's x plus one, and its row is counted down from
        // the row after the upper rule.
        EXPECT_EQ(s.term.CursorX(), caret->x + 1) << name;
        EXPECT_EQ(s.term.CursorY(), upperRule + 1 + caret->y) << name;
        if (c.width > 0) expectCursorAfterHello(s.term, name);
      } else {
        // When the composer is hidden, the renderer hides the terminal cursor as well.
        EXPECT_FALSE(s.term.CursorVisible()) << name;
      }
    }
  }
}

// On small terminals the bottom block gives the transcript at least one row and, while an
// approval or a question waits, takes at most half the rows or the fewest its smallest
// form needs; what must be seen stays on the terminal, drawn by the real renderer.
TEST_F(ChatFrame, TheBottomBlockFitsSmallTerminals) {
  // Sixty-one newlines between the two commands make 60 blank lines. The card can fold them into
  // "… 60 blank lines" before "echo hi.", or, with less room, keep only the first line and "… 61
  // more lines".
  const std::string hostile = "touch pwned.txt" + std::string(61, '\n') + "echo hi";
  const std::vector<std::string> approval = {"⏸ Permission required", "1. Allow once", "2. Allow",
                                             "3. Always allow", "4. Deny", "Choose [1/2/3/4]"};
  // Joins two lists of expected rows, so each case writes only the lines that are special to it.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string todos =
      R"({"todos":[{"content":"one","status":"in_progress"},{"content":"two","status":"pending"},)"
      R"({"content":"three","status":"pending"},{"content":"four","status":"pending"}]})";
  struct Case {
    const char* name;
    int width, height;
    std::function<void(chatTUI&)> setup;
    std::vector<std::string> seen;  // on the terminal, in this order
    int most;                       // the bottom block's rows at most
  };
  // Thirty options with the cursor on index 27, so the chooser must scroll to show "❯ 28. opt 28",
  // numbered from 1.
  auto ask30 = [](chatTUI& m) {
    event::AskQuestion q;
    q.ID = "q";
    q.Prompt = "Pick one?";
    for (int i = 1; i <= 30; ++i) q.Options.push_back({"opt " + std::to_string(i), ""});
    m.openChooser(event::Ask{"a", {q}});
    m.chooser->cursor = 27;
  };
  // The limits traced: 40 rows allow 20, half the height. 15 rows allow 7, half rounded down, for
  // an ordinary approval, but 8 for the folded hostile card. 20x6 and 10x5 leave the transcript
  // exactly one row.
  const std::vector<Case> cases = {
      {"hostile 100x40", 100, 40, [&](chatTUI& m) { m.pendingApproval = event::Approval{"c", "bash", hostile}; },
       with({"⏸ Permission required", "Will call tool bash touch pwned.txt", "… 60 blank lines", "echo hi."},
            {approval.begin() + 1, approval.end()}),
       20},
      {"hostile 80x15", 80, 15, [&](chatTUI& m) { m.pendingApproval = event::Approval{"c", "bash", hostile}; },
       with({"⏸ Permission required", "Will call tool bash touch pwned.txt", "… 61 more lines"},
            {approval.begin() + 1, approval.end()}),
       8},
      {"hostile 40x12 with to-dos", 40, 12,
       [&](chatTUI& m) {
         m.todoArgs = todos;
         m.pendingApproval = event::Approval{"c", "bash", hostile};
       },
       with({"⏸ Permission required", "Will call tool bash touch pwned.txt", "… 60 blank lines", "echo hi."},
            {approval.begin() + 1, approval.end()}),
       9},
      {"ordinary 80x15", 80, 15,
       [](chatTUI& m) { m.pendingApproval = event::Approval{"c", "bash", "git status --short"}; },
       with({"⏸ Permission required", "Will call tool bash git status --short."},
            {approval.begin() + 1, approval.end()}),
       7},
      {"question 40x12", 40, 12, ask30, {"? Pick one?", "❯ 28. opt 28"}, 6},
      {"idle 20x6", 20, 6, [](chatTUI&) {}, {"hello"}, 5},
      {"idle 10x5 with to-dos", 10, 5, [&](chatTUI& m) { m.todoArgs = todos; }, {"hello"}, 4},
  };
  for (const bool native : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (native ? " (native)" : " (viewport)");
      auto m = model(native, std::make_shared<scriptedDialogs>());
      for (int i = 1; i <= 40; ++i) m->commitLine("transcript line " + std::to_string(i));
      c.setup(*m);
      m->Update(tui::WindowSizeMsg{c.width, c.height});
      const tui::Frame f = m->View();
      const int bottom = m->bottomRows();
      const int frameRows = static_cast<int>(lines(f.content).size());
      EXPECT_LE(bottom, c.most) << name;
      EXPECT_EQ(frameRows, native ? bottom : c.height) << name;
      Screen s(c.width, c.height);
      s.renderer.Render(f);
      // Each expected text must appear on a lower row than the one before. A missing text leaves
      // at at -1, which fails the check.
      int last = -1;
      for (const std::string& want : c.seen) {
        int at = -1;
        for (int r = 0; r < s.term.Height() && at < 0; ++r) {
          if (style::Strip(s.term.Row(r)).find(want) != std::string::npos) at = r;
        }
        EXPECT_GT(at, last) << name << ": " << want << "\n" << f.content;
        last = at;
      }
      if (f.cursor) {
        // The caret is on the terminal, on the row holding the input.
        ASSERT_LT(s.term.CursorY(), c.height) << name;
        EXPECT_NE(style::Strip(s.term.Row(s.term.CursorY())).find("hello"), std::string::npos) << name;
      }
    }
  }
}

// The live row wraps into two lines in a narrow terminal: in native mode the cursor moves
// down by exactly those two rows; in viewport mode the transcript gives them up instead.
TEST_F(ChatFrame, WrappingLiveRowMovesTheCursorByItsRows) {
  for (const bool native : {true, false}) {
    auto d = std::make_shared<scriptedDialogs>();
    auto m = model(native, d);
    // At 30 columns the running live row wraps into two lines. The idle cursor is recorded for
    // comparison.
    m->Update(tui::WindowSizeMsg{30, 20});
    const auto idle = m->View().cursor;
    m->state = 1;
    m->elapsed = 3;
    m->Update(tui::WindowSizeMsg{30, 20});
    const tui::Frame running = m->View();
    ASSERT_TRUE(idle && running.cursor);
    EXPECT_EQ(running.cursor->x, idle->x);
    // In native mode the bottom block grows by the two wrapped rows, so the cursor moves down. In
    // viewport mode the frame stays 20 rows, and the cursor stays put.
    EXPECT_EQ(running.cursor->y - idle->y, native ? 2 : 0) << native;
    EXPECT_EQ(static_cast<int>(lines(running.content).size()), native ? m->bottomRows() : 20);
  }
}

TEST_F(ChatFrame, ManagerPanelSitsAtTheBottomOfTheTranscriptArea) {
  const std::vector<std::string> panel3 = {"panel a", "panel b", "panel c"};
  struct Case {
    const char* name;
    int transcriptLines;
    std::string panel;
    std::vector<std::string> want;  // rows, before filling to the width
  };
  // A 20x8 terminal, two status rows and the footer's two: the viewport is 19x4.
  const std::vector<Case> cases = {
      {"newest lines, a blank, the panel", 9, "panel a\npanel b\n", {"line 9", "", "panel a", "panel b"}},
      {"panel taller than the area", 9, "p1\np2\np3\np4\np5\np6", {"p1", "p2", "p3", "p4"}},
      {"empty transcript: no separator", 0, "panel a\npanel b", {"panel a", "panel b", "", ""}},
      {"panel filling the area leaves no separator", 9, "p1\np2\np3\np4", {"p1", "p2", "p3", "p4"}},
      {"rows cut to the width", 3, "a panel row of many columns", {"line 2", "line 3", "", "a panel row of many"}},
  };
  for (const Case& c : cases) {
    auto d = std::make_shared<scriptedDialogs>();
    d->mcpIsOpen = true;
    d->mcpPanel = c.panel;
    d->stage = 2;
    auto m = model(false, d);
    for (int i = 1; i <= c.transcriptLines; ++i) m->commitLine("line " + std::to_string(i));
    m->Update(tui::WindowSizeMsg{20, 8});
    ASSERT_EQ(m->viewport.Height(), 4) << c.name;
    ASSERT_EQ(m->viewport.Width(), 19) << c.name;
    std::vector<std::string> want;
    // Each expected row is padded to the viewport's 19 columns, as renderTranscriptWithMainManager
    // pads its rows.
    for (const std::string& r : c.want) want.push_back(padRight(r, 19));
    EXPECT_EQ(lines(m->renderTranscriptWithMainManager(c.panel)), want) << c.name;

    Screen s(20, 8);
    s.renderer.Render(m->View());
    for (size_t i = 0; i < want.size(); ++i) {
      // The emulator's rows end at their last character, so the padded rows are trimmed before
      // comparing.
      EXPECT_EQ(s.term.Row(static_cast<int>(i)), std::string(base::TrimSpace(want[i]))) << c.name << " row " << i;
    }
  }
}

TEST_F(ChatFrame, ManagerPanelWithoutViewportHeightIsEmpty) {
  auto m = model(false, std::make_shared<scriptedDialogs>());
  // With no viewport rows there is no room for a panel, and nothing is drawn.
  m->viewport.SetHeight(0);
  EXPECT_EQ(m->renderTranscriptWithMainManager("panel"), "");
}

TEST_F(ChatFrame, NativeModeDrawsTheManagerPanelInTheBottomBlock) {
  auto d = std::make_shared<scriptedDialogs>();
  d->clearIsOpen = true;
  d->clearPanel = "Clear the conversation?\n  Enter confirm";
  auto m = model(true, d);
  m->Update(tui::WindowSizeMsg{60, 20});
  const tui::Frame f = m->View();
  const auto rows = lines(f.content);
  // In native mode the panel is the first row of the bottom block, not a part of the transcript
  // area.
  EXPECT_EQ(rows.front(), "Clear the conversation?");
  EXPECT_EQ(static_cast<int>(rows.size()), m->bottomRows());
  // The panel, the footer's two rows, the two status rows.
  EXPECT_EQ(m->bottomRows(), 2 + 2 + 2);
}

TEST_F(ChatFrame, FooterHints) {
  struct Case {
    const char* name;
    std::function<void(scriptedDialogs&)> open;
    std::string hint;
  };
  // The footer follows what is open. The MCP list hint depends on whether any servers exist, and
  // stage 4 shares the list's hint. Stages 5 and 6 are confirmations. MCP comes before clear, and
  // clear before skills. An unknown skill mode, or nothing open, gives an empty footer.
  const std::vector<Case> cases = {
      {"mcp list, no servers", [](scriptedDialogs& d) { d.mcpIsOpen = true; },
       "↑/↓ navigate · Enter to confirm · Esc to cancel"},
      {"mcp list", [](scriptedDialogs& d) { d.mcpIsOpen = true, d.servers = 1; },
       "↑/↓ navigate · r refresh · Enter for details · Esc to close"},
      {"mcp connection mode", [](scriptedDialogs& d) { d.mcpIsOpen = true, d.stage = 4, d.servers = 3; },
       "↑/↓ navigate · r refresh · Enter for details · Esc to close"},
      {"mcp detail", [](scriptedDialogs& d) { d.mcpIsOpen = true, d.stage = 1; },
       "↑/↓ navigate · r refresh · Enter to select · Esc to back"},
      {"mcp tools", [](scriptedDialogs& d) { d.mcpIsOpen = true, d.stage = 2; }, "Esc to back"},
      {"mcp logs", [](scriptedDialogs& d) { d.mcpIsOpen = true, d.stage = 3; }, "Esc to back"},
      {"mcp remove", [](scriptedDialogs& d) { d.mcpIsOpen = true, d.stage = 5; },
       "Enter to select · y confirm · n cancel · Esc to back"},
      {"mcp clear auth", [](scriptedDialogs& d) { d.mcpIsOpen = true, d.stage = 6; },
       "Enter to select · y confirm · n cancel · Esc to back"},
      {"mcp before clear", [](scriptedDialogs& d) { d.mcpIsOpen = d.clearIsOpen = true, d.stage = 2; }, "Esc to back"},
      {"clear", [](scriptedDialogs& d) { d.clearIsOpen = true; }, "Enter confirm · y clear · n/Esc cancel"},
      {"clear before skills", [](scriptedDialogs& d) { d.clearIsOpen = d.skillIsOpen = true; },
       "Enter confirm · y clear · n/Esc cancel"},
      {"skills", [](scriptedDialogs& d) { d.skillIsOpen = true; },
       "↑↓ navigate · Space toggle · Enter save · / search · s sources · r rescan · Esc cancel"},
      {"skill detail", [](scriptedDialogs& d) { d.skillIsOpen = true, d.skillMode = "detail"; },
       "↑↓ navigate · Enter select · Space toggle · Esc back"},
      {"skill sources", [](scriptedDialogs& d) { d.skillIsOpen = true, d.skillMode = "sources"; },
       "↑↓ navigate · Enter skills · d diagnostics · s skills · r rescan · Esc close"},
      {"skill source skills", [](scriptedDialogs& d) { d.skillIsOpen = true, d.skillMode = "source-skills"; },
       "↑↓ navigate · Space toggle · Enter details · Esc sources"},
      {"skill delete", [](scriptedDialogs& d) { d.skillIsOpen = true, d.skillMode = "confirm-delete"; },
       "Enter confirm · y delete · n/Esc cancel"},
      {"skill unknown mode", [](scriptedDialogs& d) { d.skillIsOpen = true, d.skillMode = "other"; }, ""},
      {"nothing open", [](scriptedDialogs&) {}, ""},
  };
  std::string rule100;
  for (int i = 0; i < 100; ++i) rule100 += "─";
  for (const Case& c : cases) {
    auto d = std::make_shared<scriptedDialogs>();
    c.open(*d);
    auto m = model(false, d);
    m->width = 100;
    const std::string footer = m->renderMainManagerFooter();
    // A footer is the hint padded to the width after one leading space, followed by a full-width
    // rule.
    EXPECT_EQ(style::Strip(footer), c.hint.empty() ? "" : padRight(" " + c.hint, 100) + "\n" + rule100) << c.name;
  }
  // At least 40 columns wide, and 80 before the first size message.
  for (const auto& [width, w] : std::vector<std::pair<int, int>>{{0, 80}, {30, 40}, {100, 100}}) {
    auto d = std::make_shared<scriptedDialogs>();
    d->mcpIsOpen = true;
    d->stage = 2;
    auto m = model(false, d);
    m->width = width;
    std::string rule;
    for (int i = 0; i < w; ++i) rule += "─";
    EXPECT_EQ(style::Strip(m->renderMainManagerFooter()), padRight(" Esc to back", w) + "\n" + rule) << width;
  }
  // After switching to zh the skill-delete hint comes from the Chinese messages. TearDown sets the
  // language back to en.
  i18n::setLanguage("zh");
  auto d = std::make_shared<scriptedDialogs>();
  d->skillIsOpen = true;
  d->skillMode = "confirm-delete";
  auto m = model(false, d);
  m->width = 50;
  EXPECT_EQ(style::Strip(lines(m->renderMainManagerFooter()).front()), padRight(" Enter 确认 · y 删除 · n/Esc 取消", 50));
}

TEST_F(ChatFrame, ManagerPanelStylesRuleAboveAndBelow) {
  std::string rule;
  for (int i = 0; i < 40; ++i) rule += "─";
  // The content panel puts its rule above the text and the footer panel puts it below. Both indent
  // the text by one space and pad it to the width.
  EXPECT_EQ(style::Strip(managerContentPanelStyle(40).Render("content")), rule + "\n" + padRight(" content", 40));
  EXPECT_EQ(style::Strip(managerFooterPanelStyle(40).Render("hints")), padRight(" hints", 40) + "\n" + rule);
}

TEST_F(ChatFrame, MainManagerPrefersMcpThenClearThenSkills) {
  auto d = std::make_shared<scriptedDialogs>();
  d->mcpPanel = "mcp";
  d->clearPanel = "clear";
  d->skillPanel = "skills";
  auto m = model(false, d);
  // With no manager open, the main manager draws nothing, even though every panel has text.
  EXPECT_EQ(m->renderMainManager(), "");
  d->skillIsOpen = true;
  EXPECT_EQ(m->renderMainManager(), "skills");
  d->clearIsOpen = true;
  EXPECT_EQ(m->renderMainManager(), "clear");
  d->mcpIsOpen = true;
  EXPECT_EQ(m->renderMainManager(), "mcp");
  // An open MCP manager that draws nothing is skipped, and the clear panel shows in its place.
  d->mcpPanel.clear();  // open but drawing nothing: the next one shows
  EXPECT_EQ(m->renderMainManager(), "clear");
}

// Shell mode draws the input box's rules green whatever the palette says.
TEST_F(ChatFrame, ShellModeRulesAreGreen) {
  // True colour is turned on so the escape code for green shows up in the rows. The profile is set
  // back to kNone at the end.
  style::SetProfile(style::Profile::kTrueColor);
  const std::string green = "38;2;22;163;74";
  // "  !ls" starts shell mode even after leading spaces, but an "!" later in the text does not.
  // The rules are the rows just above and below the row holding the input.
  for (const auto& [value, shell] : std::vector<std::pair<std::string, bool>>{{"  !ls", true}, {"ls !", false}}) {
    auto m = model(true, std::make_shared<scriptedDialogs>());
    m->input.SetValue(value);
    m->Update(tui::WindowSizeMsg{40, 20});
    const auto rows = lines(m->View().content);
    const auto at = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) {
      return style::Strip(r).find(value) != std::string::npos;
    });
    ASSERT_NE(at, rows.begin()) << value;
    ASSERT_NE(at, rows.end()) << value;
    EXPECT_EQ((at - 1)->find(green) != std::string::npos, shell) << value;
    EXPECT_EQ((at + 1)->find(green) != std::string::npos, shell) << value;
  }
  style::SetProfile(style::Profile::kNone);
}

}  // namespace
}  // namespace tarnwick::cli

namespace tarnwick::cli {
namespace {

// Runs the steps of the command an update returned as the program would, in order: the
// printed chunks are collected, every other message goes back to the model.
std::vector<std::vector<std::string>> runPrints(chatTUI& m, const tui::Cmd& cmd) {
  std::vector<std::vector<std::string>> out;
  if (!cmd) return out;
  const base::Context ctx = base::Context::Background();
  const tui::Msg msg = cmd(ctx);
  const auto* seq = msg.As<tui::SequenceMsg>();
  // A command whose message is not a sequence is run again as a single step.
  const std::vector<tui::Cmd> steps = seq != nullptr ? seq->cmds : std::vector<tui::Cmd>{cmd};
  for (const tui::Cmd& c : steps) {
    const tui::Msg step = c(ctx);
    if (const auto* p = step.As<tui::PrintlnMsg>()) {
      out.push_back(style::SplitLines(p->text));
    } else {
      // Every message that is not a print goes back to the model. Update must then return no
      // command, which shows no print was started after the last chunk.
      EXPECT_FALSE(m.Update(step)) << "a print after the last one was written";
    }
  }
  return out;
}

TEST_F(ChatFrame, NativeModePrintsPendingLinesInChunksThatFit) {
  struct Case {
    const char* name;
    int height;
    int slots;
    std::vector<size_t> chunkSizes;
  };
  // 10 rows, a bottom block of 5 (input 1 + 2 rules, 2 status rows): chunks of 5. Before
  // the first size message chunks of 100.
  const std::vector<Case> cases = {
      {"fits", 10, 3, {3 + 2}},
      {"three chunks", 10, 12, {5, 5, 4}},
      {"unknown height", 0, 240, {100, 100, 42}},
  };
  for (const Case& c : cases) {
    auto m = model(true, std::make_shared<scriptedDialogs>());
    // A height of 0 comes with width 0 and stands for a terminal whose size is not known yet.
    const tui::WindowSizeMsg size{c.height == 0 ? 0 : 60, c.height};
    m->Update(size);
    std::vector<std::string> want;
    for (int i = 1; i <= c.slots; ++i) {
      m->commitLine("slot " + std::to_string(i));
      want.push_back("slot " + std::to_string(i));
    }
    m->commitLine("card top\ncard bottom");
    want.insert(want.end(), {"card top", "card bottom"});
    // The size message after the commits is what returns the print command. runPrints then runs it
    // step by step.
    const auto chunks = runPrints(*m, m->Update(size));
    std::vector<size_t> sizes;
    std::vector<std::string> got;
    for (const auto& ch : chunks) {
      sizes.push_back(ch.size());
      got.insert(got.end(), ch.begin(), ch.end());
    }
    EXPECT_EQ(sizes, c.chunkSizes) << c.name;
    EXPECT_EQ(got, want) << c.name;
    // Everything pending was printed, and a further update has nothing left to print.
    EXPECT_TRUE(m->pendingCommit.empty()) << c.name;
    EXPECT_FALSE(m->Update(size)) << c.name << ": printed twice";
  }
}

// Commands run concurrently: a second print started before the first was written could
// overtake it. Lines committed while a print is in flight wait for it.
TEST_F(ChatFrame, NativeModeKeepsOnePrintInFlight) {
  auto m = model(true, std::make_shared<scriptedDialogs>());
  const tui::WindowSizeMsg size{60, 20};
  m->Update(size);
  m->commitLine("first");
  const tui::Cmd firstPrint = m->Update(size);
  ASSERT_TRUE(firstPrint);
  // These lines are committed while the first print has not yet been written, so they must wait
  // for it.
  m->commitLine("second");
  m->commitLine("third");
  EXPECT_FALSE(m->Update(size)) << "a second print while the first is in flight";
  std::vector<std::vector<std::string>> chunks;
  const base::Context ctx = base::Context::Background();
  tui::Cmd next;
  const tui::Msg steps = firstPrint(ctx);
  ASSERT_TRUE(steps.Is<tui::SequenceMsg>());
  for (const tui::Cmd& step : steps.As<tui::SequenceMsg>()->cmds) {
    const tui::Msg msg = step(ctx);
    if (const auto* p = msg.As<tui::PrintlnMsg>()) {
      chunks.push_back(style::SplitLines(p->text));
    } else {
      next = m->Update(msg);  // the first print is written
    }
  }
  const auto rest = runPrints(*m, next);
  chunks.insert(chunks.end(), rest.begin(), rest.end());
  // The lines that waited are printed together as one chunk after the first chunk is written.
  EXPECT_EQ(chunks, (std::vector<std::vector<std::string>>{{"first"}, {"second", "third"}}));
}

TEST_F(ChatFrame, ViewportModePrintsNothingAbove) {
  auto m = model(false, std::make_shared<scriptedDialogs>());
  m->commitLine("a");
  // Viewport mode returns no print command. A committed line goes straight into the transcript,
  // and nothing is left pending.
  EXPECT_FALSE(m->Update(tui::WindowSizeMsg{60, 10}));
  EXPECT_TRUE(m->pendingCommit.empty());
  EXPECT_EQ(m->transcript, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace tarnwick::cli
