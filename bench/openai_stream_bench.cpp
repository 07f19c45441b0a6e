// Decoding speed of chat-completions event streams, on lines held in memory: decoding must
// never be what limits a stream (target: at least 250,000 events per second on one core).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "provider/openai/stream_decoder.h"

namespace {

using tarnwick::provider::Chunk;
using tarnwick::provider::openai::ChunkSink;
using tarnwick::provider::openai::StreamDecoder;

/// Takes chunks and keeps only a count, so the consumer costs next to nothing.
class CountingSink final : public ChunkSink {
 public:
  bool Put(Chunk&& c) override {
    benchmark::DoNotOptimize(c.Text.data());
    ++count;
    return true;
  }
  size_t count = 0;
};

// One event as a typical service sends it, with the envelope fields the decoder skips.
std::string event(std::string_view delta) {
  return fmt::format(
      R"(data: {{"id":"chatcmpl-9x8y7z6w5v","object":"chat.completion.chunk","created":1718000000,)"
      R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0aa8d3e20b",)"
      R"("choices":[{{"index":0,"delta":{},"logprobs":null,"finish_reason":null}}]}})",
      delta);
}

std::vector<std::string> textStream(int n) {
  std::vector<std::string> lines;
  const char* words[] = {" the",  " quick", " brown", " fox", " jumps",
                         " over", " a",     " lazy",  " dog", "."};
  for (int i = 0; i < n; ++i) {
    lines.push_back(event(fmt::format(R"({{"content":"{}"}})", words[i % 10])));
    lines.emplace_back("");  // the blank line that ends each event
  }
  lines.emplace_back("data: [DONE]");
  return lines;
}

std::vector<std::string> reasoningStream(int n) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    lines.push_back(event(R"({"reasoning_content":" consider the file layout first"})"));
  }
  lines.emplace_back("data: [DONE]");
  return lines;
}

std::vector<std::string> toolCallStream(int n) {
  std::vector<std::string> lines;
  lines.push_back(event(
      R"({"tool_calls":[{"index":0,"id":"call_abc","type":"function","function":{"name":"write_file","arguments":""}}]})"));
  for (int i = 1; i < n; ++i) {
    lines.push_back(
        event(R"({"tool_calls":[{"index":0,"function":{"arguments":"line of code\\n"}}]})"));
  }
  lines.emplace_back("data: [DONE]");
  return lines;
}

void runDecoder(benchmark::State& state, const std::vector<std::string>& lines) {
  size_t events = 0;
  for (const std::string& l : lines) events += l.starts_with("data:") ? 1 : 0;
  size_t bytes = 0;
  for (const std::string& l : lines) bytes += l.size() + 1;
  for (auto _ : state) {
    StreamDecoder dec("bench");
    CountingSink sink;
    for (const std::string& l : lines) {
      auto step = dec.Line(l, sink);
      if (!step || *step != StreamDecoder::Step::kMore) break;
    }
    dec.Finish(sink);
    benchmark::DoNotOptimize(sink.count);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_DecodeTextDeltas(benchmark::State& state) { runDecoder(state, textStream(1000)); }
void BM_DecodeReasoningDeltas(benchmark::State& state) { runDecoder(state, reasoningStream(1000)); }
void BM_DecodeToolCallFragments(benchmark::State& state) {
  runDecoder(state, toolCallStream(1000));
}

BENCHMARK(BM_DecodeTextDeltas);
BENCHMARK(BM_DecodeReasoningDeltas);
BENCHMARK(BM_DecodeToolCallFragments);

}  // namespace

BENCHMARK_MAIN();
