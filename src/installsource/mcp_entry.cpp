// MCP server entries as install actions: reading and validating .mcp.json manifests, the
// entries of remote endpoints, local executables and packages, and the risk of each.
#include "base/json.h"
#include "base/json_keys.h"
#include "base/text.h"
#include "config/accessors.h"
#include "config/plugin_cmdline.h"
#include "fileutil/read.h"
#include "installsource/install_source.h"
#include "tool/args.h"

namespace tarnwick::installsource {
namespace {

// A manifest is a small configuration file; anything larger is refused unread.
constexpr size_t kMaxManifestBytes = 4 * 1024 * 1024;

// Reads one member of a manifest server the way Go's decoder fills a record field.
class ServerReader {
 public:
  // Keeps only a reference to obj, so the object must outlive the reader; manifestEntry passes
  // either the caller's server value or a static empty object.
  explicit ServerReader(const nlohmann::json& obj) : obj_(obj) {}

  // An absent or null member yields "". A member of another type also yields "", but the first
  // such mismatch is recorded for err(), so callers read every field and check err() once at the
  // end.
  std::string text(std::string_view key) {
    const nlohmann::json* v = member(key);
    if (!v) return "";
    if (!v->is_string()) return mismatch(key, *v, "string"), "";
    return v->get<std::string>();
  }
  // A null item becomes an empty string. Any non-string item drops the whole list and records a
  // mismatch: ["a", null, "b"] gives {"a", "", "b"}, while ["a", 1] gives {} with an error naming
  // the field and type string.
  std::vector<std::string> texts(std::string_view key) {
    std::vector<std::string> out;
    const nlohmann::json* v = member(key);
    if (!v) return out;
    if (!v->is_array()) return mismatch(key, *v, "[]string"), out;
    for (const auto& item : *v) {
      if (item.is_null()) {
        out.emplace_back();
      } else if (!item.is_string()) {
        return mismatch(key, item, "string"), std::vector<std::string>{};
      } else {
        out.push_back(item.get<std::string>());
      }
    }
    return out;
  }
  // Follows the same rules as texts: a null value is stored as "", and a non-string value empties
  // the whole map and records a mismatch.
  StringMap map(std::string_view key) {
    StringMap out;
    const nlohmann::json* v = member(key);
    if (!v) return out;
    if (!v->is_object()) return mismatch(key, *v, "map[string]string"), out;
    for (const auto& [k, item] : v->items()) {
      if (item.is_null()) {
        out[k] = "";
      } else if (!item.is_string()) {
        return mismatch(key, item, "string"), StringMap{};
      } else {
        out[k] = item.get<std::string>();
      }
    }
    return out;
  }
  // Returns nullopt for an absent or null member, so an unset flag stays distinguishable from an
  // explicit false.
  std::optional<bool> flag(std::string_view key) {
    const nlohmann::json* v = member(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) return mismatch(key, *v, "bool"), std::nullopt;
    return v->get<bool>();
  }
  // Holds only the first mismatch seen; later reads still run but never overwrite it.
  const base::Error& err() const { return err_; }

 private:
  // An explicit JSON null counts as absent, so every reader treats {"url": null} like a missing
  // url.
  const nlohmann::json* member(std::string_view key) const {
    const nlohmann::json* v = base::FindField(obj_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  // The message uses Go's encoding/json wording, with the field name quoted by GoQuote.
  void mismatch(std::string_view key, const nlohmann::json& v, std::string_view want) {
    if (err_) return;
    err_ = base::NewError(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                      tool::jsonTypeName(v), base::GoQuote(key), want));
  }

  const nlohmann::json& obj_;
  base::Error err_;
};

// Only the normalized transports http and sse count as remote; an entry of any other type is
// treated as a local stdio server.
bool isRemote(const config::PluginEntry& e) {
  std::string t = normalizeTransport(e.Type);
  return t == "http" || t == "sse";
}

// One server of a manifest; its warnings join the manifest's.
std::expected<config::PluginEntry, base::Error> manifestEntry(const std::string& name,
                                                              const nlohmann::json& raw,
                                                              std::vector<std::string>& warnings) {
  // A null server value is read as this empty object, so it is not refused here; validation later
  // decides whether its empty fields are acceptable.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!raw.is_null() && !raw.is_object()) {
    return base::Fail(invalidManifest(
        fmt::format("could not parse .mcp.json: json: cannot unmarshal {} into an MCP server entry",
                    tool::jsonTypeName(raw))));
  }
  ServerReader r(raw.is_object() ? raw : kEmpty);
  // All fields are read before err() is checked, so only the first mismatched field is reported.
  std::string type = r.text("type");
  std::string command = r.text("command");
  std::vector<std::string> args = r.texts("args");
  StringMap env = r.map("env");
  std::string url = r.text("url");
  StringMap headers = r.map("headers");
  std::optional<bool> autoStart = r.flag("auto_start");
  std::string tierText = r.text("tier");
  if (r.err())
    return base::Fail(invalidManifest("could not parse .mcp.json: " + r.err().message()));

  // Accepts the transport in any letter case and with surrounding spaces; an empty type is allowed
  // and resolved below.
  std::string t = base::AsciiLower(base::TrimSpace(type));
  if (!t.empty() && t != "stdio" && t != "http" && t != "sse" && t != "streamable-http") {
    return base::Fail(invalidManifest(fmt::format("MCP server {} has unknown transport {}",
                                                  base::GoQuote(name), base::GoQuote(type))));
  }
  std::string transport = normalizeTransport(type);
  if (transport == "auto") transport = base::TrimSpace(url).empty() ? "stdio" : "http";
  auto [tier, known] = normalizeTier(tierText);
  // A blank tier falls back silently; only a non-blank unknown tier produces a warning.
  if (!known && !base::TrimSpace(tierText).empty()) {
    warnings.push_back(
        fmt::format("{}: tier {} is unknown; treating as lazy", name, base::GoQuote(tierText)));
  }
  config::PluginEntry e;
  e.Name = name;
  // stdio is stored as an empty Type.
  e.Type = transport == "stdio" ? "" : transport;
  e.Command = std::string(base::TrimSpace(command));
  e.Args = std::move(args);
  e.Env = cleanMap(env);
  e.URL = std::string(base::TrimSpace(url));
  e.Headers = cleanMap(headers);
  e.AutoStart = autoStart;
  e.Tier = tier;
  // Validation runs on the normalized entry, so a pasted command line is judged only after being
  // split into command and args.
  config::NormalizedPlugin n = config::NormalizePluginCommandLine(std::move(e));
  if (n.Split) {
    warnings.push_back(name + ": split a pasted MCP command line into command and args");
  }
  if (auto st = validateMCPEntry(n.Entry); !st) return base::Fail(st.error());
  return std::move(n.Entry);
}

// Builds the command line shown in the risk reason by joining with single spaces and no quoting:
// command "npx" with args {"-y", "pkg"} gives "npx -y pkg".
std::string joinCommandLine(const config::PluginEntry& e) {
  std::string line = e.Command;
  for (const auto& a : e.Args) line += " " + a;
  return line;
}

}  // namespace

// On failure the result has err set and no entries; warnings gathered before a failing server are
// kept.
mcpManifest parseMCPJSON(std::string_view bytes) {
  mcpManifest m;
  auto doc = base::ParseJson(bytes);
  if (!doc) {
    m.err = invalidManifest("could not parse .mcp.json: " + doc.error().message());
    return m;
  }
  // A top-level null passes this check and is then reported as having no mcpServers.
  if (!doc->is_null() && !doc->is_object()) {
    m.err =
        invalidManifest(fmt::format("could not parse .mcp.json: json: cannot unmarshal {} "
                                    "into the manifest object",
                                    tool::jsonTypeName(*doc)));
    return m;
  }
  const nlohmann::json* servers = doc->is_object() ? base::FindField(*doc, "mcpServers") : nullptr;
  if (servers && !servers->is_null() && !servers->is_object()) {
    m.err = invalidManifest(fmt::format(
        "could not parse .mcp.json: json: cannot unmarshal {} into field \"mcpServers\"",
        tool::jsonTypeName(*servers)));
    return m;
  }
  // A missing, null or empty mcpServers is reported as ErrNoManifest instead of as an invalid
  // manifest.
  if (!servers || servers->is_null() || servers->empty()) {
    m.err = newErr(ErrNoManifest(), ".mcp.json has no mcpServers");
    return m;
  }
  // The parser keeps object members in byte order of their keys.
  for (const auto& [name, raw] : servers->items()) {
    auto e = manifestEntry(name, raw, m.warnings);
    if (!e) {
      // Parsing is all or nothing: one bad server discards the entries accepted before it.
      m.entries.clear();
      m.err = e.error();
      return m;
    }
    m.entries.push_back(std::move(*e));
  }
  return m;
}

mcpManifest readMCPJSON(const std::string& path) {
  // Asks for one byte beyond the limit, so a file larger than the limit is detected by its size:
  // exactly 4194304 bytes passes, and 4194305 bytes is refused.
  auto content = fileutil::ReadRegularFile(path, kMaxManifestBytes + 1);
  if (!content) return {{}, {}, content.error()};
  if (content->Text.size() > kMaxManifestBytes) {
    return {{},
            {},
            base::NewError(fmt::format("read {}: file exceeds {} bytes", path, kMaxManifestBytes))};
  }
  return parseMCPJSON(content->Text);
}

// Requires a valid name, a known transport, and a url for remote servers or a command for all
// others. This check accepts only empty, stdio, http or sse, compared without regard to case or
// surrounding space.
base::Status validateMCPEntry(const config::PluginEntry& entry) {
  std::string_view name = base::TrimSpace(entry.Name);
  if (name.empty()) return base::Fail(invalidManifest("MCP server name is required"));
  if (!config::IsValidSkillName(name)) {
    return base::Fail(invalidManifest(fmt::format(
        "MCP server name {} is invalid; use letters, digits, '.', '_', or '-', starting with a "
        "letter or digit, up to 64 characters",
        base::GoQuote(entry.Name))));
  }
  std::string t = base::AsciiLower(base::TrimSpace(entry.Type));
  if (!t.empty() && t != "stdio" && t != "http" && t != "sse") {
    return base::Fail(
        invalidManifest(fmt::format("MCP server {} has unknown transport {}",
                                    base::GoQuote(entry.Name), base::GoQuote(entry.Type))));
  }
  // Any entry that is not remote, including one with an empty Type, must have a command.
  if (isRemote(entry)) {
    if (base::TrimSpace(entry.URL).empty()) {
      return base::Fail(invalidManifest(
          fmt::format("MCP server {} is remote but has no url", base::GoQuote(entry.Name))));
    }
  } else if (base::TrimSpace(entry.Command).empty()) {
    return base::Fail(invalidManifest(
        fmt::format("MCP server {} is stdio but has no command", base::GoQuote(entry.Name))));
  }
  return {};
}

// Appends to the reasons it is given and returns them with a level. An eager tier is always high;
// otherwise a local command or an auth-looking header makes it high, and everything else is
// medium. For example, a remote http server with an Authorization header and a lazy tier is high,
// with one "sends auth headers" reason.
std::pair<std::string, std::vector<std::string>> mcpActionRisk(std::vector<std::string> reasons,
                                                               const config::PluginEntry& entry) {
  // A server reached over standard input/output is a program started on this machine.
  bool local = !isRemote(entry);
  if (local) reasons.push_back("runs a local command: " + joinCommandLine(entry));
  bool sendsAuth = false;
  // A header counts as auth if its key is authorization in any case or its lowercased value
  // contains "bearer" or "token". Each matching header adds its own reason.
  for (const auto& [key, value] : entry.Headers) {
    std::string v = base::ToLower(value);
    if (base::AsciiLower(key) == "authorization" || v.find("bearer") != std::string::npos ||
        v.find("token") != std::string::npos) {
      reasons.push_back("sends auth headers to " + entry.URL);
      sendsAuth = true;
    }
  }
  // eager returns high whatever else was found.
  if (entry.Tier == "eager") {
    reasons.push_back("tier=eager blocks startup until the handshake completes");
    return {"high", std::move(reasons)};
  }
  return {local || sendsAuth ? "high" : "medium", std::move(reasons)};
}

action installSourceTool::mcpEntryAction(const std::string& source, const request& req,
                                         config::PluginEntry entry) const {
  // The entry is normalized again here because entries built from request fields have not passed
  // through manifestEntry.
  config::NormalizedPlugin n = config::NormalizePluginCommandLine(std::move(entry));
  config::PluginEntry& e = n.Entry;
  // The tier text comes from firstNonEmpty over the request's tier and then the entry's own tier.
  std::string tierText = firstNonEmpty({req.Tier, e.Tier});
  auto [tier, known] = normalizeTier(tierText);
  e.Tier = tier;

  action a;
  a.Kind = "mcp";
  a.Action = "install_mcp_server";
  a.Name = e.Name;
  a.Source = source;
  a.ConfigPath = configPath(req.Scope);
  a.Scope = req.Scope;
  std::string t = normalizeTransport(e.Type);
  // Any transport other than sse or http is shown as stdio.
  a.Transport = t == "sse" || t == "http" ? t : "stdio";
  a.URL = e.URL;
  a.Command = e.Command;
  a.Args = e.Args;
  a.Env = e.Env;
  a.Headers = e.Headers;

  std::vector<std::string> notes;
  if (!known && !tierText.empty()) {
    notes.push_back(fmt::format("tier {} is unknown; treating as lazy", base::GoQuote(tierText)));
  }
  if (n.Split) notes.push_back("split a pasted MCP command line into command and args");
  // The normalization notes become the first risk reasons, ahead of those added by mcpActionRisk.
  std::tie(a.RiskLevel, a.RiskReasons) = mcpActionRisk(std::move(notes), e);
  // The entry is moved in only after the risk has been computed from it.
  a.entry = std::move(e);
  return a;
}

action installSourceTool::remoteMCPAction(const std::string& url, const request& req) const {
  std::string transport = req.Transport;
  if (transport.empty() || transport == "auto") {
    transport = base::AsciiLower(url).find("sse") != std::string::npos ? "sse" : "http";
  }
  config::PluginEntry e;
  e.Name = std::string(base::TrimSpace(req.Name));
  if (e.Name.empty()) e.Name = mcpNameFromURL(url);
  e.Type = transport;
  e.URL = url;
  e.Headers = cleanMap(req.Headers);
  e.Tier = req.Tier;
  return mcpEntryAction(url, req, std::move(e));
}

action installSourceTool::localExecutableMCPAction(const std::string& path,
                                                   const request& req) const {
  config::PluginEntry e;
  e.Name = std::string(base::TrimSpace(req.Name));
  if (e.Name.empty()) {
    // When no name is given, it is taken from the file's base name, cut at either '/' or '\\',
    // with extensionOf's suffix removed. For example, "/opt/tools/srv.py" becomes "srv" before
    // sanitizeName.
    std::string_view base = path;
    if (size_t sep = base.find_last_of("/\\"); sep != std::string_view::npos) {
      base.remove_prefix(sep + 1);
    }
    base.remove_suffix(extensionOf(base).size());
    e.Name = sanitizeName(base);
  }
  std::string command(base::TrimSpace(req.Command));
  // A request command replaces the path as the program to launch; the path is still recorded as
  // the action's source.
  e.Command = command.empty() ? path : command;
  e.Args = req.Args;
  e.Env = cleanMap(req.Env);
  e.Tier = req.Tier;
  return mcpEntryAction(path, req, std::move(e));
}

action installSourceTool::packageMCPAction(const request& req) const {
  const std::string& s = req.Source;
  config::PluginEntry e;
  e.Name = std::string(base::TrimSpace(req.Name));
  // A leading '@' is dropped before sanitizing, so "@scope/pkg" is sanitized from "scope/pkg".
  if (e.Name.empty()) e.Name = sanitizeName(s.starts_with('@') ? s.substr(1) : s);
  std::string command(base::TrimSpace(req.Command));
  // req.Args are used only together with an explicit command; without one the package is launched
  // as "npx -y <source>", and any request args are ignored.
  if (!command.empty()) {
    e.Command = command;
    e.Args = req.Args;
  } else {
    e.Command = "npx";
    e.Args = {"-y", s};
  }
  e.Env = cleanMap(req.Env);
  e.Tier = req.Tier;
  return mcpEntryAction(s, req, std::move(e));
}

}  // namespace tarnwick::installsource
