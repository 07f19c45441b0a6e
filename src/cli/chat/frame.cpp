// The chat screen's frame: the transcript area on top (viewport mode only) and the bottom
// block of panels, dialogs, the input box and the status rows. bottomRows counts that
// block so the layout can give the transcript exactly the rest of the terminal.
#include "cli/chat/frame.h"

#include <algorithm>
#include <string>
#include <string_view>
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

// The dialogs of the bottom block above the live status row, in drawing order.
std::vector<std::string> upperDialogs(const chatTUI& m) {
  return {m.renderTodoPanel(), m.renderApprovalBanner(), m.renderChooser(),   m.renderRewind(),
          m.renderMCPImport(), m.renderResumePicker(),  m.renderCompletion()};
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

int chatTUI::bottomRows() {
  int rows = 0;
  for (const std::string& e : upperDialogs(*this)) rows += rowsOf(e);
  if (nativeScrollback) rows += rowsOf(renderMainManager());
  rows += rowsOf(renderMainManagerFooter());
  if (!hideComposer()) rows += rowsOf(renderQueueIndicator()) + input.Height() + 2;
  return rows + (statusLineCount > 0 ? statusLineCount : 2);
}

tui::Frame chatTUI::View() {
  const int m = std::max(width, 10);  // the bottom block is at least 10 columns wide
  const bool hide = hideComposer();

  std::vector<std::string> elems;
  int above = 0;  // rows placed before the input box
  auto place = [&](std::string e) {
    if (e.empty()) return;
    above += rowsOf(e);
    elems.push_back(std::move(e));
  };
  for (std::string& e : upperDialogs(*this)) place(std::move(e));
  if (nativeScrollback) place(renderMainManager());
  place(renderLiveStatusRow());
  place(renderMainManagerFooter());
  if (!hide) {
    place(renderQueueIndicator());
    style::Style box = inputBoxStyle.Width(m);
    if (shellMode()) box = box.BorderForeground(kShellRuleColor);
    elems.push_back(box.Render(input.View()));
  }
  elems.push_back(renderStatusRows(values()));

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
  if (!hide) {
    if (auto c = input.CursorPosition()) {
      f.cursor = tui::Cursor{c->x + 1, c->y + above + 1 + (nativeScrollback ? 0 : viewport.Height())};
    }
  }
  return f;
}

}  // namespace tarnwick::cli
