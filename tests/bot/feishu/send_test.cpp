// Replies, cards and reactions against the fake open platform.
#include <gtest/gtest.h>

#include "bot/feishu/adapter.h"
#include "bot/feishu/fake_platform.h"
#include "platform/http.h"
#include "support/env_override.h"
#include "support/log_capture.h"
#include "support/secret_pieces.h"

namespace tarnwick::bot::feishu {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::Json;

// The fake platform shares the adapter's fake clock, so tokens expire as the test advances time.
struct SendFixture : ::testing::Test {
  testsupport::EnvOverride env{{"FEISHU_BOT_APP_SECRET", testing::kAppSecret}};
  std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
  FakePlatform fake{clock};

  // The timeout becomes the adapter's per-request limit, 15 s unless a test sets it.
  std::shared_ptr<FeishuAdapter> adapter(std::chrono::milliseconds timeout = 15s) {
    config::FeishuBotConfig cfg;
    cfg.AppID = testing::kAppID;
    Options o;
    o.OpenBaseURL = fake.BaseURL();
    o.HTTP = platform::NewHttpClient();
    o.Clock = clock;
    o.RequestTimeout = timeout;
    return FeishuAdapter::New(cfg, Logger::ForPlatform("feishu"), o);
  }
  static OutboundMessage text(std::string chat, std::string body, std::string replyTo = "") {
    OutboundMessage m;
    m.ChatID = std::move(chat);
    m.Text = std::move(body);
    m.ReplyToMsgID = std::move(replyTo);
    return m;
  }
};

TEST_F(SendFixture, CreateSendsPostContentWithTokenAndSourceLabel) {
  auto a = adapter();
  // The chat id is trimmed before sending, and the answer's " om_new " comes back trimmed.
  auto r = a->Send({}, text(" oc_chat ", "see [x](http://e)"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->MessageID, "om_new");
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(calls[0].Header("Authorization"), "Bearer " + fake.CurrentToken());
  EXPECT_NE(calls[0].Header("User-Agent").find("source/tarnwick"), std::string::npos);
  Json body = Json::parse(calls[0].body);
  EXPECT_EQ(body["receive_id"], "oc_chat");
  EXPECT_EQ(body["msg_type"], "post");
  // The markdown link becomes the second element of the first post line, with its URL in href.
  EXPECT_EQ(Json::parse(body["content"].get<std::string>())["zh_cn"]["content"][0][1]["href"], "http://e");
}

TEST_F(SendFixture, ReplyWhenReplyToIsSetEvenWithoutChat) {
  // The route is registered under the escaped id, since the adapter escapes the "/" in "om_a/b"
  // within the path.
  fake.RouteMessage("om_a%2Fb");
  auto a = adapter();
  auto r = a->Send({}, text("", "hi", "om_a/b"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/open-apis/im/v1/messages/om_a%2Fb/reply");
  Json body = Json::parse(calls[0].body);
  // A reply names only the message in its path, so the body has no receive_id.
  EXPECT_FALSE(body.contains("receive_id"));
  EXPECT_EQ(body["msg_type"], "post");
}

TEST_F(SendFixture, BlankChatFailsBeforeAnyCall) {
  auto a = adapter();
  // A blank chat id is rejected before any token fetch or message call.
  auto r = a->Send({}, text("  ", "hi"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "feishu chat_id is empty");
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(SendFixture, CardGoesOutAloneWithSortedKeys) {
  auto a = adapter();
  OutboundMessage m = text("oc_1", "fallback text");
  auto card = std::make_shared<InteractiveCard>();
  card->Header = "Approve";
  card->Elements.push_back({"markdown", "body", {{"b", 1}, {"a", 2}}});
  m.Card = card;
  auto kb = std::make_shared<InlineKeyboard>();
  kb->Rows.push_back({{{"1", "Yes", 1, "/approve 1"}}});
  m.Keyboard = kb;
  // When a card is set, only the card is sent. The text and the keyboard with its /approve command
  // are both left out, as the checks below show.
  ASSERT_TRUE(a->Send({}, m).has_value());
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  Json body = Json::parse(calls[0].body);
  EXPECT_EQ(body["msg_type"], "interactive");
  // The keys come out sorted: a before b before content before tag, whatever order they were added
  // in.
  EXPECT_EQ(body["content"],
            R"({"elements":[{"a":2,"b":1,"content":"body","tag":"markdown"}],"header":{"title":{"content":"Approve","tag":"plain_text"}}})");
  EXPECT_EQ(calls[0].body.find("fallback text"), std::string::npos);
  EXPECT_EQ(calls[0].body.find("/approve"), std::string::npos);
}

TEST_F(SendFixture, InvalidUTF8FallsBackToTextWithWarning) {
  testsupport::LogCapture logs;
  auto a = adapter();
  // The byte 0xff makes the text invalid UTF-8. The message goes out as plain text and the failure
  // is logged as a warning.
  ASSERT_TRUE(a->Send({}, text("oc_1", "bad \xff")).has_value());
  Json body = Json::parse(fake.Calls().at(0).body);
  EXPECT_EQ(body["msg_type"], "text");
  bool warned = false;
  for (auto& r : logs.Records()) warned |= r.message == "format feishu markdown failed, falling back to text";
  EXPECT_TRUE(warned);
}

// The token lives 600 s. At 600 − 180 − 1 = 419 s it is still reused. At 420 s, three minutes
// before it runs out, the next send fetches a new one.
TEST_F(SendFixture, TokenFetchedOnceThenRenewedThreeMinutesBeforeExpiry) {
  fake.SetExpire(600);
  auto a = adapter();
  ASSERT_TRUE(a->Send({}, text("oc_1", "one")).has_value());
  ASSERT_TRUE(a->Send({}, text("oc_1", "two")).has_value());
  EXPECT_EQ(fake.TokensIssued(), 1);
  clock->Advance(600s - 3min - 1s);
  ASSERT_TRUE(a->Send({}, text("oc_1", "three")).has_value());
  EXPECT_EQ(fake.TokensIssued(), 1);
  clock->Advance(1s);
  ASSERT_TRUE(a->Send({}, text("oc_1", "four")).has_value());
  EXPECT_EQ(fake.TokensIssued(), 2);
  EXPECT_EQ(fake.Calls().back().Header("Authorization"), "Bearer " + fake.CurrentToken());
}

TEST_F(SendFixture, PlatformErrorTexts) {
  fake.RouteMessage("om_r");
  struct Case {
    std::string replyTo;
    testsupport::ScriptedResponse answer;
    std::string want;
  };
  // Each case replaces one answer. An empty msg becomes "unknown error". Replies say "reply error"
  // where creates say "send error". A 400 with a JSON body still reports its code and msg.
  // Non-JSON and oversized bodies report the HTTP status instead.
  const Case cases[] = {
      {"", testsupport::JsonResponse(R"({"code":99,"msg":""})"), "feishu send error: unknown error (code 99)"},
      {"om_r", testsupport::JsonResponse(R"({"code":99,"msg":""})"), "feishu reply error: unknown error (code 99)"},
      {"", testsupport::JsonResponse(R"({"code":99991400,"msg":"request trigger frequency limit"})", 400),
       "feishu send error: request trigger frequency limit (code 99991400)"},
      {"", testsupport::ScriptedResponse{502, {{"Content-Type", "text/html"}}, {{"<html>bad gateway</html>"}}},
       "feishu: unexpected answer (HTTP status 502)"},
      {"", testsupport::ScriptedResponse{200, {}, {}}, "feishu send error: empty response"},
      {"", testsupport::JsonResponse(std::string(kMaxAnswer + 10, ' ')),
       "feishu: answer larger than 1048576 bytes (HTTP status 200)"},
  };
  auto a = adapter();
  for (const Case& c : cases) {
    fake.AnswerNext(c.answer);
    auto r = a->Send({}, text("oc_1", "x", c.replyTo));
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // After the rate limit the next call goes through on the same token.
  ASSERT_TRUE(a->Send({}, text("oc_1", "again")).has_value());
  // None of the failures made the adapter fetch another token.
  EXPECT_EQ(fake.TokensIssued(), 1);
}

TEST_F(SendFixture, SlowAnswerEndsAtTheRequestLimit) {
  // A limit a loaded machine meets for a prompt answer; an answer far slower than it.
  auto a = adapter(3s);
  // The first send fetches the token, so the slow answer below is the message call itself.
  ASSERT_TRUE(a->Send({}, text("oc_1", "warm")).has_value());
  testsupport::ScriptedResponse slow = testsupport::JsonResponse(R"({"code":0})");
  // The answer waits 60 s before its body. With a 3 s limit the send ends with a deadline error
  // well under 40 s of real time.
  slow.body[0].delayBefore = 60s;
  fake.AnswerNext(slow);
  auto started = std::chrono::steady_clock::now();
  auto r = a->Send({}, text("oc_1", "slow"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
}

TEST_F(SendFixture, ReactionBodyExactAndBlankIdMakesNoCall) {
  fake.RouteMessage("om_9");
  auto a = adapter();
  // A blank message id succeeds without a call, or even a token fetch.
  ASSERT_TRUE(a->AddPendingReaction({}, "  ").has_value());
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(fake.TokensIssued(), 0);
  // The id is trimmed before it goes into the path.
  ASSERT_TRUE(a->AddPendingReaction({}, " om_9 ").has_value());
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/open-apis/im/v1/messages/om_9/reactions");
  EXPECT_EQ(calls[0].body, R"({"reaction_type":{"emoji_type":"OnIt"}})");
  fake.AnswerNext(testsupport::JsonResponse(R"({"code":231001,"msg":"reaction type is invalid."})"));
  auto r = a->AddPendingReaction({}, "om_9");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "feishu reaction error: reaction type is invalid. (code 231001)");
}

TEST_F(SendFixture, MissingSecretNamesTheVariableOnly) {
  env.Unset("FEISHU_BOT_APP_SECRET");
  auto a = adapter();
  auto r = a->Send({}, text("oc_1", "x"));
  ASSERT_FALSE(r.has_value());
  // The error names only the variable, never a value, and reactions report the same text.
  EXPECT_EQ(r.error().message(), "feishu app_id or FEISHU_BOT_APP_SECRET is not configured");
  auto re = a->AddPendingReaction({}, "om_1");
  ASSERT_FALSE(re.has_value());
  EXPECT_EQ(re.error().message(), "feishu app_id or FEISHU_BOT_APP_SECRET is not configured");
  // The client is not kept: once the secret is there, sending works.
  env.Set("FEISHU_BOT_APP_SECRET", testing::kAppSecret);
  // Sending works once the variable is set, so the missing secret was not kept.
  EXPECT_TRUE(a->Send({}, text("oc_1", "x")).has_value());
}

TEST_F(SendFixture, NoSecretInLogsOrErrors) {
  // Debug level so every record the adapter writes is searched.
  testsupport::LogCapture logs(base::log::Level::kDebug);
  auto a = adapter();
  std::vector<std::string> texts;
  ASSERT_TRUE(a->Send({}, text("oc_1", "x")).has_value());
  fake.AnswerNext(testsupport::JsonResponse(R"({"code":5,"msg":"nope"})"));
  texts.push_back(a->Send({}, text("oc_1", "bad \xff")).error().message());
  fake.AnswerNext(testsupport::ScriptedResponse{500, {}, {{"not json"}}});
  texts.push_back(a->AddPendingReaction({}, "om_x").error().message());
  for (auto& r : logs.Records()) {
    texts.push_back(r.message);
    for (auto& f : r.fields) texts.push_back(f.value);
  }
  // At least the two error texts plus one log record are checked.
  ASSERT_GE(texts.size(), 3u);
  for (const std::string& t : texts) {
    // Searches every error text, log message and field for any piece of the secret or the token in
    // use.
    EXPECT_EQ(testsupport::SecretPieceIn(t, {testing::kAppSecret, fake.CurrentToken()}), "") << t;
  }
}

}  // namespace
}  // namespace tarnwick::bot::feishu
