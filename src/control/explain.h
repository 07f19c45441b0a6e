// Short explanations, in the user's language, of the provider errors that end a turn: an
// HTTP status and a raw body mean little to a user.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::control {

/// The explained error for a provider's API or key rejection with a known status; every
/// other error (and none) is returned as it is. The explanation replaces the provider's
/// message: for a rejected request it adds the provider's reason, for a rejected key the
/// name of its variable.
base::Error explainError(const base::Error& err);

/// The reason a provider gave in a response body: its {"error":{"message":...}} when that
/// is present and not empty, else the whole body; cut to 800 code points plus "…".
std::string providerBodyReason(std::string_view body);

}  // namespace tarnwick::control
