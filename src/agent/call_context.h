// Values that the agent puts into the context of every tool call: who is calling (call id,
// sink, asker), and the parent conversation of everything a turn starts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/interfaces.h"
#include "base/context.h"
#include "event/event.h"

namespace tarnwick::agent {

/// The tool call being executed, as a tool or a nested sink sees it.
struct CallInfo {
  std::string ParentID;  // id of the tool call being executed
  std::shared_ptr<event::Sink> Sink;
  std::shared_ptr<agent::Asker> Asker;  // may be absent
  bool Present = false;  // false (all else empty) when the context carries no call
};

/// A context carrying the call id, the agent's sink and its asker.
base::Context withCallContext(const base::Context& ctx, std::string_view callID,
                              std::shared_ptr<event::Sink> sink,
                              std::shared_ptr<agent::Asker> asker);
/// The call the context carries.
CallInfo CallContext(const base::Context& ctx);

/// A context carrying the parent conversation's identifier, trimmed.
base::Context WithParentSession(const base::Context& ctx, std::string_view id);
/// The carried identifier trimmed, or empty.
std::string ParentSession(const base::Context& ctx);

}  // namespace tarnwick::agent
