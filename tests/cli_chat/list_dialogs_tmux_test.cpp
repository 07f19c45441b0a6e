// The resume picker of the built program in a small terminal (80×15) with sixty stored
// conversations: its heading, the highlighted row and its hint stay on screen while the
// highlight goes down to the last row, and Enter resumes the conversation highlighted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_chat/chat_tmux.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatPane;

std::string sessionNum(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

class ListDialogsTmux : public testsupport::ChatTmuxTest {
 protected:
  /// The visible row numbers holding each text, -1 for a text not shown.
  std::vector<int> rowsOf(const std::vector<std::string>& texts) {
    const std::vector<std::string> rows = style::SplitLines(screen());
    std::vector<int> out;
    for (const std::string& t : texts) {
      int at = -1;
      for (size_t r = 0; r < rows.size() && at < 0; ++r) {
        if (rows[r].find(t) != std::string::npos) at = static_cast<int>(r);
      }
      out.push_back(at);
    }
    return out;
  }
};

TEST_F(ListDialogsTmux, ResumePickerKeepsItsHighlightedRowOnScreenAt80x15) {
  // Sixty conversations, "question 00" the most recent, each a minute older than the last.
  const auto now = std::filesystem::file_time_type::clock::now();
  for (int i = 0; i < 60; ++i) {
    const std::string path = saveTurn("s" + sessionNum(i), "question " + sessionNum(i), "reply " + sessionNum(i));
    std::filesystem::last_write_time(path, now - std::chrono::minutes(i + 1));
  }
  serve({});
  ChatPane& p = open({"chat"}, ChatPane::Options{.width = 80, .height = 15});
  p.see("· ready");
  p.line("/resume");
  p.see("Resume a saved session");
  p.see("❯ 1. 1 turns · question 00");
  for (int i = 0; i < 59; ++i) p.key("Down");
  // The picker lists the ten most recent; the highlight stops on the tenth.
  const std::string last = "❯ 10. 1 turns · question 09";
  p.see(last);
  p.see("↑ ");
  const std::vector<int> at = rowsOf({"Resume a saved session", last, "Enter resume · Esc cancel", "────┘"});
  for (size_t i = 0; i < at.size(); ++i) EXPECT_GE(at[i], 0) << i << "\n" << screen();
  // In order: heading, the highlighted row, the hint, the panel's lower rule.
  EXPECT_LT(at[0], at[1]) << screen();
  EXPECT_LT(at[1], at[2]) << screen();
  EXPECT_EQ(at[2] + 1, at[3]) << screen();
  p.key("Enter");
  p.see("  -- resumed session --");
  p.see("reply 09");
  EXPECT_EQ(screen().find("reply 08"), std::string::npos) << screen();
}

}  // namespace
}  // namespace tarnwick::cli
