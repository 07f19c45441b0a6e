// The websocket client against the fake peer (Node's `ws` server), plain and through TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>

#include "base/context.h"
#include "support/build_paths.h"
#include "support/netns.h"
#include "support/temp_tree.h"
#include "support/tls_front.h"
#include "support/ws_peer.h"
#include "wsclient/wsclient.h"

namespace tarnwick::wsclient {
namespace {

using testsupport::WsPeer;
using namespace std::chrono_literals;

// Upper bound on how long the burst and blocked-read cases may wait, so a stuck client fails the
// test instead of hanging it.
constexpr auto kBound = 20s;

// Dials the peer's root path with no extra headers, then waits for the peer's "upgrade" event, so
// frames sent afterwards go to a peer whose side of the socket exists. When Dial fails it records
// a failure and returns nullptr.
std::shared_ptr<Conn> dialPeer(WsPeer& peer, const DialOptions& options = {}) {
  auto conn = Dial(base::Context::Background(), peer.URL("/"), {}, options);
  // The streamed text is built only when conn holds an error, so a successful dial never calls
  // error().
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
  if (!conn) return nullptr;
  EXPECT_FALSE(peer.WaitEvent("upgrade").is_null());
  return *conn;
}

// Builds 300 bytes that run through every value 0..255 and then 0..43 again. The binary case
// therefore carries NUL and non-UTF-8 bytes that a text path could alter.
std::string binaryBytes() {
  std::string b;
  for (int i = 0; i < 300; ++i) b += static_cast<char>(i % 256);
  return b;
}

// One round-trip case: a label for SCOPED_TRACE, the frame type, and the payload sent in both
// directions.
struct RoundTrip {
  std::string name;
  MessageType type;
  std::string data;
};

TEST(WsClient, MessagesBothWays) {
  // Covers multi-byte UTF-8 text, raw binary, and a text of 1 << 20 = 1048576 bytes, which is
  // below the 4 MiB default read limit.
  const std::vector<RoundTrip> cases = {
      {"text", MessageType::kText, "héllo"},
      {"binary", MessageType::kBinary, binaryBytes()},
      {"one_mebibyte", MessageType::kText, std::string(1 << 20, 'm')},
  };
  WsPeer peer(TW_WS_PEER);
  auto conn = dialPeer(peer);
  ASSERT_TRUE(conn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Peer-to-client direction first: the peer sends with the case's frame type, and the client
    // must report that same type and the exact bytes.
    if (c.type == MessageType::kText) {
      peer.SendText(c.data);
    } else {
      peer.SendBinary(c.data);
    }
    auto got = conn->Read(base::Context::Background());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Type, c.type);
    EXPECT_EQ(got->Data, c.data);

    // Events before this index belong to earlier cases. Passing it to WaitEvent makes the wait
    // match only the frame produced by this iteration's Write.
    size_t from = peer.Events().size();
    ASSERT_TRUE(conn->Write(base::Context::Background(), c.type, c.data));
    auto frame = peer.WaitEvent("frame", {}, from);
    ASSERT_FALSE(frame.is_null());
    EXPECT_EQ(frame["type"], c.type == MessageType::kText ? "text" : "binary");
    EXPECT_EQ(frame["size"], c.data.size());
    // The peer logs text payloads verbatim under "data" and binary ones base64-encoded under
    // "base64", so the expected value is chosen the same way.
    const char* field = c.type == MessageType::kText ? "data" : "base64";
    EXPECT_EQ(frame[field], c.type == MessageType::kText ? c.data : base::Base64Encode(c.data));
  }
}

TEST(WsClient, WritesFromManyThreadsArriveWhole) {
  WsPeer peer(TW_WS_PEER);
  auto conn = dialPeer(peer);
  ASSERT_TRUE(conn);
  // Four writers each send ten 100000-byte text messages filled with their own letter, 'a' to 'd',
  // which makes 40 frames in all.
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(conn->Write(base::Context::Background(), MessageType::kText,
                                std::string(100000, static_cast<char>('a' + t))));
      }
    });
  }
  for (auto& w : writers) w.join();
  // Joining the writers only shows that each Write returned. The peer may still be receiving, so
  // the test waits for all 40 frames before it inspects events.
  ASSERT_TRUE(peer.WaitCount("frame", kThreads * kEach));
  std::map<char, int> perWriter;
  for (const auto& e : peer.Events()) {
    if (e.value("event", "") != "frame") continue;
    std::string d = e["data"];
    // Each message is one letter repeated, so any interleaving of two writers' frames would make
    // the payload differ from 100000 copies of its first byte.
    EXPECT_EQ(d, std::string(100000, d[0]));
    ++perWriter[d[0]];
  }
  // Exactly ten frames per letter shows that no message was lost or duplicated.
  EXPECT_EQ(perWriter, (std::map<char, int>{{'a', kEach}, {'b', kEach}, {'c', kEach}, {'d', kEach}}));
}

TEST(WsClient, PingsAreAnsweredWhileReading) {
  WsPeer peer(TW_WS_PEER);
  auto conn = dialPeer(peer);
  ASSERT_TRUE(conn);
  // Read is started on another thread before the ping, so the pong has to be produced while that
  // Read is blocked.
  auto reading = std::async(std::launch::async, [&] { return conn->Read(base::Context::Background()); });
  peer.Ping();
  EXPECT_FALSE(peer.WaitEvent("pong").is_null());
  peer.SendText("after ping");
  auto got = reading.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Data, "after ping");
}

TEST(WsClient, MessageOverTheLimitFailsTheRead) {
  WsPeer peer(TW_WS_PEER);
  auto conn = dialPeer(peer, {.ReadLimit = 1000});
  ASSERT_TRUE(conn);
  // With ReadLimit 1000, a message of exactly 1000 bytes must pass. The next one, of 1001 bytes,
  // must fail with an error that names the limit.
  peer.SendText("x", 1000);  // exactly the limit is fine
  auto fits = conn->Read(base::Context::Background());
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->Data.size(), 1000u);
  peer.SendText("x", 1001);
  auto over = conn->Read(base::Context::Background());
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("exceeds the limit of 1000 bytes"), std::string::npos)
      << over.error().message();
}

TEST(WsClient, DefaultLimitIsFourMebibytes) {
  WsPeer peer(TW_WS_PEER);
  auto conn = dialPeer(peer);
  ASSERT_TRUE(conn);
  // 4 << 20 is 4194304 bytes and is accepted with default options; one byte more is refused.
  peer.SendText("y", 4 << 20);
  auto fits = conn->Read(base::Context::Background());
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->Data.size(), 4u << 20);
  peer.SendText("y", (4 << 20) + 1);
  EXPECT_FALSE(conn->Read(base::Context::Background()));
}

TEST(WsClient, HalfAFrameThenADropDeliversNothing) {
  WsPeer peer(TW_WS_PEER);
  auto conn = dialPeer(peer);
  ASSERT_TRUE(conn);
  // The peer writes part of a 1000-byte frame and then drops the socket. The partial payload must
  // not surface as a message, and the next Read must fail too.
  peer.SendHalfFrameAndDrop(1000);
  auto got = conn->Read(base::Context::Background());
  ASSERT_FALSE(got) << "delivered " << got->Data.size() << " bytes";
  EXPECT_FALSE(conn->Read(base::Context::Background()));
}

// Messages are read ahead of the caller into a bounded inbox; a burst several times that
// bound arrives whole and in order, and the peer's close comes after the last message.
// Small frames come many to a socket read, large ones fill the inbox by size.
TEST(WsClient, ABurstBeyondTheReadAheadArrivesWholeInOrderBeforeTheClose) {
  struct Case {
    std::string name;
    int count;
    size_t size;
  };
  // The "large" case sends 600 messages of 8 KiB filler and the "small" case sends 5000 messages
  // of 16 bytes, each far beyond what the read-ahead holds at once.
  for (const Case& c : std::vector<Case>{{"large", 600, 8 << 10}, {"small", 5000, 16}}) {
    SCOPED_TRACE(c.name);
    WsPeer peer(TW_WS_PEER);
    auto conn = dialPeer(peer);
    ASSERT_TRUE(conn);
    const std::string filler(c.size, 'f');
    // The peer replaces {n} with the message index, so message i reads "m-" + i + "-" + filler,
    // which lets the loop check order.
    peer.SendBurst("m-{n}-" + filler, c.count);
    // The close is queued right behind the burst, so every message must be drained before the
    // close is seen.
    peer.CloseWith(4000, "done");
    // One timeout covers the whole case, and cancel runs at the end so the context does not
    // outlive the iteration.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBound);
    for (int i = 0; i < c.count; ++i) {
      auto got = conn->Read(ctx);
      ASSERT_TRUE(got) << "message " << i << ": " << got.error().message();
      ASSERT_EQ(got->Data, "m-" + std::to_string(i) + "-" + filler);
    }
    auto end = conn->Read(ctx);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "websocket read: closed by peer (status 4000): done");
    cancel();
  }
}

// Close ends reading even when messages are waiting to be taken.
TEST(WsClient, CloseDiscardsMessagesReadAhead) {
  WsPeer peer(TW_WS_PEER);
  auto conn = dialPeer(peer);
  ASSERT_TRUE(conn);
  // Three messages arrive. After the first is taken, Close must make the next Read fail with
  // kClosed rather than return "m-1" from the read-ahead.
  peer.SendBurst("m-{n}", 3);
  auto first = conn->Read(base::Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Data, "m-0");
  conn->Close();
  auto next = conn->Read(base::Context::Background());
  ASSERT_FALSE(next);
  EXPECT_TRUE(base::Is(next.error(), base::ErrorKind::kClosed)) << next.error().message();
}

TEST(WsClient, DroppedConnectionFailsTheRead) {
  WsPeer peer(TW_WS_PEER);
  auto conn = dialPeer(peer);
  ASSERT_TRUE(conn);
  peer.Drop();
  EXPECT_FALSE(conn->Read(base::Context::Background()));
}

TEST(WsClient, CloseWithACodeIsReported) {
  WsPeer peer(TW_WS_PEER);
  auto conn = dialPeer(peer);
  ASSERT_TRUE(conn);
  // Code 4001 with reason "bye" must appear both in the error text and through CloseCode.
  peer.CloseWith(4001, "bye");
  auto got = conn->Read(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrorKind::kClosed)) << got.error().message();
  EXPECT_EQ(got.error().message(), "websocket read: closed by peer (status 4001): bye");
  EXPECT_EQ(conn->CloseCode(), 4001);
}

// A read of a silent peer ends at once when its context is cancelled, when its deadline
// passes, or when another thread closes the connection.
TEST(WsClient, BlockedReadEndsAtOnce) {
  struct Case {
    std::string name;
    base::ErrorKind kind;
  };
  for (const Case& c : std::vector<Case>{{"cancel", base::ErrorKind::kCanceled},
                                         {"deadline", base::ErrorKind::kDeadlineExceeded},
                                         {"close", base::ErrorKind::kClosed}}) {
    SCOPED_TRACE(c.name);
    WsPeer peer(TW_WS_PEER);
    auto conn = dialPeer(peer);
    ASSERT_TRUE(conn);
    // The peer keeps the connection open but sends nothing, so Read can end only through the
    // context or through Close.
    peer.StaySilent();
    // Only the deadline case gets a 100 ms timeout. The other two get a cancellable context, which
    // the test cancels itself in the cancel case.
    auto [ctx, cancel] = c.name == "deadline" ? base::WithTimeout(base::Context::Background(), 100ms)
                                              : base::WithCancel(base::Context::Background());
    // ctx is captured by value, so the async read holds its own copy of the context for the whole
    // call.
    auto reading = std::async(std::launch::async, [&, ctx = ctx] { return conn->Read(ctx); });
    if (c.name == "cancel") cancel();
    if (c.name == "close") {
      conn->Close();
      conn->Close();  // a second Close is harmless
    }
    // If the read has not finished within kBound, the test fails here rather than blocking forever
    // in get().
    ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
    auto got = reading.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.kind)) << got.error().message();
    // After any of the three endings the connection also refuses writes.
    EXPECT_FALSE(conn->Write(base::Context::Background(), MessageType::kText, "late"));
    // Runs in each case so the context made for this iteration is released before the next.
    cancel();
  }
}

TEST(WsClient, ExtraHeadersAndTheTargetReachThePeer) {
  WsPeer peer(TW_WS_PEER);
  // The target carries a query string plus two extra headers. The peer's upgrade record must show
  // the path and query unchanged and the headers under lowercase names.
  auto conn = Dial(base::Context::Background(), peer.URL("/gateway?ticket=t-123"),
                   {{"Authorization", "Bearer abc"}, {"X-Device", "tw-1"}});
  ASSERT_TRUE(conn) << conn.error().message();
  auto up = peer.WaitEvent("upgrade");
  ASSERT_FALSE(up.is_null());
  EXPECT_EQ(up["path"], "/gateway?ticket=t-123");
  EXPECT_EQ(up["headers"]["authorization"], "Bearer abc");
  EXPECT_EQ(up["headers"]["x-device"], "tw-1");
  // The Host header carries the numeric loopback address with the peer's port.
  EXPECT_EQ(up["headers"]["host"], "127.0.0.1:" + std::to_string(peer.Port()));
}

TEST(WsClient, HeaderWithALineBreakIsRefused) {
  WsPeer peer(TW_WS_PEER);
  // A CR LF inside a value could start a new header line. Dial must refuse it, with an error
  // naming the URL.
  auto conn = Dial(base::Context::Background(), peer.URL("/"), {{"X-A", "v\r\nX-Injected: 1"}});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial ws://127.0.0.1:" + std::to_string(peer.Port()) +
                                        "/: invalid header");
}

// No dial error shows the address's query (platforms put tickets there) or user info.
TEST(WsClient, DialErrorsNameNoQuery) {
  // Port of a peer that has already been destroyed, so a connection to it should be refused.
  int closedPort;
  {
    WsPeer peer(TW_WS_PEER);
    closedPort = peer.Port();
  }
  // Four failures: a refused connection, a non-websocket scheme, an out-of-range port 99999, and
  // credentials in the user info. Each URL hides "SECRET" where it must not reach the error, while
  // "/gw" must still appear.
  const std::vector<std::string> urls = {
      "ws://127.0.0.1:" + std::to_string(closedPort) + "/gw?ticket=SECRET-T",
      "http://127.0.0.1/gw?ticket=SECRET-T",
      "ws://127.0.0.1:99999/gw?ticket=SECRET-T",
      "ws://user:SECRET-T@127.0.0.1/gw",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto conn = Dial(base::Context::Background(), url, {});
    ASSERT_FALSE(conn);
    std::string text = conn.error().message();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("/gw"), std::string::npos) << text;
  }
}

TEST(WsClient, RedactURLKeepsSchemeHostPortAndPath) {
  // Query and fragment after the path are dropped, the user info "u:p@" is dropped, and when there
  // is no path only the query is removed.
  EXPECT_EQ(RedactURL("wss://a.example:8443/ws/v1?ticket=x#f"), "wss://a.example:8443/ws/v1");
  EXPECT_EQ(RedactURL("wss://u:p@a.example/ws"), "wss://a.example/ws");
  EXPECT_EQ(RedactURL("ws://a.example?x=1"), "ws://a.example");
}

class WsClientTls : public ::testing::Test {
 protected:
  // Writes a self-signed RSA 2048 certificate and an unencrypted key, valid for one day, whose
  // subject CN and DNS subjectAltName both equal name.
  void makeCert(const std::string& name, const std::string& cert, const std::string& key) {
    auto made = testsupport::RunToEnd(
        "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                    cert, "-days", "1", "-subj", "/CN=" + name, "-addext",
                    "subjectAltName=DNS:" + name});
    ASSERT_TRUE(made.Success());
  }
  // Temporary directory that holds the generated certificates for the fixture's lifetime.
  tarnwick::testing::TempTree tree_;
};

TEST_F(WsClientTls, TrustedThroughTheCAOptionOnly) {
  std::string cert = tree_.path("cert.pem"), key = tree_.path("key.pem");
  std::string other = tree_.path("other.pem"), otherKey = tree_.path("other-key.pem");
  makeCert("localhost", cert, key);
  makeCert("other.example", other, otherKey);
  WsPeer peer(TW_WS_PEER);
  // Both fronts terminate TLS with their own certificate and forward to the same plain peer, so
  // only the certificate differs between them.
  testsupport::TlsFront front(cert, key, peer.Port());
  testsupport::TlsFront otherFront(other, otherKey, peer.Port());
  std::string url = "wss://localhost:" + std::to_string(front.Port()) + "/tls?ticket=SECRET-T";

  // The certificate is self-signed, so naming it as CAFile makes it its own trust root. The URL
  // host localhost matches its DNS name.
  auto conn = Dial(base::Context::Background(), url, {}, {.CAFile = cert});
  ASSERT_TRUE(conn) << conn.error().message();
  peer.WaitEvent("upgrade");
  peer.SendText("over tls");
  auto got = (*conn)->Read(base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Data, "over tls");
  ASSERT_TRUE((*conn)->Write(base::Context::Background(), MessageType::kText, "back"));
  EXPECT_FALSE(peer.WaitEvent("frame", [](const WsPeer::Json& e) { return e["data"] == "back"; })
                   .is_null());

  // Without CAFile the same URL must fail verification, and the ticket in the query must stay out
  // of the error.
  auto untrusted = Dial(base::Context::Background(), url, {});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
      << untrusted.error().message();
  EXPECT_EQ(untrusted.error().message().find("SECRET"), std::string::npos);

  // The other front's certificate is trusted but names another host.
  std::string mismatch =
      "wss://localhost:" + std::to_string(otherFront.Port()) + "/tls?ticket=SECRET-T";
  // Trusting other.pem does not help, because its name is other.example while the URL asks for
  // localhost.
  auto wrongHost = Dial(base::Context::Background(), mismatch, {}, {.CAFile = other});
  ASSERT_FALSE(wrongHost);
  EXPECT_NE(wrongHost.error().message().find("certificate verify failed"), std::string::npos)
      << wrongHost.error().message();
  EXPECT_EQ(wrongHost.error().message().find("SECRET"), std::string::npos);
  // The failed dials are expected not to count as handshakes: front was dialled twice but must
  // count one, and otherFront was dialled once but must count none.
  EXPECT_EQ(front.Handshakes(), 1);
  EXPECT_EQ(otherFront.Handshakes(), 0);
}

}  // namespace
}  // namespace tarnwick::wsclient
