/*
 * Tests the Weixin QR login flow and the saved-account store against scripted HTTP servers.
 * LoginFake adds two routes to a ScriptedServer: one for the QR request and one for status polls,
 * which are answered from a queue. LoginRun runs Login on an async thread against a FakeClock, so
 * each Step moves the clock past one wait and then waits for the status query that follows. The
 * tests check the printed output, the returned credentials, the request headers and targets, and
 * the account files and modes written under a temporary user directory. The account tests cover
 * the search, invalid ids and a missing config home.
 */
#include "bot/weixin/login.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <sstream>

#include "bot/weixin/ilink_fake.h"
#include "netclient/netclient.h"
#include "support/tls_front.h"

namespace tarnwick::bot::weixin::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::EnvOverride;
using testsupport::JsonResponse;
using testsupport::ScriptedServer;

// The fakes route these paths, and Queries counts requests to the status path.
const std::string kQRPath = "/ilink/bot/get_bot_qrcode";
const std::string kStatusPath = "/ilink/bot/get_qrcode_status";

/// A login service: the QR code answer and a queue of status answers ("wait" once empty).
class LoginFake {
 public:
  // The default answer carries an image link, which Login prints instead of the QR value.
  explicit LoginFake(ScriptedServer& server, std::string qr = R"({"qrcode":"QR-1","qrcode_img_content":"https://qr.example/img?x=1"})")
      : server_(server) {
    // The route lambda holds its own reference to the state, so the queue it pops is the one
    // Status pushes into.
    auto s = s_;
    server_.Route("GET", kQRPath, [qr](const RecordedRequest&) { return JsonResponse(qr); });
    server_.Route("GET", kStatusPath, [s](const RecordedRequest&) {
      std::lock_guard lock(s->mu);
      // An empty queue answers "wait", so Login keeps polling until its deadline instead of
      // failing.
      if (s->answers.empty()) return JsonResponse(R"({"status":"wait"})");
      // Answers go out first-in first-out and each only once. The lock guards the queue shared
      // with Status.
      ScriptedResponse r = std::move(s->answers.front());
      s->answers.pop_front();
      return r;
    });
  }
  void Status(const std::string& json) {
    std::lock_guard lock(s_->mu);
    s_->answers.push_back(JsonResponse(json));
  }
  size_t Queries() const {
    size_t n = 0;
    // Every recorded request to the status path on this one server counts, whatever its answer.
    for (const auto& r : server_.Requests()) n += r.Path() == kStatusPath;
    return n;
  }

 private:
  struct State {
    std::mutex mu;
    std::deque<ScriptedResponse> answers;
  };
  ScriptedServer& server_;
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

/// Login running on its own thread on a fake clock, its output collected.
class LoginRun {
 public:
  // The query counter is passed in so Step can watch one server or the sum of two, as in the
  // redirect test.
  LoginRun(Options opts, base::TimeSource::Duration timeout, std::function<size_t()> queries,
           base::Context ctx = {})
      : queries_(std::move(queries)) {
    // The fake clock must be set before the task starts, because the lambda copies opts by value.
    opts.clock = clock;
    // result_ is declared last, so it is destroyed first. A std::async future blocks in its
    // destructor until the task ends, which keeps out_ alive while Login still writes to it.
    result_ = std::async(std::launch::async, [this, opts, timeout, ctx] { return Login(ctx, &out_, timeout, opts); });
  }
  /// Lets one wait run out by d and waits for the status query that follows.
  void Step(std::chrono::milliseconds d = 1000ms) {
    // The advance must land while Login is sleeping; an advance made before the wait starts would
    // not end it.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    size_t before = queries_();
    clock->Advance(d);
    // kBound is a real-time limit, so a login that never queries fails the test instead of hanging
    // it.
    auto end = std::chrono::steady_clock::now() + kBound;
    while (queries_() == before && std::chrono::steady_clock::now() < end) {
      // If Login finishes, for example on its deadline, without another query, there is nothing
      // more to wait for.
      if (result_.wait_for(1ms) == std::future_status::ready) return;
    }
    ASSERT_GT(queries_(), before);
  }
  std::expected<LoginResult, base::Error> Result() {
    // The wait is bounded in real time before get(), so a stuck login is reported as a failure.
    EXPECT_EQ(result_.wait_for(kBound), std::future_status::ready);
    return result_.get();
  }
  bool Finished() { return result_.wait_for(0ms) == std::future_status::ready; }
  std::string Output() const { return out_.str(); }

  // The clock is public so a test can wait for sleepers without stepping, as the cancel test does.
  std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();

 private:
  std::function<size_t()> queries_;
  std::ostringstream out_;
  std::future<std::expected<LoginResult, base::Error>> result_;
};

// A certificate for "localhost", made by the openssl program.
struct LocalhostCert {
  ::tarnwick::testing::TempTree dir;
  std::string cert = dir.path("cert.pem"), key = dir.path("key.pem");
  LocalhostCert() {
    // The certificate is self-signed with a localhost SAN, so the TLS hop to localhost verifies
    // once the file is passed as the CA.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                      " -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null";
    // This needs the openssl program on PATH. A failure is reported, but the test goes on.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
};

// This line is printed before the QR link or value in every run.
const std::string kHeader = "请使用微信扫描以下二维码链接：\n";

TEST(WeixinLogin, WalksTheStatusesFollowsTheRedirectHostAndSavesBothFiles) {
  UserDir home;
  // An older, wider default file is replaced and ends owner-only.
  std::string old = home.saveAccount("default", "old-token");
  ::chmod(old.c_str(), 0644);
  LocalhostCert tls;
  ScriptedServer main, moved;
  LoginFake service(main), redirected(moved);
  // The TLS front ends TLS and forwards to the redirected server, and it counts the handshakes.
  testsupport::TlsFront front(tls.cert, tls.key, moved.Port());
  // The main server answers wait, an object with no status, scaned, and then a redirect to the TLS
  // front. The redirected server then answers scaned and confirmed, six polls in all.
  service.Status(R"({"status":"wait"})");
  service.Status(R"({})");
  service.Status(R"({"status":"scaned"})");
  service.Status(R"({"status":"scaned_but_redirect","redirect_host":"localhost:)" + std::to_string(front.Port()) + "\"}");
  redirected.Status(R"({"status":"scaned"})");
  redirected.Status(R"({"status":"confirmed","ilink_bot_id":"bot-42@im.bot","bot_token":"tok-login-1","ilink_user_id":"wx-user","baseurl":"https://api.example"})");

  // The proxy is taken from the environment, and the CA file trusts the self-signed certificate.
  auto http = platform::NewHttpClient({.proxy = *netclient::ProxyFunc({.Mode = "env"}), .caFile = tls.cert});
  LoginRun run({.http = http, .defaultBase = main.BaseURL()}, 60s,
               [&] { return service.Queries() + redirected.Queries(); });
  // The six steps are four main answers plus two redirected ones, as checked at the counts below.
  for (int i = 0; i < 6; ++i) run.Step();
  auto result = run.Result();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->AccountID, "bot-42@im.bot");
  EXPECT_EQ(result->Token, "tok-login-1");
  EXPECT_EQ(result->BaseURL, "https://api.example");
  EXPECT_EQ(result->UserID, "wx-user");
  // Both "wait" and the status-less answer print a dot. A scaned answer prints its message again
  // after the redirect.
  EXPECT_EQ(run.Output(), kHeader + "https://qr.example/img?x=1\n" + ".." + "\n已扫码，请在微信里确认...\n" +
                              "\n二维码状态: scaned_but_redirect\n" + "\n已扫码，请在微信里确认...\n");
  EXPECT_EQ(service.Queries(), 4u);
  EXPECT_EQ(redirected.Queries(), 2u);
  EXPECT_GE(front.Handshakes(), 1);
  // Every request on both servers carries the app headers and no Authorization header.
  for (auto* s : {&main, &moved}) {
    for (const auto& r : s->Requests()) {
      EXPECT_EQ(r.Header("iLink-App-Id"), "bot");
      EXPECT_EQ(r.Header("iLink-App-ClientVersion"), "131584");
      EXPECT_EQ(r.Header("Authorization"), "");
      if (r.Path() == kStatusPath) EXPECT_EQ(r.target, kStatusPath + "?qrcode=QR-1");
      if (r.Path() == kQRPath) EXPECT_EQ(r.target, kQRPath + "?bot_type=3");
    }
  }

  std::string bot = ::tarnwick::testing::TempTree::read(home.account("bot-42@im.bot"));
  // The default file gets the same bytes as the bot's own file.
  EXPECT_EQ(::tarnwick::testing::TempTree::read(home.account("default")), bot);
  // saved_at must be a UTC timestamp in seconds ending in Z.
  EXPECT_TRUE(std::regex_match(bot, std::regex("\\{\n  \"token\": \"tok-login-1\",\n  \"base_url\": "
                                               "\"https://api.example\",\n  \"user_id\": \"wx-user\",\n"
                                               "  \"saved_at\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"\n\\}")))
      << bot;
  EXPECT_EQ(modeOf(home.account("bot-42@im.bot")), 0600);
  // The old 0644 default file ends at 0600, so it was replaced and not left with its old mode.
  EXPECT_EQ(modeOf(old), 0600);
  EXPECT_TRUE(HasSavedAccount("bot-42@im.bot"));
}

// Each row polls once, directly through StartLogin and PollLogin, with no clock involved.
TEST(WeixinLogin, ConfirmationsWithPartialCredentials) {
  struct Row {
    std::string answer;
    std::string err;  // empty: saved
    std::string base, user;
  };
  // A missing baseurl falls back to the default base, and a missing user id saves as empty. A null
  // token or a missing bot id is an error.
  std::vector<Row> rows = {
      {R"({"status":"confirmed","ilink_bot_id":"b1","bot_token":"t1","ilink_user_id":"u1"})", "", "<default>", "u1"},
      {R"({"status":"confirmed","ilink_bot_id":"b1","bot_token":"t1","baseurl":"http://x"})", "", "http://x", ""},
      {R"({"status":"confirmed","ilink_bot_id":"b1","bot_token":null,"baseurl":"http://x"})",
       "weixin qr confirmed but credential payload is incomplete", "", ""},
      {R"({"status":"confirmed","bot_token":"t1"})", "weixin qr confirmed but credential payload is incomplete", "", ""},
  };
  for (const Row& row : rows) {
    UserDir home;
    ScriptedServer server;
    LoginFake service(server);
    service.Status(row.answer);
    Options opts{.http = platform::NewHttpClient(), .defaultBase = server.BaseURL()};
    auto session = StartLogin(base::Context(), opts);
    ASSERT_TRUE(session) << session.error().message();
    PollOutcome o = PollLogin(base::Context(), &*session, opts);
    EXPECT_EQ(o.Status, "confirmed");
    if (!row.err.empty()) {
      EXPECT_EQ(o.Err.message(), row.err) << row.answer;
      EXPECT_FALSE(o.Result);
      // On an incomplete payload not even the accounts directory is created.
      EXPECT_FALSE(::tarnwick::testing::TempTree::exists(home.accounts())) << row.answer;
      continue;
    }
    ASSERT_TRUE(o.Result) << o.Err.message();
    std::string base = row.base == "<default>" ? server.BaseURL() : row.base;
    EXPECT_EQ(o.Result->BaseURL, base);
    EXPECT_EQ(o.Result->UserID, row.user);
    auto saved = loadSavedAccount("b1");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->BaseURL, base);
    EXPECT_EQ(saved->UserID, row.user);
    EXPECT_EQ(saved->Token, "t1");
    // The accounts directory and the tarnwick directory above it are created with mode 0700.
    EXPECT_EQ(modeOf(home.accounts()), 0700);
    EXPECT_EQ(modeOf(home.tree.root() + "/tarnwick"), 0700);
  }
}

TEST(WeixinLogin, TimeOutsOnTheClock) {
  struct Row {
    std::chrono::seconds timeout;
    std::vector<std::chrono::milliseconds> steps;  // the waits before the time-out
  };
  // Not positive: 480 s, so a poll at 479 s waits again and the one at 480 s ends it.
  std::vector<Row> rows = {{0s, {479s, 1s}}, {-5s, {479s, 1s}}, {3s, {1s, 1s, 1s}}};
  for (const Row& row : rows) {
    UserDir home;
    ScriptedServer server;
    // This QR answer has no image link.
    LoginFake service(server, R"({"qrcode":"QR-only"})");
    LoginRun run({.http = platform::NewHttpClient(), .defaultBase = server.BaseURL()}, row.timeout,
                 [&] { return service.Queries(); });
    // Before each step the login must still be running, so it ends only after the last step.
    for (size_t i = 0; i < row.steps.size(); ++i) {
      EXPECT_FALSE(run.Finished()) << row.timeout.count() << " before step " << i;
      run.Step(row.steps[i]);
    }
    auto result = run.Result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "weixin login timed out");
    // Each step yields exactly one status query.
    EXPECT_EQ(service.Queries(), row.steps.size());
    // Without an image link the QR value itself is shown.
    EXPECT_EQ(run.Output(), kHeader + "QR-only\n" + std::string(row.steps.size(), '.'));
  }
}

// Each "expired" answer prints an error line, and polling goes on until the 3 s deadline, with no
// dots in between.
TEST(WeixinLogin, AnExpiredCodeIsReportedEverySecondUntilTheDeadline) {
  UserDir home;
  ScriptedServer server;
  LoginFake service(server);
  for (int i = 0; i < 3; ++i) service.Status(R"({"status":"expired"})");
  LoginRun run({.http = platform::NewHttpClient(), .defaultBase = server.BaseURL()}, 3s,
               [&] { return service.Queries(); });
  for (int i = 0; i < 3; ++i) run.Step();
  auto result = run.Result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "weixin login timed out");
  std::string line = "二维码状态查询失败: weixin qr code expired; rerun login\n";
  EXPECT_EQ(run.Output(), kHeader + "https://qr.example/img?x=1\n" + line + line + line);
}

TEST(WeixinLogin, AnEndedContextEndsTheLoopAtOnce) {
  UserDir home;
  ScriptedServer server;
  LoginFake service(server);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  LoginRun run({.http = platform::NewHttpClient(), .defaultBase = server.BaseURL()}, 60s,
               [&] { return service.Queries(); }, ctx);
  // The test waits until Login sleeps through its first wait and only then cancels. The QR fetch
  // has already happened, but no status query has.
  ASSERT_TRUE(run.clock->WaitForSleepers(1));
  cancel();
  auto result = run.Result();
  ASSERT_FALSE(result);
  // The error is matched by kind, not by message.
  EXPECT_TRUE(base::Is(result.error(), base::ErrorKind::kCanceled)) << result.error().message();
  EXPECT_EQ(service.Queries(), 0u);
}

TEST(WeixinLogin, StartLoginFailures) {
  std::string longBody(300, 'x');
  // The varied letters make the 200-character cut in the 404 message visible.
  for (int i = 0; i < 300; ++i) longBody[i] = static_cast<char>('a' + i % 26);
  struct Row {
    ScriptedResponse answer;
    std::string err;
  };
  // A missing, null or empty qrcode fails. A 404 message holds only the first 200 body bytes. A
  // non-object answer and an oversize body fail under the "fetch qr code: " prefix.
  std::vector<Row> rows = {
      {JsonResponse(R"({"qrcode_img_content":"x"})"), "weixin qr response missing qrcode"},
      {JsonResponse(R"({"qrcode":null})"), "weixin qr response missing qrcode"},
      {JsonResponse(R"({"qrcode":""})"), "weixin qr response missing qrcode"},
      {JsonResponse(longBody, 404), "fetch qr code: HTTP 404: " + longBody.substr(0, 200)},
      {JsonResponse(R"(["not","an","object"])"), "fetch qr code: "},
      {JsonResponse(std::string(kMaxBody + 1, ' ')), "fetch qr code: read ilink response: body exceeds 1048576 bytes"},
  };
  for (const Row& row : rows) {
    ScriptedServer server;
    // The route captures row by reference, which holds only within this iteration.
    server.Route("GET", kQRPath, [&](const RecordedRequest&) { return row.answer; });
    // Trailing slashes of the base and leading ones of the path meet as one.
    auto session = StartLogin(base::Context(), {.http = platform::NewHttpClient(), .defaultBase = server.BaseURL() + "//"});
    ASSERT_FALSE(session);
    // starts_with lets a row give just a prefix of the message.
    EXPECT_TRUE(session.error().message().starts_with(row.err)) << session.error().message();
    // Exactly one request is made, so a failure is not retried.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target, kQRPath + "?bot_type=3");
  }
  // A numeric QR value is used in its printed form.
  ScriptedServer server;
  // A numeric qrcode is accepted.
  LoginFake service(server, R"({"qrcode":12345})");
  auto session = StartLogin(base::Context(), {.http = platform::NewHttpClient(), .defaultBase = server.BaseURL()});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->QRCode, "12345");
  EXPECT_EQ(session->QRCodeURL, "");
  // A null session yields an error outcome instead of a poll.
  EXPECT_EQ(PollLogin(base::Context(), nullptr).Err.message(), "weixin login session is missing");
}

TEST(WeixinLogin, FollowsTenRedirectsWithItsHeadersAndNoMore) {
  // With last 10, the QR path and ten hops make 11 requests, so ten redirects are followed. With
  // last 11, the eleventh redirect is refused after the same 11 requests.
  for (int last : {10, 11}) {
    ScriptedServer server;
    // get_bot_qrcode -> /hop/1 -> ... -> /hop/<last>, alternately absolute and relative.
    server.Route("GET", kQRPath, [&](const RecordedRequest&) {
      return ScriptedResponse{.status = 302, .headers = {{"Location", server.BaseURL() + "/hop/1"}}};
    });
    for (int k = 1; k <= last; ++k) {
      server.Route("GET", "/hop/" + std::to_string(k), [&, k](const RecordedRequest&) {
        if (k == last) return JsonResponse(R"({"qrcode":"QR-hops"})");
        // An odd k gives a bare relative Location, so "2" from /hop/1 resolves to /hop/2. An even
        // k gives an absolute URL.
        std::string next = k % 2 ? std::to_string(k + 1) : server.BaseURL() + "/hop/" + std::to_string(k + 1);
        // k equal to 3, 6 or 9 answers 307, and the others answer 302, so both codes are followed.
        return ScriptedResponse{.status = k % 3 ? 302 : 307, .headers = {{"Location", next}}};
      });
    }
    auto session = StartLogin(base::Context(), {.http = platform::NewHttpClient(), .defaultBase = server.BaseURL()});
    if (last == 10) {
      ASSERT_TRUE(session) << session.error().message();
      EXPECT_EQ(session->QRCode, "QR-hops");
      ASSERT_EQ(server.Requests().size(), 11u);
      // The app headers are sent again on every hop.
      for (const auto& r : server.Requests()) EXPECT_EQ(r.Header("iLink-App-Id"), "bot") << r.target;
      for (const auto& r : server.Requests()) EXPECT_EQ(r.Header("iLink-App-ClientVersion"), "131584");
    } else {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().message(), "fetch qr code: stopped after 10 redirects");
      EXPECT_EQ(server.Requests().size(), 11u);
    }
  }
  ScriptedServer server;
  // A redirect to a scheme other than HTTP is refused with the scheme named.
  server.Route("GET", kQRPath, [&](const RecordedRequest&) {
    return ScriptedResponse{.status = 301, .headers = {{"Location", "file:///etc/passwd"}}};
  });
  auto session = StartLogin(base::Context(), {.http = platform::NewHttpClient(), .defaultBase = server.BaseURL()});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "fetch qr code: redirect to unsupported protocol scheme \"file\"");
}

TEST(WeixinAccounts, SearchAndPresence) {
  UserDir home;
  // An empty id asks whether any account exists.
  EXPECT_FALSE(HasSavedAccount(""));
  EXPECT_FALSE(HasSavedAccount("default"));
  auto none = loadAnySavedAccount();
  ASSERT_FALSE(none);
  // A missing accounts directory surfaces as the system's no-such-file error.
  EXPECT_NE(none.error().message().find("no such file or directory"), std::string::npos) << none.error().message();

  // Only the bot's own file: found by the search.
  home.saveAccount("bot-1", "tok-1");
  EXPECT_TRUE(HasSavedAccount(""));
  EXPECT_FALSE(HasSavedAccount("default"));
  EXPECT_TRUE(HasSavedAccount("bot-1"));

  // The entries below are a context-tokens file, a directory, an empty token, a FIFO, an array, a
  // numeric token, a file of 2<<20 (2097152) bytes and a .txt file. None of them should be picked.
  home.tree.write("tarnwick/weixin/accounts/a.context-tokens.json", R"({"token":"ctx"})");
  home.tree.mkdir("tarnwick/weixin/accounts/b.json");
  home.saveAccount("b0", "");
  ::mkfifo((home.accounts() + "/a0.json").c_str(), 0600);
  home.tree.write("tarnwick/weixin/accounts/a1.json", "[1,2]");
  home.tree.write("tarnwick/weixin/accounts/a2.json", R"({"token":5})");
  home.tree.write("tarnwick/weixin/accounts/a3.json", std::string(2 << 20, ' '));
  home.tree.write("tarnwick/weixin/accounts/a4.txt", R"({"token":"txt"})");
  home.saveAccount("bz", "tok-bz");
  home.saveAccount("ba", "tok-ba");
  auto any = loadAnySavedAccount();
  ASSERT_TRUE(any) << any.error().message();
  // "ba" is both the lowest-named usable file and the last saved, so either ordering gives it.
  EXPECT_EQ(any->Token, "tok-ba");
  EXPECT_FALSE(HasSavedAccount("b0"));
  EXPECT_FALSE(HasSavedAccount("a0"));
  EXPECT_FALSE(HasSavedAccount("a3"));
  EXPECT_FALSE(HasSavedAccount("missing"));

  // Ids that are not one path element name no file, for reading or writing.
  for (std::string id : {".", "..", "../accounts/bot-1", "x/y", "x\\y"}) {
    auto loaded = loadSavedAccount(id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(loaded.error().message(), "tarnwick user config dir is unavailable");
    auto saved = saveAccount(id, {"t", "b", "u", "s"});
    ASSERT_FALSE(saved) << id;
    EXPECT_EQ(saved.error().message(), "tarnwick user config dir is unavailable");
  }
  EXPECT_FALSE(HasSavedAccount("../accounts/bot-1"));
}

TEST(WeixinAccounts, NoUserDirectory) {
  // Both variables are unset for the scope and restored afterwards.
  EnvOverride env{{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}};
  auto any = loadAnySavedAccount();
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().message(), "tarnwick user config dir is unavailable");
  auto one = loadSavedAccount("default");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "tarnwick user config dir is unavailable");
  auto saved = saveAccount("default", {"t", "b", "u", "s"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "tarnwick user config dir is unavailable");
  EXPECT_FALSE(HasSavedAccount(""));
}

TEST(WeixinAccounts, SavedFileFormat) {
  UserDir home;
  // The token holds a quote and angle brackets, to check the escaping on disk.
  ASSERT_TRUE(saveAccount("me", {"t\"<1>", "https://b/", "", "2026-01-02T03:04:05Z"}));
  EXPECT_EQ(::tarnwick::testing::TempTree::read(home.account("me")),
            "{\n  \"token\": \"t\\\"\\u003c1\\u003e\",\n  \"base_url\": \"https://b/\",\n  \"user_id\": \"\",\n"
            "  \"saved_at\": \"2026-01-02T03:04:05Z\"\n}");
  auto back = loadSavedAccount("me");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Token, "t\"<1>");
  EXPECT_EQ(modeOf(home.account("me")), 0600);
  EXPECT_EQ(modeOf(home.accounts()), 0700);
}

}  // namespace
}  // namespace tarnwick::bot::weixin::testing
