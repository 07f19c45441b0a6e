/*
 * Turns a Report into its two printed forms. RenderText appends fixed sections in order (header,
 * servers, tools, safety), each writing label-aligned lines into one string. RenderJSON drives a
 * base::JsonWriter through the same data in a fixed key order, then reindents the result. In the
 * JSON, optString and optStrings drop a key whose value is empty, providers becomes null when
 * there are none, and plugins is left out entirely.
 */
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "doctor/doctor.h"

namespace tarnwick::doctor {

namespace {

// Booleans print as the words "true" and "false", matching the JSON spelling.
const char* yesNo(bool b) { return b ? "true" : "false"; }

std::string orText(const std::string& s, std::string_view fallback) {
  // A whitespace-only value counts as missing and gets the fallback; any other value is printed
  // untrimmed.
  return base::TrimSpace(s).empty() ? std::string(fallback) : s;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    // Separators go only between items, so an empty list gives an empty string.
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

void header(std::string& out, const Report& r) {
  out += fmt::format("tarnwick {} doctor\n", r.Version);
  out += fmt::format("  system       {}/{}\n", r.OS, r.Arch);
  // The cwd line is skipped when the working directory could not be read.
  if (!r.CWD.empty()) out += fmt::format("  cwd          {}\n", r.CWD);
  out +=
      fmt::format("  config       {}\n", orText(r.Config.SourcePath, "not found - using defaults"));
  out += fmt::format("  user config  {}\n", orText(r.Config.UserPath, "unavailable"));
  out += fmt::format("  model        {}\n", orText(r.Config.DefaultModel, "(none)"));
  for (const auto& w : r.Warnings) out += fmt::format("  warning: {}\n", w);
}

void servers(std::string& out, const Report& r) {
  out += "\nproviders\n";
  for (const auto& p : r.Providers) {
    // Columns are padded to 16, 8 and 24 characters. Longer values are not cut, so they push later
    // columns right. A default provider with its key set ends with "key:present default".
    out += fmt::format("  {:<16} {:<8} {:<24} key:{}{}\n", p.Name, p.Kind,
                       orText(p.BaseURLHost, "(no host)"), p.KeyPresent ? "present" : "missing",
                       p.IsDefault ? " default" : "");
  }
  out += "\nplugins\n";
  for (const auto& p : r.Plugins) {
    out += fmt::format("  {:<16} {:<8} {}\n", p.Name, p.Transport, orText(p.Target, "(redacted)"));
  }
  // Only the plugins section says "none configured"; an empty providers section is just its
  // heading.
  if (r.Plugins.empty()) out += "  none configured\n";
}

void tools(std::string& out, const Report& r) {
  out += "\ncodegraph\n";
  out += fmt::format("  enabled      {}\n", yesNo(r.Codegraph.Enabled));
  out += fmt::format("  auto_install {}\n", yesNo(r.Codegraph.AutoInstall));
  out += fmt::format("  version      {}\n", r.Codegraph.Version);
  // This line prints "resolved" or "missing" rather than true or false.
  out += fmt::format("  resolved     {}\n", r.Codegraph.Resolved ? "resolved" : "missing");
  out += "\nlsp\n";
  out += fmt::format("  enabled      {}\n", yesNo(r.LSP.Enabled));
  out += fmt::format("  servers      {} configured overrides\n", r.LSP.Servers);
  out += "\nsessions\n";
  out += fmt::format("  dir          {}\n", orText(r.Sessions.Dir, "unavailable"));
  out += fmt::format("  saved        {}\n", r.Sessions.Count);
  out += fmt::format("  bytes        {}\n", r.Sessions.Bytes);
  // A session listing or walk error is shown as an extra warning line.
  if (!r.Sessions.Error.empty()) out += fmt::format("  warning      {}\n", r.Sessions.Error);
}

void safety(std::string& out, const Report& r) {
  out += "\nsandbox\n";
  std::string bash = r.Sandbox.Bash;
  // When the bash mode is "enforce" but this host has no OS sandbox, the line says so, since the
  // mode alone would suggest confinement.
  if (bash == "enforce" && !r.Sandbox.Available) {
    bash += " (inactive: no OS sandbox on this host — bash runs unconfined)";
  }
  out += fmt::format("  bash         {}\n", bash);
  out += fmt::format("  network      {}\n", yesNo(r.Sandbox.Network));
  out += fmt::format("  write_roots  {}\n", joined(r.Sandbox.WriteRoots, ", "));
  out += "\nnetwork\n";
  out += fmt::format("  proxy_mode   {}\n", r.Network.ProxyMode);
  out += fmt::format("  proxy        {}\n", r.Network.Proxy);
  out += fmt::format("  no_proxy     {}\n", yesNo(r.Network.NoProxy));
  out += "\npermissions\n";
  out += fmt::format("  mode         {}\n", orText(r.Permission.Mode, "ask"));
  out += fmt::format("  rules        allow:{} ask:{} deny:{}\n", r.Permission.AllowRules,
                     r.Permission.AskRules, r.Permission.DenyRules);
}

// Members whose JSON key is left out when the value is empty.
void optString(base::JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

void strings(base::JsonWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

void optStrings(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  // An empty list leaves out both the key and the array.
  if (v.empty()) return;
  w.Key(key);
  strings(w, v);
}

void provider(base::JsonWriter& w, const ProviderReport& p) {
  w.BeginObject().Key("name").String(p.Name).Key("kind").String(p.Kind);
  optString(w, "base_url_host", p.BaseURLHost);
  optString(w, "model", p.Model);
  optStrings(w, "models", p.Models);
  optString(w, "api_key_env", p.APIKeyEnv);
  w.Key("key_present").Bool(p.KeyPresent).Key("is_default").Bool(p.IsDefault);
  if (p.ContextWindow != 0) w.Key("context_window").Int(p.ContextWindow);
  w.EndObject();
}

void plugin(base::JsonWriter& w, const PluginReport& p) {
  w.BeginObject().Key("name").String(p.Name).Key("transport").String(p.Transport);
  w.Key("auto_start").Bool(p.AutoStart);
  optString(w, "target", p.Target);
  w.EndObject();
}

void lists(base::JsonWriter& w, const Report& r) {
  w.Key("providers");
  // Providers is written as null when empty, unlike plugins, whose key is simply left out.
  if (r.Providers.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : r.Providers) provider(w, p);
    w.EndArray();
  }
  if (!r.Plugins.empty()) {
    w.Key("plugins").BeginArray();
    for (const auto& p : r.Plugins) plugin(w, p);
    w.EndArray();
  }
}

void parts(base::JsonWriter& w, const Report& r) {
  const auto& c = r.Codegraph;
  // Each section is one nested object. Optional paths and errors appear only when set, while
  // counts and booleans are always written, even when zero.
  w.Key("codegraph").BeginObject().Key("enabled").Bool(c.Enabled);
  w.Key("auto_install").Bool(c.AutoInstall).Key("version").String(c.Version);
  optString(w, "cache_dir", c.CacheDir);
  w.Key("resolved").Bool(c.Resolved);
  optString(w, "path", c.Path);
  w.EndObject();
  w.Key("lsp").BeginObject().Key("enabled").Bool(r.LSP.Enabled);
  // LSP reports only the number of configured server overrides.
  w.Key("servers").Int(r.LSP.Servers).EndObject();
  const auto& s = r.Sessions;
  w.Key("sessions").BeginObject();
  optString(w, "dir", s.Dir);
  w.Key("count").Int(s.Count).Key("bytes").Int(s.Bytes);
  optString(w, "error", s.Error);
  w.EndObject();
  w.Key("sandbox").BeginObject().Key("bash").String(r.Sandbox.Bash);
  w.Key("network").Bool(r.Sandbox.Network);
  optStrings(w, "write_roots", r.Sandbox.WriteRoots);
  w.Key("available").Bool(r.Sandbox.Available).EndObject();
  w.Key("network").BeginObject().Key("proxy_mode").String(r.Network.ProxyMode);
  w.Key("proxy").String(r.Network.Proxy).Key("no_proxy").Bool(r.Network.NoProxy).EndObject();
  const auto& p = r.Permission;
  w.Key("permission").BeginObject().Key("mode").String(p.Mode);
  w.Key("allow_rules").Int(p.AllowRules).Key("ask_rules").Int(p.AskRules);
  w.Key("deny_rules").Int(p.DenyRules).EndObject();
}

}  // namespace

std::string RenderText(const Report& r) {
  std::string out;
  header(out, r);
  servers(out, r);
  tools(out, r);
  safety(out, r);
  return out;
}

std::string RenderJSON(const Report& r) {
  base::JsonWriter w;
  // Top-level keys come in a fixed order: version, os, arch, cwd, config, providers, plugins, the
  // part sections, then warnings.
  w.BeginObject().Key("version").String(r.Version).Key("os").String(r.OS);
  w.Key("arch").String(r.Arch);
  optString(w, "cwd", r.CWD);
  w.Key("config").BeginObject();
  optString(w, "source_path", r.Config.SourcePath);
  optString(w, "user_path", r.Config.UserPath);
  w.Key("default_model").String(r.Config.DefaultModel).EndObject();
  lists(w, r);
  parts(w, r);
  optStrings(w, "warnings", r.Warnings);
  w.EndObject();
  // The writer's compact output is reindented with two spaces and given a final newline.
  return base::JsonIndent(w.str(), "  ") + "\n";
}

}  // namespace tarnwick::doctor
