// The input box follows the lines of what the screen puts into it (a recalled history
// entry, a queued line being edited, a prompt taken back) from one to five rows, and the
// transcript gives up the rows it takes.
#include <gtest/gtest.h>

#include "chat_events.h"
#include "cli/chat/loop.h"

namespace tarnwick::cli {
namespace {

using chattest::ChatEvents;

class InputHeight : public ChatEvents {
 protected:
  // The model as the chat command builds it, sized 80×24.
  chatTUI& fresh() {
    built_ = newChatTUI(nullptr, "", std::nullopt, 80);
    built_->started = true;
    built_->Update(tui::Msg(tui::WindowSizeMsg{80, 24}));
    return *built_;
  }
  void press(const std::string& name) {
    tui::KeyMsg k;
    k.name = name;
    built_->Update(tui::Msg(k));
  }
  std::unique_ptr<chatTUI> built_;
};

std::string lines(int n) {
  std::string s = "line 1";
  for (int i = 2; i <= n; ++i) s += "\nline " + std::to_string(i);
  return s;
}

TEST_F(InputHeight, ARecalledEntryOrAnEditedQueueLineSizesTheInput) {
  struct Case {
    int lines, rows;
  };
  for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{5, 5}, Case{7, 5}}) {
    for (bool running : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.lines << " lines, running " << running);
      chatTUI& m = fresh();
      const int idleRows = m.bottomRows();
      if (running) {
        m.state = 1;
        m.pendingInterject = {lines(c.lines)};
      } else {
        m.rememberSubmittedInput(lines(c.lines));
      }
      press("up");
      ASSERT_EQ(m.input.Value(), lines(c.lines));
      EXPECT_EQ(m.input.Height(), c.rows);
      if (!running) EXPECT_EQ(m.bottomRows(), idleRows + c.rows - 1);
      EXPECT_EQ(m.viewport.Height(), 24 - m.bottomRows());
      // Back to the (empty) draft: one row again.
      if (!running) {
        press("down");
        EXPECT_EQ(m.input.Value(), "");
        EXPECT_EQ(m.input.Height(), 1);
        EXPECT_EQ(m.bottomRows(), idleRows);
      }
    }
  }
}

TEST_F(InputHeight, APromptTakenBackSizesTheInput) {
  chatTUI& m = fresh();
  const int idleRows = m.bottomRows();
  m.state = 1;
  m.bubblePending = true;
  m.bubbleStartIdx = static_cast<int>(m.transcript.size());
  m.pendingRestore = lines(4);
  m.unsendPending();
  m.layout();
  EXPECT_EQ(m.input.Value(), lines(4));
  EXPECT_EQ(m.input.Height(), 4);
  EXPECT_GE(m.bottomRows(), idleRows + 3);
}

}  // namespace
}  // namespace tarnwick::cli
