// A finished controller rebuild: the new controller and what belongs to it swapped in, the
// old one kept for closing at exit, and the balance and status line fetched again.
#include <gtest/gtest.h>

#include "live_chat.h"

namespace tarnwick::cli {
namespace {

using chattest::LiveChat;

class RebuildDone : public LiveChat {};

TEST_F(RebuildDone, TheNewControllerIsSwappedInAndTheOldOneKept) {
  // Two controllers built alike: the one the screen runs and the rebuilt one.
  const std::shared_ptr<control::Controller> rebuilt = start().ctrl;
  chatTUI& m = start();
  ASSERT_TRUE(rebuilt && m.ctrl && rebuilt != m.ctrl);
  m.statuslineCmd = "printf rebuilt";
  const std::shared_ptr<control::Controller> old = m.ctrl;
  m.modelSwitchPending = true;
  m.pendingModelSwitch = [](const base::Context&) -> tui::Msg { return {}; };
  command::Command cmd;
  cmd.Name = "hi";
  modelSwitchMsg msg;
  msg.ref = "local/m2";
  msg.ctrl = rebuilt;
  msg.oldCtrl = old;
  msg.label = "local · m2";
  msg.commands = {cmd};
  const tui::Cmd after = m.Update(tui::Msg(msg));

  EXPECT_FALSE(m.modelSwitchPending);
  EXPECT_FALSE(m.pendingModelSwitch);
  EXPECT_EQ(m.ctrl, msg.ctrl);
  EXPECT_EQ(m.label, "local · m2");
  EXPECT_EQ(m.modelRef, "local/m2");
  ASSERT_EQ(m.commands.size(), 1u);
  EXPECT_EQ(m.commands[0].Name, "hi");
  ASSERT_EQ(m.oldControllers.size(), 1u);
  EXPECT_EQ(m.oldControllers[0], old);
  EXPECT_EQ(last(), "  · switched to local · m2 (conversation carried over; prompt cache resets)");
  bool balance = false, statusLine = false;
  for (const tui::Msg& out : run(after)) {
    balance = balance || out.Is<balanceMsg>();
    if (const auto* s = out.As<statuslineMsg>()) statusLine = s->out == "rebuilt";
  }
  EXPECT_TRUE(balance);
  EXPECT_TRUE(statusLine);
  old->Close();
}

}  // namespace
}  // namespace tarnwick::cli
