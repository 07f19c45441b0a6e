// The signal layer in this process: stop requests reach every subscriber on the signal
// thread, newest first, and a subscriber that takes them over keeps the program going.
// (What happens when nobody takes a signal over ends the process: the proc tests run
// that in a helper program.)
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/default_stop_signals.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

/// What the subscribers saw, in order, with a way to wait for a number of calls.
class Calls {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  /// The calls once there are n of them (or what came within a generous bound).
  std::vector<std::string> Await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return calls_.size() >= n; });
    return calls_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::thread::id> threads_;
};

class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitSignals().has_value()); }
};

TEST_F(SignalsTest, InitIgnoresBrokenPipesAndCatchesStopSignals) {
  EXPECT_TRUE(InitSignals().has_value());  // again: nothing changes
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_NE(now.sa_handler, SIG_DFL) << sig;
    EXPECT_NE(now.sa_handler, SIG_IGN) << sig;
  }
}

TEST_F(SignalsTest, EverySubscriberHearsEachSignalNewestFirstOnTheSignalThread) {
  Calls calls;
  auto older = SubscribeSignals([&](Signal s) {
    calls.Add(std::string("older ") + std::string(SignalName(s)));
    return true;
  });
  auto newer = SubscribeSignals([&](Signal s) {
    calls.Add(std::string("newer ") + std::string(SignalName(s)));
    return false;  // the older one takes it over
  });
  const std::pair<int, const char*> signals[] = {
      {SIGHUP, "hang-up"}, {SIGTERM, "terminate"}, {SIGINT, "interrupt"}};
  std::vector<std::string> want;
  for (const auto& [sig, name] : signals) {
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    want.push_back(std::string("newer ") + name);
    want.push_back(std::string("older ") + name);
    EXPECT_EQ(calls.Await(want.size()), want);  // one signal at a time keeps the order
  }
  for (std::thread::id id : calls.Threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(SignalsTest, EndedSubscriptionsHearNothingAndMayEndFromInside) {
  Calls calls;
  auto keeper = SubscribeSignals([&](Signal) {
    calls.Add("keeper");
    return true;
  });
  auto cancelled = SubscribeSignals([&](Signal) {
    calls.Add("cancelled");
    return true;
  });
  cancelled.Cancel();
  SignalSubscription moved = SubscribeSignals([&](Signal) {
    calls.Add("moved away and reset");
    return true;
  });
  moved = SignalSubscription();
  SignalSubscription self;
  std::mutex selfMu;
  {
    std::lock_guard lock(selfMu);
    self = SubscribeSignals([&](Signal) {
      calls.Add("self");
      std::lock_guard lock(selfMu);
      self.Cancel();  // on the signal thread: must not wait for itself
      return false;
    });
  }
  auto throwing = SubscribeSignals([&](Signal) -> bool {
    calls.Add("throwing");
    throw std::runtime_error("a broken subscriber");
  });

  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_EQ(calls.Await(3), (std::vector<std::string>{"throwing", "self", "keeper"}));
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_EQ(calls.Await(5),
            (std::vector<std::string>{"throwing", "self", "keeper", "throwing", "keeper"}));
}

}  // namespace
}  // namespace tarnwick::platform
