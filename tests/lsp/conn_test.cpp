/*
 * Checks the JSON-RPC connection on its own, over the pipes of a fake server started directly as a
 * child. Each test scripts raw frames or replies, makes calls and notifications, and compares the
 * returned result text, the error messages and what the server logged. The broken-frame cases show
 * that the first framing error ends the connection and stays as its error, and later tests cover
 * late, duplicate and unanswerable messages and a server exiting while calls wait.
 */
#include "lsp/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "fake.h"

namespace tarnwick::lsp {
namespace {

using nlohmann::json;
using testing::DirectServer;

// Builds one wire frame with an optional header before the length, for example body "{}" gives
// "Content-Length: 2\r\n\r\n{}".
std::string frame(const std::string& body, const std::string& extraHeader = "") {
  return extraHeader + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The "{}" frame carries neither id nor method and is passed over, so the second call still gets
// the answer with id 2.
TEST(Conn, IdsCountFromOneAndOtherHeadersAreIgnored) {
  std::string second = R"({"jsonrpc":"2.0","id":2,"result":{"n":2}})";
  DirectServer s(json::array(
      {{{"expect", "first"}},
       {{"reply", "one"}},
       {{"expect", "second"}},
       {{"raw", frame("{}", "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\n")}},
       {{"raw", frame(second, "Content-Type: application/vscode-jsonrpc\r\n")}}}));
  auto a = s.conn().call(base::Context(), "first", std::nullopt);
  ASSERT_TRUE(a) << a.error().message();
  // Results come back as raw JSON text, so a string result keeps its quotes.
  EXPECT_EQ(*a, "\"one\"");
  auto b = s.conn().call(base::Context(), "second", R"({"x":[1]})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, R"({"n":2})");
  auto first = s.files().withMethod("first");
  auto sent = s.files().withMethod("second");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(sent.size(), 1u);
  // A call with no params omits the member entirely instead of sending null.
  EXPECT_EQ(first[0].dump(), R"({"id":1,"jsonrpc":"2.0","method":"first"})") << "no params member";
  EXPECT_EQ(sent[0]["id"], 2);
  EXPECT_EQ(sent[0]["params"], json::parse(R"({"x":[1]})"));
}

TEST(Conn, BrokenFramesFailTheConnectionForGood) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // The lowercase header name and the negative length both count as a missing header, 67108865 is
  // one byte over the 67108864-byte cap, a body cut short ends in unexpected EOF, and a header
  // block that never ends ends in EOF.
  std::vector<Case> cases = {
      {"content-length: 2\r\n\r\n{}", "missing Content-Length header"},
      {"Content-Length: 67108865\r\n\r\n",
       "Content-Length 67108865 exceeds the 67108864-byte frame cap"},
      {"Content-Length: abc\r\n\r\n",
       "bad Content-Length \" abc\": strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"Content-Length: -1\r\n\r\n", "missing Content-Length header"},
      {"Content-Length: 99999999999999999999\r\n\r\n",
       "bad Content-Length \" 99999999999999999999\": strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
      {"Content-Length: 10\r\n\r\n{}", "unexpected EOF"},
      {"Content-Length: 2\r\n", "EOF"},
  };
  for (const Case& c : cases) {
    DirectServer s(json::array({{{"expect", "q"}}, {{"raw", c.raw}}, {{"exit", 0}}}));
    auto r = s.conn().call(base::Context(), "q", std::nullopt);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error().message(), c.want) << c.raw;
    // The connection keeps the failure as its lasting error.
    EXPECT_EQ(s.conn().err().message(), c.want);
    (void)s.process().Wait(base::Context());
    auto later = s.conn().call(base::Context(), "again", std::nullopt);
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().message() == c.want ||
                base::Is(later.error(), base::ErrorKind::kClosed))
        << later.error().message();
  }
}

TEST(Conn, FrameCapItselfIsAccepted) {
  // A frame of exactly kMaxFrameBytes is still read; only lengths above it fail.
  DirectServer s(json::array({{{"expect", "q"}}, {{"padded", kMaxFrameBytes}}}));
  auto r = s.conn().call(base::Context(), "q", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "\"big\"");
}

// One reply has both result and error, and the error wins; -32801 is recognised as content
// modified, even inside a wrapped error.
TEST(Conn, ErrorAnswersWinOverResults) {
  DirectServer s(json::array({{{"expect", "q"}},
                              {{"send",
                                {{"jsonrpc", "2.0"},
                                 {"id", "$id"},
                                 {"result", 1},
                                 {"error", {{"code", -32603}, {"message", "boom"}}}}}},
                              {{"expect", "m"}},
                              {{"reply_error", {-32801, "content modified"}}},
                              {{"expect", "n"}},
                              {{"send", {{"jsonrpc", "2.0"}, {"id", "$id"}, {"result", nullptr}}}},
                              {{"expect", "o"}},
                              {{"send", {{"jsonrpc", "2.0"}, {"id", "$id"}}}}}));
  auto r = s.conn().call(base::Context(), "q", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lsp error -32603: boom");
  EXPECT_FALSE(isContentModified(r.error()));
  auto m = s.conn().call(base::Context(), "m", std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_TRUE(isContentModified(m.error()));
  EXPECT_TRUE(isContentModified(base::Wrap("outer", m.error())));
  // A null result is returned as the text "null", while a reply with no result member gives an
  // empty string.
  EXPECT_EQ(s.conn().call(base::Context(), "n", std::nullopt).value_or("?"), "null");
  EXPECT_EQ(s.conn().call(base::Context(), "o", std::nullopt).value_or("?"), "");
}

// The slow call gives up before its reply comes; the late answer to id 1 and two extra answers for
// id 2 must be dropped while the reader keeps delivering, as the final "fresh" reply shows.
TEST(Conn, LateAndDoubleAnswersAreDroppedWithoutStallingTheReader) {
  DirectServer s(json::array({{{"expect", "slow"}},
                              {{"expect", "twice"}},
                              {{"send", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", "late"}}}},
                              {{"reply", "first"}},
                              {{"reply", "second"}},
                              {{"reply", "third"}},
                              {{"expect", "after"}},
                              {{"reply", "fresh"}}}));
  // A 50 ms deadline makes the first call time out while the server is still waiting on the second
  // expect.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
  auto slow = s.conn().call(ctx, "slow", std::nullopt);
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(s.conn().call(base::Context(), "twice", std::nullopt).value_or("?"), "\"first\"");
  EXPECT_EQ(s.conn().call(base::Context(), "after", std::nullopt).value_or("?"), "\"fresh\"");
}

// Requests whose ids are a string or a fraction are neither handed to the callback nor answered;
// an integer id reaches the request callback, and a null id makes the message a notification.
TEST(Conn, ServerRequestsWithStringIdsAreNeverAnswered) {
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> seen;
  std::vector<std::string> notes;
  std::atomic<Conn*> conn{nullptr};
  DirectServer s(
      json::array({{{"send", {{"jsonrpc", "2.0"}, {"id", "abc"}, {"method", "m1"}}}},
                   {{"send", {{"jsonrpc", "2.0"}, {"id", 1.5}, {"method", "m1"}}}},
                   {{"send", {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "m2"}, {"params", {1}}}}},
                   {{"send", {{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "n1"}}}},
                   {{"expect", "done"}},
                   {{"reply", "x"}}}),
      [&](int64_t id, const std::string& method, const std::string& params) {
        std::lock_guard lock(mu);
        // Method and params are joined, so id 5 with params [1] is recorded as "m2[1]".
        seen.emplace_back(id, method + params);
        while (!conn.load()) std::this_thread::yield();
        (void)conn.load()->reply(id, R"({"ok":true})");
      },
      [&](const std::string& method, const std::string&) {
        std::lock_guard lock(mu);
        notes.push_back(method);
      });
  // The request callback can run on the reader thread before this store, which is why it spins
  // until the pointer is set before replying.
  conn = &s.conn();
  ASSERT_TRUE(s.conn().call(base::Context(), "done", std::nullopt));
  auto responses = [&] {
    std::vector<json> out;
    for (auto& l : s.files().lines()) {
      if (l.is_object() && l.contains("id") && !l.contains("method")) out.push_back(l);
    }
    return out;
  };
  // The reply is written from the callback, so the test waits until the server has logged it.
  ASSERT_TRUE(s.files().waitFor([&] { return !responses().empty(); }));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(int64_t{5}, std::string("m2[1]")));
  EXPECT_EQ(notes, std::vector<std::string>{"n1"}) << "a null id is a notification";
  ASSERT_EQ(responses().size(), 1u);
  EXPECT_EQ(responses()[0].dump(), R"({"id":5,"jsonrpc":"2.0","result":{"ok":true}})");
}

// One call waits on another thread while a second call is made, and the server exits after
// receiving both.
TEST(Conn, ServerExitFailsEveryWaitingCallAndLaterWritesReportClosed) {
  DirectServer s(json::array({{{"expect", "a"}}, {{"expect", "b"}}, {{"exit", 0}}}));
  auto a = std::async(std::launch::async,
                      [&] { return s.conn().call(base::Context(), "a", std::nullopt); });
  ASSERT_TRUE(s.files().waitFor([&] { return !s.files().withMethod("a").empty(); }));
  auto b = s.conn().call(base::Context(), "b", std::nullopt);
  auto ra = a.get();
  ASSERT_FALSE(ra);
  ASSERT_FALSE(b);
  // Both waiting calls fail with EOF from the reader.
  EXPECT_EQ(ra.error().message(), "EOF");
  EXPECT_EQ(b.error().message(), "EOF");
  ASSERT_TRUE(s.process().Wait(base::Context()));
  // The child is gone: a write fails as closed instead of ending this program.
  auto n = s.conn().notify("late", std::nullopt);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrorKind::kClosed)) << n.error().message();
  // A call made after the child is gone reports closed instead of EOF.
  auto c = s.conn().call(base::Context(), "c", std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrorKind::kClosed)) << c.error().message();
}

}  // namespace
}  // namespace tarnwick::lsp
