// The webhook receiver over HTTP on 127.0.0.1: the platform is the test itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bot/feishu/adapter.h"
#include "bot/feishu/crypto.h"
#include "bot/gateway.h"
#include "bot/session.h"
#include "support/free_port.h"
#include "support/env_override.h"
#include "support/log_capture.h"

namespace tarnwick::bot::feishu {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The verification token the adapter is configured with and that every envelope below carries in
// its header; url_verification bodies must match it exactly, so "vtok-12" is refused.
constexpr const char* kToken = "vtok-123";


// Builds a schema 2.0 message event as the platform posts it. The event id is both the dedupe key
// and the suffix of the message id, so "e-1" yields message id "om_e-1". The content field is a
// JSON-encoded string rather than an object, so the text is encoded twice.
Json messageEnvelope(const std::string& eventID, const std::string& chatType, const std::string& text,
                     bool mention = false, const std::string& type = "im.message.receive_v1") {
  Json message{{"message_id", "om_" + eventID},
               {"chat_id", "oc_chat"},
               {"chat_type", chatType},
               {"message_type", "text"},
               {"content", Json{{"text", text}}.dump()}};
  // With mention set, a mentions entry names the bot's open id; group messages without it are what
  // the require-mention tests expect to be dropped.
  if (mention) message["mentions"] = Json::array({Json{{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}}});
  // The sender carries all three id kinds so tests can remove them one at a time and check the
  // fallback order open_id, union_id, user_id.
  return Json{{"schema", "2.0"},
              {"header", {{"event_id", eventID}, {"event_type", type}, {"token", kToken}, {"create_time", "1"}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", "ou_user"}, {"union_id", "on_user"}, {"user_id", "uid"}}},
                            {"sender_type", "user"}}},
                {"message", message}}}};
}

// Builds a card.action.trigger callback. The action value is passed through untouched so cases can
// omit or distort command and chat_type, and chat may be empty to test a press with no
// open_chat_id.
Json cardCallback(const Json& value, const std::string& chat = "oc_chat") {
  return Json{{"schema", "2.0"},
              {"header", {{"event_id", "card-1"}, {"event_type", "card.action.trigger"}, {"token", kToken}}},
              {"event",
               {{"operator", {{"operator_id", {{"open_id", "ou_user"}, {"union_id", "on_user"}, {"user_id", "uid"}}}}},
                {"context", {{"open_message_id", "om_card"}, {"open_chat_id", chat}}},
                {"action", {{"value", value}}}}}};
}

// Each test gets its own free loopback port and an environment with the encrypt key variable
// unset, so plain fixtures run unencrypted; EncryptedWebhook sets the key in SetUp, before start()
// builds the adapter.
struct WebhookFixture : ::testing::Test {
  std::unique_ptr<testsupport::EnvOverride> env = std::make_unique<testsupport::EnvOverride>(
      std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>>{
          {kEncryptKeyEnv, std::nullopt}});
  // Picked before start() so post() and the raw-socket tests know where to connect.
  int port = testsupport::FreeLoopbackPort();
  std::shared_ptr<FeishuAdapter> adapter;

  // Builds the adapter from the fixed token and this port, starts it, then polls GET / for up to
  // 20 s, because Start returning is not taken as proof that connections are accepted yet.
  void start(bool requireMention = true, Options o = {}) {
    config::FeishuBotConfig cfg;
    cfg.AppID = "cli_x";
    cfg.VerificationToken = kToken;
    cfg.WebhookPort = port;
    cfg.RequireMention = requireMention;
    adapter = FeishuAdapter::New(cfg, Logger::ForPlatform("feishu"), o);
    ASSERT_TRUE(adapter->Start({}).has_value());
    // Wait for the listener itself.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      httplib::Client c("127.0.0.1", port);
      // Any HTTP answer, even a 404 for "/", proves the listener is up; only a failed connection
      // leaves the Result empty.
      if (c.Get("/")) return;
      std::this_thread::yield();
    }
    FAIL() << "webhook never listened";
  }
  // Stop runs only when start() got as far as creating an adapter; its result is discarded.
  void TearDown() override {
    if (adapter) (void)adapter->Stop();
  }
  // A fresh client per call; every event goes to /feishu/event as application/json, with optional
  // signature headers.
  httplib::Result post(const std::string& body, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", port);
    return c.Post("/feishu/event", headers, body, "application/json");
  }
  // Takes only what is already queued, without waiting; tests drain right after a post returns, so
  // they expect delivery to happen before the 200 reply is sent.
  std::vector<InboundMessage> drain() {
    std::vector<InboundMessage> out;
    auto ch = adapter->Messages();
    while (auto m = ch.TryRecv()) out.push_back(std::move(*m));
    return out;
  }
};

// A zero port falls back to 8080; the address is ":" plus the port, with no host part.
TEST(FeishuWebhookAddr, PortZeroMeans8080) {
  EXPECT_EQ(webhookAddr(0), ":8080");
  EXPECT_EQ(webhookAddr(9000), ":9000");
}

// Both an empty mode and "webhook" select webhook mode, and a token of only spaces and tabs counts
// as unset, so Start fails with the refusal text.
TEST(FeishuWebhookStart, BlankTokenRefused) {
  for (std::string mode : {"", "webhook"}) {
    config::FeishuBotConfig cfg;
    cfg.Mode = mode;
    cfg.VerificationToken = " \t ";
    auto a = FeishuAdapter::New(cfg, Logger::ForPlatform("feishu"));
    auto st = a->Start({});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "feishu: webhook mode needs verification_token set — refusing to expose an unauthenticated event "
              "endpoint");
  }
}

// The gateway wraps an adapter's start error as "start adapter <name>: <error>".
TEST(FeishuWebhookStart, GatewayStartCarriesTheRefusal) {
  config::FeishuBotConfig cfg;
  cfg.VerificationToken = "";
  std::shared_ptr<Adapter> a = FeishuAdapter::New(cfg, Logger::ForPlatform("feishu"));
  GatewayConfig gc;
  gc.Enabled["feishu"] = true;
  auto gw = NewGateway(gc, {{"feishu", a}});
  auto st = gw->Start({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "start adapter feishu: feishu: webhook mode needs verification_token set — refusing to expose an "
            "unauthenticated event endpoint");
}

// The challenge is echoed verbatim, "<" included, as a JSON object with a trailing newline; a
// token one character short gets 403 and a plain "forbidden" body.
TEST_F(WebhookFixture, UrlVerification) {
  start();
  auto ok = post(R"({"type":"url_verification","token":"vtok-123","challenge":"c<1>"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(ok->body, "{\"challenge\":\"c<1>\"}\n");
  auto bad = post(R"({"type":"url_verification","token":"vtok-12","challenge":"c"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  EXPECT_EQ(bad->body, "forbidden\n");
}

// Four malformed or unwanted requests, none of which may deliver a message: oversized and
// unparsable bodies get 400, a wrong header token gets 403, and an unhandled event type is
// acknowledged with 200 and an empty body.
TEST_F(WebhookFixture, RequestEdgeCases) {
  start();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;
  };
  Json wrongToken = messageEnvelope("e-wt", "p2p", "hi");
  wrongToken["header"]["token"] = "nope";
  // The first body is the limit's worth of 'x' plus the 8 bytes of its JSON wrapper, so it exceeds
  // kWebhookBodyLimit by exactly 8.
  const Case cases[] = {
      {"over 1 MiB", "{\"a\":\"" + std::string(kWebhookBodyLimit, 'x') + "\"}", 400, "bad request\n"},
      {"not json", "{", 400, "bad request\n"},
      {"wrong token", wrongToken.dump(), 403, "forbidden\n"},
      {"other event type", messageEnvelope("e-other", "p2p", "x", false, "im.chat.updated_v1").dump(), 200, ""},
  };
  for (const Case& c : cases) {
    auto r = post(c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.reply) << c.name;
  }
  EXPECT_TRUE(drain().empty());
  // The other event type's id was remembered.
  EXPECT_TRUE(adapter->markSeen("e-other"));
}

// Of six posts only three arrive: e-1 twice is delivered once, e-2 is a group message without a
// mention and is dropped, e-3 is mentioned and kept, e-4 in a topic group is kept without a
// mention, and e-5 from an app sender is dropped.
TEST_F(WebhookFixture, MessagesRepeatsMentionsAndTopicGroups) {
  start();
  // Both copies of e-1 get 200, but the repeated event id is delivered only once.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(post(messageEnvelope("e-1", "p2p", " hello ").dump())->status, 200);
  ASSERT_EQ(post(messageEnvelope("e-2", "group", "no mention").dump())->status, 200);
  ASSERT_EQ(post(messageEnvelope("e-3", "group", "@_user_1 hi", true).dump())->status, 200);
  ASSERT_EQ(post(messageEnvelope("e-4", "topic_group", "topic").dump())->status, 200);
  Json app = messageEnvelope("e-5", "p2p", "from a bot");
  app["event"]["sender"]["sender_type"] = "app";
  ASSERT_EQ(post(app.dump())->status, 200);
  auto got = drain();
  ASSERT_EQ(got.size(), 3u);
  // The text keeps its surrounding spaces; p2p is reported as "dm" and the user id is the open id.
  EXPECT_EQ(got[0].Text, " hello ");
  EXPECT_EQ(got[0].ChatType, "dm");
  EXPECT_EQ(got[0].UserID, "ou_user");
  EXPECT_EQ(got[0].MessageID, "om_e-1");
  EXPECT_EQ(got[1].ChatType, "group");
  // A topic_group chat is reported as "dm", which is why e-4 needed no mention.
  EXPECT_EQ(got[2].ChatType, "dm");
  EXPECT_EQ(got[2].Text, "topic");
}

// With RequireMention off, a plain group message is delivered.
TEST_F(WebhookFixture, GroupWithoutMentionPassesWhenNotRequired) {
  start(false);
  ASSERT_EQ(post(messageEnvelope("e-1", "group", "no mention").dump())->status, 200);
  EXPECT_EQ(drain().size(), 1u);
}

// Without open_id the union id is used, and with only user_id left, that one.
TEST_F(WebhookFixture, UserIdFallsBackToUnionThenUserId) {
  start();
  Json e = messageEnvelope("e-1", "p2p", "x");
  e["event"]["sender"]["sender_id"].erase("open_id");
  ASSERT_EQ(post(e.dump())->status, 200);
  Json e2 = messageEnvelope("e-2", "p2p", "x");
  e2["event"]["sender"]["sender_id"] = {{"user_id", "uid"}};
  ASSERT_EQ(post(e2.dump())->status, 200);
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].UserID, "on_user");
  EXPECT_EQ(got[1].UserID, "uid");
}

// Each press is answered 200, delivered or not. Among these cases only "/approve" or "/deny", one
// space and a digits-only id with a chat id present get through; chat_type "dm" is kept, while an
// odd or absent chat_type becomes "group".
TEST_F(WebhookFixture, CardPresses) {
  start();
  struct Case {
    Json value;
    std::string chat;
    bool delivered;
    std::string chatType;
  };
  const Case cases[] = {
      {{{"command", "/approve 12"}, {"chat_type", "dm"}}, "oc_chat", true, "dm"},
      {{{"command", "/deny 7"}, {"chat_type", "weird"}}, "oc_chat", true, "group"},
      {{{"command", "/approve 12"}}, "oc_chat", true, "group"},
      {{{"command", "/approve 12"}}, "", false, ""},
      {{{"chat_type", "dm"}}, "oc_chat", false, ""},
      {{{"command", "/new"}}, "oc_chat", false, ""},
      {{{"command", "hello"}}, "oc_chat", false, ""},
      {{{"command", "/approve  12"}}, "oc_chat", false, ""},
      {{{"command", "/approve 1a"}}, "oc_chat", false, ""},
  };
  for (const Case& c : cases) {
    auto r = post(cardCallback(c.value, c.chat).dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.value.dump();
    // Drained after every case so one press cannot be counted against the next.
    auto got = drain();
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u) << c.value.dump();
    if (!c.delivered) continue;
    EXPECT_EQ(got[0].ChatType, c.chatType);
    EXPECT_EQ(got[0].UserID, "ou_user");
    EXPECT_EQ(got[0].ChatID, "oc_chat");
    EXPECT_EQ(got[0].MessageID, "om_card");
    EXPECT_EQ(got[0].Text, c.value["command"]);
  }
}

// A mentioned group message, a card press in the same chat and an event fed to handleSDKMessage,
// which bypasses HTTP, must all yield one session key, so a user keeps one session whichever way
// the event arrives.
TEST_F(WebhookFixture, OneUserOneSessionAcrossMessageCardAndEventConnection) {
  start();
  ASSERT_EQ(post(messageEnvelope("e-1", "group", "hi", true).dump())->status, 200);
  ASSERT_EQ(post(cardCallback({{"command", "/approve 3"}, {"chat_type", "group"}}).dump())->status, 200);
  // Only the event object goes to handleSDKMessage; the event id is passed separately.
  Json ws = messageEnvelope("e-ws", "group", "hi", true)["event"];
  adapter->handleSDKMessage("e-ws", ws);
  auto got = drain();
  ASSERT_EQ(got.size(), 3u);
  std::string key = BuildSessionKey(got[0].Session());
  EXPECT_EQ(BuildSessionKey(got[1].Session()), key);
  EXPECT_EQ(BuildSessionKey(got[2].Session()), key);
}

// With a 300 ms read limit and a 1 s idle limit, a raw socket announces a body it never finishes;
// the server must answer another client meanwhile, then reply 400 to the stalled one and close it.
TEST_F(WebhookFixture, HalfRequestIsCutOffWhileOthersAreServed) {
  Options o;
  o.WebhookReadTimeout = 300ms;
  o.WebhookIdleTimeout = 1s;
  start(true, o);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Content-Length announces 100 bytes but only the 5 bytes `{"a":` follow.
  std::string half = "POST /feishu/event HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\":";
  ASSERT_EQ(::send(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
  // Another request is answered meanwhile.
  auto r = post(R"({"type":"url_verification","token":"vtok-123","challenge":"c"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The stalled one is closed by the server at the read limit.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The 20 s receive timeout bounds recv, so a server that never closes ends the loop with n == -1
  // and fails the check below instead of hanging.
  auto started = std::chrono::steady_clock::now();
  char buf[4096];
  ssize_t n;
  std::string got;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  // Answered 400 once the body stopped coming, then closed once idle.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  // Zero means the server closed the connection; -1 would mean the receive timeout fired.
  EXPECT_EQ(n, 0) << "connection not closed by the server";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ::close(fd);
}

// Setting the key before start() makes the adapter expect encrypted bodies; kKey also feeds the
// encryption and signing helpers so both sides agree.
struct EncryptedWebhook : WebhookFixture {
  static constexpr const char* kKey = "enc-key-42";
  void SetUp() override { env->Set(kEncryptKeyEnv, kKey); }

  // Wraps the dumped event as {"encrypt": ...}, encrypted with the same key the adapter reads from
  // the environment.
  static std::string encrypted(const Json& plain) {
    return Json{{"encrypt", EncryptCallback(kKey, plain.dump())}}.dump();
  }
  // Signs timestamp, a fixed nonce, the key and the exact body; age moves the timestamp into the
  // past and key allows signing with the wrong key.
  static httplib::Headers signedHeaders(const std::string& body, std::chrono::seconds age = 0s,
                                        const std::string& key = kKey) {
    auto ts = std::chrono::duration_cast<std::chrono::seconds>(
                  (std::chrono::system_clock::now() - age).time_since_epoch())
                  .count();
    std::string t = std::to_string(ts);
    return {{"X-Lark-Request-Timestamp", t},
            {"X-Lark-Request-Nonce", "n-1"},
            {"X-Lark-Signature", CallbackSignature(t, "n-1", key, body)}};
  }
};

// A correctly signed, encrypted event is decrypted and its text delivered.
TEST_F(EncryptedWebhook, SignedEncryptedEventIsDelivered) {
  start();
  std::string body = encrypted(messageEnvelope("e-1", "p2p", "secret hi"));
  auto r = post(body, signedHeaders(body));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "secret hi");
}

// An encrypted url_verification with no signature headers is still answered, and the challenge
// comes back in plain JSON.
TEST_F(EncryptedWebhook, EncryptedUrlVerificationIsAnswered) {
  start();
  auto r = post(encrypted({{"type", "url_verification"}, {"token", kToken}, {"challenge", "ch"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"challenge\":\"ch\"}\n");
}

// Missing headers, a wrong key and a six-minute-old timestamp each get 403; a correctly signed
// body with a meaningless encrypt value gets 400 instead, and nothing is delivered.
TEST_F(EncryptedWebhook, BadSignaturesAndGarbageAreRefused) {
  start();
  std::string body = encrypted(messageEnvelope("e-1", "p2p", "x"));
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  };
  // Six minutes back; the test expects this to lie outside the accepted timestamp window.
  auto stale = signedHeaders(body, 6min);
  auto wrongKey = signedHeaders(body, 0s, "other-key");
  const Case cases[] = {
      {"missing", {}, 403},
      {"wrong key", wrongKey, 403},
      {"six minutes old", stale, 403},
  };
  for (const Case& c : cases) {
    auto r = post(body, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }
  std::string garbage = R"({"encrypt":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
  auto g = post(garbage, signedHeaders(garbage));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 400);
  EXPECT_TRUE(drain().empty());
}

// Connections held open by anyone who can reach the port (it listens on every interface)
// neither delay a verification nor pile up: beyond the cap the one idle longest gives way.
TEST_F(WebhookFixture, IdleConnectionsNeitherDelayVerificationNorPileUp) {
  start();
  // Opens a loopback connection that sends nothing and stays open until the end of the test.
  auto open = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(open());
  const std::string verification = R"({"type":"url_verification","token":"vtok-123","challenge":"c1"})";
  // The verification must still be answered with 100 silent connections open.
  auto r = post(verification);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"challenge\":\"c1\"}\n");
  // The oldest idle connections were closed to stay within 64.
  int closed = 0;
  // A zero-timeout poll finds readable sockets; a readable one whose recv returns 0 or an error
  // has been closed by the server.
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char b;
      if (::recv(fd, &b, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
  }
  // With a cap of 64, at least 100 − 64 + 1 = 37 must be gone; the extra one makes room for the
  // verification's own connection.
  EXPECT_GE(closed, 100 - 64 + 1);
  for (int fd : idle) ::close(fd);
}

// A body of 2 GiB announced and sent by anyone who reaches the port is cut at the body
// limit and answered, without the process holding more than that.
TEST_F(WebhookFixture, EndlessBodyIsAnsweredWithinBoundedMemory) {
  start();
  // Reads a /proc/self/status field such as "VmRSS:", whose value is in kB; 0 when the field is
  // absent.
  auto kib = [](std::string_view field) -> size_t {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
    }
    return 0;
  };
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM counts from here
  const size_t before = kib("VmRSS:");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Announces a body of 2147483648 bytes, i.e. 2 GiB.
  const std::string head = "POST /feishu/event HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 2147483648\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // 1 MiB per send.
  const std::string filler(1 << 20, 'x');
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  size_t sent = 0;
  // Reads whenever the server has sent something and otherwise sends filler without blocking,
  // stopping at the end of the response headers, at a peer close or after 60 s.
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p[1] = {{fd, POLLIN | POLLOUT, 0}};
    if (::poll(p, 1, 100) <= 0) continue;
    if (p[0].revents & POLLIN) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    } else if ((p[0].revents & POLLOUT) && sent < (size_t{2} << 30)) {
      const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  // The 400 arrives long before 2 GiB could be sent, so the body was cut at the limit.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  const size_t peak = kib("VmHWM:");
  // Peak growth since the reset must stay under 64 × 1024 kB = 64 MiB; min clamps the difference
  // to zero if the peak is below the starting RSS.
  EXPECT_LT(peak - std::min(peak, before), 64u * 1024) << "sent " << sent;
}

}  // namespace
}  // namespace tarnwick::bot::feishu
