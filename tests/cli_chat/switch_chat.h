// A live chat whose working directory is the temporary project, with a real controller
// rebuild over the composition root as the model's rebuild function, and helpers to type
// into the input and to run the commands the model hands back.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/session.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/trust.h"
#include "live_chat.h"
#include "style/width.h"

namespace tarnwick::cli::chattest {

class SwitchChat : public LiveChat {
 protected:
  void SetUp() override {
    LiveChat::SetUp();
    char buf[4096];
    oldCwd_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    ASSERT_EQ(::chdir(project_.c_str()), 0);
  }
  void TearDown() override {
    if (model) {
      for (auto& c : model->oldControllers) c->Close();
    }
    (void)::chdir(oldCwd_.c_str());
    LiveChat::TearDown();
  }

  /// The user's config.toml: providers local (m1, m2) and other (o1) on the scripted
  /// server, then extra.
  void writeUserConfig(const std::string& extra = "", const std::string& localModels = "\"m1\", \"m2\"") {
    tmp_.write("xdg/tarnwick/config.toml",
               "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
               "base_url = \"" + server.BaseURL() + "/v1\"\napi_key_env = \"TW_KEY\"\nmodels = [" +
                   localModels +
                   "]\n\n[[providers]]\nname = \"other\"\nkind = \"openai\"\nbase_url = \"" + server.BaseURL() +
                   "/v1\"\napi_key_env = \"TW_KEY\"\nmodels = [\"o1\"]\n\n" + extra +
                   "[codegraph]\nenabled = false\n\n[lsp]\nenabled = false\n");
  }
  /// Marks the project as trusted, so its providers count.
  void trustProject() {
    tmp_.write(config::TrustPath().substr(tmp_.root().size() + 1),
               "{\"projects\": {\"" + config::TrustKey(project_) + "\": true}}");
  }
  std::string userConfig() const { return tarnwick::testing::TempTree::read(config::UserConfigPath()); }

  /// The model started on ref with the real rebuild function installed.
  chatTUI& startOn(const std::string& ref) {
    chatTUI& m = start();
    m.input.Focus();  // as the launcher's set-up leaves it, so typed keys reach it
    m.modelRef = ref;
    m.buildController = [this](const std::string& r, const std::vector<provider::Message>& conversation,
                               const std::string& sessionPath, const std::string& mode)
        -> std::expected<std::shared_ptr<control::Controller>, base::Error> {
      ++rebuilds;
      boot::Options o;
      o.Model = r;
      o.WorkspaceRoot = project_;
      o.Sink = sink;
      o.Stderr = [](std::string_view) {};
      auto built = boot::BuildParts(base::Context(), std::move(o));
      if (!built) return std::unexpected(built.error());
      auto c = built->controller;
      c->EnableInteractiveApproval();
      c->SetToolApprovalMode(mode);
      if (auto st = c->Resume(std::make_shared<agent::Session>(conversation), sessionPath); !st) {
        c->Close();
        return std::unexpected(st.error());
      }
      return c;
    };
    return m;
  }

  /// Types text key by key, as a user would.
  void type(std::string_view text) {
    for (char c : text) key(std::string(1, c));
  }
  /// Runs a command and hands every message it gives back to the model.
  void deliver(const tui::Cmd& cmd) {
    for (tui::Msg& msg : run(cmd)) model->Update(msg);
  }
  /// The labels of the popup's items.
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& it : model->completion.items) out.push_back(it.label);
    return out;
  }
  /// The notices committed since transcript slot from, escapes removed.
  std::vector<std::string> since(size_t from) const {
    std::vector<std::string> out;
    for (size_t i = from; i < model->transcript.size(); ++i) out.push_back(style::Strip(model->transcript[i]));
    return out;
  }

  int rebuilds = 0;
  std::string oldCwd_;
};

}  // namespace tarnwick::cli::chattest
