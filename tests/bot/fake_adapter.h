// An in-process adapter for the gateway and render tests: records every Send, typing
// call, reaction and Start/Stop, and delivers the messages a test pushes.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bot/message.h"

namespace tarnwick::bot::testutil {

// Every record is taken under mu_, so a test thread can read what the gateway's threads wrote.
class FakeAdapter : public Adapter, public PendingReactionAdapter {
 public:
  explicit FakeAdapter(std::string platform = std::string(kPlatformWeixin)) : platform_(std::move(platform)) {}

  // Returns the same channel that Push feeds.
  base::Channel<InboundMessage> Messages() override { return queue_; }
  std::string Name() override { return platform_; }
  bot::Platform Platform() override { return platform_; }
  std::expected<SendResult, base::Error> Send(const base::Context& ctx, const OutboundMessage& msg) override {
    std::lock_guard lock(mu_);
    sent_.push_back(msg);
    // Records whether the context had already ended when Send ran.
    sendCtxDone_.push_back(ctx.Done());
    // Ids are "m" plus the number of sends so far, so the first send returns m1.
    return SendResult{"m" + std::to_string(sent_.size()), std::nullopt};
  }
  base::Status SendTyping(const base::Context&, const std::string& chatID) override {
    std::lock_guard lock(mu_);
    typing_.push_back(chatID);
    typingThreads_.push_back(std::this_thread::get_id());
    return {};
  }
  base::Status Start(const base::Context&) override {
    std::lock_guard lock(mu_);
    // The call is counted before any failure is returned, so Starts also counts failed attempts;
    // Stop and reactions work the same way.
    ++starts_;
    if (startErr_) return base::Fail(startErr_);
    return {};
  }
  base::Status Stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    if (stopErr_) return base::Fail(stopErr_);
    return {};
  }
  base::Status AddPendingReaction(const base::Context&, const std::string& messageID) override {
    std::lock_guard lock(mu_);
    reactions_.push_back(messageID);
    if (reactionErr_) return base::Fail(reactionErr_);
    return {};
  }

  /// Queues msg as if the platform had delivered it.
  bool Push(InboundMessage msg) {
    // A message with no platform is stamped with this adapter's own.
    if (msg.Platform.empty()) msg.Platform = platform_;
    // The TrySend result is passed back, so a test can tell when the 64-slot queue did not take
    // the message.
    return queue_.TrySend(std::move(msg));
  }
  std::vector<OutboundMessage> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    // Sent already copies under the lock, so Texts takes none itself.
    for (const auto& m : Sent()) out.push_back(m.Text);
    return out;
  }
  /// Whether the context of each Send had already ended.
  std::vector<bool> SendContextsDone() const {
    std::lock_guard lock(mu_);
    return sendCtxDone_;
  }
  std::vector<std::string> Typing() const {
    std::lock_guard lock(mu_);
    return typing_;
  }
  /// The thread of each SendTyping call: the turn task that began the turn.
  std::vector<std::thread::id> TypingThreads() const {
    std::lock_guard lock(mu_);
    return typingThreads_;
  }
  std::vector<std::string> Reactions() const {
    std::lock_guard lock(mu_);
    return reactions_;
  }
  int Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  // These setters take no lock, so call them before the adapter is in use.
  void FailStart(base::Error e) { startErr_ = std::move(e); }
  void FailStop(base::Error e) { stopErr_ = std::move(e); }
  void FailReaction(base::Error e) { reactionErr_ = std::move(e); }

 private:
  std::string platform_;
  base::Channel<InboundMessage> queue_{64};
  mutable std::mutex mu_;
  std::vector<OutboundMessage> sent_;
  std::vector<bool> sendCtxDone_;
  std::vector<std::string> typing_;
  std::vector<std::thread::id> typingThreads_;
  std::vector<std::string> reactions_;
  int starts_ = 0;
  int stops_ = 0;
  // An error that tests false means success; setting one makes the matching call fail after being
  // recorded.
  base::Error startErr_, stopErr_, reactionErr_;
};

}  // namespace tarnwick::bot::testutil
