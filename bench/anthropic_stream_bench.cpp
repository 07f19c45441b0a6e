// Decoding speed of the anthropic event stream: lines in memory through the decoder, as a
// typical answer arrives (event-name and blank lines, text and reasoning deltas, a tool
// call in fragments, usage and the end markers). Reported in events per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "provider/anthropic/stream.h"

namespace {

using tarnwick::provider::Chunk;
using tarnwick::provider::anthropic::StreamDecoder;

// Each event becomes three lines: "event: <type>", "data: <json>" and an empty line that closes
// the event in server-sent-events framing. events counts calls to add, so it is always
// lines.size() / 3.
struct Script {
  std::vector<std::string> lines;
  int64_t events = 0;

  // The JSON is taken by value and moved into the data line, so each literal is copied only once.
  void add(std::string_view type, std::string json) {
    lines.push_back(fmt::format("event: {}", type));
    lines.push_back("data: " + std::move(json));
    lines.emplace_back();
    ++events;
  }
};

// One answer: reasoning, a long text, a tool call, as the service streams them.
Script typicalAnswer() {
  // The answer has 233 events and 699 lines. That is 44 for the reasoning block (start, 40 deltas,
  // signature, stop), 155 for the text block (start, 150 deltas, 3 pings, stop), 32 for the tool
  // block, and message_start, message_delta and message_stop.
  Script s;
  s.add(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant",)"
      R"("content":[],"model":"claude-test","stop_reason":null,"stop_sequence":null,"usage":)"
      R"({"input_tokens":2095,"cache_creation_input_tokens":0,"cache_read_input_tokens":18000,"output_tokens":1}}})");
  s.add(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})");
  for (int i = 0; i < 40; ++i) {
    s.add(
        "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"The user wants the tests fixed, so "}})");
  }
  s.add(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds"}})");
  s.add("content_block_stop", R"({"type":"content_block_stop","index":0})");
  s.add("content_block_start",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})");
  for (int i = 0; i < 150; ++i) {
    s.add(
        "content_block_delta",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"I'll read the file first and then "}})");
    // i is 0, 50 and 100 on the ping steps, so three keep-alive events fall among the text deltas.
    if (i % 50 == 0) s.add("ping", R"({"type": "ping"})");
  }
  s.add("content_block_stop", R"({"type":"content_block_stop","index":1})");
  s.add(
      "content_block_start",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_01A09q90qw90lq917835lq9","name":"read_file","input":{}}})");
  // The tool input arrives as 30 identical fragments, handed to the decoder one event at a time as
  // the service would send them.
  for (int i = 0; i < 30; ++i) {
    s.add(
        "content_block_delta",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"path\": \"src/a.cpp\", "}})");
  }
  s.add("content_block_stop", R"({"type":"content_block_stop","index":2})");
  s.add(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":503}})");
  s.add("message_stop", R"({"type":"message_stop"})");
  return s;
}

void BM_DecodeStream(benchmark::State& state) {
  const Script script = typicalAnswer();
  int64_t chunks = 0;
  for (auto _ : state) {
    // A new decoder each iteration, so no block index or partial tool input carries over from the
    // previous answer. The callback only counts chunks and keeps them from being optimised away.
    StreamDecoder dec("anthropic", [&](Chunk c) {
      benchmark::DoNotOptimize(c);
      ++chunks;
      return true;
    });
    for (const std::string& line : script.lines) {
      if (!dec.Line(line)) state.SkipWithError("stream ended early");
    }
    // Finish runs inside the timed loop, so whatever the decoder does at the end of a stream
    // counts in each answer's time.
    dec.Finish({}, false, std::chrono::milliseconds(0));
  }
  // With items set to events per iteration, items_per_second reads as events decoded per second.
  // For example, 1,000 iterations of 233 events is 233,000 items.
  state.SetItemsProcessed(state.iterations() * script.events);
  state.counters["events_per_answer"] = static_cast<double>(script.events);
  benchmark::DoNotOptimize(chunks);
}
BENCHMARK(BM_DecodeStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
