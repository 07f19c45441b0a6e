// The built program kept running for a benchmark: standard input and output as pipes,
// standard error to a file, each output line stamped with the monotonic clock as it is
// read. Also the temporary home both the serve and acp benchmarks start it in, with its
// provider pointed at a local scripted server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::bench {

using Clock = std::chrono::steady_clock;

inline int64_t monoNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Resident set size of a process in KiB (VmRSS), 0 when it cannot be read.
inline long rssKiB(pid_t pid) {
  std::istringstream in(readWhole("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

/// A temporary home and project whose user config names one OpenAI-style provider at
/// baseURL (the scripted server's "http://127.0.0.1:P"), with the code graph and the
/// language servers off.
struct BenchHome {
  std::string root;
  explicit BenchHome(const std::string& baseURL) {
    char tmpl[] = "/tmp/tw-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/home/.config/tarnwick");
    std::filesystem::create_directories(root + "/project");
    std::ofstream(root + "/home/.config/tarnwick/config.toml")
        << "default_model = \"local\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
           "base_url = \""
        << baseURL
        << "/v1\"\nmodel = \"m\"\napi_key_env = \"TEST_KEY\"\n\n[codegraph]\nenabled = false\n\n"
           "[lsp]\nenabled = false\n";
  }
  ~BenchHome() { std::filesystem::remove_all(root); }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  std::string project() const { return root + "/project"; }
  std::vector<std::string> env() const {
    return {"HOME=" + root + "/home",
            "XDG_CONFIG_HOME=" + root + "/home/.config",
            "XDG_CACHE_HOME=" + root + "/home/.cache",
            "LANG=C.UTF-8",
            "NO_COLOR=1",
            "PATH=/usr/bin:/bin",
            "TEST_KEY=k"};
  }
};

/// One output line and the moment it was read.
struct StampedLine {
  Clock::time_point at;
  std::string text;
};

/// The program running with piped input and output; killed and reaped on destruction.
class LiveChild {
 public:
  LiveChild(const std::vector<std::string>& args, const BenchHome& home) {
    ::signal(SIGPIPE, SIG_IGN);  // a program that died must fail a write, not end the benchmark
    errPath_ = home.root + "/stderr-" + std::to_string(++starts()) + ".log";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, home.project().c_str());
    std::vector<std::string> env = home.env();
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      throw std::runtime_error("posix_spawn");
    }
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { readLines(fd); });
  }
  ~LiveChild() {
    if (in_ >= 0) ::close(in_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    if (reader_.joinable()) reader_.join();
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;

  pid_t pid() const { return pid_; }
  std::string errText() const { return readWhole(errPath_); }

  /// Writes one line to the program's standard input.
  bool writeLine(const std::string& line) {
    const std::string data = line + "\n";
    for (size_t off = 0; off < data.size();) {
      const ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  /// Index of the next line to be read; lines before it are not looked at by waitLine.
  size_t mark() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

  /// The first line at or after index from that satisfies pred, waiting up to timeout;
  /// an empty text (and a default time) when none came.
  StampedLine waitLine(size_t from, const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    StampedLine found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (pred(lines_[i].text)) {
          found = lines_[i];
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

 private:
  static int& starts() {
    static int n = 0;
    return n;
  }
  void readLines(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const auto now = Clock::now();
      buf.append(chunk, static_cast<size_t>(n));
      std::lock_guard lock(mu_);
      for (size_t lf; (lf = buf.find('\n')) != std::string::npos; buf.erase(0, lf + 1)) {
        lines_.push_back({now, buf.substr(0, lf)});
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::string errPath_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StampedLine> lines_;  // mu_
  bool eof_ = false;                // mu_
};

/// The median and the 90th percentile of a sample (0 for an empty one).
inline std::pair<double, double> medianP90(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10]};
}

}  // namespace tarnwick::bench
