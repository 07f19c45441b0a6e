/*
 * Tests the WeChat adapter end to end against IlinkFake, with the adapter's waits driven by a fake
 * clock, and at the end tests two pure helpers on their own. Each test queues scripted answers on
 * the fake before advancing the clock, because the fake's getupdates handler holds a poll open
 * until an answer is queued. Running's Tick then lets exactly one more poll through. The test then
 * reads the messages the adapter queued with Next or Drain, and checks the recorded requests, the
 * log records and the per-account context-token file under the temporary user directory.
 */
#include "bot/weixin/adapter.h"

#include <gtest/gtest.h>

#include <regex>

#include "bot/weixin/ilink_fake.h"
#include "support/log_capture.h"
#include "support/secret_pieces.h"

namespace tarnwick::bot::weixin::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::EnvOverride;
using testsupport::LogCapture;

// Every request body starts with this member. Bodies are compact with sorted names, and
// "base_info" sorts before every other top-level name used here, so whole bodies can be compared
// as "{" + kBaseInfo + the rest.
const std::string kBaseInfo = R"("base_info":{"channel_version":"2.2.0"})";

// The checks every POST must pass: the seven headers, the UIN a Base64 decimal below 2^32.
void expectIlinkHeaders(const RecordedRequest& r, const std::string& token) {
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(r.Header("Authorization"), "Bearer " + token);
  // The length must match the body actually sent, byte for byte.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Header("iLink-App-Id"), "bot");
  EXPECT_EQ(r.Header("iLink-App-ClientVersion"), "131584");
  // ASSERT here returns only from this helper, so a caller looping over requests goes on to the
  // next one.
  auto uin = base::Base64Decode(r.Header("X-WECHAT-UIN"));
  ASSERT_TRUE(uin) << r.Header("X-WECHAT-UIN");
  // Capping the value at ten digits before stoull keeps the conversion from throwing on a long
  // string.
  ASSERT_TRUE(std::regex_match(*uin, std::regex("[0-9]{1,10}"))) << *uin;
  EXPECT_LT(std::stoull(*uin), 1ull << 32);
  // SortedJson holds only when re-encoding the parsed body reproduces it exactly, which the
  // exact-string body comparisons in these tests rely on.
  EXPECT_TRUE(SortedJson(r.body)) << r.body;
}

TEST(WeixinAdapter, AnswersATextMessageThroughSendmessageWithItsContextToken) {
  // UserDir points XDG_CONFIG_HOME at a temporary tree, so the token file lands under
  // home.accounts() and nothing outside it is touched.
  UserDir home;
  EnvOverride var{{"TW_WX_TOKEN", "tok-alpha-93"}};
  IlinkFake fake;
  Running run(fake, FakeConfig(fake, "bot-self", "TW_WX_TOKEN"));

  // The first poll comes 2 s after the start, with an empty cursor.
  run.TickShort(1999ms);
  // Queued before the clock moves, so the blocked poll can return as soon as the adapter sends it.
  fake.Poll(PollAnswer({IlinkMsg("m1", "alice", " hello ", "ct-1", "bot-self")}, "cur-1"));
  // 1999 ms plus 1 ms reaches the 2 s start delay. The TickShort before it checked that no poll
  // went out a millisecond early.
  run.Tick(1ms);
  EXPECT_EQ(fake.To(kPollPath)[0].body, "{" + kBaseInfo + R"(,"get_updates_buf":""})");

  auto m = run.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Platform, "weixin");
  EXPECT_EQ(m->ChatType, "dm");
  // In a direct chat the chat, the user and the name all come from from_user_id.
  EXPECT_EQ(m->ChatID, "alice");
  EXPECT_EQ(m->UserID, "alice");
  EXPECT_EQ(m->UserName, "alice");
  // The padded " hello " arrives trimmed at both ends.
  EXPECT_EQ(m->Text, "hello");
  EXPECT_EQ(m->MessageID, "m1");

  auto sent = run.adapter->Send(base::Context(), {.ChatID = m->ChatID, .ChatType = "dm", .Text = "hi <there>"});
  ASSERT_TRUE(sent) << sent.error().message();
  // With no scripted send answer, the fake replies "sent-" plus its count of sendmessage calls, so
  // the first send gets "sent-1".
  EXPECT_EQ(sent->MessageID, "sent-1");
  // Typing needs no token argument: the adapter reuses the ct-1 it stored for alice.
  ASSERT_TRUE(run.adapter->SendTyping(base::Context(), "alice"));

  // The next poll sends the cursor back.
  run.Tick(500ms);
  // After a poll that returned messages, the next poll follows 500 ms later and echoes the cursor
  // the previous answer gave.
  EXPECT_EQ(fake.To(kPollPath)[1].body, "{" + kBaseInfo + R"(,"get_updates_buf":"cur-1"})");

  auto send = fake.To(kSendPath);
  ASSERT_EQ(send.size(), 1u);
  std::smatch id;
  // The client id carries digits that vary from run to run, so it is captured first and spliced
  // into the expected body.
  ASSERT_TRUE(std::regex_search(send[0].body, id, std::regex(R"re("client_id":"(tarnwick-[0-9]+)")re")));
  // The reply carries alice's stored context token, an empty from_user_id and alice as to_user_id.
  EXPECT_EQ(send[0].body, "{" + kBaseInfo + R"(,"msg":{"client_id":")" + id[1].str() +
                              R"(","context_token":"ct-1","from_user_id":"","item_list":[{"text_item":{"text":"hi \u003cthere\u003e"},"type":1}],"message_state":2,"message_type":2,"to_user_id":"alice"}})");
  auto typing = fake.To(kTypingPath);
  ASSERT_EQ(typing.size(), 1u);
  EXPECT_EQ(typing[0].body, "{" + kBaseInfo + R"(,"context_token":"ct-1","ilink_user_id":"alice","status":1})");

  // Each request must carry a fresh UIN: if any two collided, the set would end up smaller than
  // the list of requests.
  std::set<std::string> uins;
  for (const auto& r : fake.Server().Requests()) {
    expectIlinkHeaders(r, "tok-alpha-93");
    uins.insert(r.Header("X-WECHAT-UIN"));
  }
  EXPECT_EQ(uins.size(), fake.Server().Requests().size()) << "X-WECHAT-UIN repeated";

  std::string file = home.accounts() + "/bot-self.context-tokens.json";
  // The file maps chat id to token, written with two-space indentation.
  EXPECT_EQ(::tarnwick::testing::TempTree::read(file), "{\n  \"alice\": \"ct-1\"\n}");
  // The token file must be readable by its owner only, and the directories above it searchable by
  // their owner only.
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(home.accounts()), 0700);
  EXPECT_EQ(modeOf(home.tree.root() + "/tarnwick/weixin"), 0700);
}

struct Expected {
  std::string chatType, chatID, text;
};

TEST(WeixinAdapter, SortsIlinkMessagesIntoChatsAndKeepsTheirTokens) {
  UserDir home;
  EnvOverride var{{"TW_WX_TOKEN", "tok-beta"}};
  IlinkFake fake;
  Running run(fake, FakeConfig(fake, "bot-self", "TW_WX_TOKEN"));

  // Only type-1 items count, joined with a newline and trimmed at the ends of the whole: " a \n" +
  // "\n" + "  b " gives "a \n\n  b". The type-2 "picture" text is ignored.
  auto twoTexts = IlinkMsg("c1", "carol", " a \n", "ct-c");
  twoTexts["item_list"].push_back({{"type", 2}, {"text_item", {{"text", "picture"}}}});
  twoTexts["item_list"].push_back({{"type", 1}, {"text_item", {{"text", "  b "}}}});
  // This message carries no text item at all, so it makes no turn.
  auto picture = IlinkMsg("b1", "bob", "", "ct-bob");
  picture["item_list"].push_back({{"type", 3}});
  // When both room fields are set, room_id wins and the chat becomes group "room-1".
  auto bothRooms = IlinkMsg("r1", "erin", "in a room", "ct-r1", "bot-self");
  bothRooms["room_id"] = "room-1";
  bothRooms["chat_room_id"] = "room-2";
  // A msg_type 2 message with an empty to_user_id still becomes a group when chat_room_id is set.
  auto chatRoom = IlinkMsg("r2", "erin", "other room", "", "", 2);
  chatRoom["chat_room_id"] = "room-3";

  struct Row {
    nlohmann::json msg;
    std::optional<Expected> want;  // nothing: the message makes no turn
  };
  // The expected rules: the bot's own messages and sender-less messages are dropped. msg_type 1
  // addressed to the bot is a DM with the sender. msg_type 1 addressed elsewhere is a group keyed
  // by to_user_id. msg_type 2 without a room is a DM.
  std::vector<Row> rows = {
      {IlinkMsg("o1", "bot-self", "my own echo", "ct-own", "alice"), std::nullopt},
      {picture, std::nullopt},
      {IlinkMsg("e1", "", "no sender", "ct-none"), std::nullopt},
      {twoTexts, Expected{"dm", "carol", "a \n\n  b"}},
      {bothRooms, Expected{"group", "room-1", "in a room"}},
      {chatRoom, Expected{"group", "room-3", "other room"}},
      {IlinkMsg("d1", "dave", "to the bot", "", "bot-self", 1), Expected{"dm", "dave", "to the bot"}},
      {IlinkMsg("g1", "gina", "to someone", "", "other", 1), Expected{"group", "other", "to someone"}},
      {IlinkMsg("f1", "frank", "type two", "", "other", 2), Expected{"dm", "frank", "type two"}},
  };
  nlohmann::json msgs = nlohmann::json::array();
  for (const auto& r : rows) msgs.push_back(r.msg);
  // The update from bot-self is expected to be dropped as the bot's own. The empty cursor leaves
  // get_updates_buf out of the answer.
  fake.Poll(PollAnswer(msgs, "", nlohmann::json::array({Update("u1", "bot-self", "own update")})));
  run.Tick(2s);

  std::vector<Expected> want;
  for (const auto& r : rows) {
    if (r.want) want.push_back(*r.want);
  }
  // Turns must come out in the order the messages stood in the poll.
  for (const Expected& w : want) {
    auto m = run.Next();
    ASSERT_TRUE(m) << w.chatID;
    EXPECT_EQ(m->ChatType, w.chatType) << w.chatID;
    EXPECT_EQ(m->ChatID, w.chatID);
    EXPECT_EQ(m->Text, w.text) << w.chatID;
  }
  // Without turns the dropped messages stored no token either.
  std::string file = home.accounts() + "/bot-self.context-tokens.json";
  // o1, b1 and e1 carried tokens but made no turn; d1, g1, f1 and r2 carried empty tokens. So only
  // carol and room-1 are stored, with the names in sorted order.
  EXPECT_EQ(::tarnwick::testing::TempTree::read(file), "{\n  \"carol\": \"ct-c\",\n  \"room-1\": \"ct-r1\"\n}");

  // A newer token for the chat replaces the old one in the file.
  fake.Poll(PollAnswer({IlinkMsg("c2", "carol", "again", "ct-c2")}));
  run.Tick(500ms);
  ASSERT_TRUE(run.Next());
  EXPECT_EQ(::tarnwick::testing::TempTree::read(file), "{\n  \"carol\": \"ct-c2\",\n  \"room-1\": \"ct-r1\"\n}");
  // Nothing beyond the nine checked turns and c2 may be queued.
  EXPECT_TRUE(run.Drain().empty());
}

TEST(WeixinAdapter, AFailedSendDropsTheStaleTokenAndTriesOnceMore) {
  UserDir home;
  EnvOverride var{{"TW_WX_TOKEN", "tok-gamma"}};
  IlinkFake fake;
  Running run(fake, FakeConfig(fake, "bot-self", "TW_WX_TOKEN"));
  std::string file = home.accounts() + "/bot-self.context-tokens.json";
  // The send answer scripted for the first attempt in each case below.
  const auto stale = testsupport::JsonResponse(R"({"ret":-14,"errcode":0,"errmsg":"session timeout"})");

  fake.Poll(PollAnswer({IlinkMsg("a1", "alice", "one", "ct-a")}));
  run.Tick(2s);
  ASSERT_TRUE(run.Next());
  fake.SendAnswer(stale);
  auto sent = run.adapter->Send(base::Context(), {.ChatID = "alice", .Text = "reply"});
  ASSERT_TRUE(sent) << sent.error().message();
  auto send = fake.To(kSendPath);
  // The first failure with a stored token triggers exactly one retry, sent without any
  // context_token member.
  ASSERT_EQ(send.size(), 2u);
  EXPECT_NE(send[0].body.find(R"("context_token":"ct-a")"), std::string::npos);
  EXPECT_EQ(send[1].body.find("context_token"), std::string::npos) << send[1].body;
  // The token is removed from the file as well as from memory, leaving an empty object.
  EXPECT_EQ(::tarnwick::testing::TempTree::read(file), "{}");

  // Failing twice: the retry's failure is the answer.
  fake.Poll(PollAnswer({IlinkMsg("a2", "alice", "two", "ct-a2")}));
  run.Tick(500ms);
  ASSERT_TRUE(run.Next());
  fake.SendAnswer(stale);
  // Two answers are queued, consumed in order: the stale one by the first attempt, this one by the
  // retry.
  fake.SendAnswer(testsupport::JsonResponse(R"({"ret":-2,"errcode":7,"errmsg":"still bad"})"));
  sent = run.adapter->Send(base::Context(), {.ChatID = "alice", .Text = "reply"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "sendmessage error ret=-2 errcode=7: still bad");
  // Two earlier requests plus the two attempts here make four.
  EXPECT_EQ(fake.To(kSendPath).size(), 4u);

  // Without a stored token a failure is not retried.
  fake.SendAnswer(stale);
  // "nobody" has no stored token, so the failure is returned after a single request, 5 in total.
  sent = run.adapter->Send(base::Context(), {.ChatID = "nobody", .Text = "x"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "sendmessage error ret=-14 errcode=0: session timeout");
  EXPECT_EQ(fake.To(kSendPath).size(), 5u);

  // Typing fails once, keeps the token, and is not retried.
  fake.Poll(PollAnswer({IlinkMsg("a3", "alice", "three", "ct-a3")}));
  run.Tick(500ms);
  ASSERT_TRUE(run.Next());
  fake.TypingAnswer(testsupport::JsonResponse(R"({"ret":1,"errcode":2,"errmsg":"busy"})"));
  auto typed = run.adapter->SendTyping(base::Context(), "alice");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "sendtyping error ret=1 errcode=2: busy");
  EXPECT_EQ(fake.To(kTypingPath).size(), 1u);
  // The failed typing call leaves alice's newest token in place.
  EXPECT_EQ(run.adapter->contextToken("alice"), "ct-a3");
}

TEST(WeixinAdapter, KeepsTheCursorAndDecodesErrorStatusesLikeAnyAnswer) {
  UserDir home;
  EnvOverride var{{"TW_WX_TOKEN", "tok-delta"}};
  IlinkFake fake;
  Running run(fake, FakeConfig(fake, "bot-self", "TW_WX_TOKEN"));

  fake.Poll(PollAnswer(nlohmann::json::array(), "c1"));
  run.Tick(2s);
  // A non-200 status with a decodable body is handled like any answer: its message becomes a turn,
  // and the next poll follows after 500 ms, not the 5 s failure wait.
  fake.Poll(PollAnswer({IlinkMsg("h1", "hank", "under 500")}, "", nlohmann::json::array(), 500));
  run.Tick(500ms);
  fake.Poll(PollAnswer({IlinkMsg("h2", "hank", "under 429")}, "", nlohmann::json::array(), 429));
  run.Tick(500ms);
  // An explicit empty cursor does not replace the stored one.
  fake.Poll(testsupport::JsonResponse(R"({"ret":0,"get_updates_buf":""})"));
  run.Tick(500ms);
  fake.Poll(PollAnswer(nlohmann::json::array(), "c2"));
  run.Tick(500ms);
  // A sixth poll is needed so that the cursor from the fifth answer shows up in a request.
  run.Tick(500ms);

  auto polls = fake.To(kPollPath);
  std::vector<std::string> cursors;
  for (const auto& p : polls) cursors.push_back(nlohmann::json::parse(p.body)["get_updates_buf"]);
  // In order, each poll's cursor: the initial empty one, then c1 kept through the status-500,
  // status-429 and empty-cursor answers, then c2.
  EXPECT_EQ(cursors, (std::vector<std::string>{"", "c1", "c1", "c1", "c1", "c2"}));
  auto a = run.Next(), b = run.Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Text, "under 500");
  EXPECT_EQ(b->Text, "under 429");
}

TEST(WeixinAdapter, PollFailuresAreLoggedAndRetriedAfterFiveSeconds) {
  UserDir home;
  EnvOverride var{{"TW_WX_TOKEN", "tok-epsilon"}};
  IlinkFake fake;
  LogCapture logs;
  Running run(fake, FakeConfig(fake, "bot-self", "TW_WX_TOKEN"));

  // One byte more than kMaxPollBody, beginning with the 8 characters of {"ret":0, so the size
  // limit, not the parser, rejects it.
  std::string big(kMaxPollBody + 1, ' ');
  big.replace(0, 8, R"({"ret":0)");
  struct Row {
    std::string name;
    ScriptedResponse answer;
    std::string err;  // the logged error, or a part of it
  };
  std::vector<Row> rows = {
      {"service error", testsupport::JsonResponse(R"({"ret":-1,"errcode":40001,"errmsg":"denied"})"),
       "getupdates error ret=-1 errcode=40001: denied"},
      {"wrong type", testsupport::JsonResponse(R"({"ret":0,"msgs":[{"from_user_id":5}]})"), "from_user_id"},
      {"not json", testsupport::JsonResponse("<html>"), ""},
      {"over the limit", testsupport::JsonResponse(big), "getupdates: body exceeds 8388608 bytes"},
      {"cut halfway",
       ScriptedResponse{.status = 200, .body = {{R"({"ret":0,"msgs":[)"}}, .end = ScriptedResponse::End::kReset},
       ""},
  };
  // The first poll comes after 2 s, every retry after 5 s.
  auto wait = std::chrono::milliseconds(2000);
  // Only the first poll waits 2 s. For each later one, TickShort checks that nothing is sent at
  // 4999 ms, then 1 ms more reaches 5 s.
  for (size_t i = 0; i < rows.size(); ++i) {
    fake.Poll(rows[i].answer);
    if (i > 0) run.TickShort(4999ms);
    run.Tick(i > 0 ? 1ms : wait);
    ASSERT_TRUE(fake.WaitFor(kPollPath, i + 1));
  }
  // The recovery poll after the last failure also waits the full 5 s.
  fake.Poll(PollAnswer({IlinkMsg("ok", "ivy", "after all")}));
  run.TickShort(4999ms);
  run.Tick(1ms);
  auto m = run.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Text, "after all");

  std::vector<std::string> errs;
  for (const auto& r : logs.Records()) {
    if (r.message == "getupdates failed") {
      EXPECT_EQ(r.level, base::log::Level::kError);
      EXPECT_EQ(LogCapture::FieldOf(r, "platform"), "weixin");
      errs.push_back(LogCapture::FieldOf(r, "err").value_or(""));
    }
  }
  // Each failure must be logged exactly once, in the order the failures happened.
  ASSERT_EQ(errs.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_NE(errs[i].find(rows[i].err), std::string::npos) << rows[i].name << ": " << errs[i];
  }
}

TEST(WeixinAdapter, AHangingPollEndsAtOnceOnStop) {
  UserDir home;
  EnvOverride var{{"TW_WX_TOKEN", "tok-zeta"}};
  IlinkFake fake;
  Running run(fake, FakeConfig(fake, "bot-self", "TW_WX_TOKEN"));
  // Sends part of a body and keeps the connection open, so the adapter's read never completes on
  // its own.
  fake.Poll(ScriptedResponse{.status = 200, .body = {{R"({"ret":0,)"}}, .end = ScriptedResponse::End::kHang});
  run.Tick(2s);
  ASSERT_TRUE(fake.Server().WaitForOpenConnections(1, kBound));
  // Stop must close the open connection within kBound rather than waiting for the body to finish.
  ASSERT_TRUE(run.adapter->Stop());
  EXPECT_TRUE(fake.Server().WaitForOpenConnections(0, kBound));
  // Stopped, the loop polls no more, however far the clock moves.
  run.clock->Advance(1h);
  EXPECT_EQ(fake.To(kPollPath).size(), 1u);
}

TEST(WeixinAdapter, LoadsTheTokenFileOnStart) {
  struct Row {
    std::string content;
    std::string aliceToken;
    bool warned;
  };
  // A valid object is loaded. JSON null gives no tokens and no warning. An array, a non-string
  // value or unparsable text give no tokens and one warning.
  std::vector<Row> rows = {
      {R"({"alice":"from-file","bob":"b"})", "from-file", false},
      {"null", "", false},
      {R"(["alice","x"])", "", true},
      {R"({"alice":7})", "", true},
      {"{broken", "", true},
  };
  for (const Row& row : rows) {
    // Each row gets a fresh directory, so one row's file cannot leak into the next.
    UserDir home;
    EnvOverride var{{"TW_WX_TOKEN", "tok-eta"}};
    // Written before Running is constructed, so Start finds the file.
    home.tree.write("tarnwick/weixin/accounts/bot-self.context-tokens.json", row.content);
    IlinkFake fake;
    LogCapture logs;
    Running run(fake, FakeConfig(fake, "bot-self", "TW_WX_TOKEN"));
    EXPECT_EQ(run.adapter->contextToken("alice"), row.aliceToken) << row.content;
    bool warned = false;
    for (const auto& r : logs.Records()) {
      warned |= r.message == "failed to load weixin context tokens" && r.level == base::log::Level::kWarn &&
                LogCapture::FieldOf(r, "err").has_value();
    }
    EXPECT_EQ(warned, row.warned) << row.content;
  }
}

TEST(WeixinAdapter, TheSixtyFifthQueuedMessageIsDropped) {
  UserDir home;
  EnvOverride var{{"TW_WX_TOKEN", "tok-theta"}};
  IlinkFake fake;
  LogCapture logs;
  Running run(fake, FakeConfig(fake, "bot-self", "TW_WX_TOKEN"));
  nlohmann::json msgs = nlohmann::json::array();
  for (int i = 0; i < 65; ++i) msgs.push_back(IlinkMsg("q" + std::to_string(i), "user" + std::to_string(i), "hi"));
  fake.Poll(PollAnswer(msgs));
  run.Tick(2s);
  // Makes the loop re-check its wait, by which time every message from the poll has been offered
  // to the queue.
  run.TickShort(0ms);  // the poll's messages are handled once the loop waits again
  auto got = run.Drain();
  ASSERT_EQ(got.size(), 64u);
  // The queue holds 64 messages. q0 to q63 are kept, and q64, the sixty-fifth, is dropped.
  EXPECT_EQ(got.back().MessageID, "q63");
  int full = 0;
  for (const auto& r : logs.Records()) {
    if (r.message == "weixin message channel full") {
      ++full;
      EXPECT_EQ(r.level, base::log::Level::kWarn);
    }
  }
  // The overflow is logged once, as a warning.
  EXPECT_EQ(full, 1);
}

TEST(WeixinAdapter, TokenFromTheVariableBeforeAnySavedAccount) {
  UserDir home;
  IlinkFake fake;
  // The saved base has trailing slashes, yet requests still reach the fake's paths.
  home.saveAccount("bot-self", "saved-token", fake.BaseURL() + "///");
  auto cfg = FakeConfig(fake, "bot-self", "TW_WX_TOKEN");
  cfg.APIBase = "";  // the base then comes from the saved account
  {
    EnvOverride var{{"TW_WX_TOKEN", "env-token"}};
    // These adapters are never started. Send works without Start, and the saved account's base is
    // used instead of this defaultBase.
    auto a = New(cfg, {.http = platform::NewHttpClient(), .defaultBase = "http://127.0.0.1:9"});
    ASSERT_TRUE(a->Send(base::Context(), {.ChatID = "x", .Text = "t"}));
  }
  {
    // The variable is unset here, so the saved account's token is used.
    EnvOverride var{{"TW_WX_TOKEN", std::nullopt}};
    auto a = New(cfg, {.http = platform::NewHttpClient(), .defaultBase = "http://127.0.0.1:9"});
    ASSERT_TRUE(a->Send(base::Context(), {.ChatID = "x", .Text = "t"}));
    cfg.AccountID = "nobody";
    // With no variable and no account file, Send fails before sending anything, even though this
    // defaultBase points at the fake.
    auto none = New(cfg, {.http = platform::NewHttpClient(), .defaultBase = fake.BaseURL()});
    auto failed = none->Send(base::Context(), {.ChatID = "x", .Text = "t"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "TW_WX_TOKEN not set and no saved weixin account is available");
  }
  auto send = fake.To(kSendPath);
  // Only the two sends with a token reached the service.
  ASSERT_EQ(send.size(), 2u);
  EXPECT_EQ(send[0].Header("Authorization"), "Bearer env-token");
  EXPECT_EQ(send[1].Header("Authorization"), "Bearer saved-token");
}

// ---- the safe forms ----

TEST(WeixinAdapter, TheBotsOwnIdsFromSavedAccountsMakeNoTurnAndNoGroup) {
  UserDir home;
  // The variable is unset, so the token comes from the saved "default" account.
  EnvOverride var{{"TW_WX_UNSET", std::nullopt}};
  home.saveAccount("default", "saved-tok");
  home.saveAccount("bot-9", "saved-tok");
  home.saveAccount("someone-else", "other-tok");
  IlinkFake fake;
  Running run(fake, FakeConfig(fake, "default", "TW_WX_UNSET"));

  // bot-9 is saved with the same token as default and is expected to count as the bot itself;
  // someone-else has another token and is an ordinary sender. Sender-less and whitespace-only
  // updates make no turn.
  nlohmann::json updates = nlohmann::json::array({
      Update("u1", "bot-9", "echo of my reply"),
      Update("u2", "", "no sender"),
      Update("u3", "alice", " \n\t "),
      Update("u4", "someone-else", "a person"),
  });
  // i1 is the bot's own echo. i2 has msg_type 1 and is addressed to bot-9, so it is expected as a
  // DM with alice, not as a group keyed by bot-9.
  fake.Poll(PollAnswer({IlinkMsg("i1", "bot-9", "echo", "ct-echo", "alice"),
                        IlinkMsg("i2", "alice", "hello bot", "ct-a", "bot-9", 1)},
                       "", updates));
  run.Tick(2s);
  auto first = run.Next(), second = run.Next();
  ASSERT_TRUE(first && second);
  // Turns from msgs come before turns from updates of the same poll.
  EXPECT_EQ(first->MessageID, "i2");
  EXPECT_EQ(first->ChatType, "dm");
  EXPECT_EQ(first->ChatID, "alice");
  EXPECT_EQ(second->MessageID, "u4");
  EXPECT_EQ(second->Text, "a person");

  ASSERT_TRUE(run.adapter->Send(base::Context(), {.ChatID = first->ChatID, .Text = "hi alice"}));
  auto send = fake.To(kSendPath);
  ASSERT_EQ(send.size(), 1u);
  EXPECT_NE(send[0].body.find(R"("to_user_id":"alice")"), std::string::npos) << send[0].body;
  EXPECT_EQ(send[0].Header("Authorization"), "Bearer saved-tok");
  // The token file is named after the configured account id, not after bot-9.
  EXPECT_EQ(::tarnwick::testing::TempTree::read(home.accounts() + "/default.context-tokens.json"),
            "{\n  \"alice\": \"ct-a\"\n}");
  // The poll held updates, so the next one follows at once; by then all were handled.
  ASSERT_TRUE(fake.WaitFor(kPollPath, 2));
  EXPECT_TRUE(run.Drain().empty());
}

TEST(WeixinAdapter, AMessageRepeatedInTwoPollsMakesOneTurn) {
  UserDir home;
  EnvOverride var{{"TW_WX_TOKEN", "tok-iota"}};
  IlinkFake fake;
  Running run(fake, FakeConfig(fake, "bot-self", "TW_WX_TOKEN"));
  // Both the message and the update are repeated in the next poll. The ids already seen must not
  // make a second turn.
  fake.Poll(PollAnswer({IlinkMsg("same", "alice", "once")}, "", {Update("up", "bob", "update once")}));
  run.Tick(2s);
  fake.Poll(PollAnswer({IlinkMsg("same", "alice", "once"), IlinkMsg("new", "alice", "twice")}, "",
                       {Update("up", "bob", "update once")}));
  // Polls with updates are followed at once by the next poll, without a wait.
  ASSERT_TRUE(fake.WaitFor(kPollPath, 3));
  std::vector<std::string> ids;
  for (const auto& m : run.Drain()) ids.push_back(m.MessageID);
  // Only "new" is added by the second poll.
  EXPECT_EQ(ids, (std::vector<std::string>{"same", "up", "new"}));
}

TEST(WeixinAdapter, TheTokenFileEndsOwnerOnly) {
  UserDir home;
  EnvOverride var{{"TW_WX_TOKEN", "tok-kappa"}};
  // The file is opened up to 0644 before the adapter starts, to check that the adapter's write
  // narrows the mode.
  std::string file = home.tree.write("tarnwick/weixin/accounts/bot-self.context-tokens.json", "{}");
  ::chmod(file.c_str(), 0644);
  IlinkFake fake;
  Running run(fake, FakeConfig(fake, "bot-self", "TW_WX_TOKEN"));
  fake.Poll(PollAnswer({IlinkMsg("k1", "alice", "hi", "ct-k")}));
  run.Tick(2s);
  ASSERT_TRUE(run.Next());
  // Storing ct-k rewrites the file, which ends with owner-only permissions.
  EXPECT_EQ(modeOf(file), 0600);
}

TEST(WeixinAdapter, TheBotTokenReachesNoLogLineAndNoError) {
  const std::string token = "tok-Secret-9f3e2a71";
  UserDir home;
  EnvOverride var{{"TW_WX_TOKEN", token}};
  IlinkFake fake;
  // A service that quotes the credential back in its error texts.
  auto echo = [](const RecordedRequest& r) {
    return testsupport::JsonResponse(
        nlohmann::json{{"ret", 1}, {"errcode", 2}, {"errmsg", "bad " + r.Header("Authorization")}}.dump());
  };
  fake.Server().Route("POST", kSendPath, echo);
  fake.Server().Route("POST", kTypingPath, echo);
  LogCapture logs;
  Running run(fake, FakeConfig(fake, "bot-self", "TW_WX_TOKEN"));
  // The poll error quotes the token too. The second poll fails on a non-string from_user_id, 5 s
  // later.
  fake.Poll(testsupport::JsonResponse(
      nlohmann::json{{"ret", 5}, {"errmsg", "token " + token + " refused"}}.dump()));
  run.Tick(2s);
  fake.Poll(testsupport::JsonResponse(R"({"ret":0,"msgs":[{"from_user_id":[1]}]})"));
  run.Tick(5s);

  std::vector<std::string> texts;
  auto sent = run.adapter->Send(base::Context(), {.ChatID = "alice", .Text = "x"});
  ASSERT_FALSE(sent);
  texts.push_back(sent.error().message());
  auto typed = run.adapter->SendTyping(base::Context(), "alice");
  ASSERT_FALSE(typed);
  texts.push_back(typed.error().message());
  // Only the credential after "Bearer " is replaced by "[redacted]"; the rest of the errmsg stays.
  EXPECT_EQ(texts[0], "sendmessage error ret=1 errcode=2: bad Bearer [redacted]");
  // Lets the loop reach its next wait, so the second failure's log record exists before the
  // records are read.
  run.TickShort(0ms);
  size_t failures = 0;
  for (const auto& r : logs.Records()) {
    std::string line = base::log::Format(r);
    texts.push_back(line);
    failures += r.message == "getupdates failed";
  }
  EXPECT_EQ(failures, 2u);
  // No error message or formatted log line may contain the token: SecretPieceIn must find nothing
  // of it in any text.
  for (const std::string& t : texts) EXPECT_EQ(testsupport::SecretPieceIn(t, {token}), "") << t;
}

// ---- pure pieces ----

TEST(WeixinIlink, ExtractsTextItemsJoinedAndTrimmedAtTheEnds) {
  struct Row {
    std::vector<std::pair<int64_t, std::string>> items;
    std::string want;
  };
  // Type-1 texts are joined with newlines and only the ends of the result are trimmed. " a " and "
  // b\n" around a type-3 item give "a \n b"; non-text or whitespace-only input gives "".
  std::vector<Row> rows = {
      {{}, ""},
      {{{2, "image"}}, ""},
      {{{1, ""}, {1, "  x  "}}, "x"},
      {{{1, " a "}, {3, "v"}, {1, " b\n"}}, "a \n b"},
      {{{1, "\t\n "}}, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(extractIlinkText(r.items), r.want);
}

TEST(WeixinIlink, TheUinHeaderIsANewBase64DecimalEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string v = randomWechatUIN();
    auto dec = base::Base64Decode(v);
    ASSERT_TRUE(dec);
    ASSERT_TRUE(std::regex_match(*dec, std::regex("[0-9]{1,10}"))) << *dec;
    EXPECT_LT(std::stoull(*dec), 1ull << 32);
    seen.insert(v);
  }
  // Fifty draws must give at least 46 distinct values, allowing for a few repeats among random
  // draws.
  EXPECT_GT(seen.size(), 45u);
}

}  // namespace
}  // namespace tarnwick::bot::weixin::testing
