/*
 * Clears stored MCP credentials in the one file that declares a server.
 * ClearPluginAuthenticationInSource asks pluginTOMLSourcePath for a TOML file (project
 * tarnwick.toml, then user config); if found, it clears the loaded record through
 * ClearPluginAuthentication and saves only on removal. Otherwise clearMCPJSONAuthentication reads
 * the project's .mcp.json under a size cap, finds the server inside "mcpServers" and clears its
 * decoded spec through mcpauth. It rewrites only that server's "headers", "env" and "url" before
 * re-encoding the servers object and writing the whole document.
 */
#include "config/auth_clear.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "config/auth.h"
#include "config/load.h"
#include "config/mcp_json.h"
#include "config/paths.h"
#include "config/save.h"
#include "fileutil/read.h"

namespace tarnwick::config {

namespace {

base::Error noPlugin(std::string_view name) {
  return base::NewError(
      fmt::format("clear plugin authentication: no plugin {}", base::GoQuote(name)));
}

base::Error mcpFileError(const std::string& path, const base::Error& cause) {
  return base::Wrap(fmt::format("mcp config {}", path), cause);
}

base::Error serverError(const std::string& path, std::string_view name, const base::Error& cause) {
  return base::Wrap(fmt::format("mcp config {}: server {}", path, base::GoQuote(name)), cause);
}

bool declares(const Config& cfg, std::string_view name) {
  return std::any_of(cfg.Plugins.begin(), cfg.Plugins.end(),
                     [&](const PluginEntry& p) { return p.Name == name; });
}

// Removes every key that a reader would take for key (the same letters in any ASCII case),
// so that no differently spelled copy of a cleared value is read in its place.
void eraseFieldSpellings(MCPJSONDocument& obj, std::string_view key) {
  // The key is given lower-case, so "Headers" and "HEADERS" both go before "headers" is written
  // again.
  std::erase_if(obj, [&](const auto& kv) { return base::AsciiLower(kv.first) == key; });
}

// The members of an object-valued raw JSON text; nothing for null, a non-object or text
// that does not parse.
std::optional<MCPJSONDocument> objectMembers(std::string_view raw) {
  // An empty or null value counts as absent, so a null "mcpServers" or server reads as not
  // declared.
  if (raw.empty() || base::TrimSpace(raw) == "null") return std::nullopt;
  auto members = parseMCPJSONDocument(raw);
  if (!members) return std::nullopt;
  return std::move(*members);
}

std::expected<std::string, base::Error> readMCPJSONText(const std::string& path,
                                                        std::string_view name) {
  auto file = fileutil::ReadRegularFile(path, kMaxMCPJSONBytes);
  if (!file) {
    // A missing file reads as an undeclared plugin, giving the same error.
    if (base::Is(file.error(), base::ErrorKind::kNotExist)) return base::Fail(noPlugin(name));
    return base::Fail(mcpFileError(path, file.error()));
  }
  // A truncated read means the file exceeds the cap, so it is refused rather than parsed in part;
  // the ">> 20" turns the byte limit into MiB for the message.
  if (file->Truncated) {
    return base::Fail(mcpFileError(
        path, base::NewError(fmt::format("larger than {} MiB", kMaxMCPJSONBytes >> 20))));
  }
  return std::move(file->Text);
}

// The server object with its cleared "headers", "env" and "url"; other members as written.
std::expected<std::string, base::Error> rewriteServer(const std::string& path,
                                                      std::string_view name, const std::string& raw,
                                                      const mcpauth::ClearedAuth& cleared) {
  auto server = objectMembers(raw);
  if (!server) {
    return base::Fail(base::NewError(
        fmt::format("mcp config {}: server {} is not an object", path, base::GoQuote(name))));
  }
  // Erasing every spelling before setting leaves exactly one lower-case copy of each field.
  for (std::string_view key : {"headers", "env", "url"}) eraseFieldSpellings(*server, key);
  setMCPJSONStringMap(*server, "headers", cleared.Headers);
  setMCPJSONStringMap(*server, "env", cleared.Env);
  setMCPJSONString(*server, "url", cleared.URL);
  std::string encoded = encodeMCPJSONObject(*server);
  // The re-encoded server must parse as JSON before it is put back into the document.
  if (!base::ValidJson(encoded)) {
    return base::Fail(serverError(path, name, base::NewError("json: invalid raw value")));
  }
  return encoded;
}

}  // namespace

std::expected<std::pair<PluginEntry, bool>, base::Error> ClearPluginAuthentication(
    Config& cfg, std::string_view name) {
  auto it = std::find_if(cfg.Plugins.begin(), cfg.Plugins.end(),
                         [&](const PluginEntry& p) { return p.Name == name; });
  // The first plugin with exactly this name, case-sensitive.
  if (it == cfg.Plugins.end()) return base::Fail(noPlugin(name));
  mcpauth::ClearedAuth cleared = mcpauth::ClearAuthConfig(it->Headers, it->Env, it->URL);
  it->Headers = std::move(cleared.Headers);
  it->Env = std::move(cleared.Env);
  it->URL = std::move(cleared.URL);
  // The record is updated in place even when nothing changed; the caller gets a copy of the entry.
  return std::pair{*it, cleared.Changed};
}

std::string pluginTOMLSourcePath(std::string_view name) {
  // The project file is tried before the user file; a blank user path is skipped.
  for (const std::string& candidate : {std::string("tarnwick.toml"), UserConfigPath()}) {
    if (base::TrimSpace(candidate).empty()) continue;
    if (declares(LoadForEdit(candidate), name)) return candidate;
  }
  return "";
}

std::expected<AuthClearResult, base::Error> ClearPluginAuthenticationInSource(
    std::string_view name) {
  std::string path = pluginTOMLSourcePath(name);
  // .mcp.json is consulted only when no TOML file declares the plugin.
  if (path.empty()) return clearMCPJSONAuthentication(".mcp.json", name);
  Config cfg = LoadForEdit(path);
  auto cleared = ClearPluginAuthentication(cfg, name);
  if (!cleared) return base::Fail(cleared.error());
  auto [entry, removed] = std::move(*cleared);
  // An unchanged file is not saved again.
  if (removed) {
    if (auto st = SaveTo(cfg, path); !st) return base::Fail(st.error());
  }
  return AuthClearResult{removed, path, std::move(entry)};
}

std::expected<AuthClearResult, base::Error> clearMCPJSONAuthentication(const std::string& path,
                                                                       std::string_view name) {
  auto text = readMCPJSONText(path, name);
  if (!text) return base::Fail(text.error());
  MCPJSONDocument doc;
  // A whole-file "null" becomes an empty document, which then fails as "no plugin".
  if (base::TrimSpace(*text) != "null") {
    auto parsed = parseMCPJSONDocument(*text);
    if (!parsed) return base::Fail(mcpFileError(path, parsed.error()));
    doc = std::move(*parsed);
  }
  auto found = doc.find("mcpServers");
  auto servers = found == doc.end() ? std::nullopt : objectMembers(found->second);
  if (!servers) return base::Fail(noPlugin(name));
  // The server is looked up by its exact member name.
  auto server = servers->find(std::string(name));
  if (server == servers->end()) return base::Fail(noPlugin(name));

  auto spec = decodeMCPServerSpecText(server->second);
  if (!spec) return base::Fail(serverError(path, name, spec.error()));
  mcpauth::ClearedAuth cleared = mcpauth::ClearAuthConfig(spec->Headers, spec->Env, spec->URL);
  // Nothing was removed, so nothing is written; the entry is built from the spec as decoded.
  if (!cleared.Changed)
    return AuthClearResult{false, path, pluginEntryFromMCPSpec(server->first, *spec)};

  // The server is rebuilt from its raw text so its other members keep their written form; it then
  // goes back into the servers object, which is re-encoded into the document before the whole
  // document is written.
  auto rewritten = rewriteServer(path, name, server->second, cleared);
  if (!rewritten) return base::Fail(rewritten.error());
  server->second = std::move(*rewritten);
  found->second = encodeMCPJSONObject(*servers);
  if (auto st = writeMCPJSON(path, doc); !st) return base::Fail(st.error());
  // The spec takes the cleared values only after the write succeeds, so the returned entry matches
  // the file.
  spec->Headers = std::move(cleared.Headers);
  spec->Env = std::move(cleared.Env);
  spec->URL = std::move(cleared.URL);
  return AuthClearResult{true, path, pluginEntryFromMCPSpec(server->first, *spec)};
}

}  // namespace tarnwick::config
