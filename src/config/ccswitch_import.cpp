// Import candidates and the one-step import of cc-switch's servers.
#include <algorithm>
#include <initializer_list>
#include <set>

#include "base/text.h"
#include "config/ccswitch.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/save.h"
#include "config/setters.h"

namespace tarnwick::config {

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The last element of a command path; "/" and "\" both separate elements.
std::string_view lastPathElement(std::string_view command) {
  size_t sep = command.find_last_of("/\\");
  return sep == std::string_view::npos ? command : command.substr(sep + 1);
}

// npx or uvx asked to fetch whatever version is newest at each start.
bool runsLatest(const PluginEntry& e) {
  std::string runner = base::ToLower(lastPathElement(e.Command));
  if (runner != "npx" && runner != "uvx") return false;
  return std::any_of(e.Args.begin(), e.Args.end(), [](const std::string& a) {
    return base::ToLower(a).find("@latest") != std::string::npos;
  });
}

// The file a save of the working directory's configuration writes.
std::string importTarget() {
  std::string target = SourcePath();
  return target.empty() ? "tarnwick.toml" : target;
}

}  // namespace

bool isCommonDocMCP(std::string_view lowerName) {
  return containsAny(lowerName, {"context7", "exa", "fetch"});
}

MCPImportCandidate classifyMCPImportCandidate(const PluginEntry& entry) {
  MCPImportCandidate c{.Entry = entry, .Recommended = true, .Reasons = {}};
  auto flag = [&](std::string tag) {
    c.Reasons.push_back(std::move(tag));
    c.Recommended = false;
  };
  std::string name = base::ToLower(entry.Name);
  if (base::ToLower(base::TrimSpace(entry.Type)) == "sse") flag("unsupported sse");
  if (name.find("chrome-devtools") != std::string::npos) flag("browser/heavy");
  if (runsLatest(entry)) flag("@latest");
  if (!entry.Headers.empty() || !entry.Env.empty()) {
    bool keep = c.Recommended && isCommonDocMCP(name);
    flag("auth/env");
    c.Recommended = keep;
  }
  if (containsAny(name, {"flomo", "dida", "ynote", "youdao"})) flag("personal");
  if (c.Recommended) c.Reasons.insert(c.Reasons.begin(), "recommended");
  return c;
}

std::expected<std::vector<MCPImportCandidate>, base::Error> LoadCCSwitchMCPCandidates() {
  auto entries = LoadCCSwitchMCP();
  if (!entries) return base::Fail(entries.error());
  std::vector<MCPImportCandidate> out;
  out.reserve(entries->size());
  for (const PluginEntry& e : *entries) out.push_back(classifyMCPImportCandidate(e));
  return out;
}

std::expected<MCPImportCounts, base::Error> ImportCCSwitchMCP() {
  auto entries = LoadCCSwitchMCP();
  if (!entries) return base::Fail(entries.error());
  auto layered = Load();
  if (!layered) return base::Fail(layered.error());
  return importMCPEntries(*layered, *entries);
}

std::expected<MCPImportCounts, base::Error> importMCPEntries(
    const Config& layered, const std::vector<PluginEntry>& entries) {
  std::set<std::string> names;
  for (const PluginEntry& p : layered.Plugins) names.insert(p.Name);
  std::string target = importTarget();
  Config edit = LoadForEdit(target);
  MCPImportCounts counts;
  for (const PluginEntry& e : entries) {
    ++(names.contains(e.Name) ? counts.Updated : counts.Added);
    if (auto st = UpsertPlugin(edit, e); !st) return base::Fail(st.error());
    names.insert(e.Name);
  }
  if (auto st = SaveTo(edit, target); !st) return base::Fail(st.error());
  counts.Read = static_cast<int>(entries.size());
  return counts;
}

}  // namespace tarnwick::config
