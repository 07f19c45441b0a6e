/*
 * Checks how model lists are fetched from an OpenAI-style provider. BuildModelFetchURLs turns a
 * base URL, or an explicit models URL, into an ordered list of candidates. FetchModels tries them
 * in order against a ScriptedServer, moving on only after a 404 or 405 "miss" and stopping on any
 * other failure. Returned ids are sorted and empty ids dropped, and bad provider settings fail
 * before any request is made.
 */
#include "config/models_fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/openai/openai.h"
#include "support/env_override.h"
#include "support/scripted_server.h"

namespace tarnwick::config {
namespace {

using testsupport::JsonResponse;
using testsupport::ScriptedServer;

TEST(ModelFetchURLs, CandidatesInOrder) {
  const std::string B = "https://api.example.com";
  struct Case {
    std::string base, models;
    std::vector<std::string> want;
  };
  // The base is trimmed of spaces and trailing slashes. A final version segment such as /v1 yields
  // only ".../models"; otherwise both "/models" and "/v1/models" follow. Compat suffixes
  // (anthropic, claude, step_plan, claudecode) add the two candidates again on the stripped base.
  // "/v" and "/v1beta" are not version segments, and a models URL replaces the whole list.
  for (const Case& c : std::vector<Case>{
           {B, "", {B + "/models", B + "/v1/models"}},
           {B + "/", "", {B + "/models", B + "/v1/models"}},
           {B + "/v1/", "", {B + "/v1/models"}},
           {"  " + B + "/v1//  ", "", {B + "/v1/models"}},
           {B + "/api/v3", "", {B + "/api/v3/models", B + "/api/v3/v1/models"}},
           {B + "/api/anthropic",
            "",
            {B + "/api/anthropic/models", B + "/api/anthropic/v1/models", B + "/models",
             B + "/v1/models"}},
           {B + "/anthropic/v1", "", {B + "/anthropic/v1/models"}},
           {B + "/v", "", {B + "/v/models", B + "/v/v1/models"}},
           {B + "/v1beta", "", {B + "/v1beta/models", B + "/v1beta/v1/models"}},
           {B + "/x/claude",
            "",
            {B + "/x/claude/models", B + "/x/claude/v1/models", B + "/x/models",
             B + "/x/v1/models"}},
           {B + "/step_plan",
            "",
            {B + "/step_plan/models", B + "/step_plan/v1/models", B + "/models", B + "/v1/models"}},
           {B + "/api/claudecode",
            "",
            {B + "/api/claudecode/models", B + "/api/claudecode/v1/models", B + "/models",
             B + "/v1/models"}},
           {B + "/apps/anthropic",
            "",
            {B + "/apps/anthropic/models", B + "/apps/anthropic/v1/models", B + "/models",
             B + "/v1/models"}},
           {"", "  https://m.test/list  ", {"https://m.test/list"}},
           {B, "https://m.test/list", {"https://m.test/list"}},
       }) {
    SCOPED_TRACE(c.base + " | " + c.models);
    auto got = BuildModelFetchURLs(c.base, c.models);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // " / " trims down to nothing, which counts as no base URL at all.
  auto none = BuildModelFetchURLs(" / ", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "fetch models: base_url is required");
}

TEST(ModelFetchURLs, Steps) {
  // A version segment is a lowercase "v" followed by one or more digits and nothing else; "V1",
  // "v" and "v1beta" fail.
  EXPECT_TRUE(endsWithVersionSegment("v1"));
  EXPECT_TRUE(endsWithVersionSegment("https://x/api/v42"));
  EXPECT_FALSE(endsWithVersionSegment("https://x/api/v"));
  EXPECT_FALSE(endsWithVersionSegment("https://x/v1beta"));
  EXPECT_FALSE(endsWithVersionSegment("https://x/V1"));
  // The whole "/api/anthropic" is removed, and doubled slashes before "coding" go too. nullopt
  // means no suffix matched ("/api") or nothing would be left ("/claude").
  EXPECT_EQ(stripModelFetchCompatSuffix("https://x/api/anthropic"), "https://x");
  EXPECT_EQ(stripModelFetchCompatSuffix("https://x//coding"), "https://x");
  EXPECT_EQ(stripModelFetchCompatSuffix("/claude"), std::nullopt);
  EXPECT_EQ(stripModelFetchCompatSuffix("https://x/api"), std::nullopt);
  // Empty strings are dropped and the first occurrence keeps its place.
  EXPECT_EQ(uniqueStrings({"a", "", "b", "a", "c", "b"}),
            (std::vector<std::string>{"a", "b", "c"}));
}

class ModelFetch : public ::testing::Test {
 protected:
  // The proxy variables are placed under the override, so they are restored when the fixture ends;
  // the key set here is the one entry() names.
  ModelFetch() : env_(std::span<const std::string_view>(testsupport::kProxyVariables)) {
    env_.Set("FETCH_TEST_KEY", "sk-test");
  }
  // Builds an openai provider whose base URL points at the scripted server plus the given path.
  ProviderEntry entry(const std::string& path) {
    return {.Name = "p",
            .Kind = "openai",
            .BaseURL = server_.BaseURL() + path,
            .APIKeyEnv = "FETCH_TEST_KEY"};
  }
  testsupport::EnvOverride env_;
  ScriptedServer server_;
};

// "/api/anthropic" gives four candidates; the 404 on the first moves on, and the second answers.
// Its ids come back sorted with the empty id removed, and two requests were made.
TEST_F(ModelFetch, AMissMovesOnAndTheNextCandidateAnswers) {
  server_.Route("GET", "/api/anthropic/models",
                [](const auto&) { return JsonResponse(R"({"error":"no"})", 404); });
  server_.Route("GET", "/api/anthropic/v1/models", [](const auto&) {
    return JsonResponse(R"({"data":[{"id":"b"},{"id":"a"},{"id":""}]})");
  });
  auto ids = FetchModels(base::Context(), entry("/api/anthropic"));
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The key from APIKeyEnv is sent as a Bearer token.
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer sk-test");
}

// 401 is not a miss, so the search stops after one request even though "/v1/models" would have
// answered.
TEST_F(ModelFetch, AnotherFailureEndsTheSearch) {
  server_.Route("GET", "/models", [](const auto&) { return JsonResponse("denied", 401); });
  server_.Route("GET", "/v1/models",
                [](const auto&) { return JsonResponse(R"({"data":[{"id":"x"}]})"); });
  auto ids = FetchModels(base::Context(), entry(""));
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "fetch models: status 401: denied");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// Both candidates miss, so the last status (405) is reported and the error still counts as a miss.
TEST_F(ModelFetch, EveryCandidateMissedGivesTheLastMiss) {
  server_.Route("GET", "/models", [](const auto&) { return JsonResponse("a", 404); });
  server_.Route("GET", "/v1/models", [](const auto&) { return JsonResponse("b", 405); });
  auto ids = FetchModels(base::Context(), entry("/"));
  ASSERT_FALSE(ids);
  EXPECT_TRUE(provider::openai::IsModelFetchEndpointMiss(ids.error()));
  EXPECT_EQ(ids.error().message(), "fetch models: status 405: b");
}

// Both checks fail before any request is sent. An unset key variable is named in the message, and
// so would be one holding an empty string.
TEST_F(ModelFetch, MissingBaseURLOrKey) {
  auto noBase = FetchModels(base::Context(), {.Name = "p", .APIKeyEnv = "FETCH_TEST_KEY"});
  ASSERT_FALSE(noBase);
  EXPECT_EQ(noBase.error().message(), "fetch models: provider \"p\" has no base_url");
  ProviderEntry e = entry("");
  e.APIKeyEnv = "FETCH_TEST_UNSET_KEY";
  env_.Unset("FETCH_TEST_UNSET_KEY");
  auto noKey = FetchModels(base::Context(), e);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(),
            "fetch models: provider \"p\" has no API key (set FETCH_TEST_UNSET_KEY in .env)");
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace tarnwick::config
