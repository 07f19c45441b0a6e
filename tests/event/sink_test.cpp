/*
 * Tests for event kinds and sinks: the kind a default Event has, the KindName strings, Sync
 * turning a null sink into the shared no-op sink, and Sync serialising Emit across threads while
 * forwarding readiness audits to an inner sink that also records them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "event/event.h"

namespace tarnwick::event {
namespace {

// inside counts the calls in progress, so any value above 1 means two Emits overlapped. count is a
// plain int, so the exact total holds only if the wrapper serialises the calls.
class CountingSink : public Sink, public ReadinessAuditSink {
 public:
  void Emit(const Event&) override {
    int now = ++inside;
    if (now > 1) overlap = true;
    std::this_thread::yield();  // widen the window in which an overlap would show
    ++count;
    --inside;
  }
  void RecordReadinessAudit(const ReadinessAudit& a) override { audits.push_back(a.Result); }
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  int count = 0;  // guarded by the wrapper under test
  std::vector<std::string> audits;
};

TEST(EventTest, ZeroEventIsTurnStartedAndNamesMatch) {
  Event e;
  EXPECT_EQ(e.Kind, Kind::kTurnStarted);
  EXPECT_EQ(KindName(e.Kind), "turn_started");
  EXPECT_EQ(KindName(Kind::kMCPSurfaceReady), "mcp_surface_ready");
  // kRetry has no name, so KindName gives an empty string.
  EXPECT_EQ(KindName(Kind::kRetry), "");
  EXPECT_EQ(KindName(Kind::kSteer), "steer");
  EXPECT_EQ(static_cast<int>(Kind::kSteer), 17);
}

TEST(SyncTest, AbsentSinkBecomesNop) {
  auto s = Sync(nullptr);
  EXPECT_EQ(s, NopSink());
  s->Emit(Event{});
  RecordReadinessAudit(s, ReadinessAudit{"allowed"});
  RecordReadinessAudit(nullptr, ReadinessAudit{"allowed"});
  std::shared_ptr<Sink> plain = std::make_shared<FuncSink>(nullptr);
  plain->Emit(Event{});  // an empty function ignores the event
  RecordReadinessAudit(plain, ReadinessAudit{"blocked"});
}

TEST(SyncTest, SerialisesEmitsAndForwardsAudits) {
  auto inner = std::make_shared<CountingSink>();
  auto s = Sync(inner);
  constexpr int kThreads = 8, kEach = 2000;
  {
    // The jthreads join when the block ends, so the checks below see every emit.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) s->Emit(Event{});
      });
    }
  }
  EXPECT_FALSE(inner->overlap.load());
  EXPECT_EQ(inner->count, kThreads * kEach);
  RecordReadinessAudit(s, ReadinessAudit{"errored"});
  EXPECT_EQ(inner->audits, std::vector<std::string>{"errored"});
}

}  // namespace
}  // namespace tarnwick::event
