/*
 * Turns a tool call's name and JSON arguments into a one-line card showing a coloured dot, a bold
 * verb and the key argument in parentheses. Three name-keyed tables give the verb, the argument
 * member and a kind that picks the dot colour. toolArg parses the arguments, reads the member the
 * way the tools do, flattens it to text and strips unsafe controls. toolHead then cuts it to the
 * width left over. connectorBlock indents the lines drawn beneath a card.
 */
#include "cli/render/toolcard.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "cli/render/diffview.h"
#include "cli/render/style.h"
#include "tool/args.h"
#include "tool/tool.h"

namespace tarnwick::cli {

using Table = std::map<std::string, std::string, std::less<>>;

// Names without a row keep their own name as the verb. Several writers share "Update", and grep
// and web_search share "Search".
const Table& toolVerbs() {
  static const Table t = {
      {"bash", "Bash"},
      {"bash_output", "Output"},
      {"kill_shell", "Kill"},
      {"wait", "Wait"},
      {"read_file", "Read"},
      {"write_file", "Write"},
      {"edit_file", "Update"},
      {"multi_edit", "Update"},
      {"delete_range", "Update"},
      {"delete_symbol", "Update"},
      {"notebook_edit", "Update"},
      {"glob", "Glob"},
      {"grep", "Search"},
      {"ls", "List"},
      {"web_fetch", "Fetch"},
      {"web_search", "Search"},
      {"complete_step", "Step"},
      {"task", "Task"},
  };
  return t;
}

// "wait" has no row because toolArg reads its job_ids list separately. Other names without a row
// look up an empty key.
const Table& toolKeyArgs() {
  static const Table t = {
      {"bash", "command"},
      {"bash_output", "job_id"},
      {"kill_shell", "job_id"},
      {"read_file", "path"},
      {"write_file", "path"},
      {"edit_file", "path"},
      {"multi_edit", "path"},
      {"delete_range", "path"},
      {"delete_symbol", "name"},
      {"notebook_edit", "path"},
      {"glob", "pattern"},
      {"grep", "pattern"},
      {"ls", "path"},
      {"web_fetch", "url"},
      {"web_search", "query"},
      {"complete_step", "summary"},
      {"task", "description"},
  };
  return t;
}

// complete_step, task, unknown and MCP tools have no kind, so toolDot draws them in the accent
// colour.
const Table& toolKinds() {
  static const Table t = {
      {"bash", "exec"},           {"bash_output", "read"},
      {"kill_shell", "proc"},     {"wait", "proc"},
      {"read_file", "read"},      {"write_file", "write"},
      {"edit_file", "write"},     {"multi_edit", "write"},
      {"delete_range", "write"},  {"delete_symbol", "write"},
      {"notebook_edit", "write"}, {"glob", "read"},
      {"grep", "read"},           {"ls", "read"},
      {"web_fetch", "read"},      {"web_search", "read"},
  };
  return t;
}

namespace {

// An empty string stands for "no row"; every caller treats it that way.
std::string lookup(const Table& t, std::string_view name) {
  const auto it = t.find(name);
  return it == t.end() ? std::string() : it->second;
}

std::string numberText(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.dump();
  const double f = std::trunc(v.get<double>());
  if (std::fabs(f) < 9.2e18) return std::to_string(static_cast<long long>(f));
  return fmt::format("{:.0f}", f);
}

// Booleans, null and objects give "", so the card shows no parentheses.
std::string argText(const nlohmann::json& v) {
  if (v.is_number()) return numberText(v);
  if (v.is_array()) return argList(v);
  if (v.is_string()) return std::string(base::TrimSpace(v.get_ref<const std::string&>()));
  return "";
}

}  // namespace

// An MCP-style name shows only its tool part, ahead of any table lookup.
std::string toolDisplayName(std::string_view name) {
  tool::MCPName mcp;
  if (tool::SplitMCPName(name, mcp)) return mcp.Tool;
  const std::string verb = lookup(toolVerbs(), name);
  return verb.empty() ? std::string(name) : verb;
}

std::string toolDot(std::string_view name) {
  const std::string kind = lookup(toolKinds(), name);
  const cliColor& c = kind == "exec"    ? cliTheme.warn
                      : kind == "proc"  ? cliTheme.toolProc
                      : kind == "read"  ? cliTheme.toolRead
                      : kind == "write" ? cliTheme.success
                                        : cliTheme.accent;
  return themeFg(c, "●");
}

// Non-string elements are skipped: ["a", 1, "b"] gives "a, b".
std::string argList(const nlohmann::json& v) {
  if (!v.is_array()) return "";
  std::string out;
  for (const auto& e : v) {
    if (!e.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += e.get_ref<const std::string&>();
  }
  return out;
}

// Invalid JSON or a non-object gives "".
std::string toolArg(std::string_view name, std::string_view argsJSON) {
  const auto parsed = base::ParseJson(argsJSON);
  if (!parsed || !parsed->is_object()) return "";
  const nlohmann::json& obj = *parsed;
  if (name == "wait") {
    const nlohmann::json* ids = tool::FindKey(obj, "job_ids");
    return ids ? stripUnsafeControls(argList(*ids)) : "";
  }
  // Members are found the way the tools read their arguments, so the card shows the
  // value that runs.
  const nlohmann::json* v = tool::FindKey(obj, lookup(toolKeyArgs(), name));
  return v ? stripUnsafeControls(argText(*v)) : "";
}

std::string toolHead(std::string_view name, std::string_view arg, int width) {
  const std::string verb = toolDisplayName(name);
  if (arg.empty()) return bold(verb);
  // The 6 covers the card's two-space indent, dot, blank and both parentheses. Example: width 40
  // with "Bash" leaves 30 columns for the argument, and the room never drops below 1.
  const int room = std::max(width - static_cast<int>(base::RuneCount(verb)) - 6, 1);
  return bold(verb) + dim("(") + clampPlain(arg, room) + dim(")");
}

std::string toolCard(std::string_view name, std::string_view argsJSON, int width) {
  return "  " + toolDot(name) + " " + toolHead(name, toolArg(name, argsJSON), width);
}

std::string connectorBlock(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The connector prefix and the later indent are both five columns, so continuation lines align
    // with the first line's text. An empty list gives "".
    out += i == 0 ? dim("  ⎿  ") : "\n     ";
    out += lines[i];
  }
  return out;
}

}  // namespace tarnwick::cli
