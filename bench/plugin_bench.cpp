// MCP tool calls per second: over standard input/output against the fixture program, and
// over streamable HTTP against the scripted local server.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "plugin/client.h"
#include "support/scripted_server.h"

namespace {

using tarnwick::base::Context;
using tarnwick::plugin::Spec;

// Starts a client from spec and times repeated calls of its first listed tool; a failed start, an
// empty tool list or a failed call marks the benchmark skipped.
void runCalls(benchmark::State& state, const Spec& spec) {
  auto client = tarnwick::plugin::start(Context::Background(), Context::Background(), spec);
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  auto tools = (*client)->listTools(Context::Background());
  if (!tools || tools->empty()) {
    state.SkipWithError("no tools");
    return;
  }
  auto tool = tools->front();
  for (auto _ : state) {
    auto r = tool->Execute(Context::Background(), R"({"message":"hi"})");
    if (r.Err) {
      state.SkipWithError(r.Err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.Output);
  }
  // Items equal iterations, so the reported rate is tool calls per second.
  state.SetItemsProcessed(state.iterations());
  (*client)->close();
}

void BM_StdioToolCall(benchmark::State& state) {
  Spec spec;
  spec.Name = "bench";
  spec.Command = TW_MCP_FIXTURE;
  spec.Args = {"serve"};
  runCalls(state, spec);
}
// Real time, since each call mostly waits on the fixture process rather than spending this
// thread's CPU.
BENCHMARK(BM_StdioToolCall)->UseRealTime();

void BM_HttpToolCall(benchmark::State& state) {
  using nlohmann::json;
  using namespace tarnwick::testsupport;
  ScriptedServer server;
  server.Route("POST", "/mcp", [](const RecordedRequest& req) {
    json msg = json::parse(req.body);
    // A message without an id is a JSON-RPC notification: acknowledged with 202 and no body.
    if (!msg.contains("id")) return ScriptedResponse{.status = 202};
    std::string method = msg["method"];
    // Any other request, such as initialize, gets an empty object as its result.
    json result = json::object();
    if (method == "tools/list") result = {{"tools", json::array({{{"name", "echo"}}})}};
    if (method == "tools/call") {
      result = {{"content", json::array({{{"type", "text"}, {"text", "Echo: hi"}}})}};
    }
    // The reply carries the request's id so the client can pair it with its call.
    return JsonResponse(json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump());
  });
  Spec spec;
  spec.Name = "bench";
  spec.Type = "http";
  spec.URL = server.BaseURL() + "/mcp";
  runCalls(state, spec);
}
BENCHMARK(BM_HttpToolCall)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
