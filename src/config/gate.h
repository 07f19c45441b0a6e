// The trust gate over an untrusted project's tarnwick.toml: which of its settings are held
// back and how the notice names them. Used by the layered load only.
#pragma once

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace tarnwick::config {

/// Takes out of the project file every setting that would start a program, redirect a
/// secret or loosen the permissions or the sandbox of lower (the defaults and the user's
/// file), keeping the values project decoded for them in held. permissions.ask and
/// permissions.deny are taken out too and kept in held: the caller appends them to the
/// lower layers' lists instead of letting them replace those.
void holdBackProjectSettings(toml::table& file, const Config& lower, const Config& project,
                             HeldBackSettings& held);

/// Appends the project's ask and deny rules that the record does not hold yet.
void appendProjectRules(Config& cfg, const HeldBackSettings& held);

/// The notice items of held, in notice order.
std::vector<std::string> heldBackItems(const HeldBackSettings& held);

}  // namespace tarnwick::config
