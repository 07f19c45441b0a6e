// Shared set-up of the composition-root tests: HOME and XDG_CONFIG_HOME in a temporary
// folder, no proxy variables, a project folder, and a way to run code in another working
// directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>

#include "agent/interfaces.h"
#include "installsource/install_source.h"
#include "platform/signals.h"
#include "plugin/host.h"
#include "plugin/plugin_test_util.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"
#include "support/boot_home.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"
#include "tool/builtin/builtin.h"
#include "tool/tool.h"

namespace tarnwick::boot::testutil {

class BootTest : public testsupport::BootHomeTest {
 protected:
  /// Runs fn with dir as the working directory, then goes back.
  static void InDir(const std::string& dir, const std::function<void()>& fn) {
    std::string buf(4096, '\0');
    ASSERT_NE(::getcwd(buf.data(), buf.size()), nullptr);
    std::string back = buf.c_str();
    ASSERT_EQ(::chdir(dir.c_str()), 0) << dir;
    fn();
    ASSERT_EQ(::chdir(back.c_str()), 0);
  }
};

/// The built-in tools and the OpenAI-compatible provider kind, registered once per process
/// (start-up code does it in the program).
inline void RegisterOnce() { testsupport::RegisterBootKindsOnce(); }

/// A host and a registry of the test's own; the host is closed and its fixture children
/// are gone when the test ends.
class HostTest : public BootTest {
 protected:
  HostTest() { (void)platform::InitSignals(); }
  ~HostTest() override {
    host->Close();
    EXPECT_TRUE(tarnwick::testing::Eventually(
        [] { return plugin::testutil::LiveChildrenRunning(plugin::testutil::kFixture).empty(); }));
  }
  base::Context bg;
  std::shared_ptr<plugin::Host> host = plugin::NewHost();
  std::shared_ptr<tool::Registry> reg = tool::NewRegistry();
};

/// Stands for a front end's asker: its presence is what interactive approval means.
struct NoAsker : agent::Asker {
  std::expected<std::vector<event::AskAnswer>, base::Error> Ask(
      const base::Context&, const std::vector<event::AskQuestion>&) override {
    return base::Fail(base::NewError("not asked"));
  }
};

inline installsource::action McpAction() {
  installsource::action a;
  a.Kind = "mcp";
  a.Action = "install_mcp_server";
  a.RiskLevel = "high";
  a.Name = "fs";
  a.Command = "node";
  a.Args = {"/pkg/dist/index.js", "/dir"};
  a.ConfigPath = "/root/tarnwick.toml";
  return a;
}

}  // namespace tarnwick::boot::testutil
