/*
 * Stores the current tool call (its id, sink and asker) and the parent conversation id in a
 * base::Context under two keys private to this file, so only these functions can set or read them.
 * The With functions return a derived context, and the readers give empty results when the value
 * is absent.
 */
#include "agent/call_context.h"

#include <utility>

#include "base/text.h"

namespace tarnwick::agent {

namespace {

struct callContext {
  std::string parentID;
  std::shared_ptr<event::Sink> sink;
  std::shared_ptr<agent::Asker> asker;
};

const base::ContextKey<callContext> kCallKey{"agent-call"};
const base::ContextKey<std::string> kParentSessionKey{"agent-parent-session"};

}  // namespace

base::Context withCallContext(const base::Context& ctx, std::string_view callID,
                              std::shared_ptr<event::Sink> sink,
                              std::shared_ptr<agent::Asker> asker) {
  return ctx.WithValue(kCallKey, callContext{std::string(callID), std::move(sink), std::move(asker)});
}

CallInfo CallContext(const base::Context& ctx) {
  const callContext* c = ctx.Value(kCallKey);
  if (!c) return {};
  // Present is set to true only here, so a caller can tell a carried call whose fields are empty
  // from no call at all.
  return CallInfo{c->parentID, c->sink, c->asker, true};
}

base::Context WithParentSession(const base::Context& ctx, std::string_view id) {
  return ctx.WithValue(kParentSessionKey, std::string(base::TrimSpace(id)));
}

std::string ParentSession(const base::Context& ctx) {
  const std::string* s = ctx.Value(kParentSessionKey);
  return s ? std::string(base::TrimSpace(*s)) : std::string();
}

}  // namespace tarnwick::agent
