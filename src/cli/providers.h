// The provider step of setup: provider entries grouped into families for a menu, the
// models of each ticked family (listed live when a key is at hand, else the preset list),
// the entries saved for them, and the prompts that add an OpenAI- or Anthropic-compatible
// provider no preset describes.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/keys.h"
#include "config/config.h"

namespace tarnwick::cli {

/// One row of the provider menu.
struct providerFamily {
  std::string key, name, desc;
  bool operator==(const providerFamily&) const = default;
};

/// The family of an entry by its name's (case-sensitive) prefix.
providerFamily familyOf(const config::ProviderEntry& e);

/// The entries without leftovers of older custom rows ("custom" of kind openai,
/// "anthropic" of kind anthropic); each one left out is reported, faint, on err.
std::vector<config::ProviderEntry> filterStaleCustomEntries(
    const std::vector<config::ProviderEntry>& entries, int err = STDERR_FILENO);

/// The entries plus every built-in preset whose family none of them has.
std::vector<config::ProviderEntry> withBuiltinFamilies(std::vector<config::ProviderEntry> entries);

struct familyGroups {
  std::vector<std::string> keys;                        // first-occurrence order
  std::map<std::string, std::vector<size_t>> positions;  // entries of each key, in order
  std::map<std::string, providerFamily> families;
};
familyGroups groupByFamily(const std::vector<config::ProviderEntry>& entries);

/// The union of the entries' model lists: in order, empty ids and repeats dropped.
std::vector<std::string> familyStaticModels(const std::vector<config::ProviderEntry>& entries);

/// Asks for the family's key (without echo) when its variable names no value yet; a
/// non-empty answer is set in the process environment.
void ensureProbeKey(const config::ProviderEntry& probe, std::string_view familyName);

/// The model ids to offer: the live list when it can be fetched within 10 s, else the
/// probe's preset list (with a notice when there is one).
std::vector<std::string> fetchOrFallback(const config::ProviderEntry& probe,
                                         std::string_view familyName);

/// The entries to save for one family: each chosen id under the entry that lists it, or
/// under the family's first entry.
std::vector<config::ProviderEntry> buildFamilyEntries(
    const std::vector<config::ProviderEntry>& family, const std::vector<std::string>& chosen,
    const config::ProviderEntry& probe);

/// The OpenAI-compatible model list at the candidates of baseURL: the first that answers,
/// an error that is not a missing endpoint, or an empty list when every candidate missed.
std::expected<std::vector<std::string>, base::Error> fetchModelListCompat(
    const base::Context& ctx, std::string_view baseURL, std::string_view apiKey);

/// prefix, "-" and the URL's host folded to [a-z0-9-] (without a leading "www."), or the
/// first 8 hex digits of the URL's SHA-1 when it has no host.
std::string providerSlug(std::string_view prefix, std::string_view baseURL);

/// The provider step: the family menu, then each ticked row. Only the menu's error ends
/// it; everything after reports problems and goes on.
std::expected<std::vector<config::ProviderEntry>, base::Error> selectEnabledProviders(
    const std::vector<config::ProviderEntry>& entries);

/// The two flavours of custom provider.
enum class customFlavor { kOpenAI, kAnthropic };

using providerResult = std::expected<std::vector<config::ProviderEntry>, base::Error>;

/// The method menu, then the manual way or the way from the URL.
providerResult promptCustomProvider(customFlavor f = customFlavor::kOpenAI);
providerResult promptAnthropicProvider();
/// By hand; the given base URL, variable name and key (non-empty) are not asked again.
providerResult promptCustomProviderManualWith(customFlavor f, LineReader& in,
                                              std::string baseURL, std::string keyEnv,
                                              std::string key);
/// From the URL's model list, falling back to the manual way.
providerResult promptCustomProviderFromURL(customFlavor f, LineReader& in);

}  // namespace tarnwick::cli
