// The WeChat adapter's poll handling: one answer of 64 iLink-form messages, each with a
// new context token, decoded, sorted, queued and the token file saved; and the save of a
// table of 10,000 chats.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "bot/weixin/adapter.h"

namespace tarnwick::bot::weixin {

// Gives the benchmarks direct use of the adapter's poll call, its context-token table and the
// token-file save, so each can be timed without the adapter's own loop.
struct AdapterProbe {
  static auto Poll(WeixinAdapter& a) { return a.getUpdates(base::Context()); }
  static void Fill(WeixinAdapter& a, int n) {
    // The adapter's mutex is held while the table is filled. Keys run from chat-0 to chat-(n-1),
    // so a second fill overwrites the same entries instead of adding new ones.
    std::lock_guard lock(a.mu_);
    for (int i = 0; i < n; ++i) a.contextTokens_["chat-" + std::to_string(i)] = "ctx-token-" + std::to_string(i);
  }
  static void Save(WeixinAdapter& a) { a.saveContextTokens(); }
};

namespace {

// Answers every request with the body of the moment.
class CannedClient final : public platform::HttpClient {
 public:
  // Read on every Do call, so the poll benchmark swaps in a new answer before each round while
  // timing is paused.
  std::string body;
  std::expected<std::unique_ptr<platform::HttpResponse>, base::Error> Do(const base::Context&,
                                                                         const platform::HttpRequest&) override {
    return std::make_unique<Response>(body);
  }

 private:
  class Response final : public platform::HttpResponse {
   public:
    explicit Response(std::string b) : body_(std::move(b)) {}
    int Status() const override { return 200; }
    const platform::HttpHeaders& Headers() const override { return headers_; }
    std::expected<std::string, base::Error> ReadLine(size_t) override { return base::Fail(base::ErrEOF()); }
    // Hands out the body in slices of at most max bytes, then EOF. For example, a 100-byte body
    // read with max 64 gives 64 bytes, then 36, then EOF. ReadAll ignores both the limit and the
    // read position.
    std::expected<std::string, base::Error> Read(size_t max) override {
      if (at_ >= body_.size()) return base::Fail(base::ErrEOF());
      std::string out = body_.substr(at_, max);
      at_ += out.size();
      return out;
    }
    std::expected<std::string, base::Error> ReadAll(size_t) override { return body_; }
    void Close() override {}

   private:
    std::string body_;
    size_t at_ = 0;
    platform::HttpHeaders headers_;
  };
};

struct Setup {
  std::string dir;
  std::shared_ptr<CannedClient> http = std::make_shared<CannedClient>();
  std::shared_ptr<WeixinAdapter> adapter;
  Setup() {
    // mkdtemp fills in the XXXXXX. The environment is set before New so that the adapter is built
    // with these values already in place.
    char tmpl[] = "/tmp/tw-weixin-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    base::env::Set("XDG_CONFIG_HOME", dir);
    base::env::Set("TW_BENCH_WEIXIN_TOKEN", "bench-token");
    adapter = New({.Enabled = true, .AccountID = "bench-bot", .TokenEnv = "TW_BENCH_WEIXIN_TOKEN", .APIBase = "http://bench"},
                  {.http = http});
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel();  // the loop ends at once: the benchmark polls by hand
    (void)adapter->Start(ctx);
  }
  ~Setup() {
    // The adapter is destroyed before its directory is removed.
    adapter.reset();
    std::filesystem::remove_all(dir);
  }
};

// The round number makes every message id and context token new. For example, round 3, message 5
// gets m3-5 and ctx-3-5, so each poll carries 64 tokens not seen before.
std::string pollBody(int round) {
  nlohmann::json msgs = nlohmann::json::array();
  for (int i = 0; i < 64; ++i) {
    std::string n = std::to_string(round) + "-" + std::to_string(i);
    msgs.push_back({{"message_id", "m" + n},
                    {"from_user_id", "user-" + std::to_string(i)},
                    {"to_user_id", "bench-bot"},
                    {"context_token", "ctx-" + n},
                    {"msg_type", 1},
                    {"item_list", {{{"type", 1}, {"text_item", {{"text", "hello number " + n}}}}}}});
  }
  return nlohmann::json{{"ret", 0}, {"msgs", msgs}, {"get_updates_buf", "cursor-" + std::to_string(round)}}.dump();
}

void BM_PollOf64Messages(benchmark::State& state) {
  Setup s;
  int round = 0;
  for (auto _ : state) {
    // Building the answer and emptying the queue of the previous round's messages are left out of
    // the timing. The drain means every round starts with an empty queue.
    state.PauseTiming();
    s.http->body = pollBody(round++);
    auto ch = s.adapter->Messages();
    while (ch.TryRecv()) {
    }
    state.ResumeTiming();
    auto got = AdapterProbe::Poll(*s.adapter);
    if (!got) state.SkipWithError(got.error().message().c_str());
  }
}
BENCHMARK(BM_PollOf64Messages)->Unit(benchmark::kMillisecond);

void BM_SaveTenThousandChats(benchmark::State& state) {
  Setup s;
  AdapterProbe::Fill(*s.adapter, 10'000);
  // Each iteration saves the same 10,000-entry table.
  for (auto _ : state) AdapterProbe::Save(*s.adapter);
}
BENCHMARK(BM_SaveTenThousandChats)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick::bot::weixin

BENCHMARK_MAIN();
