/*
 * Implements the read-only slash_command tool over a fixed set of entries. The constructor cleans
 * each name (trimmed, one leading "/" removed), drops empty ones and stores the rest in a map, so
 * a later entry with the same cleaned name overwrites an earlier one; it then caches the names in
 * the map's byte order. Description and list() read that cached list. Execute parses the JSON
 * arguments, answers an empty name or "list" with the listing, and otherwise passes the argument
 * fields to the entry's Render callback and wraps the result as instructions to follow now.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "command/command.h"
#include "tool/args.h"

namespace tarnwick::command {
namespace {

constexpr std::string_view kSchema = R"({
  "type": "object",
  "properties": {
    "command": {"type": "string", "description": "Slash command name (with or without a leading slash). Empty or \"list\" returns the available commands."},
    "arguments": {"type": "string", "description": "Arguments passed to the command, as you'd type them after the name (space-separated)."}
  }
})";

constexpr std::string_view kNoCommands = "No slash commands are configured in this project.";

// Only one leading slash goes, after trimming, so "//x" becomes "/x"; a name of only spaces or a
// lone "/" becomes empty.
std::string cleanName(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  if (n.starts_with('/')) n.remove_prefix(1);
  return std::string(n);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

class SlashCommandTool final : public tool::Tool {
 public:
  explicit SlashCommandTool(std::vector<SlashEntry> entries) {
    for (SlashEntry& e : entries) {
      std::string name = cleanName(e.Name);
      // An empty name could never be invoked, because Execute reads an empty command as a request
      // for the list.
      if (name.empty()) continue;
      e.Name = name;
      // Map assignment makes the later duplicate win: "/deploy" and " deploy" both clean to
      // "deploy", and the second entry is the one kept.
      entries_[name] = std::move(e);
    }
    // std::map iterates in key order, so names_ comes out sorted by byte, which fixes the order of
    // the description, the listing and the "available" error text.
    for (const auto& [name, e] : entries_) names_.push_back(name);
  }

  std::string Description() const override {
    std::string out =
        "Invoke a project slash command (a reusable prompt template or skill) by name. Returns "
        "the command's expanded prompt text for you to act on in this turn — it does not run on "
        "its own. Call with an empty command (or \"list\") to see what's available. ";
    if (names_.empty()) return out + std::string(kNoCommands);
    return out + "Available: " + join(names_, ", ") + ".";
  }
  std::string Name() const override { return "slash_command"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::Result Execute(const base::Context&, std::string_view args) override {
    std::string command, arguments;
    // A call with no argument text skips parsing and behaves like an empty command, returning the
    // list.
    if (!args.empty()) {
      tool::ArgReader r(args);
      r.String("command", command);
      r.String("arguments", arguments);
      if (r.Err()) return {"", base::Wrap("invalid args", r.Err())};
    }
    std::string name = cleanName(command);
    // "list" is matched case-insensitively against the whole name, so a command named "list" in
    // any case is never reached; the lookup below is case-sensitive.
    if (name.empty() || base::AsciiLower(name) == "list") return {list(), {}};
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      return {"", base::NewError(fmt::format("no slash command {}; available: {}",
                                             base::GoQuote(name), join(names_, ", ")))};
    }
    std::vector<std::string> pieces;
    // Each field of the argument text becomes one positional argument, in order, for $N in the
    // template.
    for (std::string_view f : base::Fields(arguments)) pieces.emplace_back(f);
    // An entry without a Render callback expands to empty text rather than failing.
    std::string expanded = it->second.Render ? it->second.Render(pieces) : std::string();
    return {fmt::format("Expanded /{} — follow these instructions now:\n\n{}", name, expanded), {}};
  }

 private:
  std::string list() const {
    if (names_.empty()) return std::string(kNoCommands);
    std::string out = "Available slash commands:";
    for (const std::string& name : names_) {
      const SlashEntry& e = entries_.at(name);
      out += "\n- /" + name;
      if (!e.ArgHint.empty()) out += " " + e.ArgHint;
      if (!e.Description.empty()) out += " — " + e.Description;
    }
    return out;
  }

  std::map<std::string, SlashEntry> entries_;
  std::vector<std::string> names_;  // sorted in byte order
};

}  // namespace

std::shared_ptr<tool::Tool> NewSlashCommandTool(std::vector<SlashEntry> entries) {
  return std::make_shared<SlashCommandTool>(std::move(entries));
}

}  // namespace tarnwick::command
