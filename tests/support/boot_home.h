// A temporary home for tests that build controllers with the composition root: HOME and
// XDG_CONFIG_HOME in a temporary folder, no proxy variables, a project folder with ".git",
// and the user's config.toml pointing at a scripted model server.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "platform/signals.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"
#include "support/env_override.h"
#include "support/temp_tree.h"
#include "tool/builtin/builtin.h"
#include "tool/tool.h"

namespace tarnwick::testsupport {

class BootHome {
 public:
  BootHome() {
    env_.Set("HOME", tmp_.mkdir("home"));
    env_.Set("XDG_CONFIG_HOME", tmp_.mkdir("xdg"));
    for (std::string_view v : kProxyVariables) env_.Unset(v);
    project_ = tmp_.mkdir("project");
    tmp_.mkdir("project/.git");
  }
  /// The per-user configuration folder.
  std::string UserDir() const { return tmp_.path("xdg/tarnwick"); }

  /// A user config.toml with the one provider "local" (model m) at baseURL, its key in
  /// keyEnv, and neither code graph nor language servers, followed by extra.
  void WriteServerConfig(const std::string& baseURL, const std::string& keyEnv, const std::string& extra = "") {
    tmp_.write("xdg/tarnwick/config.toml",
               "default_model = \"local/m\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
               "base_url = \"" +
                   baseURL + "/v1\"\napi_key_env = \"" + keyEnv +
                   "\"\nmodel = \"m\"\n\n[codegraph]\nenabled = false\n\n[lsp]\nenabled = false\n" + extra);
  }

  tarnwick::testing::TempTree tmp_;
  EnvOverride env_;
  std::string project_;
};

/// The home as a test fixture.
class BootHomeTest : public ::testing::Test, public BootHome {};

/// The built-in tools and the OpenAI-compatible provider kind, registered once per process
/// (start-up code does it in the program).
inline void RegisterBootKindsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (tool::Builtins().empty()) tool::builtin::RegisterBuiltins();
    if (provider::Kinds().empty()) provider::openai::Register();
  });
  (void)platform::InitSignals();
}

}  // namespace tarnwick::testsupport
