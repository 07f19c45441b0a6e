// The scripted fake language server of these tests: writes a script, starts the server
// (directly as a child with a connection over its pipes, or as the command of a server
// spec), and reads back what it received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lsp/conn.h"
#include "proc/proc.h"
#include "support/build_paths.h"
#include "support/temp_tree.h"

namespace tarnwick::lsp::testing {

inline const char* kFakeServer = TW_FAKE_LSP;

/// Script steps that answer the handshake.
inline nlohmann::json handshake(nlohmann::json initResult = {
                                    {"capabilities", nlohmann::json::object()}}) {
  return nlohmann::json::array(
      {{{"expect", "initialize"}}, {{"reply", initResult}}, {{"expect", "initialized"}}});
}

/// Joins script pieces into one list.
inline nlohmann::json steps(std::initializer_list<nlohmann::json> parts) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : parts) {
    if (p.is_array()) {
      for (const auto& s : p) out.push_back(s);
    } else {
      out.push_back(p);
    }
  }
  return out;
}

class FakeFiles {
 public:
  explicit FakeFiles(const tarnwick::testing::TempTree& tree, std::string name = "fake")
      : script_(tree.path(name + ".json")), log_(tree.path(name + ".log")) {}
  void writeScript(const nlohmann::json& script) const { std::ofstream(script_) << script.dump(); }
  const std::string& script() const { return script_; }
  const std::string& log() const { return log_; }

  /// Every line the server logged, parsed ("start" lines as strings).
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto v = nlohmann::json::parse(line, nullptr, false);
      out.push_back(v.is_discarded() ? nlohmann::json(line) : v);
    }
    return out;
  }
  /// The logged messages with that method.
  std::vector<nlohmann::json> withMethod(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (auto& l : lines()) {
      if (l.is_object() && l.value("method", "") == method) out.push_back(l);
    }
    return out;
  }
  size_t starts() const {
    size_t n = 0;
    for (auto& l : lines()) n += l == "start";
    return n;
  }
  /// Waits, within a generous bound, until pred holds for the log.
  bool waitFor(const std::function<bool()>& pred) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

 private:
  std::string script_;
  std::string log_;
};

/// The fake server started as a child, with a connection over its pipes.
class DirectServer {
 public:
  DirectServer(const nlohmann::json& script, Conn::RequestFunc onRequest = {},
               Conn::NotifyFunc onNotify = {})
      : files_(tree_) {
    files_.writeScript(script);
    cmd_.Path = kFakeServer;
    cmd_.Args = {files_.script(), files_.log()};
    cmd_.Stdin = proc::Stdio::kPipe;
    cmd_.Stderr = proc::Stdio::kNull;
    auto job = proc::StartTracked(cmd_);
    EXPECT_TRUE(job);
    if (job) job_ = *job;
    auto p = cmd_.Process;
    conn_ = std::make_unique<Conn>(
        [p](std::string_view d) { return p->WriteStdin(base::Context(), d); },
        [p](const base::Context& ctx, char* b, size_t n) {
          return p->Read(ctx, proc::Stream::kStdout, b, n);
        },
        std::move(onNotify), std::move(onRequest));
    conn_->start();
  }
  ~DirectServer() {
    proc::KillTracked(cmd_, job_);
    if (cmd_.Process) (void)cmd_.Process->Wait(base::Context());
    conn_.reset();
  }
  Conn& conn() { return *conn_; }
  proc::Process& process() { return *cmd_.Process; }
  const FakeFiles& files() const { return files_; }

 private:
  tarnwick::testing::TempTree tree_;
  FakeFiles files_;
  proc::Cmd cmd_;
  proc::Job job_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace tarnwick::lsp::testing
