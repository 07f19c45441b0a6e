/*
 * Builds a provider list interactively during setup. selectEnabledProviders drops two stale entry
 * kinds and adds any missing built-in preset families. It groups the entries by family and shows
 * one row per family, plus a custom row and an anthropic row. For each ticked family, familyStep
 * asks for a missing API key, fetches model ids with a time limit or falls back to the static
 * ones, lets the user tick models, and buildFamilyEntries splits the ticked ids back onto the
 * entries that declare them. The two extra rows hand off to their own prompts.
 */
#include "cli/providers.h"

#include <openssl/evp.h>

#include <chrono>
#include <set>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/menu.h"
#include "cli/render/style.h"
#include "config/models_fetch.h"
#include "fmt/format.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "netclient/url.h"
#include "provider/openai/openai.h"

namespace tarnwick::cli {

namespace {

// Upper limit for one family's model-list fetch in fetchOrFallback.
constexpr auto kFetchLimit = std::chrono::seconds(10);

using Entries = std::vector<config::ProviderEntry>;

// The first four bytes of the SHA-1 digest as eight lowercase hex characters.
std::string sha1Prefix(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

// The family step of one ticked family.
Entries familyStep(const Entries& family, const providerFamily& fam) {
  // The probe is the family's first entry, with its models widened to the union over the whole
  // family, so the fallback list covers every member.
  config::ProviderEntry probe = family.front();
  probe.Models = familyStaticModels(family);
  ensureProbeKey(probe, fam.name);
  std::vector<std::string> ids = fetchOrFallback(probe, fam.name);
  const i18n::Messages& m = i18n::Active();
  // With no ids to offer, the family is skipped with a note and contributes no entries.
  if (ids.empty()) {
    writeOut(STDERR_FILENO, dim("  " + i18n::Format(m.NoModelsAvailableFmt, fam.name)) + "\n");
    return {};
  }
  std::vector<menuItem> rows;
  for (const std::string& id : ids) rows.push_back({id, ""});
  auto picked = selectMany(i18n::Format(m.SelectModelsLabel, fam.name), rows);
  // A cancelled or failed model menu also skips the family rather than ending setup.
  if (!picked || picked->empty()) return {};
  std::vector<std::string> chosen;
  for (size_t i : *picked) chosen.push_back(ids[i]);
  return buildFamilyEntries(family, chosen, probe);
}

}  // namespace

providerFamily familyOf(const config::ProviderEntry& e) {
  // Two name prefixes map to fixed families; any other entry forms a family of its own, keyed by
  // its name.
  if (e.Name.starts_with("zelk")) {
    return {"zelk", "ZeLK (korvath)", "durnholtkorvath聚合模型平台，支持 300+ 模型"};
  }
  if (e.Name.starts_with("ZeLK")) return {"ZeLK", "ZeLK (durnholt)", "long-horizon agentic"};
  return {e.Name, e.Name, ""};
}

Entries filterStaleCustomEntries(const Entries& entries, int err) {
  Entries out;
  for (const config::ProviderEntry& e : entries) {
    // Entries named custom with kind openai, or anthropic with kind anthropic, are dropped with a
    // note on err; the custom and anthropic rows replace them.
    if ((e.Name == "custom" && e.Kind == "openai") ||
        (e.Name == "anthropic" && e.Kind == "anthropic")) {
      writeOut(err, "  " +
                        dim(i18n::Format(i18n::Active().SkipStaleCustomEntryFmt,
                                         e.Name, e.BaseURL)) +
                        "\n");
      continue;
    }
    out.push_back(e);
  }
  return out;
}

Entries withBuiltinFamilies(Entries entries) {
  std::set<std::string> have;
  // A preset is appended only when no existing entry already has its family key, so configured
  // families are never duplicated.
  for (const auto& e : entries) have.insert(familyOf(e).key);
  for (const auto& preset : config::Default().Providers) {
    if (!have.contains(familyOf(preset).key)) entries.push_back(preset);
  }
  return entries;
}

familyGroups groupByFamily(const Entries& entries) {
  familyGroups g;
  for (size_t i = 0; i < entries.size(); ++i) {
    providerFamily f = familyOf(entries[i]);
    // Keys are kept in first-appearance order, which sets the menu order; positions holds every
    // index of that family in entries.
    if (!g.positions.contains(f.key)) {
      g.keys.push_back(f.key);
      g.families[f.key] = f;
    }
    g.positions[f.key].push_back(i);
  }
  return g;
}

std::vector<std::string> familyStaticModels(const Entries& entries) {
  std::vector<std::string> all;
  for (const auto& e : entries) {
    // Ids are gathered in entry order and passed through config::uniqueStrings.
    for (const std::string& id : e.ModelList()) all.push_back(id);
  }
  return config::uniqueStrings(all);
}

void ensureProbeKey(const config::ProviderEntry& probe, std::string_view familyName) {
  // Asks only when the entry names a key variable that is currently unset or empty. An empty
  // answer leaves the variable as it was.
  if (probe.APIKeyEnv.empty() || !base::env::Get(probe.APIKeyEnv).empty()) return;
  writeOut(STDOUT_FILENO,
           dim("  " + i18n::Format(i18n::Active().FamilyKeyPromptFmt, familyName)) + "\n");
  std::string key = askSecret(stdinReader(), STDOUT_FILENO, "  " + probe.APIKeyEnv);
  if (!key.empty()) base::env::Set(probe.APIKeyEnv, key);
}

std::vector<std::string> fetchOrFallback(const config::ProviderEntry& probe,
                                         std::string_view familyName) {
  std::vector<std::string> fallback = probe.ModelList();
  // Without a base URL there is nowhere to fetch from, so the static list is returned silently.
  if (probe.BaseURL.empty()) return fallback;
  const i18n::Messages& m = i18n::Active();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFetchLimit);
  auto ids = config::FetchModels(ctx, probe);
  // The timeout context is released as soon as the fetch returns.
  cancel();
  if (ids && !ids->empty()) {
    writeOut(STDOUT_FILENO,
             green("  " + i18n::Format(m.FetchModelsSuccessFmt, ids->size(), familyName)) + "\n");
    return *ids;
  }
  // The preset note is printed only when there is a fallback; an empty result is reported by the
  // caller.
  if (!fallback.empty()) {
    writeOut(STDERR_FILENO,
             dim("  " + i18n::Format(m.FetchModelsUsingPresetsFmt, familyName)) + "\n");
  }
  return fallback;
}

Entries buildFamilyEntries(const Entries& family, const std::vector<std::string>& chosen,
                           const config::ProviderEntry& probe) {
  std::map<std::string, config::ProviderEntry> byName;
  byName[probe.Name] = probe;
  std::map<std::string, std::string> owner;
  for (const auto& e : family) {
    // The probe carries the first entry's name, so this loop overwrites the probe stored above
    // with the family's own entry. When an id is listed by several entries, the last one listed
    // takes it.
    byName[e.Name] = e;
    for (const std::string& id : e.ModelList()) owner[id] = e.Name;
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> ids;
  for (const std::string& id : chosen) {
    auto it = owner.find(id);
    // An id that no entry lists goes to the probe's name. For example, with A listing m1 and B
    // listing m2, choosing m2, x, m1 gives B{m2} then A{x, m1}.
    const std::string& o = it == owner.end() ? probe.Name : it->second;
    if (!ids.contains(o)) order.push_back(o);
    ids[o].push_back(id);
  }
  Entries out;
  for (const std::string& o : order) {
    config::ProviderEntry e = byName[o];
    e.Models = ids[o];
    // Model becomes the first chosen id, and Default is kept only if it is among the chosen ids.
    e.Model = e.Models.front();
    if (std::find(e.Models.begin(), e.Models.end(), e.Default) == e.Models.end()) {
      e.Default = e.Models.front();
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<std::vector<std::string>, base::Error> fetchModelListCompat(
    const base::Context& ctx, std::string_view baseURL, std::string_view apiKey) {
  auto urls = config::BuildModelFetchURLs(baseURL, "");
  if (!urls) return std::unexpected(urls.error());
  base::Error last;
  // Candidate URLs are tried in order; the first success is returned, and the first error other
  // than an endpoint miss is returned as is.
  for (const std::string& url : *urls) {
    auto ids = provider::openai::FetchModels(ctx, url, apiKey);
    if (ids) return ids;
    if (!provider::openai::IsModelFetchEndpointMiss(ids.error())) return ids;
    last = ids.error();
  }
  base::log::Debug("model-list probe: all candidates missed",
                   {{"base_url", std::string(baseURL)}, base::log::Err(last)});
  // When every candidate misses the endpoint, the result is an empty list rather than an error;
  // the last miss is logged at debug level.
  return std::vector<std::string>{};
}

std::string providerSlug(std::string_view prefix, std::string_view baseURL) {
  auto url = netclient::ParseUrl(baseURL);
  // A base URL with no parsable host falls back to the prefix plus eight hex characters from
  // sha1Prefix.
  if (!url || url->host.empty()) return std::string(prefix) + "-" + sha1Prefix(baseURL);
  std::string_view host = url->host;
  if (host.starts_with("www.")) host.remove_prefix(4);
  std::string slug;
  bool gap = false;
  for (char c : base::ToLower(host)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !slug.empty()) slug += '-';
      gap = false;
      slug += c;
    } else {
      gap = true;
    }
  }
  return std::string(prefix) + "-" + slug;
}

std::expected<Entries, base::Error> selectEnabledProviders(const Entries& entries) {
  const i18n::Messages& m = i18n::Active();
  Entries all = withBuiltinFamilies(filterStaleCustomEntries(entries));
  familyGroups g = groupByFamily(all);
  std::vector<menuItem> rows;
  for (const std::string& k : g.keys) rows.push_back({g.families[k].name, g.families[k].desc});
  // The family rows come first, followed by exactly two fixed rows: custom at customRow and
  // anthropic just after it.
  const size_t customRow = rows.size();
  rows.push_back({std::string(m.CustomProviderLabel), std::string(m.CustomProviderDesc)});
  rows.push_back({std::string(m.AnthropicProviderLabel), std::string(m.AnthropicProviderDesc)});
  auto ticked = selectMany(m.SelectProvidersLabel, rows);
  if (!ticked) return std::unexpected(ticked.error());
  Entries out;
  for (size_t row : *ticked) {
    if (row >= customRow) {
      const bool anthropic = row > customRow;
      auto r = anthropic ? promptAnthropicProvider() : promptCustomProvider();
      // A failed custom or anthropic prompt is reported and skipped, so the other ticked rows
      // still complete.
      if (!r) {
        writeOut(STDERR_FILENO, fmt::format("{} provider error: {}\n",
                                            anthropic ? "anthropic" : "custom",
                                            r.error().message()));
        continue;
      }
      out.insert(out.end(), r->begin(), r->end());
      continue;
    }
    // Ticked rows arrive in ascending order, so the result follows menu order, with the custom and
    // anthropic rows last.
    const std::string& key = g.keys[row];
    Entries family;
    for (size_t i : g.positions[key]) family.push_back(all[i]);
    Entries got = familyStep(family, g.families[key]);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

}  // namespace tarnwick::cli
