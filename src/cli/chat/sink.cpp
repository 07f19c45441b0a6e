#include "cli/chat/sink.h"

namespace tarnwick::cli {

void eventSink::Emit(const event::Event& e) {
  // A send on a closed queue fails at once, also while it waits for room; the event is
  // dropped then, since no screen is left to show it.
  (void)ch.Send(base::Context::Background(), e);
}

void eventSink::Close() { ch.Close(); }

}  // namespace tarnwick::cli
