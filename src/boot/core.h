// The composition root's own small pieces: which directory is the workspace, how one
// provider is built from a configured entry, the effort override and the fixed texts the
// system prompt and the start-up errors are made of.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "config/config.h"
#include "netclient/netclient.h"
#include "provider/provider.h"

namespace tarnwick::boot {

/// Appended to every system prompt: answer in the user's language, keep code as written.
extern const std::string_view kLanguageParagraph;

/// Whether path exists as a directory or a regular file (the ".git" file of a linked work
/// tree counts); any failure of the status query counts as absent.
bool isGitMarker(const std::string& path);

/// The first directory from dir upwards that holds a ".git" marker. dir is made absolute
/// first (cleaned lexically when that fails).
std::pair<std::string, bool> nearestGitRoot(const std::string& dir);

/// The given root exactly as given when not empty; else the nearest directory above the
/// working directory that holds ".git", else the working directory ("" when unknown).
std::string resolveWorkspaceRoot(const std::string& given);

/// The name of every configured provider, in order, joined by "/".
std::string providerNames(const config::Config& cfg);

/// The configuration's unknown-model error; its message is "unknown model".
const base::Error& errUnknownModel();

/// The error of a model reference that does not resolve, naming the configured providers
/// and how to fix it; it wraps errUnknownModel().
base::Error unknownModelError(const config::Config& cfg, std::string_view ref);

/// Replaces the entry's effort by the override when there is one; an "anthropic" entry
/// without thinking then thinks "adaptive" unless the override is blank.
void applyEffortOverride(config::ProviderEntry& entry, const std::optional<std::string>& effort);

/// The entry's effort normalised for it; an "anthropic" entry without thinking then thinks
/// "adaptive" unless the normalised effort is blank. The normaliser's error otherwise.
base::Status applyNormalizedEffort(config::ProviderEntry& entry, std::string_view effort);

/// The construction record of the entry's provider: name, base URL, model, the key from
/// the variable the entry names, and the five Extra keys (api_key_env, thinking, effort,
/// reasoning_protocol, proxy_spec).
provider::Config providerConfig(const config::ProviderEntry& entry,
                                const netclient::ProxySpec& proxy);

/// Builds the entry's provider by its kind; the provider layer's error unchanged.
std::expected<std::shared_ptr<provider::Provider>, base::Error> NewProviderWithProxy(
    const config::ProviderEntry& entry, const netclient::ProxySpec& proxy);

}  // namespace tarnwick::boot
