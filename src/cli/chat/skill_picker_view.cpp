// The skill manager's views: one block per mode, drawn in the full-width manager panel,
// and the key hint of its footer. Colours apply only while colour output is on; with it
// off the selected skill row is marked by its cursor alone.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/chat/chat_internal.h"
#include "cli/chat/frame.h"
#include "cli/chat/model.h"
#include "cli/chat/title_text.h"
#include "cli/render/box.h"
#include "cli/render/style.h"
#include "cli/render/view_helpers.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"
#include "style/width.h"

namespace tarnwick::cli {

namespace {

// A width of zero or less counts as 80 columns, and the panel is never narrower than 40.
int screenWidth(int width) { return width <= 0 ? 80 : width; }
int panelWidth(int width) { return std::max(screenWidth(width), 40); }

// The "↑ N more above" and "↓ N more below" lines around a window, with their indent.
std::string moreAbove(int n, std::string_view indent) {
  // The count is the number of rows hidden above or below the window.
  return std::string(indent) + dim(i18n::Format(i18n::Active().SkillPickerMoreAboveFmt, n)) + "\n";
}
std::string moreBelow(int n, std::string_view indent) {
  return std::string(indent) + dim(i18n::Format(i18n::Active().SkillPickerMoreBelowFmt, n)) + "\n";
}

}  // namespace

// An unknown scope is shown as its raw text; statusLabel does the same for an unknown status.
std::string scopeLabel(std::string_view scope) {
  const auto& m = i18n::Active();
  if (scope == skill::kScopeProject) return std::string(m.SkillPickerScopeProject);
  if (scope == skill::kScopeCustom) return std::string(m.SkillPickerScopeCustom);
  if (scope == skill::kScopeGlobal) return std::string(m.SkillPickerScopeGlobal);
  if (scope == skill::kScopeBuiltin) return std::string(m.SkillPickerScopeBuiltin);
  return std::string(scope);
}

std::string statusLabel(std::string_view status) {
  const auto& m = i18n::Active();
  if (status == skill::kPathOK) return std::string(m.SkillPickerStatusOK);
  if (status == skill::kPathMissing) return std::string(m.SkillPickerStatusMissing);
  if (status == skill::kPathNotDirectory) return std::string(m.SkillPickerStatusNotDir);
  if (status == skill::kPathUnreadable) return std::string(m.SkillPickerStatusUnreadable);
  return std::string(status);
}

std::string skillGroupLabel(std::string_view scope) { return titleText(scopeLabel(scope)) + " skills"; }

// The estimate is the larger of runes/4 and the word count, rounded up to tens with a floor of 10.
// Example: 230 runes and 40 words give max(57, 40) = 57, which becomes 60; 30 runes and 5 words
// give 7, which becomes 10.
int approxSkillTokens(const skill::Skill& s) {
  std::string_view text = base::TrimSpace(s.Body);
  if (text.empty()) text = base::TrimSpace(s.Description);
  if (text.empty()) return 0;
  const int chars = static_cast<int>(base::RuneCount(text));
  const int words = static_cast<int>(base::Fields(text).size());
  const int est = std::max(chars / 4, words);
  return est <= 10 ? 10 : (est + 9) / 10 * 10;
}

std::string skillRowMeta(const skill::Skill& s) {
  const auto& m = i18n::Active();
  std::string out = scopeLabel(s.Scope);
  if (s.RunAs == skill::kRunAsSubagent) out += " · " + std::string(m.SkillPickerSubagent);
  return out + " · " + i18n::Format(m.SkillPickerTokenFmt, approxSkillTokens(s));
}

std::pair<int, int> skillListWindow(int n, int cursor, int r) {
  // With no row limit, or when everything fits (including n = 0), the whole list is shown and the
  // cursor clamp below never runs on an empty list.
  if (r <= 0 || r >= n) return {0, n};
  cursor = clampInt(cursor, 0, n - 1);
  // The window is centred on the cursor and kept inside the list. Example: n=50 and r=18 with
  // cursor 10 gives [1,19); with cursor 48 it gives [32,50).
  const int start = std::min(std::max(cursor - r / 2, 0), n - r);
  return {start, start + r};
}

// Example: a height of 30 gives 16 rows, and a height of 20 gives 6, raised to 8; an unknown
// height gives 18.
int skillPickerVisibleRows(int height) { return height <= 0 ? 18 : clampInt(height - 14, 8, 18); }

std::string renderSkillRow(int n, bool selected, bool on, int width, const skill::Skill& s) {
  const auto& m = i18n::Active();
  // The name column is a third of the width, from 14 to 30 columns: a width of 60 gives 20. It is
  // padded by display width so the state column lines up.
  const int col = clampInt(width / 3, 14, 30);
  const std::string cursor = selected ? accent("  › ") : "    ";
  const std::string name = compactMiddle(s.Name, col);
  const std::string cell = (selected ? bold(name) : name) + std::string(std::max(0, col - style::Width(name)), ' ');
  const std::string state = on ? accent("✓ " + std::string(m.SkillPickerAvailableLabel))
                               : dim("○ " + std::string(m.SkillPickerDisabledLabel));
  std::string row = cursor + fmt::format("{:2d}. ", n) + cell + " · " + state + " · " + dim(skillRowMeta(s));
  // A row is compacted only when it is too wide; the selected row is then padded to the full width
  // and reversed.
  if (style::Width(row) > width) row = viewCompactText(row, width);
  if (selected) row = reverse(padRight(row, width));
  return row;
}

std::string renderSkillSearchBox(std::string_view query, bool searchActive, int width) {
  // b is the box width, at least 8; the field leaves 4 columns for the "│ " and " │" borders.
  // Example: width 60 gives b 56, a field of 52 and 54 dashes.
  const int b = std::max(width - 4, 8);
  const int field = b - 4;
  // The placeholder shows only while the search is inactive and the query is empty, so a query
  // kept after esc stays visible.
  const std::string text = searchActive || !query.empty()
                               ? "/ " + std::string(query)
                               : "/ " + std::string(i18n::Active().SkillPickerSearchPlaceholder);
  std::string dashes;
  for (int i = 0; i < b - 2; ++i) dashes += "─";
  return dim("  ╭" + dashes + "╮") + "\n" + dim("  │ " + padRight(compactEnd(text, field), field) + " │") + "\n" +
         dim("  ╰" + dashes + "╯");
}

std::string skillPickerSummary(const skillPicker& p) {
  const auto& m = i18n::Active();
  // With no skills the summary is empty. While filtering it gives matches out of the total;
  // otherwise it gives the total and then a count for each non-empty known scope in a fixed order.
  // Skills of an unknown scope count in the total only.
  if (p.skills.empty()) return {};
  if (p.filtering()) {
    return i18n::Format(m.SkillPickerMatchingFmt, static_cast<int>(p.filteredSkills().size()),
                        static_cast<int>(p.skills.size()));
  }
  std::string out = i18n::Format(m.SkillPickerAvailableFmt, static_cast<int>(p.skills.size()));
  for (std::string_view scope : {skill::kScopeProject, skill::kScopeCustom, skill::kScopeGlobal, skill::kScopeBuiltin}) {
    const auto count = std::count_if(p.skills.begin(), p.skills.end(), [&](const skill::Skill& s) { return s.Scope == scope; });
    if (count > 0) out += i18n::Format(" · %d %s", static_cast<int>(count), scopeLabel(scope));
  }
  return out;
}

std::string skillSourceSummary(const std::vector<skillRootLine>& roots) {
  // The built-in row counts too, since it always holds its skills.
  const auto active = std::count_if(roots.begin(), roots.end(), [](const skillRootLine& r) { return r.skills > 0; });
  return active == 0 ? std::string() : i18n::Format(i18n::Active().SkillPickerSourceActiveFmt, static_cast<int>(active));
}

std::string sourceRowLabel(const skillRootLine& r, int width) {
  const std::string status = statusLabel(r.status);
  // The path gets the width minus 40 columns, at least 8, leaving room for the scope, status and
  // count.
  return viewCompactPath(r.dir, std::max(width - 40, 8)) + "  " + dim(scopeLabel(r.scope)) + "  " +
         (r.status == skill::kPathOK ? accent(status) : dim(status)) + "  " +
         dim(i18n::Format("%d %s", r.skills, i18n::Active().SkillPickerSkillsUnit));
}

std::string renderSkillDetailHeader(int width, const skill::Skill& s) {
  const int cut = std::max(width - 4, 8);
  std::string out = accent("/" + s.Name) + "\n  " +
                    dim(i18n::Format(i18n::Active().SkillPickerDetailMetaFmt, scopeLabel(s.Scope), s.RunAs)) + "\n";
  // Built-in skills show no path line.
  if (!s.Path.empty() && s.Scope != skill::kScopeBuiltin) out += "  " + dim(compactMiddle(s.Path, cut)) + "\n";
  if (!base::TrimSpace(s.Description).empty()) out += "\n" + viewCompactText(s.Description, cut) + "\n";
  return out;
}

std::string renderSkillBodyPreview(int width, int lines, const skill::Skill& s) {
  // more is the number of body lines cut from the preview; an empty body draws nothing.
  const auto [preview, more] = viewBodyPreview(s.Body, lines);
  if (preview.empty()) return {};
  std::string out = dim(viewProtectLines(preview, screenWidth(width))) + "\n";
  if (more > 0) out += viewMore(more, i18n::Active().SkillPickerLinesUnit) + "\n";
  return out;
}

std::string skillPickerModeHint(std::string_view mode) {
  const auto& m = i18n::Active();
  if (mode == "skills") return std::string(m.SkillPickerHint);
  if (mode == "sources") return std::string(m.SkillPickerSourceHint);
  if (mode == "source-skills") return std::string(m.SkillPickerSourceSkillsHint);
  if (mode == "detail") return std::string(m.SkillPickerDetailHint);
  if (mode == "confirm-delete") return std::string(m.SkillPickerDeleteHint);
  return {};
}

// ---- the model's views ----

std::string chatTUI::skillPickerFooterHint() const {
  // With no record open, the hint follows the mode reported by the dialogs.
  return skillPickerModeHint(skillPick ? skillPick->mode : dialogs->skillPickMode());
}

std::string chatTUI::renderSkillPicker() {
  // With no record open, drawing is left to the dialogs; an unknown mode draws nothing, not even
  // the panel.
  if (!skillPick) return dialogs->renderSkillPicker();
  const std::string& mode = skillPick->mode;
  std::string body;
  if (mode == "skills") {
    body = renderSkillPickerSkills();
  } else if (mode == "sources") {
    body = renderSkillPickerSources();
  } else if (mode == "source-skills") {
    body = renderSkillPickerSourceSkills();
  } else if (mode == "detail") {
    body = renderSkillPickerDetail();
  } else if (mode == "confirm-delete") {
    body = renderSkillPickerConfirmDelete();
  } else {
    return {};
  }
  return managerContentPanelStyle(panelWidth(width)).Render(body);
}

std::string chatTUI::renderSkillPickerSkills() const {
  const skillPicker& p = *skillPick;
  const int w = panelWidth(width);
  std::string out = viewHeader("Manage skills") + "\n";
  if (const std::string summary = skillPickerSummary(p); !summary.empty()) out += dim(summary) + "\n";
  out += "\n" + renderSkillSearchBox(p.query, p.searchActive, w) + "\n\n";
  const std::vector<skill::Skill> list = p.listedSkills();
  if (list.empty()) {
    out += dim(i18n::Active().SkillPickerSearchEmpty);
    return out;
  }
  const int n = static_cast<int>(list.size());
  // Rows are numbered from the whole list, so after scrolling the first visible row may be
  // numbered 19.
  const auto [first, last] = skillListWindow(n, p.sel, skillPickerVisibleRows(height));
  if (first > 0) out += moreAbove(first, "");
  std::string group;
  for (int i = first; i < last; ++i) {
    const skill::Skill& s = list[static_cast<size_t>(i)];
    // The group heading is repeated at the top of the window even in the middle of a group, so the
    // first visible row always has its heading; a blank line separates groups.
    if (const std::string label = skillGroupLabel(s.Scope); i == first || label != group) {
      if (i != first) out += "\n";
      out += "  " + bold(label) + "\n";
      group = label;
    }
    out += renderSkillRow(i + 1, i == p.sel, p.skillEnabled(s.Name), w, s) + "\n";
  }
  if (last < n) out += moreBelow(n - last, "");
  trimTrailingBreaks(out);
  return out;
}

std::string chatTUI::renderSkillPickerSources() const {
  const skillPicker& p = *skillPick;
  const auto& m = i18n::Active();
  // This view uses the screen width, not the panel minimum of 40.
  const int w = screenWidth(width);
  std::string out = accent(m.SkillPickerSourceTitle);
  if (const std::string summary = skillSourceSummary(p.roots); !summary.empty()) out += "  " + dim(summary);
  out += "\n";
  const std::vector<skillRootLine> rows = p.visibleRoots();
  for (size_t i = 0; i < rows.size(); ++i) {
    out += rowLine(static_cast<int>(i) == p.sourceSel, static_cast<int>(i) + 1, "", sourceRowLabel(rows[i], w)) + "\n";
  }
  return out + "  " + dim(p.showDiagnostics ? m.SkillPickerDiagShown : m.SkillPickerDiagHidden);
}

// Not const: selecting the root clamps sourceSel, and when no row is visible the mode falls back
// to sources and that view is drawn instead.
std::string chatTUI::renderSkillPickerSourceSkills() {
  skillPicker& p = *skillPick;
  const auto& m = i18n::Active();
  const int w = screenWidth(width);
  const auto [root, ok] = p.selectedRoot();
  if (!ok) {
    p.mode = "sources";
    return renderSkillPickerSources();
  }
  std::string out = accent(m.SkillPickerSourceTitle) + "  " + dim(viewCompactPath(root.dir, std::max(w - 18, 8))) + "\n\n";
  const std::vector<skill::Skill> list = p.selectedRootSkills();
  if (list.empty()) return out + "  " + dim(m.SkillPickerSourceSkillsEmpty) + "\n";
  const int n = static_cast<int>(list.size());
  const auto [first, last] = skillListWindow(n, p.sourceSkillSel, skillPickerVisibleRows(height));
  if (first > 0) out += moreAbove(first, "  ");
  for (int i = first; i < last; ++i) {
    const skill::Skill& s = list[static_cast<size_t>(i)];
    out += renderSkillRow(i + 1, i == p.sourceSkillSel, p.skillEnabled(s.Name), w, s) + "\n";
  }
  if (last < n) out += moreBelow(n - last, "  ");
  return out;
}

std::string chatTUI::renderSkillPickerDetail() const {
  const skillPicker& p = *skillPick;
  const auto& m = i18n::Active();
  const int w = screenWidth(width);
  std::string out = renderSkillDetailHeader(w, p.detailSkill) + "\n\n";
  out += "  " + dim(std::string(m.SkillPickerStatusLabel) + ": " +
                    std::string(p.skillEnabled(p.detailSkill.Name) ? m.SkillPickerAvailableLabel : m.SkillPickerDisabledLabel)) +
         "\n";
  // The actions are recomputed for drawing in the same way as for keys, so the rows shown match
  // what enter would do.
  const std::vector<skillActionItem> actions = skillActionsFor(p.detailSkill, p.rootDirs());
  for (size_t i = 0; i < actions.size(); ++i) {
    out += rowLine(static_cast<int>(i) == p.detailAction, static_cast<int>(i) + 1, "", actions[i].label) + "\n";
  }
  // The body preview is limited to 6 lines.
  if (const std::string preview = renderSkillBodyPreview(w, 6, p.detailSkill); !preview.empty()) out += "\n" + preview;
  return out;
}

std::string chatTUI::renderSkillPickerConfirmDelete() const {
  const skillPicker& p = *skillPick;
  const auto& m = i18n::Active();
  const int w = screenWidth(width);
  std::string out = accent(i18n::Format(m.SkillPickerDeleteTitleFmt, p.deleteSkill.Name)) + "\n";
  // The path line appears only when the removal would be allowed right now, and it shows the
  // folder or file that would go.
  if (const std::string path = skillDeleteTargetLabel(p.deleteSkill, p.rootDirs()); !path.empty()) {
    out += "  " + dim(compactMiddle(path, std::max(w - 4, 8))) + "\n";
  }
  return out + "\n" + rowLine(p.confirm == 0, 1, "", m.SkillPickerDeleteConfirm) + "\n" +
         rowLine(p.confirm == 1, 2, "", m.SkillPickerDeleteCancel);
}

}  // namespace tarnwick::cli
