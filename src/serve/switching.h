// Model and effort switching in the serve mode: "/model X" and "/effort X" typed into the
// page replace the served controller with one built for the new model (or the new effort
// level, first saved to the per-user configuration), carrying the conversation over.
// Server::switchModel and Server::switchEffort are defined with these helpers.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tarnwick::serve {

/// Writes level (already normalised) as the effort of entry's provider into cfg, a
/// configuration loaded for editing: the resolved entry is copied in when the file lacks
/// the provider, and an Anthropic provider without a thinking mode thinks "adaptive" for
/// any level but automatic.
base::Status applyEffortEdit(config::Config& cfg, const config::ProviderEntry& entry,
                             std::string_view level);

}  // namespace tarnwick::serve
