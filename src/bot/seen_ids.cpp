/*
 * Records ids under one lock; a new id that would pass the limit resets the set to that id alone.
 */
#include "bot/seen_ids.h"

namespace tarnwick::bot {

bool SeenIDs::MarkSeen(const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  if (!ids_.insert(id).second) return true;
  if (ids_.size() > kSeenIDsLimit) ids_ = {id};
  return false;
}

size_t SeenIDs::Size() {
  std::lock_guard lock(mu_);
  return ids_.size();
}

}  // namespace tarnwick::bot
