// The HTTP client against a hostile server on loopback: chunk lines, trailers and heads
// that never end must fail the request as a broken protocol, within bounded memory and
// without reading what the server keeps offering.
#include <gtest/gtest.h>

#include <future>

#include "platform/http.h"
#include "support/hostile_server.h"

namespace tarnwick::platform {
namespace hostile_client {
namespace {

using testsupport::HostileConn;
using testsupport::HostileServer;
using testsupport::RawChunk;
using testsupport::RawHead;
using namespace std::chrono_literals;

constexpr auto kBound = 60s;
// What a server offers before giving up; a client without bounds would take all of it.
constexpr size_t kOffer = 256 << 20;
// Peak memory a bounded client may add while refusing the offer (ASan's shadow included).
constexpr size_t kGrowthKiB = 48 << 10;
// What the client may have taken off the socket (its read pieces) plus the kernel's buffers.
constexpr size_t kSentBound = 16 << 20;

const std::string kChunkedHead =
    RawHead(200, "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n");

struct Hostile {
  const char* name;
  std::string prefix;  // sent once after the request
  std::string piece;   // then sent forever
  std::string error;   // the text the request fails with; empty: fails at Do
};

/// Reads the whole body as lines; the error that ended it, or empty at a clean end.
base::Error readAll(HttpResponse& resp) {
  for (;;) {
    auto line = resp.ReadLine();
    if (!line) return line.error() == base::ErrEOF() ? base::Error() : line.error();
  }
}

TEST(HttpHostileTest, EndlessChunkLinesTrailersAndHeadsFailAsBrokenProtocol) {
  const Hostile cases[] = {
      {"extension of the first chunk", kChunkedHead + "5;", "ext=value;",
       "malformed response: chunk extension too long"},
      {"extension after good chunks", kChunkedHead + RawChunk("data: a\n") + "3", ";e=1",
       "malformed response: chunk extension too long"},
      {"extension of the last chunk", kChunkedHead + RawChunk("data: a\n") + "0;", "e=1;",
       "malformed response: chunk extension too long"},
      {"endless trailers", kChunkedHead + RawChunk("data: a\n") + "0\r\n",
       "X-Trailer: " + std::string(100, 't') + "\r\n", "malformed response: trailers too long"},
      {"endless head", "HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(100, 'h') + "\r\n",
       "malformed HTTP response: header limit exceeded"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer server([&](size_t, const std::string&, HostileConn& conn) {
      if (conn.Send(c.prefix)) conn.SendForever(c.piece, kOffer);
    });
    auto client = NewHttpClient();
    testsupport::ResetPeakRss();
    const size_t before = testsupport::PeakRssKiB();
    auto done = std::async(std::launch::async, [&]() -> base::Error {
      HttpRequest req{.method = "POST", .url = server.BaseURL() + "/v1/chat", .body = "{}"};
      auto resp = client->Do({}, req);
      if (!resp) return resp.error();
      return readAll(**resp);
    });
    ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    base::Error err = done.get();
    ASSERT_TRUE(err) << "the request succeeded";
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    EXPECT_TRUE(IsProtocolError(err)) << err.message();
    for (auto kind : {base::ErrorKind::kNetwork, base::ErrorKind::kEOF,
                      base::ErrorKind::kUnexpectedEOF, base::ErrorKind::kConnReset}) {
      EXPECT_FALSE(base::Is(err, kind)) << "taken for a dropped connection: " << err.message();
    }
    EXPECT_LT(testsupport::PeakRssKiB() - before, kGrowthKiB);
    EXPECT_TRUE(server.WaitScriptsDone(1, kBound)) << "the client kept reading";
    EXPECT_LT(server.BytesSent(), kSentBound);
  }
}

TEST(HttpHostileTest, ModestExtensionsAndTrailersStillRead) {
  const std::string ext(4000, 'x');
  const std::string trailers = "X-A: " + std::string(60 << 10, 'a') + "\r\nX-B: b\r\n";
  HostileServer server([&](size_t, const std::string&, HostileConn& conn) {
    conn.Send(kChunkedHead + "8;" + ext + "\r\ndata: a\n\r\n" + RawChunk("data: b\n") + "0\r\n" +
              trailers + "\r\n");
    conn.WaitClientClose(kBound);
  });
  auto client = NewHttpClient();
  HttpRequest req{.method = "POST", .url = server.BaseURL() + "/", .body = "{}"};
  auto resp = client->Do({}, req);
  ASSERT_TRUE(resp) << resp.error().message();
  auto body = (*resp)->ReadAll();
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "data: a\ndata: b\n");
}

}  // namespace
}  // namespace hostile_client
}  // namespace tarnwick::platform
