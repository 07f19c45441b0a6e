// The work after a finished turn when its event arrives inside the drain of a burst, not
// as the event that woke the update.
#include <gtest/gtest.h>

#include "chat_events.h"
#include "cli/chat/sink.h"
#include "live_chat.h"

namespace tarnwick::cli {
namespace {

using chattest::LiveChat;

class TurnEnd : public LiveChat {};

TEST_F(TurnEnd, AFinishedTurnInsideTheDrainFetchesTheBalanceRunsTheStatusLineAndStartsTheQueue) {
  chatTUI& m = start();
  m.statuslineCmd = "printf 'after the turn'";
  server.Enqueue(testsupport::ChatTurn().Text("one").Response());
  server.Enqueue(testsupport::ChatTurn().Text("two").Response());
  enter("first");
  ASSERT_EQ(m.state, 1);
  enter("second");
  ASSERT_EQ(m.pendingInterject, std::vector<std::string>{"second"});
  ASSERT_TRUE(turnsDone(1));

  // The update is woken by an event that draws nothing; the turn's end waits in the queue.
  eventQueue queue;
  m.eventCh = queue.ch;
  ASSERT_TRUE(queue.ch.TrySend(sink->OfKind(event::Kind::kTurnDone).at(0)));
  const tui::Cmd cmd = m.Update(tui::Msg(agentEventMsg{chattest::textEvent(event::Kind::kUsage)}));
  EXPECT_EQ(queue.ch.Size(), 0u);
  EXPECT_EQ(m.state, 1) << "the queued line runs at once";
  EXPECT_TRUE(m.pendingInterject.empty());
  EXPECT_EQ(last(), "│ › second");

  // One event for the wait the command holds, so running it does not block.
  ASSERT_TRUE(queue.ch.TrySend(chattest::textEvent(event::Kind::kPhase, "x")));
  bool balance = false, statusLine = false;
  for (const tui::Msg& msg : run(cmd)) {
    balance = balance || msg.Is<balanceMsg>();
    if (const auto* s = msg.As<statuslineMsg>()) statusLine = s->out == "after the turn";
  }
  EXPECT_TRUE(balance);
  EXPECT_TRUE(statusLine);
  ASSERT_TRUE(turnsDone(2));
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_NE(server.Requests().back().body.find("second"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli
