#include "platform/http_body.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/http.h"

namespace tarnwick::platform {
namespace {

using base::ErrorKind;
using detail::BodyBuffer;
using namespace std::chrono_literals;

TEST(HttpHeadersTest, NamesCompareCaseInsensitivelyAndSetReplacesEveryField) {
  HttpHeaders h;
  h.Add("Set-Cookie", "a=1");
  h.Add("X-Other", "x");
  h.Add("set-cookie", "b=2");
  EXPECT_TRUE(h.Has("SET-COOKIE"));
  EXPECT_EQ(h.Get("set-Cookie"), "a=1");
  EXPECT_EQ(h.Get("Missing"), "");

  h.Set("SET-COOKIE", "c=3");
  std::vector<std::pair<std::string, std::string>> want = {{"SET-COOKIE", "c=3"}, {"X-Other", "x"}};
  EXPECT_EQ(h.Fields(), want);
  h.Set("New", "n");
  EXPECT_EQ(h.Fields().back(), (std::pair<std::string, std::string>{"New", "n"}));
}

TEST(BodyBufferTest, LinesStripTerminatorsAndTheLastLineNeedsNone) {
  BodyBuffer b(1 << 20, [] {});
  ASSERT_TRUE(b.Offer("one\r\ntw"));
  ASSERT_TRUE(b.Offer("o\n\nthree\r"));
  b.Finish({});
  EXPECT_EQ(b.ReadLine(100).value(), "one");
  EXPECT_EQ(b.ReadLine(100).value(), "two");
  EXPECT_EQ(b.ReadLine(100).value(), "");
  EXPECT_EQ(b.ReadLine(100).value(), "three");
  auto end = b.ReadLine(100);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF()));
}

TEST(BodyBufferTest, LineLimitCountsContentWithoutTerminator) {
  struct Case {
    std::string data;
    bool finished;
    bool tooLong;
  } cases[] = {
      {"12345\n", false, false}, {"12345\r\n", false, false}, {"123456\n", false, true},
      {"123456", false, true},   {"12345\r", true, false},    {"12345", true, false},
      {"123456", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    BodyBuffer b(1 << 20, [] {});
    ASSERT_TRUE(b.Offer(c.data));
    if (c.finished) b.Finish({});
    auto line = b.ReadLine(5);
    if (c.tooLong) {
      ASSERT_FALSE(line);
      EXPECT_NE(line.error().message().find("too long"), std::string::npos);
    } else {
      ASSERT_TRUE(line) << line.error().message();
      EXPECT_EQ(line.value(), "12345");
    }
  }
}

TEST(BodyBufferTest, RefusesDataPastTheBoundAndResumesOnceHalfDrained) {
  std::atomic<int> pokes = 0;
  BodyBuffer b(10, [&] { ++pokes; });
  EXPECT_TRUE(b.Offer("0123456789"));
  EXPECT_FALSE(b.Offer("x"));  // full: the producer pauses
  EXPECT_FALSE(b.TakeResume());
  EXPECT_EQ(b.Read(4).value(), "0123");  // 6 left: still above half
  EXPECT_FALSE(b.TakeResume());
  EXPECT_EQ(pokes, 0);
  EXPECT_EQ(b.Read(1).value(), "4");  // 5 left: half
  EXPECT_EQ(pokes, 1);
  EXPECT_TRUE(b.TakeResume());
  EXPECT_FALSE(b.TakeResume());  // once
  EXPECT_TRUE(b.Offer("x"));
}

TEST(BodyBufferTest, BlockedReaderLetsALongLineGrowPastTheBound) {
  std::atomic<int> pokes = 0;
  BodyBuffer b(4, [&] { ++pokes; });
  ASSERT_TRUE(b.Offer("abcd"));
  ASSERT_FALSE(b.Offer("efgh"));
  auto reader = std::async(std::launch::async, [&] { return b.ReadLine(100); });
  // The reader asks the paused producer to go on; then offers succeed despite the bound.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (pokes == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  if (pokes == 0) b.Finish({});  // lets the reader go so a failure cannot hang
  ASSERT_GE(pokes, 1);
  EXPECT_TRUE(b.TakeResume());
  ASSERT_TRUE(b.Offer("efgh"));
  ASSERT_TRUE(b.Offer("ij\n"));
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get().value(), "abcdefghij");
}

TEST(BodyBufferTest, ClosingWinsOverCancelAndBufferedData) {
  BodyBuffer b(100, [] {});
  ASSERT_TRUE(b.Offer("a\nb\n"));
  b.Cancel(base::WithCause("canceled", base::ErrCanceled()));
  auto r = b.ReadLine(10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  b.Close(base::NewError("use of closed network connection", ErrorKind::kClosed));
  for (int i = 0; i < 2; ++i) {
    auto again = b.Read(10);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::kClosed);
  }
}

TEST(BodyBufferTest, FailureComesAfterBufferedLinesAndPartialLineIsDropped) {
  BodyBuffer b(100, [] {});
  ASSERT_TRUE(b.Offer("whole\npart"));
  b.Finish(base::NewError("unexpected EOF", ErrorKind::kUnexpectedEOF));
  EXPECT_EQ(b.ReadLine(10).value(), "whole");
  auto r = b.ReadLine(10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnexpectedEOF);
}

TEST(BodyBufferTest, ReadAllKeepsTheLimitAndDrainsTheRest) {
  BodyBuffer b(100, [] {});
  auto all = std::async(std::launch::async, [&] { return b.ReadAll(5); });
  ASSERT_TRUE(b.Offer("abc"));
  ASSERT_TRUE(b.Offer("defgh"));
  b.Finish({});
  ASSERT_EQ(all.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(all.get().value(), "abcde");
  EXPECT_TRUE(base::Is(b.Read(1).error(), base::ErrEOF()));
}

}  // namespace
}  // namespace tarnwick::platform
