#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/env.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "support/env_override.h"
#include "support/temp_tree.h"
#include "tui/msg.h"

namespace tarnwick::cli {
namespace {

// Runs a command and every command of a batch it yields; the messages that are not batches.
void runAll(const tui::Cmd& cmd, std::vector<tui::Msg>& out) {
  if (!cmd) return;
  tui::Msg msg = cmd(base::Context::Background());
  if (const auto* batch = msg.As<tui::BatchMsg>()) {
    for (const tui::Cmd& c : batch->cmds) runAll(c, out);
    return;
  }
  out.push_back(std::move(msg));
}

class GitWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    // A git first on PATH that logs every start and reports a repository "proj" on main.
    const std::string script = tree_.write(
        "bin/git", "#!/bin/sh\necho \"$*\" >> '" + tree_.path("runs") +
                       "'\n"
                       "case \"$*\" in\n"
                       "  'rev-parse --show-toplevel') echo '" + tree_.path("proj") + "' ;;\n"
                       "  'symbolic-ref --quiet --short HEAD') echo main ;;\n"
                       "  *) exit 1 ;;\n"
                       "esac\n");
    ::chmod(script.c_str(), 0755);
    tree_.mkdir("proj");
    env_.Set("PATH", tree_.path("bin") + ":" + base::env::Get("PATH"));
  }
  bool gitStarted() const { return std::filesystem::exists(tree_.path("runs")); }

  ::tarnwick::testing::TempTree tree_;
  testsupport::EnvOverride env_;
};

TEST_F(GitWiring, WithAStatusLineCommandNoGitStarts) {
  chatTUI m(chatTUI::options{.statuslineCmd = "echo hi"});
  std::vector<tui::Msg> msgs;
  runAll(m.Init(), msgs);
  for (const tui::Msg& msg : msgs) EXPECT_FALSE(msg.Is<gitStatusMsg>());
  EXPECT_FALSE(gitStarted());
}

TEST_F(GitWiring, WithoutOneTheStartReadsGitAndTheTagShowsIt) {
  chatTUI m;
  m.valuesOverride = controllerValues{.present = true, .toolApprovalMode = "ask"};
  std::vector<tui::Msg> msgs;
  runAll(m.Init(), msgs);
  EXPECT_TRUE(gitStarted());
  bool seen = false;
  gitStatus got;
  for (const tui::Msg& msg : msgs) {
    if (!msg.Is<gitStatusMsg>()) continue;
    seen = true;
    got = msg.As<gitStatusMsg>()->status;
  }
  ASSERT_TRUE(seen);
  // A read has a short budget of its own, which a loaded machine can miss: then the chat's
  // next refresh reads again.
  for (int i = 0; i < 30 && got == gitStatus{}; ++i) {
    got = refreshGitStatus()(base::Context::Background()).As<gitStatusMsg>()->status;
  }
  m.Update(tui::Msg(gitStatusMsg{got}));
  EXPECT_EQ(m.gitTag(m.values()), "proj@main");

  // A later failed read clears the tag.
  m.Update(tui::Msg(gitStatusMsg{}));
  EXPECT_EQ(m.gitTag(m.values()), "");
}

}  // namespace
}  // namespace tarnwick::cli
