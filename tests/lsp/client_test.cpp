/*
 * Drives the LSP client against a scripted fake server: each test writes a list of expect, reply,
 * send and hang steps, starts a client on it, and checks both the client's results and the fake's
 * log of every message it received. The fixture's start writes the script, launches the client
 * with one extra environment variable, the "cpp" language id and the temporary tree as root, and
 * hands back null on failure so each test can assert on it. Timings are shortened so retries stay
 * fast, except where a test measures the waits.
 */
#include "lsp/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "fake.h"
#include "support/proc_watch.h"

namespace tarnwick::lsp {
namespace {

using nlohmann::json;
using testing::FakeFiles;
using testing::handshake;
using testing::steps;

// Only the retry wait is shortened, to 20 ms; every other timing keeps its default.
ClientTimings quick() {
  ClientTimings t;
  t.retryWait = std::chrono::milliseconds(20);
  return t;
}

class ClientTest : public ::testing::Test {
 protected:
  // Returns nullptr rather than throwing when the start fails, after recording the failure through
  // EXPECT_TRUE.
  std::shared_ptr<Client> start(const json& script, ClientTimings t = quick()) {
    files_.writeScript(script);
    auto c = Client::start(base::Context(), testing::kFakeServer, {files_.script(), files_.log()},
                           {{"TW_FAKE_MARK", "1"}}, "cpp", tree_.root(), t);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  tarnwick::testing::TempTree tree_;
  FakeFiles files_{tree_};
};

TEST_F(ClientTest, InitializeSendsExactlyTheseParamsAndReadsTheEncoding) {
  auto c = start(handshake({{"capabilities", {{"positionEncoding", "utf-8"}}}}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->posEnc(), "utf-8");
  bool sawStart = false;
  // The fake logs one object with an "env" member at start-up, holding the marker variable's value
  // and whether it leads its own session.
  for (auto& l : files_.lines()) {
    if (!l.is_object() || !l.contains("env")) continue;
    sawStart = true;
    EXPECT_EQ(l["env"], "1") << "the configured variables reach the server";
    EXPECT_EQ(l["sessionLeader"], true) << "the server runs in a session of its own";
  }
  EXPECT_TRUE(sawStart);
  auto init = files_.withMethod("initialize");
  ASSERT_EQ(init.size(), 1u);
  // The raw log line is compared rather than parsed JSON so member order and the exact capability
  // set are checked byte for byte.
  std::ifstream in(files_.log());
  std::string line, raw;
  while (std::getline(in, line)) {
    if (line.find("\"initialize\"") != std::string::npos) raw = line;
  }
  EXPECT_EQ(raw, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":)" +
                     std::to_string(::getpid()) + R"(,"rootUri":")" + pathToURI(tree_.root()) +
                     R"(","capabilities":{"general":{"positionEncodings":["utf-8","utf-16"]},)"
                     R"("textDocument":{"publishDiagnostics":{"versionSupport":true},)"
                     R"("hover":{"contentFormat":["plaintext","markdown"]}}}}})");
  // The initialized notification follows the reply to initialize and may be logged later, so the
  // test waits for it.
  ASSERT_TRUE(files_.waitFor([&] { return !files_.withMethod("initialized").empty(); }));
  ASSERT_EQ(files_.withMethod("initialized").size(), 1u);
  EXPECT_EQ(files_.withMethod("initialized")[0]["params"], json::object());
  c->close();
  // A server that names no positionEncoding leaves the client on utf-16.
  auto d = start(handshake(json{{"capabilities", json::object()}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->posEnc(), "utf-16");
}

// The five script gets five content-modified errors and then a result; the six script gets six
// errors, with a result that is never requested.
TEST_F(ClientTest, ContentModifiedIsRetriedSixTimesAtMost) {
  json loc = {{{"uri", "file:///a.c"}, {"range", {{"start", {{"line", 1}, {"character", 0}}}}}}};
  json five = steps({handshake()});
  for (int i = 0; i < 5; ++i) {
    five.push_back({{"expect", "textDocument/definition"}});
    five.push_back({{"reply_error", {-32801, "content modified"}}});
  }
  json six = five;
  five.push_back({{"expect", "textDocument/definition"}});
  five.push_back({{"reply", loc}});
  six.push_back({{"expect", "textDocument/definition"}});
  six.push_back({{"reply_error", {-32801, "still indexing"}}});
  six.push_back({{"expect", "textDocument/definition"}});
  six.push_back({{"reply", loc}});

  ClientTimings t = quick();
  // A 400 ms wait makes the pauses measurable: five retries need at least 5 × 400 = 2000 ms before
  // the sixth request succeeds.
  t.retryWait = std::chrono::milliseconds(400);
  auto c = start(five, t);
  ASSERT_TRUE(c);
  auto began = std::chrono::steady_clock::now();
  auto r = c->query(base::Context(), "textDocument/definition", "file:///a.c", {0, 0});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(5 * 400));
  EXPECT_EQ(parseLocations(*r).size(), 1u);
  // Six requests are the first try plus five retries.
  EXPECT_EQ(files_.withMethod("textDocument/definition").size(), 6u);
  c->close();

  // A second tree and log keep the six-error run apart from the first client's log.
  tarnwick::testing::TempTree other;
  FakeFiles f2(other);
  f2.writeScript(six);
  auto c2 = Client::start(base::Context(), testing::kFakeServer, {f2.script(), f2.log()}, {}, "cpp",
                          other.root(), quick());
  ASSERT_TRUE(c2);
  // After the sixth error the client stops and returns that error's message, so the scripted
  // result is never reached.
  auto r2 = (*c2)->query(base::Context(), "textDocument/definition", "file:///a.c", {0, 0});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "lsp error -32801: still indexing");
  EXPECT_EQ(f2.withMethod("textDocument/definition").size(), 6u);
}

// An error code other than -32801 gets no retry, so exactly one hover request is sent.
TEST_F(ClientTest, OtherErrorsAreReturnedAfterOneRequest) {
  auto c = start(steps(
      {handshake(), {{"expect", "textDocument/hover"}}, {{"reply_error", {-32603, "internal"}}}}));
  ASSERT_TRUE(c);
  auto r = c->query(base::Context(), "textDocument/hover", "file:///a.c", {0, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lsp error -32603: internal");
  EXPECT_EQ(files_.withMethod("textDocument/hover").size(), 1u);
}

TEST_F(ClientTest, DocumentsOpenOnceAndChangeWithTheWholeText) {
  auto c = start(handshake());
  ASSERT_TRUE(c);
  // The 0xff byte is invalid UTF-8; the didOpen text below carries U+FFFD in its place.
  std::string path = tree_.write("a.c", "int a;\n\xff\n");
  std::string uri = pathToURI(path);
  ASSERT_TRUE(c->ensureSynced(uri, path));
  EXPECT_EQ(c->docVersion(uri), 1);
  // Unchanged contents send nothing, and the version stays 1.
  ASSERT_TRUE(c->ensureSynced(uri, path));
  tree_.write("a.c", "int a; int longer;\n");
  // Changed contents send one didChange with the whole new text and raise the version to 2.
  ASSERT_TRUE(c->ensureSynced(uri, path));
  EXPECT_EQ(c->docVersion(uri), 2);
  // A request whose reply is read afterwards guarantees the earlier notifications were already
  // received and logged.
  auto probe = c->query(base::Context(), "probe", uri, {0, 0});  // everything before it is logged
  ASSERT_TRUE(probe);
  auto opens = files_.withMethod("textDocument/didOpen");
  auto changes = files_.withMethod("textDocument/didChange");
  ASSERT_EQ(opens.size(), 1u);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(
      opens[0]["params"]["textDocument"],
      json({{"uri", uri}, {"languageId", "cpp"}, {"version", 1}, {"text", "int a;\n\uFFFD\n"}}));
  EXPECT_EQ(changes[0]["params"], json({{"textDocument", {{"uri", uri}, {"version", 2}}},
                                        {"contentChanges", {{{"text", "int a; int longer;\n"}}}}}));
  // A missing file is reported with the not-exist kind so callers can tell it apart from other
  // failures.
  auto missing = c->ensureSynced(pathToURI(tree_.path("none.c")), tree_.path("none.c"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrorKind::kNotExist)) << missing.error().message();
  // The FIFO is created with no writer.
  ASSERT_EQ(::mkfifo(tree_.path("fifo.c").c_str(), 0600), 0);
  auto fifo = c->ensureSynced(pathToURI(tree_.path("fifo.c")), tree_.path("fifo.c"));
  ASSERT_FALSE(fifo) << "a FIFO is refused at once";
}

// The fake publishes diagnostics that carry no version only after the third sync.
TEST_F(ClientTest, DiagnosticsWithoutVersionAnswerTheOpenDocument) {
  std::string path = tree_.write("a.c", "x\n");
  std::string uri = pathToURI(path);
  json diag = {{"range", {{"start", {{"line", 0}, {"character", 2}}}}},
               {"severity", 1},
               {"message", "bad"},
               {"source", "fake"}};
  auto c = start(steps({handshake(),
                        {{"expect", "textDocument/didOpen"}},
                        {{"expect", "textDocument/didChange"}},
                        {{"expect", "textDocument/didChange"}},
                        {{"send",
                          {{"jsonrpc", "2.0"},
                           {"method", "textDocument/publishDiagnostics"},
                           {"params", {{"uri", "$uri"}, {"diagnostics", {diag}}}}}}}}));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ensureSynced(uri, path));
  tree_.write("a.c", "xy\n");
  ASSERT_TRUE(c->ensureSynced(uri, path));
  tree_.write("a.c", "xyz\n");
  ASSERT_TRUE(c->ensureSynced(uri, path));
  ASSERT_EQ(c->docVersion(uri), 3);
  // Asking for version 3 accepts the unversioned list as belonging to the open document; the
  // zero-based position 0,2 is printed one-based as 1:3, and severity 1 as error.
  auto got = c->waitDiagnostics(base::Context(), uri, 3, std::chrono::seconds(60));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(formatDiagnostics("a.c", got), "1 diagnostic(s) in a.c:\n1:3 error [fake] bad");
  // Nothing newer arrives for version 4: the stored list comes back when the limit passes.
  auto stale = c->waitDiagnostics(base::Context(), uri, 4, std::chrono::milliseconds(100));
  EXPECT_EQ(stale.size(), 1u);
}

// Requests from the server get a null result: workspace/configuration gets one null for each of
// its three items, and the other request gets a plain null.
TEST_F(ClientTest, ServerRequestsAreAnsweredWithNulls) {
  auto c =
      start(steps({handshake(),
                   {{"send",
                     {{"jsonrpc", "2.0"},
                      {"id", 7},
                      {"method", "workspace/configuration"},
                      {"params", {{"items", {json::object(), json::object(), json::object()}}}}}}},
                   {{"send",
                     {{"jsonrpc", "2.0"},
                      {"id", 8},
                      {"method", "window/workDoneProgress/create"},
                      {"params", {{"token", "t"}}}}}}}));
  ASSERT_TRUE(c);
  // A response is a logged object with a matching id and no method; a null json means none was
  // logged yet.
  auto answer = [&](int id) -> json {
    for (auto& l : files_.lines()) {
      if (l.is_object() && !l.contains("method") && l.value("id", 0) == id) return l;
    }
    return nullptr;
  };
  ASSERT_TRUE(files_.waitFor([&] { return !answer(7).is_null() && !answer(8).is_null(); }));
  EXPECT_EQ(answer(7)["result"], json::parse("[null,null,null]"));
  EXPECT_TRUE(answer(8).contains("result"));
  EXPECT_TRUE(answer(8)["result"].is_null());
}

// The fake never answers shutdown, so close has to wait out its limit and then kill the process;
// the bounds check that the wait lasted at least about 1.9 seconds and stayed under 30.
TEST_F(ClientTest, AServerThatIgnoresShutdownIsKilled) {
  auto c = start(steps({handshake(), {{"hang", true}}}));
  ASSERT_TRUE(c);
  auto began = std::chrono::steady_clock::now();
  c->close();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(files_.withMethod("shutdown").size(), 1u);
}

TEST_F(ClientTest, AFailedHandshakeIsReturned) {
  // An error reply to initialize makes start fail with that error's text.
  files_.writeScript(steps({{{"expect", "initialize"}}, {{"reply_error", {-32600, "no"}}}}));
  auto c = Client::start(base::Context(), testing::kFakeServer, {files_.script(), files_.log()}, {},
                         "cpp", tree_.root(), quick());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "lsp error -32600: no");
  // With a 200 ms initialize limit and a server that never answers, start fails with a deadline
  // error instead of waiting.
  ClientTimings t = quick();
  t.initialize = std::chrono::milliseconds(200);
  files_.writeScript(json::array({{{"hang", true}}}));
  auto slow = Client::start(base::Context(), testing::kFakeServer, {files_.script(), files_.log()},
                            {}, "cpp", tree_.root(), t);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace tarnwick::lsp
