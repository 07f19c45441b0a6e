// One task through the built program: `tarnwick run` against the standalone scripted server
// in a fresh git project of four small files. Four answers each make one bash call
// `cat <file>`; the fifth answers "done". A run counts only when it exits 0, prints "done"
// and the fifth request carries the four tool results.
//
// The programs compared run interleaved, round after round, in one process, so that a
// loaded machine weighs on all of them alike: `tarnwick run` with the default sandbox and
// with sandbox.bash = "off", a minimal script agent doing the same task (script_agent.py,
// the floor for the loop), then `tarnwick version` beside a trivial C program's start.
//
// Each run is spawned and reaped with wait4 (wall time, CPU time, peak RSS). The server's
// request log (monotonic clock, shared with this process) gives launch → first request,
// each tool turn (one request to the next: the server answers at once, so this is the
// client's time from the answer's end to its next request) and last request → exit.
// Counters are medians over the rounds; TW_BENCH_ROUNDS sets their number (default 15), and
// TW_BENCH_BINARY another build of the program to measure; TW_BENCH_BASELINE an earlier
// build measured in the same rounds (counters prefixed "base_"), for before/after figures.
#include <benchmark/benchmark.h>
#include <stdlib.h>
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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double ms(const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; }
int64_t monoNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

/// The figures of one program over the rounds.
struct Figures {
  std::vector<double> wall, cpu, rssKiB, first, turn, exit;
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_wall_ms"] = median(wall);
    state.counters[name + "_cpu_ms"] = median(cpu);
    state.counters[name + "_rss_KiB"] = median(rssKiB);
    state.counters[name + "_first_request_ms"] = median(first);
    state.counters[name + "_tool_turn_ms"] = median(turn);
    state.counters[name + "_last_request_to_exit_ms"] = median(exit);
  }
};

std::vector<std::string> taskEnv(const Fixture& fx) {
  return {"HOME=" + fx.root + "/home",
          "XDG_CONFIG_HOME=" + fx.root + "/home/.config",
          "XDG_CACHE_HOME=" + fx.root + "/home/.cache",
          "LANG=C.UTF-8",
          "NO_COLOR=1",
          "PATH=/usr/bin:/bin",
          "TEST_KEY=k"};
}

/// One run of the task by the program args(port) names; false when it did not count.
template <typename Args>
bool runTask(Fixture& fx, Args args, Figures& fig) {
  Server server(fx);
  fx.writeConfig(server.port);
  int out[2];
  if (::pipe(out) != 0) return false;
  const auto start = Clock::now();
  const pid_t pid = bench::spawnChild(args(server.port), taskEnv(fx), fx.root + "/project", out[1]);
  ::close(out[1]);
  std::string printed;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return false;
  const auto end = Clock::now();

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
    return false;
  }
  fig.wall.push_back(ms(end - start));
  fig.cpu.push_back(ms(ru.ru_utime) + ms(ru.ru_stime));
  fig.rssKiB.push_back(static_cast<double>(ru.ru_maxrss));
  fig.first.push_back((log[0]["mono_ns"].get<int64_t>() - monoNs(start)) / 1e6);
  for (size_t i = 1; i < log.size(); ++i) {
    fig.turn.push_back((log[i]["mono_ns"].get<int64_t>() - log[i - 1]["mono_ns"].get<int64_t>()) / 1e6);
  }
  fig.exit.push_back((monoNs(end) - log.back()["mono_ns"].get<int64_t>()) / 1e6);
  return true;
}

/// Microseconds from spawn to reap of one start of args; negative when it failed.
double startMicros(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& dir) {
  const auto start = Clock::now();
  const pid_t pid = bench::spawnChild(args, env, dir);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void BM_TaskRounds(benchmark::State& state) {
  Fixture bwrap(false), off(true), script(true);
  const char* roundsEnv = std::getenv("TW_BENCH_ROUNDS");
  const int rounds = roundsEnv ? std::max(1, std::atoi(roundsEnv)) : 15;
  Figures fBwrap, fOff, fScript;
  std::vector<double> version, trivial;
  const char* binaryEnv = std::getenv("TW_BENCH_BINARY");
  const std::string binary = binaryEnv ? binaryEnv : TW_BINARY;
  const char* baselineEnv = std::getenv("TW_BENCH_BASELINE");
  const std::string baseline = baselineEnv ? baselineEnv : "";
  const auto tarnwickRun = [&binary](int) {
    return std::vector<std::string>{binary, "run", "read the four files"};
  };
  const auto baselineRun = [&baseline](int) {
    return std::vector<std::string>{baseline, "run", "read the four files"};
  };
  Figures fBaseBwrap, fBaseOff;
  std::vector<double> baseVersion;
  const auto scriptRun = [](int port) {
    return std::vector<std::string>{"/usr/bin/python3", TW_SCRIPT_AGENT,
                                    "http://127.0.0.1:" + std::to_string(port) + "/v1", "m",
                                    "read the four files"};
  };
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      if (!runTask(bwrap, tarnwickRun, fBwrap) || !runTask(off, tarnwickRun, fOff) ||
          !runTask(script, scriptRun, fScript)) {
        state.SkipWithError("a run did not count (status, output or the fifth request)");
        return;
      }
      if (!baseline.empty() &&
          (!runTask(bwrap, baselineRun, fBaseBwrap) || !runTask(off, baselineRun, fBaseOff))) {
        state.SkipWithError("a baseline run did not count");
        return;
      }
      for (int i = 0; i < 10; ++i) {
        const double v = startMicros({binary, "version"}, taskEnv(off), off.root + "/project");
        const double t = startMicros({TW_TRIVIAL_C}, taskEnv(off), off.root + "/project");
        if (v < 0 || t < 0) {
          state.SkipWithError("a start failed");
          return;
        }
        version.push_back(v);
        trivial.push_back(t);
        if (!baseline.empty()) {
          baseVersion.push_back(
              startMicros({baseline, "version"}, taskEnv(off), off.root + "/project"));
        }
      }
    }
  }
  fBwrap.report(state, "bwrap");
  fOff.report(state, "off");
  fScript.report(state, "script");
  state.counters["version_us"] = median(version);
  state.counters["trivial_c_us"] = median(trivial);
  state.counters["version_over_trivial"] = median(version) / median(trivial);
  if (!baseline.empty()) {
    fBaseBwrap.report(state, "base_bwrap");
    fBaseOff.report(state, "base_off");
    state.counters["base_version_us"] = median(baseVersion);
  }
}
BENCHMARK(BM_TaskRounds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
