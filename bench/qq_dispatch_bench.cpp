// The QQ gateway's reading side: 10,000 dispatch frames of 1 KiB from the websocket peer,
// read, decoded and queued while a consumer drains the queue. The figure is the CPU time of
// this process (the peer runs in its own).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "base/log.h"
#include "bot/qq/adapter.h"
#include "support/env_override.h"
#include "support/fake_clock.h"
#include "support/scripted_server.h"
#include "support/ws_peer.h"

namespace {

using namespace tarnwick;

constexpr int kFrames = 10000;

// One C2C message of 1 KiB whose id carries the iteration and "{n}", the frame's number.
std::string frameTemplate(int64_t iteration) {
  std::string head = R"({"op":0,"s":1,"t":"C2C_MESSAGE_CREATE","d":{"id":"it)" +
                     std::to_string(iteration) +
                     R"(-{n}","author":{"id":"u-1","username":"ann"},"content":")";
  std::string tail = R"("}})";
  return head + std::string(1024 - head.size() - tail.size(), 'x') + tail;
}

// Counts the messages the adapter dropped because the queue was full, and ends the
// consumer's wait once every frame of the burst is accounted for.
struct DropCounter final : base::log::Output {
  void Write(const base::log::Record& r) override {
    if (r.message != "message channel full, dropping message") return;
    ++dropped;
    std::lock_guard lock(mu);
    if (received.load() + dropped.load() >= want && cancel) cancel();
  }
  std::atomic<int64_t> dropped{0}, received{0};
  std::atomic<int64_t> want{0};
  std::mutex mu;  // guards cancel
  base::CancelFunc cancel;
};

void BM_QQDispatchFrames(benchmark::State& state) {
  base::log::SetLevel(base::log::Level::kWarn);
  auto drops = std::make_shared<DropCounter>();
  base::log::SetOutput(drops);
  testsupport::EnvOverride env(testsupport::kProxyVariables);
  testsupport::ScriptedServer tokens;
  tokens.Route("POST", "/app/getAppAccessToken", [](const testsupport::RecordedRequest&) {
    return testsupport::JsonResponse(R"({"access_token":"tok","expires_in":7200})");
  });
  testsupport::WsPeer peer(TW_QQ_PEER);
  config::QQBotConfig section;
  section.AppID = "app";
  auto clock = std::make_shared<testsupport::FakeClock>();
  auto a = bot::qq::New(section, bot::Logger::ForPlatform("qq"),
                        {.TokenBase = tokens.BaseURL(),
                         .APIBase = "http://127.0.0.1:" + std::to_string(peer.Port()),
                         .HTTP = nullptr,
                         .Clock = clock,
                         .WSCAFile = ""});
  (void)a->Start(base::Context::Background());
  peer.WaitCount("upgrade", 1);
  peer.SendText(R"({"op":10,"d":{"heartbeat_interval":3600000}})");
  peer.WaitCount("frame", 1);
  peer.SendText(R"({"op":0,"s":1,"t":"READY","d":{"session_id":"s"}})");

  auto messages = a->Messages();
  int64_t iteration = 0;
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    {
      std::lock_guard lock(drops->mu);
      drops->cancel = cancel;
    }
    drops->want = ++iteration * kFrames;
    peer.SendBurst(frameTemplate(iteration), kFrames);
    while (drops->received.load() + drops->dropped.load() < drops->want.load()) {
      auto got = messages.Recv(ctx);
      if (got && *got) ++drops->received;
    }
    std::lock_guard lock(drops->mu);
    drops->cancel = nullptr;
  }
  state.counters["dropped"] = static_cast<double>(drops->dropped.load());
  state.SetItemsProcessed(state.iterations() * kFrames);
  a->Stop();
}
BENCHMARK(BM_QQDispatchFrames)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The floor under the figure above: the same frames read by the bare websocket client,
// with no decoding and no queue.
void BM_WebsocketReadFloor(benchmark::State& state) {
  testsupport::WsPeer peer(TW_QQ_PEER);
  auto conn = wsclient::Dial(base::Context::Background(), peer.URL("/websocket"), {});
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  peer.WaitCount("upgrade", 1);
  int64_t iteration = 0;
  for (auto _ : state) {
    peer.SendBurst(frameTemplate(iteration++), kFrames);
    for (int i = 0; i < kFrames; ++i) {
      if (!(*conn)->Read(base::Context::Background())) {
        state.SkipWithError("read failed");
        return;
      }
    }
  }
  (*conn)->Close();
}
BENCHMARK(BM_WebsocketReadFloor)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
