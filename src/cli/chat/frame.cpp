// The chat screen's frame: the transcript area on top (viewport mode only) and the bottom
// block of panels, dialogs, the input box and the status rows. bottomRows counts that
// block so the layout can give the transcript exactly the rest of the terminal.
#include "cli/chat/frame.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "cli/chat/model.h"
#include "cli/render/box.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "i18n/language.h"
#include "style/width.h"

namespace tarnwick::cli {

namespace {

constexpr const char* kShellRuleColor = "#16a34a";

// Rows a drawn element takes: its line feeds plus one; nothing when empty.
int rowsOf(std::string_view s) {
  return s.empty() ? 0 : static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1;
}

std::string mcpFooterHint(const chatDialogs& d) {
  switch (d.mcpStage()) {
    case 1:
      return "↑/↓ navigate · r refresh · Enter to select · Esc to back";
    case 2:
    case 3:
      return "Esc to back";
    case 5:
    case 6:
      return "Enter to select · y confirm · n cancel · Esc to back";
    default:
      return d.mcpServerCount() > 0 ? "↑/↓ navigate · r refresh · Enter for details · Esc to close"
                                    : "↑/↓ navigate · Enter to confirm · Esc to cancel";
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

style::Style managerContentPanelStyle(int width) { return panelStyle.BorderBottom(false).Width(width); }

style::Style managerFooterPanelStyle(int width) { return panelStyle.BorderTop(false).Width(width); }

bool chatTUI::hideComposer() const {
  return mcpOpen() || clearConfirmOpen() || mcpImportOpen() || skillPickOpen() ||
         resumePickOpen() || rewindOpen() || pendingApproval.has_value() ||
         (chooserOpen() && !chooserTyping());
}

std::string chatTUI::renderMainManager() {
  if (mcpOpen()) {
    std::string v = renderMCPManager(width);
    if (!v.empty()) return v;
  }
  std::string clear = renderClearConfirm();
  if (!clear.empty()) return clear;
  return renderSkillPicker();
}

std::string chatTUI::renderMainManagerFooter() const {
  std::string hint;
  if (mcp) {
    hint = mcp->footerHint();
  } else if (dialogs->mcpOpen()) {
    hint = mcpFooterHint(*dialogs);
  } else if (clearConfirmOpen()) {
    hint = "Enter confirm · y clear · n/Esc cancel";
  } else if (skillPickOpen()) {
    hint = skillPickerFooterHint();
  }
  if (base::TrimSpace(hint).empty()) return {};
  const int w = std::max(width <= 0 ? 80 : width, 40);
  return managerFooterPanelStyle(w).Render(dim(hint));
}

std::string chatTUI::renderTranscriptWithMainManager(std::string_view panel) const {
  const int h = viewport.Height();
  if (h <= 0) return {};
  const int w = viewport.Width() > 0 ? viewport.Width() : std::max(width - 1, 1);
  while (panel.ends_with('\n')) panel.remove_suffix(1);
  std::vector<std::string> panelLines;
  if (!panel.empty()) panelLines = style::SplitLines(panel);
  if (panelLines.size() > static_cast<size_t>(h)) panelLines.resize(static_cast<size_t>(h));
  int r = h - static_cast<int>(panelLines.size());
  if (r > 0 && !panelLines.empty() && !wrappedLines.empty()) --r;
  const size_t take = std::min(static_cast<size_t>(r), wrappedLines.size());

  std::vector<std::string> rows(wrappedLines.end() - static_cast<std::ptrdiff_t>(take), wrappedLines.end());
  if (!rows.empty() && !panelLines.empty()) rows.emplace_back();
  rows.insert(rows.end(), panelLines.begin(), panelLines.end());
  rows.resize(static_cast<size_t>(h));
  for (std::string& row : rows) row = padRight(style::Cut(row, w), w);
  return joinLines(rows);
}

namespace {

// The bottom block's elements, each with what it is so that the fitting knows what may
// shrink.
enum class bottomPart { kTodo, kBanner, kChooser, kList, kFixed, kCompletion, kLive, kFooter, kQueue, kInput, kStatus };

struct bottomPiece {
  bottomPart kind;
  std::string text;
};

// The first n rows of a drawn element.
std::string firstRows(std::string_view s, int n) {
  if (n <= 0) return {};
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = s.find('\n', at);
    if (at == std::string_view::npos) return std::string(s);
    if (i + 1 < n) ++at;
  }
  return std::string(s.substr(0, at));
}

// The remembered first rows of the scrolling dialogs, as the last frame left them.
class listTops {
 public:
  explicit listTops(chatTUI& m) {
    auto keep = [&](int* p) { saved_.emplace_back(p, *p); };
    if (m.chooser) keep(&m.chooser->listTop);
    if (m.rewind) keep(&m.rewind->listTop), keep(&m.rewind->actionTop);
    if (m.resumePick) keep(&m.resumePick->listTop);
    if (m.mcpImport) keep(&m.mcpImport->listTop);
  }
  void restore() const {
    for (const auto& [p, v] : saved_) *p = v;
  }

 private:
  std::vector<std::pair<int*, int>> saved_;
};

int rowsOfAll(const std::vector<bottomPiece>& ps) {
  int n = 0;
  for (const bottomPiece& p : ps) n += rowsOf(p.text);
  return n;
}

// The bottom block fitted to the terminal. It never takes every row: the transcript keeps
// at least one. While an approval or a question waits for an answer it takes at most half
// the rows, or, where half is too few, the fewest rows its smallest form needs: the
// approval's heading, the first line of its subject and its choices, or the question
// with its cursor row. What else shares the block gives way in a fixed order: the to-do
// panel, the live status row, the status rows from the last, the queued feedback, the
// completion popup and the manager footer; the dialog itself folds first, down to that
// smallest form.
std::vector<bottomPiece> composeBottom(chatTUI& m, bool hide) {
  const int m10 = std::max(m.width, 10);
  std::vector<bottomPiece> ps;
  auto add = [&](bottomPart k, std::string t) {
    if (!t.empty()) ps.push_back({k, std::move(t)});
  };
  add(bottomPart::kTodo, m.renderTodoPanel());
  add(bottomPart::kBanner, m.renderApprovalBanner());
  add(bottomPart::kChooser, m.renderChooser());
  // The model's own list dialogs fold; a stand-in's panel is drawn as it comes. A long
  // list is never laid out whole: at first it gets every row the block may take.
  const listTops tops(m);
  const int listRows = m.height > 0 ? std::max(m.height - 1, 1) : 0;
  add(m.rewind ? bottomPart::kList : bottomPart::kFixed, m.renderRewind(listRows));
  add(m.mcpImport ? bottomPart::kList : bottomPart::kFixed, m.renderMCPImport(listRows));
  add(m.resumePick ? bottomPart::kList : bottomPart::kFixed, m.renderResumePicker(listRows));
  add(bottomPart::kCompletion, m.renderCompletion());
  if (m.nativeScrollback) add(bottomPart::kFixed, m.renderMainManager());
  add(bottomPart::kLive, m.renderLiveStatusRow());
  add(bottomPart::kFooter, m.renderMainManagerFooter());
  if (!hide) {
    add(bottomPart::kQueue, m.renderQueueIndicator());
    style::Style box = inputBoxStyle.Width(m10);
    if (m.shellMode()) box = box.BorderForeground(kShellRuleColor);
    add(bottomPart::kInput, box.Render(m.input.View()));
  }
  add(bottomPart::kStatus, m.renderStatusRows(m.values()));

  const int h = m.height;
  if (h <= 0) return ps;
  // The dialog that folds to fit: the approval banner, else the model's own chooser,
  // else one of its list dialogs (rewind, MCP import, resume).
  bottomPiece* dialog = nullptr;
  for (bottomPiece& p : ps) {
    const bool folds = p.kind == bottomPart::kBanner || p.kind == bottomPart::kList ||
                       (p.kind == bottomPart::kChooser && m.chooser);
    if (folds && dialog == nullptr) dialog = &p;
  }
  // The lists remember where their rows scrolled to; every trial starts from what the
  // last frame showed, so that only the final fit moves them.
  auto fitted = [&](int rows) {
    rows = std::max(rows, 1);
    tops.restore();
    if (dialog->kind == bottomPart::kBanner) return m.renderApprovalBanner(rows);
    if (dialog->kind == bottomPart::kChooser) return m.renderChooser(rows);
    if (m.rewind) return m.renderRewind(rows);
    if (m.mcpImport) return m.renderMCPImport(rows);
    return m.renderResumePicker(rows);
  };
  auto refit = [&](int rows) { dialog->text = fitted(rows); };
  // A question or an approval takes at most half the rows (or its smallest form); a list
  // dialog may take all but the transcript's one row.
  int cap = std::max(h - 1, 1);
  if (dialog != nullptr && hide && dialog->kind != bottomPart::kList) {
    const listTops drawn(m);  // as the pieces above were drawn
    cap = std::max(h / 2, rowsOf(fitted(1)));
    drawn.restore();
  }
  if (rowsOfAll(ps) <= cap) return ps;

  // The ways to give rows back, in order; each returns false when it has nothing left.
  auto dropFirst = [&](bottomPart k) {
    for (bottomPiece& p : ps) {
      if (p.kind == k && !p.text.empty()) {
        p.text.clear();
        return true;
      }
    }
    return false;
  };
  auto cutStatus = [&] {
    for (bottomPiece& p : ps) {
      if (p.kind == bottomPart::kStatus && !p.text.empty()) {
        p.text = firstRows(p.text, rowsOf(p.text) - 1);
        return true;
      }
    }
    return false;
  };
  const std::vector<std::function<bool()>> steps = {
      [&] { return dropFirst(bottomPart::kTodo); },       [&] { return dropFirst(bottomPart::kLive); },
      cutStatus,                                    [&] { return dropFirst(bottomPart::kQueue); },
      [&] { return dropFirst(bottomPart::kCompletion); }, [&] { return dropFirst(bottomPart::kFooter); },
  };
  size_t step = 0;
  for (;;) {
    if (dialog != nullptr) refit(cap - (rowsOfAll(ps) - rowsOf(dialog->text)));
    if (rowsOfAll(ps) <= cap) break;
    while (step < steps.size() && !steps[step]()) ++step;
    if (step >= steps.size()) break;
  }
  std::erase_if(ps, [](const bottomPiece& p) { return p.text.empty(); });
  return ps;
}

}  // namespace

int chatTUI::bottomRows() { return rowsOfAll(composeBottom(*this, hideComposer())); }

tui::Frame chatTUI::View() {
  const bool hide = hideComposer();
  const std::vector<bottomPiece> ps = composeBottom(*this, hide);

  std::vector<std::string> elems;
  int above = 0;  // rows placed before the input box
  bool inputShown = false;
  for (const bottomPiece& p : ps) {
    if (p.kind == bottomPart::kInput) inputShown = true;
    if (p.kind == bottomPart::kInput || p.kind == bottomPart::kStatus) {
      elems.push_back(p.text);
      continue;
    }
    above += rowsOf(p.text);
    elems.push_back(p.text);
  }

  tui::Frame f;
  std::string block = joinLines(elems);
  if (nativeScrollback) {
    f.content = std::move(block);
  } else {
    const std::string panel = renderMainManager();
    f.content = (panel.empty() ? renderTranscript() : renderTranscriptWithMainManager(panel)) + "\n" + block;
    f.altScreen = true;
    f.mouse = tui::MouseMode::kCellMotion;
  }
  if (inputShown) {
    if (auto c = input.CursorPosition()) {
      f.cursor = tui::Cursor{c->x + 1, c->y + above + 1 + (nativeScrollback ? 0 : viewport.Height())};
    }
  }
  return f;
}

}  // namespace tarnwick::cli
