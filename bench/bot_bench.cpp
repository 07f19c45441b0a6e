// The chat-bot gateway: the render sink's cost per event, and the resident memory that
// one chat session costs (its controller), with the idle sweep letting them all go.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "bot/gateway.h"
#include "bot/render.h"
#include "support/boot_home.h"
#include "support/chat_script.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/proc_watch.h"
#include "support/scripted_server.h"

namespace {

using namespace tarnwick;

/// An adapter that only counts what it is asked to send.
class CountingAdapter final : public bot::Adapter {
 public:
  // The gateway takes inbound messages from this channel. The benchmark fills it through queue.
  base::Channel<bot::InboundMessage> Messages() override { return queue; }
  std::string Name() override { return "bench"; }
  bot::Platform Platform() override { return platform; }
  // sent is atomic because the benchmark thread polls it through Eventually while sends happen.
  std::expected<bot::SendResult, base::Error> Send(const base::Context&, const bot::OutboundMessage&) override {
    sent.fetch_add(1);
    return bot::SendResult{};
  }
  base::Status SendTyping(const base::Context&, const std::string&) override { return {}; }
  base::Status Start(const base::Context&) override { return {}; }
  base::Status Stop() override { return {}; }

  // The same platform key goes into cfg.Enabled and the adapter map of NewGateway.
  std::string platform = std::string(bot::kPlatformWeixin);
  base::Channel<bot::InboundMessage> queue{64};
  std::atomic<long> sent{0};
};

// 10,000 text events plus a dispatch and result pair after i = 0, 50, ..., 9950. That makes 200
// pairs and 10,400 events. The result copies the dispatch, so its ID, name and read-only flag
// match, and adds 300 bytes of output.
std::vector<event::Event> turnEvents() {
  std::vector<event::Event> events;
  event::Event text;
  text.Kind = event::Kind::kText;
  text.Text = "token ";
  for (int i = 0; i < 10000; ++i) {
    events.push_back(text);
    if (i % 50 == 0) {
      event::Event start;
      start.Kind = event::Kind::kToolDispatch;
      start.Tool.ID = "call_" + std::to_string(i);
      start.Tool.Name = "read_file";
      start.Tool.ReadOnly = true;
      event::Event end = start;
      end.Kind = event::Kind::kToolResult;
      end.Tool.Output = std::string(300, 'x');
      events.push_back(start);
      events.push_back(end);
    }
  }
  return events;
}

// 10,000 text deltas and 200 tool start and end pairs of one turn; the clock is the
// system's, so pieces go out every 500 ms of real time as they would in a chat.
void BM_RenderSinkEmit(benchmark::State& state) {
  const auto events = turnEvents();
  auto adapter = std::make_shared<CountingAdapter>();
  for (auto _ : state) {
    // A new sink each iteration, so each turn starts with no pending text or tool state.
    bot::RenderSink sink({base::Context(), adapter, "chat", "dm", "m1", nullptr, nullptr});
    for (const auto& e : events) sink.Emit(e);
    event::Event done;
    done.Kind = event::Kind::kTurnDone;
    sink.Emit(done);
  }
  // Each iteration emits 10,401 events, the turn-done event included. kIsRate with kInvert turns
  // the count into seconds per event.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size() + 1));
  state.counters["per_event"] = benchmark::Counter(static_cast<double>(state.iterations() * (events.size() + 1)),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Five repetitions, with only their mean, median and spread reported.
BENCHMARK(BM_RenderSinkEmit)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// The second field of /proc/self/statm is resident pages, times the page size. For example, 25,000
// pages of 4096 bytes is 102,400,000 bytes. If the read fails, resident stays 0.
long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// 50 users of one group chat (a session each), one scripted turn each; resident memory
// per session, then the idle sweep on a fake clock closes them all.
void BM_MemoryPerChatSession(benchmark::State& state) {
  constexpr int kUsers = 50;
  // The boot kinds are registered once per process, even if the benchmark runs again.
  static const bool registered = (testsupport::RegisterBootKindsOnce(), true);
  (void)registered;
  for (auto _ : state) {
    testsupport::BootHome home;
    testsupport::ScriptedServer server;
    server.Route("POST", "/v1/chat/completions",
                 [](const testsupport::RecordedRequest&) { return testsupport::ChatTurn().Text("ok").Response(); });
    home.env_.Set("TW_BENCH_KEY", "sk");
    home.WriteServerConfig(server.BaseURL(), "TW_BENCH_KEY");
    testsupport::LogCapture logs(base::log::Level::kInfo);
    // A fake clock lets the sweep below expire sessions without waiting a real minute.
    auto clock = std::make_shared<testsupport::FakeClock>();
    auto adapter = std::make_shared<CountingAdapter>();
    bot::GatewayConfig cfg;
    cfg.WorkspaceRoot = home.project_;
    cfg.Allowlist.AllowAll = true;
    cfg.Enabled = {{adapter->platform, true}};
    // With a one-minute expiry and 30 s per advance, at least two advances pass before any session
    // expires.
    cfg.IdleExpiry = std::chrono::minutes(1);
    cfg.Clock = clock;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto gw = bot::NewGateway(cfg, {{adapter->platform, adapter}});
    if (!gw->Start(ctx)) {
      state.SkipWithError("start failed");
      break;
    }
    // Measured after Start, so the gateway's own startup is not charged to the sessions.
    const long before = residentBytes();
    // One group chat g1 with 50 distinct user IDs, which gives one session per user.
    for (int i = 0; i < kUsers; ++i) {
      bot::InboundMessage m;
      m.Platform = adapter->platform;
      m.ChatType = "group";
      m.ChatID = "g1";
      m.UserID = "user-" + std::to_string(i);
      m.UserName = m.UserID;
      m.Text = "hello";
      m.MessageID = "in-" + std::to_string(i);
      while (!adapter->queue.TrySend(m)) std::this_thread::yield();
    }
    // Waits until at least one send per user has gone out, or 120 s pass.
    if (!tarnwick::testing::Eventually([&] { return adapter->sent.load() >= kUsers; }, std::chrono::seconds(120))) {
      state.SkipWithError("turns did not finish");
      break;
    }
    const long after = residentBytes();
    // For example, 250 MiB more resident memory over 50 sessions reports 5 MiB per session.
    state.counters["rss_per_session_MiB"] = static_cast<double>(after - before) / kUsers / (1024.0 * 1024.0);
    // Counts the captured info-level log records whose message is "session expired".
    auto expiredCount = [&] {
      int n = 0;
      for (const auto& r : logs.Records()) n += r.message == "session expired";
      return n;
    };
    bool swept = tarnwick::testing::Eventually(
        [&] {
          // Each poll moves the fake clock 30 s forward, until all 50 sessions have logged their
          // expiry.
          clock->Advance(std::chrono::seconds(30));
          return expiredCount() == kUsers;
        },
        std::chrono::seconds(60));
    // Every process started under this one, such as the sessions' children, must have exited.
    bool noChildren = tarnwick::testing::Eventually(
        [] { return tarnwick::testing::LiveDescendants(::getpid()).empty(); }, std::chrono::seconds(20));
    state.counters["sessions_expired"] = expiredCount();
    state.counters["children_left"] = static_cast<double>(tarnwick::testing::LiveDescendants(::getpid()).size());
    // The counters are recorded before the gateway is dropped, so they are reported even when the
    // run is skipped.
    gw.reset();
    cancel();
    if (!swept || !noChildren) state.SkipWithError("sessions or children left after the sweep");
  }
}
BENCHMARK(BM_MemoryPerChatSession)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
