// The chat model in a real terminal: the demo program replays one scripted turn in an
// 80×24 tmux pane. In viewport mode the frame fills the pane exactly; in native
// scroll-back mode the committed blocks reach the pane's history in order and the bottom
// block holds the last rows.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "style/style.h"
#include "support/build_paths.h"
#include "support/temp_tree.h"
#include "support/tmux.h"

namespace tarnwick::cli {
namespace {

using testsupport::kTmuxPatience;
using testsupport::Tmux;

class ChatDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = std::make_unique<Tmux>(tree_.root());
    ASSERT_TRUE(tmux_->waitFor([](const std::string& s) {
      for (const std::string& l : style::SplitLines(s)) {
        if (!l.empty() && (l.back() == '$' || l.back() == '#')) return true;
      }
      return false;
    })) << "no shell prompt: " << tmux_->capture();
    shell("bind 'set enable-bracketed-paste off'; clear");
  }

  bool waitForCommand(const std::string& name) {
    for (auto until = std::chrono::steady_clock::now() + kTmuxPatience;
         std::chrono::steady_clock::now() < until;) {
      if (tmux_->display("#{pane_current_command}") == name) return true;
    }
    return false;
  }

  void shell(const std::string& line) {
    ASSERT_TRUE(waitForCommand("bash")) << tmux_->display("#{pane_current_command}");
    tmux_->type(line + "; echo MARK$((1000+1))");
    tmux_->keys({"Enter"});
    ASSERT_TRUE(tmux_->waitForText("MARK1001")) << line;
  }

  // Runs the demo through its approval to the turn's end; the pane as it then shows.
  // atApproval: the pane while the approval waits.
  std::vector<std::string> runTurn(const std::string& args, std::vector<std::string>* atApproval) {
    tmux_->type(std::string("exec ") + TW_CHAT_DEMO + " " + args);
    tmux_->keys({"Enter"});
    EXPECT_TRUE(tmux_->waitForText("rm -r build/tmp")) << "no approval banner:\n" << tmux_->capture();
    *atApproval = style::SplitLines(tmux_->capture());
    tmux_->keys({"y"});
    std::vector<std::string> rows;
    EXPECT_TRUE(tmux_->waitFor([&](const std::string& s) {
      rows = style::SplitLines(s);
      // The turn's live row ("… Esc cancels)") is gone too: the frame after the turn.
      return s.find("FINAL: the build is clean.") != std::string::npos && s.find("ready") != std::string::npos &&
             s.find("rm -r build/tmp") == std::string::npos && s.find("Esc cancels") == std::string::npos;
    })) << tmux_->capture();
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }

  ::tarnwick::testing::TempTree tree_;
  std::unique_ptr<Tmux> tmux_;
};

// Where each text first appears in the lines, from `from` on; npos when absent.
size_t find(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}

size_t count(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

TEST_F(ChatDemo, ViewportModeFillsThePaneExactly) {
  std::vector<std::string> approval;
  const std::vector<std::string> rows = runTurn("", &approval);
  ASSERT_EQ(tmux_->display("#{alternate_on}"), "1");
  // While the approval waits the banner replaces the input box; the frame still fills
  // the pane down to status row 2.
  while (!approval.empty() && approval.back().empty()) approval.pop_back();
  ASSERT_EQ(approval.size(), 24u) << tmux_->capture();
  EXPECT_EQ(approval[23].rfind("  demo-model", 0), 0u) << approval[23];
  EXPECT_NE(find(approval, "rm -r build/tmp"), std::string::npos);
  // The last row of the pane is status row 2, row 1 above it; nothing above the frame
  // scrolled into the history.
  ASSERT_EQ(rows.size(), 24u) << tmux_->capture();
  EXPECT_EQ(rows[23].rfind("  demo-model", 0), 0u) << rows[23];
  EXPECT_NE(rows[22].find("ready"), std::string::npos) << rows[22];
  EXPECT_EQ(tmux_->display("#{history_size}"), "0");
  // The view follows the end of the transcript: the final answer is on screen, above the
  // input box.
  const size_t final = find(rows, "FINAL: the build is clean.");
  ASSERT_NE(final, std::string::npos);
  EXPECT_LT(final, 20u);
  tmux_->keys({"q"});
}

TEST_F(ChatDemo, NativeModePrintsBlocksIntoTheHistoryInOrder) {
  std::vector<std::string> approval;
  const std::vector<std::string> rows = runTurn("--native", &approval);
  ASSERT_EQ(tmux_->display("#{alternate_on}"), "0");
  // The turn is longer than the pane: its first blocks went into the history.
  EXPECT_GT(std::stoi(tmux_->display("#{history_size}")), 0);
  EXPECT_EQ(find(rows, "USER: walk me through the build"), std::string::npos);
  // The bottom block holds the last rows written: the input box's rule, then rows 1 and
  // 2; the committed lines end right above it.
  ASSERT_GE(rows.size(), 5u) << tmux_->capture();
  const size_t n = rows.size();
  EXPECT_EQ(rows[n - 1].rfind("  demo-model", 0), 0u) << rows[n - 1];
  EXPECT_NE(rows[n - 2].find("ready"), std::string::npos) << rows[n - 2];
  EXPECT_EQ(rows[n - 3].rfind("─", 0), 0u) << rows[n - 3];
  EXPECT_EQ(rows[n - 5].rfind("─", 0), 0u) << rows[n - 5];
  EXPECT_EQ(rows[n - 6], "FINAL: the build is clean.");

  // Everything committed, history included, once and in the order of the turn.
  const std::vector<std::string> all = style::SplitLines(tmux_->capture(true));
  const std::vector<std::string> order = {"USER: walk me through the build",
                                          "thought for",
                                          "ANSWER-ONE: the build has three steps.",
                                          "ANSWER-TWO: each step runs in its own process.",
                                          "STEP-1",
                                          "STEP-8",
                                          "ls build",
                                          "DIFF-new line",
                                          "FINAL: the build is clean."};
  size_t at = 0;
  for (const std::string& text : order) {
    EXPECT_EQ(count(all, text), 1u) << text << "\n" << tmux_->capture(true);
    const size_t next = find(all, text, at);
    ASSERT_NE(next, std::string::npos) << text << " out of order\n" << tmux_->capture(true);
    at = next + 1;
  }
  tmux_->keys({"q"});
}

}  // namespace
}  // namespace tarnwick::cli
