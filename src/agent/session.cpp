/*
 * Implements the session's locked message list. Add and Replace take the exclusive lock, while
 * Snapshot, Len and HasContent share the read lock. Snapshot returns a copy that stays usable
 * after the lock is released.
 */
#include "agent/session.h"

#include <mutex>
#include <string>

namespace tarnwick::agent {

void Session::Add(provider::Message m) {
  std::unique_lock lock(mu_);
  messages_.push_back(std::move(m));
}

void Session::Replace(std::vector<provider::Message> messages) {
  std::unique_lock lock(mu_);
  messages_ = std::move(messages);
}

std::vector<provider::Message> Session::Snapshot() const {
  std::shared_lock lock(mu_);
  return messages_;
}

size_t Session::Len() const {
  std::shared_lock lock(mu_);
  return messages_.size();
}

bool Session::HasContent() const {
  std::shared_lock lock(mu_);
  for (const auto& m : messages_) {
    // This stops at the first non-system message; an empty list, or one holding only system
    // prompts, has no content.
    if (m.Role != provider::kRoleSystem) return true;
  }
  return false;
}

std::shared_ptr<Session> NewSession(std::string_view systemPrompt) {
  auto s = std::make_shared<Session>();
  if (!systemPrompt.empty()) {
    provider::Message m;
    m.Role = std::string(provider::kRoleSystem);
    m.Content = std::string(systemPrompt);
    s->Add(std::move(m));
  }
  return s;
}

}  // namespace tarnwick::agent
