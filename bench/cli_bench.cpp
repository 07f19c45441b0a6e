// Terminal rendering speed: markdown answers and line-by-line highlighting.
#include <benchmark/benchmark.h>

#include <string>

#include "cli/render/diffview.h"
#include "cli/render/md.h"
#include "cli/render/theme.h"

namespace {

using namespace tarnwick::cli;

// About 100 KB of a typical answer: paragraphs, lists, a table, code and math.
std::string answer() {
  // The unit mixes headings, emphasis, a link, inline and display math, a nested list, a table, a
  // fenced code block and a quote, so each repeat of it exercises all of these in the renderer.
  const std::string unit =
      "## Section\n\nThe function **reads** the file, checks *every* line and returns `nil` "
      "when the input is empty; see [the docs](https://example.com/docs) for details. The cost "
      "is $O(n \\log n)$ and the bound is $$\\sum_{i=1}^{n} i^2 = \\frac{n(n+1)(2n+1)}{6}$$.\n\n"
      "- first item with some words to wrap around the edge of the screen\n"
      "- second item\n  1. nested one\n  2. nested two\n\n"
      "| name | kind | size |\n|---|---|---|\n| alpha | file | 12 |\n| beta | dir | 4096 |\n\n"
      "```go\nfunc main() {\n\tfmt.Println(\"hello\")\n}\n```\n\n> A quote that spans a line.\n\n";
  std::string out;
  while (out.size() < 100 * 1024) out += unit;
  return out;
}

void BM_MarkdownRender(benchmark::State& state) {
  InitTheme();
  colorEnabled = true;
  const std::string md = answer();
  // The renderer is built once at width 100 outside the timed loop, so only Render is measured and
  // every iteration renders the same text.
  auto r = newMarkdownRenderer(100);
  for (auto _ : state) benchmark::DoNotOptimize(r->Render(md));
  // Iterations times the input size lets the library report markdown throughput in bytes per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(md.size()));
}
BENCHMARK(BM_MarkdownRender)->Unit(benchmark::kMillisecond);

void BM_HighlightGoFile(benchmark::State& state) {
  InitTheme();
  colorEnabled = true;
  setHighlightDataDir(TW_HIGHLIGHT_SOURCE_DIR);
  const char* lines[] = {
      "package main",
      "import \"fmt\"",
      "// Sum adds the numbers.",
      "func Sum(xs []int) int {",
      "\ttotal := 0",
      "\tfor _, x := range xs {",
      "\t\ttotal += x // running",
      "\t}",
      "\treturn total",
      "}",
  };
  for (auto _ : state) {
    // Each iteration highlights 2,000 lines by cycling through the ten with i % 10, so each line
    // is highlighted 200 times, matching the items count set below.
    for (int i = 0; i < 2000; ++i)
      benchmark::DoNotOptimize(highlightCode("main.go", lines[i % 10]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2000);
}
BENCHMARK(BM_HighlightGoFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
