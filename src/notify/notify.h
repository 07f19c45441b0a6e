// Desktop notifications: a turn that ended, a tool call waiting for approval, a question
// for the user. An event-sink wrapper raises them for the front ends that put it in front
// of their own sink; the one-shot run also raises the turn-end notification directly.
//
// On this platform a notification is one `notify-send` process, started without a shell
// and with its standard streams on the null device, so neither the emitting thread nor a
// reader of the program's output ever waits for it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "event/event.h"

namespace tarnwick::notify {

/// One notification.
struct Message {
  std::string Title;
  std::string Body;
};

/// Shows a notification. Send returns only the error of starting to show it; it never
/// waits for the user or the desktop. Safe for concurrent calls.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Status Send(const Message& m) = 0;
};

/// Starts `notify-send --app-name=tarnwick -- <title> <body>` and returns the start error
/// (the program is not on PATH, for example). A detached thread reaps the child.
class PlatformSender final : public Sender {
 public:
  base::Status Send(const Message& m) override;
};

/// Makes the sender the command line uses; a PlatformSender unless replaced.
extern std::function<std::shared_ptr<Sender>()> newNotificationSender;

/// Raises at most one notification for e when switches allow it (approval request, question,
/// turn done with or without an error); the sender's error is dropped.
void SendEvent(const std::shared_ptr<Sender>& sender, const config::NotificationsConfig& switches,
               const event::Event& e);

/// Forwards every event to inner (may be absent) first, then raises its notification.
/// Readiness audits pass on to inner unchanged. Emits are expected one at a time (the
/// start-up code serialises them).
class Sink final : public event::Sink, public event::ReadinessAuditSink {
 public:
  Sink(std::shared_ptr<event::Sink> inner, std::shared_ptr<Sender> sender,
       config::NotificationsConfig cfg);
  void Emit(const event::Event& e) override;
  void RecordReadinessAudit(const event::ReadinessAudit& a) override;

 private:
  std::shared_ptr<event::Sink> inner_;
  std::shared_ptr<Sender> sender_;
  config::NotificationsConfig cfg_;
};

std::shared_ptr<Sink> NewSink(std::shared_ptr<event::Sink> inner, std::shared_ptr<Sender> sender,
                              config::NotificationsConfig cfg);

/// sink unchanged when cfg is absent or its notifications are off; else a Sink around it
/// with a sender from newNotificationSender and a copy of the switches taken now.
std::shared_ptr<event::Sink> withNotifications(std::shared_ptr<event::Sink> sink,
                                               const config::Config* cfg);

}  // namespace tarnwick::notify
