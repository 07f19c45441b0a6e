// The pieces every provider's stream reader shares: the idle watchdog, event-stream data
// lines, raw JSON embedding and strictly typed event fields.
#include "provider/stream_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "provider/wire_json.h"

namespace tarnwick::provider {
namespace {

using namespace std::chrono_literals;
// This caps how long a blocked read waits. A watchdog that never closes the body then fails with
// "test bound passed" instead of hanging the test.
constexpr auto kBound = 30s;

/// A response whose line reads block until it is closed, as a silent connection does.
class SilentResponse final : public platform::HttpResponse {
 public:
  int Status() const override { return 200; }
  const platform::HttpHeaders& Headers() const override { return headers_; }
  // It never returns data. It blocks until Close or kBound, and after Close it fails with kClosed.
  // The predicate re-checks closed_, so a Close that happens before the wait starts still ends it.
  std::expected<std::string, base::Error> ReadLine(size_t) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kBound, [&] { return closed_; })) {
      return base::Fail(base::NewError("test bound passed"));
    }
    return base::Fail(base::NewError("use of closed network connection", base::ErrorKind::kClosed));
  }
  // Read and ReadAll block the same way, so whichever read the watchdog's target uses behaves like
  // a silent connection.
  std::expected<std::string, base::Error> Read(size_t) override { return ReadLine(0); }
  std::expected<std::string, base::Error> ReadAll(size_t) override { return ReadLine(0); }
  // The flag is set under the lock before notifying, so a waiter cannot miss it between its check
  // and its wait.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  platform::HttpHeaders headers_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// With a 50ms limit and no Activity calls, the watchdog closes the body from outside. The blocked
// ReadLine then ends with kClosed, and the watchdog reports a stall.
TEST(IdleWatchdog, SilenceClosesTheBodyAndMarksTheStall) {
  SilentResponse body;
  IdleWatchdog dog(body, 50ms);
  auto line = body.ReadLine(0);
  ASSERT_FALSE(line);
  EXPECT_TRUE(base::Is(line.error(), base::ErrorKind::kClosed)) << line.error().message();
  EXPECT_TRUE(dog.Stalled());
  EXPECT_EQ(dog.Limit(), 50ms);
}

// The one-hour limit rules out a timeout, so only the cancelled context can have closed the body.
// Stalled stays false, which separates cancellation from silence.
TEST(IdleWatchdog, WatchedContextClosesTheBodyWithoutAStall) {
  SilentResponse body;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  IdleWatchdog dog(body, 1h, ctx);
  cancel();
  EXPECT_FALSE(body.ReadLine(0));
  EXPECT_TRUE(body.Closed());
  EXPECT_FALSE(dog.Stalled());
}

TEST(IdleWatchdog, ActivityKeepsTheStreamOpenUntilItFallsSilent) {
  // Lines every few milliseconds for over twice the limit: the deadline is re-armed from
  // the last line each time it passes, so only the silence after them closes the body.
  SilentResponse body;
  IdleWatchdog dog(body, 1s);
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    dog.Activity();
    std::this_thread::sleep_for(5ms);  // the stream's pace, not a wait for work
  }
  // After 2.5s of steady activity the body is still open. The ReadLine below then blocks until a
  // full second of silence passes.
  EXPECT_FALSE(body.Closed());
  EXPECT_FALSE(dog.Stalled());
  EXPECT_FALSE(body.ReadLine(0));
  EXPECT_TRUE(body.Closed());
  EXPECT_TRUE(dog.Stalled());
}

TEST(IdleWatchdog, StopEndsTheWatchWithoutTouchingTheBody) {
  SilentResponse body;
  IdleWatchdog dog(body, 0ms);  // not positive: the default limit
  EXPECT_EQ(dog.Limit(), kDefaultStreamIdleTimeout);
  dog.Activity();
  // A second Stop is harmless, and neither call closes the body.
  dog.Stop();
  dog.Stop();
  EXPECT_FALSE(body.Closed());
  EXPECT_FALSE(dog.Stalled());
}

// The default idle timeout prints as "2m0s". ReadStreamError prefixes the provider name and "read
// stream: ", and base::Is still finds the wrapped cause.
TEST(StreamReaderTexts, StalledAndReadErrors) {
  EXPECT_EQ(StalledError("openai", kDefaultStreamIdleTimeout).message(),
            "openai: stream stalled — no data for 2m0s, connection likely dropped");
  base::Error cause = base::ErrUnexpectedEOF();
  base::Error err = ReadStreamError("p", cause);
  EXPECT_EQ(err.message(), "p: read stream: unexpected EOF");
  EXPECT_TRUE(base::Is(err, cause));
}

// Surrounding white space and a trailing \r are trimmed, and the space after "data:" is optional.
// An empty payload is an empty view, not nullopt. Other fields, comment lines, blank lines and a
// capitalised "Data" give nullopt.
TEST(SseDataPayload, DataLinesOnly) {
  struct Case {
    const char* line;
    std::optional<std::string_view> want;
  } cases[] = {
      {"data: {\"a\":1}", "{\"a\":1}"},
      {"  data:{\"a\":1}  \r", "{\"a\":1}"},
      {"data:", ""},
      {"data:   ", ""},
      {"event: message_start", std::nullopt},
      {": keep-alive", std::nullopt},
      {"", std::nullopt},
      {"Data: x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SseDataPayload(c.line), c.want) << c.line;
}

TEST(CompactRawJson, EmbedsLikeAnEncoder) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"{ \"a\" : [ 1, 2 ],\n\t\"b\": \"x y\" }", R"({"a":[1,2],"b":"x y"})"},
      {R"({"h":"<a href='x'>&amp;</a>"})",
       R"({"h":"\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e"})"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {R"(" \" { } \\ ")", R"(" \" { } \\ ")"},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
      {"  42  ", "42"},
  };
  for (const Case& c : cases) {
    auto got = CompactRawJson(c.raw);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
  // Empty text, an unfinished object, a second value after the first, and single quotes are all
  // errors.
  for (std::string bad : {"", "{", "{\"a\":1} {}", "{'a':1}"}) {
    EXPECT_FALSE(CompactRawJson(bad)) << bad;
  }
}

// A null or absent field leaves its target unchanged and is not an error. Only the first type
// mismatch is kept: "f" is recorded, while the out-of-range "big" and Object on a string are not.
// A mismatched read leaves its target unchanged, so n stays 7.
TEST(JsonFields, TypedReadsKeepTheFirstMismatch) {
  auto doc = nlohmann::json::parse(
      R"({"s":"x","n":7,"big":18446744073709551615,"f":1.5,"o":{},"nul":null})");
  JsonFields f;
  std::string s = "keep";
  int64_t n = -1;
  f.Text(doc, "nul", s);
  f.Text(doc, "absent", s);
  f.Integer(doc, "nul", n);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(n, -1);
  f.Text(doc, "s", s);
  f.Integer(doc, "n", n);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 7);
  EXPECT_NE(f.Object(doc, "o"), nullptr);
  EXPECT_EQ(f.Object(doc, "nul"), nullptr);
  EXPECT_TRUE(f.ok());

  f.Integer(doc, "f", n);
  f.Integer(doc, "big", n);
  EXPECT_EQ(f.Object(doc, "s"), nullptr);
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.err().message(), R"(json: cannot unmarshal number into field "f" of type int)");
  EXPECT_EQ(n, 7);
}

}  // namespace
}  // namespace tarnwick::provider
