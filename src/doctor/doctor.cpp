/*
 * Builds the diagnostic Report and the helpers that strip identifying detail from it. Collect
 * takes or loads a Config, fills the platform fields, lets fillFromConfig turn each config section
 * into a small report struct, then counts saved sessions. Paths go through redactHome as they are
 * stored. Warning and error text is redacted last with redactHomeInText, since such messages can
 * quote a path anywhere. Providers report only whether APIKey() is non-empty, never its value.
 */
#include "doctor/doctor.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "agent/branch.h"
#include "base/json.h"
#include "base/text.h"
#include "codegraph/launcher.h"
#include "config/load.h"
#include "config/paths.h"
#include "fileutil/replace.h"
#include "netclient/netclient.h"
#include "netclient/url.h"
#include "sandbox/sandbox.h"

namespace tarnwick::doctor {

namespace {

// Trailing slashes are dropped so redactHomeFor can test the character right after home for '/'; a
// bare "/" is kept, and "/home/u//" becomes "/home/u".
std::string trimmedHome() {
  std::string home = config::HomeDir();
  while (home.size() > 1 && home.ends_with('/')) home.pop_back();
  return home;
}

std::string workingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // An unreadable working directory yields an empty string, which the report then omits.
  return ec ? std::string() : cwd.string();
}

std::string machine() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return archName(u.machine);
}

ProviderReport providerReport(const config::ProviderEntry& p, std::string_view defaultModel) {
  ProviderReport r;
  r.Name = p.Name;
  r.Kind = p.Kind;
  r.BaseURLHost = hostOnly(p.BaseURL);
  r.Model = p.Model;
  r.Models = p.Models;
  // A provider with one Model and no Models list still reports a one-element list.
  if (r.Models.empty() && !p.Model.empty()) r.Models = {p.Model};
  r.APIKeyEnv = p.APIKeyEnv;
  r.KeyPresent = !p.APIKey().empty();
  r.IsDefault = p.Name == defaultModel;
  r.ContextWindow = p.ContextWindow;
  return r;
}

PluginReport pluginReport(const config::PluginEntry& p) {
  // Transport falls back to "stdio" and AutoStart to true when the entry leaves them unset.
  return PluginReport{p.Name, p.Type.empty() ? "stdio" : p.Type, p.AutoStart.value_or(true),
                      pluginTarget(p)};
}

CodegraphReport codegraphReport(const config::CodegraphConfig& c) {
  CodegraphReport r;
  r.Enabled = c.Enabled;
  r.AutoInstall = c.AutoInstall;
  r.Version = std::string(codegraph::kVersion);
  r.CacheDir = redactHome(codegraph::CacheDir());
  std::string path = codegraph::Resolve(c.Path);
  r.Resolved = !path.empty();
  r.Path = redactHome(path);
  return r;
}

void fillFromConfig(Report& r, const config::Config& cfg) {
  r.Config.DefaultModel = cfg.DefaultModel;
  for (const auto& p : cfg.Providers) r.Providers.push_back(providerReport(p, cfg.DefaultModel));
  for (const auto& p : cfg.Plugins) r.Plugins.push_back(pluginReport(p));
  r.Codegraph = codegraphReport(cfg.Codegraph);
  // Only the counts of LSP servers and permission rules reach the report, not the entries
  // themselves.
  r.LSP = {cfg.LSP.Enabled, static_cast<int64_t>(cfg.LSP.Servers.size())};
  r.Sandbox = {cfg.BashMode(), cfg.Sandbox.Network, redactHomeAll(cfg.WriteRootsForRoot(".")),
               sandbox::Available()};
  // NoProxy records only whether the no-proxy setting is non-blank, not its contents.
  r.Network = {netclient::NormalizeMode(cfg.Network.ProxyMode),
               netclient::Summary(cfg.NetworkProxySpec()),
               !base::TrimSpace(cfg.Network.NoProxy).empty()};
  const auto& pm = cfg.Permissions;
  r.Permission = {pm.Mode, static_cast<int64_t>(pm.Allow.size()),
                  static_cast<int64_t>(pm.Ask.size()), static_cast<int64_t>(pm.Deny.size())};
}

bool endsHomeAt(std::string_view text, size_t end) {
  // Text that ends right after home counts as a boundary. Otherwise the next character must be
  // '/', ':', a blank or a quote, so "/home/ann" inside "/home/anna" is left alone.
  if (end == text.size()) return true;
  const char c = text[end];
  return c == '/' || c == ':' || c == ' ' || c == '"' || c == '\'';
}

}  // namespace

std::string archName(std::string_view m) {
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return std::string(m);
}

std::string redactHomeFor(std::string_view path, std::string_view home) {
  if (path.empty() || home.empty()) return std::string(path);
  if (path == home) return "~";
  // A home of "/" is kept out of prefix matching, since every absolute path would then gain "~".
  // The separator check keeps "/home/u2" intact for home "/home/u", while "/home/u/src" becomes
  // "~/src".
  if (home != "/" && path.starts_with(home) && path.size() > home.size() &&
      path[home.size()] == '/') {
    return "~" + std::string(path.substr(home.size()));
  }
  return std::string(path);
}

std::string redactHome(std::string_view path) { return redactHomeFor(path, trimmedHome()); }

std::vector<std::string> redactHomeAll(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(redactHome(p));
  return out;
}

std::string redactHomeInText(std::string_view text, std::string_view home) {
  if (home.empty() || home == "/") return std::string(text);
  std::string out;
  size_t at = 0;
  while (true) {
    size_t found = text.find(home, at);
    if (found == std::string_view::npos) break;
    const size_t end = found + home.size();
    out.append(text.substr(at, found - at));
    out.append(endsHomeAt(text, end) ? std::string_view("~") : home);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

std::string hostOnly(std::string_view url) {
  auto u = netclient::ParseUrl(url);
  if (!u) return "";
  std::string host = u->Hostname();
  if (host.empty()) return "";
  if (std::string port = u->Port(); !port.empty()) host += ":" + port;
  return host;
}

std::string pluginTarget(const config::PluginEntry& p) {
  if (!p.URL.empty()) return hostOnly(p.URL);
  if (p.Command.empty()) return "";
  std::string_view cmd = p.Command;
  while (cmd.size() > 1 && cmd.ends_with('/')) cmd.remove_suffix(1);
  const size_t slash = cmd.rfind('/');
  return std::string(slash == std::string_view::npos ? cmd : cmd.substr(slash + 1));
}

SessionsReport collectSessions(const std::string& dir) {
  SessionsReport r;
  if (dir.empty()) return r;
  r.Dir = dir;
  if (auto list = agent::ListSessions(dir)) {
    r.Count = static_cast<int64_t>(list->size());
  } else {
    r.Error = list.error().message();
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  // The byte total comes from a separate recursive walk that adds the size of each non-directory
  // entry named "*.jsonl". A walk error ends the loop.
  for (; !ec && it != end; it.increment(ec)) {
    const bool folder = it->is_directory(ec);
    ec.clear();  // an entry that cannot be examined is skipped
    if (folder || !it->path().filename().string().ends_with(".jsonl")) continue;
    struct stat st {};
    // lstat measures a symbolic link itself, not its target. An entry that fails lstat adds
    // nothing.
    if (::lstat(it->path().c_str(), &st) == 0) r.Bytes += static_cast<int64_t>(st.st_size);
  }
  // A missing session directory is not reported. Any other walk error replaces an earlier listing
  // error.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    const std::string where = it == end ? dir : it->path().string();
    r.Error = fileutil::PathError("open", where, ec.value()).message();
  }
  return r;
}

Report Collect(std::string_view version, const config::Config* given) {
  Report r;
  r.Version = std::string(version);
  r.OS = "linux";
  r.Arch = machine();
  r.CWD = redactHome(workingDirectory());
  // loaded keeps a config loaded by this call alive while given points into it.
  std::optional<config::Config> loaded;
  if (!given) {
    if (auto cfg = config::LoadForRoot(".")) {
      loaded = std::move(*cfg);
    } else {
      r.Warnings.push_back(cfg.error().message());
      loaded = config::Default();
    }
    given = &*loaded;
  }
  if (std::string held = config::HeldBackNotice(*given); !held.empty()) {
    r.Warnings.push_back(std::move(held));
  }
  r.Config.SourcePath = redactHome(config::SourcePathForRoot("."));
  r.Config.UserPath = redactHome(config::UserConfigPath());
  fillFromConfig(r, *given);
  r.Sessions = collectSessions(config::SessionDir());
  const std::string home = trimmedHome();
  // The sessions directory is redacted only after collectSessions has run, because that call needs
  // the real path.
  r.Sessions.Dir = redactHome(r.Sessions.Dir);
  r.Sessions.Error = redactHomeInText(r.Sessions.Error, home);
  for (auto& w : r.Warnings) w = redactHomeInText(w, home);
  return r;
}

}  // namespace tarnwick::doctor
