// One task through the built program: `tarnwick run` against the standalone scripted server
// in a fresh git project of four small files. Four answers each make one bash call
// `cat <file>`; the fifth answers "done". A run counts only when it exits 0, prints "done"
// and the fifth request carries the four tool results.
//
// Each run is spawned and reaped with wait4 (wall time, peak RSS of the tarnwick process).
// The server's request log (monotonic clock) gives the time from start to the first
// request and the time of each tool turn (from one request to the next).
// Argument 0: the default sandbox; 1: sandbox.bash = "off".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "support/chat_script.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Fixture {
  std::string root;
  explicit Fixture(bool sandboxOff) {
    char tmpl[] = "/tmp/tw-task-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/home/.config/tarnwick");
    std::filesystem::create_directories(root + "/project");
    for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
      std::ofstream(root + "/project/" + f) << "content of " << f << "\n";
    }
    std::system(("cd '" + root +
                 "/project' && git init -q && git add . && git -c user.name=b "
                 "-c user.email=b@b commit -qm init")
                    .c_str());
    testsupport::ServerScript script;
    int n = 0;
    for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
      const std::string args = nlohmann::json{{"command", std::string("cat ") + f}}.dump();
      script.responses.push_back(testsupport::ChatTurn()
                                     .ToolCall("call_" + std::to_string(++n), "bash", args)
                                     .Usage(100, 10, 0)
                                     .Response());
    }
    script.responses.push_back(testsupport::ChatTurn().Text("done").Usage(100, 1, 0).Response());
    std::ofstream(root + "/script.json") << testsupport::EncodeScript(script);
    sandbox = sandboxOff ? "\n[sandbox]\nbash = \"off\"\n" : "";
  }
  ~Fixture() { std::filesystem::remove_all(root); }
  void writeConfig(int port) const {
    std::ofstream(root + "/home/.config/tarnwick/config.toml")
        << "default_model = \"local\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
           "base_url = \"http://127.0.0.1:"
        << port
        << "/v1\"\nmodel = \"m\"\napi_key_env = \"TEST_KEY\"\n\n[codegraph]\nenabled = false\n"
        << sandbox;
  }
  std::string sandbox;
};

struct Server {
  pid_t pid = -1;
  int port = 0;
  Server(const Fixture& fx) {
    std::filesystem::remove(fx.root + "/port");
    std::filesystem::remove(fx.root + "/log.jsonl");
    pid = bench::spawnChild(
        {TW_SCRIPTED_SERVER_TOOL, "--script", fx.root + "/script.json", "--port-file",
         fx.root + "/port", "--log", fx.root + "/log.jsonl", "--lifetime", "60"},
        {}, "", -1);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(fx.root + "/port") && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // set-up, not measured
    }
    port = std::atoi(readFile(fx.root + "/port").c_str());
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_RunTask(benchmark::State& state) {
  Fixture fx(state.range(0) == 1);
  const std::vector<std::string> env = {"HOME=" + fx.root + "/home",
                                        "XDG_CONFIG_HOME=" + fx.root + "/home/.config",
                                        "XDG_CACHE_HOME=" + fx.root + "/home/.cache",
                                        "LANG=C.UTF-8",
                                        "NO_COLOR=1",
                                        "PATH=/usr/bin:/bin",
                                        "TEST_KEY=k"};
  std::vector<double> walls, firsts, turns;
  long peakKiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Server server(fx);
    fx.writeConfig(server.port);
    int out[2];
    if (::pipe(out) != 0) state.SkipWithError("pipe");
    state.ResumeTiming();

    const auto start = Clock::now();
    const pid_t pid = bench::spawnChild({TW_BINARY, "run", "read the four files"}, env,
                                        fx.root + "/project", out[1]);
    ::close(out[1]);
    std::string printed;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
      printed.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    const auto end = Clock::now();

    state.PauseTiming();
    std::vector<nlohmann::json> log;
    std::istringstream lines(readFile(fx.root + "/log.jsonl"));
    for (std::string l; std::getline(lines, l);) log.push_back(nlohmann::json::parse(l));
    size_t toolResults = 0;
    if (log.size() == 5) {
      const std::string body = log[4]["body"].get<std::string>();
      for (size_t at = 0; (at = body.find("\"role\":\"tool\"", at)) != std::string::npos; ++at)
        ++toolResults;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        printed.find("done") == std::string::npos || toolResults != 4) {
      state.SkipWithError("the run did not count (status, output or the fifth request)");
      break;
    }
    const double wallMs = std::chrono::duration<double, std::milli>(end - start).count();
    walls.push_back(wallMs);
    const int64_t startNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    firsts.push_back((log[0]["mono_ns"].get<int64_t>() - startNs) / 1e6);
    for (size_t i = 1; i < log.size(); ++i) {
      turns.push_back((log[i]["mono_ns"].get<int64_t>() - log[i - 1]["mono_ns"].get<int64_t>()) /
                      1e6);
    }
    peakKiB = std::max(peakKiB, ru.ru_maxrss);
    state.SetIterationTime(wallMs / 1e3);
    state.ResumeTiming();
  }
  state.counters["median_wall_ms"] = median(walls);
  state.counters["median_first_request_ms"] = median(firsts);
  state.counters["median_tool_turn_ms"] = median(turns);
  state.counters["peak_rss_KiB"] = static_cast<double>(peakKiB);
}
BENCHMARK(BM_RunTask)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
