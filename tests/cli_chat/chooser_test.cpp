// The ask chooser against a real controller: the model asks through the scripted server,
// the chooser takes key presses, and the next request carries the ask tool's result.
#include <gtest/gtest.h>

#include <chrono>

#include "cli/chat/dialog_row.h"
#include "live_chat.h"
#include "style/style.h"
#include "style/width.h"

namespace tarnwick::cli {
namespace {

using chattest::LiveChat;

// One single-choice question with three options, the first of which has a description.
constexpr const char* kOneQuestion =
    R"({"questions":[{"header":"Library","question":"Which one?",)"
    R"("options":[{"label":"fmt","description":"small"},{"label":"iostream"},{"label":"printf"}]}]})";
// A multi-select question whose options are toggled with space.
constexpr const char* kMultiQuestion =
    R"({"questions":[{"header":"Parts","question":"Which parts?","multiSelect":true,)"
    R"("options":[{"label":"a"},{"label":"b"},{"label":"c"}]}]})";
// Three single-choice questions with two options each, so the chooser shows tabs and a Submit tab.
constexpr const char* kThreeQuestions =
    R"({"questions":[)"
    R"({"header":"One","question":"First?","options":[{"label":"x1"},{"label":"y1"}]},)"
    R"({"header":"Two","question":"Second?","options":[{"label":"x2"},{"label":"y2"}]},)"
    R"({"header":"Three","question":"Third?","options":[{"label":"x3"},{"label":"y3"}]}]})";

// Runs a real controller against the scripted server. asks_ counts the asks so far and indexes
// both the ask-request and the turn-done events in the sink.
class AskChooser : public LiveChat {
 protected:
  /// Starts a turn whose model asks with args; the chooser is open when this returns.
  void ask(const std::string& args) {
    // The first ask starts the model and sets up approval once; later asks in the same test reuse
    // that model and controller.
    if (!model) {
      start();
      model->ctrl->SetToolApprovalMode("auto");
      model->ctrl->EnableInteractiveApproval();
    }
    // Each ask queues two server turns: the ask tool call with id call_<n>, then the text "ok"
    // that ends the turn after the tool result is sent.
    server.Enqueue(testsupport::ChatTurn().ToolCall("call_" + std::to_string(asks_), "ask", args).Response());
    server.Enqueue(testsupport::ChatTurn().Text("ok").Response());
    enter("question " + std::to_string(asks_));
    // The ask for this call is the (asks_+1)-th ask request the sink records.
    ASSERT_TRUE(tarnwick::testing::Eventually(
        [&] { return sink->OfKind(event::Kind::kAskRequest).size() > asks_; }, std::chrono::seconds(30)));
    // Events reach the model only through Update here. Feeding the ask request is what opens the
    // chooser.
    model->Update(tui::Msg(agentEventMsg{sink->OfKind(event::Kind::kAskRequest).at(asks_)}));
    ++asks_;
    ASSERT_TRUE(model->chooser.has_value());
  }
  void keys(std::initializer_list<const char*> names) {
    for (const char* k : names) key(k);
  }
  /// The ask tool's result the next request carried, once the turn ended.
  std::string answered() {
    EXPECT_FALSE(model->chooser.has_value()) << "an answer closes the chooser";
    if (!turnsDone(asks_)) return "(turn did not end)";
    // asks_ was incremented by ask(), so this ask's turn-done event is at asks_-1.
    model->Update(tui::Msg(agentEventMsg{sink->OfKind(event::Kind::kTurnDone).at(asks_ - 1)}));
    // The tool result is taken from the last request body, from its label up to the next quote.
    // JSON escapes its newlines, which is why the expectations contain a literal \n.
    const std::string body = server.Requests().back().body;
    const size_t at = body.find("The user answered:");
    if (at == std::string::npos) return "(no tool result in " + body + ")";
    return body.substr(at, body.find('"', at) - at);
  }
  /// The chooser's drawing, colour off.
  std::string drawn() const { return model->renderChooser(); }
  size_t asks_ = 0;
};

TEST_F(AskChooser, OneSingleChoiceQuestionIsAnsweredByItsDigit) {
  ask(kOneQuestion);
  const std::string panel = drawn();
  // Three options are numbered 1 to 3, followed by row 4 to type an answer and row 5 to decline. A
  // description sits on its own indented row under its option.
  for (const char* row : {"? Which one?", "❯ 1. fmt", "       small", "  2. iostream", "  3. printf",
                          "  4. Type something else", "  5. None — just chat"}) {
    EXPECT_NE(panel.find(row), std::string::npos) << row << "\n" << panel;
  }
  EXPECT_EQ(panel.find("Submit"), std::string::npos) << "one question has no tabs";
  // With one single-choice question, a digit answers and submits at once.
  key("2");
  EXPECT_EQ(answered(), R"(The user answered:\n- Library: iostream)");
}

TEST_F(AskChooser, KeysThatDoNothing) {
  ask(kOneQuestion);
  // 9 is past the five rows; left and h have no earlier tab to go to; x has no binding.
  keys({"9", "left", "h", "x"});
  EXPECT_TRUE(model->chooser.has_value());
  EXPECT_EQ(model->chooser->tab, 0);
  EXPECT_TRUE(model->chooser->sel[0].empty());
  keys({"down", "down", "down", "down", "down", "down"});
  // The cursor runs from 0 to 4 (three options and two extra rows) and clamps at both ends.
  EXPECT_EQ(model->chooser->cursor, 4) << "the cursor stops on the decline row";
  keys({"up", "up", "up", "up", "up", "up"});
  EXPECT_EQ(model->chooser->cursor, 0);
  key("1");
  EXPECT_EQ(answered(), R"(The user answered:\n- Library: fmt)");
}

TEST_F(AskChooser, SpaceTogglesAndEnterSendsTheToggledLabelsInOptionOrder) {
  ask(kMultiQuestion);
  // Trace: down, down puts the cursor on c and space toggles it on; up, up goes to a and space
  // toggles it; down goes to b, which two spaces toggle on and off.
  keys({"down", "down", "space", "up", "up", "space", "down", "space", "space"});
  EXPECT_NE(drawn().find("☑ a"), std::string::npos) << drawn();
  EXPECT_NE(drawn().find("☐ b"), std::string::npos) << drawn();
  EXPECT_NE(drawn().find("☑ c"), std::string::npos) << drawn();
  key("enter");
  // The selected labels are sent in option order, joined by ", ".
  EXPECT_EQ(answered(), R"(The user answered:\n- Parts: a, c)");
}

TEST_F(AskChooser, ThreeQuestionsGoTogetherFromSubmit) {
  ask(kThreeQuestions);
  // Digit 2 answers One with y1 and moves to the second tab.
  key("2");
  EXPECT_EQ(model->chooser->tab, 1) << "answering moves to the next tab";
  EXPECT_NE(drawn().find("← ✔ One   ☐ Two   ☐ Three  ☐ Submit →"), std::string::npos) << drawn();
  // Right skips Two unanswered; 1 answers Three and moves to the Submit tab.
  keys({"right", "1"});
  ASSERT_TRUE(model->chooser->onSubmitTab());
  const std::string summary = drawn();
  for (const char* line : {"Submit answers", "  One: y1", "  Two: (unanswered)", "  Three: x3",
                           "Enter submits · ← returns to edit"}) {
    EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
  }
  key("right");
  EXPECT_TRUE(model->chooser->onSubmitTab()) << "Right on Submit stays";
  key("enter");
  // The summary shows "(unanswered)", but the sent result says "(no answer)" for Two.
  EXPECT_EQ(answered(), R"(The user answered:\n- One: y1\n- Two: (no answer)\n- Three: x3)");
}

TEST_F(AskChooser, ATypedAnswerAndChosenOptionsReplaceEachOther) {
  ask(kThreeQuestions);
  key("1");                                   // One: x1
  // With two options, row 3 is the own-answer row, and Enter on it starts typing into the input
  // field.
  keys({"left", "down", "down", "enter"});    // back to One, onto the own-answer row
  ASSERT_TRUE(model->chooserTyping());
  EXPECT_NE(drawn().find("❯ 3. type below, Enter to confirm"), std::string::npos) << drawn();
  model->input.SetValue("  my own  ");
  // The typed text is trimmed, replaces the option chosen before, and moves on to the next tab.
  key("enter");
  EXPECT_EQ(model->chooser->custom[0], "my own");
  EXPECT_TRUE(model->chooser->sel[0].empty()) << "a typed answer replaces chosen options";
  EXPECT_EQ(model->chooser->tab, 1);
  // An empty typed answer leaves the question as it was; Esc keeps an earlier one.
  keys({"left", "down", "down", "enter"});
  key("enter");
  EXPECT_FALSE(model->chooserTyping());
  EXPECT_EQ(model->chooser->custom[0], "my own");
  // Typing starts again on the same row. Esc then drops "dropped", clears the input, and keeps the
  // earlier typed answer.
  keys({"enter"});
  model->input.SetValue("dropped");
  key("esc");
  EXPECT_EQ(model->chooser->custom[0], "my own");
  EXPECT_EQ(model->input.Value(), "");
  EXPECT_NE(drawn().find("3. my own"), std::string::npos) << drawn();
  // The chooser is still on One, so 2 picks y1, clears the typed answer, and moves on to Two.
  // Right, right reaches Submit.
  key("2");
  EXPECT_EQ(model->chooser->custom[0], "") << "a chosen option clears the typed answer";
  keys({"right", "right"});
  key("enter");
  EXPECT_EQ(answered(), R"(The user answered:\n- One: y1\n- Two: (no answer)\n- Three: (no answer))");
}

TEST_F(AskChooser, TogglingOnAndOffLeavesTheQuestionUnanswered) {
  ask(R"({"questions":[{"header":"M","question":"m?","multiSelect":true,"options":[{"label":"a"},{"label":"z"}]},)"
      R"({"header":"N","question":"n?","options":[{"label":"b"},{"label":"y"}]}]})");
  // Space twice leaves M with nothing toggled on. Right goes to N, and right again goes to Submit.
  keys({"space", "space", "right", "right"});
  EXPECT_NE(drawn().find("☐ M"), std::string::npos) << drawn();
  EXPECT_NE(drawn().find("  M: (unanswered)"), std::string::npos) << drawn();
  // Esc on the Submit tab sends every question as unanswered.
  key("esc");
  EXPECT_EQ(answered(), R"(The user answered:\n- M: (no answer)\n- N: (no answer))");
}

TEST_F(AskChooser, EscAndTheDeclineRowAnswerWithNothing) {
  ask(kOneQuestion);
  key("esc");
  EXPECT_EQ(answered(), R"(The user answered:\n- Library: (no answer))");
  ask(kOneQuestion);
  // Four downs put the cursor on the decline row (index 4). This second ask reuses the same model,
  // with asks_ at 1.
  keys({"down", "down", "down", "down", "enter"});
  EXPECT_EQ(answered(), R"(The user answered:\n- Library: (no answer))");
}

TEST_F(AskChooser, TheSeparatorFollowsTheWidth) {
  ask(kOneQuestion);
  // Width 30 gives 28 dashes and width 100 gives 40, while the first line of the panel always
  // spans the full width.
  for (auto [w, n] : {std::pair{30, 28}, std::pair{100, 40}}) {
    model->Update(tui::Msg(tui::WindowSizeMsg{w, 24}));
    const std::string panel = drawn();
    int rules = -1;
    for (const std::string& line : style::SplitLines(panel)) {
      if (!line.starts_with("│─")) continue;
      rules = 0;
      for (size_t at = line.find("─"); at != std::string::npos; at = line.find("─", at + 1)) ++rules;
    }
    EXPECT_EQ(rules, n) << w << "\n" << panel;
    EXPECT_EQ(style::Width(panel.substr(0, panel.find('\n'))), w) << "the box is as wide as the screen";
  }
  // Closing the chooser lets the turn end, so the test does not leave it running.
  key("esc");
  answered();
}

// The first option row a drawn chooser shows ("❯ 12. opt 12" or "  12. opt 12" gives 12);
// 0 when it shows none.
int firstOptionShown(const std::string& panel) {
  // Escapes are stripped first. The number is read from the first digit up to ". opt ", so the
  // marker and the padding do not matter.
  for (const std::string& line : style::SplitLines(style::Strip(panel))) {
    const size_t at = line.find(". opt ");
    if (at == std::string::npos) continue;
    const size_t from = line.find_first_of("0123456789");
    return std::stoi(line.substr(from, at - from));
  }
  return 0;
}

// Uses no controller, only a model 40 wide with one question of 30 options.
TEST(AskChooserRows, ManyOptionsScrollSoTheCursorRowIsAlwaysDrawn) {
  InitTheme();
  colorEnabled = false;
  chatTUI m;
  m.width = 40;
  event::AskQuestion q;
  q.ID = "q";
  q.Prompt = "Pick one?";
  for (int i = 1; i <= 30; ++i) q.Options.push_back({"opt " + std::to_string(i), ""});
  m.openChooser(event::Ask{"a", {q}});
  // Unbounded, every row is drawn.
  EXPECT_EQ(style::SplitLines(m.renderChooser()).size(), 2u + 1u + 30u + 3u);
  auto cursorRow = [&] {
    const int c = m.chooser->cursor;
    if (c < 30) return "❯ " + std::to_string(c + 1) + ". opt " + std::to_string(c + 1);
    // Cursor 30 is the type-your-own row (31), and 31 is the decline row (32).
    return std::string(c == 30 ? "❯ 31. Type something else" : "❯ 32. None — just chat");
  };
  // For each row budget, the panel must fit, keep the question, and show the cursor's row at every
  // step.
  for (const int rows : {8, 12}) {
    SCOPED_TRACE(rows);
    m.chooser->cursor = 0;
    auto check = [&] {
      const std::string panel = m.renderChooser(rows);
      EXPECT_LE(static_cast<int>(style::SplitLines(panel).size()), rows) << panel;
      EXPECT_NE(panel.find("? Pick one?"), std::string::npos) << panel;
      EXPECT_NE(panel.find(cursorRow()), std::string::npos) << panel;
      return panel;
    };
    const std::string top = check();
    EXPECT_EQ(top.find("↑"), std::string::npos) << top;
    EXPECT_NE(top.find("↓"), std::string::npos) << top;
    // 31 downs move the cursor from 0 to the last row, 31. At the bottom only the "↑" hint
    // remains.
    for (int i = 0; i < 31; ++i) {
      m.handleChooserKey(tui::KeyMsg{"", "down"});
      check();
    }
    EXPECT_EQ(m.chooser->cursor, 31);
    const std::string bottom = check();
    EXPECT_NE(bottom.find("↑"), std::string::npos) << bottom;
    EXPECT_EQ(bottom.find("↓"), std::string::npos) << bottom;
    // Going back up scrolls only once the cursor passes the first row shown.
    for (int i = 0; i < 4; ++i) m.handleChooserKey(tui::KeyMsg{"", "up"});
    const int shown = firstOptionShown(check());
    ASSERT_GT(shown, 0);
    // The cursor is 0-based and shown is a 1-based option number, so the loop runs while the
    // cursor sits below the first row shown. The window stays put until the cursor moves above it.
    while (m.chooser->cursor + 1 > shown) {
      m.handleChooserKey(tui::KeyMsg{"", "up"});
      EXPECT_EQ(firstOptionShown(check()), shown);
    }
    m.handleChooserKey(tui::KeyMsg{"", "up"});
    EXPECT_EQ(firstOptionShown(check()), shown - 1);
  }
}

// With the Chinese catalogue the scrolled chooser tells what is above and below in
// Chinese, and no row is wider than the panel (Chinese characters take two columns).
TEST(AskChooserRows, ScrolledRowsFollowTheChineseCatalogue) {
  InitTheme();
  colorEnabled = false;
  i18n::setLanguage("zh");
  // Restores English when the scope ends, so the language does not leak even if a check fails.
  struct Restore {
    ~Restore() { i18n::setLanguage("en"); }
  } restore;
  chatTUI m;
  m.width = 40;
  event::AskQuestion q;
  q.ID = "q";
  q.Prompt = "选哪一个？";
  for (int i = 1; i <= 30; ++i) q.Options.push_back({"选项 " + std::to_string(i), ""});
  m.openChooser(event::Ask{"a", {q}});
  auto fits = [&](const std::string& panel) {
    EXPECT_LE(static_cast<int>(style::SplitLines(panel).size()), 12) << panel;
    // style::Width counts each Chinese character as two columns, so this catches rows that exceed
    // 40 columns while having fewer than 40 characters.
    for (const std::string& line : style::SplitLines(panel)) EXPECT_LE(style::Width(line), 40) << line;
  };
  const std::string top = m.renderChooser(12);
  fits(top);
  EXPECT_EQ(top.find("上方还有"), std::string::npos) << top;
  EXPECT_NE(top.find("↓ 下方还有 "), std::string::npos) << top;
  EXPECT_EQ(top.find("more"), std::string::npos) << top;
  // 15 downs put the cursor on option 16, in the middle, where both hints show.
  for (int i = 0; i < 15; ++i) m.handleChooserKey(tui::KeyMsg{"", "down"});
  const std::string middle = m.renderChooser(12);
  fits(middle);
  EXPECT_NE(middle.find("↑ 上方还有 "), std::string::npos) << middle;
  EXPECT_NE(middle.find("↓ 下方还有 "), std::string::npos) << middle;
  EXPECT_NE(middle.find("❯ 16. 选项 16"), std::string::npos) << middle;
  // The counts add up: the options above, those shown and those below make all 30 plus
  // the two rows after them.
  auto count = [&](const std::string& panel, const std::string& label) {
    const size_t at = panel.find(label);
    // The count is the number after the label; -1 means the label is missing.
    return at == std::string::npos ? -1 : std::stoi(panel.substr(at + label.size()));
  };
  const int above = count(middle, "↑ 上方还有 "), below = count(middle, "↓ 下方还有 ");
  int shown = 0;
  for (const std::string& line : style::SplitLines(middle)) {
    if (line.find(". 选项 ") != std::string::npos) ++shown;
  }
  // 30 options plus the type-your-own and decline rows make 32.
  EXPECT_EQ(above + shown + below, 32) << middle;
}

TEST(DialogRow, SelectedFlaggedAndPlain) {
  InitTheme();
  colorEnabled = false;
  // Arguments: selected, number, mark, label, and optionally flagged. The selected row gets "❯ "
  // and the others two spaces, whatever the number's width.
  EXPECT_EQ(rowLine(true, 3, "☑ ", "x"), "❯ 3. ☑ x");
  EXPECT_EQ(rowLine(false, 12, "", "y", true), "  12. y");
  colorEnabled = true;
  // With colour, a selected row has an accented marker and bold text, a flagged row is yellow, and
  // a plain row is dim.
  EXPECT_EQ(rowLine(true, 1, "", "a"), accent("❯ ") + bold("1. a"));
  EXPECT_EQ(rowLine(false, 1, "", "a", true), "  " + yellow("1. a"));
  EXPECT_EQ(rowLine(false, 1, "", "a"), "  " + dim("1. a"));
  // This test has no fixture TearDown, so it turns colour off itself.
  colorEnabled = false;
}

}  // namespace
}  // namespace tarnwick::cli
