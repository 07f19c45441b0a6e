// The event connection against the fake peer (tests/bot/peers/feishu_peer.mjs), which
// speaks the platform's protobuf frames through protobufjs.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "bot/feishu/adapter.h"
#include "support/build_paths.h"
#include "support/env_override.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/scripted_server.h"
#include "support/secret_pieces.h"
#include "support/temp_tree.h"
#include "support/tls_front.h"
#include "support/ws_peer.h"

namespace tarnwick::bot::feishu {
namespace {

using Json = nlohmann::json;
using testsupport::JsonResponse;
using testsupport::RecordedRequest;
using testsupport::WsPeer;
using namespace std::chrono_literals;

// App secret placed in the environment for every fixture test. Tests later compare it with the
// endpoint request body and search for pieces of it in log fields.
constexpr const char* kSecret = "ws-app-secret-77hq";

// Builds a receive-message event whose ids carry surrounding spaces, so tests can check trimming:
// " ou_1 " must arrive as "ou_1", and " om_e-split " as "om_e-split". The message id is derived
// from eventID. The content is a JSON object encoded as a string. A senderType of "app" gives the
// bot-sender case.
Json messageEvent(const std::string& eventID, const std::string& text, const std::string& senderType = "user") {
  return Json{{"schema", "2.0"},
              {"header", {{"event_id", eventID}, {"event_type", "im.message.receive_v1"}, {"token", "t"}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", " ou_1 "}}}, {"sender_type", senderType}}},
                {"message",
                 {{"message_id", " om_" + eventID + " "},
                  {"chat_id", " oc_1 "},
                  {"chat_type", "p2p"},
                  {"message_type", "text"},
                  {"content", Json{{"text", text}}.dump()}}}}}};
}

// Polls every 2 ms of real time for up to 20 s. It counts every record whose message equals msg
// exactly, so count n waits for the n-th occurrence, not for a new one.
bool waitLog(const testsupport::LogCapture& logs, const std::string& msg, size_t count = 1) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t n = 0;
    for (auto& r : logs.Records()) n += r.message == msg;
    if (n >= count) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Each test gets the secret in its environment, a debug-level log capture and a fake clock shared
// with the adapter. It also gets a scripted platform whose endpoint route hands out wsURL and
// clientConfig as they stand at the time of the call.
struct EventConnFixture : ::testing::Test {
  testsupport::EnvOverride env{{"FEISHU_BOT_APP_SECRET", kSecret}};
  testsupport::LogCapture logs{base::log::Level::kDebug};
  std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
  WsPeer peer{TW_FEISHU_PEER};
  // Returned as ClientConfig in every endpoint answer. Tests edit fields before start(), such as
  // PingInterval 10 or ReconnectCount 2.
  Json clientConfig{{"PingInterval", 1000}, {"ReconnectCount", -1}, {"ReconnectInterval", 5}, {"ReconnectNonce", 0}};
  // The number of endpoint calls still to refuse, and the code to refuse them with. They are
  // atomic because the route handler reads them on server threads while the test body writes them.
  std::atomic<int> refuseNext{0};
  std::atomic<int64_t> refuseCode{0};
  std::string wsURL;
  // After what its route uses, so it joins its threads before those go.
  testsupport::ScriptedServer platform;
  std::shared_ptr<FeishuAdapter> adapter;

  void SetUp() override {
    // The acks and pings in the tests are expected to carry service 33, the service_id in this
    // query.
    wsURL = "ws://127.0.0.1:" + std::to_string(peer.Port()) + "/ws?device_id=d&service_id=33";
    // Each refused call uses up one of refuseNext. Once it is zero, every call gets the peer's URL
    // and the current clientConfig.
    platform.Route("POST", "/callback/ws/endpoint", [this](const RecordedRequest&) {
      if (refuseNext > 0) {
        --refuseNext;
        return JsonResponse(Json{{"code", refuseCode.load()}, {"msg", "refused"}}.dump());
      }
      return JsonResponse(
          Json{{"code", 0}, {"msg", "ok"}, {"data", {{"URL", wsURL}, {"ClientConfig", clientConfig}}}}.dump());
    });
  }
  void TearDown() override {
    // Stops the adapter before the members it uses are destroyed. The result is ignored because
    // some tests have already stopped it.
    if (adapter) (void)adapter->Stop();
  }
  // Points the adapter at the scripted platform and the shared fake clock. Options come by value
  // so a caller can set others first, such as WSCAFile.
  void start(std::string mode = "websocket", Options o = {}) {
    config::FeishuBotConfig cfg;
    cfg.AppID = "cli_ws";
    cfg.Mode = std::move(mode);
    o.OpenBaseURL = platform.BaseURL();
    o.HTTP = platform::NewHttpClient();
    o.Clock = clock;
    adapter = FeishuAdapter::New(cfg, Logger::ForPlatform("feishu"), o);
    ASSERT_TRUE(adapter->Start({}).has_value());
  }
  /// After the n-th drop: waits until the client sleeps before dialling again (its pinger
  /// has ended by the time it logs the reconnection) and moves the clock by d.
  void passReconnectWait(size_t n, std::chrono::milliseconds d) {
    ASSERT_TRUE(waitLog(logs, "feishu sdk websocket reconnecting", n));
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(d);
  }
  // Counts the upgrade events the peer recorded, one per WebSocket handshake it accepted.
  size_t upgrades() {
    size_t n = 0;
    for (auto& e : peer.Events()) n += e.value("event", "") == "upgrade";
    return n;
  }
  // Counts address fetches. Each one sends the app id and secret in its body.
  size_t endpointCalls() {
    size_t n = 0;
    for (auto& r : platform.Requests()) n += r.Path() == "/callback/ws/endpoint";
    return n;
  }
  // Asks the peer to cut payload into the given number of frames and send them in the listed piece
  // order. An empty order leaves the choice to the peer. Type "card" gives a card callback instead
  // of an event.
  void sendEvent(const std::string& messageID, const std::string& payload, int pieces = 1,
                 std::vector<int> order = {}, std::string type = "event") {
    Json cmd{{"op", "event"}, {"message_id", messageID}, {"payload", payload}, {"pieces", pieces}, {"type", type}};
    if (!order.empty()) cmd["order"] = order;
    peer.Run(cmd);
  }
  /// The acknowledgement of a message id, or null after the bound.
  Json ack(const std::string& messageID) {
    // Only a frame with a biz_rt header counts, so frames carrying the same message id but no
    // biz_rt are passed over.
    auto e = peer.WaitEvent("frame", [&](const Json& f) {
      return f["decoded"].is_object() && f["decoded"]["headers"].value("message_id", "") == messageID &&
             f["decoded"]["headers"].contains("biz_rt");
    });
    return e.is_null() ? e : e["decoded"];
  }
  /// Sends a whole marker event and waits for its acknowledgement, so that everything
  /// sent before it has been handled.
  void marker(const std::string& id) {
    // The marker's ack means the client has handled everything the peer sent before it, so drain()
    // afterwards sees the final state.
    sendEvent(id, messageEvent(id, "marker " + id).dump());
    ASSERT_FALSE(ack(id).is_null()) << "no ack for " << id;
  }
  std::vector<InboundMessage> drain() {
    std::vector<InboundMessage> out;
    // TryRecv does not block, so only messages already queued are taken.
    auto ch = adapter->Messages();
    while (auto m = ch.TryRecv()) out.push_back(std::move(*m));
    return out;
  }
  static std::vector<std::string> texts(const std::vector<InboundMessage>& ms) {
    std::vector<std::string> out;
    for (auto& m : ms) out.push_back(m.Text);
    return out;
  }
};

TEST_F(EventConnFixture, SplitEventsArriveWholeAndAreAcknowledged) {
  start();
  ASSERT_FALSE(peer.WaitEvent("upgrade").is_null());
  std::string big = messageEvent("e-split", std::string(3000, 'x') + "end").dump();
  // Three pieces arrive in the order 2, 0, 1. The event is only delivered once all are in, and it
  // is rebuilt in index order.
  sendEvent("m-split", big, 3, {2, 0, 1});
  Json a = ack("m-split");
  ASSERT_FALSE(a.is_null());
  EXPECT_EQ(a["payload"], R"({"code":200})");
  EXPECT_EQ(a["service"], 33);
  EXPECT_EQ(a["method"], 1);
  EXPECT_EQ(a["headers"]["type"], "event");
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, std::string(3000, 'x') + "end");
  EXPECT_EQ(got[0].ChatID, "oc_1");
  EXPECT_EQ(got[0].UserID, "ou_1");
  EXPECT_EQ(got[0].MessageID, "om_e-split");
  // A p2p chat type is reported as "dm". The ids have lost their padding spaces.
  EXPECT_EQ(got[0].ChatType, "dm");
  // The endpoint request carries the credentials and the locale header.
  auto req = platform.Requests().at(0);
  EXPECT_EQ(req.Header("locale"), "zh");
  EXPECT_EQ(Json::parse(req.body), (Json{{"AppID", "cli_ws"}, {"AppSecret", kSecret}}));
}

TEST_F(EventConnFixture, DuplicatesBotsCardsAndBadFramesAreDroppedWhileTheConnectionStays) {
  start();
  ASSERT_FALSE(peer.WaitEvent("upgrade").is_null());
  // Same event id e-dup under a different message id. Only "first" is expected, so duplicates are
  // recognised by event id.
  sendEvent("m-1", messageEvent("e-dup", "first").dump());
  sendEvent("m-2", messageEvent("e-dup", "again").dump());
  sendEvent("m-3", messageEvent("e-bot", "from a bot", "app").dump());
  // A card callback is acknowledged, as checked below, but yields no message.
  sendEvent("m-card", R"({"action":{"value":{"command":"/approve 1"}}})", 1, {}, "card");
  peer.SendBinary("\x0b\xff\xff");  // does not decode
  // Two frames whose sum and seq headers do not fit a valid split. Neither produces a message.
  peer.Run({{"op", "frame"}, {"method", 1}, {"headers", {{"type", "event"}, {"message_id", "m-sum"}, {"sum", "65"}, {"seq", "0"}}}, {"payload", "{}"}});
  peer.Run({{"op", "frame"}, {"method", 1}, {"headers", {{"type", "event"}, {"message_id", "m-seq"}, {"sum", "2"}, {"seq", "2"}}}, {"payload", "{}"}});
  // Three pieces of 1.5 MiB add up to more than 4 MiB.
  sendEvent("m-huge", messageEvent("e-huge", std::string(4'700'000, 'h')).dump(), 3);
  marker("m-last");
  EXPECT_FALSE(ack("m-card").is_null());
  // Only "first" and the marker get through. The app sender, the card, the bad frames and the
  // oversized event give nothing.
  EXPECT_EQ(texts(drain()), (std::vector<std::string>{"first", "marker m-last"}));
  // One upgrade means none of the bad inputs ended the connection.
  EXPECT_EQ(upgrades(), 1u);
  EXPECT_TRUE(waitLog(logs, "feishu sdk websocket error", 4));
}

TEST_F(EventConnFixture, OversizedFrameEndsTheConnectionAndANewOneFollows) {
  start();
  ASSERT_FALSE(peer.WaitEvent("upgrade").is_null());
  // (4 << 20) + 10 is 4,194,314 bytes, ten over 4 MiB. The client drops the connection rather than
  // read it.
  peer.Run({{"op", "big"}, {"size", (4 << 20) + 10}});
  passReconnectWait(1, 1s);
  ASSERT_TRUE(peer.WaitCount("upgrade", 2));
  ASSERT_TRUE(waitLog(logs, "feishu sdk websocket reconnected"));
  // Among log lines starting "feishu sdk websocket re", exactly one reconnecting comes before one
  // reconnected.
  std::vector<std::string> order;
  for (auto& r : logs.Records()) {
    if (r.message.starts_with("feishu sdk websocket re")) order.push_back(r.message);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"feishu sdk websocket reconnecting", "feishu sdk websocket reconnected"}));
  marker("m-after");
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(EventConnFixture, UnfinishedPiecesExpireAfterTenSeconds) {
  start();
  ASSERT_FALSE(peer.WaitEvent("upgrade").is_null());
  std::string payload = messageEvent("e-late", "late").dump();
  // Only piece 0 of 2 is sent. The marker after it makes sure that piece is buffered before the
  // clock moves.
  peer.Run({{"op", "event"}, {"message_id", "m-late"}, {"payload", payload}, {"pieces", 2}, {"order", {0}}});
  marker("m-a");
  // Ten seconds of fake time go by with piece 1 still missing. When piece 1 comes afterwards,
  // nothing is delivered for e-late.
  clock->Advance(10s);
  peer.Run({{"op", "event"}, {"message_id", "m-late"}, {"payload", payload}, {"pieces", 2}, {"order", {1}}});
  marker("m-b");
  EXPECT_EQ(texts(drain()), (std::vector<std::string>{"marker m-a", "marker m-b"}));
}

TEST_F(EventConnFixture, DropBetweenPiecesDeliversNothingOfThatEvent) {
  start();
  ASSERT_FALSE(peer.WaitEvent("upgrade").is_null());
  std::string payload = messageEvent("e-cut", "cut").dump();
  peer.Run({{"op", "event"}, {"message_id", "m-cut"}, {"payload", payload}, {"pieces", 2}, {"order", {0}}});
  marker("m-a");
  // The buffered piece 0 belongs to the dropped connection. Piece 1 sent on the new connection
  // completes nothing.
  peer.Drop();
  passReconnectWait(1, 1s);
  ASSERT_TRUE(peer.WaitCount("upgrade", 2));
  peer.Run({{"op", "event"}, {"message_id", "m-cut"}, {"payload", payload}, {"pieces", 2}, {"order", {1}}});
  marker("m-b");
  EXPECT_EQ(texts(drain()), (std::vector<std::string>{"marker m-a", "marker m-b"}));
}

TEST_F(EventConnFixture, PingsFollowTheIntervalAndAPongChangesIt) {
  // Set to 10 seconds, the first ping needs 10 s of fake time after the pinger starts sleeping.
  clientConfig["PingInterval"] = 10;
  start();
  ASSERT_FALSE(peer.WaitEvent("upgrade").is_null());
  auto isPing = [](const Json& f) { return f["decoded"].is_object() && f["decoded"]["headers"].value("type", "") == "ping"; };
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(10s);
  Json ping = peer.WaitEvent("frame", isPing);
  ASSERT_FALSE(ping.is_null());
  EXPECT_EQ(ping["decoded"]["service"], 33);
  // Pings go out as method 0, while acks use method 1, with SeqID and LogID of 0.
  EXPECT_EQ(ping["decoded"]["method"], 0);
  EXPECT_EQ(ping["decoded"]["SeqID"], 0);
  EXPECT_EQ(ping["decoded"]["LogID"], 0);
  // The pong brings a new PingInterval of 3. The marker after it makes sure the pong is handled
  // before the clock moves.
  peer.Run({{"op", "pong"}, {"config", {{"PingInterval", 3}, {"ReconnectCount", -1}, {"ReconnectInterval", 5}, {"ReconnectNonce", 0}}}});
  marker("m-b");
  size_t before = 0;
  for (auto& e : peer.Events()) before += e.value("event", "") == "frame" && isPing(e);
  EXPECT_EQ(before, 1u);
  // With the interval from the pong, 3 s of fake time is enough for a second ping.
  clock->Advance(3s);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  size_t pings = 0;
  while (pings < 2 && std::chrono::steady_clock::now() < deadline) {
    pings = 0;
    for (auto& e : peer.Events()) pings += e.value("event", "") == "frame" && isPing(e);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(pings, 2u);
}

TEST_F(EventConnFixture, StopDisconnectsWithoutReconnecting) {
  start();
  ASSERT_FALSE(peer.WaitEvent("upgrade").is_null());
  // A second Stop also succeeds. Closing leaves a single endpoint call and a single upgrade, so no
  // reconnection followed.
  ASSERT_TRUE(adapter->Stop().has_value());
  ASSERT_TRUE(adapter->Stop().has_value());
  EXPECT_FALSE(peer.WaitEvent("closed").is_null());
  EXPECT_EQ(endpointCalls(), 1u);
  EXPECT_EQ(upgrades(), 1u);
}

TEST_F(EventConnFixture, RefusedCredentialsStopWithoutRetrying) {
  // Five refusals are queued, yet only one endpoint call is made. Code 514 ends the client instead
  // of starting retries.
  refuseNext = 5;
  refuseCode = 514;
  start();
  ASSERT_TRUE(waitLog(logs, "feishu sdk websocket stopped"));
  EXPECT_TRUE(waitLog(logs, "feishu sdk websocket error"));
  EXPECT_EQ(endpointCalls(), 1u);
  for (auto& r : logs.Records()) {
    for (auto& f : r.fields) {
      // The search covers the secret and the query part of the URL, "?device_id=d&service_id=33".
      // An empty result means no piece of either appeared in any field.
      EXPECT_EQ(testsupport::SecretPieceIn(f.value, {kSecret, wsURL.substr(wsURL.find('?'))}), "") << f.value;
    }
  }
}

TEST_F(EventConnFixture, RetryLaterIsRetried) {
  refuseNext = 1;
  // Refused once with this code. The client then sleeps on the fake clock, and after 120 s of fake
  // time it makes a second endpoint call that succeeds.
  refuseCode = 1000040343;
  start();
  ASSERT_TRUE(platform.WaitForRequests(1, 20s));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(120s);
  ASSERT_FALSE(peer.WaitEvent("upgrade").is_null());
  EXPECT_EQ(endpointCalls(), 2u);
  EXPECT_TRUE(waitLog(logs, "feishu sdk websocket connected"));
}

TEST_F(EventConnFixture, ReconnectionStopsWhenTheTriesRunOut) {
  // With two tries allowed, the endpoint is called three times in all, once for the first
  // connection and twice after the drop. Then the client logs stopped.
  clientConfig["ReconnectCount"] = 2;
  start();
  ASSERT_FALSE(peer.WaitEvent("upgrade").is_null());
  refuseCode = 1000040343;
  refuseNext = 100;
  peer.Drop();
  passReconnectWait(1, 1s);
  ASSERT_TRUE(platform.WaitForRequests(2, 20s));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // The second refused try waits on the fake clock, and 5 s (the ReconnectInterval) is enough to
  // release it.
  clock->Advance(5s);
  ASSERT_TRUE(waitLog(logs, "feishu sdk websocket stopped"));
  EXPECT_EQ(endpointCalls(), 3u);
  EXPECT_EQ(upgrades(), 1u);
}

// A platform that asks for no jitter and drops every connection at once: each new dial
// (which sends the app secret) waits 1 s, then 2, 4 and the interval of 8, and a
// connection that held for a whole interval starts the floor over.
TEST_F(EventConnFixture, APeerThatDropsAtOnceIsDialledNoFasterThanTheFloor) {
  clientConfig["ReconnectInterval"] = 8;
  start();
  ASSERT_TRUE(peer.WaitCount("upgrade", 1));
  ASSERT_TRUE(waitLog(logs, "feishu sdk websocket connected"));
  size_t drops = 0;
  // Advancing to 1 ms short of the wait makes the client look at the clock again and keep sleeping
  // with no new endpoint call. The last millisecond releases the dial. Rechecks is read before the
  // advance so WaitForRecheck waits for a new recheck.
  auto dropAndExpectWait = [&](std::chrono::milliseconds wait) {
    peer.Drop();
    ++drops;
    ASSERT_TRUE(waitLog(logs, "feishu sdk websocket reconnecting", drops));
    ASSERT_TRUE(clock->WaitForSleepers(1));
    const long seen = clock->Rechecks();
    clock->Advance(wait - 1ms);
    // The wait looked at the clock again and goes on: no dial yet.
    ASSERT_TRUE(clock->WaitForRecheck(seen)) << "no wait after drop " << drops;
    EXPECT_EQ(endpointCalls(), drops) << "dialled early after drop " << drops;
    clock->Advance(1ms);
    ASSERT_TRUE(peer.WaitCount("upgrade", drops + 1)) << "no dial after drop " << drops;
    ASSERT_TRUE(waitLog(logs, "feishu sdk websocket reconnected", drops));
    EXPECT_EQ(endpointCalls(), drops + 1);
  };
  // The wait doubles from 1 s and stays at the interval of 8 s.
  for (auto wait : {1s, 2s, 4s, 8s, 8s}) {
    dropAndExpectWait(wait);
    // An ASSERT inside the lambda only returns from the lambda, so the test checks for a fatal
    // failure itself.
    if (HasFatalFailure()) return;
  }
  // Holding the connection for a whole interval of 8 s starts the floor over at 1 s, then 2 s.
  clock->Advance(8s);
  dropAndExpectWait(1s);
  if (HasFatalFailure()) return;
  dropAndExpectWait(2s);
}

TEST(ReconnectFloor, DoublesFromOneSecondToTheIntervalAndNeverUndercutsTheSchedule) {
  using ms = std::chrono::milliseconds;
  struct Case {
    ms scheduled, interval, want;
  };
  ReconnectFloor f;
  // Rows are consecutive calls on the same floor. With interval 8000 it gives 1000, 2000, 4000,
  // 8000, then 8000 again. A scheduled 500 is below the 4000 floor and loses, while a scheduled
  // 30000 is returned as it is. Reset brings the next call back to 1000.
  const Case steps[] = {
      {0ms, 8000ms, 1000ms}, {0ms, 8000ms, 2000ms},    {500ms, 8000ms, 4000ms},
      {0ms, 8000ms, 8000ms}, {0ms, 8000ms, 8000ms},    {30000ms, 8000ms, 30000ms},
      {0ms, 0ms, 8000ms},    {0ms, 0ms, 1000ms},       {0ms, 3000ms, 1000ms},
      {0ms, 3000ms, 2000ms}, {0ms, 3000ms, 3000ms},    {0ms, 3000ms, 3000ms},
  };
  int i = 0;
  for (const Case& c : steps) EXPECT_EQ(f.Next(c.scheduled, c.interval), c.want) << "step " << i++;
  f.Reset();
  EXPECT_EQ(f.Next(0ms, 8000ms), 1000ms);
}

TEST_F(EventConnFixture, CapitalisedWebhookModeSelectsTheEventConnection) {
  // A Mode of "Webhook" still leads to a WebSocket handshake with the peer.
  start("Webhook");
  EXPECT_FALSE(peer.WaitEvent("upgrade").is_null());
}

TEST_F(EventConnFixture, TlsTrustedThroughTheCAOptionOnly) {
  tarnwick::testing::TempTree tree;
  std::string cert = tree.path("cert.pem"), key = tree.path("key.pem");
  // A self-signed certificate for localhost, valid one day. TlsFront ends TLS with it and forwards
  // to the peer's port.
  auto made = testsupport::RunToEnd("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                                cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
                                                "subjectAltName=DNS:localhost"});
  ASSERT_TRUE(made.Success());
  testsupport::TlsFront front(cert, key, peer.Port());
  wsURL = "wss://localhost:" + std::to_string(front.Port()) + "/ws?service_id=33";
  refuseCode = 0;
  Options o;
  // The certificate file is given as the CA, so the wss dial verifies against it.
  o.WSCAFile = cert;
  start("ws", o);
  ASSERT_FALSE(peer.WaitEvent("upgrade").is_null());
  marker("m-tls");
  EXPECT_EQ(drain().size(), 1u);
  (void)adapter->Stop();

  // Without the CA the dial fails and is retried on the schedule.
  testsupport::LogCapture fresh;
  // The first adapter is stopped and replaced. This one has no CA, so its handshake fails. The
  // fresh capture lets the search find that error among the second adapter's logs.
  start("ws");
  ASSERT_TRUE(waitLog(fresh, "feishu sdk websocket error"));
  bool verifyFailed = false;
  for (auto& r : fresh.Records()) {
    for (auto& f : r.fields) verifyFailed |= f.value.find("certificate verify failed") != std::string::npos;
  }
  EXPECT_TRUE(verifyFailed);
  // Still one upgrade, so the failed dial never reached the peer.
  EXPECT_EQ(upgrades(), 1u);
}

TEST(FeishuDomain, LarkSelectsLarkAddresses) {
  struct Case {
    std::string domain;
    std::string_view open, accounts;
  };
  // The domain is trimmed and matched without regard to case. Empty and "larksuite" both select
  // the Feishu addresses.
  const Case cases[] = {{" LARK ", kLarkOpenURL, kLarkAccountsURL},
                        {"lark", kLarkOpenURL, kLarkAccountsURL},
                        {"feishu", kFeishuOpenURL, kFeishuAccountsURL},
                        {"", kFeishuOpenURL, kFeishuAccountsURL},
                        {"larksuite", kFeishuOpenURL, kFeishuAccountsURL}};
  for (const Case& c : cases) {
    config::FeishuBotConfig cfg;
    cfg.Domain = c.domain;
    auto a = FeishuAdapter::New(cfg, Logger::ForPlatform("feishu"));
    EXPECT_EQ(a->OpenBaseURL(), c.open) << c.domain;
    EXPECT_EQ(a->AccountsBaseURL(), c.accounts) << c.domain;
  }
}

TEST(FeishuSeen, EmptiedAtTheTenThousandAndFirstId) {
  auto a = FeishuAdapter::New({}, Logger::ForPlatform("feishu"));
  // Empty ids are never reported as seen, and they are not counted toward the 10,000.
  EXPECT_FALSE(a->markSeen(""));
  EXPECT_FALSE(a->markSeen(""));
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(a->markSeen("id-" + std::to_string(i)));
  EXPECT_EQ(a->seenCount(), 10000u);
  // At 10,000 ids the set is still full, so id-0 is reported as seen.
  EXPECT_TRUE(a->markSeen("id-0"));
  // The 10,001st distinct id empties the set and is then stored alone, so the count becomes 1 and
  // id-0 is new again.
  EXPECT_FALSE(a->markSeen("id-new"));
  EXPECT_EQ(a->seenCount(), 1u);
  EXPECT_TRUE(a->markSeen("id-new"));
  EXPECT_FALSE(a->markSeen("id-0"));
}

TEST(FeishuStop, NeverStartedReturnsAtOnce) {
  auto a = FeishuAdapter::New({}, Logger::ForPlatform("feishu"));
  EXPECT_TRUE(a->Stop().has_value());
}

TEST(FeishuWebSocketConfig, MissingSecretIsLoggedAndNothingConnects) {
  testsupport::EnvOverride env{{"FEISHU_BOT_APP_SECRET", std::nullopt}};
  testsupport::LogCapture logs;
  config::FeishuBotConfig cfg;
  cfg.AppID = "cli_ws";
  cfg.Mode = "ws";
  auto a = FeishuAdapter::New(cfg, Logger::ForPlatform("feishu"));
  // Start succeeds even without the secret. The problem is only reported in a log, and no endpoint
  // is configured here to call.
  ASSERT_TRUE(a->Start({}).has_value());
  ASSERT_TRUE(waitLog(logs, "feishu websocket config error"));
  (void)a->Stop();
}

}  // namespace
}  // namespace tarnwick::bot::feishu
