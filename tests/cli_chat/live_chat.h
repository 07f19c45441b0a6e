// A chat model driving a real controller: a temporary home and project, the controller
// built by the composition root against the scripted model server, its events recorded.
// Colour off, English, an 80×24 terminal, time from a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "boot/build.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "control/controller.h"
#include "i18n/language.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"
#include "support/chat_script.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/recording_sink.h"
#include "support/scripted_server.h"
#include "support/temp_tree.h"
#include "support/tui_fakes.h"
#include "tool/builtin/builtin.h"
#include "tool/tool.h"
#include "tui/msg.h"

namespace tarnwick::cli::chattest {

class LiveChat : public ::testing::Test {
 protected:
  LiveChat() {
    static std::once_flag once;
    std::call_once(once, [] {
      if (tool::Builtins().empty()) tool::builtin::RegisterBuiltins();
      if (provider::Kinds().empty()) provider::openai::Register();
    });
    env_.Set("HOME", tmp_.mkdir("home"));
    env_.Set("XDG_CONFIG_HOME", tmp_.mkdir("xdg"));
    for (std::string_view v : testsupport::kProxyVariables) env_.Unset(v);
    env_.Set("TW_KEY", "sk");
    project_ = tmp_.mkdir("project");
    tmp_.mkdir("project/.git");
    tmp_.write("xdg/tarnwick/config.toml",
               "default_model = \"local/m\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
               "base_url = \"" + server.BaseURL() +
                   "/v1\"\napi_key_env = \"TW_KEY\"\nmodel = \"m\"\n\n[codegraph]\nenabled = "
                   "false\n\n[lsp]\nenabled = false\n");
  }
  ~LiveChat() override {
    if (model && model->ctrl) model->ctrl->Close();
  }
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    i18n::setLanguage("en");
  }
  void TearDown() override { i18n::setLanguage("en"); }

  /// The model with its controller, sized 80×24.
  chatTUI& start() {
    boot::Options o;
    o.WorkspaceRoot = project_;
    o.Sink = sink;
    o.Stderr = [](std::string_view) {};
    auto built = boot::BuildParts(base::Context(), std::move(o));
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    chatTUI::options opts;
    opts.clock = clock;
    model = std::make_unique<chatTUI>(std::move(opts));
    if (built) model->ctrl = built->controller;
    model->Update(tui::Msg(tui::WindowSizeMsg{80, 24}));
    return *model;
  }
  /// A key press by its name (or its text, for a printable key).
  tui::Cmd key(const std::string& name) {
    tui::KeyMsg k;
    if (name.size() == 1) k.text = name;
    k.name = name;
    return model->Update(tui::Msg(k));
  }
  /// Types line into the input and presses Enter.
  tui::Cmd enter(const std::string& line) {
    model->input.SetValue(line);
    return key("enter");
  }
  /// The messages a command gives, batches opened.
  static std::vector<tui::Msg> run(const tui::Cmd& cmd) {
    std::vector<tui::Msg> out;
    if (!cmd) return out;
    tui::Msg m = cmd(base::Context());
    if (const auto* b = m.As<tui::BatchMsg>()) {
      for (const auto& c : b->cmds) {
        auto inner = run(c);
        out.insert(out.end(), inner.begin(), inner.end());
      }
    } else if (m) {
      out.push_back(std::move(m));
    }
    return out;
  }
  template <class T>
  static bool gives(const tui::Cmd& cmd) {
    for (const auto& m : run(cmd)) {
      if (m.Is<T>()) return true;
    }
    return false;
  }
  /// Waits for a turn-finished event (n of them in all).
  bool turnsDone(size_t n = 1) {
    return tarnwick::testing::Eventually(
        [&] { return sink->OfKind(event::Kind::kTurnDone).size() >= n; }, std::chrono::seconds(30));
  }
  const std::string& last() const { return model->transcript.back(); }

  tarnwick::testing::TempTree tmp_;
  testsupport::EnvOverride env_;
  std::string project_;
  testsupport::ScriptedServer server;
  std::shared_ptr<testsupport::RecordingSink> sink = std::make_shared<testsupport::RecordingSink>();
  std::shared_ptr<tui::testing::FakeClock> clock = std::make_shared<tui::testing::FakeClock>();
  std::unique_ptr<chatTUI> model;
};

}  // namespace tarnwick::cli::chattest
