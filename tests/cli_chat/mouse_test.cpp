// The mouse over the transcript: selection and its copy, the wheel, scrolling at the
// edges and clicks on a shell output's fold line. No clipboard program is reachable here,
// so a copy ends in the terminal's clipboard sequence.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "chat_events.h"
#include "cli/chat/loop.h"
#include "support/temp_tree.h"
#include "cli/render/theme.h"
#include "support/env_override.h"
#include "style/style.h"

namespace tarnwick::cli {
namespace {

using chattest::ChatEvents;
using tui::MouseAction;
using tui::MouseButton;

// The messages a command gives, batches opened.
std::vector<tui::Msg> runAll(const tui::Cmd& cmd) {
  std::vector<tui::Msg> out;
  if (!cmd) return out;
  tui::Msg m = cmd(base::Context());
  if (const auto* b = m.As<tui::BatchMsg>()) {
    for (const auto& c : b->cmds) {
      auto inner = runAll(c);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  } else if (m) {
    out.push_back(std::move(m));
  }
  return out;
}

// The text a command put on the terminal's clipboard, or "<none>".
std::string copied(const tui::Cmd& cmd) {
  for (const tui::Msg& m : runAll(cmd)) {
    if (const auto* c = m.As<tui::SetClipboardMsg>()) return c->text;
  }
  return "<none>";
}

class Mouse : public ChatEvents {
 protected:
  void SetUp() override {
    ChatEvents::SetUp();
    env_.Unset("DISPLAY");
    env_.Unset("WAYLAND_DISPLAY");
  }
  /// A model whose transcript holds lines row1..row60 with the viewport at the end.
  chatTUI& rows() {
    chatTUI& m = start(false);
    for (int i = 1; i <= 60; ++i) m.commitLine("row" + std::to_string(i) + "   ");
    m.layout();
    m.viewport.GotoBottom();
    return m;
  }
  tui::Cmd mouse(MouseAction a, MouseButton b, int x, int y) {
    return model->Update(tui::Msg(tui::MouseMsg{a, b, x, y, 0}));
  }
  /// The screen row showing the line that begins with text.
  int rowOf(const std::string& text) const {
    for (size_t i = 0; i < model->wrappedLines.size(); ++i) {
      if (model->wrappedLines[i].starts_with(text)) return static_cast<int>(i) - model->viewport.YOffset();
    }
    return -1;
  }
  tui::Cmd press(const std::string& name) {
    tui::KeyMsg k;
    k.name = name;
    return model->Update(tui::Msg(k));
  }
  testsupport::EnvOverride env_;
};

TEST_F(Mouse, ADragThenCtrlCCopiesTheSelectedTextAndCancelsNothing) {
  chatTUI& m = rows();
  const int r = rowOf("row50 ");
  ASSERT_GT(r, 0);
  mouse(MouseAction::kPress, MouseButton::kLeft, 1, r);
  mouse(MouseAction::kMotion, MouseButton::kLeft, 6, r + 1);
  mouse(MouseAction::kRelease, MouseButton::kLeft, 6, r + 1);
  ASSERT_TRUE(m.sel.active);
  m.state = 1;
  m.bubblePending = true;
  const size_t slots = m.transcript.size();
  EXPECT_EQ(copied(press("ctrl+c")), "ow50\nrow51") << "trailing blanks cut";
  EXPECT_FALSE(m.sel.active) << "a copy ends the selection";
  EXPECT_EQ(m.state, 1);
  EXPECT_TRUE(m.bubblePending) << "the prompt was not taken back";
  EXPECT_EQ(m.transcript.size(), slots);
}

TEST_F(Mouse, ARightClickCopiesAndWithoutASelectionDoesNothing) {
  chatTUI& m = rows();
  const int r = rowOf("row58 ");
  ASSERT_GT(r, 0);
  EXPECT_EQ(copied(mouse(MouseAction::kPress, MouseButton::kRight, 3, r)), "<none>");
  mouse(MouseAction::kPress, MouseButton::kLeft, 0, r);
  mouse(MouseAction::kMotion, MouseButton::kLeft, 5, r);
  mouse(MouseAction::kRelease, MouseButton::kLeft, 5, r);
  EXPECT_EQ(copied(mouse(MouseAction::kPress, MouseButton::kRight, 3, r)), "row58");
  EXPECT_FALSE(m.sel.active);
}

TEST_F(Mouse, AClickWithoutADragLeavesNoSelection) {
  chatTUI& m = rows();
  const int r = rowOf("row59 ");
  ASSERT_GT(r, 0);
  for (MouseButton release : {MouseButton::kLeft, MouseButton::kNone}) {
    mouse(MouseAction::kPress, MouseButton::kLeft, 2, r);
    EXPECT_TRUE(m.sel.active);
    mouse(MouseAction::kRelease, release, 2, r);
    EXPECT_FALSE(m.sel.active);
  }
  // Ctrl+C then behaves as without a selection: the quit hint on a blank idle input.
  const tui::Cmd cmd = press("ctrl+c");
  EXPECT_EQ(copied(cmd), "<none>");
  EXPECT_EQ(m.transcript.back(), "  · press Ctrl+C again to quit");
}

TEST_F(Mouse, TheWheelScrollsThreeRows) {
  chatTUI& m = rows();
  const int end = m.viewport.YOffset();
  mouse(MouseAction::kWheel, MouseButton::kWheelUp, 0, 0);
  EXPECT_EQ(m.viewport.YOffset(), end - 3);
  mouse(MouseAction::kWheel, MouseButton::kWheelUp, 0, 0);
  mouse(MouseAction::kWheel, MouseButton::kWheelDown, 0, 0);
  EXPECT_EQ(m.viewport.YOffset(), end - 3);
}

TEST_F(Mouse, ADragHeldOnTheLastRowScrollsOneRowPerTickToTheEnd) {
  chatTUI& m = rows();
  m.viewport.SetYOffset(m.viewport.MaxYOffset() - 4);
  const int h = m.viewport.Height();
  mouse(MouseAction::kPress, MouseButton::kLeft, 0, 2);
  EXPECT_TRUE(mouse(MouseAction::kMotion, MouseButton::kLeft, 3, h - 1) != nullptr) << "the timer starts";
  EXPECT_FALSE(mouse(MouseAction::kMotion, MouseButton::kLeft, 4, h - 1) != nullptr) << "one timer chain only";
  int ticks = 0;
  while (m.autoScroll != 0 && ticks < 100) {
    const int before = m.viewport.YOffset();
    const tui::Cmd next = m.handleAutoScroll();
    EXPECT_EQ(m.viewport.YOffset(), before + 1);
    EXPECT_EQ(m.sel.head, (selPos{m.viewport.YOffset() + h - 1, 4}));
    EXPECT_EQ(next != nullptr, !m.viewport.AtBottom());
    ++ticks;
  }
  EXPECT_EQ(ticks, 4);
  EXPECT_TRUE(m.viewport.AtBottom());
  // Back in the middle, the next tick finds nothing to do.
  m.viewport.SetYOffset(0);
  mouse(MouseAction::kMotion, MouseButton::kLeft, 3, h - 1);
  mouse(MouseAction::kMotion, MouseButton::kLeft, 3, h / 2);
  EXPECT_EQ(m.autoScroll, 0);
  EXPECT_FALSE(m.handleAutoScroll() != nullptr);
  EXPECT_EQ(m.viewport.YOffset(), 0);
}

TEST_F(Mouse, AClickOnAFoldLineTogglesTheLatestShellOutput) {
  chatTUI& m = start(false);
  // A shell line's output (its call id marks it) folds after ten lines.
  dispatch("shell-1");
  progress("shell-1", chattest::numberedLines(15));
  result("shell-1", chattest::numberedLines(15));
  m.layout();
  m.viewport.GotoBottom();
  int r = -1;
  for (size_t i = 0; i < m.wrappedLines.size(); ++i) {
    if (m.wrappedLines[i].find("… 5 more lines (click/Ctrl+B)") != std::string::npos) {
      r = static_cast<int>(i) - m.viewport.YOffset();
    }
  }
  ASSERT_GE(r, 0) << m.transcript.back();
  mouse(MouseAction::kPress, MouseButton::kLeft, 10, r);
  EXPECT_FALSE(m.sel.active);
  EXPECT_EQ(m.transcript.back().find("more lines"), std::string::npos) << m.transcript.back();
  EXPECT_NE(m.transcript.back().find("line15"), std::string::npos);
}

// Fake clipboard programs on PATH (real child processes) behind the system clipboard.
class SystemClipboard : public Mouse {
 protected:
  void SetUp() override {
    Mouse::SetUp();
    env_.Set("PATH", tmp_.mkdir("bin") + ":/usr/bin:/bin");
    env_.Set("WAYLAND_DISPLAY", "wayland-test");
  }
  void fake(const std::string& name, const std::string& body) {
    const std::string p = tmp_.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  /// Runs cmd and hands each of its messages back to the model.
  void deliver(const tui::Cmd& cmd) {
    for (const tui::Msg& m : runAll(cmd)) model->Update(m);
  }
  ::tarnwick::testing::TempTree tmp_;
};

TEST_F(SystemClipboard, ACopyGoesToTheClipboardProgramNotTheTerminal) {
  chatTUI& m = rows();
  fake("wl-copy", "cat > " + tmp_.path("copied"));
  const int r = rowOf("row57 ");
  ASSERT_GT(r, 0);
  mouse(MouseAction::kPress, MouseButton::kLeft, 0, r);
  mouse(MouseAction::kMotion, MouseButton::kLeft, 5, r);
  EXPECT_EQ(copied(press("ctrl+c")), "<none>") << "no terminal clipboard sequence";
  EXPECT_EQ(::tarnwick::testing::TempTree::read(tmp_.path("copied")), "row57");
  (void)m;
}

TEST_F(SystemClipboard, CtrlVFoldsALongClipboardTextAndReportsBothErrors) {
  chatTUI& m = rows();
  configureChatTextarea(m.input);
  fake("wl-paste", "if [ \"$1\" = --list-types ]; then echo text/plain; else printf 'a\\nb\\nc\\nd\\ne\\nf'; fi");
  deliver(press("ctrl+v"));
  EXPECT_EQ(m.input.Value(), "[Pasted text #1 · 6 lines] ");
  ASSERT_EQ(m.pastedBlocks.size(), 1u);
  EXPECT_EQ(m.pastedBlocks[0].text, "a\nb\nc\nd\ne\nf");

  env_.Unset("WAYLAND_DISPLAY");
  m.input.Reset();
  deliver(press("ctrl+v"));
  EXPECT_EQ(m.transcript.back(),
            "  · paste: read clipboard image: no clipboard tool found (install xclip or wl-clipboard); text paste "
            "failed: no clipboard tool found (install wl-clipboard, xclip or xsel)");
  EXPECT_EQ(m.input.Value(), "");
  // While a turn runs Ctrl+V is ignored. The layout of a running turn is settled first, so
  // that only the key's own effect is measured.
  m.state = 1;
  m.layout();
  EXPECT_TRUE(runAll(press("ctrl+v")).empty());
}

TEST(DialogPanel, TheBorderFollowsTheTheme) {
  InitTheme();
  const style::Profile saved = style::CurrentProfile();
  style::SetProfile(style::Profile::kTrueColor);
  colorEnabled = true;
  refreshCLIStyles();
  // The accent's escape sequence followed by the corner, as the active palette draws it.
  auto corner = [] {
    const std::string c = style::Style().Foreground(themeLipColor(cliTheme.accent.hex, cliTheme.accent.xterm)).Render("┌");
    return c.substr(0, c.find("┌") + std::string("┌").size());
  };
  const std::string before = renderDialogPanel("hi", 10);
  EXPECT_NE(before.find(corner()), std::string::npos) << ::testing::PrintToString(before);
  ASSERT_TRUE(setCLIThemeStyle("aurora").has_value());
  const std::string after = renderDialogPanel("hi", 10);
  EXPECT_NE(corner().find("\x1b["), std::string::npos);
  EXPECT_NE(after.find(corner()), std::string::npos) << ::testing::PrintToString(after);
  EXPECT_NE(before, after);
  colorEnabled = false;
  refreshCLIStyles();
  EXPECT_EQ(renderDialogPanel("hi", 6), "┌────┐\n│hi  │\n└────┘");
  style::SetProfile(saved);
  InitTheme();
  colorEnabled = false;
}

}  // namespace
}  // namespace tarnwick::cli
