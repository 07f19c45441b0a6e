// The chat's list dialogs (rewind, resume, MCP import) with more rows than the terminal:
// drawn through the runtime's renderer onto an emulated terminal, the frame stays within
// the screen, the dialog's heading, the cursor row and the hint are always on it, the
// counts of rows out of view add up, and the window moves only as far as the cursor does.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/chat/model.h"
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

constexpr int kListRows = 60;

std::string listNum(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

struct ListDialog {
  const char* name;
  int rows;  // entries in the list
  std::function<void(chatTUI&)> open;
  std::function<void(chatTUI&, const std::string&)> key;
  std::function<std::string(int)> cursorRow;  // the text of entry i when highlighted
  std::string entryMark;                       // a text only entry rows hold
  std::string heading, hint;
};

std::vector<ListDialog> listDialogCases() {
  std::vector<checkpoint::Meta> metas;
  std::vector<agent::SessionInfo> sessions;
  std::vector<config::MCPImportCandidate> candidates;
  for (int i = 0; i < kListRows; ++i) {
    checkpoint::Meta meta;
    meta.Turn = i;
    meta.Prompt = "prompt " + listNum(i + 1);
    metas.push_back(meta);
    agent::SessionInfo s;
    s.Path = "/tmp/s" + listNum(i) + ".jsonl";
    s.Turns = 1;
    s.Preview = "session " + listNum(i + 1);
    sessions.push_back(s);
    config::MCPImportCandidate c;
    c.Entry.Name = "server-" + listNum(i + 1);
    c.Reasons = {"recommended"};
    candidates.push_back(c);
  }
  auto rewindKey = [](chatTUI& m, const std::string& k) { m.handleRewindKey(k); };
  return {
      {"rewind turns", kListRows, [=](chatTUI& m) { m.rewind = chatTUI::rewindPicker{metas, 0, 0, 0}; }, rewindKey,
       [](int i) { return "❯ " + std::to_string(i + 1) + ". prompt " + listNum(i + 1); }, ". prompt ",
       "⟲ Rewind — pick a turn", "↑/↓ move · Enter choose · Esc close"},
      {"rewind actions", 6, [=](chatTUI& m) { m.rewind = chatTUI::rewindPicker{metas, 59, 1, 0}; }, rewindKey,
       [](int i) {
         static const char* labels[] = {"Code + conversation", "Conversation only", "Code only",
                                        "Fork (new branch, keep code)", "Summarize from here",
                                        "Summarize up to here"};
         return "❯ " + std::to_string(i + 1) + ". " + labels[i];
       },
       ". ", "⟲ Restore to turn 60", "↑/↓ · Enter apply · Esc back"},
      {"resume", kListRows, [=](chatTUI& m) { m.resumePick = chatTUI::resumePicker{sessions, 0, -1}; },
       [](chatTUI& m, const std::string& k) { m.handleResumePickerKey(k); },
       [](int i) { return "❯ " + std::to_string(i + 1) + ". 1 turns · session " + listNum(i + 1); }, "turns · session",
       "Resume a saved session", "↑/↓ move · Enter resume · Esc cancel"},
      {"mcp import", kListRows,
       [=](chatTUI& m) {
         mcpImportPicker p;
         p.candidates = candidates;
         p.checked.assign(candidates.size(), false);
         m.mcpImport = std::move(p);
       },
       [](chatTUI& m, const std::string& k) { m.handleMCPImportKey(tui::KeyMsg{"", k}); },
       [](int i) { return "› [ ] server-" + listNum(i + 1); }, "server-", "Import MCP from cc-switch",
       "Space select · Enter import · Esc cancel"},
  };
}

// The frame drawn by the runtime's renderer on a terminal of the given size.
struct ListScreen {
  ListScreen(int w, int h) : term(w, h), renderer([this](std::string_view b) { term.Feed(b); }) {
    renderer.Resize(w, h);
    renderer.Start();
  }
  TermEmulator term;
  tui::Renderer renderer;
};

// What a drawn frame shows of the dialog's panel.
struct ListShown {
  std::vector<std::string> inner;  // the rows between the panel's rules, trimmed
  int cursorAt = -1;               // the terminal row holding the cursor row
  int above = 0, entries = 0, below = 0;
  std::string joined;  // the inner rows joined by blanks (a wrapped hint reads whole)
};

int countAfterMark(const std::string& row, const std::string& mark) {
  const size_t at = row.find(mark);
  if (at == std::string::npos || at + mark.size() >= row.size()) return -1;
  const char c = row[at + mark.size()];
  return c >= '0' && c <= '9' ? std::stoi(row.substr(at + mark.size())) : -1;
}

ListShown readPanel(const TermEmulator& term, const ListDialog& d, int cursor) {
  ListShown s;
  int top = -1, bottom = -1;
  for (int r = 0; r < term.Height(); ++r) {
    const std::string row = style::Strip(term.Row(r));
    if (top < 0 && row.find("┌") != std::string::npos) top = r;
    if (top >= 0 && bottom < 0 && row.find("┘") != std::string::npos) bottom = r;
  }
  EXPECT_GE(top, 0) << "no panel";
  EXPECT_GT(bottom, top) << "the panel is not closed on screen";
  for (int r = top + 1; r < bottom; ++r) {
    std::string row = style::Strip(term.Row(r));
    for (const char* rule : {"│"}) {
      if (row.starts_with(rule)) row.erase(0, std::string(rule).size());
      if (const size_t at = row.rfind(rule); at != std::string::npos) row.erase(at);
    }
    const std::string t(base::TrimSpace(row));
    s.inner.push_back(t);
    s.joined += (s.joined.empty() ? "" : " ") + t;
    if (t.starts_with(d.cursorRow(cursor))) s.cursorAt = r;
    if (const int n = countAfterMark(t, "↑ "); n >= 0 && t.ends_with("more")) s.above = n;
    if (const int n = countAfterMark(t, "↓ "); n >= 0 && t.ends_with("more")) s.below = n;
    if (t.find(d.entryMark) != std::string::npos && !t.starts_with("⟲")) ++s.entries;
  }
  return s;
}

class ListDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    style::SetProfile(style::Profile::kNone);
    i18n::setLanguage("en");
  }
  void TearDown() override { i18n::setLanguage("en"); }

  static std::unique_ptr<chatTUI> model(bool native) {
    chatTUI::options o;
    o.nativeScrollback = native;
    auto m = std::make_unique<chatTUI>(o);
    m->started = true;
    controllerValues cv;
    cv.present = true;
    cv.toolApprovalMode = "ask";
    m->valuesOverride = cv;
    m->label = "model-x";
    return m;
  }
};

TEST_F(ListDialogs, TheCursorRowHeadingAndHintStayOnScreenWhileTheListScrolls) {
  struct Size {
    int width, height;
  };
  for (const bool native : {false, true}) {
    for (const Size size : {Size{100, 40}, Size{80, 15}, Size{40, 12}}) {
      if (native && size.height != 15) continue;  // the native block is the same block
      for (const ListDialog& d : listDialogCases()) {
        SCOPED_TRACE(::testing::Message() << d.name << " at " << size.width << "x" << size.height
                                          << (native ? " (native)" : " (viewport)"));
        auto m = model(native);
        for (int i = 1; i <= 40; ++i) m->commitLine("transcript line " + std::to_string(i));
        d.open(*m);
        m->Update(tui::WindowSizeMsg{size.width, size.height});
        ListScreen screen(size.width, size.height);
        int cursor = 0, lastAt = -1;
        bool scrolled = false;
        auto check = [&](int step) {
          const tui::Frame f = m->View();
          const int frameRows = static_cast<int>(style::SplitLines(f.content).size());
          EXPECT_LE(m->bottomRows(), size.height - 1) << "step " << step;
          EXPECT_EQ(frameRows, native ? m->bottomRows() : size.height) << "step " << step << "\n" << f.content;
          screen.renderer.Render(f);
          const ListShown s = readPanel(screen.term, d, cursor);
          EXPECT_NE(s.joined.find(d.heading), std::string::npos) << "step " << step << "\n" << f.content;
          EXPECT_NE(s.joined.find(d.hint), std::string::npos) << "step " << step << "\n" << f.content;
          EXPECT_GE(s.cursorAt, 0) << "cursor " << cursor << " not drawn\n" << f.content;
          EXPECT_EQ(s.above + s.entries + s.below, d.rows) << "step " << step << "\n" << f.content;
          scrolled = scrolled || s.above > 0 || s.below > 0;
          if (step > 0 && lastAt >= 0 && s.cursorAt >= 0) {
            // The cursor row moves by one row, or stays where it is while the window
            // moves under it: the window never jumps.
            EXPECT_LE(std::abs(s.cursorAt - lastAt), 1) << "step " << step << "\n" << f.content;
          }
          lastAt = s.cursorAt;
        };
        check(0);
        int step = 0;
        for (int i = 1; i < d.rows; ++i) {
          d.key(*m, "down");
          ++cursor;
          check(++step);
        }
        d.key(*m, "down");  // the last row stays the last
        check(++step);
        for (int i = 1; i < d.rows; ++i) {
          d.key(*m, "up");
          --cursor;
          check(++step);
        }
        EXPECT_EQ(cursor, 0);
        if (d.rows == kListRows) EXPECT_TRUE(scrolled) << "sixty rows never needed a window";
      }
    }
  }
}

// Turning back, the window stays put until the cursor passes its first row, then moves
// by one row at a time.
TEST_F(ListDialogs, TheWindowMovesOnlyAsFarAsTheCursorLeavesIt) {
  auto m = model(false);
  const ListDialog d = listDialogCases()[2];  // resume
  d.open(*m);
  m->Update(tui::WindowSizeMsg{80, 15});
  for (int i = 0; i < kListRows - 1; ++i) d.key(*m, "down");
  auto firstShown = [&] {
    for (const std::string& row : style::SplitLines(style::Strip(m->View().content))) {
      if (row.find(". 1 turns · session ") != std::string::npos) {
        return std::stoi(row.substr(row.find_first_of("0123456789")));
      }
    }
    return -1;
  };
  const int shown = firstShown();
  ASSERT_GT(shown, 1);
  int cursor = kListRows;  // numbered from 1
  for (; cursor > shown; --cursor) {
    EXPECT_EQ(firstShown(), shown) << "cursor at " << cursor;
    d.key(*m, "up");
  }
  EXPECT_EQ(firstShown(), shown);
  d.key(*m, "up");
  EXPECT_EQ(firstShown(), shown - 1);
}

// With the Chinese catalogue the rows out of view are counted in Chinese, and no row is
// wider than the panel.
TEST_F(ListDialogs, ScrolledListsFollowTheChineseCatalogue) {
  i18n::setLanguage("zh");
  auto m = model(false);
  m->width = 40;
  const ListDialog d = listDialogCases()[0];  // rewind
  d.open(*m);
  for (int i = 0; i < 30; ++i) d.key(*m, "down");
  const std::string panel = style::Strip(m->renderRewind(10));
  const auto rows = style::SplitLines(panel);
  EXPECT_LE(static_cast<int>(rows.size()), 10) << panel;
  for (const std::string& row : rows) EXPECT_LE(style::Width(row), 40) << row;
  EXPECT_NE(panel.find("⟲ 回退 — 选择轮次"), std::string::npos) << panel;
  EXPECT_NE(panel.find("❯ 31. prompt 31"), std::string::npos) << panel;
  EXPECT_NE(panel.find("↑ 上方还有 "), std::string::npos) << panel;
  EXPECT_NE(panel.find("↓ 下方还有 "), std::string::npos) << panel;
  EXPECT_EQ(panel.find("more"), std::string::npos) << panel;
}

// The question dialog's Submit tab lists one row per question; with more questions than
// fit, the rest are counted and the title and hint stay.
TEST_F(ListDialogs, ASubmitTabWithManyQuestionsFits) {
  auto m = model(false);
  event::Ask ask{"a", {}};
  for (int i = 1; i <= 30; ++i) {
    event::AskQuestion q;
    q.ID = "q" + std::to_string(i);
    q.Header = "Q" + listNum(i);
    q.Prompt = "question " + std::to_string(i);
    q.Options = {{"yes", ""}, {"no", ""}};
    ask.Questions.push_back(q);
  }
  m->width = 80;
  m->openChooser(ask);
  m->chooser->tab = 30;
  ASSERT_TRUE(m->chooser->onSubmitTab());
  // The tabs take three rows at this width: twelve rows leave one question row.
  for (const int rows : {12, 20}) {
    const std::string panel = style::Strip(m->renderChooser(rows));
    const auto lines = style::SplitLines(panel);
    EXPECT_LE(static_cast<int>(lines.size()), rows) << panel;
    EXPECT_NE(panel.find("Submit answers"), std::string::npos) << panel;
    EXPECT_NE(panel.find("Enter submits · ← returns to edit"), std::string::npos) << panel;
    EXPECT_NE(panel.find("Q01: (unanswered)"), std::string::npos) << panel;
    int shown = 0, below = -1;
    for (const std::string& l : lines) {
      if (l.find(": (unanswered)") != std::string::npos) ++shown;
      if (const int n = countAfterMark(l, "↓ "); n >= 0) below = n;
    }
    EXPECT_EQ(shown + below, 30) << panel;
  }
  // Unbounded, every question is listed.
  EXPECT_NE(style::Strip(m->renderChooser()).find("Q30: (unanswered)"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli
