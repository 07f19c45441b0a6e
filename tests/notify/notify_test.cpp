#include "notify/notify.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/recording_sink.h"
#include "support/temp_tree.h"

namespace tarnwick::notify {
namespace {

// Records what it was asked to show; the order log is shared with a forwarding sink.
class FakeSender final : public Sender {
 public:
  explicit FakeSender(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  base::Status Send(const Message& m) override {
    std::lock_guard lock(mu_);
    log_->push_back("send " + m.Title + ": " + m.Body);
    return {};
  }

 private:
  std::mutex mu_;
  std::shared_ptr<std::vector<std::string>> log_;
};

class FailingSender final : public Sender {
 public:
  base::Status Send(const Message&) override {
    ++calls;
    return std::unexpected(base::NewError("cannot start"));
  }
  int calls = 0;
};

event::Event ofKind(event::Kind k, std::string err = "") {
  event::Event e;
  e.Kind = k;
  if (!err.empty()) e.Err = base::NewError(err);
  return e;
}

config::NotificationsConfig switches(bool enabled, bool turn, bool approval, bool ask) {
  return {.Enabled = enabled, .TurnDone = turn, .ApprovalRequest = approval, .AskRequest = ask};
}

TEST(SendEvent, RaisesTheFixedTextOfEachKindWhenItsSwitchIsOn) {
  struct Case {
    event::Event e;
    config::NotificationsConfig sw;
    std::string want;  // "" for no notification
  } cases[] = {
      {ofKind(event::Kind::kApprovalRequest), switches(true, true, true, true),
       "tarnwick: Approval needed"},
      {ofKind(event::Kind::kApprovalRequest), switches(true, true, false, true), ""},
      {ofKind(event::Kind::kAskRequest), switches(true, true, true, true),
       "tarnwick: Question needs your answer"},
      {ofKind(event::Kind::kAskRequest), switches(true, true, true, false), ""},
      {ofKind(event::Kind::kTurnDone), switches(true, true, true, true), "tarnwick: Turn finished"},
      {ofKind(event::Kind::kTurnDone, "boom"), switches(true, true, true, true),
       "tarnwick: Turn failed"},
      {ofKind(event::Kind::kTurnDone), switches(true, false, true, true), ""},
      {ofKind(event::Kind::kTurnDone), switches(false, true, true, true), ""},
      {ofKind(event::Kind::kText), switches(true, true, true, true), ""},
      {ofKind(event::Kind::kUsage), switches(true, true, true, true), ""},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<std::vector<std::string>>();
    SendEvent(std::make_shared<FakeSender>(log), c.sw, c.e);
    std::vector<std::string> want;
    if (!c.want.empty()) want.push_back("send " + c.want);
    EXPECT_EQ(*log, want) << "kind " << static_cast<int>(c.e.Kind);
  }
}

TEST(SendEvent, DropsTheSendersErrorAndToleratesNoSender) {
  auto failing = std::make_shared<FailingSender>();
  SendEvent(failing, switches(true, true, true, true), ofKind(event::Kind::kTurnDone));
  EXPECT_EQ(failing->calls, 1);
  SendEvent(nullptr, switches(true, true, true, true), ofKind(event::Kind::kTurnDone));
}

// Logs every event before the notification, so the order can be checked.
class OrderSink final : public event::Sink {
 public:
  explicit OrderSink(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  void Emit(const event::Event& e) override {
    log_->push_back("emit " + std::to_string(static_cast<int>(e.Kind)));
  }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

TEST(Sink, ForwardsFirstThenNotifies) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto sink = NewSink(std::make_shared<OrderSink>(log), std::make_shared<FakeSender>(log),
                      switches(true, true, true, true));
  sink->Emit(ofKind(event::Kind::kApprovalRequest));
  sink->Emit(ofKind(event::Kind::kText));
  EXPECT_EQ(*log, (std::vector<std::string>{"emit 9", "send tarnwick: Approval needed", "emit 2"}));
}

TEST(Sink, WithoutInnerStillNotifies) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto sink = NewSink(nullptr, std::make_shared<FakeSender>(log), switches(true, true, true, true));
  sink->Emit(ofKind(event::Kind::kAskRequest));
  EXPECT_EQ(*log, std::vector<std::string>{"send tarnwick: Question needs your answer"});
  sink->RecordReadinessAudit({.Result = "blocked"});  // nowhere to go; must not crash
}

TEST(Sink, PassesReadinessAuditsOnUnchanged) {
  auto inner = std::make_shared<testsupport::RecordingSink>();
  auto sink = NewSink(inner, nullptr, switches(true, true, true, true));
  event::RecordReadinessAudit(sink,
                              {.Result = "blocked", .Recovered = true, .MissingProjectChecks = 2});
  ASSERT_EQ(inner->Audits().size(), 1u);
  EXPECT_EQ(inner->Audits()[0].Result, "blocked");
  EXPECT_TRUE(inner->Audits()[0].Recovered);
  EXPECT_EQ(inner->Audits()[0].MissingProjectChecks, 2);
}

TEST(WithNotifications, WrapsOnlyWhenEnabledAndCopiesTheSwitchesThen) {
  auto inner = std::make_shared<testsupport::RecordingSink>();
  EXPECT_EQ(withNotifications(inner, nullptr), inner);
  config::Config cfg = config::Default();
  EXPECT_EQ(withNotifications(inner, &cfg), inner) << "off by default";

  auto log = std::make_shared<std::vector<std::string>>();
  auto saved = newNotificationSender;
  newNotificationSender = [log] { return std::make_shared<FakeSender>(log); };
  cfg.Notifications.Enabled = true;
  auto wrapped = withNotifications(inner, &cfg);
  cfg.Notifications.TurnDone = false;  // later changes do not reach the wrapper
  newNotificationSender = saved;
  ASSERT_NE(wrapped, inner);
  wrapped->Emit(ofKind(event::Kind::kTurnDone));
  EXPECT_EQ(*log, std::vector<std::string>{"send tarnwick: Turn finished"});
  EXPECT_EQ(inner->Events().size(), 1u);
}

// PlatformSender starts the notify-send it finds on PATH: a fake one here.
class PlatformSenderTest : public ::testing::Test {
 protected:
  void SetUp() override { tree_.mkdir("bin"); }
  std::string fake(const std::string& body) {
    std::string p = tree_.write("bin/notify-send", "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  testing::TempTree tree_;
};

TEST_F(PlatformSenderTest, PassesTitleAndBodyAsPlainArguments) {
  const std::string out = tree_.path("args");
  fake("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + out + "'; done\n");
  testsupport::EnvOverride env{{"PATH", tree_.path("bin")}};
  const std::string body = "$(touch " + tree_.path("pwned") + ") `id` ; x";
  ASSERT_TRUE(PlatformSender().Send({.Title = "tarnwick", .Body = body}));
  ASSERT_TRUE(testing::Eventually(
      [&] { return testing::TempTree::read(out).find(body) != std::string::npos; }));
  EXPECT_EQ(testing::TempTree::read(out), "--app-name=tarnwick\n--\ntarnwick\n" + body + "\n");
  EXPECT_FALSE(testing::TempTree::exists(tree_.path("pwned")));
}

TEST_F(PlatformSenderTest, ReturnsWhileTheNotifierStillRuns) {
  const std::string pidFile = tree_.path("pid");
  fake("echo $$ > '" + pidFile + ".tmp'; mv '" + pidFile + ".tmp' '" + pidFile +
       "'; exec sleep 30\n");
  testsupport::EnvOverride env{{"PATH", tree_.path("bin") + ":/usr/bin:/bin"}};
  ASSERT_TRUE(PlatformSender().Send({.Title = "t", .Body = "b"}));
  ASSERT_TRUE(testing::Eventually([&] { return testing::TempTree::exists(pidFile); }));
  const int pid = std::stoi(testing::TempTree::read(pidFile));
  EXPECT_FALSE(testing::ProcessGone(pid)) << "Send returned before the notifier ended";
  ::kill(pid, SIGKILL);
  // Gone from the process table, not left a zombie: the detached thread reaped it.
  EXPECT_TRUE(testing::Eventually([&] { return !testing::ReadProcStat(pid).exists; }));
}

TEST_F(PlatformSenderTest, WithoutNotifySendTheStartFailsAndSendEventIgnoresIt) {
  testsupport::EnvOverride env{{"PATH", tree_.path("bin")}};
  EXPECT_FALSE(PlatformSender().Send({.Title = "t", .Body = "b"}));
  SendEvent(std::make_shared<PlatformSender>(), switches(true, true, true, true),
            ofKind(event::Kind::kTurnDone));
}

}  // namespace
}  // namespace tarnwick::notify
