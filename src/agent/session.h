// The conversation of one agent: the message list behind a reader/writer lock, and the
// rewrite version that compaction and pruning raise.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/message.h"

namespace tarnwick::agent {

/// One conversation, shared by reference between the agent, the session controller and
/// its autosave thread. The turn's thread appends under the write lock; other threads
/// read through Snapshot. The rewrite version is only raised by whoever drives the
/// conversation at the moment; it is atomic so that readers never race with it.
class Session {
 public:
  Session() = default;
  explicit Session(std::vector<provider::Message> messages) : messages_(std::move(messages)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Appends one message.
  void Add(provider::Message m);
  /// Installs messages as the whole list. Does not change the rewrite version.
  void Replace(std::vector<provider::Message> messages);
  /// A copy of the list.
  std::vector<provider::Message> Snapshot() const;
  /// Calls fn with the list under the read lock, without copying it; appends wait until
  /// fn returns, so fn must not touch this session.
  template <class F>
  decltype(auto) Read(F&& fn) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(fn)(std::as_const(messages_));
  }
  /// The number of messages.
  size_t Len() const;
  /// True when any message has a role other than "system".
  bool HasContent() const;

  void IncrementRewrite() { rewriteVersion_.fetch_add(1); }
  int64_t RewriteVersion() const { return rewriteVersion_.load(); }

 private:
  mutable std::shared_mutex mu_;
  std::vector<provider::Message> messages_;
  std::atomic<int64_t> rewriteVersion_{0};
};

/// A new session: one "system" message with the prompt when it is not empty, else none.
std::shared_ptr<Session> NewSession(std::string_view systemPrompt);

}  // namespace tarnwick::agent
