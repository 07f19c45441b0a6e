// The model-list fetch against a local server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "provider/openai/openai.h"
#include "support/scripted_server.h"

namespace tarnwick::provider::openai {
namespace {

using ::testing::HasSubstr;
using testsupport::JsonResponse;
using testsupport::ScriptedServer;
using Strings = std::vector<std::string>;

// Ids come back sorted with duplicates kept, while empty ids and entries without an id are
// dropped. The trailing "//" on the base is trimmed before "/models" is added. The request is a
// GET with a bearer token and a JSON Accept header.
TEST(FetchModels, SortedIdsFromTheModelsEndpoint) {
  ScriptedServer server;
  server.Enqueue(JsonResponse(
      R"({"object":"list","data":[{"id":"b"},{"id":""},{"id":"A"},{"id":"b"},{"name":"x"}]})"));
  auto ids = FetchModels({}, server.BaseURL() + "/v1//", "sk-1");
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (Strings{"A", "b", "b"}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/models");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
}

// A base already ending in "/models", once trailing slashes are trimmed, is used as is.
// "/api/Models" does not match, so "/models" is still appended. A null data list also succeeds.
TEST(FetchModels, BaseEndingInModelsIsNotExtended) {
  ScriptedServer server;
  server.Enqueue(JsonResponse(R"({"data":[]})"));
  server.Enqueue(JsonResponse(R"({"data":null})"));
  ASSERT_TRUE(FetchModels({}, server.BaseURL() + "/api/models/", "k"));
  ASSERT_TRUE(FetchModels({}, server.BaseURL() + "/api/Models", "k"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/models");
  EXPECT_EQ(reqs[1].target, "/api/Models/models") << "the suffix test is case-sensitive";
}

// Statuses 404 and 405 mark the endpoint as missing; other statuses and decode failures do not.
// The body is trimmed of surrounding white space and cut to its first 512 runes plus "...". The
// 600-character body mixes one-byte 'x' with two-byte "é" to check that the cut is counted in
// runes, not bytes.
TEST(FetchModels, Failures) {
  ScriptedServer server;
  std::string long600;
  for (int i = 0; i < 600; ++i) long600 += (i % 2 ? "é" : "x");
  struct Case {
    testsupport::ScriptedResponse response;
    std::string message;
    bool endpointMiss;
  };
  const std::vector<Case> cases = {
      {JsonResponse("  not here \n", 404), "fetch models: status 404: not here", true},
      {JsonResponse("", 405), "fetch models: status 405: ", true},
      {JsonResponse(long600, 500),
       "fetch models: status 500: " + std::string(base::FirstRunes(long600, 512)) + "...", false},
      {JsonResponse(R"({"data":[{"id":7}]})"), "fetch models: decode response: ", false},
      {JsonResponse("<html>"), "fetch models: decode response: ", false},
  };
  for (const Case& c : cases) {
    server.Enqueue(c.response);
    auto ids = FetchModels({}, server.BaseURL(), "k");
    ASSERT_FALSE(ids) << c.message;
    EXPECT_TRUE(ids.error().message().starts_with(c.message)) << ids.error().message();
    EXPECT_EQ(IsModelFetchEndpointMiss(ids.error()), c.endpointMiss) << c.message;
  }
  // The truncated body is the 512-rune prefix plus exactly three bytes for "...".
  EXPECT_EQ(truncateFetchBody(long600).size(), base::FirstRunes(long600, 512).size() + 3);
}

TEST(FetchModels, RequestThatCannotBeBuiltOrSent) {
  auto bad = FetchModels({}, "no scheme here", "k");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("fetch models: build request: "));

  // The port of a server that has already been destroyed, so connecting to it is refused and the
  // "request failed" error path runs.
  int port;
  {
    ScriptedServer gone;
    port = gone.Port();
  }
  auto refused = FetchModels({}, "http://127.0.0.1:" + std::to_string(port), "k");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("fetch models: request failed: "));
}

}  // namespace
}  // namespace tarnwick::provider::openai
