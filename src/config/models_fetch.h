// Finding a provider's model list: the candidate URLs where an OpenAI-compatible service
// may publish it (with or without a version segment, and beside the compatibility endpoints
// for other clients), tried in order until one answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace tarnwick::config {

/// The provider's model ids from the first candidate that answers. A 404 or 405 moves on
/// to the next candidate; any other failure ends the search and is returned; when every
/// candidate missed, the last miss.
std::expected<std::vector<std::string>, base::Error> FetchModels(const base::Context& ctx,
                                                                 const ProviderEntry& entry);

/// The candidate URLs in the order they are tried: modelsURL alone when it is set, else
/// the lists under baseURL and under baseURL without a compatibility suffix.
std::expected<std::vector<std::string>, base::Error> BuildModelFetchURLs(
    std::string_view baseURL, std::string_view modelsURL);

/// Whether the last path element (or the whole text) is "v" and one or more ASCII digits.
bool endsWithVersionSegment(std::string_view s);
/// base without the first compatibility suffix it ends with ("/api/anthropic", "/claude"
/// ...) and the slashes before it; nothing when none matches or the base is the suffix.
std::optional<std::string> stripModelFetchCompatSuffix(std::string_view base);
/// items without empty ones and repeats, first occurrences in order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& items);

}  // namespace tarnwick::config
