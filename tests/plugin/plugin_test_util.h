// Helpers of the plugin tests: specs for the fixture program and the real npm servers,
// a cache folder of the test's own, log files, tool names and child-process checks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "plugin/client.h"
#include "plugin/host.h"
#include "plugin/server_entry.h"
#include "support/build_paths.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"
#include "tool/tool.h"

namespace tarnwick::plugin::testutil {

inline const std::string kFixture = TW_MCP_FIXTURE;
inline const std::string kPackages = TW_MCP_PACKAGES;

/// A spec that starts the fixture program in mode with extra arguments.
inline Spec FixtureSpec(std::string name, std::string mode, std::vector<std::string> extra = {}) {
  Spec s;
  s.Name = std::move(name);
  s.Command = kFixture;
  s.Args = {std::move(mode)};
  s.Args.insert(s.Args.end(), extra.begin(), extra.end());
  return s;
}

/// Bounds far beyond any start on a loaded machine, for tests of what a real server says
/// rather than of the bounds: node alone takes seconds to start when every processor is busy.
inline constexpr std::chrono::seconds kGenerousLimit{120};
inline constexpr HostLimits kGenerousLimits{kGenerousLimit, kGenerousLimit};

/// StartAvailable with the generous bound on each start and on the host's later Adds and
/// fetches.
inline StartResult StartGenerously(const base::Context& ctx, const std::vector<Spec>& specs) {
  StartResult r = Start(ctx, specs, StartPolicy{kGenerousLimit, 8, /*AbortOnError=*/false});
  if (r.host) r.host->SetLimits(kGenerousLimits);
  return r;
}

/// An empty host whose Adds and fetches have the generous bound.
inline std::shared_ptr<Host> GenerousHost() {
  auto host = NewHost();
  host->SetLimits(kGenerousLimits);
  return host;
}

/// A spec that starts one of the pinned npm servers with node.
inline Spec NodeSpec(std::string name, std::string package, std::vector<std::string> args = {}) {
  Spec s;
  s.Name = std::move(name);
  s.Command = "node";
  s.Args = {kPackages + "/" + package + "/dist/index.js"};
  s.Args.insert(s.Args.end(), args.begin(), args.end());
  return s;
}

inline Spec EverythingSpec(std::string name = "everything") {
  return NodeSpec(std::move(name), "server-everything", {"stdio"});
}

inline Spec FilesystemSpec(const std::string& dir, std::string name = "my server") {
  return NodeSpec(std::move(name), "server-filesystem", {dir});
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// The names of tools, in their order.
inline std::vector<std::string> Names(const std::vector<std::shared_ptr<tool::Tool>>& tools) {
  std::vector<std::string> out;
  for (auto& t : tools) out.push_back(t->Name());
  return out;
}

/// Live children of this test whose command line mentions needle.
inline std::vector<int> LiveChildrenRunning(const std::string& needle) {
  std::vector<int> out;
  for (int pid : tarnwick::testing::LiveDescendants(::getpid())) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string cmdline = ss.str();
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

/// Each test gets its own cache folder (the schema cache and start-up statistics go there)
/// and no proxy variables; writes to gone children fail instead of ending the test.
class PluginTest : public ::testing::Test {
 protected:
  PluginTest() {
    (void)platform::InitSignals();
    env_.Set("XDG_CONFIG_HOME", tmp_.path("config"));
    for (std::string_view v : testsupport::kProxyVariables) env_.Unset(v);
  }
  /// start with the background as both lifetime and handshake context.
  static std::expected<std::shared_ptr<Client>, base::Error> StartClient(const Spec& spec) {
    return start(base::Context::Background(), base::Context::Background(), spec);
  }
  std::string CacheFile(const std::string& name) const {
    return tmp_.path("config/tarnwick/cache/mcp/" + name);
  }

  tarnwick::testing::TempTree tmp_;
  testsupport::EnvOverride env_;
};

}  // namespace tarnwick::plugin::testutil
