// The Feishu/Lark channel's hot paths.
//
// BM_FrameCodec: 10,000 events of 2 KiB, each in two pieces: both frames decoded,
//   reassembled and the acknowledgement encoded. Target: at most 50 ms CPU per iteration.
// BM_WebhookPosts: 2,000 message posts to the webhook over one kept-alive connection
//   (TCP_NODELAY); the counter us_per_request is the median. Target: at most 0.5 ms.
// BM_PostConversion: a 100 KB reply with links and mentions turned into post content.
//   Target: at most 2 ms.
// BM_VerificationWithIdleConnections: the webhook holding 64 idle connections (the most
//   it keeps); a URL verification on a fresh connection per iteration. Counters: p50 and
//   max in ms. Target: max at most 100 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Each event's 2 KiB payload is split into two 1 KiB frames, so 10,000 events give 20,000 encoded
// frames.
std::vector<std::string> splitEvents(int events) {
  std::vector<std::string> frames;
  std::string payload(2048, 'e');
  for (int i = 0; i < events; ++i) {
    for (int seq = 0; seq < 2; ++seq) {
      Frame f;
      // Both pieces of event i share SeqID i and message_id "m-i"; the sum "2" and seq "0" or "1"
      // headers mark how many pieces there are and which one this is.
      f.SeqID = static_cast<uint64_t>(i);
      f.Service = 33;
      f.Method = kMethodData;
      f.Headers = {{"type", "event"}, {"message_id", "m-" + std::to_string(i)}, {"sum", "2"},
                   {"seq", std::to_string(seq)}, {"trace_id", "t"}};
      // seq 0 takes payload bytes 0 to 1023 and seq 1 takes bytes 1024 to 2047.
      f.Payload = payload.substr(static_cast<size_t>(seq) * 1024, 1024);
      frames.push_back(EncodeFrame(f));
    }
  }
  return frames;
}

void BM_FrameCodec(benchmark::State& state) {
  // Frames are encoded once outside the timed loop, so only decoding, reassembly and
  // acknowledgement encoding are measured.
  auto frames = splitEvents(10000);
  auto clock = base::SystemTimeSource();
  size_t acked = 0;
  for (auto _ : state) {
    // A fresh Reassembler each iteration keeps pieces from one iteration from completing events in
    // the next.
    Reassembler r(clock);
    for (const std::string& bytes : frames) {
      auto f = DecodeFrame(bytes);
      auto whole = r.Add(*f);
      // An acknowledgement is encoded only when Add returns a value and that value is true;
      // summing the sizes gives DoNotOptimize something that depends on the work.
      if (whole && *whole) acked += EncodeFrame(AckFrame(std::move(*f), 200, 0ms)).size();
    }
  }
  benchmark::DoNotOptimize(acked);
}
BENCHMARK(BM_FrameCodec)->Unit(benchmark::kMillisecond);


void BM_WebhookPosts(benchmark::State& state) {
  // The encrypt-key variable is removed so a value in the caller's environment does not carry into
  // this adapter.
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
  // One kept-alive connection with TCP_NODELAY means each timed post pays neither connection setup
  // nor delayed small writes.
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  while (!client.Get("/")) std::this_thread::yield();
  auto ch = adapter->Messages();
  std::vector<double> us;
  int id = 0;
  for (auto _ : state) {
    // Clearing here means the reported median covers only the last iteration's 2,000 posts.
    us.clear();
    for (int i = 0; i < 2000; ++i, ++id) {
      // id keeps counting across iterations, so every post carries a different event_id.
      Json env{{"header", {{"event_id", "e" + std::to_string(id)}, {"event_type", "im.message.receive_v1"}, {"token", "tok"}}},
               {"event", {{"sender", {{"sender_id", {{"open_id", "ou"}}}}},
                          {"message", {{"message_id", "om"}, {"chat_id", "oc"}, {"chat_type", "p2p"},
                                       {"message_type", "text"}, {"content", R"({"text":"hello"})"}}}}}};
      std::string body = env.dump();
      auto t0 = std::chrono::steady_clock::now();
      auto res = client.Post("/feishu/event", body, "application/json");
      // The time is recorded before the status check, so a failed post's time also enters the
      // sample.
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!res || res->status != 200) {
        state.SkipWithError("post failed");
        break;
      }
      // Received messages are drained after each post so they do not pile up over the 6,000 posts.
      while (ch.TryRecv()) {
      }
    }
  }
  std::sort(us.begin(), us.end());
  // With 2,000 sorted samples the median is us[1000].
  if (!us.empty()) state.counters["us_per_request"] = us[us.size() / 2];
  (void)adapter->Stop();
}
BENCHMARK(BM_WebhookPosts)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VerificationWithIdleConnections(benchmark::State& state) {
  base::env::Unset(kEncryptKeyEnv);
  config::FeishuBotConfig cfg;
  cfg.VerificationToken = "tok";
  cfg.WebhookPort = testsupport::FreeLoopbackPort();
  auto adapter = FeishuAdapter::New(cfg, bot::Logger::ForPlatform("feishu"));
  if (!adapter->Start({})) {
    state.SkipWithError("start failed");
    return;
  }
  const int port = static_cast<int>(cfg.WebhookPort);
  {
    httplib::Client probe("127.0.0.1", port);
    while (!probe.Get("/")) std::this_thread::yield();
  }
  std::vector<int> idle;
  // 64 plain sockets are connected and never written to, so the webhook holds idle connections
  // while each verification is timed.
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    idle.push_back(fd);
  }
  const std::string body = R"({"type":"url_verification","token":"tok","challenge":"c"})";
  std::vector<double> ms;
  for (auto _ : state) {
    // A new client per iteration makes every verification open a fresh connection beside the idle
    // ones.
    httplib::Client c("127.0.0.1", port);
    c.set_tcp_nodelay(true);
    // A 30-second read timeout lets an answer far slower than the 100 ms target still be measured.
    c.set_read_timeout(30, 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto res = c.Post("/feishu/event", body, "application/json");
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!res || res->status != 200) {
      state.SkipWithError("verification failed");
      break;
    }
    ms.push_back(took);
    state.SetIterationTime(took / 1e3);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    // With the 50 iterations set below, p50 is ms[25] of the sorted sample.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
  }
  // The idle sockets are closed before the adapter is stopped.
  for (int fd : idle) ::close(fd);
  (void)adapter->Stop();
}
BENCHMARK(BM_VerificationWithIdleConnections)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_PostConversion(benchmark::State& state) {
  std::string text;
  while (text.size() < 100000) {
    text += "Some **markdown** with a [link](https://example.com/path) and <at user_id=\"ou_1\">Ann</at> here.\n";
    // The blank line after each text line makes every repeat a separate paragraph; the loop stops
    // once the text reaches 100,000 characters.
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
