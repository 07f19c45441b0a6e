// The access token: how long a token is kept, refused answers, the secret read at every
// request, and a token endpoint slower than the caller.
#include <gtest/gtest.h>

#include "bot/qq/qq_fixture.h"

namespace tarnwick::bot::qq::testing {
namespace {

using namespace std::chrono_literals;

// Calls getAccessToken directly. On an error it records a test failure and returns "", so the
// comparison that follows fails rather than reading an empty result.
class QQToken : public QQTest {
 protected:
  std::string token(QQAdapter& a) {
    auto t = a.getAccessToken(base::Context::Background());
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : "";
  }
};

// A token is kept for expires_in minus 60 s when expires_in exceeds 60, otherwise for 300 s. When
// expires_in is missing it is also kept 300 s, and a string "7200" counts like the number. For
// example, 7200 gives 7140 s and 61 gives 1 s.
TEST_F(QQToken, KeptUntilSixtySecondsBeforeItsExpiryOrFiveMinutesWhenShorter) {
  struct Case {
    std::string expiresIn;  // the JSON member, or "" for none
    std::chrono::seconds kept;
  };
  const Case cases[] = {{R"(,"expires_in":7200)", 7140s},
                        {R"(,"expires_in":61)", 1s},
                        {R"(,"expires_in":60)", 300s},
                        {R"(,"expires_in":30)", 300s},
                        {"", 300s},
                        {R"(,"expires_in":"7200")", 7140s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiresIn);
    // The fixture's counter runs on across cases, so each case measures requests from its own
    // starting count.
    int before = TokenRequests();
    // The reference to c stays valid because every use of this answer happens inside the same
    // iteration.
    AnswerTokens([&](int n) {
      return testsupport::JsonResponse(R"({"access_token":"tok)" + std::to_string(n) + "\"" +
                                       c.expiresIn + "}");
    });
    auto a = Make();
    std::string first = token(*a);
    // 1 ms before the boundary the cached token is still returned; the next 1 ms crosses it and
    // forces a second request.
    clock_->Advance(c.kept - 1ms);
    EXPECT_EQ(token(*a), first);
    EXPECT_EQ(TokenRequests(), before + 1);
    clock_->Advance(1ms);
    EXPECT_NE(token(*a), first);
    EXPECT_EQ(TokenRequests(), before + 2);
  }
}

// expires_in 30 is kept 300 s, so advancing 300 s forces a second request. That request reads the
// secret from the environment again and sends the changed value.
TEST_F(QQToken, RequestCarriesTheAppIDAndTheSecretReadAnewEachTime) {
  AnswerTokens([](int n) {
    return testsupport::JsonResponse(R"({"access_token":"tok)" + std::to_string(n) +
                                     R"(","expires_in":30})");
  });
  auto a = Make();
  EXPECT_EQ(token(*a), "tok1");
  env_.Set(kSecretVar, "changed-secret");
  clock_->Advance(300s);
  EXPECT_EQ(token(*a), "tok2");
  auto bodies = TokenBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].body, std::string(R"({"appId":"app-1","clientSecret":")") + kSecret + "\"}");
  EXPECT_EQ(bodies[1].body, R"({"appId":"app-1","clientSecret":"changed-secret"})");
  EXPECT_EQ(bodies[0].Header("Content-Type"), "application/json");
}

// A failure code, a 429 status and an empty token all end in the same message; unlike a send, the
// token path does not report the status.
TEST_F(QQToken, AnswerWithoutATokenFailsWithEmptyAccessToken) {
  const ScriptedResponse answers[] = {
      testsupport::JsonResponse(R"({"code":100016,"message":"invalid appid"})"),
      testsupport::JsonResponse(R"({"code":11298,"message":"too many requests"})", 429),
      testsupport::JsonResponse(R"({"access_token":"","expires_in":7200})"),
  };
  for (const auto& answer : answers) {
    AnswerTokens([&](int) { return answer; });
    auto a = Make();
    auto t = a->getAccessToken(base::Context::Background());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "empty access token");
  }
}

// The padding alone equals kMaxAnswerBytes, so the JSON around it pushes the body past the limit.
TEST_F(QQToken, OversizedAnswerFailsAtTheLimit) {
  AnswerTokens([](int) {
    return testsupport::JsonResponse(R"({"access_token":"tok","pad":")" +
                                     std::string(kMaxAnswerBytes, 'x') + "\"}");
  });
  auto a = Make();
  auto t = a->getAccessToken(base::Context::Background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "read token response: body exceeds 1048576 bytes");
}

// A hanging endpoint fails through the caller's 200 ms deadline with kDeadlineExceeded. Then a
// normal answer proves that the failed call cached nothing.
TEST_F(QQToken, SlowEndpointEndsWithTheCallersContext) {
  AnswerTokens([](int) {
    ScriptedResponse r;
    r.end = ScriptedResponse::End::kHang;
    return r;
  });
  auto a = Make();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto t = a->getAccessToken(ctx);
  cancel();
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), base::ErrorKind::kDeadlineExceeded)) << t.error().message();
  // Nothing was cached: the next call asks again.
  AnswerTokens([](int) {
    return testsupport::JsonResponse(R"({"access_token":"late","expires_in":7200})");
  });
  EXPECT_EQ(token(*a), "late");
}

}  // namespace
}  // namespace tarnwick::bot::qq::testing
