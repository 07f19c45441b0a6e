// Which chat session a message belongs to, and the queue that keeps one turn per session
// running while later messages of that session wait and are merged.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_source.h"
#include "bot/message.h"

namespace tarnwick::bot {

/// The session key: the first 16 hex characters of the SHA-256 of the scope's text.
std::string BuildSessionKey(const SessionScope& scope);

/// The form in which user ids appear in logs: the first 12 hex characters of the id's
/// SHA-256; empty for an empty id.
std::string hashID(std::string_view id);

/// True when text's first word (up to the first U+0020) is exactly one of the gateway's
/// chat commands.
bool IsSlashBypass(std::string_view text);

inline constexpr std::chrono::milliseconds kDefaultDebounce{1500};

/// The busy sessions and their waiting messages. Thread-safe: one lock over every
/// operation, no input or output under it.
class SessionManager {
 public:
  /// A debounce that is not positive becomes kDefaultDebounce; a null clock is the
  /// system's.
  explicit SessionManager(base::TimeSource::Duration debounce = {},
                          std::shared_ptr<base::TimeSource> clock = nullptr);

  struct Acquire {
    bool acquired = false;
    bool queued = false;
  };
  /// Marks the session busy (acquired) or queues msg behind its running turn (queued).
  /// Commands are never queued.
  Acquire TryAcquire(const std::string& key, const InboundMessage& msg);
  /// The waiting messages joined into one, which keeps the session busy; or none, which
  /// makes it idle.
  std::optional<InboundMessage> Release(const std::string& key);
  /// Makes the session idle and drops its waiting messages.
  void ForceRelease(const std::string& key);
  /// The number of busy sessions.
  int ActiveCount();
  /// The number of waiting entries of a session (merged messages count once).
  size_t PendingEntries(const std::string& key);

 private:
  struct PendingTurn {
    InboundMessage msg;
    base::TimeSource::TimePoint timestamp;
  };

  std::mutex mu_;
  std::map<std::string, bool> active_;
  std::map<std::string, std::vector<PendingTurn>> pending_;
  base::TimeSource::Duration debounce_;
  std::shared_ptr<base::TimeSource> clock_;
};

}  // namespace tarnwick::bot
