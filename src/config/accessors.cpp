// Readers of the record: values are kept as the user wrote them and normalised here, so
// that an unrecognised value falls back to its default instead of failing.
#include "config/accessors.h"

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <system_error>

#include "base/env.h"
#include "base/text.h"
#include "config/config.h"
#include "netclient/url.h"

namespace tarnwick::config {

namespace {

// The palette names normalizeThemeStyle accepts; the input is trimmed and lower-cased first, so "
// Amber " matches "amber".
constexpr std::array<std::string_view, 12> kThemeStyles = {
    "amber",   "ember",    "linen",    "slate",    "aurora",    "carbon",
    "glacier", "graphite", "midnight", "nocturne", "porcelain", "sandstone",
};

// Exact comparison; callers normalise the text before calling.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

// ASCII only, so any non-ASCII byte fails; the first character must be a letter or digit, and only
// later ones may be ".", "_" or "-".
bool isSkillNameChar(char c, bool first) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '.' || c == '_' || c == '-'));
}

/// Each entry with ${VAR} references expanded, blank expansions left out, kept untrimmed.
std::vector<std::string> expandedPaths(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    std::string expanded = ExpandVars(e);
    if (!base::TrimSpace(expanded).empty()) out.push_back(std::move(expanded));
  }
  return out;
}

std::string workingDirectory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // Falls back to "." when the current directory cannot be read, so WriteRootsForRoot still yields
  // a first root.
  return ec ? std::string(".") : cwd.string();
}

/// The configured port, or -1 (never a valid port) when it does not fit an int, so that a
/// huge value is refused rather than wrapped into a valid one.
int proxyPort(int64_t port) {
  return port < INT_MIN || port > INT_MAX ? -1 : static_cast<int>(port);
}

}  // namespace

std::string normalizeLower(std::string_view text) { return base::ToLower(base::TrimSpace(text)); }

// For example "  SLATE" gives "slate", while "coral" or an empty value gives "".
std::string normalizeThemeStyle(std::string_view style) {
  std::string s = normalizeLower(style);
  return std::find(kThemeStyles.begin(), kThemeStyles.end(), s) != kThemeStyles.end()
             ? s
             : std::string();
}

// Anything else, including an empty value, is "background".
std::string normalizeCloseBehavior(std::string_view behavior) {
  return oneOf(normalizeLower(behavior), {"exit", "quit"}) ? "quit" : "background";
}

bool IsValidSkillName(std::string_view name) {
  // The 64 limit counts bytes of the name as given, without trimming.
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!isSkillNameChar(name[i], i == 0)) return false;
  }
  return true;
}

std::string SkillNameKey(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  // Validity is tested on the trimmed name, so " Foo " has key "foo" even though
  // IsValidSkillName(" Foo ") is false.
  return IsValidSkillName(trimmed) ? base::AsciiLower(trimmed) : std::string();
}

// For example "EAGER" gives "eager", "" gives "background", and "manual" gives "lazy".
std::string resolvedMCPTier(std::string_view tier) {
  std::string t = normalizeLower(tier);
  if (t == "eager") return t;
  if (t.empty() || t == "background") return "background";
  return "lazy";
}

std::string PluginEntry::ResolvedTier() const { return resolvedMCPTier(Tier); }
// An unset AutoStart means the plugin starts.
bool PluginEntry::ShouldAutoStart() const { return AutoStart.value_or(true); }
bool CodegraphConfig::ShouldAutoStart() const { return Enabled; }

std::string ProviderEntry::APIKey() const {
  // The key is read from the named environment variable on each call; Configured is true only
  // while that variable holds a non-empty value.
  return APIKeyEnv.empty() ? std::string() : base::env::Get(APIKeyEnv);
}
bool ProviderEntry::Configured() const { return !APIKey().empty(); }

// Anything other than "dark" or "light", including empty, is "auto".
std::string Config::UITheme() const {
  std::string t = normalizeLower(UI.Theme);
  return oneOf(t, {"dark", "light"}) ? t : "auto";
}

std::string Config::UIThemeStyle() const { return normalizeThemeStyle(UI.ThemeStyle); }

std::string Config::UIShortcutLayout() const {
  // The four spellings all map to "desktop"; everything else, including empty, is "classic".
  return oneOf(normalizeLower(UI.ShortcutLayout), {"desktop", "dual", "dual-axis", "dual_axis"})
             ? "desktop"
             : "classic";
}

std::string Config::DesktopLanguage() const {
  std::string l = normalizeLower(Desktop.Language);
  // Empty means no supported language was chosen.
  return oneOf(l, {"en", "zh"}) ? l : std::string();
}

std::string Config::DesktopTheme() const {
  std::string t = normalizeLower(Desktop.Theme);
  // The default here is "light", unlike UITheme, whose default is "auto".
  return oneOf(t, {"auto", "dark"}) ? t : "light";
}

std::string Config::DesktopThemeStyle() const { return normalizeThemeStyle(Desktop.ThemeStyle); }

std::string Config::DesktopCloseBehavior() const {
  // The desktop setting wins only when non-blank; otherwise the UI one is used, and when both are
  // blank the result is "background".
  bool desktopSet = !base::TrimSpace(Desktop.CloseBehavior).empty();
  return normalizeCloseBehavior(desktopSet ? Desktop.CloseBehavior : UI.CloseBehavior);
}

bool Config::DesktopCheckUpdates() const { return Desktop.CheckUpdates.value_or(true); }
bool Config::DesktopTelemetry() const { return Desktop.Telemetry.value_or(true); }
bool Config::DesktopMetrics() const { return Desktop.Metrics.value_or(false); }

// The raw value is compared exactly, so only "off" disables; "Off" or " off" gives "enforce".
std::string Config::BashMode() const { return Sandbox.Bash == "off" ? "off" : "enforce"; }

int64_t Config::BashTimeoutSeconds() const {
  const auto& t = Tools.BashTimeoutSeconds;
  // Unset or negative gives 120 seconds; zero is kept as zero.
  return t && *t >= 0 ? *t : 120;
}

std::vector<std::string> Config::WriteRootsForRoot(std::string_view root) const {
  std::vector<std::string> roots;
  // A non-empty expanded workspace root replaces the root argument; empty root or "." means the
  // current directory. AllowWrite entries follow in order, empty expansions skipped, with no
  // deduplication.
  if (std::string ws = ExpandVars(Sandbox.WorkspaceRoot); !ws.empty()) {
    roots.push_back(std::move(ws));
  } else if (root.empty() || root == ".") {
    roots.push_back(workingDirectory());
  } else {
    roots.emplace_back(root);
  }
  for (const std::string& entry : Sandbox.AllowWrite) {
    if (std::string expanded = ExpandVars(entry); !expanded.empty()) {
      roots.push_back(std::move(expanded));
    }
  }
  return roots;
}

std::vector<std::string> Config::WriteRoots() const { return WriteRootsForRoot("."); }

std::vector<std::string> Config::SkillCustomPaths() const { return expandedPaths(Skills.Paths); }

std::vector<std::string> Config::SkillExcludedPaths() const {
  return expandedPaths(Skills.ExcludedPaths);
}

std::vector<std::string> Config::DisabledSkillNames() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : Skills.DisabledSkills) {
    std::string_view name = base::TrimSpace(raw);
    std::string key = SkillNameKey(name);
    // Invalid names and case-insensitive repeats are dropped, keeping the first spelling: ["Lint",
    // "lint", "bad name"] gives ["Lint"].
    if (key.empty() || !seen.insert(key).second) continue;
    out.emplace_back(name);
  }
  return out;
}

bool Config::IsSkillDisabled(std::string_view name) const {
  std::string key = SkillNameKey(name);
  if (key.empty()) return false;
  // The list is rebuilt on every call and compared by key, so "LINT" matches a disabled "lint".
  for (const std::string& d : DisabledSkillNames()) {
    if (SkillNameKey(d) == key) return true;
  }
  return false;
}

int64_t Config::SkillMaxDepth() const {
  // Zero counts as unset and gives 3; anything else is clamped to 1..5, so -2 gives 1 and 9 gives
  // 5.
  if (Skills.MaxDepth == 0) return 3;
  return std::clamp<int64_t>(Skills.MaxDepth, 1, 5);
}

std::string Config::NetworkProxyMode() const { return netclient::NormalizeMode(Network.ProxyMode); }

netclient::ProxySpec Config::NetworkProxySpec() const {
  return netclient::ProxySpec{
      .Mode = Network.ProxyMode,
      .URL = ExpandVars(Network.ProxyURL),
      .NoProxy = ExpandVars(Network.NoProxy),
      .Type = Network.Proxy.Type,
      .Server = ExpandVars(Network.Proxy.Server),
      .Port = proxyPort(Network.Proxy.Port),
      .Username = ExpandVars(Network.Proxy.Username),
      .Password = ExpandVars(Network.Proxy.Password),
      .DirectHosts = directProxyHosts(),
  };
}

std::vector<std::string> Config::directProxyHosts() const {
  std::vector<std::string> hosts;
  // A custom proxy mode gets no bypass hosts; otherwise each NoProxy provider adds its URL's host
  // once, in first-seen order, skipping URLs that do not parse.
  if (NetworkProxyMode() == "custom") return hosts;
  for (const ProviderEntry& p : Providers) {
    if (!p.NoProxy) continue;
    auto url = netclient::ParseUrl(base::TrimSpace(p.BaseURL));
    if (!url) continue;
    std::string host = url->Hostname();
    if (host.empty() || std::find(hosts.begin(), hosts.end(), host) != hosts.end()) continue;
    hosts.push_back(std::move(host));
  }
  return hosts;
}

std::vector<PluginEntry> Config::AutoStartPlugins() const {
  std::vector<PluginEntry> out;
  std::copy_if(Plugins.begin(), Plugins.end(), std::back_inserter(out),
               [](const PluginEntry& p) { return p.ShouldAutoStart(); });
  return out;
}

ProviderEntry* Config::Provider(std::string_view name) {
  auto it = std::find_if(Providers.begin(), Providers.end(),
                         [&](const ProviderEntry& p) { return p.Name == name; });
  // The first provider whose name matches exactly; null when none does.
  return it == Providers.end() ? nullptr : &*it;
}

const ProviderEntry* Config::Provider(std::string_view name) const {
  // The const overload reuses the non-const search, which only reads.
  return const_cast<Config*>(this)->Provider(name);
}

}  // namespace tarnwick::config
