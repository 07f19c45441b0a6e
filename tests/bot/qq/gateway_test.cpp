// The gateway connection against the websocket peer: handshake, heartbeats on the fake
// clock, dead and broken connections, reconnects, Stop, TLS, and a reply end to end.
#include <gtest/gtest.h>

#include "base/json.h"
#include "bot/qq/qq_fixture.h"
#include "support/build_paths.h"
#include "support/netns.h"
#include "support/secret_pieces.h"
#include "support/temp_tree.h"
#include "support/tls_front.h"
#include "support/ws_peer.h"

namespace tarnwick::bot::qq::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::WsPeer;
using Json = WsPeer::Json;

// Compared as exact text against the adapter's frame, so its key order and spacing must match. The
// token is the one the fixture's token endpoint hands out.
constexpr const char* kIdentify =
    R"({"op":2,"d":{"token":"QQBot tok","intents":100668931,"shard":[0,1],)"
    R"("properties":{"$os":"linux","$browser":"tarnwick","$device":"tarnwick-bot"}}})";
// Sequence 1, carrying the session id sess-1.
constexpr const char* kReady = R"({"op":0,"s":1,"t":"READY","d":{"session_id":"sess-1"}})";

// A hello (op 10) with the given heartbeat interval in milliseconds.
std::string hello(int intervalMs) {
  return R"({"op":10,"d":{"heartbeat_interval":)" + std::to_string(intervalMs) + "}}";
}
// A C2C message dispatch with sequence s, author u-1 and text hi.
std::string c2c(const std::string& id, int64_t s) {
  return R"({"op":0,"s":)" + std::to_string(s) + R"(,"t":"C2C_MESSAGE_CREATE","d":{"id":")" + id +
         R"(","content":"hi","author":{"id":"u-1","username":"ann"}}})";
}

class QQGateway : public QQTest {
 protected:
  // Runs before peer_ and the fixture's members are destroyed, so the adapter is stopped and
  // released while what it talks to still exists.
  ~QQGateway() override {
    if (adapter_) adapter_->Stop();
    adapter_.reset();
  }

  // With no base given, the API base is the local peer over plain http. caFile is passed through
  // for the TLS test.
  QQAdapter& start(const std::string& apiBase = "", const std::string& caFile = "") {
    adapter_ = Make(apiBase.empty() ? "http://127.0.0.1:" + std::to_string(peer_.Port()) : apiBase,
                    caFile);
    EXPECT_TRUE(adapter_->Start(base::Context::Background()));
    return *adapter_;
  }
  // n adds one for each event of this kind that also passes pred, when pred is set.
  size_t count(const std::string& kind, const std::function<bool(const Json&)>& pred = {}) {
    size_t n = 0;
    for (const auto& e : peer_.Events()) n += e.value("event", "") == kind && (!pred || pred(e));
    return n;
  }
  // Waits for the n-th text frame equal to data.
  bool waitFrame(const std::string& data, size_t n = 1) {
    auto is = [&](const Json& e) {
      return e.value("type", "") == "text" && e.value("data", "") == data;
    };
    for (;;) {
      // Each pass recounts from a fresh snapshot, so a matching frame that arrives between passes
      // is still found.
      size_t seen = 0, frames = 0;
      for (const auto& e : peer_.Events()) {
        bool frame = e.value("event", "") == "frame";
        frames += frame;
        seen += frame && is(e);
      }
      if (seen >= n) return true;
      // Wait for one more frame of any kind than this snapshot holds, then look again.
      if (!peer_.WaitCount("frame", frames + 1)) return false;
    }
  }
  // Heartbeats are matched by their op 1 prefix, so any sequence value counts.
  std::vector<std::string> heartbeats() {
    std::vector<std::string> out;
    for (const auto& e : peer_.Events()) {
      std::string d = e.value("data", "");
      if (e.value("event", "") == "frame" && d.starts_with(R"({"op":1,)")) out.push_back(d);
    }
    return out;
  }
  // The n-th connection: the hello with this interval, the identify, the ready payload.
  void handshake(size_t n, int intervalMs, const std::string& second = kReady) {
    // Waiting for the n-th upgrade makes the hello go to the n-th connection rather than an
    // earlier one.
    ASSERT_TRUE(peer_.WaitCount("upgrade", n));
    peer_.SendText(hello(intervalMs));
    ASSERT_TRUE(waitFrame(kIdentify, n));
    peer_.SendText(second);
    // gateway connected is logged once per finished handshake, so n of them means this connection
    // is up.
    ASSERT_TRUE(logs_.Wait("gateway connected", n));
  }
  // After the n-th failure: the pause is running; a new dial comes only at its end.
  void expectRetryAfterPause(size_t n) {
    ASSERT_TRUE(logs_.Wait("gateway connection failed", n));
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    // Waiting past the recheck count taken before the advance ensures the sleeper has looked at
    // the new time before the upgrades are counted.
    long rechecks = clock_->Rechecks();
    clock_->Advance(4900ms);
    ASSERT_TRUE(clock_->WaitForRecheck(rechecks));
    // 4.9 s of the 5 s pause has passed, so there are still only n dials.
    EXPECT_EQ(count("upgrade"), n);
    // The last 100 ms ends the pause and the next dial follows.
    clock_->Advance(100ms);
    EXPECT_TRUE(peer_.WaitCount("upgrade", n + 1));
  }

  WsPeer peer_{TW_QQ_PEER};
  std::shared_ptr<QQAdapter> adapter_;
};

TEST_F(QQGateway, IdentifiesAndBeatsWithTheLastSequenceNumber) {
  auto& a = start();
  handshake(1, 200);
  auto upgrade = peer_.WaitEvent("upgrade");
  std::string url = "ws://127.0.0.1:" + std::to_string(peer_.Port()) + "/websocket";
  EXPECT_EQ(upgrade["path"], "/websocket");
  EXPECT_EQ(upgrade["headers"]["authorization"], "QQBot tok");
  EXPECT_EQ(upgrade["headers"]["origin"], url);
  // The ready payload carried s 1.
  EXPECT_EQ(a.Seq(), 1);
  EXPECT_EQ(a.SessionID(), "sess-1");

  // The ready payload's number is not the heartbeat's: it stays 0 until the next payload.
  clock_->Advance(100ms);
  // Two 100 ms steps make one 200 ms interval, so the first beat comes only after the second step.
  clock_->Advance(100ms);
  ASSERT_TRUE(waitFrame(R"({"op":1,"d":0})"));
  // op 11 acknowledges the beat, so the connection does not count it as unanswered.
  peer_.SendText(R"({"op":11})");
  clock_->Advance(200ms);
  ASSERT_TRUE(waitFrame(R"({"op":1,"d":0})", 2));
  // The dispatch with s 5 moves the heartbeat value to 5.
  peer_.SendText(c2c("m-1", 5));
  ASSERT_TRUE(NextMessage(a));
  for (int i = 0; i < 4; ++i) {
    clock_->Advance(200ms);
    ASSERT_TRUE(waitFrame(R"({"op":1,"d":5})", i + 1));
    peer_.SendText(R"({"op":11})");
  }
  // One beat per interval, none early: after six intervals, six beats.
  peer_.Ping();
  // Six beats: one at the first interval, one after the ack, and four in the loop.
  EXPECT_EQ(heartbeats().size(), 6u);
  EXPECT_EQ(a.Seq(), 5);
  EXPECT_EQ(logs_.Count("gateway connection failed"), 0u);
}

// A second payload other than READY still completes the handshake. Its message is not delivered,
// the session id stays empty, and the next message arrives normally.
TEST_F(QQGateway, SecondPayloadOtherThanReadyIsPassedOver) {
  auto& a = start();
  handshake(1, 1000,
            R"({"op":0,"s":3,"t":"AT_MESSAGE_CREATE","d":{"id":"early","channel_id":"c"}})");
  peer_.SendText(c2c("later", 4));
  auto got = NextMessage(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MessageID, "later");
  EXPECT_EQ(a.SessionID(), "");
  EXPECT_EQ(logs_.Count("gateway connection failed"), 0u);
}

TEST_F(QQGateway, ReconnectRequestDialsAgainAtOnceAndRedeliveriesRunOnce) {
  auto& a = start();
  handshake(1, 1000);
  peer_.SendText(c2c("dup", 2));
  peer_.SendText(R"({"op":7})");
  // The second handshake needs no clock advance, so no retry pause ran after op 7.
  handshake(2, 1000);
  // The redelivered dup is dropped because the seen ids outlive the reconnect.
  peer_.SendText(c2c("dup", 3));
  peer_.SendText(c2c("fresh", 4));
  auto first = NextMessage(a);
  auto second = NextMessage(a);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->MessageID, "dup");
  EXPECT_EQ(second->MessageID, "fresh");
  EXPECT_EQ(logs_.Count("gateway requested reconnect"), 1u);
  EXPECT_EQ(logs_.Count("gateway connection failed"), 0u);
  EXPECT_EQ(TokenRequests(), 1);  // the cached token identifies the new connection
}

TEST_F(QQGateway, BadHellosFailTheAttemptAndRetryAfterFiveSeconds) {
  // Each bad first frame fails the attempt with its own error prefix: a non-hello op, an interval
  // that is zero, absent or negative, and text that is not JSON. For the last, the parser's
  // message follows the prefix.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"op":0,"s":1,"t":"READY","d":{}})", "expected op=10 hello, got op=0"},
      {R"({"op":10,"d":{"heartbeat_interval":0}})", "invalid heartbeat interval"},
      {R"({"op":10,"d":{}})", "invalid heartbeat interval"},
      {R"({"op":10,"d":{"heartbeat_interval":-5}})", "invalid heartbeat interval"},
      {"not json", "read hello: "},
  };
  start();
  size_t n = 0;
  for (const auto& [frame, err] : cases) {
    SCOPED_TRACE(frame);
    // Every case fails its connection, so n counts both dials and failures.
    ++n;
    ASSERT_TRUE(peer_.WaitCount("upgrade", n));
    peer_.SendText(frame);
    ASSERT_TRUE(logs_.Wait("gateway connection failed", n));
    EXPECT_TRUE(logs_.LastErr("gateway connection failed").starts_with(err))
        << logs_.LastErr("gateway connection failed");
    expectRetryAfterPause(n);
  }
}

TEST_F(QQGateway, SilentPeerFailsTheAttempt) {
  start();
  // No hello within 30 s of the dial.
  ASSERT_TRUE(peer_.WaitCount("upgrade", 1));
  // Thirty seconds on the fake clock reaches the hello timeout.
  clock_->Advance(30s);
  ASSERT_TRUE(logs_.Wait("gateway connection failed", 1));
  EXPECT_EQ(logs_.LastErr("gateway connection failed"), "read hello: nothing received within 30s");
  expectRetryAfterPause(1);
  // No ready payload within 30 s of the identify.
  peer_.SendText(hello(1000));
  ASSERT_TRUE(waitFrame(kIdentify, 1));  // the first connection never identified
  clock_->Advance(30s);
  ASSERT_TRUE(logs_.Wait("gateway connection failed", 2));
  EXPECT_EQ(logs_.LastErr("gateway connection failed"), "read ready: nothing received within 30s");
  expectRetryAfterPause(2);
}

TEST_F(QQGateway, UnansweredHeartbeatsEndTheConnection) {
  start();
  // Interval 200 ms and no acks: the beats at 200 and 400 ms leave the connection up.
  handshake(1, 200);
  for (int i = 1; i <= 2; ++i) {
    clock_->Advance(200ms);
    ASSERT_TRUE(waitFrame(R"({"op":1,"d":0})", i));
  }
  EXPECT_EQ(logs_.Count("decode gateway message"), 0u);
  clock_->Advance(200ms);
  // At 600 ms, three intervals have passed without any frame from the peer, and the reader fails.
  ASSERT_TRUE(logs_.Wait("decode gateway message"));
  EXPECT_EQ(logs_.LastErr("decode gateway message"), "nothing received for 3 heartbeat intervals");
  expectRetryAfterPause(1);
}

TEST_F(QQGateway, BrokenFramesEndTheConnection) {
  start();
  // A truncated JSON text, half a frame followed by a dropped connection, and a text frame of 4
  // MiB plus one byte. Each ends its connection and brings a retry.
  const std::function<void()> faults[] = {
      [&] { peer_.SendText("{\"op\":"); },
      [&] { peer_.SendHalfFrameAndDrop(4000); },
      [&] { peer_.SendText("x", (4 << 20) + 1); },
  };
  size_t n = 0;
  for (const auto& fault : faults) {
    ++n;
    handshake(n, 1000);
    fault();
    ASSERT_TRUE(logs_.Wait("decode gateway message", n));
    expectRetryAfterPause(n);
  }
  // Only the last error, from the oversized frame, is checked.
  EXPECT_NE(logs_.LastErr("decode gateway message").find("exceeds"), std::string::npos)
      << logs_.LastErr("decode gateway message");
}

TEST_F(QQGateway, StopClosesTheConnectionAndNoOtherFollows) {
  start();
  handshake(1, 1000);
  ASSERT_TRUE(adapter_->Stop());
  // The reader ends now, without any frame from the peer.
  EXPECT_FALSE(peer_.WaitEvent("closed").is_null());
  // Ten seconds is past the 5 s retry pause, so a loop that kept running would have dialled again.
  clock_->Advance(10s);
  adapter_.reset();  // waits for the gateway loop
  peer_.Drop();      // every earlier event has been reported
  EXPECT_EQ(count("upgrade"), 1u);
  EXPECT_EQ(logs_.Count("gateway connection failed"), 0u);
}

TEST_F(QQGateway, StopBeforeStartReturnsAtOnce) {
  // Never started: Stop and SendTyping both succeed without any connection.
  auto a = Make();
  EXPECT_TRUE(a->Stop());
  EXPECT_TRUE(a->SendTyping(base::Context::Background(), "c"));
  EXPECT_EQ(a->Name(), "qq");
  EXPECT_EQ(a->Platform(), "qq");
}

TEST_F(QQGateway, TlsTrustsTheCertificateOfTheCAOptionOnly) {
  ::tarnwick::testing::TempTree tree;
  std::string cert = tree.path("cert.pem"), key = tree.path("key.pem");
  // A throwaway self-signed certificate for localhost, valid one day. TlsFront ends TLS with it in
  // front of the peer.
  auto made =
      testsupport::RunToEnd("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                        key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                                        "-addext", "subjectAltName=DNS:localhost"});
  ASSERT_TRUE(made.Success());
  testsupport::TlsFront front(cert, key, peer_.Port());
  std::string base = "https://localhost:" + std::to_string(front.Port());

  // With the certificate as the CA file the wss dial succeeds, and the origin uses wss and the
  // front's port.
  start(base, cert);
  handshake(1, 1000);
  EXPECT_EQ(peer_.WaitEvent("upgrade")["headers"]["origin"],
            "wss://localhost:" + std::to_string(front.Port()) + "/websocket");
  adapter_.reset();

  // Without the CA option, the dial to the same front fails certificate verification.
  start(base);
  ASSERT_TRUE(logs_.Wait("gateway connection failed"));
  EXPECT_NE(logs_.LastErr("gateway connection failed").find("certificate verify failed"),
            std::string::npos)
      << logs_.LastErr("gateway connection failed");
  EXPECT_TRUE(logs_.LastErr("gateway connection failed").starts_with("dial gateway: "));
}

// Message frames are read by a fast reader that hands anything unusual to the strict one;
// whichever reads a frame, the message is the one the strict reader makes of it.
TEST_F(QQGateway, EveryMessageFrameGivesWhatTheStrictReaderMakesOfIt) {
  struct Case {
    std::string name;
    std::string frame;
    bool binary = false;
    bool delivered = true;
  };
  auto frame = [](const std::string& s, const std::string& d) {
    return R"({"op":0,)" + s + R"("t":"C2C_MESSAGE_CREATE","d":{)" + d + "}}";
  };
  const std::string author = R"("author":{"id":"u-1","username":"ann"})";
  // Cases cover JSON escapes, surrogate pairs and lone surrogates, repeated keys, null and absent
  // members, invalid UTF-8 in a binary frame, and frames that give no message.
  const std::vector<Case> cases = {
      {"escapes",
       frame(R"("s":2,)", R"("id":"e1","content":"a\"b\\ \u00e9\n\ud83d\ude00",)" + author)},
      {"last_of_equal_keys",
       frame(R"("s":3,)", R"("id":"k1","content":"first","content":"last",)" + author)},
      {"no_sequence", frame("", R"("id":"n1","content":"x",)" + author)},
      {"null_members",
       frame(R"("s":null,)", R"("id":"z1","content":null,"guild_id":null,)" + author)},
      {"lone_high_surrogate", frame(R"("s":4,)", R"("id":"h1","content":"\ud800x",)" + author)},
      {"lone_low_surrogate", frame(R"("s":5,)", R"("id":"l1","content":"\udc00x",)" + author)},
      {"invalid_utf8_in_a_binary_frame",
       frame(R"("s":6,)", "\"id\":\"b1\",\"content\":\"a\xff\xfe" "b\"," + author), true},
      {"number_content_is_refused",
       frame(R"("s":8,)", R"("id":"c1","content":5,)" + author), false, false},
      {"bot_author",
       frame(R"("s":9,)", R"("id":"r1","author":{"id":"u-2","username":"b","bot":true})"),
       false, false},
      {"other_event_type", R"({"op":0,"s":10,"t":"GUILD_CREATE","d":{"id":"g"}})", false, false},
      // Last: the strict reader refuses the frame, which ends the connection.
      {"float_sequence", frame(R"("s":7.0,)", R"("id":"f1",)" + author), false, false},
  };
  auto& a = start();
  // An hour-long interval keeps heartbeats out of the frames.
  handshake(1, 3600000);
  int sentinel = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.binary) {
      peer_.SendBinary(c.frame);
    } else {
      peer_.SendText(c.frame);
    }
    // The strict parser's reading of the frame is the reference for the expected message.
    auto strict = base::ParseJson(c.frame);
    ASSERT_TRUE(strict);
    if ((*strict)["s"].is_number_float()) {
      EXPECT_TRUE(logs_.Wait("gateway connection failed", 1));
      EXPECT_EQ(&c, &cases.back());
      break;
    }
    // A frame that gives no message is followed by one that does, which must come next.
    std::string next = "sentinel-" + std::to_string(++sentinel);
    // Sentinel sequences 101, 102 and so on rise past every case's s.
    peer_.SendText(c2c(next, 100 + sentinel));
    auto got = NextMessage(a);
    ASSERT_TRUE(got);
    if (c.delivered) {
      const auto& d = (*strict)["d"];
      EXPECT_EQ(got->MessageID, d["id"].get<std::string>());
      // Null content gives empty text.
      EXPECT_EQ(got->Text, d["content"].is_string() ? d["content"].get<std::string>() : "");
      EXPECT_EQ(got->UserID, "u-1");
      got = NextMessage(a);
      ASSERT_TRUE(got);
    }
    EXPECT_EQ(got->MessageID, next);
  }
  // Ten sentinels make 110; the refused float frame did not change the sequence.
  EXPECT_EQ(a.Seq(), 100 + sentinel);
}

TEST_F(QQGateway, MessageFromTheGatewayIsAnsweredAndNoSecretIsShown) {
  const std::string token = "Tx9$Lp3%Hn7^Qd4";
  AnswerTokens([&](int) {
    // The token endpoint answers with this token, valid for 7200 s.
    return testsupport::JsonResponse(R"({"access_token":")" + token + R"(","expires_in":7200})");
  });
  auto& a = start();
  ASSERT_TRUE(peer_.WaitCount("upgrade", 1));
  peer_.SendText(hello(1000));
  // The first frame is the identify; its text is not compared here.
  ASSERT_TRUE(peer_.WaitCount("frame", 1));
  peer_.SendText(kReady);
  peer_.SendText(c2c("msg-7", 2));
  auto in = NextMessage(a);
  ASSERT_TRUE(in);
  // The gateway's part: a reply to the user's message, in two pieces.
  std::vector<std::string> ids;
  for (const char* text : {"first", "second"}) {
    // Both replies quote the same message id, and the bodies below carry msg_seq 1 and 2 for them.
    auto sent = a.Send(base::Context::Background(), {.ChatID = in->ChatID,
                                                     .ChatType = in->ChatType,
                                                     .Text = text,
                                                     .ReplyToMsgID = in->MessageID});
    ASSERT_TRUE(sent) << sent.error().message();
    ids.push_back(sent->MessageID);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"sent-1", "sent-2"}));
  auto request = peer_.WaitEvent("request");
  // A C2C chat is answered on the author's user path.
  EXPECT_EQ(request["path"], "/v2/users/u-1/messages");
  EXPECT_EQ(request["headers"]["authorization"], "QQBot " + token);
  EXPECT_EQ(request["body"], R"({"content":"first","msg_type":0,"msg_id":"msg-7","msg_seq":1})");
  ASSERT_TRUE(peer_.WaitCount("request", 2));
  EXPECT_EQ(peer_.Events().back().value("body", ""),
            R"({"content":"second","msg_type":0,"msg_id":"msg-7","msg_seq":2})");

  // Failures on paths that carry the token or the secret: a dropped gateway connection, a
  // token endpoint that refuses.
  std::vector<std::string> errors;
  // Dropping the peer makes the gateway log a connection failure.
  peer_.Drop();
  ASSERT_TRUE(logs_.Wait("gateway connection failed"));
  // A fresh adapter asks for a token, which this endpoint refuses with 401.
  AnswerTokens([](int) { return testsupport::JsonResponse(R"({"message":"bad secret"})", 401); });
  auto fresh = Make();
  auto refused = fresh->getAccessToken(base::Context::Background());
  ASSERT_FALSE(refused);
  errors.push_back(refused.error().message());
  // Every record logged so far is formatted and searched as well.
  for (const auto& r : logs_.Records()) errors.push_back(base::log::Format(r));
  ASSERT_GT(errors.size(), 3u);
  for (const auto& text : errors) {
    // SecretPieceIn gives empty text when no piece of kSecret or of the token appears.
    EXPECT_EQ(testsupport::SecretPieceIn(text, {kSecret, token}), "") << text;
  }
}

}  // namespace
}  // namespace tarnwick::bot::qq::testing
