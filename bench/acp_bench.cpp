// `tarnwick acp` as an editor drives it: the built program over pipes, JSON-RPC lines on
// its standard input and output, its provider pointed at an in-process scripted server.
//
// BM_SessionNew: the round trip of `session/new` (no MCP servers), from writing the request
//   to reading its answer line. Counters: median and p90 in ms.
// BM_IdleSessionMemory: the resident memory one more idle live session adds, from the RSS
//   after 10 sessions to the RSS after 10 + range(0) more.
// BM_FirstChunk: one prompt per iteration; from the moment the scripted server's handler
//   starts its answer (its first piece follows with no delay) to the moment the first
//   `agent_message_chunk` line is read from the program. A run counts only when the prompt
//   ends with "end_turn".
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "live_child.h"
#include "support/chat_script.h"
#include "support/scripted_server.h"

namespace {

using namespace tarnwick;
using bench::Clock;
using nlohmann::json;
using namespace std::chrono_literals;

// One `tarnwick acp` after `initialize`, with request ids counted from 2.
class Acp {
 public:
  explicit Acp(const bench::BenchHome& home) : child_({TW_BINARY, "acp"}, home) {}

  bool initialize() { return ok(call("initialize", json::object())); }

  /// Sends a request; returns its id.
  int64_t send(const std::string& method, const json& params) {
    const int64_t id = ++nextID_;
    child_.writeLine(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    return id;
  }
  /// The answer line to id, from line index from on; null when it did not come.
  json answer(int64_t id, size_t from) {
    const auto line = child_.waitLine(
        from,
        [id](const std::string& l) {
          const auto v = json::parse(l, nullptr, false);
          return v.is_object() && !v.contains("method") && v.value("id", json()) == json(id);
        },
        60s);
    return line.text.empty() ? json() : json::parse(line.text);
  }
  json call(const std::string& method, const json& params) {
    const size_t from = child_.mark();
    return answer(send(method, params), from);
  }
  std::string newSession(const std::string& cwd) {
    const json r = call("session/new", {{"cwd", cwd}, {"mcpServers", json::array()}});
    return ok(r) ? r["result"].value("sessionId", "") : "";
  }
  static bool ok(const json& r) { return r.is_object() && r.contains("result"); }

  bench::LiveChild& child() { return child_; }

 private:
  bench::LiveChild child_;
  int64_t nextID_ = 1;
};

void BM_SessionNew(benchmark::State& state) {
  testsupport::ScriptedServer server;
  bench::BenchHome home(server.BaseURL());
  Acp acp(home);
  if (!acp.initialize()) {
    state.SkipWithError(("initialize failed: " + acp.child().errText()).c_str());
    return;
  }
  const json params = {{"cwd", home.project()}, {"mcpServers", json::array()}};
  std::vector<double> ms;
  for (auto _ : state) {
    const size_t from = acp.child().mark();
    const auto start = Clock::now();
    const int64_t id = acp.send("session/new", params);
    const json r = acp.answer(id, from);
    const auto end = Clock::now();
    if (!Acp::ok(r)) {
      state.SkipWithError(("session/new failed: " + r.dump() + acp.child().errText()).c_str());
      break;
    }
    const double d = std::chrono::duration<double, std::milli>(end - start).count();
    state.SetIterationTime(d / 1e3);
    ms.push_back(d);
  }
  const auto [median, p90] = bench::medianP90(ms);
  state.counters["median_ms"] = median;
  state.counters["p90_ms"] = p90;
}
BENCHMARK(BM_SessionNew)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_IdleSessionMemory(benchmark::State& state) {
  testsupport::ScriptedServer server;
  bench::BenchHome home(server.BaseURL());
  const int extra = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Acp acp(home);
    if (!acp.initialize()) {
      state.SkipWithError("initialize failed");
      break;
    }
    const long atStart = bench::rssKiB(acp.child().pid());
    // The first sessions pay for what every later one shares (caches, thread pools).
    for (int i = 0; i < 10; ++i) acp.newSession(home.project());
    const long before = bench::rssKiB(acp.child().pid());
    int made = 0;
    for (int i = 0; i < extra; ++i) made += acp.newSession(home.project()).empty() ? 0 : 1;
    const long after = bench::rssKiB(acp.child().pid());
    if (made != extra) {
      state.SkipWithError("a session/new failed");
      break;
    }
    state.counters["rss_initialized_KiB"] = static_cast<double>(atStart);
    state.counters["rss_10_sessions_KiB"] = static_cast<double>(before);
    state.counters["rss_per_session_KiB"] = static_cast<double>(after - before) / extra;
  }
}
BENCHMARK(BM_IdleSessionMemory)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FirstChunk(benchmark::State& state) {
  testsupport::ScriptedServer server;
  std::atomic<int64_t> answeredNs{0};
  server.Route("POST", "/v1/chat/completions", [&](const testsupport::RecordedRequest&) {
    answeredNs = bench::monoNs(Clock::now());
    return testsupport::ChatTurn().Text("hello there").Text(" and more").Usage(10, 2, 0).Response();
  });
  bench::BenchHome home(server.BaseURL());
  Acp acp(home);
  const std::string sid = acp.initialize() ? acp.newSession(home.project()) : "";
  if (sid.empty()) {
    state.SkipWithError(("no session: " + acp.child().errText()).c_str());
    return;
  }
  const json params = {{"sessionId", sid},
                       {"prompt", json::array({{{"type", "text"}, {"text", "say hello"}}})}};
  std::vector<double> ms;
  for (auto _ : state) {
    const size_t from = acp.child().mark();
    answeredNs = 0;
    const int64_t id = acp.send("session/prompt", params);
    const json r = acp.answer(id, from);
    const auto chunk = acp.child().waitLine(
        from,
        [](const std::string& l) { return l.find("\"agent_message_chunk\"") != std::string::npos; },
        1s);
    if (!Acp::ok(r) || r["result"].value("stopReason", "") != "end_turn" || chunk.text.empty() ||
        answeredNs == 0) {
      state.SkipWithError(("the prompt did not count: " + r.dump()).c_str());
      break;
    }
    const double d = (bench::monoNs(chunk.at) - answeredNs.load()) / 1e6;
    state.SetIterationTime(d / 1e3);
    ms.push_back(d);
  }
  const auto [median, p90] = bench::medianP90(ms);
  state.counters["median_ms"] = median;
  state.counters["p90_ms"] = p90;
}
BENCHMARK(BM_FirstChunk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
