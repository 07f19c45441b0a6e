/*
 * Small pieces shared by the composition root. It finds the workspace root by walking up from the
 * working directory to the nearest ".git", and builds unknown-model errors that list the
 * configured providers. It applies effort overrides, switching "anthropic" entries to adaptive
 * thinking when needed. It also turns a provider entry and proxy into a provider::Config and a
 * provider.
 */
#include "boot/core.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "config/effort.h"
#include "fileutil/path.h"

namespace tarnwick::boot {

// The leading blank line separates this paragraph from whatever text it follows.
const std::string_view kLanguageParagraph =
    "\n\nReply in the same language the user is using in their most recent message: if they "
    "write in Chinese answer in Chinese, in English answer in English, and switch whenever "
    "they switch. Let this also guide the language you think in. Always keep code, "
    "identifiers, file paths, shell commands, and technical terms in their original form — "
    "never translate them.";

namespace {

std::string workingDirectory() {
  std::string buf(4096, '\0');
  // If getcwd fails, including for a path longer than the buffer, the result is empty and
  // resolveWorkspaceRoot returns empty too.
  if (!::getcwd(buf.data(), buf.size())) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

/// An "anthropic" entry that is given a non-blank effort and has no thinking mode of its
/// own thinks adaptively, which is what that effort needs.
void adaptThinking(config::ProviderEntry& entry, std::string_view effort) {
  if (entry.Kind == "anthropic" && !base::TrimSpace(effort).empty() &&
      base::TrimSpace(entry.Thinking).empty()) {
    entry.Thinking = "adaptive";
  }
}

}  // namespace

bool isGitMarker(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Both a ".git" directory and a ".git" file count as a marker. A failed stat, for example a
  // missing path, does not.
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

// Walks upward one directory at a time and stops when DirName returns its input, that is, at the
// filesystem root. Example: "/a/b/c" with "/a/.git" present checks "/a/b/c", then "/a/b", then
// returns {"/a", true}.
std::pair<std::string, bool> nearestGitRoot(const std::string& dir) {
  auto abs = fileutil::AbsPath(dir);
  // If the path cannot be made absolute, the cleaned input is used as the starting point.
  std::string cur = abs ? *abs : fileutil::CleanPath(dir);
  for (;;) {
    if (isGitMarker(fileutil::JoinPath(cur, ".git"))) return {cur, true};
    std::string parent = fileutil::DirName(cur);
    if (parent == cur) return {"", false};
    cur = parent;
  }
}

std::string resolveWorkspaceRoot(const std::string& given) {
  // A given root is returned unchanged, with no cleaning and no ".git" search.
  if (!given.empty()) return given;
  std::string wd = workingDirectory();
  if (wd.empty()) return "";
  auto [root, found] = nearestGitRoot(wd);
  return found ? root : wd;
}

std::string providerNames(const config::Config& cfg) {
  // Names are joined with "/". Example: providers a and b give "a/b", and no providers give an
  // empty string.
  std::string out;
  for (const auto& p : cfg.Providers) {
    if (!out.empty()) out += "/";
    out += p.Name;
  }
  return out;
}

const base::Error& errUnknownModel() {
  // A single error allocated once and never freed, so every unknown-model error carries the same
  // cause and it stays valid until exit.
  static const base::Error& err = *new base::Error(base::NewError("unknown model"));
  return err;
}

base::Error unknownModelError(const config::Config& cfg, std::string_view ref) {
  return base::WithCause(
      fmt::format("{} {} (configured: {}); note: defining [[providers]] replaces the built-in "
                  "presets, so add a [[providers]] entry for it or use a configured name, or run "
                  "`tarnwick setup` to reconfigure",
                  errUnknownModel().message(), base::GoQuote(ref), providerNames(cfg)),
      errUnknownModel());
}

void applyEffortOverride(config::ProviderEntry& entry, const std::optional<std::string>& effort) {
  // A present but empty override still replaces the effort. Unlike applyNormalizedEffort, the
  // value is not normalised.
  if (!effort) return;
  entry.Effort = *effort;
  adaptThinking(entry, *effort);
}

base::Status applyNormalizedEffort(config::ProviderEntry& entry, std::string_view effort) {
  auto normalized = config::NormalizeEffort(&entry, effort);
  // On a normalisation error the entry is left untouched.
  if (!normalized) return base::Fail(normalized.error());
  entry.Effort = *normalized;
  adaptThinking(entry, *normalized);
  return {};
}

provider::Config providerConfig(const config::ProviderEntry& entry,
                                const netclient::ProxySpec& proxy) {
  provider::Config pc;
  pc.Name = entry.Name;
  pc.BaseURL = entry.BaseURL;
  pc.Model = entry.Model;
  pc.APIKey = entry.APIKey();
  pc.Extra["api_key_env"] = entry.APIKeyEnv;
  pc.Extra["thinking"] = entry.Thinking;
  // The effective effort is sent, not the raw Effort field.
  pc.Extra["effort"] = config::EffectiveEffort(&entry);
  pc.Extra["reasoning_protocol"] = config::ReasoningProtocolForEntry(&entry);
  pc.Extra["proxy_spec"] = proxy;
  return pc;
}

std::expected<std::shared_ptr<provider::Provider>, base::Error> NewProviderWithProxy(
    const config::ProviderEntry& entry, const netclient::ProxySpec& proxy) {
  return provider::New(entry.Kind, providerConfig(entry, proxy));
}

}  // namespace tarnwick::boot
