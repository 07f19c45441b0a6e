// Starts the fake websocket peer (tests/bot/peers/ws_peer.mjs) under Node.js and exposes
// its commands and the events it reports. Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"

extern char** environ;

namespace tarnwick::testsupport {

class WsPeer {
 public:
  using Json = nlohmann::json;
  static constexpr std::chrono::seconds kBound{20};

  /// Starts `node script`; throws when it does not report its port within the bound.
  explicit WsPeer(const std::string& script) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("ws peer: pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> args{"node", script};
    std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
    int rc = ::posix_spawnp(&pid_, "node", &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("ws peer: cannot start node");
    reader_ = std::thread([this] { readLoop(); });
    Json listening = WaitEvent("listening");
    if (listening.is_null()) throw std::runtime_error("ws peer: no port reported");
    port_ = listening["port"].get<int>();
  }

  ~WsPeer() {
    ::close(stdin_);
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    ::close(stdout_);
  }

  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  int Port() const { return port_; }
  std::string URL(const std::string& pathAndQuery = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }

  // Commands on the latest connection; each returns once the peer has carried it out.
  void SendText(const std::string& data, int repeat = 1) {
    command({{"op", "text"}, {"data", data}, {"repeat", repeat}});
  }
  void SendBinary(const std::string& bytes) {
    command({{"op", "binary"}, {"base64", base::Base64Encode(bytes)}});
  }
  /// count text frames, each with "{n}" in data replaced by its number from 0.
  void SendBurst(const std::string& data, int count) {
    command({{"op", "burst"}, {"data", data}, {"count", count}});
  }
  void SendHalfFrameAndDrop(int size) { command({{"op", "half"}, {"size", size}}); }
  void CloseWith(int code, const std::string& reason) {
    command({{"op", "close"}, {"code", code}, {"reason", reason}});
  }
  void Drop() { command({{"op", "drop"}}); }
  void StaySilent() { command({{"op", "silent"}}); }
  void Ping() { command({{"op", "ping"}}); }
  /// Any command of a peer script that knows more ops than these.
  void Run(const Json& cmd) { command(cmd); }

  /// The first reported event of that kind (from index `from` on) matching pred, or null
  /// after the bound.
  Json WaitEvent(const std::string& kind, const std::function<bool(const Json&)>& pred = {},
                 size_t from = 0) {
    std::unique_lock lock(mu_);
    Json found;
    cv_.wait_for(lock, kBound, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (events_[i].value("event", "") == kind && (!pred || pred(events_[i]))) {
          found = events_[i];
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  /// Waits until at least n events of that kind were reported; false after the bound.
  bool WaitCount(const std::string& kind, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      size_t seen = 0;
      for (const auto& e : events_) seen += e.value("event", "") == kind;
      return seen >= n || ended_;
    }) && !ended_;
  }
  std::vector<Json> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void command(const Json& cmd) {
    size_t from;
    {
      std::lock_guard lock(mu_);
      from = events_.size();
    }
    std::string line = cmd.dump() + "\n";
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("ws peer: cannot write command");
    }
    std::string op = cmd["op"];
    auto answer = WaitEvent("done", [&](const Json& e) { return e.value("op", "") == op; }, from);
    if (answer.is_null()) throw std::runtime_error("ws peer: command " + op + " not carried out");
  }

  void readLoop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        Json e = Json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
  bool ended_ = false;
};

}  // namespace tarnwick::testsupport
