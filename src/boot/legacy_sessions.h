// The one-time import of conversation logs that earlier releases kept elsewhere or in an
// older format, announced once per source that yielded sessions.
#pragma once

#include <memory>

#include "event/event.h"

namespace tarnwick::boot {

/// Imports from ~/.tarnwick/sessions, then from the session directory itself (each folder
/// once), into the session directory, and emits one information notice per source that
/// imported something. Errors are silent; nothing happens without a session directory.
void migrateLegacySessionSources(const std::shared_ptr<event::Sink>& sink);

}  // namespace tarnwick::boot
