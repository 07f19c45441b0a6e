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
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"
#include "tool/builtin/builtin.h"
#include "tool/tool.h"

namespace tarnwick::boot::testutil {

class BootTest : public ::testing::Test {
 protected:
  BootTest() {
    env_.Set("HOME", tmp_.mkdir("home"));
    env_.Set("XDG_CONFIG_HOME", tmp_.mkdir("xdg"));
    for (std::string_view v : testsupport::kProxyVariables) env_.Unset(v);
    project_ = tmp_.mkdir("project");
    tmp_.mkdir("project/.git");
  }
  /// The per-user configuration folder.
  std::string UserDir() const { return tmp_.path("xdg/tarnwick"); }

  /// Runs fn with dir as the working directory, then goes back.
  static void InDir(const std::string& dir, const std::function<void()>& fn) {
    std::string buf(4096, '\0');
    ASSERT_NE(::getcwd(buf.data(), buf.size()), nullptr);
    std::string back = buf.c_str();
    ASSERT_EQ(::chdir(dir.c_str()), 0) << dir;
    fn();
    ASSERT_EQ(::chdir(back.c_str()), 0);
  }

  /// A user config.toml with the one provider "local" (model m) at baseURL, its key in
  /// keyEnv, and neither code graph nor language servers, followed by extra.
  void WriteServerConfig(const std::string& baseURL, const std::string& keyEnv,
                         const std::string& extra = "") {
    tmp_.write("xdg/tarnwick/config.toml",
               "default_model = \"local/m\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
               "base_url = \"" +
                   baseURL + "/v1\"\napi_key_env = \"" + keyEnv +
                   "\"\nmodel = \"m\"\n\n[codegraph]\nenabled = false\n\n[lsp]\nenabled = false\n" +
                   extra);
  }

  tarnwick::testing::TempTree tmp_;
  testsupport::EnvOverride env_;
  std::string project_;
};

/// The built-in tools and the OpenAI-compatible provider kind, registered once per process
/// (start-up code does it in the program).
inline void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (tool::Builtins().empty()) tool::builtin::RegisterBuiltins();
    if (provider::Kinds().empty()) provider::openai::Register();
  });
  (void)platform::InitSignals();
}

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
