// The event queue between a controller's turns and the chat screen: the sink the
// composition root is given on one side, the screen's wait and drain on the other.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/log.h"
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

/// The program's log while the chat owns the screen: a line written to the terminal would
/// be drawn over the frame, so each record becomes a notice in the chat instead (warnings
/// and errors as warnings), and goes to the fallback output (a log file) when the chat
/// cannot take it (its queue full or closed). Never waits, so any thread may log, the
/// screen's own included. A failure to save the conversation is told once, in words the
/// user can act on; repeats of it go only to the fallback. Thread-safe.
class chatLogOutput final : public base::log::Output {
 public:
  chatLogOutput(base::Channel<event::Event> ch, std::shared_ptr<base::log::Output> fallback)
      : ch_(std::move(ch)), fallback_(std::move(fallback)) {}
  void Write(const base::log::Record& r) override;

 private:
  base::Channel<event::Event> ch_;
  std::shared_ptr<base::log::Output> fallback_;
  std::atomic<bool> saveFailureTold_{false};
};

/// The notice text of a record: its message and fields as the log line writes them,
/// without the time and level. Control characters come out quoted.
std::string logNoticeText(const base::log::Record& r);

/// Whether a record reports that the conversation could not be written to its log.
bool isConversationSaveFailure(const base::log::Record& r);

/// A queue of kEventQueueCapacity events and the sink that fills it.
struct eventQueue {
  base::Channel<event::Event> ch{kEventQueueCapacity};
  std::shared_ptr<eventSink> sink = std::make_shared<eventSink>(ch);
};

}  // namespace tarnwick::cli
