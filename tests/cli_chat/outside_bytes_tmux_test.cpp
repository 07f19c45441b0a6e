// Bytes from outside drawn by the raw-terminal menus of the built program, in a real
// terminal: a stored conversation whose first message carries a clipboard write (OSC 52),
// a title change and a screen clear is offered by `chat --resume` with none of them acted
// on. The pane's clipboard and title are what tmux reports.
#include <gtest/gtest.h>

#include <string>

#include "cli_chat/chat_tmux.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatPane;
using ::tarnwick::testing::Eventually;

class OutsideBytesTmux : public testsupport::ChatTmuxTest {
 protected:
  /// The pane row that holds the menu's cursor mark, "" when none does.
  std::string cursorRow() {
    const std::string s = screen();
    const size_t at = s.find("❯");
    if (at == std::string::npos) return "";
    const size_t begin = s.rfind('\n', at) == std::string::npos ? 0 : s.rfind('\n', at) + 1;
    const size_t end = s.find('\n', at);
    return s.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  /// Presses key and waits until the cursor row reads differently from before: the menu
  /// has drawn its rows again.
  void moveAndWait(const std::string& key) {
    const std::string before = cursorRow();
    pane_->key(key);
    EXPECT_TRUE(Eventually([&] { return cursorRow() != before; }, std::chrono::seconds(60)))
        << "no redraw after " << key << "\n" << screen();
  }
};

TEST_F(OutsideBytesTmux, ResumePickerShowsAStoredFirstMessageWithoutItsEscapes) {
  serve({});
  // "pwned" in base64 for the clipboard; the title "pwned"; then a screen clear.
  saveTurn("a-hostile", "fix \x1b]52;c;cHduZWQ=\x07\x1b]2;pwned\x07\x1b[2J\x1b[31mthe bug", "ok");
  saveTurn("b-plain", "second task", "ok");
  ChatPane& p = open({"chat", "--resume"});
  // Applications may set the clipboard in this pane; the title starts as "keep".
  p.t().run({"set-option", "-g", "set-clipboard", "on"});
  p.t().run({"select-pane", "-t", "t", "-T", "keep"});
  p.see("Resume which session?");
  p.see("second task");
  // Every row is drawn again after the options are in place: down, then back up.
  moveAndWait("j");
  moveAndWait("k");
  p.see("1 turns · fix the bug");

  EXPECT_EQ(p.flag("#{pane_title}"), "keep");
  EXPECT_EQ(p.t().run({"list-buffers"}), "") << "the clipboard was written";
  EXPECT_NE(screen().find("Resume which session?"), std::string::npos) << "the screen was cleared\n" << screen();
  // The colour of the message is kept, as the chat keeps it, and reset after the row.
  EXPECT_NE(p.captureEscapes().find("the bug"), std::string::npos);

  p.key("q");
  EXPECT_EQ(p.status(), 1);
  EXPECT_TRUE(p.sameTerminalMode());
}

}  // namespace
}  // namespace tarnwick::cli
