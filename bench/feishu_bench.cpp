// The Feishu/Lark channel's hot paths.
//
// BM_FrameCodec: 10,000 events of 2 KiB, each in two pieces: both frames decoded,
//   reassembled and the acknowledgement encoded. Target: at most 50 ms CPU per iteration.
// BM_WebhookPosts: 2,000 message posts to the webhook over one kept-alive connection
//   (TCP_NODELAY); the counter us_per_request is the median. Target: at most 0.5 ms.
// BM_PostConversion: a 100 KB reply with links and mentions turned into post content.
//   Target: at most 2 ms.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/time_source.h"
#include "bot/feishu/adapter.h"
#include "bot/feishu/content.h"
#include "bot/feishu/event_conn.h"
#include "bot/feishu/frame.h"
#include "support/free_port.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::bot::feishu;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::vector<std::string> splitEvents(int events) {
  std::vector<std::string> frames;
  std::string payload(2048, 'e');
  for (int i = 0; i < events; ++i) {
    for (int seq = 0; seq < 2; ++seq) {
      Frame f;
      f.SeqID = static_cast<uint64_t>(i);
      f.Service = 33;
      f.Method = kMethodData;
      f.Headers = {{"type", "event"}, {"message_id", "m-" + std::to_string(i)}, {"sum", "2"},
                   {"seq", std::to_string(seq)}, {"trace_id", "t"}};
      f.Payload = payload.substr(static_cast<size_t>(seq) * 1024, 1024);
      frames.push_back(EncodeFrame(f));
    }
  }
  return frames;
}

void BM_FrameCodec(benchmark::State& state) {
  auto frames = splitEvents(10000);
  auto clock = base::SystemTimeSource();
  size_t acked = 0;
  for (auto _ : state) {
    Reassembler r(clock);
    for (const std::string& bytes : frames) {
      auto f = DecodeFrame(bytes);
      auto whole = r.Add(*f);
      if (whole && *whole) acked += EncodeFrame(AckFrame(std::move(*f), 200, 0ms)).size();
    }
  }
  benchmark::DoNotOptimize(acked);
}
BENCHMARK(BM_FrameCodec)->Unit(benchmark::kMillisecond);


void BM_WebhookPosts(benchmark::State& state) {
  base::env::Unset(kEncryptKeyEnv);
  config::FeishuBotConfig cfg;
  cfg.VerificationToken = "tok";
  cfg.WebhookPort = testsupport::FreeLoopbackPort();
  auto adapter = FeishuAdapter::New(cfg, bot::Logger::ForPlatform("feishu"));
  if (!adapter->Start({})) {
    state.SkipWithError("start failed");
    return;
  }
  httplib::Client client("127.0.0.1", static_cast<int>(cfg.WebhookPort));
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  while (!client.Get("/")) std::this_thread::yield();
  auto ch = adapter->Messages();
  std::vector<double> us;
  int id = 0;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < 2000; ++i, ++id) {
      Json env{{"header", {{"event_id", "e" + std::to_string(id)}, {"event_type", "im.message.receive_v1"}, {"token", "tok"}}},
               {"event", {{"sender", {{"sender_id", {{"open_id", "ou"}}}}},
                          {"message", {{"message_id", "om"}, {"chat_id", "oc"}, {"chat_type", "p2p"},
                                       {"message_type", "text"}, {"content", R"({"text":"hello"})"}}}}}};
      std::string body = env.dump();
      auto t0 = std::chrono::steady_clock::now();
      auto res = client.Post("/feishu/event", body, "application/json");
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!res || res->status != 200) {
        state.SkipWithError("post failed");
        break;
      }
      while (ch.TryRecv()) {
      }
    }
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["us_per_request"] = us[us.size() / 2];
  (void)adapter->Stop();
}
BENCHMARK(BM_WebhookPosts)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PostConversion(benchmark::State& state) {
  std::string text;
  while (text.size() < 100000) {
    text += "Some **markdown** with a [link](https://example.com/path) and <at user_id=\"ou_1\">Ann</at> here.\n";
    text += "\n";
  }
  for (auto _ : state) {
    auto post = PostContent(text);
    benchmark::DoNotOptimize(post);
  }
}
BENCHMARK(BM_PostConversion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
