#include "config/ccswitch.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "config/json_fields.h"
#include "config/paths.h"
#include "config/setters.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"
#include "proc/proc.h"

namespace tarnwick::config {

namespace {

using nlohmann::json;

// cc-switch keeps a few dozen declarations; these bounds are far above any real store.
constexpr size_t kMaxLegacyFileBytes = 16 << 20;
constexpr size_t kMaxSqliteOutputBytes = 64 << 20;

constexpr std::string_view kLegacyFiles[] = {"config.json", "config.json.migrated",
                                             "config.json.bak"};

base::Error importError(std::string_view message) {
  return base::NewError(fmt::format("cc-switch import: {}", message));
}

base::Error importWrap(std::string_view prefix, const base::Error& cause) {
  return base::Wrap(fmt::format("cc-switch import: {}", prefix), cause);
}

base::Error configError(std::string_view name, const base::Error& cause) {
  return importWrap(fmt::format("server {} config", base::GoQuote(name)), cause);
}

// The file's information when path exists; its stat error otherwise (kind kNotExist when
// it is absent).
std::expected<struct stat, base::Error> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st;
  return base::Fail(fileutil::PathError("stat", path, errno));
}

// The output of sqlite3 on the database, at most kMaxSqliteOutputBytes.
std::expected<std::string, base::Error> runSqlite(const std::string& exe,
                                                  const std::string& dbPath) {
  proc::Cmd c{.Path = exe,
              .Args = {"-readonly", "-json", dbPath, std::string(kCCSwitchQuery)},
              .Stdout = proc::Stdio::kPipe,
              .Stderr = proc::Stdio::kNull};
  if (auto st = proc::Start(c); !st) return base::Fail(st.error());
  base::Context ctx = base::Context::Background();
  std::string out;
  char buf[1 << 16];
  for (;;) {
    auto n = c.Process->Read(ctx, proc::Stream::kStdout, buf, sizeof buf);
    if (n && *n == 0) break;
    if (n) out.append(buf, *n);
    if (!n || out.size() > kMaxSqliteOutputBytes) {
      proc::KillTree(c);
      (void)c.Process->Wait(ctx);
      return base::Fail(
          n ? base::NewError(fmt::format("output larger than {} MiB", kMaxSqliteOutputBytes >> 20))
            : n.error());
    }
  }
  auto status = c.Process->Wait(ctx);
  if (!status) return base::Fail(status.error());
  if (!status->Success()) return base::Fail(base::NewError(status->String()));
  return out;
}

base::Status decodeRow(const json& v, ccSwitchMCPRow& row) {
  base::Status st = jsonfields::Object(v, "ccSwitchMCPRow");
  if (st) st = jsonfields::String(v, "id", row.ID);
  if (st) st = jsonfields::String(v, "name", row.Name);
  if (st) st = jsonfields::String(v, "server_config", row.ServerConfig);
  return st;
}

std::expected<std::vector<ccSwitchMCPRow>, base::Error> decodeRows(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return base::Fail(doc.error());
  std::vector<ccSwitchMCPRow> rows;
  if (doc->is_null()) return rows;
  if (!doc->is_array()) {
    return base::Fail(base::NewError(
        fmt::format("json: cannot unmarshal {} into a list of rows", doc->type_name())));
  }
  for (const json& v : *doc) {
    ccSwitchMCPRow row;
    if (auto st = decodeRow(v, row); !st) return base::Fail(st.error());
    rows.push_back(std::move(row));
  }
  return rows;
}

// One record of an older JSON file, decoded in full before any is used.
struct legacyServer {
  std::string ID;
  std::string Name;
  mcpServerSpec Server;
  bool Codex = false;
};

base::Status decodeLegacyServer(const json& v, legacyServer& s) {
  base::Status st = jsonfields::String(v, "id", s.ID);
  if (st) st = jsonfields::String(v, "name", s.Name);
  if (st) {
    const json* server = jsonfields::Field(v, "server");
    auto spec = decodeMCPServerSpec(server ? *server : json());
    if (!spec) return base::Fail(spec.error());
    s.Server = std::move(*spec);
  }
  if (const json* apps = jsonfields::Field(v, "apps"); st && apps) {
    st = jsonfields::Object(*apps, "apps");
    if (st) st = jsonfields::Bool(*apps, "codex", s.Codex);
  }
  return st;
}

// The records of "mcp"."servers" by key, in ascending byte order of key.
std::expected<std::map<std::string, legacyServer>, base::Error> decodeLegacyServers(
    std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return base::Fail(doc.error());
  if (auto st = jsonfields::Object(*doc, "ccSwitchLegacyConfig"); !st)
    return base::Fail(st.error());
  std::map<std::string, legacyServer> out;
  const json* mcp = jsonfields::Field(*doc, "mcp");
  if (!mcp) return out;
  if (auto st = jsonfields::Object(*mcp, "mcp"); !st) return base::Fail(st.error());
  auto records = jsonfields::ObjectMap(*mcp, "servers");
  if (!records) return base::Fail(records.error());
  for (const auto& [key, v] : *records) {
    legacyServer s;
    if (auto st = decodeLegacyServer(v, s); !st) return base::Fail(st.error());
    out.insert_or_assign(key, std::move(s));
  }
  return out;
}

// The entry of one server, checked as a configured server would be.
std::expected<PluginEntry, base::Error> validEntry(const std::string& name,
                                                   const mcpServerSpec& spec) {
  PluginEntry e = pluginFromMCPServerSpec(name, spec);
  if (auto st = validatePlugin(e); !st)
    return base::Fail(base::Wrap("cc-switch import", st.error()));
  return e;
}

}  // namespace

std::expected<std::vector<PluginEntry>, base::Error> LoadCCSwitchMCP() {
  std::string home = HomeDir();
  if (home.empty())
    return base::Fail(importWrap("resolve home", base::NewError("$HOME is not defined")));
  return loadCCSwitchMCPFromRoot(fileutil::JoinPath(home, ".cc-switch"));
}

std::expected<std::vector<PluginEntry>, base::Error> loadCCSwitchMCPFromRoot(
    const std::string& dir) {
  std::string db = fileutil::JoinPath(dir, "cc-switch.db");
  auto exists = statPath(db);
  if (exists) return loadCCSwitchMCPDB(db);
  if (!base::Is(exists.error(), base::ErrorKind::kNotExist)) return base::Fail(exists.error());
  for (std::string_view name : kLegacyFiles) {
    auto servers = loadCCSwitchLegacyConfig(fileutil::JoinPath(dir, name));
    if (!servers) {
      if (base::Is(servers.error(), base::ErrorKind::kNotExist)) continue;
      return base::Fail(servers.error());
    }
    if (!servers->empty()) return servers;
  }
  return base::Fail(importError(fmt::format("no Codex-enabled MCP servers found in {}", dir)));
}

std::expected<std::vector<PluginEntry>, base::Error> loadCCSwitchMCPDB(const std::string& dbPath) {
  auto info = statPath(dbPath);
  if (!info) return base::Fail(info.error());
  auto exe = proc::LookPath("sqlite3");
  if (!exe) return base::Fail(importError(fmt::format("sqlite3 not found to read {}", dbPath)));
  // sqlite3 would wait forever on a FIFO; only a regular file can be a database.
  if (!S_ISREG(info->st_mode)) {
    return base::Fail(
        importWrap(fmt::format("read {}", dbPath), base::NewError("not a regular file")));
  }
  auto out = runSqlite(*exe, dbPath);
  if (!out) return base::Fail(importWrap(fmt::format("read {}", dbPath), out.error()));
  if (base::TrimSpace(*out).empty()) return std::vector<PluginEntry>{};
  auto rows = decodeRows(*out);
  if (!rows) return base::Fail(importWrap("parse sqlite output", rows.error()));
  return ccSwitchRowsToPlugins(*rows);
}

std::expected<std::vector<PluginEntry>, base::Error> ccSwitchRowsToPlugins(
    const std::vector<ccSwitchMCPRow>& rows) {
  std::vector<PluginEntry> out;
  for (const ccSwitchMCPRow& row : rows) {
    auto spec = decodeMCPServerSpecText(row.ServerConfig);
    if (!spec) return base::Fail(configError(row.Name, spec.error()));
    std::string_view id = base::TrimSpace(row.ID);
    auto entry = validEntry(id.empty() ? row.Name : std::string(id), *spec);
    if (!entry) return base::Fail(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

std::expected<std::vector<PluginEntry>, base::Error> loadCCSwitchLegacyConfig(
    const std::string& path) {
  auto file = fileutil::ReadRegularFile(path, kMaxLegacyFileBytes);
  if (!file) return base::Fail(file.error());
  if (file->Truncated) {
    return base::Fail(
        importWrap(fmt::format("parse {}", path),
                   base::NewError(fmt::format("larger than {} MiB", kMaxLegacyFileBytes >> 20))));
  }
  auto servers = decodeLegacyServers(file->Text);
  if (!servers) return base::Fail(importWrap(fmt::format("parse {}", path), servers.error()));
  std::vector<PluginEntry> out;
  for (const auto& [key, s] : *servers) {
    if (!s.Codex) continue;
    std::string name = !s.Name.empty() ? s.Name : !s.ID.empty() ? s.ID : key;
    auto entry = validEntry(name, s.Server);
    if (!entry) return base::Fail(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace tarnwick::config
