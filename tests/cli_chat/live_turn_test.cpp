// Turns of the chat model against a real controller and the scripted model server: what
// the update loop does when a turn ends and when the model asks the user something.
#include <gtest/gtest.h>

#include <chrono>

#include "live_chat.h"

namespace tarnwick::cli {
namespace {

using chattest::LiveChat;

// LiveTurn adds two lookups over the recording sink that the fixture hands to every controller it
// builds, so events from all turns in a test pile up in one place.
class LiveTurn : public LiveChat {
 protected:
  /// The recorded event of kind k, the n-th of its kind (0 first).
  event::Event recorded(event::Kind k, size_t n = 0) { return sink->OfKind(k).at(n); }
  // seen polls the sink for up to 30 seconds until at least one event of kind k is there; it
  // returns false on timeout so callers can ASSERT on it instead of hanging.
  bool seen(event::Kind k) {
    return tarnwick::testing::Eventually([&] { return !sink->OfKind(k).empty(); }, std::chrono::seconds(30));
  }
};

// Three scripted answers are queued, but only two turns reach the server here: the second
// turn-done message is never handed to the model, so "third" stays queued.
TEST_F(LiveTurn, TheFirstQueuedLineStartsWhenTheTurnEnds) {
  chatTUI& m = start();
  server.Enqueue(testsupport::ChatTurn().Text("one").Response());
  server.Enqueue(testsupport::ChatTurn().Text("two").Response());
  server.Enqueue(testsupport::ChatTurn().Text("three").Response());
  enter("first");
  // After the first Enter the model is in state 1, the same state it returns to when a queued line
  // starts; lines typed while in it go to pendingInterject instead of the server.
  ASSERT_EQ(m.state, 1);
  enter("second");
  enter("third");
  ASSERT_EQ(m.pendingInterject, (std::vector<std::string>{"second", "third"}));
  ASSERT_TRUE(turnsDone(1));

  // The turn-done event is taken from the sink and passed to Update by hand, since nothing in this
  // fixture drains the controller's events into the model.
  m.Update(tui::Msg(agentEventMsg{recorded(event::Kind::kTurnDone)}));
  EXPECT_EQ(m.state, 1) << "the queued line runs at once";
  EXPECT_EQ(m.pendingInterject, std::vector<std::string>{"third"}) << "one line per finished turn";
  EXPECT_EQ(m.queueEditCursor, -1);
  // The line taken off the queue is echoed into the transcript as a prompt line, just as a typed
  // line would be.
  EXPECT_EQ(last(), "│ › second");
  ASSERT_TRUE(turnsDone(2));
  ASSERT_EQ(server.Requests().size(), 2u);
  // The second request carries "second" but not "third", which shows that one finished turn
  // releases exactly one queued line.
  EXPECT_NE(server.Requests().back().body.find("second"), std::string::npos);
  EXPECT_EQ(server.Requests().back().body.find("third"), std::string::npos);
}

// block is the resolved context: nullopt and empty text both send the prompt as typed, while
// non-empty text leads the prompt with "Referenced context:", a blank line, the text and another
// blank line.
TEST_F(LiveTurn, ResolvedReferencesShowEachFailureAndLeadThePromptWithTheirContext) {
  struct Case {
    const char* name;
    std::optional<provider::Content> block;
    std::string wantSent;  // as it appears in the request body
  };
  const std::vector<Case> cases = {
      {"all failed", std::nullopt, R"("look at @a.txt and @b.txt")"},
      {"empty context", provider::Content(""), R"("look at @a.txt and @b.txt")"},
      {"context", provider::Content("alpha"), R"("Referenced context:\n\nalpha\n\nlook at @a.txt and @b.txt")"},
  };
  // turns counts across cases because the sink is shared by every start() call in one fixture, so
  // the n-th case waits for n turn-done events in all.
  size_t turns = 0;
  for (const Case& c : cases) {
    chatTUI& m = start();
    server.Enqueue(testsupport::ChatTurn().Text("ok").Response());
    refsResolvedMsg r;
    r.sent = r.display = "look at @a.txt and @b.txt";
    // restore keeps a trailing space that sent lacks; the test expects the model to keep exactly
    // this string in pendingRestore.
    r.restore = "look at @a.txt and @b.txt ";
    r.block = c.block;
    r.errs = {"a.txt: not found", "b.txt: not found"};
    const size_t before = m.transcript.size();
    m.Update(tui::Msg(r));
    // Each resolution error becomes its own "  · " notice, in order, before the echoed prompt
    // line.
    ASSERT_GE(m.transcript.size(), before + 2) << c.name;
    EXPECT_EQ(m.transcript[before], "  · a.txt: not found") << c.name;
    EXPECT_EQ(m.transcript[before + 1], "  · b.txt: not found") << c.name;
    EXPECT_EQ(last(), "│ › look at @a.txt and @b.txt") << c.name;
    EXPECT_EQ(m.state, 1) << c.name;
    EXPECT_EQ(m.pendingRestore, r.restore) << c.name;
    ASSERT_TRUE(turnsDone(++turns)) << c.name;
    EXPECT_NE(server.Requests().back().body.find(c.wantSent), std::string::npos)
        << c.name << ": " << server.Requests().back().body;
    // The controller is closed before the next start() replaces the model, since the fixture's
    // destructor closes only the last one.
    m.ctrl->Close();
  }
}

}  // namespace
}  // namespace tarnwick::cli
