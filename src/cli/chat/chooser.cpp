// The ask chooser: the dialog that answers the model's questions, one tab per question
// and a Submit tab, with numbered options, a row for an answer of one's own and a row
// that declines. Also the numbered row the other dialogs share.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "cli/chat/dialog_row.h"
#include "cli/chat/list_window.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "control/controller.h"
#include "i18n/format.h"
#include "i18n/language.h"

namespace tarnwick::cli {

namespace {

// Comma-separated labels; an empty list gives an empty string.
std::string joinAnswers(const std::vector<std::string>& selected) {
  std::string out;
  for (const std::string& s : selected) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

// n is printed as given, so callers pass 1-based numbers. Unselected rows are indented by two
// spaces and drawn yellow when flagged, else dim.
std::string rowLine(bool selected, int n, std::string_view marker, std::string_view text, bool flagged) {
  const std::string body = fmt::format("{}. {}{}", n, marker, text);
  if (selected) return accent("❯ ") + bold(body);
  return "  " + (flagged ? yellow(body) : dim(body));
}

int chatTUI::askChooser::rowCount() const {
  if (onSubmitTab()) return 0;
  // The options plus the own-answer row and the decline row; the drawn separator is not counted.
  // The Submit tab has no rows.
  return static_cast<int>(questions[static_cast<size_t>(tab)].Options.size()) + 2;
}

// A question counts as answered once an option is chosen or an own answer is typed.
bool chatTUI::askChooser::answered(size_t i) const { return !sel[i].empty() || !custom[i].empty(); }

bool chatTUI::askChooser::allAnswered() const {
  for (size_t i = 0; i < questions.size(); ++i) {
    if (!answered(i)) return false;
  }
  return true;
}

event::AskAnswer chatTUI::askChooser::chooserAnswer(size_t i) const {
  event::AskAnswer a{questions[i].ID, {}};
  // An own answer, when set, is the question's only answer, and any chosen options are ignored.
  if (!custom[i].empty()) {
    a.Selected.push_back(custom[i]);
    return a;
  }
  // A set iterates in ascending order: the labels come in option order.
  for (int o : sel[i]) a.Selected.push_back(questions[i].Options[static_cast<size_t>(o)].Label);
  return a;
}

std::vector<event::AskAnswer> chatTUI::askChooser::answers() const {
  std::vector<event::AskAnswer> out;
  for (size_t i = 0; i < questions.size(); ++i) out.push_back(chooserAnswer(i));
  return out;
}

std::string chatTUI::askChooser::headerOr(size_t i) const {
  if (!questions[i].Header.empty()) return questions[i].Header;
  return fmt::format("Q{}", i + 1);
}

void chatTUI::openChooser(const event::Ask& ask) {
  askChooser c;
  c.id = ask.ID;
  c.questions = ask.Questions;
  // One selection slot and one own-answer slot per question, so every question index is valid in
  // sel and custom.
  c.sel.resize(c.questions.size());
  c.custom.resize(c.questions.size());
  chooser = std::move(c);
}

void chatTUI::answerChooser(std::vector<event::AskAnswer> answers) {
  // The id is copied first, because reset destroys the chooser that holds it.
  const std::string id = chooser->id;
  chooser.reset();
  if (ctrl) ctrl->AnswerQuestion(id, std::move(answers));
}

void chatTUI::chooserAdvance() {
  askChooser& c = *chooser;
  // A single question is answered at once. With several, the tab moves on, at most to the Submit
  // tab at index questions.size().
  if (c.questions.size() == 1) {
    answerChooser({c.chooserAnswer(0)});
    return;
  }
  c.tab = std::min(c.tab + 1, static_cast<int>(c.questions.size()));
  c.cursor = 0;
}

void chatTUI::chooserActivate(int row) {
  askChooser& c = *chooser;
  const size_t q = static_cast<size_t>(c.tab);
  const int m = static_cast<int>(c.questions[q].Options.size());
  // Rows below m are options, row m is the own answer, and m+1 or beyond declines with an empty
  // answer list. Enter on a multi-select option keeps the toggled set and only advances.
  if (row < m) {
    if (!c.questions[q].Multi) {
      c.sel[q] = {row};
      c.custom[q].clear();
    }
    chooserAdvance();
  } else if (row == m) {
    // Typing mode starts with an empty one-line input and the cursor on the own-answer row.
    c.typing = true;
    c.cursor = m;
    input.Reset();
    input.SetHeight(1);
  } else {
    answerChooser({});
  }
}

tui::Cmd chatTUI::handleChooserKey(const tui::KeyMsg& k) {
  askChooser& c = *chooser;
  const std::string key = k.String();
  const int n = static_cast<int>(c.questions.size());
  // Tabs run from 0 through n, where n is the Submit tab.
  if (key == "h" || key == "left") {
    if (c.tab > 0) --c.tab, c.cursor = 0;
    return nullptr;
  }
  if (key == "l" || key == "right") {
    if (c.tab < n) ++c.tab, c.cursor = 0;
    return nullptr;
  }
  if (key == "esc") {
    answerChooser({});
    return nullptr;
  }
  if (key == "ctrl+c") {
    chooser.reset();
    // Ctrl+C drops the chooser without answering and calls the controller's Cancel instead.
    if (ctrl) ctrl->Cancel();
    return nullptr;
  }
  if (c.onSubmitTab()) {
    if (key == "j" || key == "k" || key == "up" || key == "down") {
      // On the Submit tab, any up or down key goes back to the last question.
      c.tab = n - 1;
      c.cursor = 0;
    } else if (key == "enter") {
      answerChooser(c.answers());
    }
    return nullptr;
  }
  const size_t q = static_cast<size_t>(c.tab);
  const int m = static_cast<int>(c.questions[q].Options.size());
  if (key == "k" || key == "up") {
    c.cursor = std::max(c.cursor - 1, 0);
  } else if (key == "j" || key == "down") {
    // The cursor stays within 0..m+1, from the first option to the decline row.
    c.cursor = std::min(c.cursor + 1, m + 1);
  } else if (key == "space") {
    if (c.questions[q].Multi && c.cursor < m) {
      // Space toggles: erase returns 0 when the option was not chosen, and then it is inserted.
      if (!c.sel[q].erase(c.cursor)) c.sel[q].insert(c.cursor);
      c.custom[q].clear();
    }
  } else if (key == "enter") {
    chooserActivate(c.cursor);
  } else if (key.size() == 1 && key[0] >= '1' && key[0] <= '9') {
    const int d = key[0] - '0';
    // Digits above the option count are ignored, so a digit never reaches the own-answer or
    // decline row. For example, with m=3 the key "4" does nothing.
    if (d <= m) chooserActivate(d - 1);
  }
  return nullptr;
}

std::optional<tui::Cmd> chatTUI::handleChooserTypingKey(const tui::KeyMsg& k) {
  askChooser& c = *chooser;
  const std::string key = k.String();
  if (key == "esc") {
    c.typing = false;
    input.Reset();
    // A value means the key was handled here; nullopt leaves it to the caller for the input.
    return tui::Cmd{};
  }
  if (key == "enter") {
    const std::string text(base::TrimSpace(input.Value()));
    input.Reset();
    c.typing = false;
    // Blank text keeps the question's earlier answer and stays on the same tab.
    if (!text.empty()) {
      const size_t q = static_cast<size_t>(c.tab);
      c.custom[q] = text;
      c.sel[q].clear();
      chooserAdvance();
    }
    return tui::Cmd{};
  }
  return std::nullopt;
}

std::string chatTUI::chooserOptionRow(int i, std::string_view label, std::string_view description,
                                      bool multi) const {
  const askChooser& c = *chooser;
  std::string marker;
  if (multi) marker = c.sel[static_cast<size_t>(c.tab)].contains(i) ? "☑ " : "☐ ";
  std::string row = rowLine(i == c.cursor, i + 1, marker, label);
  // The description goes on its own dim line, indented by seven spaces under the label.
  if (!description.empty()) row += "\n" + dim("       " + std::string(description));
  return row;
}

std::string chatTUI::chooserTabs() const {
  const askChooser& c = *chooser;
  auto tab = [&](bool current, std::string text) {
    return current ? reverse(" " + text + " ") : dim(text);
  };
  std::string line = dim("← ");
  for (size_t i = 0; i < c.questions.size(); ++i) {
    if (i > 0) line += "  ";
    line += tab(static_cast<int>(i) == c.tab, std::string(c.answered(i) ? "✔" : "☐") + " " + c.headerOr(i));
  }
  line += "  " + tab(c.onSubmitTab(), std::string(c.allAnswered() ? "✔" : "☐") + " Submit");
  return line + dim(" →");
}

std::string chatTUI::renderChooser(int maxRows) const {
  if (!chooser) return dialogs->renderChooser();
  const askChooser& c = *chooser;
  const auto& msg = i18n::Active();
  // Panels are at least 10 columns wide.
  const int w = std::max(width, 10);
  const std::string tabs = c.questions.size() > 1 ? chooserTabs() : "";
  if (c.onSubmitTab()) {
    // One row per question; with more questions than fit, the first ones and a count of
    // the rest (the tabs above still mark each one answered or not).
    std::string head = tabs.empty() ? "" : tabs + "\n\n";
    head += accent(msg.AskSubmitTitle);
    std::vector<std::string> rows;
    for (size_t i = 0; i < c.questions.size(); ++i) {
      const event::AskAnswer a = c.chooserAnswer(i);
      const std::string value = a.Selected.empty() ? dim(msg.AskUnanswered) : joinAnswers(a.Selected);
      rows.push_back("  " + dim(c.headerOr(i)) + ": " + value);
    }
    const std::string hint = dim(msg.AskSubmitHint);
    // A local top means the Submit tab's scroll position is not kept between draws.
    int top = 0;
    return fitList(static_cast<int>(rows.size()), 0, top, maxRows, [&](int first, int count) {
             return renderDialogPanel(listBody(head, rows, first, count, hint), w);
           }).text;
  }
  const size_t q = static_cast<size_t>(c.tab);
  const event::AskQuestion& question = c.questions[q];
  const int m = static_cast<int>(question.Options.size());
  // The list: the options, the own-answer row, the separator and the decline row.
  std::vector<std::string> items;
  for (int i = 0; i < m; ++i) {
    const event::AskOption& o = question.Options[static_cast<size_t>(i)];
    items.push_back(chooserOptionRow(i, o.Label, o.Description, question.Multi));
  }
  const std::string& typed = c.custom[q];
  const std::string_view own = !typed.empty() ? std::string_view(typed)
                               : c.typing      ? msg.AskTypingHint
                                               : msg.AskTypeSomething;
  // The own-answer row is flagged yellow while typing, as long as no own answer has been saved
  // yet.
  items.push_back(rowLine(c.cursor == m, m + 1, "", own, typed.empty() && c.typing));
  std::string rule;
  // The separator is 40 columns, or w−2 when w is under 43; for example, w=30 gives 28.
  for (int i = 0, n = w < 43 ? w - 2 : 40; i < n; ++i) rule += "─";
  items.push_back(dim(rule));
  items.push_back(rowLine(c.cursor == m + 1, m + 2, "", msg.AskChatInstead));
  const int total = static_cast<int>(items.size());
  // The separator sits at item m+1, so cursor row m+1, the decline row, maps to item m+2.
  const int cursorItem = c.cursor <= m ? c.cursor : m + 2;
  const std::string prompt = accent("? ") + question.Prompt;

  // The rows start..start+count, with a line above and below telling how many options
  // are out of view.
  auto draw = [&](int start, int count, bool withTabs, bool gap) {
    std::string out;
    if (withTabs && !tabs.empty()) out += tabs + (gap ? "\n\n" : "\n");
    out += prompt;
    // The separator is left out of the count above once start is past it. For example, m=3 and
    // start=5 have 5 items above, counted as 4.
    if (start > 0) out += "\n" + moreAboveRow(start - (start > m + 1 ? 1 : 0));
    for (int i = start; i < start + count; ++i) out += "\n" + items[static_cast<size_t>(i)];
    if (const int below = total - (start + count); below > 0) {
      // The separator is not an option; the rows below the options are counted as rows.
      out += "\n" + moreBelowRow(below - (start + count <= m + 1 ? 1 : 0));
    }
    return renderDialogPanel(out, w);
  };
  // The question view scrolls from the chooser's stored listTop so that the cursor item stays in
  // view.
  const fittedList fit =
      fitList(total, cursorItem, c.listTop, maxRows, [&](int first, int count) { return draw(first, count, true, true); });
  if (fit.fits) return fit.text;
  // Smaller forms for the cursor row alone: without the blank row under the tabs, then
  // without the tabs.
  std::string drawn = draw(fit.first, 1, true, false);
  if (drawnRows(drawn) <= maxRows) return drawn;
  return draw(fit.first, 1, false, false);
}

}  // namespace tarnwick::cli
