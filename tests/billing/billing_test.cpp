/*
 * Tests the balance query: FetchWithClient sends a GET with an Accept header and an optional
 * bearer key to a scripted local server, decodes the JSON reply into a Balance and turns error
 * statuses, decode failures, oversized bodies and transport failures into errors. A blank URL
 * returns no balance without any request. Display is tested on its own for choosing an entry and
 * prefixing its total with a currency symbol.
 */
#include "billing/billing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/scripted_server.h"

namespace tarnwick::billing {
namespace {

using testsupport::JsonResponse;
using testsupport::ScriptedResponse;
using testsupport::ScriptedServer;

// The server replays queued responses and records each request; one client is shared by every
// fetch in a test.
class BalanceQuery : public ::testing::Test {
 protected:
  // Fetches through the default client with a generous bound on the whole query.
  std::expected<std::optional<Balance>, base::Error> fetch(std::string_view key = "sk-test",
                                                           std::string path = "/user/balance") {
    // The timeout bounds the whole query; cancel is called afterwards to release the context.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto got = FetchWithClient(ctx, client_, server_.BaseURL() + path, key);
    cancel();
    return got;
  }

  ScriptedServer server_;
  std::shared_ptr<platform::HttpClient> client_ = platform::NewHttpClient();
};

TEST_F(BalanceQuery, DecodesTheReplyAndSendsTheKey) {
  // Unknown members, both inside entries and at the top level, are ignored.
  server_.Enqueue(JsonResponse(R"({"is_available":true,"balance_infos":[
    {"currency":"USD","total_balance":"1.50","granted_balance":"0.50","topped_up_balance":"1.00"},
    {"currency":"CNY","total_balance":" 110.00 ","granted_balance":"10.00","topped_up_balance":"100.00","extra":1}
  ],"other":{"ignored":[1,2]}})"));
  auto got = fetch("sk-abc");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const Balance& b = **got;
  EXPECT_TRUE(b.Available);
  ASSERT_EQ(b.Infos.size(), 2u);
  EXPECT_EQ(b.Infos[0].Currency, "USD");
  EXPECT_EQ(b.Infos[0].GrantedBalance, "0.50");
  EXPECT_EQ(b.Infos[0].ToppedUpBalance, "1.00");
  EXPECT_EQ(b.Infos[1].TotalBalance, " 110.00 ");  // copied as received
  // Display picks the CNY entry and trims its total.
  EXPECT_EQ(Display(*got), "¥110.00");

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/user/balance");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-abc");
}

TEST_F(BalanceQuery, NoAuthorizationWithoutAKey) {
  server_.Enqueue(JsonResponse(R"({"is_available":false,"balance_infos":[]})"));
  // An empty key must send no Authorization header at all.
  auto got = fetch("");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_FALSE((*got)->Available);
  EXPECT_EQ(Display(*got), "");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_FALSE(server_.Requests()[0].Header("Authorization").size());
}

TEST_F(BalanceQuery, EmptyURLMeansNoEndpoint) {
  // Blank and whitespace-only URLs give a success holding no balance, and the server is never
  // contacted.
  for (const char* url : {"", "  \t\n"}) {
    auto got = FetchWithClient(base::Context::Background(), client_, url, "sk");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(got->has_value());
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(BalanceQuery, ErrorStatusCarriesTheTrimmedBody) {
  ScriptedResponse r;
  r.status = 401;
  r.body = {{"\n  {\"error\":\"invalid api key\"}  \r\n"}};
  server_.Enqueue(r);
  auto got = fetch();
  ASSERT_FALSE(got.has_value());
  // A non-success status becomes an error carrying the status and the body with surrounding
  // whitespace trimmed.
  EXPECT_EQ(got.error().message(), "balance: status 401: {\"error\":\"invalid api key\"}");
}

TEST_F(BalanceQuery, DecodeFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::string want = "";  // the whole message, where it is ours
  };
  // Where given, the message names the JSON kind found, the member path and the expected type; the
  // truncated and empty cases are checked only for the prefix.
  const Case cases[] = {
      {"amount as number",
       R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":12.5}]})",
       "balance: decode: json: cannot unmarshal number into field balance_infos.total_balance of "
       "type string"},
      {"flag as string", R"({"is_available":"yes","balance_infos":[]})",
       "balance: decode: json: cannot unmarshal string into field is_available of type bool"},
      {"infos as object", R"({"balance_infos":{"currency":"CNY"}})",
       "balance: decode: json: cannot unmarshal object into field balance_infos of type array"},
      {"not an object", R"([1,2])",
       "balance: decode: json: cannot unmarshal array into the balance reply"},
      {"truncated", R"({"is_available":tr)"},
      {"empty body", ""},
      // A valid reply larger than the read limit is cut before decoding.
      {"over the limit", R"({"is_available":true,"padding":")" + std::string(70000, 'x') +
                             R"(","balance_infos":[]})"},
  };
  for (const Case& c : cases) {
    server_.Enqueue(JsonResponse(c.body));
    auto got = fetch();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().message().starts_with("balance: decode: "))
        << c.name << ": " << got.error().message();
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST_F(BalanceQuery, ReadsExactlyUpToTheLimit) {
  auto reply = [](size_t size) {
    std::string head = R"({"balance_infos":[{"currency":"CNY","total_balance":"1"}],"pad":")";
    std::string tail = R"("})";
    // Pads a valid reply to exactly size bytes; 65536 decodes and 65537 is cut and fails, so the
    // read limit is 65536 bytes.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  server_.Enqueue(JsonResponse(reply(65536)));
  auto got = fetch();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(Display(*got), "¥1");
  server_.Enqueue(JsonResponse(reply(65537)));
  got = fetch();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("balance: decode: ")) << got.error().message();
}

TEST_F(BalanceQuery, ToleratesNullsAndMissingMembers) {
  server_.Enqueue(JsonResponse(
      R"({"IS_AVAILABLE":true,"balance_infos":[null,{"currency":"usd","total_balance":null},{"currency":"EUR"}]})"));
  auto got = fetch();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE((*got)->Available);  // member names match regardless of case
  ASSERT_EQ((*got)->Infos.size(), 3u);
  EXPECT_EQ((*got)->Infos[0].Currency, "");
  EXPECT_EQ((*got)->Infos[1].TotalBalance, "");
  server_.Enqueue(JsonResponse("null"));
  got = fetch();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(Display(*got), "");
}

TEST_F(BalanceQuery, TransportFailuresAreReturnedAsTheClientReportsThem) {
  // Cancelled before the call, so the client's cancellation error comes back unchanged in kind.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = FetchWithClient(ctx, client_, server_.BaseURL() + "/user/balance", "sk");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled())) << got.error().message();
}

TEST_F(BalanceQuery, WithoutAClientASharedOneIsUsed) {
  server_.Enqueue(JsonResponse(
      R"({"is_available":true,"balance_infos":[{"currency":"USD","total_balance":"3.00"}]})"));
  // A null client makes the query fall back to a shared one, which still reaches the server.
  auto got = FetchWithClient(base::Context::Background(), nullptr, server_.BaseURL() + "/b", "k");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(Display(*got), "$3.00");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// Fills currency and total only, leaving the granted and topped-up amounts empty.
Balance withInfos(std::vector<std::pair<std::string, std::string>> entries) {
  Balance b;
  for (auto& [currency, total] : entries) b.Infos.push_back({currency, total, "", ""});
  return b;
}

TEST(Display, PrefersCnyAndPrefixesTheCurrencySymbol) {
  struct Case {
    std::optional<Balance> balance;
    const char* want;
  };
  // A CNY entry wins in any case, otherwise the first entry is used. USD shows $, CNY and rmb show
  // ¥, other currencies are written as given followed by a space, and an empty currency leaves the
  // trimmed total alone.
  const Case cases[] = {
      {std::nullopt, ""},
      {Balance{}, ""},
      {withInfos({{"USD", "1.00"}, {"CNY", "7.10"}}), "¥7.10"},
      {withInfos({{"USD", "1.00"}, {"cny", "7.10"}}), "¥7.10"},
      {withInfos({{"usd", " 2.50\n"}}), "$2.50"},
      {withInfos({{"EUR", "4.20"}}), "EUR 4.20"},
      {withInfos({{"eur", "4.20"}}), "eur 4.20"},
      {withInfos({{"rmb", "9"}}), "¥9"},
      {withInfos({{"", "5"}}), "5"},
      {withInfos({{"EUR", "1"}, {"USD", "2"}}), "EUR 1"},  // no CNY: the first entry
  };
  for (const Case& c : cases) EXPECT_EQ(Display(c.balance), c.want);
}

}  // namespace
}  // namespace tarnwick::billing
