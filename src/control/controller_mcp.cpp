// MCP server and skill management of a running session: connecting, importing, listing,
// disconnecting and removing servers, and enabling or disabling skills.
//
// Names and lookups come from the layered configuration. Changes are written to one file
// only, loaded alone for editing and saved back, so the settings of the other layers (the
// user's file, .mcp.json, the defaults) are never copied into it, and a file that does not
// decode is never overwritten.
#include <filesystem>
#include <set>

#include "base/text.h"
#include "codegraph/launcher.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/save.h"
#include "config/setters.h"
#include "control/control_internal.h"
#include "control/controller.h"
#include "plugin/host.h"
#include "tool/tool.h"

namespace tarnwick::control {

namespace {

// The one file that MCP management writes: the project's tarnwick.toml when it exists,
// else the user's config.toml when that exists, else a new ./tarnwick.toml.
std::string mcpSaveTarget() {
  // An empty result means neither existing file was found for the current directory, so the
  // project config path under "." becomes the target.
  std::string path = config::SourcePathForRoot(".");
  return path.empty() ? config::ProjectConfigPath(".") : path;
}

// Reports whether the name is among the entries the loaded configuration held back, checking both
// plugins and MCP servers. ConnectConfiguredMCPServer uses this to explain why a name missing from
// Plugins cannot be connected.
bool heldBack(const config::Config& cfg, std::string_view name) {
  for (const auto* list : {&cfg.HeldBackValues.Plugins, &cfg.HeldBackValues.MCPServers}) {
    for (const config::PluginEntry& e : *list) {
      if (e.Name == name) return true;
    }
  }
  return false;
}

// Returns a pointer into cfg.Plugins, or nullptr when no name matches exactly. The pointer is
// valid only while cfg lives unchanged. If names repeat, the first match wins.
const config::PluginEntry* findPlugin(const config::Config& cfg, std::string_view name) {
  for (const config::PluginEntry& e : cfg.Plugins) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

}  // namespace

// Creates the shared host on first use while holding mu_. It then adds the server after the lock
// is released, so a slow connect does not hold the state lock. Returns the number of tools the
// server offers. On failure, the registry is left as it was.
std::expected<int, base::Error> Controller::connectMCPSpec(plugin::Spec spec) {
  std::shared_ptr<plugin::Host> host;
  {
    std::lock_guard lock(mu_);
    if (!host_) host_ = plugin::NewHost();
    host = host_;
  }
  // The prefix is taken before spec is moved into the host, because spec.Name is not usable after
  // the move.
  std::string prefix = plugin::ToolPrefix(spec.Name);
  auto tools = host->Add(pluginCtx_, std::move(spec));
  if (!tools) return base::Fail(tools.error());
  if (reg_) {
    // Also drops the stand-in tools that start-up registered for a lazy server.
    reg_->RemovePrefix(prefix);
    // Removing the whole prefix first means the registry holds exactly the tools this connection
    // returned, with none left from a previous connection of the same name.
    for (const auto& t : *tools) reg_->Add(t);
  }
  return static_cast<int>(tools->size());
}

std::expected<int, base::Error> Controller::connectMCPServer(const config::PluginEntry& entry) {
  return connectMCPSpec(plugin::SpecFromEntry(entry));
}

// Checks run in this order, each failing with its own error: codegraph disabled in config,
// launcher not found, working directory unreadable, directory too broad to index, and init
// failure. Only when all of them pass is a spec built that runs the launcher with "serve --mcp" in
// the current directory.
std::expected<int, base::Error> Controller::connectCodegraphMCPServer(const config::Config& cfg) {
  if (!cfg.Codegraph.Enabled) return base::Fail(errorf("codegraph is disabled in config"));
  std::string launcher = codegraph::Resolve(cfg.Codegraph.Path);
  if (launcher.empty()) return base::Fail(errorf("codegraph is not installed"));
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  if (ec) return base::Fail(errorf("getwd: " + ec.message()));
  if (!codegraph::IndexableRoot(dir)) {
    return base::Fail(errorf("codegraph: refusing to index " + base::GoQuote(dir) +
                             " — a filesystem root would index the whole volume"));
  }
  // The index is initialised before the server is started, so the server never starts on a
  // directory without one.
  if (auto st = codegraph::EnsureInit(pluginCtx_, launcher, dir); !st) {
    return base::Fail(base::Wrap("codegraph init", st.error()));
  }
  plugin::Spec spec;
  spec.Name = "codegraph";
  spec.Command = launcher;
  spec.Args = {"serve", "--mcp"};
  spec.Dir = dir;
  // Every listed name is entered as true. Names not in the list stay absent from the map.
  for (const std::string& n : codegraph::ReadOnlyToolNames()) spec.ReadOnlyToolNames[n] = true;
  return connectMCPSpec(std::move(spec));
}

// Connects first and writes the config only on success, so a server that fails to connect is never
// saved. If the connect succeeds but the upsert or the save fails, the server stays connected for
// this session and the error says so.
std::expected<int, base::Error> Controller::AddMCPServer(const config::PluginEntry& entry) {
  auto n = connectMCPServer(entry);
  if (!n) return n;
  std::string target = mcpSaveTarget();
  config::Config cfg = config::LoadForEdit(target);
  if (auto st = config::UpsertPlugin(cfg, entry); !st) {
    return base::Fail(base::Wrap("connected, but config rejected the entry", st.error()));
  }
  if (auto st = config::SaveTo(cfg, target); !st) {
    return base::Fail(base::Wrap("connected, but saving config failed", st.error()));
  }
  return n;
}

// Writes all entries to the target file in one save before connecting any of them, so a failing
// connection never loses the import. Added versus Updated is judged against the layered config. An
// entry declared only in another layer therefore counts as Updated, even though it is new to the
// target file.
std::expected<Controller::ImportCounts, base::Error> Controller::ImportMCPEntries(
    const std::vector<config::PluginEntry>& entries) {
  auto layered = config::Load();
  if (!layered) return base::Fail(layered.error());
  std::set<std::string, std::less<>> known;
  for (const config::PluginEntry& e : layered->Plugins) known.insert(e.Name);
  ImportCounts counts;
  counts.Total = static_cast<int>(entries.size());
  std::string target = mcpSaveTarget();
  config::Config cfg = config::LoadForEdit(target);
  for (const config::PluginEntry& e : entries) {
    (known.contains(e.Name) ? counts.Updated : counts.Added)++;
    // A rejected entry aborts the whole import before anything is saved or connected.
    if (auto st = config::UpsertPlugin(cfg, e); !st) return base::Fail(st.error());
    // Adding the name here makes a name repeated within entries count as Added once and as Updated
    // after that.
    known.insert(e.Name);
  }
  if (auto st = config::SaveTo(cfg, target); !st) return base::Fail(st.error());
  std::shared_ptr<plugin::Host> host = Host();
  for (const config::PluginEntry& e : entries) {
    // A server that is already live is counted and left alone, so importing never restarts a
    // running connection.
    if (host && host->has(e.Name)) {
      ++counts.AlreadyConnected;
      continue;
    }
    (AddMCPServer(e) ? counts.Connected : counts.Failed)++;
    host = Host();  // the first connection may have created it
  }
  return counts;
}

// A config that fails to load yields an empty list, which looks the same as having no servers.
std::vector<std::string> Controller::ConfiguredMCPNames() const {
  auto cfg = config::Load();
  std::vector<std::string> out;
  if (!cfg) return out;
  for (const config::PluginEntry& e : cfg->Plugins) out.push_back(e.Name);
  return out;
}

// Lists configured names the host is not serving. When no host exists yet, every configured name
// is listed.
std::vector<std::string> Controller::DisconnectedMCPNames() const {
  auto cfg = config::Load();
  std::vector<std::string> out;
  if (!cfg) return out;
  std::shared_ptr<plugin::Host> host = Host();
  std::vector<std::string> live = host ? host->ServerNames() : std::vector<std::string>{};
  std::set<std::string, std::less<>> connected(live.begin(), live.end());
  for (const config::PluginEntry& e : cfg->Plugins) {
    if (!connected.contains(e.Name)) out.push_back(e.Name);
  }
  return out;
}

// The lookup order matters: a configured entry wins, even one named "codegraph". A held-back name
// is reported before the built-in codegraph path is tried.
std::expected<int, base::Error> Controller::ConnectConfiguredMCPServer(std::string_view name) {
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  if (const config::PluginEntry* e = findPlugin(*cfg, name)) return connectMCPServer(*e);
  if (heldBack(*cfg, name)) {
    return base::Fail(errorf("MCP server " + base::GoQuote(name) +
                             " is held back because this project is not trusted — run /hooks "
                             "trust to enable it"));
  }
  if (name == "codegraph") return connectCodegraphMCPServer(*cfg);
  return base::Fail(errorf("no configured MCP server named " + base::GoQuote(name)));
}

// Returns true when a live connection was dropped, and false when only the config entry was
// deleted. It fails when neither happened. The disconnect happens before the file edit, so the
// server is gone from this session even if the save fails.
std::expected<bool, base::Error> Controller::RemoveMCPServer(std::string_view name) {
  bool wasConnected = false;
  if (std::shared_ptr<plugin::Host> host = Host()) {
    auto [prefix, connected] = host->Remove(name);
    wasConnected = connected;
    if (connected && reg_) reg_->RemovePrefix(prefix);
  }
  std::string target = mcpSaveTarget();
  config::Config cfg = config::LoadForEdit(target);
  bool deleted = config::RemovePlugin(cfg, name);
  if (deleted) {
    if (!wasConnected && reg_) reg_->RemovePrefix(plugin::ToolPrefix(name));
    if (auto st = config::SaveTo(cfg, target); !st) return base::Fail(st.error());
    return wasConnected;
  }
  // The server was live but is not declared in the target file: the disconnect alone counts as
  // success, and no file is written.
  if (wasConnected) return true;
  // Declared in another file (the user's, .mcp.json): deleting nothing there must not
  // read as a removal.
  if (auto layered = config::Load(); layered && findPlugin(*layered, name)) {
    return base::Fail(errorf("MCP server " + base::GoQuote(name) + " is not declared in " + target +
                             "; remove it from the file that declares it"));
  }
  return base::Fail(errorf("no MCP server named " + base::GoQuote(name)));
}

bool Controller::DisconnectMCPServer(std::string_view name) {
  if (std::shared_ptr<plugin::Host> host = Host()) {
    auto [prefix, connected] = host->Remove(name);
    if (connected) {
      if (reg_) reg_->RemovePrefix(prefix);
      return true;
    }
  }
  return reg_ && reg_->RemovePrefix(plugin::ToolPrefix(name)) > 0;
}

std::vector<skill::Skill> Controller::SkillsListed() const {
  // The store, when present, is preferred over the cached vector.
  if (skillStore_) return skillStore_->List();
  return skills_;
}

std::vector<skill::Skill> Controller::skillList() const {
  if (allSkillStore_) return allSkillStore_->List();
  // Falls back first to allSkills_, then to skills_ when allSkills_ is empty.
  return allSkills_.empty() ? skills_ : allSkills_;
}

// A config that fails to load yields an empty list, meaning nothing is reported as disabled.
std::vector<skill::Skill> Controller::DisabledSkills() const {
  auto cfg = config::Load();
  std::vector<skill::Skill> out;
  if (!cfg) return out;
  for (skill::Skill& s : skillList()) {
    if (cfg->IsSkillDisabled(s.Name)) out.push_back(std::move(s));
  }
  return out;
}

bool Controller::SkillEnabled(std::string_view name) const {
  auto cfg = config::Load();
  // A config that fails to load reports every skill as enabled.
  return !cfg || !cfg->IsSkillDisabled(name);
}

// Names are compared through SkillNameKey on both sides, and an empty key never matches. The
// skill's own name from the list, not the caller's spelling, is what gets written. Unlike MCP
// changes, this writes to the user's config file.
base::Status Controller::SetSkillEnabled(std::string_view name, bool enabled) {
  const std::string key = config::SkillNameKey(name);
  std::optional<skill::Skill> found;
  for (skill::Skill& s : skillList()) {
    if (!key.empty() && config::SkillNameKey(s.Name) == key) {
      found = std::move(s);
      break;
    }
  }
  if (!found) return base::Fail(errorf("unknown skill: " + std::string(name)));
  const std::string path = config::UserConfigPath();
  config::Config cfg = config::LoadForEdit(path);
  if (auto st = config::SetSkillEnabled(cfg, found->Name, enabled); !st) return st;
  return config::SaveTo(cfg, path);
}

}  // namespace tarnwick::control
