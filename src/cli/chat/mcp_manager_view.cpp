// The MCP manager's drawing: one block per stage inside the manager panel, the key hint
// for the manager footer, and the actions offered for a server in each state.
//
// No credential is drawn: addresses go through displayMCPURL (no user information, query
// or fragment) and only the names of environment variables are kept in a view.
#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "base/text.h"
#include "cli/chat/chat_internal.h"
#include "cli/chat/dialog_row.h"
#include "cli/chat/frame.h"
#include "cli/chat/model.h"
#include "cli/chat/title_text.h"
#include "cli/render/box.h"
#include "cli/render/mcp_url.h"
#include "cli/render/style.h"
#include "cli/render/view_helpers.h"

namespace tarnwick::cli {

namespace {

// The list shows at most this many rows at once; with more servers, a window of this size follows
// the selection and "more above/below" lines count the rest.
constexpr int kListWindow = 10;
// The tools view lists at most this many tools, followed by one line counting the tools left out.
constexpr int kToolLines = 14;

// Only exactly 1 takes the singular, so 0 reads "0 tools" and 3 reads "3 prompts".
std::string countText(int n, std::string_view noun) {
  return n == 1 ? fmt::format("1 {}", noun) : fmt::format("{} {}s", n, noun);
}

// White space alone counts as blank, so a field holding only spaces is treated as empty.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string notFound() { return "MCP server not found\n\n" + dim("Esc to back"); }

// The status label's text and colour.
std::pair<std::string, std::string (*)(std::string_view)> statusLabel(const mcpServerView& v) {
  // The auth check comes before the plain failure test, so a failure that needs authentication
  // shows its own label. A null colour function means the text is drawn unstyled, and any status
  // not listed falls back to a dim "unknown".
  if (v.Status == "connected") return {"✓ connected", green};
  if (v.Status == "failed" && mcpAuthStatus(v) == "required") return {"⚠ needs authentication", yellow};
  if (v.Status == "failed") return {"✕ failed", red};
  if (v.Status == "deferred") return {"○ connect on use", nullptr};
  if (v.Status == "initializing") return {"◌ connecting...", nullptr};
  if (v.Status == "disabled") return {"○ disabled", nullptr};
  return {"unknown", dim};
}

// Edit is offered only for a configured, non-built-in server, and only when a config location is
// known.
void appendMCPConfigActions(std::vector<mcpActionItem>& out, std::string_view location, const mcpServerView& v) {
  if (v.Configured && !v.BuiltIn && !location.empty()) out.push_back({"edit", "Edit config"});
}

// The built-in server named codegraph gets the plain "Disable" label; every other server gets
// "Disable for this session".
mcpActionItem disableEntry(const mcpServerView& v) {
  return {"disable", v.BuiltIn && v.Name == "codegraph" ? "Disable" : "Disable for this session"};
}

// The actions after the primary one on a failed server, in this order: View logs (only when an
// error text exists), Edit, Disable, then Remove (for servers that are not built in).
void appendMCPFailureSecondaryActions(std::vector<mcpActionItem>& out, std::string_view location,
                                      const mcpServerView& v) {
  if (!blank(v.Error)) out.push_back({"logs", "View logs"});
  appendMCPConfigActions(out, location, v);
  out.push_back(disableEntry(v));
  if (!v.BuiltIn) out.push_back({"remove", "Remove server"});
}

// Blank values skip the whole row. The label with its colon is left-aligned in 16 columns, so
// "Status:" is followed by 9 spaces before the value.
void writeMCPDetailField(std::string& out, std::string_view label, std::string_view value) {
  if (blank(value)) return;
  out += fmt::sprintf("%-16s %s\n", std::string(label) + ":", std::string(value));
}

// `confirm` 0 highlights the confirm row (numbered 1) and 1 highlights Cancel (numbered 2); the
// note sits dimmed under the question.
std::string confirmBlock(const mcpManager& m, std::string_view question, std::string_view note,
                         std::string_view confirmLabel) {
  std::string out = std::string(question) + "\n" + dim(note) + "\n\n";
  out += rowLine(m.confirm == 0, 1, "", confirmLabel) + "\n";
  out += rowLine(m.confirm == 1, 2, "", "Cancel");
  return out;
}

}  // namespace

// Applies the label's colour function when there is one, else returns the text as it is.
std::string mcpStatusLabel(const mcpServerView& v) {
  auto [text, paint] = statusLabel(v);
  return paint ? paint(text) : text;
}

// A connected server always reads as authenticated, whatever mcpAuthStatus says. The empty result
// for other cases makes writeMCPDetailField leave out the Auth row.
std::string mcpAuthLabel(const mcpServerView& v) {
  if (v.Status == "connected") return green("✓ authenticated");
  const std::string status = mcpAuthStatus(v);
  if (status == "required") return red("✕ not authenticated");
  if (status == "possible") return yellow("may need authorization");
  return "";
}

// Names each capability with a nonzero count, in a fixed order; for example 3 tools and 1 resource
// give "tools, resources".
std::string mcpCapabilitiesText(const mcpServerView& v) {
  std::vector<std::string> words;
  if (v.Tools > 0) words.push_back("tools");
  if (v.Prompts > 0) words.push_back("prompts");
  if (v.Resources > 0) words.push_back("resources");
  if (words.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + words[i];
  return out;
}

// HTTP and SSE servers show their URL through displayMCPURL, or "" when it is blank. Other
// transports show the command and its arguments joined by single spaces and trimmed.
std::string mcpCommandLine(const mcpServerView& v) {
  if (v.Transport == "http" || v.Transport == "sse") {
    const std::string url(base::TrimSpace(v.URL));
    return url.empty() ? "" : displayMCPURL(url);
  }
  std::string line = v.Command;
  for (const std::string& a : v.Args) line += " " + a;
  return std::string(base::TrimSpace(line));
}

std::string mcpCommandLabel(const mcpServerView& v) {
  return v.Transport == "http" || v.Transport == "sse" ? "URL" : "Command";
}

// "View tools" comes first when a tool count or a tool list exists. A failed server gets
// Authenticate (when auth is required) or Retry, then the failure actions, and returns early. Any
// other state gets one connect entry whose label follows the status.
std::vector<mcpActionItem> mcpActionsFor(std::string_view location, const mcpServerView& v) {
  std::vector<mcpActionItem> out;
  if (v.Tools > 0 || !v.ToolList.empty()) out.push_back({"view-tools", "View tools"});
  if (v.Status == "failed") {
    if (mcpAuthStatus(v) == "required") {
      out.push_back({"auth", "Authenticate"});
    } else {
      out.push_back({"connect", "Retry"});
    }
    if (mcpCanClearAuth(v)) out.push_back({"clear-auth", "Clear authentication"});
    appendMCPFailureSecondaryActions(out, location, v);
    return out;
  }
  out.push_back({"connect", v.Status == "disabled"    ? "Enable and connect"
                            : v.Status == "connected" ? "Reconnect"
                                                      : "Connect now"});
  appendMCPConfigActions(out, location, v);
  if (mcpCanClearAuth(v)) out.push_back({"clear-auth", "Clear authentication"});
  // A disabled server gets no Disable entry, because its connect entry already reads "Enable and
  // connect".
  if (v.Status != "disabled") out.push_back(disableEntry(v));
  if (!v.BuiltIn) out.push_back({"remove", "Remove server"});
  return out;
}

// A width of zero or less becomes 80, and any width is raised to at least 40 (30 becomes 40).
// Stages not handled here, the list among them, draw the list.
std::string mcpManager::render(int width) {
  if (width <= 0) width = 80;
  width = std::max(width, 40);
  std::string block;
  switch (stage) {
    case mcpStage::detail: block = renderDetail(width); break;
    case mcpStage::tools: block = renderTools(width); break;
    case mcpStage::logs: block = renderLogs(width); break;
    case mcpStage::confirmRemove: block = renderConfirmRemove(width); break;
    case mcpStage::confirmClearAuth: block = renderConfirmClearAuth(width); break;
    default: block = renderList(width); break;
  }
  return managerContentPanelStyle(width).Render(block);
}

// The hint follows the stage. The list's hint differs when there are no servers, since details
// cannot be opened then.
std::string mcpManager::footerHint() const {
  switch (stage) {
    case mcpStage::detail: return "↑/↓ navigate · r refresh · Enter to select · Esc to back";
    case mcpStage::tools:
    case mcpStage::logs: return "Esc to back";
    case mcpStage::confirmRemove:
    case mcpStage::confirmClearAuth: return "Enter to select · y confirm · n cancel · Esc to back";
    default:
      return snapshot.servers.empty() ? "↑/↓ navigate · Enter to confirm · Esc to cancel"
                                      : "↑/↓ navigate · r refresh · Enter for details · Esc to close";
  }
}

std::string mcpManager::renderList(int width) const {
  const auto& rows = snapshot.servers;
  const int n = static_cast<int>(rows.size());
  std::string out = viewHeader("Manage MCP servers") + "\n" + dim(fmt::format("{} servers", n)) + "\n\n";
  if (!snapshot.err.empty()) out += yellow("config: " + snapshot.err) + "\n\n";
  if (n == 0) {
    out += dim("No MCP servers configured. Use /mcp add <name> ... to add one.") + "\n";
    trimTrailingBreaks(out);
    return out;
  }
  // The window is centred on the clamped selection. For example, with n=25 and sel=20,
  // first=clamp(15,0,15)=15 and last=25; with sel=3, first=clamp(-2,0,15)=0.
  int first = 0, last = n;  // shown: [first, last)
  if (n > kListWindow) {
    const int s = std::clamp(sel, 0, n - 1);
    first = std::clamp(s - kListWindow / 2, 0, n - kListWindow);
    last = first + kListWindow;
  }
  if (first > 0) out += dim(fmt::format("↑ {} more above", first)) + "\n";
  std::string group;
  for (int i = first; i < last; ++i) {
    const mcpServerView& v = rows[static_cast<size_t>(i)];
    const std::string g = v.BuiltIn ? "Built-in MCPs" : "User MCPs";
    // A heading is written each time the group changes between consecutive rows, with a blank line
    // before every heading but the first.
    if (g != group) {
      if (!group.empty()) out += "\n";
      std::string heading = g;
      if (g == "User MCPs" && !snapshot.configPath.empty()) heading += " (" + snapshot.configPath + ")";
      out += "  " + bold(heading) + "\n";
      group = g;
    }
    out += renderListRow(i, width, v) + "\n";
  }
  if (last < n) out += dim(fmt::format("↓ {} more below", n - last)) + "\n";
  trimTrailingBreaks(out);
  return out;
}

// The name column is width/3 clamped to 12..28, so width 80 gives 26. The detail gets the rest
// less the 4-column marker and the 3-column separator: 80-26-7 = 47.
std::string mcpManager::renderListRow(int index, int width, const mcpServerView& v) const {
  const bool here = index == sel;
  const std::string marker = here ? accent("  › ") : "    ";
  const int nameWidth = std::clamp(width / 3, 12, 28);
  std::string nameCol = padRight(compactMiddle(v.Name, nameWidth), nameWidth);
  if (here) nameCol = bold(nameCol);
  std::string detail = statusLabel(v).first + " · " + countText(v.Tools, "tool");
  if (v.Prompts > 0) detail += " · " + countText(v.Prompts, "prompt");
  if (v.Resources > 0) detail += " · " + countText(v.Resources, "resource");
  // The transport, when known, leads the detail text, so it is the last part cut when the text is
  // compacted.
  if (!v.Transport.empty()) detail = v.Transport + " · " + detail;
  const int room = std::max((width > 0 ? width : 80) - nameWidth - 4 - 3, 1);
  return marker + nameCol + " · " + dim(viewCompactText(detail, room));
}

// Not const, because it clamps `action` to the last action when the list has shrunk: with 3
// actions left, an action of 4 becomes 2, and with none left it becomes 0.
std::string mcpManager::renderDetail(int width) {
  const mcpServerView* found = selectedServer();
  if (!found) return notFound();
  const mcpServerView& v = *found;
  const std::vector<mcpActionItem> actions = mcpActionsFor(snapshot.configPath, v);
  const int count = static_cast<int>(actions.size());
  if (action >= count) action = std::max(count - 1, 0);
  // Values are compacted to the width less room for the 16-column label column; 62 is used when
  // the width is unknown.
  const int w = std::max(width > 0 ? width - 18 : 62, 1);
  std::string out = bold(titleText(v.Name)) + " MCP Server\n\n";
  writeMCPDetailField(out, "Status", mcpStatusLabel(v));
  writeMCPDetailField(out, "Auth", mcpAuthLabel(v));
  writeMCPDetailField(out, "Transport", fallbackText(v.Transport, "unknown"));
  // Built-in servers read "built-in", a missing config path reads "not saved", otherwise the path
  // is compacted to the value width.
  std::string location = v.BuiltIn ? "built-in"
                         : blank(snapshot.configPath) ? "not saved"
                                                      : viewCompactPath(snapshot.configPath, w);
  writeMCPDetailField(out, "Config location", location);
  writeMCPDetailField(out, "Capabilities", mcpCapabilitiesText(v));
  writeMCPDetailField(out, "Tools", countText(v.Tools, "tool"));
  writeMCPDetailField(out, mcpCommandLabel(v), viewCompactText(mcpCommandLine(v), w));
  std::string env;
  // Only the environment variable names are joined; no values reach the view.
  for (size_t i = 0; i < v.EnvKeys.size(); ++i) env += (i ? ", " : "") + v.EnvKeys[i];
  writeMCPDetailField(out, "Env", env);
  if (!blank(v.Error)) writeMCPDetailField(out, "Error", viewCompactText(v.Error, w));
  out += "\n";
  if (actions.empty()) {
    out += dim("No actions available.");
  } else {
    for (int i = 0; i < count; ++i) {
      out += rowLine(i == action, i + 1, "", actions[static_cast<size_t>(i)].label) + "\n";
    }
  }
  trimTrailingBreaks(out);
  return out;
}

std::string mcpManager::renderTools(int width) const {
  const mcpServerView* v = selectedServer();
  if (!v) return notFound();
  std::string out = bold(v->Name) + " tools\n\n";
  if (v->ToolList.empty()) {
    out += dim("Current connection did not return tool details.");
    return out;
  }
  // Descriptions get the width less room for the 20-column name column and indentation.
  const int w = std::max(width > 0 ? width - 24 : 56, 1);
  const int shown = std::min(static_cast<int>(v->ToolList.size()), kToolLines);
  for (int i = 0; i < shown; ++i) {
    const plugin::ToolInfo& t = v->ToolList[static_cast<size_t>(i)];
    out += fmt::sprintf("  %-20s %s\n", t.Name, dim(viewCompactText(t.Description, w)));
  }
  if (static_cast<int>(v->ToolList.size()) > kToolLines) {
    out += viewMore(static_cast<int>(v->ToolList.size()) - kToolLines, "tools") + "\n";
  }
  trimTrailingBreaks(out);
  return out;
}

std::string mcpManager::renderLogs(int width) const {
  const mcpServerView* v = selectedServer();
  if (!v) return notFound();
  std::string out = bold(v->Name) + " logs\n\n";
  if (!blank(v->Error)) {
    // The error text is drawn through viewProtectLines at the width less 2, or at 78 when the
    // width is unknown.
    out += viewProtectLines(v->Error, std::max(width > 0 ? width - 2 : 78, 1));
  } else {
    out += dim("No failure log recorded for this MCP.");
  }
  trimTrailingBreaks(out);
  return out;
}

// The width is not used; the confirmation's note is fixed text.
std::string mcpManager::renderConfirmRemove(int) const {
  const mcpServerView* v = selectedServer();
  if (!v) return notFound();
  return confirmBlock(*this, "Remove MCP server " + base::GoQuote(v->Name) + "?",
                      "This removes it from tarnwick config. It cannot be undone from this panel.",
                      "Confirm remove");
}

// The note is compacted to the panel width, or to 80 when the width is unknown.
std::string mcpManager::renderConfirmClearAuth(int width) const {
  const mcpServerView* v = selectedServer();
  if (!v) return notFound();
  return confirmBlock(*this, "Clear authentication for MCP server " + base::GoQuote(v->Name) + "?",
                      viewCompactText("This removes local auth-like headers, environment values, and URL tokens; "
                                      "the server stays in config.",
                                      width > 0 ? width : 80),
                      "Confirm clear authentication");
}

std::string chatTUI::renderMCPManager(int w) {
  if (!mcp) return dialogs->mcpOpen() ? dialogs->renderMCPManager(w) : "";
  return mcp->render(w);
}

}  // namespace tarnwick::cli
