// Replies over the REST interface: paths by chat type, the exact bodies, the reply
// numbering, refusals and oversized answers.
#include <gtest/gtest.h>

#include "bot/qq/qq_fixture.h"

namespace tarnwick::bot::qq::testing {
namespace {

using namespace std::chrono_literals;

// Fixture whose REST message routes all return one shared, swappable answer, so a test can change
// the reply between two sends of the same adapter.
class QQSend : public QQTest {
 protected:
  QQSend() {
    // The four paths the adapter may post to for chat c-1, one per chat-type family; any other
    // path the adapter chose would get no scripted answer here.
    for (const char* path : {"/v2/groups/c-1/messages", "/v2/channels/c-1/messages",
                             "/v2/dms/c-1/messages", "/v2/users/c-1/messages"}) {
      // The answer is shared with the route: the server, a member of the base, joins its
      // threads only after this class's members are gone.
      server_.Route("POST", path, [answer = answer_](const testsupport::RecordedRequest&) {
        // The route runs on server threads while the test thread may call Answer, so both take the
        // same mutex.
        std::lock_guard lock(answer->mu);
        return answer->response;
      });
    }
  }
  // Replaces the response that every message route returns for all later sends, until the next
  // call.
  void Answer(ScriptedResponse r) {
    std::lock_guard lock(answer_->mu);
    answer_->response = std::move(r);
  }
  // Keeps only the /v2/ requests, in the order the server recorded them, so the token requests
  // under /app/ are left out.
  std::vector<testsupport::RecordedRequest> sends() {
    std::vector<testsupport::RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.Path().starts_with("/v2/")) out.push_back(r);
    }
    return out;
  }
  // A "hello" message to chat c-1; with an empty replyTo the body carries no msg_id or msg_seq, as
  // the body tests show.
  static OutboundMessage text(std::string chatType, std::string replyTo = "") {
    return {.ChatID = "c-1",
            .ChatType = std::move(chatType),
            .Text = "hello",
            .ReplyToMsgID = std::move(replyTo)};
  }

  struct SharedAnswer {
    std::mutex mu;
    // Default answer, so a send succeeds with MessageID "sent-1" unless a test calls Answer.
    ScriptedResponse response = testsupport::JsonResponse(R"({"id":"sent-1","timestamp":"1"})");
  };
  std::shared_ptr<SharedAnswer> answer_ = std::make_shared<SharedAnswer>();
};

// "thread" posts where "guild" does, and "dm", "" and any unknown type all fall back to the users
// path. The Authorization header uses "tok", the fixture's default token answer.
TEST_F(QQSend, PathFollowsTheChatType) {
  const std::pair<std::string, std::string> cases[] = {
      {"group", "/v2/groups/c-1/messages"},    {"guild", "/v2/channels/c-1/messages"},
      {"thread", "/v2/channels/c-1/messages"}, {"direct", "/v2/dms/c-1/messages"},
      {"dm", "/v2/users/c-1/messages"},        {"", "/v2/users/c-1/messages"},
      {"other", "/v2/users/c-1/messages"}};
  auto a = Make();
  for (const auto& [chatType, path] : cases) {
    SCOPED_TRACE(chatType);
    auto sent = a->Send(base::Context::Background(), text(chatType));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->MessageID, "sent-1");
    // Sends pile up across iterations, so the last one recorded is the request this iteration
    // made.
    auto got = sends().back();
    EXPECT_EQ(got.Path(), path);
    EXPECT_EQ(got.Header("Authorization"), "QQBot tok");
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
  }
}

// A keyboard turns the body into msg_type 2 with the buttons nested under keyboard.content; each
// callback id becomes the action's data, with action type 2.
TEST_F(QQSend, BodiesCarryTheKeyboardAndNoReplyFieldsWithoutAReplyID) {
  auto keyboard = std::make_shared<InlineKeyboard>(InlineKeyboard{
      {InlineKeyboardRow{{{.ID = "a", .Label = "Allow", .Style = 1, .CallbackID = "/approve 3"},
                          {.ID = "d", .Label = "Deny", .Style = 0, .CallbackID = "/deny 3"}}}}});
  auto card = std::make_shared<InteractiveCard>(InteractiveCard{.Header = "card", .Elements = {}});
  OutboundMessage approval = text("dm");
  approval.Keyboard = keyboard;
  OutboundMessage withCard = text("dm");
  withCard.Card = card;
  withCard.MediaURLs = {"https://example.invalid/x.png"};
  auto a = Make();
  ASSERT_TRUE(a->Send(base::Context::Background(), approval));
  ASSERT_TRUE(a->Send(base::Context::Background(), withCard));
  auto got = sends();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0].body,
      R"({"content":"hello","msg_type":2,"keyboard":{"content":[{"buttons":[)"
      R"({"id":"a","render_data":{"label":"Allow","style":1},"action":{"type":2,"data":"/approve 3"}},)"
      R"({"id":"d","render_data":{"label":"Deny","style":0},"action":{"type":2,"data":"/deny 3"}}]}]}})");
  // The card and the media URL leave no trace in the body: it is the same plain msg_type 0 text as
  // a message without them.
  EXPECT_EQ(got[1].body, R"({"content":"hello","msg_type":0})");
}

// msg_seq counts per reply-to id: m-1 goes 1, 2, then 3 on its third reply even with m-2 in
// between, and m-2 starts its own count at 1.
TEST_F(QQSend, PiecesAnsweringOneMessageAreNumbered) {
  auto a = Make();
  for (const char* reply : {"m-1", "m-1", "m-2", "m-1"}) {
    ASSERT_TRUE(a->Send(base::Context::Background(), text("group", reply)));
  }
  std::vector<std::string> bodies;
  for (auto& r : sends()) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"content":"hello","msg_type":0,"msg_id":"m-1","msg_seq":1})",
                        R"({"content":"hello","msg_type":0,"msg_id":"m-1","msg_seq":2})",
                        R"({"content":"hello","msg_type":0,"msg_id":"m-2","msg_seq":1})",
                        R"({"content":"hello","msg_type":0,"msg_id":"m-1","msg_seq":3})"}));
}

// Non-2xx statuses report "qq api error <status>: <body>" with the body verbatim, even when it is
// JSON. Undecodable JSON fails at decoding. An oversized body fails at reading. Only the start of
// each message is checked.
TEST_F(QQSend, RefusalsAndBadAnswersFail) {
  ScriptedResponse big = testsupport::JsonResponse("");
  // Two chunks of kMaxAnswerBytes each, twice the limit in all; the expected message puts the
  // limit at 1048576 bytes.
  big.body = {{std::string(kMaxAnswerBytes, 'x')}, {std::string(kMaxAnswerBytes, 'y')}};
  // A client that read on past the limit would wait here until the test's bound.
  big.end = ScriptedResponse::End::kHang;
  const std::pair<ScriptedResponse, std::string> cases[] = {
      {testsupport::JsonResponse("B", 401), "qq api error 401: B"},
      {testsupport::JsonResponse(R"({"code":22009,"message":"rate"})", 429),
       R"(qq api error 429: {"code":22009,"message":"rate"})"},
      {testsupport::JsonResponse("not json"), "decode send response: "},
      {big, "read send response: body exceeds 1048576 bytes"},
  };
  auto a = Make();
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(want);
    Answer(answer);
    // The deadline caps each send at kBound, so the hanging answer cannot block the loop for
    // longer.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBound);
    auto sent = a->Send(ctx, text("dm"));
    cancel();
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().message().starts_with(want)) << sent.error().message();
  }
}

// Token n is "tok<n>". The first send is refused with 401 under tok1. The second send fetches
// tok2, and the third reuses it, so there are exactly two token requests.
TEST_F(QQSend, RefusedTokenIsFetchedAnewForTheNextSend) {
  AnswerTokens([](int n) {
    return testsupport::JsonResponse(R"({"access_token":"tok)" + std::to_string(n) +
                                     R"(","expires_in":7200})");
  });
  auto a = Make();
  Answer(testsupport::JsonResponse(R"({"message":"token expired"})", 401));
  EXPECT_FALSE(a->Send(base::Context::Background(), text("dm")));
  Answer(testsupport::JsonResponse(R"({"id":"ok"})"));
  ASSERT_TRUE(a->Send(base::Context::Background(), text("dm")));
  ASSERT_TRUE(a->Send(base::Context::Background(), text("dm")));
  EXPECT_EQ(TokenRequests(), 2);
  auto got = sends();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Header("Authorization"), "QQBot tok1");
  EXPECT_EQ(got[1].Header("Authorization"), "QQBot tok2");
  EXPECT_EQ(got[2].Header("Authorization"), "QQBot tok2");
}

// A token answer with no access_token fails the send before any /v2/ request is made.
TEST_F(QQSend, TokenFailureSendsNothing) {
  AnswerTokens([](int) { return testsupport::JsonResponse(R"({"code":1})"); });
  auto a = Make();
  auto sent = a->Send(base::Context::Background(), text("dm"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "empty access token");
  EXPECT_TRUE(sends().empty());
}

}  // namespace
}  // namespace tarnwick::bot::qq::testing
