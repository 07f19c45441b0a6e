#include "config/load.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "config/decode.h"
#include "config/dotenv.h"
#include "config/effort.h"
#include "config/expand.h"
#include "config/file_cache.h"
#include "config/gate.h"
#include "config/legacy_json.h"
#include "config/mcp_json.h"
#include "config/paths.h"
#include "config/plugin_cmdline.h"
#include "config/trace.h"
#include "config/trust.h"
#include "fileutil/read.h"
#include "fileutil/safe_write.h"

namespace tarnwick::config {

namespace {

// Largest configuration file the tier migration rewrites.
constexpr size_t kMaxTierFileBytes = 16 << 20;

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Error configError(const std::string& path, const base::Error& cause) {
  return base::Wrap(fmt::format("config {}", path), cause);
}

void migrateTiersOrWarn(const std::string& path) {
  if (auto st = migrateLegacyMCPTiersFile(path); !st) {
    base::log::Warn("config: legacy mcp tier migration failed",
                    {{"path", path}, base::log::Err(st.error())});
  }
}

// A layer's file, read once; legacy tier lines are first rewritten away in the file itself,
// which is then read again.
std::expected<std::shared_ptr<const TOMLFile>, base::Error> readLayerFile(const std::string& path) {
  auto read = ReadTOMLFileShared(path);
  if (read && (*read)->LegacyTierLines) {
    migrateTiersOrWarn(path);
    read = ReadTOMLFileShared(path);
  }
  return read;
}

// "[[plugins]]" -> "plugins", "[codegraph]" -> "codegraph", another header -> "other", and
// "" for a line that is no header.
std::string_view tomlSectionHeader(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t.front() != '[') return "";
  t = base::TrimSpace(t.substr(0, t.find('#')));
  if (t == "[[plugins]]") return "plugins";
  if (t == "[codegraph]") return "codegraph";
  return "other";
}

bool isTOMLKeyAssignment(std::string_view line, std::string_view key) {
  std::string_view t = base::TrimSpace(line);
  if (t.starts_with('#') || !t.starts_with(key)) return false;
  return base::TrimSpace(t.substr(key.size())).starts_with('=');
}

// The [[plugins]] of every file, command lines normalised, merged by exact name: a later
// file's entry replaces an earlier one of that name in its place; new names are appended.
std::vector<PluginEntry> mergeTOMLPlugins(const std::vector<std::vector<PluginEntry>>& files) {
  std::vector<PluginEntry> out;
  for (const auto& plugins : files) {
    for (const PluginEntry& p : plugins) {
      PluginEntry n = NormalizePluginCommandLine(p).Entry;
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const PluginEntry& e) { return e.Name == n.Name; });
      if (it != out.end()) {
        *it = std::move(n);
      } else {
        out.push_back(std::move(n));
      }
    }
  }
  return out;
}

// The preset id the official provider defaults to: current when the list holds it, else
// fallback when the list holds it, else the list's first id, else empty.
std::string firstKnownModel(std::string_view current, const std::vector<std::string>& models,
                            std::string_view fallback) {
  auto holds = [&](std::string_view id) {
    return std::find(models.begin(), models.end(), id) != models.end();
  };
  std::string_view trimmed = base::TrimSpace(current);
  if (!trimmed.empty() && holds(trimmed)) return std::string(trimmed);
  if (holds(fallback)) return std::string(fallback);
  return models.empty() ? "" : models.front();
}

void ensureZelkOfficialProvider(Config& cfg) {
  for (ProviderEntry& p : cfg.Providers) {
    if (p.Name != kZelkProviderName) continue;
    p.Models = ZelkPresetModels();
    p.Default = firstKnownModel(p.Default, p.Models, kZelkDefaultModel);
    return;
  }
  ProviderEntry preset = ZelkPreset();
  preset.Price.reset();
  cfg.Providers.push_back(std::move(preset));
}

void trimRef(std::string& ref) { ref = std::string(base::TrimSpace(ref)); }

void normalizeDesktopOfficialProviderAccess(Config& cfg) {
  std::vector<std::string> access;
  for (const std::string& entry : cfg.Desktop.ProviderAccess) {
    std::string name(base::TrimSpace(entry));
    if (name == "Zelk") name = "zelk";
    if (name.empty() || std::find(access.begin(), access.end(), name) != access.end()) continue;
    access.push_back(std::move(name));
  }
  cfg.Desktop.ProviderAccess = access;
  if (std::find(access.begin(), access.end(), kZelkProviderName) != access.end()) {
    ensureZelkOfficialProvider(cfg);
  }
  trimRef(cfg.DefaultModel);
  trimRef(cfg.Agent.PlannerModel);
  trimRef(cfg.Agent.SubagentModel);
  trimRef(cfg.Agent.AutoPlanClassifier);
  for (auto& [skill, ref] : cfg.Agent.SubagentModels) trimRef(ref);
}

// The keys a file gave; for an array of tables, the names of its tables.
KeyTree keyTreeOf(const toml::table& t) {
  KeyTree tree;
  for (const auto& [key, node] : t) {
    KeyTree& sub = tree.keys[std::string(key.str())];
    if (const toml::table* child = node.as_table()) {
      sub = keyTreeOf(*child);
    } else if (const toml::array* arr = node.as_array(); arr && arr->is_array_of_tables()) {
      for (const toml::node& e : *arr) {
        if (auto name = e.as_table()->get_as<std::string>("name")) sub.keys[name->get()];
      }
    }
  }
  return tree;
}

// The ${VAR} references of every text value of a file.
void collectTOMLVarRefs(const toml::node& node, VarNames& out) {
  if (const auto* text = node.as_string()) {
    collectVarRefs(text->get(), out);
  } else if (const auto* table = node.as_table()) {
    for (const auto& [key, child] : *table) collectTOMLVarRefs(child, out);
  } else if (const auto* arr = node.as_array()) {
    for (const toml::node& child : *arr) collectTOMLVarRefs(child, out);
  }
}

// The variables a loaded record names besides its files' ${VAR} references: the providers'
// api_key_env, which are the program's credentials and so kept from children, and the
// references of the MCP servers from JSON files.
void collectRecordNames(const Config& cfg, VarNames& out) {
  for (const ProviderEntry& p : cfg.Providers) {
    if (p.APIKeyEnv.empty()) continue;
    base::env::KeepFromChildren(p.APIKeyEnv);
    out.insert(p.APIKeyEnv);
  }
  for (const PluginEntry& p : cfg.Plugins) {
    for (const std::string* text : {&p.Command, &p.URL}) collectVarRefs(*text, out);
    for (const std::string& a : p.Args) collectVarRefs(a, out);
    for (const StringMap* m : {&p.Env, &p.Headers}) {
      for (const auto& [key, value] : *m) collectVarRefs(value, out);
    }
  }
}

// Steps shared by both loads after the files are read.
void normalizeLoaded(Config& cfg) {
  for (PluginEntry& p : cfg.Plugins) p = NormalizePluginCommandLine(std::move(p)).Entry;
  for (ProviderEntry& p : cfg.Providers) {
    if (base::AsciiLower(base::TrimSpace(p.Effort)) == "off") p.Effort.clear();
  }
  cfg.Codegraph.Tier.clear();
  for (PluginEntry& p : cfg.Plugins) p.Tier.clear();
  if (!cfg.Desktop.ProviderAccess.empty()) normalizeDesktopOfficialProviderAccess(cfg);
  for (ProviderEntry& p : cfg.Providers) normalizeProviderEffortFields(p);
}

/// One layered load in progress.
class Loader {
 public:
  explicit Loader(std::string_view root) : root_(ResolveRoot(root)) {}

  // The dotenv files are read after the configuration files, whose paths come from the
  // process environment alone and whose names decide what an untrusted project's .env may
  // set.
  std::expected<Config, base::Error> run() {
    cfg_ = Default();
    std::vector<std::vector<PluginEntry>> tomlPlugins;
    std::string user = UserConfigPath();
    if (!user.empty()) {
      auto plugins = mergeLayer(user, false);
      if (!plugins) return base::Fail(plugins.error());
      tomlPlugins.push_back(std::move(*plugins));
    }
    auto plugins = mergeLayer(ProjectConfigPath(root_), true);
    if (!plugins) return base::Fail(plugins.error());
    tomlPlugins.push_back(std::move(*plugins));
    cfg_.Plugins = mergeTOMLPlugins(tomlPlugins);

    if (auto st = addJSONServers(); !st) return base::Fail(st.error());
    normalizeLoaded(cfg_);
    if (!anyTOML_) cfg_.Codegraph.Enabled = false;
    collectRecordNames(cfg_, named_);
    cfg_.HeldBackValues.DotEnv = loadDotEnvForRoot(root_, trusted(), named_);
    cfg_.HeldBack = heldBackItems(cfg_.HeldBackValues);
    attachTrace(cfg_, std::move(traced_));
    return std::move(cfg_);
  }

 private:
  bool trusted() {
    if (!trusted_) trusted_ = IsTrusted(root_);
    return *trusted_;
  }

  // Merges one candidate file over the record; its [[plugins]] for the merge by name (none
  // for a file that is absent, or held back).
  std::expected<std::vector<PluginEntry>, base::Error> mergeLayer(const std::string& path,
                                                                  bool project) {
    if (!fileExists(path)) return std::vector<PluginEntry>{};
    anyTOML_ = true;
    auto read = readLayerFile(path);
    if (!read) return base::Fail(configError(path, read.error()));
    if (!(*read)->Parsed) return base::Fail(configError(path, (*read)->Parsed.error()));
    const toml::table* file = &*(*read)->Parsed;
    Config alone;
    if (auto st = DecodeTOML(*file, alone); !st) return base::Fail(configError(path, st.error()));
    bool gated = project && !trusted();
    traced_.push_back({comparablePath(path), keyTreeOf(*file), gated});
    // The gate takes settings out of the table, so it works on a parse of its own: the
    // shared one stays whole, and a copy would lose the positions errors quote.
    std::optional<toml::table> own;
    if (gated) {
      own = *ParseTOML((*read)->Text, path);  // the same text parsed above
      file = &*own;
      holdBackProjectSettings(*own, cfg_, alone, cfg_.HeldBackValues);
      alone.Plugins.clear();
    }
    if (auto st = DecodeTOML(*file, cfg_); !st) return base::Fail(configError(path, st.error()));
    collectTOMLVarRefs(*file, named_);
    if (gated) appendProjectRules(cfg_, cfg_.HeldBackValues);
    return std::move(alone.Plugins);
  }

  base::Status addJSONServers() {
    std::string mcpPath = RootFile(root_, ".mcp.json");
    auto servers = loadMCPJSON(mcpPath);
    if (!servers) return base::Fail(servers.error());
    if (!servers->empty() && !trusted()) {
      cfg_.HeldBackValues.MCPServers = std::move(*servers);
    } else {
      mergeMCPJSON(cfg_, *servers);
    }
    mergeMCPJSON(cfg_, loadLegacyMCP(legacyConfigPath()));
    return {};
  }

  std::string root_;
  Config cfg_;
  bool anyTOML_ = false;
  std::optional<bool> trusted_;
  std::vector<TracedFile> traced_;
  VarNames named_;  // the variables the files in effect name
};

}  // namespace

std::expected<Config, base::Error> LoadForRoot(std::string_view root) { return Loader(root).run(); }

std::expected<Config, base::Error> Load() { return LoadForRoot("."); }

Config LoadForEdit(const std::string& path) {
  Config cfg = Default();
  VarNames named;
  TracedFile traced{comparablePath(path), {}, false};
  base::Error undecoded;
  if (fileExists(path)) {
    Config merged = cfg;
    auto read = readLayerFile(path);
    base::Status st = !read            ? base::Fail(read.error())
                      : (*read)->Parsed ? DecodeTOML(*(*read)->Parsed, merged)
                                        : base::Fail((*read)->Parsed.error());
    if (st) {
      cfg = std::move(merged);
      traced.given = keyTreeOf(*(*read)->Parsed);
      collectTOMLVarRefs(*(*read)->Parsed, named);
    } else {
      undecoded = st.error();
      base::log::Warn("config: load for edit failed, using defaults",
                      {{"path", path}, base::log::Err(configError(path, st.error()))});
    }
  }
  normalizeLoaded(cfg);
  collectRecordNames(cfg, named);
  loadDotEnvForRoot(".", IsTrusted("."), named);
  // A save must not replace a file it could not read with the defaults.
  std::string undecodedPath = undecoded ? traced.path : std::string();
  attachTrace(cfg, {std::move(traced)}, std::move(undecodedPath), std::move(undecoded));
  return cfg;
}

std::string HeldBackNotice(const Config& cfg) {
  if (cfg.HeldBack.empty()) return "";
  std::string items;
  for (const std::string& item : cfg.HeldBack) {
    if (!items.empty()) items += ", ";
    items += item;
  }
  return "this project's configuration was held back because the project is not trusted: " + items +
         " — run /hooks trust to enable them";
}

std::pair<std::string, bool> stripLegacyMCPTierLines(std::string_view text) {
  std::string out;
  bool dropped = false;
  std::string_view section;
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (std::string_view h = tomlSectionHeader(line); !h.empty()) section = h;
    if ((section == "codegraph" || section == "plugins") && isTOMLKeyAssignment(line, "tier")) {
      dropped = true;
      continue;
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return {std::move(out), dropped};
}

base::Status migrateLegacyMCPTiersFile(const std::string& path) {
  auto file = fileutil::ReadRegularFile(path, kMaxTierFileBytes);
  // A file this step cannot read is not its fault to report: the load's own read of the
  // same file fails next and says why, once.
  if (!file || file->Truncated) return {};
  auto [text, dropped] = stripLegacyMCPTierLines(file->Text);
  if (!dropped) return {};
  // Keeps the file's mode and any link that leads to it, as an in-place write would.
  return fileutil::SafeWriteFile(path, text);
}

}  // namespace tarnwick::config
