/*
 * Tests the JSON form of the bot message types and the lookup of an adapter's optional
 * pending-reaction interface. ToJson of an inbound message always writes its seven core fields,
 * even when they are empty. It adds thread and media only when set, escapes angle brackets, and
 * never writes the raw event. Outbound messages and send results write only the members that are
 * set. Two test adapters, one of which also implements PendingReactionAdapter, show that
 * PendingReactionOf finds the interface only where it exists.
 */
#include "bot/message.h"

#include <gtest/gtest.h>

#include <memory>

namespace tarnwick::bot {
namespace {

TEST(MessageJsonTest, InboundLeavesOutEmptyThreadAndMediaAndNeverTheRawEvent) {
  InboundMessage m{.Platform = "qq", .ChatType = "group", .ChatID = "g1", .UserID = "u1", .UserName = "Ann",
                   .Text = "hi <b>", .MessageID = "m1"};
  m.Raw = std::string("platform event");
  EXPECT_EQ(ToJson(m),
            R"({"platform":"qq","chat_type":"group","chat_id":"g1","user_id":"u1","user_name":"Ann",)"
            R"("text":"hi \u003cb\u003e","message_id":"m1"})");
  m.ThreadID = "t1";
  m.MediaURLs = {"https://x/a.png"};
  EXPECT_EQ(ToJson(m),
            R"({"platform":"qq","chat_type":"group","chat_id":"g1","user_id":"u1","user_name":"Ann",)"
            R"("text":"hi \u003cb\u003e","message_id":"m1","thread_id":"t1","media_urls":["https://x/a.png"]})");
  // Fields that are always written stay when empty.
  EXPECT_EQ(ToJson(InboundMessage{}),
            R"({"platform":"","chat_type":"","chat_id":"","user_id":"","user_name":"","text":"","message_id":""})");
}

TEST(MessageJsonTest, OutboundWritesOnlyWhatIsSet) {
  // Only the chat id is set, so every other outbound key is left out.
  EXPECT_EQ(ToJson(OutboundMessage{.ChatID = "c"}), R"({"chat_id":"c"})");

  auto kb = std::make_shared<InlineKeyboard>();
  // Each button is id, label, style and callback id. The second button's zero style and empty
  // callback id are left out of the JSON below.
  kb->Rows.push_back({{{"approve", "批准", 1, "/approve 7"}, {"plain", "看看", 0, ""}}});
  auto card = std::make_shared<InteractiveCard>();
  card->Header = "需要批准";
  // An element's empty extra is left out, and so is the action element's empty content.
  card->Elements.push_back({"markdown", "**bash**", {}});
  card->Elements.push_back({"action", "",
                            {{"actions", nlohmann::json::array({{{"tag", "button"},
                                                                 {"type", "primary"},
                                                                 {"value", {{"command", "/approve 7"},
                                                                            {"chat_type", "group"}}}}})}}});
  OutboundMessage m{.ChatID = "c", .ChatType = "group", .Text = "t", .MediaURLs = {"u"}, .ReplyToMsgID = "m1",
                    .Keyboard = kb, .Card = card};
  // The button value's keys come out as chat_type then command, the reverse of how they were
  // written, because nlohmann::json objects keep their keys sorted.
  EXPECT_EQ(ToJson(m),
            R"({"chat_id":"c","chat_type":"group","text":"t","media_urls":["u"],"reply_to_msg_id":"m1",)"
            R"("keyboard":{"rows":[{"buttons":[{"id":"approve","label":"批准","style":1,"callback_id":"/approve 7"},)"
            R"({"id":"plain","label":"看看"}]}]},)"
            R"("card":{"header":"需要批准","elements":[{"tag":"markdown","content":"**bash**"},)"
            R"({"tag":"action","extra":{"actions":[{"tag":"button","type":"primary",)"
            R"("value":{"chat_type":"group","command":"/approve 7"}}]}}]}})");
}

TEST(MessageJsonTest, SendResultLeavesOutWhatIsAbsent) {
  EXPECT_EQ(ToJson(SendResult{}), "{}");
  // An absent error leaves out err, and a set one is written as its message text.
  EXPECT_EQ(ToJson(SendResult{"m9", base::NewError("rate limited")}), R"({"message_id":"m9","err":"rate limited"})");
}

// Two adapters: one with the reaction face, one without.
class PlainAdapter : public Adapter {
 public:
  base::Channel<InboundMessage> Messages() override { return queue_; }
  std::string Name() override { return "plain"; }
  bot::Platform Platform() override { return std::string(kPlatformWeixin); }
  std::expected<SendResult, base::Error> Send(const base::Context&, const OutboundMessage&) override {
    return SendResult{};
  }
  base::Status SendTyping(const base::Context&, const std::string&) override { return {}; }
  base::Status Start(const base::Context&) override { return {}; }
  base::Status Stop() override { return {}; }

 private:
  base::Channel<InboundMessage> queue_{64};
};

// Takes every Adapter override from PlainAdapter and adds only the reaction method, which records
// each message id it is asked to mark.
class ReactingAdapter final : public PlainAdapter, public PendingReactionAdapter {
 public:
  base::Status AddPendingReaction(const base::Context&, const std::string& id) override {
    marked.push_back(id);
    return {};
  }
  std::vector<std::string> marked;
};

TEST(AdapterTest, ReactionFaceIsFoundOnlyWhereImplemented) {
  std::shared_ptr<Adapter> plain = std::make_shared<PlainAdapter>();
  auto reacting = std::make_shared<ReactingAdapter>();
  std::shared_ptr<Adapter> asAdapter = reacting;
  // A plain adapter and a null pointer both give no interface.
  EXPECT_EQ(PendingReactionOf(plain), nullptr);
  EXPECT_EQ(PendingReactionOf(nullptr), nullptr);
  // The lookup starts from an Adapter pointer to an object that holds the interface as a second
  // base. The call through it reaches the same object, as marked shows.
  PendingReactionAdapter* face = PendingReactionOf(asAdapter);
  ASSERT_NE(face, nullptr);
  ASSERT_TRUE(face->AddPendingReaction(base::Context::Background(), "m1"));
  EXPECT_EQ(reacting->marked, std::vector<std::string>{"m1"});
}

}  // namespace
}  // namespace tarnwick::bot
