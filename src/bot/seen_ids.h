// The bounded set of message and event ids a channel has already handled, so that a
// platform's repeated delivery of the same message runs only once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>

namespace tarnwick::bot {

/// How many ids a SeenIDs holds before it starts afresh.
inline constexpr size_t kSeenIDsLimit = 10000;

/// Ids already handled. An empty id is never recorded (a message without an id is never a
/// repeat); when a new id would make the set hold more than kSeenIDsLimit, the set is
/// emptied and keeps only that id, so it never grows past the limit. Safe to use from
/// several threads at once.
class SeenIDs {
 public:
  /// True when id was marked before (a repeat); otherwise records it and returns false.
  bool MarkSeen(const std::string& id);
  /// How many ids are held.
  size_t Size();

 private:
  std::mutex mu_;
  std::unordered_set<std::string> ids_;
};

}  // namespace tarnwick::bot
