/*
 * Derives session keys from a chat scope and runs SessionManager, which lets one turn per key run
 * at a time. TryAcquire marks an idle key busy, or queues the message in pending_, merging texts
 * that arrive within the debounce of the previous entry. Release hands back the waiting messages
 * as one and leaves the key busy, or makes the key idle when nothing waits. Chat commands pass
 * TryAcquire without being queued even while the key is busy.
 */
#include "bot/session.h"

#include <array>

#include "base/sha256.h"

namespace tarnwick::bot {
namespace {

// Builds the text that is hashed into a session key. Direct chats are keyed by chat. Group and
// guild chats are keyed by chat and user, so each member of a group has a session of their own.
// Threads are keyed by thread id, falling back to the chat id. Any other chat type is keyed like a
// group.
std::string scopeText(const SessionScope& s) {
  const std::string& t = s.ChatType;
  if (t == kChatDM || t == kChatDirect) return s.Platform + ":" + t + ":" + s.ChatID;
  if (t == kChatGroup || t == kChatGuild) return s.Platform + ":" + t + ":" + s.ChatID + ":" + s.UserID;
  if (t == kChatThread) return s.Platform + ":thread:" + (s.ThreadID.empty() ? s.ChatID : s.ThreadID);
  return s.Platform + ":" + t + ":" + s.ChatID + ":" + s.UserID;
}

// The commands IsSlashBypass lets past a busy session; matching is exact and case-sensitive.
constexpr std::array<std::string_view, 8> kCommandWords = {"/stop",    "/new",    "/reset",  "/approve",
                                                           "/deny",    "/answer", "/status", "/help"};

}  // namespace

std::string BuildSessionKey(const SessionScope& scope) { return base::Sha256Hex(scopeText(scope), 16); }

std::string hashID(std::string_view id) { return id.empty() ? std::string() : base::Sha256Hex(id, 12); }

bool IsSlashBypass(std::string_view text) {
  if (text.empty()) return false;
  // With no space the whole text is the word, so '/stop' and '/stop now' both match but '/stopx'
  // does not.
  std::string_view word = text.substr(0, text.find(' '));
  for (std::string_view w : kCommandWords) {
    if (word == w) return true;
  }
  return false;
}

SessionManager::SessionManager(base::TimeSource::Duration debounce, std::shared_ptr<base::TimeSource> clock)
    : debounce_(debounce > base::TimeSource::Duration::zero() ? debounce : kDefaultDebounce),
      clock_(clock ? std::move(clock) : base::SystemTimeSource()) {}

SessionManager::Acquire SessionManager::TryAcquire(const std::string& key, const InboundMessage& msg) {
  std::lock_guard lock(mu_);
  if (!active_.contains(key)) {
    active_[key] = true;
    return {true, false};
  }
  // The session is already busy, yet a command is reported as acquired, so it runs at once and
  // can, for example, stop the turn under way.
  if (IsSlashBypass(msg.Text)) return {true, false};
  auto now = clock_->Now();
  auto& list = pending_[key];
  // A text soon after the last entry joins it with a line break; an entry without text
  // (media alone) takes the text as its own, so the prompt does not begin with a blank line.
  // A message without text always starts an entry of its own.
  if (!list.empty() && !msg.Text.empty() && now - list.back().timestamp < debounce_) {
    PendingTurn& last = list.back();
    last.msg.Text = last.msg.Text.empty() ? msg.Text : last.msg.Text + "\n" + msg.Text;
    last.timestamp = now;
    return {false, true};
  }
  // With a 1500 ms debounce, A queued at 0 ms and B at 1000 ms become one entry 'A\nB' stamped
  // 1000, because each merge restarts the window. C at 2600 ms comes 1600 ms after that stamp and
  // starts a new entry.
  list.push_back({msg, now});
  return {false, true};
}

std::optional<InboundMessage> SessionManager::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(key);
  if (it == pending_.end() || it->second.empty()) {
    active_.erase(key);
    if (it != pending_.end()) pending_.erase(it);
    return std::nullopt;
  }
  // Only the first entry's non-text fields carry over. Later entries add just their text, one line
  // each, and entries without text add nothing. The key stays in active_, so the merged message
  // runs as the next turn and Release is called again after it.
  InboundMessage next = it->second.front().msg;
  for (size_t i = 1; i < it->second.size(); ++i) {
    const std::string& t = it->second[i].msg.Text;
    if (!t.empty()) next.Text += "\n" + t;
  }
  pending_.erase(it);
  return next;
}

void SessionManager::ForceRelease(const std::string& key) {
  std::lock_guard lock(mu_);
  active_.erase(key);
  pending_.erase(key);
}

int SessionManager::ActiveCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(active_.size());
}

size_t SessionManager::PendingEntries(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(key);
  return it == pending_.end() ? 0 : it->second.size();
}

}  // namespace tarnwick::bot
