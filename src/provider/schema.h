// Canonical tool schemas: the tool list sent to the model stays byte-identical from
// request to request, so the service's prompt cache keeps matching.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::provider {

/// Compact JSON with object members in key order and "required"/"dependentRequired" lists
/// sorted. Empty input gives {"type":"object"}; input that does not parse comes back as is.
std::string CanonicalizeSchema(std::string_view schema);

}  // namespace tarnwick::provider
