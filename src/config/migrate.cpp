/*
 * Carries a user's configuration from earlier releases into the current user config file, once.
 * MigrateLegacyIfNeeded does nothing when the target path is unknown or already exists, or when no
 * home directory is known. It first tries the legacy tarnwick.toml files and then the legacy JSON
 * config; the first source found is the one migrated. The JSON path rebuilds a default Config with
 * the old language, base URL and MCP servers, writes it, and moves any API key into a credentials
 * env file. That file update merges with the file's other lines and also sets the variable in the
 * running process. An outcome pairs an optional result with an error; both are set when the config
 * was written but the credentials were not.
 */
#include "config/migrate.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/env.h"
#include "base/text.h"
#include "config/accessors.h"
#include "config/decode.h"
#include "config/json_fields.h"
#include "config/paths.h"
#include "config/plugin_cmdline.h"
#include "config/save.h"
#include "config/setters.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"
#include "fileutil/safe_write.h"
#include "netclient/url.h"

namespace tarnwick::config {

namespace {

// A credentials file is a handful of lines; a larger one is refused rather than cut.
constexpr size_t kMaxCredentialsBytes = 4 << 20;

bool present(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link still counts as present and is never
  // overwritten.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Error parseError(const std::string& path, const base::Error& cause) {
  return base::Wrap(fmt::format("parse legacy config {}", path), cause);
}

// The registrable domain of the official gateway (the last two labels of its host), which
// every official base URL contains.
std::string officialDomain() {
  // For a host "a.b.c" the two rfind calls give "b.c". A host without a dot, or one whose only dot
  // is its first byte, comes back whole. An unparsable URL gives "".
  auto url = netclient::ParseUrl(ZelkBaseURL());
  std::string host = url ? url->Hostname() : std::string();
  size_t last = host.rfind('.');
  if (last == std::string::npos || last == 0) return host;
  size_t prev = host.rfind('.', last - 1);
  return prev == std::string::npos ? host : host.substr(prev + 1);
}

// One "mcpServers" record as earlier releases wrote it.
struct legacyMCPServer {
  std::string Command, Transport, Type, URL;
  std::vector<std::string> Args;
  StringMap Env, Headers;
  bool Disabled = false;
};

std::expected<legacyMCPServer, base::Error> decodeLegacyServer(const nlohmann::json& v) {
  // Same chained decoding as the current declarations, but "disabled" is a plain bool (absent
  // means false) and both "transport" and "type" are read.
  legacyMCPServer s;
  base::Status st = jsonfields::Object(v, "legacyMCPServer");
  if (st) st = jsonfields::String(v, "command", s.Command);
  if (st) st = jsonfields::StringList(v, "args", s.Args);
  if (st) st = jsonfields::StringMap(v, "env", s.Env);
  if (st) st = jsonfields::String(v, "transport", s.Transport);
  if (st) st = jsonfields::String(v, "type", s.Type);
  if (st) st = jsonfields::String(v, "url", s.URL);
  if (st) st = jsonfields::StringMap(v, "headers", s.Headers);
  if (st) st = jsonfields::Bool(v, "disabled", s.Disabled);
  if (!st) return base::Fail(st.error());
  return s;
}

// Normalises e and puts it by name: replacing an entry of that name in place, else appended.
void putByName(std::vector<PluginEntry>& list, PluginEntry e) {
  // The command line is normalised before the lookup. A later entry with an existing name replaces
  // the earlier one at its position, so list order follows first appearance.
  e = NormalizePluginCommandLine(std::move(e)).Entry;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const PluginEntry& p) { return p.Name == e.Name; });
  if (it != list.end()) {
    *it = std::move(e);
  } else {
    list.push_back(std::move(e));
  }
}

const StringMap& envFor(const legacyConfig& legacy, const std::string& name) {
  // The static empty map lets the function return a reference that stays valid when the name has
  // no env.
  static const StringMap kNone;
  auto it = legacy.MCPEnv.find(name);
  return it == legacy.MCPEnv.end() ? kNone : it->second;
}

base::Status writeMigratedConfig(const Config& cfg, const std::string& to) {
  // The parent directory is created first because on a first run the config directory may not
  // exist.
  if (auto st = fileutil::MkdirAll(fileutil::DirName(to)); !st) {
    return base::Fail(base::Wrap("create config dir", st.error()));
  }
  if (auto st = WriteFile(cfg, to); !st) {
    return base::Fail(base::Wrap(fmt::format("write {}", to), st.error()));
  }
  return {};
}

// The trimmed names before "=" of the NAME=value lines.
std::set<std::string, std::less<>> assignedNames(const std::vector<std::string>& lines) {
  std::set<std::string, std::less<>> names;
  for (const std::string& l : lines) {
    if (size_t eq = l.find('='); eq != std::string::npos) {
      // Lines without "=" contribute nothing; an "export " prefix is not stripped here, unlike in
      // keptCredentialLines.
      names.emplace(base::TrimSpace(std::string_view(l).substr(0, eq)));
    }
  }
  return names;
}

// The lines of old (split at "\n", kept byte for byte) that assign none of names, with
// "export NAME=" counting as an assignment; a final empty line is dropped.
std::vector<std::string_view> keptCredentialLines(std::string_view old,
                                                  const std::set<std::string, std::less<>>& names) {
  std::vector<std::string_view> kept;
  // The text is cut at each "\n". For "A=1\nB=2\n" the pieces are "A=1", "B=2" and "", and the
  // final empty piece is dropped. Rewriting each kept line plus "\n" therefore reproduces the file
  // without gaining a blank line.
  for (bool more = true; more;) {
    size_t nl = old.find('\n');
    more = nl != std::string_view::npos;
    std::string_view line = old.substr(0, nl);
    old = more ? old.substr(nl + 1) : std::string_view();
    std::string_view t = base::TrimSpace(line);
    // For "  export ZK = x" the trimmed text loses "export ", leaving the name "ZK" after trimming
    // the part before "=". Lines without "=", such as comments and blanks, are always kept.
    if (t.starts_with("export ")) t.remove_prefix(7);
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || !names.contains(base::TrimSpace(t.substr(0, eq)))) {
      kept.push_back(line);
    }
  }
  if (!kept.empty() && kept.back().empty()) kept.pop_back();
  return kept;
}

MigrationOutcome migrateJSON(const std::string& configPath, const std::string& home) {
  std::string path = legacyConfigPath();
  auto text = readLegacyConfigText(path);
  // Without legacy text there is nothing to migrate and an empty outcome comes back.
  if (!text) return {};
  std::string_view body = *text;
  // A UTF-8 byte order mark would stop the JSON decode, so it is skipped.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto legacy = decodeLegacyConfig(body);
  if (!legacy) return {std::nullopt, parseError(path, legacy.error())};
  auto plugins = legacyPlugins(*legacy);
  if (!plugins) return {std::nullopt, parseError(path, plugins.error())};

  Config cfg = Default();
  if (!legacy->Lang.empty()) {
    cfg.Language = legacy->Lang;
    (void)SetDesktopLanguage(cfg, legacy->Lang);  // other languages leave it automatic
  }
  migrateLegacyBaseURL(cfg, legacy->BaseURL);
  cfg.Plugins = std::move(*plugins);
  std::vector<std::string> keyLines;
  std::vector<std::string> warnings;
  std::string_view key = base::TrimSpace(legacy->APIKey);
  std::string_view baseURL = base::TrimSpace(legacy->BaseURL);
  // Only a non-blank key produces a credentials line and possibly a warning.
  if (!key.empty()) {
    keyLines.push_back(fmt::format("{}={}", kZelkAPIKeyEnv, key));
    // The warning fires only when the trimmed base URL does not contain the official domain as a
    // substring. An empty domain is found at offset 0, so it never warns.
    if (!baseURL.empty() && baseURL.find(officialDomain()) == std::string_view::npos) {
      warnings.push_back(
          fmt::format("your previous base_url was {} — it was applied to the "
                      "built-in zelk providers; verify models if this endpoint is "
                      "not zelk-compatible",
                      baseURL));
    }
  }
  // The config is written before the credentials. A credentials failure below therefore still
  // returns the result together with its error.
  if (auto st = writeMigratedConfig(cfg, configPath); !st) return {std::nullopt, st.error()};
  MigrationResult r{.From = path,
                    .To = configPath,
                    .KeyToEnv = !keyLines.empty(),
                    .Plugins = static_cast<int64_t>(cfg.Plugins.size()),
                    .Warnings = std::move(warnings)};
  if (r.KeyToEnv) {
    if (auto st = writeCredentialsEnv(home, keyLines); !st) {
      return {std::move(r), base::Wrap("write credentials", st.error())};
    }
  }
  return {std::move(r), {}};
}

}  // namespace

// For example with 2 plugins and a moved key: "migrated your previous configuration: A → B (2 MCP
// server(s)); API key saved to tarnwick's credentials store. The old files were left untouched.",
// then one indented note line per warning.
std::string MigrationResult::Notice() const {
  std::string out = fmt::format("migrated your previous configuration: {} → {}", From, To);
  if (Plugins > 0) out += fmt::format(" ({} MCP server(s))", Plugins);
  if (KeyToEnv) out += "; API key saved to tarnwick's credentials store";
  out += ". The old files were left untouched.";
  for (const std::string& w : Warnings) out += "\n  note: " + w;
  return out;
}

std::vector<std::string> legacyTOMLPaths(const std::string& configPath, const std::string& home) {
  // The file beside the config path is tried before the one under the home directory.
  std::vector<std::string> paths = {
      fileutil::JoinPath(fileutil::DirName(configPath), "tarnwick.toml")};
  if (!home.empty()) paths.push_back(fileutil::JoinPath(home, ".tarnwick/tarnwick.toml"));
  return paths;
}

MigrationOutcome migrateLegacyTOMLIfNeeded(const std::string& configPath, const std::string& home) {
  for (const std::string& path : legacyTOMLPaths(configPath, home)) {
    // A path that cleans to the target itself is skipped, as is one that does not exist.
    if (path.empty() || fileutil::CleanPath(path) == fileutil::CleanPath(configPath) ||
        !present(path)) {
      continue;
    }
    Config cfg = Default();
    auto file = ReadTOMLFile(path);
    base::Status st = file ? DecodeTOML(*file, cfg) : base::Fail(file.error());
    // A decode failure stops the migration rather than trying the next path.
    if (!st) return {std::nullopt, parseError(path, st.error())};
    // The version is reset so that the written file is treated as current rather than migrated
    // again.
    cfg.ConfigVersion = Default().ConfigVersion;
    if (base::TrimSpace(cfg.Desktop.CloseBehavior).empty() &&
        !base::TrimSpace(cfg.UI.CloseBehavior).empty()) {
      cfg.Desktop.CloseBehavior = cfg.DesktopCloseBehavior();
    }
    if (auto w = writeMigratedConfig(cfg, configPath); !w) return {std::nullopt, w.error()};
    return {
        MigrationResult{
            .From = path, .To = configPath, .Plugins = static_cast<int64_t>(cfg.Plugins.size())},
        {}};
  }
  return {};
}

MigrationOutcome MigrateLegacyIfNeeded() {
  std::string configPath = UserConfigPath();
  // An existing config file is never replaced, so migration happens at most once.
  if (configPath.empty() || present(configPath)) return {};
  std::string home = HomeDir();
  if (home.empty()) return {};
  MigrationOutcome toml = migrateLegacyTOMLIfNeeded(configPath, home);
  // Any TOML result or error ends the search; the JSON config is tried only when no legacy TOML
  // file was present.
  if (toml.first || toml.second) return toml;
  return migrateJSON(configPath, home);
}

void migrateLegacyBaseURL(Config& cfg, std::string_view baseURL) {
  std::string_view url = base::TrimSpace(baseURL);
  if (url.empty()) return;
  for (ProviderEntry& p : cfg.Providers) {
    // Only providers keyed by the zelk API key variable take the old base URL; other providers
    // keep their own.
    if (p.APIKeyEnv == kZelkAPIKeyEnv) p.BaseURL = std::string(url);
  }
}

std::string normalizeTransport(std::string_view transport) {
  // After normalizeLower, "sse" stays "sse", "http" and "streamable-http" both become "http", and
  // anything else, such as "stdio", becomes "".
  std::string t = normalizeLower(transport);
  if (t == "sse") return t;
  if (t == "http" || t == "streamable-http") return "http";
  return "";
}

std::optional<StringMap> mergeEnv(const StringMap& a, const StringMap& b) {
  // Values of b win over those of a. Both empty gives nullopt, which the callers turn into an
  // empty map.
  if (a.empty() && b.empty()) return std::nullopt;
  StringMap out = a;
  for (const auto& [k, v] : b) out.insert_or_assign(k, v);
  return out;
}

std::expected<std::vector<PluginEntry>, base::Error> legacyPlugins(const legacyConfig& legacy) {
  std::set<std::string> disabled(legacy.MCPDisabled.begin(), legacy.MCPDisabled.end());
  std::vector<PluginEntry> out;
  for (size_t i = 0; i < legacy.MCP.size(); ++i) {
    // List entries that fail to parse are skipped without an error, unlike the named records
    // below.
    auto e = parseLegacyMCPSpec(legacy.MCP[i]);
    if (!e) continue;
    if (e->Name.empty()) {
      // The anonymous name comes from the entry's position i in the list.
      e->Name = anonymousMCPName(i);
    } else if (!e->Command.empty()) {
      // For a named command server, its env becomes exactly the MCPEnv map kept for that name, or
      // empty when there is none.
      e->Env = mergeEnv({}, envFor(legacy, e->Name)).value_or(StringMap{});
    }
    if (disabled.contains(e->Name)) e->AutoStart = false;
    putByName(out, std::move(*e));
  }
  std::vector<std::pair<std::string, nlohmann::json>> named = legacy.MCPServers;
  // The records are sorted by name so the output order does not depend on the legacy file's order.
  // They are handled after the list entries, so a record whose name matches a list entry replaces
  // it.
  std::sort(named.begin(), named.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [name, v] : named) {
    auto rec = decodeLegacyServer(v);
    if (!rec) return base::Fail(rec.error());
    PluginEntry e{
        .Name = name,
        .Type = normalizeTransport(base::TrimSpace(rec->Type).empty() ? rec->Transport : rec->Type),
        .Command = rec->Command,
        .Args = rec->Args,
        .Env = mergeEnv(rec->Env, envFor(legacy, name)).value_or(StringMap{}),
        .URL = rec->URL,
        .Headers = rec->Headers};
    if (rec->Disabled || disabled.contains(name)) e.AutoStart = false;
    putByName(out, std::move(e));
  }
  return out;
}

base::Status writeCredentialsEnv(const std::string& home, const std::vector<std::string>& lines) {
  std::string path = UserCredentialsPath();
  // Without a known credentials path the key goes to .env in the home directory.
  if (path.empty()) path = fileutil::JoinPath(home, ".env");
  return writeEnvFile(path, lines);
}

base::Status writeEnvFile(const std::string& path, const std::vector<std::string>& lines) {
  std::string old;
  // A missing file starts from empty content; a file past 4 MiB or any other read failure stops
  // the write.
  if (auto file = fileutil::ReadRegularFile(path, kMaxCredentialsBytes)) {
    if (file->Truncated) {
      return base::Fail(base::NewError(fmt::format("read {}: file too large", path)));
    }
    old = std::move(file->Text);
  } else if (!base::Is(file.error(), base::ErrorKind::kNotExist)) {
    return base::Fail(file.error());
  }
  std::string content;
  // Old lines that assign any name being written are dropped, and the new lines are appended after
  // the kept ones. Rewriting the same key replaces it instead of duplicating it.
  for (std::string_view line : keptCredentialLines(old, assignedNames(lines))) {
    content.append(line).append("\n");
  }
  for (const std::string& l : lines) {
    content.append(l).append("\n");
    if (size_t eq = l.find('='); eq != std::string::npos) {
      // The trimmed name is set to the untrimmed text after the first "=", so the running process
      // sees the key without rereading the file.
      base::env::Set(base::TrimSpace(std::string_view(l).substr(0, eq)), l.substr(eq + 1));
    }
  }
  // Directory creation is skipped for a bare file name, whose directory is ".".
  if (std::string dir = fileutil::DirName(path); !dir.empty() && dir != ".") {
    if (auto st = fileutil::MkdirAll(dir); !st) return st;
  }
  // Through a temporary file, so that a failed write never leaves the keys truncated; a
  // link the user put in place is written through, and the result is owner-only.
  return fileutil::SafeWriteFileMode(path, content, 0600);
}

}  // namespace tarnwick::config
