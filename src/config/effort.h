// Reasoning effort of a provider entry: which levels a user may pick, how a typed level
// is stored, which level is sent, and which reasoning protocol the client speaks. Every
// function is pure; an absent entry is a null pointer.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tarnwick::config {

/// The effort choices of an entry. Levels begin with "auto" when configurable.
struct EffortCapability {
  bool Configurable = false;
  std::vector<std::string> Levels;
  std::string DefaultLevel;

  bool operator==(const EffortCapability&) const = default;
};

/// The level choices of the entry (with its resolved model).
EffortCapability EffortCapabilityForEntry(const ProviderEntry* entry);
/// "zelk", "openai", "none", or empty when the client should use its own defaults.
std::string ReasoningProtocolForEntry(const ProviderEntry* entry);
/// The stored form of a typed level (empty is automatic), or the error shown to the user.
std::expected<std::string, base::Error> NormalizeEffort(const ProviderEntry* entry,
                                                        std::string_view level);
/// The level sent to the provider; empty lets the client choose.
std::string EffectiveEffort(const ProviderEntry* entry);
/// The stored effort for display: normalised, or "auto" when blank or absent.
std::string EffortDisplay(const ProviderEntry* entry);
/// Normalises effort, reasoning_protocol, default_effort and supported_efforts in place.
void normalizeProviderEffortFields(ProviderEntry& entry);
/// "effort is not configurable for <name>" ("this model" when absent or unnamed).
base::Error effortNotConfigurableError(const ProviderEntry* entry);

/// Trimmed and lower-cased.
std::string normalizeEffortLevel(std::string_view level);
/// normalizeEffortLevel with "auto" and "off" giving empty.
std::string normalizeStoredEffort(std::string_view level);
/// The trimmed, lower-cased protocol when it is "zelk", "openai" or "none"; else empty.
std::string normalizeReasoningProtocol(std::string_view protocol);

}  // namespace tarnwick::config
