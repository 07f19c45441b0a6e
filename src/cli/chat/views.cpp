// The read-mostly listings of the chat: the memory the agent was given (/memory and
// /forget), the output styles, and the help of every command the user can type.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "cli/chat/model.h"
#include "cli/render/box.h"
#include "cli/render/style.h"
#include "cli/render/view_helpers.h"
#include "control/controller.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "plugin/host.h"
#include "style/width.h"

namespace tarnwick::cli {

namespace {

// The custom, skills and MCP prompt sections each show at most this many rows and then a count of
// the rest; the built-in section passes 0 and shows every row.
constexpr int kHelpSectionRows = 8;

// One help row: the label fills an 18-column left column and the hint is cut to what remains.
struct helpItem {
  std::string label;
  std::string hint;
};

// A width below 1 counts as 80 columns.
int orDefaultWidth(int w) { return w < 1 ? 80 : w; }

// The text without a trailing ":" or "：".
std::string withoutColon(std::string_view s) {
  // Trimming first lets a colon followed by blanks still be removed. The full-width colon is
  // removed by its UTF-8 byte length.
  s = base::TrimSpace(s);
  if (s.ends_with(":")) s.remove_suffix(1);
  if (s.ends_with("：")) s.remove_suffix(std::string_view("：").size());
  return std::string(s);
}

std::string stripTrailingNewlines(std::string s) {
  while (s.ends_with('\n')) s.pop_back();
  return s;
}

// The built-in commands in a fixed order, each hinted in the active language.
std::vector<helpItem> builtinHelpItems() {
  const auto& m = i18n::Active();
  return {{"/compact", std::string(m.CmdCompact)},       {"/new", std::string(m.CmdNew)},
          {"/clear", std::string(m.CmdClear)},           {"/rewind", std::string(m.CmdRewind)},
          {"/tree", std::string(m.CmdTree)},             {"/branch", std::string(m.CmdBranch)},
          {"/switch", std::string(m.CmdSwitchBranch)},   {"/todo", std::string(m.CmdTodo)},
          {"/model", std::string(m.CmdModel)},           {"/provider", std::string(m.CmdProvider)},
          {"/mcp", std::string(m.CmdMcp)},               {"/skills", std::string(m.CmdSkill)},
          {"/hooks", std::string(m.CmdHooks)},           {"/memory", std::string(m.CmdMemory)},
          {"/output-style", std::string(m.CmdOutputStyle)}, {"/sandbox", std::string(m.CmdSandbox)},
          {"/verbose", std::string(m.CmdVerbose)},       {"/language", std::string(m.CmdLanguage)},
          {"/auto-plan", std::string(m.CmdAutoPlan)},    {"/help", std::string(m.CmdHelp)}};
}

// One section: its title, the rows (at most limit when limit is positive) and the count
// of rows left out.
void writeHelpItems(std::string& out, int width, std::string_view title, const std::vector<helpItem>& items,
                    int limit) {
  if (items.empty()) return;
  const int w = orDefaultWidth(width);
  out += viewSubhead(title) + "\n";
  // A limit below 1, or one at least the item count, shows every row.
  const size_t shown = limit < 1 || static_cast<size_t>(limit) >= items.size() ? items.size() : static_cast<size_t>(limit);
  for (size_t i = 0; i < shown; ++i) {
    const helpItem& it = items[i];
    // The hint gets the width minus the label column (18, or more for a longer label) and 3 more
    // columns for the indent and the separating blank. At width 80, "/output-style" leaves 80-18-3
    // = 59 columns.
    const int cut = w - std::max(18, style::Width(it.label)) - 3;
    out += "  " + padRight(it.label, 18) + " " + viewMeta(viewCompactText(it.hint, cut)) + "\n";
  }
  if (shown < items.size()) out += viewMore(static_cast<int>(items.size() - shown), "items") + "\n";
}

}  // namespace

// With no controller, no memory set, or a set with no docs and a blank index, only a notice is
// shown and nothing is committed.
void chatTUI::showMemory() {
  const std::shared_ptr<const instruction::Set> set = ctrl ? ctrl->Memory() : nullptr;
  if (!set || (set->Docs.empty() && base::TrimSpace(set->Index).empty())) {
    notice(i18n::Active().MemoryNone);
    return;
  }
  commitLine(renderMemory(transcriptWidth(), *set));
}

// Builds a header, then each doc with its scope, then the saved memories with their folder, then
// an edit hint. The saved memories are listed from the store on each call. Trailing line feeds are
// removed from the result.
std::string chatTUI::renderMemory(int width, const instruction::Set& set) {
  const auto& msg = i18n::Active();
  const int w = orDefaultWidth(width);
  std::string out = viewHeader("%s", withoutColon(msg.MemoryLoaded)) + "\n";
  if (!set.Docs.empty()) {
    out += viewSubhead("docs") + "\n";
    for (const instruction::Source& doc : set.Docs) {
      const std::string scope = "(" + doc.Scope + ")";
      // The path gets the width minus the scope and 4 columns for the indent and the gap.
      out += "  " + viewMeta(scope) + "  " + viewCompactPath(doc.Path, w - style::Width(scope) - 4) + "\n";
    }
  }
  // Read afresh: /remember and /forget change the folder while the screen lives.
  const std::vector<memory::Memory> saved = set.Store.List();
  if (!saved.empty() || !base::TrimSpace(set.Index).empty()) {
    if (!set.Docs.empty()) out += "\n";
    out += viewSubhead(viewCompactText(withoutColon(msg.MemorySavedHeader), w - 2)) + "\n";
    for (const memory::Memory& m : saved) {
      // The title is preferred; the description is used when there is no title.
      const std::string& about = !m.Title.empty() ? m.Title : m.Description;
      std::string suffix;
      if (!about.empty()) {
        // The title or description is held to at most 40 columns, and to fewer when a long name
        // leaves less room.
        suffix = "  " + viewMeta(viewCompactText(about, std::min(40, w - style::Width(m.Name) - 4)));
      }
      // The name is cut last, to whatever the suffix leaves, so a long name never pushes the
      // suffix off the row.
      out += "  " + viewCompactText(m.Name, w - style::Width(suffix) - 2) + suffix + "\n";
    }
    if (!set.Store.Dir.empty()) {
      const std::string under = i18n::Format(msg.MemoryStoredUnderFmt, set.Store.Dir);
      out += "  " + viewCompactText(base::TrimSpace(under), w - 2) + "\n";
    }
  }
  out += "\n" + viewHint(viewCompactText(msg.MemoryEditHint, w - 2));
  return stripTrailingNewlines(std::move(out));
}

// An empty name shows the usage. Without a controller nothing happens and no notice is shown. A
// failure shows the controller's error instead of the done message.
void chatTUI::forgetMemory(std::string_view name) {
  const auto& msg = i18n::Active();
  if (name.empty()) {
    notice(msg.ForgetUsage);
    return;
  }
  if (!ctrl) return;
  if (base::Status st = ctrl->ForgetMemory(name); !st) {
    notice(i18n::Format("forget: %v", st.error()));
    return;
  }
  notice(i18n::Format(msg.ForgetDoneFmt, name));
}

std::string chatTUI::renderOutputStyles(int width, const std::vector<outputstyle::OutputStyle>& styles,
                                        std::string_view active) {
  const int w = orDefaultWidth(width);
  std::string out = viewHeader("output styles") + "\n";
  for (const outputstyle::OutputStyle& st : styles) {
    const std::string tag = viewMeta(st.Builtin ? "(builtin)" : "(custom)");
    // The active style is matched ignoring ASCII case, so "Concise" and "concise" both get the
    // marker.
    const std::string marker =
        base::AsciiLower(st.Name) == base::AsciiLower(active) ? "  " + viewStatus("active") : "";
    // The description gets the width minus the 16-column name (or wider), the tag, the marker and
    // 5 columns for the indent and the gaps.
    const int cut = w - std::max(16, style::Width(st.Name)) - style::Width(tag) - style::Width(marker) - 5;
    out += "  " + padRight(st.Name, 16) + " " + tag + "  " + viewCompactText(st.Description, cut) + marker + "\n";
  }
  out += viewHint(viewCompactText("set agent.output_style in tarnwick.toml to apply one (takes effect next session)", w - 2));
  return stripTrailingNewlines(std::move(out));
}

void chatTUI::showOutputStyles() {
  const std::vector<outputstyle::OutputStyle> styles = outputstyle::List(outputstyle::Dirs());
  if (styles.empty()) {
    notice(i18n::Active().OutputStyleNone);
    return;
  }
  commitLine(renderOutputStyles(transcriptWidth(), styles, outputStyle));
}

// The MCP prompts are listed only when a plugin host is present.
void chatTUI::showHelp() {
  std::vector<plugin::Prompt> prompts;
  if (host) prompts = host->Prompts();
  commitLine(renderHelp(transcriptWidth(), commands, skills, prompts));
}

// Sections are written in a fixed order, built-in, custom, skills, then MCP prompts, reusing one
// item vector. writeHelpItems leaves out any section with no rows.
std::string chatTUI::renderHelp(int width, const std::vector<command::Command>& commands,
                                const std::vector<skill::Skill>& skills, const std::vector<plugin::Prompt>& prompts) {
  std::string out = viewHeader("commands") + "\n";
  writeHelpItems(out, width, "built-in", builtinHelpItems(), 0);
  std::vector<helpItem> items;
  for (const command::Command& c : commands) items.push_back({"/" + c.Name, c.Description});
  writeHelpItems(out, width, "custom", items, kHelpSectionRows);
  items.clear();
  for (const skill::Skill& s : skills) {
    // Skills that run as a subagent have their hint prefixed so that this shows in the listing.
    const std::string lead = s.RunAs == skill::kRunAsSubagent ? "subagent · " : "";
    items.push_back({"/" + s.Name, lead + s.Description});
  }
  writeHelpItems(out, width, "skills", items, kHelpSectionRows);
  items.clear();
  for (const plugin::Prompt& p : prompts) items.push_back({"/" + p.Name, p.Description});
  writeHelpItems(out, width, "MCP prompts", items, kHelpSectionRows);
  out += viewHint("type a command, or press Tab after / for completion");
  return stripTrailingNewlines(std::move(out));
}

}  // namespace tarnwick::cli
