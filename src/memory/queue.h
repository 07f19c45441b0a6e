// The memory queue: how the memory tools tell the running conversation that its saved
// memories changed. The session controller implements it; the agent hands it to every tool
// call through the call context.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace tarnwick::memory {

class Queue {
 public:
  virtual ~Queue() = default;
  /// Queues one note for the conversation. Called from tool calls; must be thread-safe.
  virtual void QueueMemory(std::string_view note) = 0;
};

namespace detail {
inline const base::ContextKey<std::shared_ptr<Queue>> kQueueKey{"memory-queue"};
}

/// A context carrying q; ctx itself when q is absent.
inline base::Context WithQueue(const base::Context& ctx, std::shared_ptr<Queue> q) {
  if (!q) return ctx;
  return ctx.WithValue(detail::kQueueKey, std::move(q));
}

/// The queue ctx carries, or none.
inline std::shared_ptr<Queue> QueueFromContext(const base::Context& ctx) {
  const auto* q = ctx.Value(detail::kQueueKey);
  return q ? *q : nullptr;
}

}  // namespace tarnwick::memory
