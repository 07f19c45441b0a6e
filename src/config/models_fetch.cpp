/*
 * FetchModels checks the entry's base URL and key, then asks BuildModelFetchURLs for the candidate
 * URLs. It hands each URL, with the key, to the OpenAI provider's model fetch and stops at the
 * first list, or at the first failure that is not an endpoint miss. BuildModelFetchURLs trims the
 * base, adds the plain and /v1 list paths, and repeats them under the base without its
 * compatibility suffix. uniqueStrings then drops repeats, so no URL is asked twice.
 */
#include "config/models_fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/text.h"
#include "provider/openai/openai.h"

namespace tarnwick::config {

namespace {

// Paths of compatibility endpoints for other clients, longest spellings first.
constexpr std::array<std::string_view, 9> kCompatSuffixes = {
    "/api/claudecode", "/api/anthropic", "/apps/anthropic", "/api/coding", "/claudecode",
    "/anthropic",      "/step_plan",     "/coding",         "/claude",
};

std::string_view trimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool endsWithVersionSegment(std::string_view s) {
  size_t slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last.size() < 2 || last[0] != 'v') return false;
  return std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> stripModelFetchCompatSuffix(std::string_view base) {
  for (std::string_view suffix : kCompatSuffixes) {
    if (!base.ends_with(suffix)) continue;
    // The first matching suffix in array order decides; a base that is only the suffix yields
    // nothing instead of an empty prefix.
    if (base.size() <= suffix.size()) return std::nullopt;
    return std::string(trimTrailingSlashes(base.substr(0, base.size() - suffix.size())));
  }
  return std::nullopt;
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& s : items) {
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  }
  return out;
}

std::expected<std::vector<std::string>, base::Error> BuildModelFetchURLs(
    std::string_view baseURL, std::string_view modelsURL) {
  if (std::string_view m = base::TrimSpace(modelsURL); !m.empty()) {
    return std::vector<std::string>{std::string(m)};
  }
  std::string base(trimTrailingSlashes(base::TrimSpace(baseURL)));
  if (base.empty()) return base::Fail(base::NewError("fetch models: base_url is required"));
  std::vector<std::string> urls = {base + "/models"};
  if (!endsWithVersionSegment(base) || !base.ends_with("/v1")) urls.push_back(base + "/v1/models");
  if (auto prefix = stripModelFetchCompatSuffix(base)) {
    urls.push_back(*prefix + "/models");
    urls.push_back(*prefix + "/v1/models");
  }
  return uniqueStrings(urls);
}

std::expected<std::vector<std::string>, base::Error> FetchModels(const base::Context& ctx,
                                                                 const ProviderEntry& entry) {
  std::string name = base::GoQuote(entry.Name);
  if (base::TrimSpace(entry.BaseURL).empty()) {
    return base::Fail(
        base::NewError(fmt::format("fetch models: provider {} has no base_url", name)));
  }
  std::string key = entry.APIKey();
  if (key.empty()) {
    return base::Fail(base::NewError(fmt::format(
        "fetch models: provider {} has no API key (set {} in .env)", name, entry.APIKeyEnv)));
  }
  auto urls = BuildModelFetchURLs(entry.BaseURL, entry.ModelsURL);
  if (!urls) return base::Fail(urls.error());
  base::Error lastMiss;
  for (const std::string& url : *urls) {
    auto ids = provider::openai::FetchModels(ctx, url, key);
    if (ids) return ids;
    // Only an endpoint miss moves on to the next URL; any other error is returned at once without
    // trying the rest.
    if (!provider::openai::IsModelFetchEndpointMiss(ids.error())) return base::Fail(ids.error());
    lastMiss = ids.error();
  }
  return base::Fail(lastMiss);
}

}  // namespace tarnwick::config
