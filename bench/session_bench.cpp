// Saving and loading a long conversation log: 5,000 messages of a coding session (requests,
// answers with tool calls, tool results of a few kilobytes), about 6 MB on disk; and listing
// a sessions directory of 100 such logs of 1,000 messages of about 2 KB each (about 200 MB).
//
// Run on one core (taskset -c N) for the single-core figures; the listings use as many
// threads (at most 8) as the process may run on, so an unrestricted run shows the pool.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/branch.h"
#include "agent/log_file.h"
#include "agent/session.h"

namespace {

using tarnwick::agent::ListBranches;
using tarnwick::agent::ListSessions;
using tarnwick::agent::LoadSession;
using tarnwick::agent::Save;
using tarnwick::agent::Session;
using tarnwick::provider::Message;

constexpr int kMessages = 5000;

std::shared_ptr<Session> conversation() {
  auto s = std::make_shared<Session>();
  Message sys;
  sys.Role = "system";
  sys.Content = std::string(4000, 's');
  s->Add(sys);
  for (int i = 1; i < kMessages; ++i) {
    Message m;
    std::string id = "call_" + std::to_string(i);
    switch (i % 4) {
      case 1:
        m.Role = "user";
        m.Content = "Please look at src/module_" + std::to_string(i) + ".cpp & fix <the> bug " +
                    std::string(150, 'u');
        break;
      case 2:
        m.Role = "assistant";
        m.Content = "Reading the file first. " + std::string(300, 'a');
        m.ReasoningContent = std::string(400, 'r');
        m.ToolCalls.push_back(
            {id, "read_file", R"({"path":"src/module.cpp","offset":0,"limit":400})"});
        break;
      case 3:
        m.Role = "tool";
        m.ToolCallID = "call_" + std::to_string(i - 1);
        m.Name = "read_file";
        for (int line = 0; line < 60; ++line) {
          m.Content = std::string(m.Content.Text() ? *m.Content.Text() : "") + "    int value_" +
                      std::to_string(line) + " = compute(\"x\", 42);\t// <note>\n";
        }
        break;
      default:
        m.Role = "assistant";
        m.Content = "Done: the bug was an off-by-one in the loop. " + std::string(200, 'd');
        break;
    }
    s->Add(std::move(m));
  }
  return s;
}

std::string benchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/tw-session-bench-" +
                    std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_SaveFiveThousandMessages(benchmark::State& state) {
  auto s = conversation();
  std::string dir = benchDir();
  std::string path = dir + "/log.jsonl";
  for (auto _ : state) {
    if (!Save(*s, path)) state.SkipWithError("save failed");
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveFiveThousandMessages)->Unit(benchmark::kMillisecond);

void BM_LoadFiveThousandMessages(benchmark::State& state) {
  auto s = conversation();
  std::string dir = benchDir();
  std::string path = dir + "/log.jsonl";
  if (!Save(*s, path)) state.SkipWithError("save failed");
  size_t loaded = 0;
  for (auto _ : state) {
    auto got = LoadSession(path);
    if (!got) state.SkipWithError("load failed");
    loaded = (*got)->Len();
  }
  state.counters["messages"] = static_cast<double>(loaded);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadFiveThousandMessages)->Unit(benchmark::kMillisecond);

// One message of about 2 KB; every fourth is the user's.
Message listingMessage(int i) {
  Message m;
  std::string body;
  while (body.size() < 1900) {
    body += "line " + std::to_string(body.size()) +
            ": if (a < b && c > d) { return \"x\\n\"; } // é 中\n";
  }
  switch (i % 4) {
    case 0:
      m.Role = "user";
      m.Content = "Request " + std::to_string(i) + ": please refactor this. " + body;
      break;
    case 1:
      m.Role = "assistant";
      m.Content = body;
      m.ToolCalls.push_back({"call_" + std::to_string(i), "read_file", R"({"path":"src/x.cpp"})"});
      break;
    case 2:
      m.Role = "tool";
      m.ToolCallID = "call_" + std::to_string(i - 1);
      m.Name = "read_file";
      m.Content = body;
      break;
    default:
      m.Role = "assistant";
      m.ReasoningContent = body.substr(0, 400);
      m.Content = body.substr(400);
      break;
  }
  return m;
}

// A directory of 100 logs of 1,000 messages, written once per process.
const std::string& listingDir() {
  static const std::string dir = [] {
    std::string d = benchDir() + "-listing";
    std::filesystem::create_directories(d);
    Session s;
    for (int i = 0; i < 1000; ++i) s.Add(listingMessage(i));
    for (int n = 0; n < 100; ++n) {
      if (!Save(s, d + "/log-" + std::to_string(1000 + n) + ".jsonl")) std::abort();
    }
    std::atexit([] { std::filesystem::remove_all(listingDir()); });
    return d;
  }();
  return dir;
}

uint64_t directoryBytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.file_size();
  return n;
}

// Lists the directory of 100 logs with ListSessions or ListBranches.
template <auto list>
void BM_ListHundredLogs(benchmark::State& state) {
  const std::string& dir = listingDir();
  size_t listed = 0;
  for (auto _ : state) {
    auto got = list(dir);
    if (!got) state.SkipWithError("listing failed");
    listed = got->size();
  }
  state.counters["logs"] = static_cast<double>(listed);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * directoryBytes(dir)));
}
BENCHMARK(BM_ListHundredLogs<ListSessions>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListHundredLogs<ListBranches>)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
