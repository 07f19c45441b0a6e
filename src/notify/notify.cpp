#include "notify/notify.h"

#include <thread>

#include "base/context.h"
#include "proc/proc.h"

namespace tarnwick::notify {

std::function<std::shared_ptr<Sender>()> newNotificationSender = [] {
  return std::shared_ptr<Sender>(std::make_shared<PlatformSender>());
};

base::Status PlatformSender::Send(const Message& m) {
  proc::Cmd c;
  c.Path = "notify-send";
  c.Args = {"--app-name=tarnwick", "--", m.Title, m.Body};
  c.Stdin = proc::Stdio::kNull;
  c.Stdout = proc::Stdio::kNull;
  c.Stderr = proc::Stdio::kNull;
  if (auto st = proc::Start(c); !st) return st;
  // The child is reaped in the background; the caller never waits for the desktop.
  std::thread([p = c.Process] {
    try {
      (void)p->Wait(base::Context::Background());
    } catch (...) {
    }
  }).detach();
  return {};
}

void SendEvent(const std::shared_ptr<Sender>& sender, const config::NotificationsConfig& switches,
               const event::Event& e) {
  if (!switches.Enabled || !sender) return;
  Message m{.Title = "tarnwick", .Body = {}};
  switch (e.Kind) {
    case event::Kind::kApprovalRequest:
      if (!switches.ApprovalRequest) return;
      m.Body = "Approval needed";
      break;
    case event::Kind::kAskRequest:
      if (!switches.AskRequest) return;
      m.Body = "Question needs your answer";
      break;
    case event::Kind::kTurnDone:
      if (!switches.TurnDone) return;
      m.Body = e.Err ? "Turn failed" : "Turn finished";
      break;
    default:
      return;
  }
  (void)sender->Send(m);
}

Sink::Sink(std::shared_ptr<event::Sink> inner, std::shared_ptr<Sender> sender,
           config::NotificationsConfig cfg)
    : inner_(std::move(inner)), sender_(std::move(sender)), cfg_(cfg) {}

void Sink::Emit(const event::Event& e) {
  if (inner_) inner_->Emit(e);
  SendEvent(sender_, cfg_, e);
}

void Sink::RecordReadinessAudit(const event::ReadinessAudit& a) {
  event::RecordReadinessAudit(inner_, a);
}

std::shared_ptr<Sink> NewSink(std::shared_ptr<event::Sink> inner, std::shared_ptr<Sender> sender,
                              config::NotificationsConfig cfg) {
  return std::make_shared<Sink>(std::move(inner), std::move(sender), cfg);
}

std::shared_ptr<event::Sink> withNotifications(std::shared_ptr<event::Sink> sink,
                                               const config::Config* cfg) {
  if (!cfg || !cfg->Notifications.Enabled) return sink;
  return NewSink(std::move(sink), newNotificationSender(), cfg->Notifications);
}

}  // namespace tarnwick::notify
