// web_search against the local scripted server standing in for all three services, reached
// through the guarded client with an injected resolver: exact requests, the order of the
// services, hand-over, and the markdown result.
#include <gtest/gtest.h>

#include "support/env_override.h"
#include "support/scripted_server.h"
#include "tool/builtin/web.h"
#include "tool_call.h"
#include "web_net.h"

namespace tarnwick::tool::builtin {
namespace {

using testing::Call;
using testsupport::EnvOverride;
using testsupport::JsonResponse;
using testsupport::ScriptedServer;

// Each test gets a fresh scripted server and a web_search tool aimed at it. The four key variables
// start out as nullopt, so the only keys in play are the ones the test sets with env_.Set.
class WebSearchTest : public ::testing::Test {
 protected:
  WebSearchTest()
      : env_({{"BRAVE_API_KEY", std::nullopt},
              {"BRAVE_SEARCH_API_KEY", std::nullopt},
              {"EXA_API_KEY", std::nullopt},
              {"LINKUP_API_KEY", std::nullopt}}) {
    int port = server_.Port();
    testing::FakeNet fake;
    fake.names = {{"search.test", {"198.51.100.7"}}};
    fake.serverPort = port;
    WebNet net = fake.net();
    std::string base = "http://search.test:" + std::to_string(port);
    // All three service bases are the same URL. Whichever service is tried, its request goes to
    // the one scripted server, which answers with the next queued response.
    tool_ = NewWebSearch({.Mode = "off"}, net, {base, base, base});
  }

  ScriptedServer server_;
  EnvOverride env_;
  std::shared_ptr<Tool> tool_;
};

// Only EXA_API_KEY is set, so Exa is the one service used. T1 has highlights, which replace its
// text and are joined as "h1 ... h2". T2 has none, so its text is trimmed and each line is quoted
// with "> ".
TEST_F(WebSearchTest, ExaAloneWithExactRequestAndHighlights) {
  env_.Set("EXA_API_KEY", "exa-key");
  server_.Enqueue(JsonResponse(R"({"results":[
    {"title":"T1","url":"https://a.example/1","text":"ignored","highlights":["h1","h2"]},
    {"title":"T2","url":"https://a.example/2","text":"  l1\nl2\nl3  "}]})"));
  auto o = Call(*tool_, {{"query", "say \"hi\" <now>"}});
  EXPECT_EQ(o.out,
            "Search results for \"say \\\"hi\\\" <now>\" (via Exa):\n\n"
            "### 1. [T1](https://a.example/1)\n> h1 ... h2\n\n"
            "### 2. [T2](https://a.example/2)\n> l1\n> l2\n> l3\n\n")
      << o.err;
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/search");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "exa-key");
  // The body's keys come out in alphabetical order, and the exact string is compared.
  EXPECT_EQ(
      reqs[0].body,
      R"({"contents":{"highlights":true},"query":"say \"hi\" \u003cnow\u003e","type":"auto"})");
}

// An empty BRAVE_API_KEY falls through to BRAVE_SEARCH_API_KEY. Brave returns an empty list and
// that counts as an answer: Exa has a key but is never asked, so the server sees exactly one
// request.
TEST_F(WebSearchTest, BraveSecondKeyAndEmptyAnswerDoesNotHandOver) {
  env_.Set("BRAVE_API_KEY", "");
  env_.Set("BRAVE_SEARCH_API_KEY", "brave-2");
  env_.Set("EXA_API_KEY", "exa-key");
  server_.Enqueue(JsonResponse(R"({"web":{"results":[]}})"));
  auto o = Call(*tool_, {{"query", "a b&c"}});
  EXPECT_EQ(o.out, "No results found for \"a b&c\" using Brave Search.") << o.err;
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // In the query string the space becomes "+" and "&" becomes "%26".
  EXPECT_EQ(reqs[0].target, "/res/v1/web/search?q=a+b%26c");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Subscription-Token"), "brave-2");
}

// When both Brave variables are set, BRAVE_API_KEY wins. An empty description gives no quote line
// under the heading.
TEST_F(WebSearchTest, BraveResultsAndTheFirstKey) {
  env_.Set("BRAVE_API_KEY", "brave-1");
  env_.Set("BRAVE_SEARCH_API_KEY", "brave-2");
  server_.Enqueue(JsonResponse(
      R"({"web":{"results":[{"title":"B","url":"https://b.example","description":""}]}})"));
  auto o = Call(*tool_, {{"query", "q"}});
  EXPECT_EQ(o.out,
            "Search results for \"q\" (via Brave Search):\n\n### 1. [B](https://b.example)\n\n");
  EXPECT_EQ(server_.Requests().at(0).Header("X-Subscription-Token"), "brave-1");
}

// A 429 from Brave hands the search over to Linkup, so two requests arrive. Exa has no key and is
// skipped.
TEST_F(WebSearchTest, BraveRateLimitedHandsOverToLinkup) {
  env_.Set("BRAVE_API_KEY", "b");
  env_.Set("LINKUP_API_KEY", "lk");
  server_.Enqueue(JsonResponse(R"({"error":"slow down"})", 429));
  // A snippet cut at 800 bytes inside a two-byte character.
  std::string content = std::string(799, 'a') + "é" + "tail";
  // 799 'a' bytes plus the first byte of "é" make 800 bytes. The snippet is cut there, the broken
  // half character becomes U+FFFD, and "..." is appended.
  server_.Enqueue(JsonResponse(R"({"results":[{"name":"L","url":"https://l.example","content":")" +
                               content + R"("}]})"));
  auto o = Call(*tool_, {{"query", "q"}});
  EXPECT_EQ(o.out, "Search results for \"q\" (via Linkup):\n\n### 1. [L](https://l.example)\n> " +
                       std::string(799, 'a') + "\uFFFD...\n\n")
      << o.err;
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/v1/search");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer lk");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"depth":"standard","outputType":"searchResults","q":"q"})");
}

// Each call here uses the same fixture state, so the order matters: first no keys at all, then
// only a Brave key.
TEST_F(WebSearchTest, Failures) {
  EXPECT_EQ(Call(*tool_, {{"query", "q"}}).err,
            "no search engine API keys configured. Please set BRAVE_API_KEY, EXA_API_KEY, or "
            "LINKUP_API_KEY");
  env_.Set("BRAVE_API_KEY", "b");
  // No response is queued for this call, so the 401 queued next is consumed by the call after it.
  EXPECT_EQ(Call(*tool_, {{"query", " \t\n"}}).err, "query is required");
  server_.Enqueue(JsonResponse(R"({"error":"bad key"})", 401));
  // When every configured engine fails, the last error is reported along with the status code and
  // the raw response body.
  EXPECT_EQ(Call(*tool_, {{"query", "q"}}).err,
            "all configured search engines failed. Last error: brave search returned status 401: "
            "{\"error\":\"bad key\"}");
  // CallRaw sends the argument text as written. A numeric query is rejected as invalid args.
  EXPECT_TRUE(testing::CallRaw(*tool_, "{\"query\": 1}").err.starts_with("invalid args: "));
}

}  // namespace
}  // namespace tarnwick::tool::builtin
