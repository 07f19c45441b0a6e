// The search tools over one generated tree of 20,000 files: grep with ripgrep against raw
// ripgrep with the same pattern, grep's built-in engine (a plain pattern and an
// expression), a recursive glob that matches few files, and ls -R.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "proc/proc.h"
#include "tool/builtin/search.h"

namespace {

using tarnwick::base::Context;
namespace builtin = tarnwick::tool::builtin;

// 200 folders of 100 files, 40 lines each; "needle" in 150 of the files.
const std::string& tree() {
  static const std::string root = [] {
    std::string base = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string dir = base + "/tw-search-bench-XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    std::string body;
    for (int l = 0; l < 40; ++l)
      body += "line " + std::to_string(l) + " of some ordinary text here\n";
    int n = 0;
    for (int d = 0; d < 200; ++d) {
      std::string sub = dir + "/pkg" + std::to_string(d % 20) + "/mod" + std::to_string(d);
      std::filesystem::create_directories(sub);
      for (int f = 0; f < 100; ++f, ++n) {
        bool special = n % 5000 == 0;
        std::ofstream(sub + "/file" + std::to_string(f) + (special ? ".special" : ".txt"))
            << body << (n % 133 == 0 ? "the needle is here\n" : "");
      }
    }
    std::ofstream(dir + "/.gitignore") << "*.log\n";
    std::filesystem::create_directories(dir + "/.git");
    return dir;
  }();
  return root;
}

std::string findRg() {
  std::string rg = builtin::ResolveSearch("rg", "", nullptr);
  return rg;
}

void runTool(benchmark::State& state, const std::shared_ptr<tarnwick::tool::Tool>& t,
             const std::string& args) {
  for (auto _ : state) {
    auto r = t->Execute(Context::Background(), args);
    if (r.Err) state.SkipWithError(r.Err.message().c_str());
    benchmark::DoNotOptimize(r.Output);
  }
}

void BM_GrepRipgrep(benchmark::State& state) {
  std::string rg = findRg();
  if (rg.empty()) return state.SkipWithError("rg not installed");
  runTool(state, builtin::NewGrep("", rg), R"({"pattern":"needle","path":")" + tree() + "\"}");
}

// Raw ripgrep; with ownSession it starts in a session of its own as the tool's child does
// (with scheduler autogroups, a new session is scheduled as a group of its own, which on
// a busy machine changes wall time without changing the work).
void rawRipgrep(benchmark::State& state, bool ownSession) {
  std::string rg = findRg();
  if (rg.empty()) return state.SkipWithError("rg not installed");
  for (auto _ : state) {
    tarnwick::proc::Cmd c;
    c.Path = rg;
    c.Args = {"--no-heading", "--line-number", "--with-filename", "--color",
              "never",        "--regexp",      "needle",          "--",
              tree()};
    c.Stderr = tarnwick::proc::Stdio::kNull;
    if (ownSession) tarnwick::proc::HideWindow(c);
    if (!tarnwick::proc::Start(c)) return state.SkipWithError("cannot start rg");
    std::string out;
    (void)c.Process->CopyOutput(Context::Background(),
                                [&](tarnwick::proc::Stream, std::string_view d) { out += d; });
    (void)c.Process->Wait(Context::Background());
    benchmark::DoNotOptimize(out);
  }
}

void BM_RawRipgrep(benchmark::State& state) { rawRipgrep(state, false); }
void BM_RawRipgrepOwnSession(benchmark::State& state) { rawRipgrep(state, true); }

void BM_GrepBuiltin(benchmark::State& state) {
  runTool(state, builtin::NewGrep(), R"({"pattern":"needle","path":")" + tree() + "\"}");
}

// A pattern that is an expression, not plain text: every file is scanned line by line.
void BM_GrepBuiltinRegex(benchmark::State& state) {
  runTool(state, builtin::NewGrep(), R"({"pattern":"need+le","path":")" + tree() + "\"}");
}

void BM_GlobRecursive(benchmark::State& state) {
  runTool(state, builtin::NewGlob(tree()), R"({"pattern":"**/*.special"})");
}

void BM_LsRecursive(benchmark::State& state) {
  runTool(state, builtin::NewLs(tree()), R"({"recursive":true})");
}

BENCHMARK(BM_GrepRipgrep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRipgrep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRipgrepOwnSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepBuiltin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepBuiltinRegex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobRecursive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LsRecursive)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
