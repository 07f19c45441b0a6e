/*
 * Reads the legacy JSON file with a size bound and decodes its fields through jsonfields, stopping
 * at the first failing field. loadLegacyMCP turns its MCP declarations into PluginEntry values:
 * the named "mcpServers" records through decodeMCPServerSpec and specsToEntries, then the compact
 * "mcp" texts through parseLegacyMCPSpec. Any read or decode failure there yields no servers at
 * all.
 */
#include "config/legacy_json.h"

#include <re2/re2.h>

#include <set>

#include "base/json.h"
#include "base/text.h"
#include "config/json_fields.h"
#include "config/mcp_json.h"
#include "config/plugin_cmdline.h"
#include "fileutil/read.h"

namespace tarnwick::config {

namespace {

// 16 MiB; a larger file is refused rather than decoded in part.
constexpr size_t kMaxLegacyBytes = 16 << 20;

const RE2& namedSpecPattern() {
  // "db=npx server" splits into name "db" and rest "npx server"; "./run --x=1" does not match,
  // because '.' cannot start a name, so the whole text stays the value.
  static const RE2 re(R"(([A-Za-z_][A-Za-z0-9_-]*)=(.*))", RE2::Quiet);
  return re;
}

// Only the prefix is lowered, so lowerPrefix must already be lowercase.
bool hasPrefixFold(std::string_view s, std::string_view lowerPrefix) {
  return s.size() >= lowerPrefix.size() &&
         base::AsciiLower(s.substr(0, lowerPrefix.size())) == lowerPrefix;
}

base::Status decodeEnvByName(const nlohmann::json& doc, std::map<std::string, StringMap>& out) {
  auto objects = jsonfields::ObjectMap(doc, "mcpEnv");
  if (!objects) return base::Fail(objects.error());
  for (const auto& [name, v] : *objects) {
    // Each entry is wrapped as {"env": v} so that StringMap's type checks and messages apply to
    // it; a null entry arrives as an empty object and gives an empty map.
    nlohmann::json holder = {{"env", v}};
    StringMap env;
    if (auto st = jsonfields::StringMap(holder, "env", env); !st) return st;
    out.insert_or_assign(name, std::move(env));
  }
  return {};
}

}  // namespace

std::expected<std::string, base::Error> readLegacyConfigText(const std::string& path) {
  auto file = fileutil::ReadRegularFile(path, kMaxLegacyBytes);
  if (!file) return base::Fail(file.error());
  if (file->Truncated) return base::Fail(base::NewError("legacy config: file too large"));
  return std::move(file->Text);
}

std::expected<legacyConfig, base::Error> readLegacyConfig(const std::string& path) {
  auto text = readLegacyConfigText(path);
  if (!text) return base::Fail(text.error());
  return decodeLegacyConfig(*text);
}

std::expected<legacyConfig, base::Error> decodeLegacyConfig(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return base::Fail(doc.error());
  legacyConfig c;
  // Each step runs only while st holds no error, so the first failing field is the one reported.
  base::Status st = jsonfields::Object(*doc, "legacy config");
  if (st) st = jsonfields::String(*doc, "apiKey", c.APIKey);
  if (st) st = jsonfields::String(*doc, "baseUrl", c.BaseURL);
  if (st) st = jsonfields::String(*doc, "lang", c.Lang);
  if (st) st = jsonfields::StringList(*doc, "mcp", c.MCP);
  if (st) {
    auto servers = jsonfields::ObjectMap(*doc, "mcpServers");
    if (servers)
      c.MCPServers = std::move(*servers);
    else
      st = base::Fail(servers.error());
  }
  if (st) st = decodeEnvByName(*doc, c.MCPEnv);
  if (st) st = jsonfields::StringList(*doc, "mcpDisabled", c.MCPDisabled);
  if (!st) return base::Fail(st.error());
  return c;
}

std::string anonymousMCPName(size_t position) { return "mcp-" + std::to_string(position + 1); }

std::optional<PluginEntry> parseLegacyMCPSpec(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  PluginEntry e;
  std::string value(trimmed);
  std::string name, rest;
  if (RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), namedSpecPattern(), &name,
                     &rest)) {
    e.Name = name;
    value = std::string(base::TrimSpace(rest));
  }
  if (value.empty()) return std::nullopt;
  if (hasPrefixFold(value, "streamable+http://") || hasPrefixFold(value, "streamable+https://")) {
    e.Type = "http";
    e.URL = value.substr(11);
  } else if (hasPrefixFold(value, "http://") || hasPrefixFold(value, "https://")) {
    e.Type = "sse";
    e.URL = value;
  } else {
    auto words = splitPluginCommandLine(value);
    // Nothing when the line has an open quote or splits into no words.
    if (!words || words->empty()) return std::nullopt;
    e.Command = (*words)[0];
    e.Args.assign(words->begin() + 1, words->end());
  }
  return e;
}

std::vector<PluginEntry> loadLegacyMCP(const std::string& path) {
  if (path.empty()) return {};
  auto legacy = readLegacyConfig(path);
  if (!legacy) return {};
  mcpServerSpecs specs;
  for (const auto& [name, v] : legacy->MCPServers) {
    auto spec = decodeMCPServerSpec(v);
    // One undecodable named server drops every legacy server, the compact texts included.
    if (!spec) return {};
    specs.insert_or_assign(name, std::move(*spec));
  }
  std::set<std::string> disabled(legacy->MCPDisabled.begin(), legacy->MCPDisabled.end());
  std::vector<PluginEntry> out = specsToEntries(specs, disabled);
  std::set<std::string> seen;
  for (const PluginEntry& p : out) seen.insert(p.Name);
  for (size_t i = 0; i < legacy->MCP.size(); ++i) {
    auto e = parseLegacyMCPSpec(legacy->MCP[i]);
    // Names are assigned after the disabled check, so listing "mcp-2" in mcpDisabled does not skip
    // an anonymous text.
    if (!e || disabled.contains(e->Name)) continue;
    if (e->Name.empty()) {
      // The position counts rejected texts too: with ["", "npx a"] the second becomes "mcp-2".
      e->Name = anonymousMCPName(i);
    } else if (!e->Command.empty()) {
      // mcpEnv applies only to named command entries; URL servers and anonymous texts get none.
      if (auto env = legacy->MCPEnv.find(e->Name); env != legacy->MCPEnv.end())
        e->Env = env->second;
    }
    // A compact text whose name matches a named server or an earlier text is dropped, so the first
    // one wins.
    if (!seen.insert(e->Name).second) continue;
    out.push_back(NormalizePluginCommandLine(std::move(*e)).Entry);
  }
  return out;
}

}  // namespace tarnwick::config
