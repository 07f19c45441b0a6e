// Dispatched events becoming inbound messages: the chat of each event type, events that
// make nothing, bots, repeats and a full queue.
#include <gtest/gtest.h>

#include "base/json.h"
#include "bot/qq/qq_fixture.h"

namespace tarnwick::bot::qq::testing {
namespace {

class QQDispatch : public QQTest {
 protected:
  // Parses the payload and feeds it to the adapter's dispatch handler with sequence 1 and the
  // given event type. An unparsable payload fails the test.
  void dispatch(QQAdapter& a, const std::string& type, const std::string& payload) {
    auto d = base::ParseJson(payload);
    ASSERT_TRUE(d) << payload;
    a.handleDispatch(&*d, 1, type);
  }
  // Carries every id an event type could pick its chat from: channel ch-1, guild g-1, group grp-1
  // and author u-1. extra is spliced inside the author object, so it can add fields such as bot.
  static std::string message(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","content":" hi there ","author":{"id":"u-1","username":"ann")" +
           extra + R"(},"channel_id":"ch-1","guild_id":"g-1","group_openid":"grp-1"})";
  }
};

TEST_F(QQDispatch, EachEventTypeGivesItsChat) {
  struct Case {
    std::string type, payload;
    std::string chatType, chatID;  // empty: nothing is delivered
    std::string logged;            // the record written, if any
  };
  // Guild and at-messages chat in channel_id, C2C in the author id as dm, direct messages in
  // guild_id, and group at-messages in group_openid. A member join gives nothing and logs nothing.
  // A numeric id, an array payload and a string author each log one parse-dispatch error. A bot
  // author is dropped silently, while bot false is delivered.
  const Case cases[] = {
      {"MESSAGE_CREATE", message("m1"), "guild", "ch-1", ""},
      {"AT_MESSAGE_CREATE", message("m2"), "guild", "ch-1", ""},
      {"C2C_MESSAGE_CREATE", message("m3"), "dm", "u-1", ""},
      {"DIRECT_MESSAGE_CREATE", message("m4"), "direct", "g-1", ""},
      {"GROUP_AT_MESSAGE_CREATE", message("m5"), "group", "grp-1", ""},
      {"GUILD_MEMBER_ADD", R"({"guild_id":"g-1","user":{"id":"u-2"}})", "", "", ""},
      {"C2C_MESSAGE_CREATE", R"({"id":7})", "", "", "parse dispatch"},
      {"GUILD_MEMBER_ADD", R"([1,2])", "", "", "parse dispatch"},
      {"C2C_MESSAGE_CREATE", R"({"id":"m6","author":"u-1"})", "", "", "parse dispatch"},
      {"C2C_MESSAGE_CREATE", message("m7", R"(,"bot":true)"), "", "", ""},
      {"C2C_MESSAGE_CREATE", message("m8", R"(,"bot":false)"), "dm", "u-1", ""},
  };
  auto a = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload);
    // The record count before dispatch, so each case checks only the records it added.
    size_t records = logs_.Records().size();
    dispatch(*a, c.type, c.payload);
    auto got = a->Messages().TryRecv();
    if (c.chatType.empty()) {
      EXPECT_FALSE(got) << got->Text;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Platform, "qq");
      EXPECT_EQ(got->ChatType, c.chatType);
      EXPECT_EQ(got->ChatID, c.chatID);
      EXPECT_EQ(got->UserID, "u-1");
      EXPECT_EQ(got->UserName, "ann");
      EXPECT_EQ(got->Text, " hi there ");
      EXPECT_FALSE(got->MessageID.empty());
      EXPECT_TRUE(got->ThreadID.empty());
    }
    auto now = logs_.Records();
    ASSERT_EQ(now.size(), records + (c.logged.empty() ? 0 : 1));
    if (!c.logged.empty()) {
      EXPECT_EQ(now.back().message, c.logged);
      EXPECT_EQ(now.back().level, base::log::Level::kError);
    }
  }
}

// The same id is delivered once, even under a different event type, while every message with an
// empty id is delivered.
TEST_F(QQDispatch, EachMessageIDRunsOnceButEmptyIDsAreNotRemembered) {
  auto a = Make();
  dispatch(*a, "C2C_MESSAGE_CREATE", message("once"));
  dispatch(*a, "C2C_MESSAGE_CREATE", message("once"));
  dispatch(*a, "GROUP_AT_MESSAGE_CREATE", message("once"));
  dispatch(*a, "C2C_MESSAGE_CREATE", message(""));
  dispatch(*a, "C2C_MESSAGE_CREATE", message(""));
  std::vector<std::string> ids;
  while (auto m = a->Messages().TryRecv()) ids.push_back(m->MessageID);
  EXPECT_EQ(ids, (std::vector<std::string>{"once", "", ""}));
}

// first plus kSeenLimit-1 other ids fill the counter, and touching first again gives 2. The new id
// overflow then evicts first, which is the oldest by insertion even though it was just used, so
// first restarts at 1 while overflow stays and counts 2.
TEST_F(QQDispatch, ReplyCountersAreBoundedLikeTheSeenSet) {
  ReplyCounter counter;
  EXPECT_EQ(counter.Next("first"), 1);
  for (size_t i = 1; i < kSeenLimit; ++i) counter.Next("id-" + std::to_string(i));
  EXPECT_EQ(counter.Next("first"), 2);
  EXPECT_EQ(counter.Next("overflow"), 1);  // the 10,001st id starts afresh
  EXPECT_EQ(counter.Next("first"), 1);
  EXPECT_EQ(counter.Next("overflow"), 2);
}

// Nothing reads the queue while 65 messages arrive, so the queue holds kQueueCapacity of them and
// only the last is dropped. One warning is logged, and the oldest, m0, is still at the front.
TEST_F(QQDispatch, SixtyFifthWaitingMessageIsDroppedWithAWarning) {
  auto a = Make();
  for (int i = 0; i < 65; ++i) dispatch(*a, "C2C_MESSAGE_CREATE", message("m" + std::to_string(i)));
  EXPECT_EQ(a->Messages().Size(), kQueueCapacity);
  ASSERT_EQ(logs_.Count("message channel full, dropping message"), 1u);
  EXPECT_EQ(logs_.Records().back().level, base::log::Level::kWarn);
  EXPECT_EQ(a->Messages().TryRecv()->MessageID, "m0");
}

}  // namespace
}  // namespace tarnwick::bot::qq::testing
