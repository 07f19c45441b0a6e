// The connection over real pipes: framing, dispatch, ids kept as written, requests of our
// own, concurrency and closing.
#include "acp/conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::acp {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 20s;

// Owns both ends of an anonymous pipe opened with O_CLOEXEC. A closed end is set to -1, so CloseR
// and CloseW can be called any number of times and the destructor closes only what is still open.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    CloseR();
    CloseW();
  }
  void CloseR() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void CloseW() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// False when the reader has gone.
bool writeAll(int fd, std::string_view s) {
  // write may accept fewer bytes than asked, so the loop keeps going until everything is out. A
  // result of zero or an error ends it with false; with SIGPIPE ignored, a closed reader shows up
  // here as an EPIPE error.
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Collects bytes until end of file. An error ends the loop the same way, returning whatever was
// read up to then.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each line feed ends one line and is not kept, so "a\nb\n" gives {"a", "b"} and "" gives no
  // lines at all.
  for (size_t lf; (lf = s.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(s.substr(start, lf - start));
  }
  // A last piece with no line feed gets a visible marker appended, so output missing its final
  // line feed fails a comparison: "a\nb" gives {"a", "b<no line feed>"}.
  if (start < s.size()) lines.push_back(s.substr(start) + "<no line feed>");
  return lines;
}

// Handlers every table case can reach: "echo" answers its raw params, "fail" fails with a
// chosen code, "boom" with a plain error, "bad" with text that is not JSON.
void registerCommon(Conn& c) {
  // Answers with the params text exactly as the connection passed it. The table cases show that
  // absent params come back as null and spaced params come back compacted.
  c.Handle("echo", [](const base::Context&, std::string_view params) {
    return std::expected<std::string, base::Error>(std::string(params));
  });
  c.Handle("fail", [](const base::Context&, std::string_view) {
    // The RPC error sits one level down under a plain wrapper. The "handler's code found in the
    // chain" case expects its code, -32602, to be found through the wrapper, with the whole
    // chain's text as the message.
    return std::expected<std::string, base::Error>(
        base::Fail(base::Wrap("outer", NewRPCError(kInvalidParams, "fail: bad id"))));
  });
  c.Handle("boom", [](const base::Context&, std::string_view) {
    // A failure that carries no RPC code; the table expects it answered as -32603.
    return std::expected<std::string, base::Error>(base::Fail(base::NewError("boom")));
  });
  c.Handle("bad", [](const base::Context&, std::string_view) {
    // A successful result whose text is not JSON; UnencodableResultIsAnInternalError checks how it
    // is answered.
    return std::expected<std::string, base::Error>(std::string("{oops"));
  });
}

// Runs one connection over the whole input (the input then ends) and returns what it
// wrote and what Serve returned.
struct Served {
  std::string output;
  base::Status status;
};

// The connection reads from in.r and writes to out.w. It lives in an inner block, so it is
// destroyed before the Pipe destructors close the descriptors it was given.
Served runInput(std::string input, const std::function<void(Conn&)>& setup = registerCommon) {
  Pipe in, out;
  Served run;
  {
    Conn conn(in.r, out.w);
    setup(conn);
    // The output is drained on its own thread, so the connection's writes never stall on a full
    // pipe.
    auto reader = std::async(std::launch::async, [fd = out.r] { return readAll(fd); });
    // The input is fed from a second thread, so a large input such as the 32 MiB line cannot
    // deadlock against Serve. Closing in.w afterwards is what gives Serve its end of input.
    std::thread writer([&] {
      writeAll(in.w, input);
      in.CloseW();
    });
    run.status = conn.Serve(base::Context::Background());
    // Once the read end is closed, further writes fail with EPIPE and writeAll returns false
    // instead of blocking.
    in.CloseR();  // a connection that stopped reading must not hold the writer up
    writer.join();
    // Serve has returned, so closing the write end here ends readAll's loop at end of file.
    out.CloseW();
    // Reports a reader that has not finished within kBound before get is called on it.
    EXPECT_EQ(reader.wait_for(kBound), std::future_status::ready);
    run.output = reader.get();
  }
  return run;
}

class Environment : public ::testing::Environment {
 public:
  // With SIGPIPE ignored, writing to a pipe whose reader has gone returns an error instead of
  // ending the test process. writeAll and runInput's early close of in.r rely on this.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// The answer to a line that is not a single JSON object, or has a member of the wrong type. Its id
// is null because no id could be taken from the line.
const char* const kParseErr =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
// The answer to JSON that is well formed but neither a request nor a notification: no method and
// no id, a literal null, or an empty method.
const char* const kInvalid =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})";

TEST(ConnTest, EachLineGetsExactlyTheSpecifiedOutput) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"blank line", "\n", {}},
      {"white space only", " \t \r\n", {}},
      {"not JSON", "hello\n", {kParseErr}},
      {"truncated object", "{\"id\":1,\"method\":\"echo\"\n", {kParseErr}},
      {"batch",
       R"([{"jsonrpc":"2.0","id":1,"method":"echo"}])"
       "\n",
       {kParseErr}},
      {"number", "42\n", {kParseErr}},
      {"method of the wrong type",
       R"({"jsonrpc":"2.0","id":1,"method":5})"
       "\n",
       {kParseErr}},
      {"error member of the wrong type",
       R"({"jsonrpc":"2.0","id":1,"error":"x"})"
       "\n",
       {kParseErr}},
      {"neither method nor id",
       R"({"jsonrpc":"2.0"})"
       "\n",
       {kInvalid}},
      {"literal null", "null\n", {kInvalid}},
      {"empty method and no id",
       R"({"method":""})"
       "\n",
       {kInvalid}},
      {"unknown method, string id",
       R"({"jsonrpc":"2.0","id":"abc","method":"nope/x"})"
       "\n",
       {R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"method not found: nope/x"}})"}},
      {"null id is a request",
       R"({"jsonrpc":"2.0","id":null,"method":"echo","params":[1]})"
       "\n",
       {R"({"jsonrpc":"2.0","id":null,"result":[1]})"}},
      {"id 1e2 kept",
       R"({"jsonrpc":"2.0","id":1e2,"method":"echo","params":{}})"
       "\n",
       {R"({"jsonrpc":"2.0","id":1e2,"result":{}})"}},
      {"escaped string id kept",
       R"({"jsonrpc":"2.0","id":"\u0041","method":"echo","params":0})"
       "\n",
       {R"({"jsonrpc":"2.0","id":"\u0041","result":0})"}},
      {"fraction id kept",
       R"({"id":-0.50,"method":"echo","params":true})"
       "\n",
       {R"({"jsonrpc":"2.0","id":-0.50,"result":true})"}},
      {"object id kept",
       R"({"id":{"k":[1, 2]},"method":"echo","params":"s"})"
       "\n",
       {R"({"jsonrpc":"2.0","id":{"k":[1,2]},"result":"s"})"}},
      {"absent params answer null",
       R"({"jsonrpc":"2.0","id":4,"method":"echo"})"
       "\n",
       {R"({"jsonrpc":"2.0","id":4,"result":null})"}},
      {"params compacted",
       "{\"id\":5,\"method\":\"echo\",\"params\":{ \"a\" : [1,\t 2] }}\n",
       {R"({"jsonrpc":"2.0","id":5,"result":{"a":[1,2]}})"}},
      {"member names in any case",
       R"({"ID":6,"Method":"echo","PARAMS":7})"
       "\n",
       {R"({"jsonrpc":"2.0","id":6,"result":7})"}},
      {"trailing carriage returns and spaces",
       "  {\"id\":8,\"method\":\"echo\"} \r\r\n",
       {R"({"jsonrpc":"2.0","id":8,"result":null})"}},
      {"last line without line feed",
       R"({"id":9,"method":"echo","params":1})",
       {R"({"jsonrpc":"2.0","id":9,"result":1})"}},
      {"unknown notification",
       R"({"jsonrpc":"2.0","method":"nope"})"
       "\n",
       {}},
      {"stray response",
       R"({"jsonrpc":"2.0","id":7,"result":{}})"
       "\n",
       {}},
      {"stray error response",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"m"}})"
       "\n",
       {}},
      {"handler's code found in the chain",
       R"({"id":10,"method":"fail"})"
       "\n",
       {R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"outer: fail: bad id"}})"}},
      {"plain failure is internal",
       R"({"id":11,"method":"boom"})"
       "\n",
       {R"({"jsonrpc":"2.0","id":11,"error":{"code":-32603,"message":"boom"}})"}},
      {"bad line between good ones",
       R"({"id":1,"method":"echo","params":1})"
       "\n{]\n"
       R"({"id":2,"method":"nope"})"
       "\n",
       {R"({"jsonrpc":"2.0","id":1,"result":1})", kParseErr,
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: nope"}})"}},
  };
  for (const Case& c : cases) {
    // Names the failing case in every expectation message this iteration produces.
    SCOPED_TRACE(c.name);
    Served run = runInput(c.input);
    // Every case, including the bad lines, must still let Serve end with success once the input
    // ends.
    EXPECT_TRUE(run.status.has_value()) << run.status.error().message();
    std::vector<std::string> got = splitLines(run.output);
    // Requests run on tasks of their own, so only the set of lines is fixed when a case
    // sends more than one request.
    std::vector<std::string> want = c.want;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(ConnTest, UnencodableResultIsAnInternalError) {
  Served run = runInput(R"({"id":1,"method":"bad"})"
                        "\n");
  std::vector<std::string> lines = splitLines(run.output);
  ASSERT_EQ(lines.size(), 1u);
  // rfind with start position 0 is a starts-with test. Only the prefix is pinned; the text after
  // "marshal result: " comes from the encoder.
  EXPECT_EQ(lines[0].rfind(
                R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"marshal result: )", 0),
            0u)
      << lines[0];
}

// Unlike requests, notification handlers get the params text untouched: spaces and escapes stay as
// sent. Absent params arrive as an empty string.
TEST(ConnTest, KnownNotificationRunsWithItsRawParamsAndSendsNothing) {
  // seen is guarded and later sorted, because the test fixes neither which thread runs each
  // notification nor their order.
  std::mutex mu;
  std::vector<std::string> seen;
  Served run = runInput(R"({"jsonrpc":"2.0","method":"note","params":{"a" : "\u0041"}})"
                        "\n"
                        R"({"jsonrpc":"2.0","method":"note"})"
                        "\n",
                        [&](Conn& c) {
                          c.HandleNotify("note", [&](const base::Context&, std::string_view p) {
                            std::lock_guard lock(mu);
                            seen.emplace_back(p);
                          });
                        });
  // Notifications, known or not, are never answered.
  EXPECT_EQ(run.output, "");
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"", R"({"a" : "\u0041"})"}));
}

TEST(ConnTest, RequestsRunConcurrently) {
  // "slow" can only finish once "fast" has run: served one after the other, it would
  // give up after the bound and answer an error.
  std::latch fastRan(1);
  Served run = runInput(
      R"({"id":1,"method":"slow"})"
      "\n"
      R"({"id":2,"method":"fast"})"
      "\n",
      [&](Conn& c) {
        c.Handle(
            "slow",
            [&](const base::Context&, std::string_view) -> std::expected<std::string, base::Error> {
              // Spins rather than blocking on the latch, so that a connection that served requests
              // one at a time would make this handler fail after kBound instead of hanging the
              // test.
              auto deadline = std::chrono::steady_clock::now() + kBound;
              while (!fastRan.try_wait()) {
                if (std::chrono::steady_clock::now() > deadline) {
                  return base::Fail(base::NewError("fast never ran"));
                }
                std::this_thread::yield();
              }
              return std::string("\"slow\"");
            });
        c.Handle("fast", [&](const base::Context&, std::string_view) {
          fastRan.count_down();
          // The result is JSON text, so the quotes are part of it.
          return std::expected<std::string, base::Error>("\"fast\"");
        });
      });
  // Both answered: "slow" succeeded only because "fast" ran while it waited. The two
  // answers race each other to the output, so their order is not fixed.
  std::vector<std::string> lines = splitLines(run.output);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":"slow"})",
                                             R"({"jsonrpc":"2.0","id":2,"result":"fast"})"}));
}

TEST(ConnTest, LineOfExactlyTheLimitIsServedAndOneByteMoreEndsTheConnection) {
  // Builds a line of exactly total bytes, counting the final line feed, by padding the params
  // string with 'x'. For id 1 the head is 33 bytes and the tail 3, so the padding is total - 36.
  auto lineOf = [](size_t total, int id) {
    std::string head = "{\"id\":" + std::to_string(id) + ",\"method\":\"len\",\"params\":\"";
    std::string tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  auto setup = [](Conn& c) {
    // Answers with the byte length of the raw params, which lets the test check that the whole
    // line reached the handler.
    c.Handle("len", [](const base::Context&, std::string_view p) {
      return std::expected<std::string, base::Error>(std::to_string(p.size()));
    });
  };
  std::string exact = lineOf(kMaxMessageBytes, 1);
  // find points at the opening quote of the padding. What follows is quote, x's, quote, brace and
  // line feed, that is the x's plus 4. Subtracting 2 leaves the length of the quoted params
  // string, the x's plus 2.
  size_t paramsSize = exact.size() - exact.find("\"x") - 2;
  // Pins kMaxMessageBytes at 32 MiB. A line of exactly that size, line feed included, must be
  // served.
  ASSERT_EQ(exact.size(), 33'554'432u);
  Served ok = runInput(exact, setup);
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().message();
  EXPECT_EQ(splitLines(ok.output),
            (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":)" +
                                      std::to_string(paramsSize) + "}"}));

  // One byte over the limit ends Serve with an error. The valid request after it is never
  // answered, and no output is written at all.
  Served over = runInput(lineOf(kMaxMessageBytes + 1, 2) + R"({"id":3,"method":"len"})"
                                                           "\n",
                         setup);
  ASSERT_FALSE(over.status.has_value());
  EXPECT_EQ(over.status.error().message(), "acp: message exceeds size limit");
  EXPECT_EQ(over.output, "");

  // Without a final line feed the bytes alone count.
  std::string noLF = exact.substr(0, exact.size() - 1);
  // noLF is the limit minus one byte; two more bytes make the limit plus one with no line feed,
  // and that is refused too.
  Served last = runInput(noLF + "xx", setup);
  ASSERT_FALSE(last.status.has_value());
  EXPECT_EQ(last.status.error().message(), "acp: message exceeds size limit");
}

TEST(ConnTest, ReadErrorEndsServeWithIt) {
  // Reading from a directory descriptor fails, which gives Serve a read error without any special
  // setup.
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  Pipe out;
  Conn conn(dir, out.w);
  base::Status st = conn.Serve(base::Context::Background());
  ::close(dir);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("read"), std::string::npos) << st.error().message();
}

// A connection whose input the test keeps open and whose output it reads line by line.
class Live {
 public:
  // Members are built in declaration order, so both pipes exist before conn_ is built on their
  // ends. The destructor body runs first: it closes the input and waits for Serve. conn_ is
  // therefore destroyed after Serve returns and before the pipes close.
  Live() : conn_(in_.r, out_.w) {}
  ~Live() {
    in_.CloseW();
    if (served_.valid()) served_.wait();
  }
  Conn& conn() { return conn_; }
  void Start(base::Context ctx = base::Context::Background()) {
    // ctx is copied into the task, so the caller's context object may go away.
    served_ = std::async(std::launch::async, [this, ctx] { return conn_.Serve(ctx); });
  }
  // The line feed that ends each line is added here.
  void Send(std::string_view line) { EXPECT_TRUE(writeAll(in_.w, std::string(line) + "\n")); }
  void EndInput() { in_.CloseW(); }
  // Returns nothing if Serve has not returned within kBound. Because get is used, it can yield a
  // status only once.
  std::optional<base::Status> Wait() {
    if (served_.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return served_.get();
  }
  // The next output line, or nothing after the bound.
  std::optional<std::string> Line() {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      // Lines left over from an earlier read are handed out before any new read.
      if (size_t lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_.r, POLLIN, 0};
      // A poll timeout or an interrupted poll goes around again, and the deadline check above ends
      // the loop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(out_.r, b, sizeof b);
      // End of file or a read error means no further line will come.
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  Pipe in_, out_;
  Conn conn_;
  std::future<base::Status> served_;
  std::string buf_;
};

// "ask" forwards its params to the editor as a request and answers with what came back.
void registerAsk(Conn& c) {
  c.Handle("ask",
           [&c](const base::Context& ctx,
                std::string_view params) -> std::expected<std::string, base::Error> {
             // The outgoing request is numbered by the connection itself, not from the incoming
             // id. It runs under the handler's context, so it ends when that context does.
             auto got = c.Request(ctx, "client/question", params);
             if (!got) return base::Fail(got.error());
             return *got;
           });
}

// Three asks in a row produce outgoing ids 1, 2 and 3. Only a response whose id is the integer 1
// completes the first one. The result is passed back compacted, with {"ok" : true} becoming
// {"ok":true}.
TEST(ConnTest, RequestIsNumberedFromOneAndMatchedOnlyByItsIntegerId) {
  Live live;
  registerAsk(live.conn());
  live.Start();
  live.Send(R"({"jsonrpc":"2.0","id":"q1","method":"ask","params":{"n":1}})");
  EXPECT_EQ(live.Line(), R"({"jsonrpc":"2.0","id":1,"method":"client/question","params":{"n":1}})");
  // Neither a response for another id nor one whose id is the string "1" answers it.
  live.Send(R"({"jsonrpc":"2.0","id":7,"result":"stray"})");
  live.Send(R"({"jsonrpc":"2.0","id":"1","result":"string id"})");
  live.Send(R"({"jsonrpc":"2.0","id":1,"result":{"ok" : true}})");
  EXPECT_EQ(live.Line(), R"({"jsonrpc":"2.0","id":"q1","result":{"ok":true}})");
  // A late duplicate of the same answer is dropped.
  live.Send(R"({"jsonrpc":"2.0","id":1,"result":"again"})");

  live.Send(R"({"jsonrpc":"2.0","id":"q2","method":"ask"})");
  EXPECT_EQ(live.Line(), R"({"jsonrpc":"2.0","id":2,"method":"client/question"})");
  // The editor's error code and data are not passed on. The handler's failure is answered as
  // -32603 with only the message.
  live.Send(
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"denied","data":{"x":1}}})");
  EXPECT_EQ(live.Line(),
            R"({"jsonrpc":"2.0","id":"q2","error":{"code":-32603,"message":"denied"}})");

  // A response without a result member gives an empty result, answered as null.
  live.Send(R"({"jsonrpc":"2.0","id":"q3","method":"ask"})");
  EXPECT_EQ(live.Line(), R"({"jsonrpc":"2.0","id":3,"method":"client/question"})");
  // A response with neither result nor error still completes the request.
  live.Send(R"({"jsonrpc":"2.0","id":3})");
  EXPECT_EQ(live.Line(), R"({"jsonrpc":"2.0","id":"q3","result":null})");
  live.EndInput();
  auto st = live.Wait();
  // Ending the input lets Serve return, and with success.
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->has_value());
}

TEST(ConnTest, EndOfInputCancelsWaitingHandlersBeforeFailingPendingRequests) {
  Live live;
  Conn& conn = live.conn();
  std::promise<std::string> handlerSaw, lateSaw;
  conn.Handle(
      "ask",
      [&](const base::Context& ctx, std::string_view) -> std::expected<std::string, base::Error> {
        // Blocks until input ends. The expectations below show it failing with "context canceled",
        // so the handler contexts are cancelled first.
        auto got = conn.Request(ctx, "client/question", "");
        handlerSaw.set_value(got ? "answered" : got.error().message());
        // The connection is not shut down while a handler runs: a request sent now still
        // waits, and ends by its own deadline.
        auto [late, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
        // Sent after the handler context was cancelled, yet it fails with "context deadline
        // exceeded". The connection still accepted the request and only its own 100 ms deadline
        // ended it.
        auto lateGot = conn.Request(late, "client/late", "");
        lateSaw.set_value(lateGot ? "answered" : lateGot.error().message());
        cancel();
        return std::string("null");
      });
  live.Start();
  // A request of the server's own, outside every handler, waits with no deadline.
  auto outside = std::async(std::launch::async, [&] {
    auto got = conn.Request(base::Context::Background(), "client/outside", "{}");
    return got ? std::string("answered") : got.error().message();
  });
  live.Send(R"({"jsonrpc":"2.0","id":1,"method":"ask"})");
  std::vector<std::string> sent;
  // Reads both outgoing requests: the one from outside any handler and the one made by the "ask"
  // handler.
  for (int i = 0; i < 2; ++i) sent.push_back(live.Line().value_or(""));
  // The two requests race for the ids 1 and 2: each gets one of them.
  std::sort(sent.begin(), sent.end(), [](const std::string& a, const std::string& b) {
    return a.find("client/outside") != std::string::npos && b.find("client/outside") == std::string::npos;
  });
  const bool outsideFirst = sent[0].find(R"("id":1,)") != std::string::npos;
  EXPECT_EQ(sent[0], fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"client/outside","params":{{}}}})",
                                 outsideFirst ? 1 : 2));
  EXPECT_EQ(sent[1], fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"client/question"}})",
                                 outsideFirst ? 2 : 1));
  live.EndInput();
  auto st = live.Wait();
  ASSERT_TRUE(st.has_value()) << "Serve did not return";
  EXPECT_TRUE(st->has_value());
  EXPECT_EQ(handlerSaw.get_future().get(), "context canceled");
  EXPECT_EQ(lateSaw.get_future().get(), "context deadline exceeded");
  ASSERT_EQ(outside.wait_for(kBound), std::future_status::ready);
  // With no context of its own to end it, the outside request is failed by the connection shutting
  // down.
  EXPECT_EQ(outside.get(), "acp: connection closed");
  // After the end every new request fails at once.
  auto after = conn.Request(base::Context::Background(), "client/after", "");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "acp: connection closed");
}

// Serve is waiting on input that never ends; only the cancelled context can stop it, and the error
// it returns is the context's.
TEST(ConnTest, CancellationEndsAnIdleReadAtOnce) {
  Live live;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  live.Start(ctx);
  cancel();
  auto st = live.Wait();
  ASSERT_TRUE(st.has_value()) << "Serve kept waiting for input after cancellation";
  ASSERT_FALSE(st->has_value());
  EXPECT_EQ(st->error().message(), "context canceled");
}

TEST(ConnTest, NotifyWritesOneLineAndRefusesParamsThatAreNotJson) {
  Live live;
  ASSERT_TRUE(live.conn().Notify("session/update", R"({"sessionId":"s", "x":"<b>"})").has_value());
  EXPECT_EQ(
      live.Line(),
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","x":"\u003cb\u003e"}})");
  // Params that are not JSON are refused with an error. The next line read being the ping shows
  // nothing was written for them.
  EXPECT_FALSE(live.conn().Notify("session/update", "{broken").has_value());
  // Empty params leave the params member out entirely.
  ASSERT_TRUE(live.conn().Notify("ping", "").has_value());
  EXPECT_EQ(live.Line(), R"({"jsonrpc":"2.0","method":"ping"})");
}

}  // namespace
}  // namespace tarnwick::acp
