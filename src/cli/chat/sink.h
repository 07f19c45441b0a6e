// The event queue between a controller's turns and the chat screen: the sink the
// composition root is given on one side, the screen's wait and drain on the other.
#pragma once

#include <cstddef>
#include <memory>

#include "base/channel.h"
#include "event/event.h"

namespace tarnwick::cli {

/// Events the queue holds before Emit waits.
inline constexpr size_t kEventQueueCapacity = 1024;

/// The sink that feeds the chat screen. Emit copies the event into the queue and waits
/// while it is full, holding the emitting task back until the screen catches up. Close
/// ends that wait: a waiting Emit returns at once and later ones drop their event without
/// waiting, so neither a late event of a running turn nor a controller's shutdown can
/// block the exit. Thread-safe.
class eventSink final : public event::Sink {
 public:
  explicit eventSink(base::Channel<event::Event> ch) : ch(std::move(ch)) {}
  void Emit(const event::Event& e) override;
  /// Closes the queue; the screen still drains what was queued. Closing twice is harmless.
  void Close();

  base::Channel<event::Event> ch;
};

/// A queue of kEventQueueCapacity events and the sink that fills it.
struct eventQueue {
  base::Channel<event::Event> ch{kEventQueueCapacity};
  std::shared_ptr<eventSink> sink = std::make_shared<eventSink>(ch);
};

}  // namespace tarnwick::cli
