// The serve server over real HTTP on 127.0.0.1: routing, guards, bodies, answers and
// shutdown, against a controller built over the scripted model server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <regex>

#include "base/json.h"
#include "serve/respond.h"
#include "server_fixture.h"

namespace tarnwick::serve {
namespace {

using testutil::rawExchange;
using testutil::ServedTest;
using ::tarnwick::testing::Eventually;
using namespace std::chrono_literals;

// One row of the route table: the request to send and what the answer must hold. contentType "-"
// marks a request with no Content-Type at all, and an empty bodyHas skips the body check.
struct RouteCase {
  std::string method;
  std::string path;
  std::string contentType;  // "-" for none
  std::string body;
  int status;
  std::string bodyHas;  // expected substring of the answer ("" for none)
};

class Routes : public ServedTest {
 protected:
  // Sends a row through httplib. GET and HEAD go without a body or content type, PUT uses Put, and
  // every other method falls through to Post.
  httplib::Result send(const RouteCase& c) {
    httplib::Client cl = client();
    httplib::Headers h;
    if (c.method == "GET") return cl.Get(c.path, h);
    if (c.method == "HEAD") return cl.Head(c.path, h);
    if (c.contentType == "-") {
      // The client library adds a content type to every body; a raw request has none.
      return httplib::Result(nullptr, httplib::Error::Unknown);
    }
    if (c.method == "PUT") return cl.Put(c.path, h, c.body, c.contentType);
    return cl.Post(c.path, h, c.body, c.contentType);
  }
};

TEST_F(Routes, TableOfRequestsGivesTheirStatusAndText) {
  start();
  const std::string json = "application/json";
  // The rows show the order of the guards. The Content-Type check runs before routing, so an
  // unknown path answers 415 for text/plain but 405 for JSON. The media type may carry parameters
  // but is matched case-sensitively, so "APPLICATION/JSON" is refused. Body keys are matched
  // without regard to case and unknown keys are ignored. A field of the wrong JSON type gets the
  // same message as a missing one, and any GET path falls back to the page.
  const std::vector<RouteCase> cases = {
      {"POST", "/cancel", "application/json; charset=utf-8", "", 204, ""},
      {"POST", "/cancel", "APPLICATION/JSON", "", 415, "Content-Type must be application/json\n"},
      {"POST", "/cancel", "text/plain", "", 415, "Content-Type must be application/json\n"},
      {"POST", "/anything-else", json, "{}", 405, ""},
      {"POST", "/anything-else", "text/plain", "{}", 415, ""},
      {"PUT", "/submit", json, "{}", 405, ""},
      {"GET", "/anything-else", "", "", 200, "<html lang=\"auto\">"},
      {"GET", "/submit", "", "", 200, "<html lang=\"auto\">"},
      {"GET", "/", "", "", 200, "data-lang=\"auto\""},
      {"POST", "/submit", json, "{}", 400, "missing input\n"},
      {"POST", "/submit", json, "not json", 400, "missing input\n"},
      {"POST", "/submit", json, R"({"input":5})", 400, "missing input\n"},
      {"POST", "/submit", json, R"({"input":""})", 400, "missing input\n"},
      {"POST", "/approve", json, R"({"allow":true})", 400, "missing id\n"},
      {"POST", "/approve", json, R"({"id":"x","allow":"yes"})", 400, "missing id\n"},
      {"POST", "/approve", json, R"({"ID":"nobody","allow":true})", 204, ""},
      {"POST", "/plan", json, "[1]", 400, "bad body\n"},
      {"POST", "/plan", json, R"({"on":1})", 400, "bad body\n"},
      {"POST", "/rewind", json, R"({"turn":-1})", 400, "missing turn\n"},
      {"POST", "/rewind", json, R"({"turn":1.5})", 400, "missing turn\n"},
      {"POST", "/fork", json, "x", 400, "missing turn\n"},
      {"POST", "/summarize", json, "{", 400, "missing turn\n"},
      {"POST", "/summarize", json, R"({"turn":0,"mode":"all"})", 400,
       "mode must be 'from' or 'upto'\n"},
      {"POST", "/tool-approval-mode", json, "nope", 400, "bad body\n"},
      {"POST", "/tool-approval-mode", json, R"({"mode":"full"})", 400,
       "mode must be ask, auto, or yolo\n"},
      {"POST", "/auto-approve-tools", json, R"({"on":"true"})", 400, "bad body\n"},
      {"POST", "/bypass", json, "", 400, "bad body\n"},
      {"POST", "/answer", json, R"({"answers":[]})", 400, "missing id\n"},
      {"POST", "/answer", json, R"({"id":"q","answers":[{"questionId":1}]})", 400, "missing id\n"},
      {"POST", "/answer", json, R"({"id":"q","answers":[{"questionId":"a","selected":["x"]}]})",
       204, ""},
      {"POST", "/forget", json, "{}", 400, "missing name\n"},
      {"POST", "/plan", json, R"({"ON":true,"unknown":[1,2]})", 204, ""},
  };
  // All rows run in order against one server, so state set by an earlier row carries on; the
  // {"ON":true} row leaves plan mode on for the check after the loop.
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.contentType + " " + c.body);
    auto r = send(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.bodyHas.empty()) {
      EXPECT_NE(r->body.find(c.bodyHas), std::string::npos) << r->body;
    }
    // Every refusal is plain text in UTF-8, whatever the route.
    if (c.status >= 400) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
    // The page is HTML and its language placeholder has been replaced, here by "auto" since no
    // language is configured.
    if (c.status == 200 && c.method == "GET") {
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r->body.find("__LANG__"), std::string::npos);
    }
  }
  // Only the row with the upper-case key "ON" turns plan mode on, so this shows that key was read.
  EXPECT_TRUE(ctrl_->PlanMode());
  // None of the refused requests reached the model.
  EXPECT_TRUE(model_.Requests().empty());
}

TEST_F(Routes, PostWithoutAnyContentTypeIsRefused) {
  start();
  // Built by hand because httplib attaches a Content-Type to every body. This request has
  // Content-Length 0 and no Content-Type, and it must still meet the 415 guard.
  const std::string answer = rawExchange(
      port_, "POST /cancel HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 415")) << answer;
  EXPECT_NE(answer.find("Content-Type must be application/json\n"), std::string::npos);
}

TEST_F(Routes, PageCarriesTheConfiguredLanguage) {
  // The extra TOML is appended after the generated config, so [desktop] language replaces "auto"
  // in both the lang attribute and data-lang.
  writeConfig("\n[desktop]\nlanguage = \"zh\"\n");
  start();
  auto r = client().Get("/");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("<html lang=\"zh\">"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("data-lang=\"zh\""), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("__LANG__"), std::string::npos);
}

// The policy names the digest of the script the page really carries (a stale digest
// would stop the page's only script), and the page may not be framed.
TEST_F(Routes, PageIsServedUnderAPolicyThatAdmitsOnlyItsOwnScript) {
  start();
  auto r = client().Get("/");
  ASSERT_TRUE(r);
  const std::string& page = r->body;
  const size_t open = page.find("<script>");
  const size_t close = page.find("</script>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // A second "<script" after the first tag would be another script element, which the single hash
  // in the policy could not cover.
  EXPECT_EQ(page.find("<script", open + 1), std::string::npos) << "one script element";
  // 8 is the length of "<script>", so the substring is exactly the text between the tags, the
  // bytes whose hash the policy names.
  const std::string script = page.substr(open + 8, close - open - 8);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // Base64 of the 32-byte digest takes 4 × ceil(32/3) = 44 characters. The buffer holds 45 for the
  // NUL that EVP_EncodeBlock writes, and resize trims to the 44 it returns.
  std::string b64(4 * ((sizeof digest + 2) / 3) + 1, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, sizeof digest));
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"),
            "default-src 'none'; script-src 'sha256-" + b64 +
                "'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
                "font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
  // Nothing is fetched from another origin and no handler sits in the markup.
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find("http://"), std::string::npos);
  // Matches any attribute inside a tag that starts with "on", continues with letters and is
  // followed by "=", such as onclick=.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase)));
}

TEST_F(Routes, StatusKeysAreSortedAndOptionalKeysAbsentBeforeAnyAnswer) {
  start();
  // The key and the value are both case-folded and the value is trimmed, so "  YOLO " is stored as
  // yolo. Setting yolo alone also leaves autoApproveTools true in the status.
  ASSERT_EQ(postJSON("/tool-approval-mode", R"({"MODE":"  YOLO "})")->status, 204);
  auto r = client().Get("/status");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  ASSERT_TRUE(r->body.ends_with("}\n"));
  std::vector<std::string> keys;
  // Captures every object key made of letters, in the order they appear, so comparing lists checks
  // both which keys are present and that they are sorted.
  std::regex key("\"([A-Za-z]+)\":");
  for (auto it = std::sregex_iterator(r->body.begin(), r->body.end(), key);
       it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
  }
  // Thirteen keys in alphabetical order. Any optional key would add to this list, so none is
  // present before the model has answered.
  const std::vector<std::string> want = {"autoApproveTools", "bypass",  "cacheHit",
                                         "cacheMiss",        "cwd",     "goal",
                                         "goalStatus",       "label",   "plan",
                                         "running",          "toolApprovalMode", "used",
                                         "window"};
  EXPECT_EQ(keys, want) << r->body;
  auto doc = base::ParseJson(r->body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["toolApprovalMode"], "yolo");
  EXPECT_EQ((*doc)["autoApproveTools"], true);
  EXPECT_EQ((*doc)["used"], 0);
  EXPECT_EQ((*doc)["cwd"], ctrl_->SessionDir());

  // HEAD gives the same status with an empty body.
  auto head = client().Head("/status");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(Routes, ContextIsCachedJsonWithAnEntityTag) {
  start();
  auto first = client().Get("/context");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Unlike /status, this body has no trailing newline; the window is whatever the controller
  // reports.
  EXPECT_EQ(first->body, R"({"used":0,"window":)" +
                             std::to_string(ctrl_->ContextSnapshot().second) + "}");
  // The tag is computed from the exact body bytes, so any change in the context numbers changes
  // the tag.
  EXPECT_EQ(first->get_header_value("ETag"), entityTag(first->body));
  EXPECT_EQ(first->get_header_value("Cache-Control"), "private, max-age=0, must-revalidate");
  // Sending back the tag the server gave gets 304 with no body. Any other tag, as in the next
  // request, gets the full 200.
  auto again = client().Get("/context", {{"If-None-Match", first->get_header_value("ETag")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  auto other = client().Get("/context", {{"If-None-Match", "\"0\""}});
  EXPECT_EQ(other->status, 200);
}

// entityTag wraps in double quotes the 64-character lower-case hex SHA-256 of its input; the
// expected value is that digest for "abc".
TEST(EntityTag, IsTheQuotedLowerCaseSha256) {
  EXPECT_EQ(entityTag("abc"),
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
}

// A model answer that writes a file and finishes, so the conversation has one turn with a
// checkpoint.
void scriptWriteTurn(testsupport::ScriptedServer& model, const std::string& path) {
  // The first answer is a write_file tool call that replaces the file's content with "new\n".
  model.Enqueue(testsupport::ChatTurn()
                    .ToolCall("call_1", "write_file",
                              R"({"path":")" + path + R"(","content":"new\n"})")
                    .Response());
  // The second answer is the text that closes the turn once the tool result has been sent back.
  model.Enqueue(testsupport::ChatTurn().Text("written").Response());
}

TEST_F(Routes, RealTurnGivesCheckpointsBranchesForkAndRewindScopes) {
  start();
  const std::string file = tmp_.write("project/a.txt", "old\n");
  // yolo lets write_file run without waiting for an approval that nothing in the test would give.
  ASSERT_EQ(postJSON("/tool-approval-mode", R"({"mode":"yolo"})")->status, 204);
  scriptWriteTurn(model_, file);
  // 202 means the turn was accepted and runs in the background, so the test waits for the recorded
  // turn_done before reading the file.
  ASSERT_EQ(postJSON("/submit", R"({"input":"write it"})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return !rec_->OfKind(event::Kind::kTurnDone).empty(); }, 60s));
  ASSERT_EQ(::tarnwick::testing::TempTree::read(file), "new\n");

  auto cps = client().Get("/checkpoints");
  ASSERT_TRUE(cps);
  // One checkpoint: turn 0 with its prompt and one file touched.
  EXPECT_EQ(cps->body, "[{\"turn\":0,\"prompt\":\"write it\",\"files\":1}]\n");

  auto br = client().Get("/branches");
  ASSERT_TRUE(br);
  ASSERT_EQ(br->status, 200);
  auto doc = base::ParseJson(br->body);
  ASSERT_TRUE(doc);
  ASSERT_TRUE((*doc)["branches"].is_array());
  EXPECT_FALSE((*doc)["branches"].empty());
  // The tree text in the answer is the controller's own rendering, passed through unchanged.
  EXPECT_EQ((*doc)["tree"], ctrl_->BranchTreeText());

  // Code only: the file goes back, the conversation stays.
  const size_t messages = ctrl_->History().size();
  ASSERT_EQ(postJSON("/rewind", R"({"turn":0,"scope":"code"})")->status, 204);
  EXPECT_EQ(::tarnwick::testing::TempTree::read(file), "old\n");
  EXPECT_EQ(ctrl_->History().size(), messages);

  // Any word other than the two scopes rewinds both: the conversation goes back too.
  auto r = postJSON("/rewind", R"({"turn":0,"scope":"everything"})");
  ASSERT_EQ(r->status, 204) << r->body;
  // History shrinks because the conversation is cut back to before turn 0.
  EXPECT_LT(ctrl_->History().size(), messages);
}

TEST_F(Routes, ForkAnswersTheNewLogPath) {
  start();
  const std::string file = tmp_.write("project/a.txt", "old\n");
  ASSERT_EQ(postJSON("/tool-approval-mode", R"({"mode":"yolo"})")->status, 204);
  scriptWriteTurn(model_, file);
  ASSERT_EQ(postJSON("/submit", R"({"input":"write it"})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return !rec_->OfKind(event::Kind::kTurnDone).empty(); }, 60s));
  const std::string before = ctrl_->SessionPath();
  // Forking from turn 0 under the name "side" moves the controller onto a new log. The answer
  // names that log's path as JSON followed by a newline.
  auto fork = postJSON("/fork", R"({"turn":0,"name":"side"})");
  ASSERT_TRUE(fork);
  ASSERT_EQ(fork->status, 200) << fork->body;
  EXPECT_EQ(fork->get_header_value("Content-Type"), "application/json");
  auto forked = base::ParseJson(fork->body);
  ASSERT_TRUE(forked);
  const std::string forkPath = (*forked)["path"];
  EXPECT_EQ(forkPath, ctrl_->SessionPath());
  EXPECT_NE(forkPath, before);
  EXPECT_TRUE(fork->body.ends_with("\"}\n"));
}

TEST_F(Routes, SkillsListsTheStoreWithScopeAndRunMode) {
  tmp_.write("project/.tarnwick/skills/deploy/SKILL.md",
             "---\nname: deploy\ndescription: Ships <it>\ncontext: fork\n---\nDo it.\n");
  start();
  auto r = client().Get("/skills");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(
                R"({"name":"deploy","scope":"project","subagent":true,"description":"Ships \u003cit\u003e"})"),
            std::string::npos)
      << r->body;
  // A skill written after start-up is listed too: the store is read, not a fixed list.
  tmp_.write("project/.tarnwick/skills/later/SKILL.md",
             "---\nname: later\ndescription: Added later\n---\nBody.\n");
  r = client().Get("/skills");
  EXPECT_NE(r->body.find("\"name\":\"later\""), std::string::npos) << r->body;
}

TEST_F(Routes, EventStreamStartsWithConnectedAndCarriesATurn) {
  start();
  // The answer holds "<b>" to check that streamed event JSON escapes angle brackets too.
  model_.Enqueue(testsupport::ChatTurn().Text("hello <b>").Response());
  std::mutex mu;
  std::string got;
  std::atomic<bool> stopReading{false};
  std::thread reader([&] {
    httplib::Client cl("127.0.0.1", port_);
    cl.set_read_timeout(30, 0);
    // Every chunk is appended under the mutex that the checks also take. Once stopReading is set,
    // the callback returns false and httplib drops the stream at the next chunk.
    cl.Get("/events", [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      got.append(data, n);
      return !stopReading.load();
    });
  });
  // Waiting for the ": connected" comment before submitting makes sure this stream is subscribed
  // before the turn starts, so the turn's events reach the reader.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got.starts_with(": connected\n\n");
  }));
  ASSERT_EQ(postJSON("/submit", R"({"input":"hi"})")->status, 202);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got.find("\"kind\":\"turn_done\"") != std::string::npos;
  }, 60s));
  stopReading = true;
  {
    std::lock_guard lock(mu);
    EXPECT_NE(got.find("data: {\"kind\":\"turn_started\""), std::string::npos) << got;
    EXPECT_NE(got.find("hello \\u003cb\\u003e"), std::string::npos) << got;
  }
  stop();  // ends the stream: the server's closing flag
  reader.join();
}

TEST_F(Routes, ShutdownWithAnOpenStreamEndsWithinTheLimitAndReturnsClosed) {
  // Capturing begins before the server starts, so its request and shutdown records are all caught.
  testsupport::LogCapture logs;
  start();
  std::atomic<bool> connected{false};
  std::thread reader([&] {
    httplib::Client cl("127.0.0.1", port_);
    cl.set_read_timeout(30, 0);
    cl.Get("/events", [&](const char*, size_t) {
      connected = true;
      return true;
    });
  });
  ASSERT_TRUE(Eventually([&] { return connected.load(); }));
  // An idle keep-alive connection as well.
  httplib::Client idle("127.0.0.1", port_);
  idle.set_keep_alive(true);
  ASSERT_EQ(idle.Get("/status")->status, 200);

  const auto began = std::chrono::steady_clock::now();
  // Calls the fixture's cancel and joins the runner directly, so result_ holds RunGraceful's own
  // status. The destructor's stop then finds nothing left to cancel or join.
  cancel_();
  runner_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // Even a graceful shutdown is reported as an error status, ErrServerClosed, rather than success.
  ASSERT_FALSE(result_);
  EXPECT_TRUE(base::Is(result_.error(), Server::ErrServerClosed()));
  reader.join();

  bool shutting = false, streamLogged = false;
  for (const auto& r : logs.Records()) {
    if (r.message == "serve: shutting down gracefully") shutting = true;
    // The /events request is logged when it ends. The record has its method, its status and a
    // duration written as a number with a unit from ns to s.
    if (r.message == "serve: request" &&
        testsupport::LogCapture::FieldOf(r, "path") == std::optional<std::string>("/events")) {
      streamLogged = true;
      EXPECT_EQ(testsupport::LogCapture::FieldOf(r, "method"), "GET");
      EXPECT_EQ(testsupport::LogCapture::FieldOf(r, "status"), "200");
      EXPECT_TRUE(std::regex_match(*testsupport::LogCapture::FieldOf(r, "duration"),
                                   std::regex(R"([0-9.]+(ns|µs|ms|s))")));
    }
  }
  EXPECT_TRUE(shutting);
  EXPECT_TRUE(streamLogged);
}

TEST_F(Routes, AddressInUseIsReturnedAtOnce) {
  start();
  Server other(ctrl_, bc_);
  // With a background context that is never cancelled, RunGraceful would keep serving if the bind
  // had worked. Returning at all shows the taken port is reported straight away.
  auto st = other.RunGraceful(base::Context(), "127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("address already in use"), std::string::npos)
      << st.error().message();
}

// ---- Safe forms ----------------------------------------------------------------------

TEST_F(Routes, ForeignHostAndOriginAreForbiddenAndReachNothing) {
  start();
  const std::string port = std::to_string(port_);
  struct Case {
    std::string request;
    int status;
  };
  // A body that would start a turn if it got through. The checks that no event was recorded and
  // the model got no request show each refusal came first.
  const std::string body = R"({"input":"!touch pwned"})";
  auto post = [&](const std::string& headers) {
    return "POST /submit HTTP/1.1\r\n" + headers +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  auto get = [&](const std::string& headers) {
    return "GET / HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {get("Host: evil.example:" + port + "\r\n"), 403},
      {get(""), 403},
      {post("Host: evil.example:" + port + "\r\n"), 403},
      {post(""), 403},
      {post("Host: 127.0.0.1:1\r\n"), 403},
      {post("Host: 10.0.0.1:" + port + "\r\n"), 403},
      {post("Host: localhost:" + port + "\r\nOrigin: http://evil.example\r\n"), 403},
      {post("Host: localhost:" + port + "\r\nOrigin: null\r\n"), 403},
      {post("Host: 127.0.0.1:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n"), 403},
      {get("Host: LOCALHOST:" + port + "\r\n"), 200},
      {get("Host: [::1]:" + port + "\r\n"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = rawExchange(port_, c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << answer;
    if (c.status == 403) {
      // The 403 body is the single word forbidden and a newline.
      EXPECT_NE(answer.find("\r\n\r\nforbidden\n"), std::string::npos);
    }
  }
  // Neither the refused requests nor the GETs answered 200 produced any event.
  EXPECT_TRUE(rec_->Events().empty());
  EXPECT_TRUE(model_.Requests().empty());

  // A loopback Host with its own Origin passes.
  model_.Enqueue(testsupport::ChatTurn().Text("ok").Response());
  const std::string ok = rawExchange(
      port_, post("Host: localhost:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n"));
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 202")) << ok;
  EXPECT_TRUE(Eventually([&] { return !rec_->OfKind(event::Kind::kTurnDone).empty(); }, 60s));
}

TEST(HostGuard, NonLoopbackListenerAcceptsIpLiteralsWithItsPort) {
  struct Case {
    std::string host;
    bool loopbackOnly;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"localhost:8787", true, true},    {"LocalHost:8787", true, true},
      {"127.0.0.1:8787", true, true},    {"[::1]:8787", true, true},
      {"127.0.0.2:8787", true, false},   {"192.168.1.5:8787", true, false},
      {"192.168.1.5:8787", false, true}, {"[fe80::1]:8787", false, true},
      {"evil.example:8787", false, false}, {"192.168.1.5:8788", false, false},
      {"localhost", true, false},        {"", true, false},
      {"localhost:8787:1", true, false}, {"[::1:8787", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostAllowed(c.host, 8787, c.loopbackOnly), c.allowed) << c.host;
  }
}

TEST_F(Routes, OversizedBodyIsRefusedBeforeItReachesTheController) {
  start();
  // 9u << 20 is 9,437,184 bytes of 'a', plus the JSON around them.
  const std::string big = R"({"input":")" + std::string(9u << 20, 'a') + "\"}";
  auto r = postJSON("/submit", big);
  // The server may close the connection after answering without reading the body.
  if (r) {
    EXPECT_EQ(r->status, 413);
  }
  EXPECT_TRUE(rec_->Events().empty());
  EXPECT_TRUE(model_.Requests().empty());
  // The server still answers after the refusal, so the large body did not take it down.
  EXPECT_EQ(client().Get("/status")->status, 200);
}

TEST_F(Routes, CompactDuringATurnIsRefusedAndTheLogKeepsItsBytes) {
  start();
  // The model holds its answer until the turn is cancelled, so the turn is running while
  // /compact arrives, however slowly the machine gets there.
  model_.Enqueue(testsupport::ChatTurn().Delay(600s).Text("late").Response());
  ASSERT_EQ(postJSON("/submit", R"({"input":"first"})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return ctrl_->Running(); }));
  const std::string log = ctrl_->SessionPath();
  // The log may not exist yet while the first turn runs, so a missing file counts as empty text
  // both before and after.
  const std::string before =
      std::filesystem::exists(log) ? ::tarnwick::testing::TempTree::read(log) : "";
  auto r = postJSON("/compact", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "cannot compact while a turn is running\n");
  EXPECT_EQ(std::filesystem::exists(log) ? ::tarnwick::testing::TempTree::read(log) : "", before);
  EXPECT_TRUE(rec_->OfKind(event::Kind::kCompactionStarted).empty());
  // Cancelling lets the held turn end, so the fixture stops the server with no turn in flight.
  EXPECT_EQ(postJSON("/cancel", "{}")->status, 204);
  ASSERT_TRUE(Eventually([&] { return !rec_->OfKind(event::Kind::kTurnDone).empty(); }, 60s));
}

TEST_F(Routes, BadBodiesLeaveTheConversationLogAlone) {
  start();
  model_.Enqueue(testsupport::ChatTurn().Text("one").Response());
  ASSERT_EQ(postJSON("/submit", R"({"input":"hello"})")->status, 202);
  ASSERT_TRUE(Eventually([&] { return !rec_->OfKind(event::Kind::kTurnDone).empty(); }, 60s));
  const std::string log = ctrl_->SessionPath();
  // The log's existence is awaited on its own, after turn_done, before its bytes are taken as the
  // baseline.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(log); }));
  const std::string before = ::tarnwick::testing::TempTree::read(log);
  // Each body fails in parsing: JSON cut off mid-object, a turn given as a string, and a name
  // given as a number. The last of these is reported as a missing turn, like other /fork body
  // errors.
  for (const auto& [path, body, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"/submit", "{\"input\":", "missing input\n"},
           {"/rewind", R"({"turn":"3"})", "missing turn\n"},
           {"/fork", R"({"turn":0,"name":7})", "missing turn\n"},
       }) {
    auto r = postJSON(path, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_EQ(r->body, text);
  }
  EXPECT_EQ(::tarnwick::testing::TempTree::read(log), before);
  // Still only the one model request from the first turn.
  EXPECT_EQ(model_.Requests().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::serve
