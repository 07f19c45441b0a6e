#include "bot/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "support/fake_clock.h"

namespace tarnwick::bot {
namespace {

using namespace std::chrono_literals;

TEST(SessionKeyTest, ScopeTextByChatType) {
  struct Case {
    SessionScope scope;
    const char* key;
  };
  const Case cases[] = {
      {{"weixin", "dm", "u1", "", ""}, "c15fa4ead4f4929a"},
      {{"qq", "group", "g1", "u1", ""}, "e9a80d6facb85b58"},
      {{"feishu", "thread", "c1", "u1", "t1"}, "aa6038acaf322811"},
      {{"feishu", "thread", "c1", "u1", ""}, "8aa0ff5f533d2f45"},
      {{"qq", "x", "c1", "u1", ""}, "b69ab6642b558abd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildSessionKey(c.scope), c.key) << c.scope.Platform << " " << c.scope.ChatType;
  }
}

TEST(SessionKeyTest, WhoSharesASession) {
  auto key = [](const char* p, const char* t, const char* chat, const char* user, const char* thread = "") {
    return BuildSessionKey({p, t, chat, user, thread});
  };
  // One chat: every user of a dm, direct chat or thread shares it; group and guild users
  // each have their own.
  EXPECT_EQ(key("qq", "dm", "c", "u1"), key("qq", "dm", "c", "u2"));
  EXPECT_EQ(key("qq", "direct", "c", "u1"), key("qq", "direct", "c", "u2"));
  EXPECT_EQ(key("feishu", "thread", "c", "u1", "t"), key("feishu", "thread", "other", "u2", "t"));
  EXPECT_EQ(key("feishu", "thread", "c", "u1"), key("feishu", "thread", "c", "u2"));
  EXPECT_NE(key("qq", "group", "c", "u1"), key("qq", "group", "c", "u2"));
  EXPECT_NE(key("qq", "guild", "c", "u1"), key("qq", "guild", "c", "u2"));
  EXPECT_NE(key("qq", "", "c", "u1"), key("qq", "", "c", "u2"));
  // The same chat id on another platform or in another chat type is another session.
  EXPECT_NE(key("qq", "dm", "c", "u1"), key("weixin", "dm", "c", "u1"));
  EXPECT_NE(key("qq", "dm", "c", "u1"), key("qq", "group", "c", "u1"));
  EXPECT_NE(key("qq", "dm", "c", "u1"), key("qq", "direct", "c", "u1"));
}

TEST(SessionKeyTest, MessageScopeCopiesItsFiveFields) {
  InboundMessage m{.Platform = "qq", .ChatType = "group", .ChatID = "g1", .UserID = "u1",
                   .UserName = "Ann", .Text = "hi", .MessageID = "m1", .ThreadID = "t"};
  SessionScope s = m.Session();
  EXPECT_EQ(s.Platform, "qq");
  EXPECT_EQ(s.ChatType, "group");
  EXPECT_EQ(s.ChatID, "g1");
  EXPECT_EQ(s.UserID, "u1");
  EXPECT_EQ(s.ThreadID, "t");
}

TEST(HashIDTest, TwelveHexCharactersOrEmpty) {
  EXPECT_EQ(hashID("u1"), "bb82030dbc2b");
  EXPECT_EQ(hashID(""), "");
  std::string h = hashID("ou_7d8a6e6df7621556ce0d21922b676706ccs");
  EXPECT_EQ(h.size(), 12u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SlashBypassTest, FirstWordEndsOnlyAtASpace) {
  struct Case {
    const char* text;
    bool command;
  };
  const Case cases[] = {
      {"/stop", true},          {"/stop now", true},     {"/new", true},        {"/reset", true},
      {"/approve 3", true},     {"/deny 3", true},       {"/answer 5 2", true}, {"/status", true},
      {"/help", true},          {" /stop", false},       {"/STOP", false},      {"/stop\tx", false},
      {"/stop\nx", false},      {"", false},             {"/stopp", false},     {"stop", false},
      {"/", false},             {"hello /stop", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSlashBypass(c.text), c.command) << '"' << c.text << '"';
}

class SessionManagerTest : public ::testing::Test {
 protected:
  InboundMessage msg(std::string text, std::string id = "") {
    return InboundMessage{.Platform = "qq", .ChatType = "dm", .ChatID = "c", .UserID = "u",
                          .Text = std::move(text), .MessageID = std::move(id)};
  }
  void acquire(SessionManager& m) { ASSERT_TRUE(m.TryAcquire("k", msg("first")).acquired); }
  void expectQueued(SessionManager& m, std::string text, std::string id = "") {
    auto r = m.TryAcquire("k", msg(std::move(text), std::move(id)));
    EXPECT_FALSE(r.acquired);
    EXPECT_TRUE(r.queued);
  }
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
};

TEST_F(SessionManagerTest, MessagesWithinTheDefaultDebounceRunAsOneTurn) {
  SessionManager m(0ms, clock_);
  acquire(m);
  expectQueued(m, "a", "m-a");
  clock_->Advance(500ms);
  expectQueued(m, "b", "m-b");
  clock_->Advance(500ms);
  expectQueued(m, "c", "m-c");
  auto next = m.Release("k");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Text, "a\nb\nc");
  EXPECT_EQ(next->MessageID, "m-a");  // the entry keeps the fields of its first message
  EXPECT_EQ(m.ActiveCount(), 1);      // the merged turn keeps the session busy
  EXPECT_FALSE(m.Release("k"));
  EXPECT_EQ(m.ActiveCount(), 0);
}

TEST_F(SessionManagerTest, DebounceIsStrictAndMeasuredFromTheLastMerge) {
  struct Case {
    std::chrono::milliseconds debounce, gap;
    bool merged;
  };
  const Case cases[] = {
      {0ms, 1499ms, true}, {0ms, 1500ms, false}, {0ms, 1501ms, false},  // 0 means 1.5 s
      {-5ms, 1499ms, true}, {200ms, 199ms, true}, {200ms, 200ms, false},
  };
  for (const auto& c : cases) {
    SessionManager m(c.debounce, clock_);
    acquire(m);
    expectQueued(m, "a");
    clock_->Advance(c.gap);
    expectQueued(m, "b");
    EXPECT_EQ(m.PendingEntries("k"), c.merged ? 1u : 2u)
        << "debounce " << c.debounce.count() << " gap " << c.gap.count();
    // A merge refreshes the entry's time: the next message within the debounce of the
    // merge joins it, though the entry's first message is older.
    clock_->Advance(c.gap);
    expectQueued(m, "c");
    EXPECT_EQ(m.PendingEntries("k"), c.merged ? 1u : 3u);
    auto next = m.Release("k");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Text, "a\nb\nc");  // Release joins separate entries the same way
    EXPECT_EQ(m.PendingEntries("k"), 0u);
    m.ForceRelease("k");
  }
}

TEST_F(SessionManagerTest, ATextSoonAfterAnEntryWithoutTextFillsIt) {
  // Each step queues one message after a gap; "" stands for a picture without text.
  struct Step {
    std::chrono::milliseconds gap;
    const char* text;
    const char* id;
  };
  struct Case {
    std::vector<Step> steps;
    size_t entries;
    const char* released;
    const char* firstID;
  };
  const Case cases[] = {
      // The text fills the empty entry (no line break) and later texts join it.
      {{{0ms, "", "media"}, {100ms, "x", "m-x"}, {100ms, "y", "m-y"}}, 1, "x\ny", "media"},
      // Too late to fill it: a further entry, and the release begins with a line break.
      {{{0ms, "", "media"}, {1500ms, "x", "m-x"}}, 2, "\nx", "media"},
      // A second picture is never merged, not even into an empty entry; the text fills
      // the last one.
      {{{0ms, "", "p1"}, {100ms, "", "p2"}, {100ms, "x", "m-x"}}, 2, "\nx", "p1"},
      // A picture after a text starts its own entry, which the next text fills.
      {{{0ms, "a", "m-a"}, {100ms, "", "media"}, {100ms, "b", "m-b"}}, 2, "a\nb", "m-a"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    SessionManager m(0ms, clock_);
    acquire(m);
    for (const Step& s : cases[i].steps) {
      clock_->Advance(s.gap);
      expectQueued(m, s.text, s.id);
    }
    EXPECT_EQ(m.PendingEntries("k"), cases[i].entries);
    auto next = m.Release("k");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Text, cases[i].released);
    EXPECT_EQ(next->MessageID, cases[i].firstID);  // the entry keeps its first message's fields
  }
}

TEST_F(SessionManagerTest, AnEmptyMessageIsNotMergedIntoATextEntry) {
  SessionManager m(0ms, clock_);
  acquire(m);
  expectQueued(m, "a", "m-a");
  expectQueued(m, "", "media");
  clock_->Advance(2s);
  expectQueued(m, "b", "m-b");
  EXPECT_EQ(m.PendingEntries("k"), 3u);
  auto next = m.Release("k");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Text, "a\nb");  // empty entries add no line
  EXPECT_EQ(next->MessageID, "m-a");
}

TEST_F(SessionManagerTest, CommandsAreNeverQueued) {
  SessionManager m(0ms, clock_);
  acquire(m);
  auto r = m.TryAcquire("k", msg("/stop"));
  EXPECT_TRUE(r.acquired);
  EXPECT_FALSE(r.queued);
  EXPECT_FALSE(m.Release("k"));  // nothing was queued
  // On an idle session a command acquires like any message.
  EXPECT_TRUE(m.TryAcquire("k", msg("/help")).acquired);
  EXPECT_EQ(m.ActiveCount(), 1);
}

TEST_F(SessionManagerTest, ReleaseWithoutWaitingMessagesMakesTheSessionIdle) {
  SessionManager m(0ms, clock_);
  acquire(m);
  EXPECT_FALSE(m.Release("k"));
  EXPECT_EQ(m.ActiveCount(), 0);
  EXPECT_TRUE(m.TryAcquire("k", msg("again")).acquired);
}

TEST_F(SessionManagerTest, ForceReleaseDropsWaitingMessagesAndIgnoresUnknownKeys) {
  SessionManager m(0ms, clock_);
  acquire(m);
  ASSERT_TRUE(m.TryAcquire("other", msg("x")).acquired);
  expectQueued(m, "waiting");
  m.ForceRelease("never-seen");
  EXPECT_EQ(m.ActiveCount(), 2);
  m.ForceRelease("k");
  EXPECT_EQ(m.ActiveCount(), 1);
  EXPECT_FALSE(m.Release("k"));  // the running turn's end finds nothing waiting
  EXPECT_EQ(m.ActiveCount(), 1);
  m.ForceRelease("k");  // idle already: no change
  EXPECT_EQ(m.ActiveCount(), 1);
  EXPECT_TRUE(m.TryAcquire("k", msg("new")).acquired);
}

}  // namespace
}  // namespace tarnwick::bot
