/*
 * Tests the scripted HTTP test server end to end with two kinds of client: RawClient, a bare TCP
 * socket that sends exact bytes and checks exact replies, resets and connection lifetimes, and the
 * curl program, started with a fixed environment, which shows how a real client decodes the same
 * responses. Each test builds its own ScriptedServer, queues responses or registers routes, drives
 * requests against it, and then checks the recorded requests and the connection counters. Queued
 * responses are consumed one per request in order, so tests that check both the raw bytes and
 * curl's result enqueue the same response twice.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace tarnwick::testsupport {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using Framing = ScriptedResponse::Framing;
using End = ScriptedResponse::End;

// Generous bound for anything that should happen at once.
constexpr auto kBound = 30s;

/// A plain TCP client, for exact bytes on the wire, resets and connection lifetimes.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~RawClient() { Close(); }

  // Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a write to a peer that
  // has gone into an error return instead of a SIGPIPE that would kill the test process.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send: " << std::strerror(errno);
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until the received bytes contain needle; false at the end of the stream or bound.
  bool ReadUntil(std::string_view needle) {
    // One deadline covers every read in the loop, so the whole wait is bounded by kBound rather
    // than each single read.
    const auto deadline = Clock::now() + kBound;
    while (received_.find(needle) == std::string::npos) {
      // readSome gives 0 at a clean end and a negative value on error or timeout, and either one
      // stops the search with false.
      if (readSome(deadline) <= 0) return false;
    }
    return true;
  }

  // Reads until the stream ends; returns 0 for a clean end, else the errno (ETIMEDOUT
  // when the bound passes first).
  int ReadToEnd() {
    const auto deadline = Clock::now() + kBound;
    for (;;) {
      // Negating readSome's result turns minus the errno back into the errno and leaves a clean
      // end as 0; a peer reset, for example, gives -ECONNRESET and this returns ECONNRESET.
      int n = readSome(deadline);
      if (n <= 0) return -n;
    }
  }

  // Setting fd_ to -1 makes a second call, such as the destructor after an explicit Close, a no-op
  // instead of closing a descriptor number that may have been reused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const std::string& received() const { return received_; }
  int fd() const { return fd_; }

 private:
  // One read: bytes read, 0 at a clean end, or minus the errno.
  int readSome(Clock::time_point deadline) {
    // Time left in milliseconds, which can be negative once the deadline has passed; the clamp
    // below turns that into a zero-timeout poll, since a negative poll timeout would mean waiting
    // forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{fd_, POLLIN, 0};
    // Only a zero return, meaning nothing became readable before the deadline, counts as a
    // timeout.
    if (::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 0) {
      return -ETIMEDOUT;
    }
    char buf[65536];
    // recv returns 0 on an orderly shutdown, which appends nothing and reaches the caller as the
    // clean end; a reset shows up as -1 with errno ECONNRESET.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return -errno;
    received_.append(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
  }

  int fd_ = -1;
  std::string received_;
};

// exitCode stays -1 when curl could not be started or did not exit normally, for example when a
// signal ended it.
struct CurlResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the curl program with a clean environment (no proxies, no .curlrc).
CurlResult RunCurl(const std::vector<std::string>& args) {
  // -q must be the first argument for curl to skip any .curlrc, and --noproxy "*" sends every URL
  // directly; options a test appends come after these, as the hang test's own --max-time 1 does.
  std::vector<std::string> argv = {"curl",      "-q", "--silent",   "--show-error",
                                   "--noproxy", "*",  "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The char pointers point into the strings of argv, so argv must stay alive until the spawn;
  // posix_spawnp takes non-const argument strings, hence data() on mutable strings.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // envp replaces the whole environment, so no proxy variables reach curl, and LC_ALL=C keeps its
  // error text in English, which the reset test searches for the word "reset".
  char path[] = "PATH=/usr/local/bin:/usr/bin:/bin";
  char lang[] = "LC_ALL=C";
  char* envp[] = {path, lang, nullptr};

  int out[2], err[2];
  // O_CLOEXEC keeps the original pipe descriptors out of curl; the dup2 actions give the child
  // plain copies on 1 and 2, so the only write ends left open are curl's own.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null so curl can never wait on input from the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "curl", &actions, nullptr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  CurlResult result;
  if (rc != 0) {
    ADD_FAILURE() << "spawn curl: " << std::strerror(rc);
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  // The parent's write ends were closed above, which is what lets each read see end of file once
  // curl exits; both pipes are drained together so curl cannot stall on a full stderr pipe while
  // stdout is being read.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  for (int open = 2; open > 0;) {
    // An infinite wait is bounded by curl's own --max-time; EINTR retries the loop, while any
    // other poll error leaves it with whatever output has been collected.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A pipe marked -1 is finished; poll ignores negative descriptors and reports no events for
      // them.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Reaped only after both pipes reached end of file, so all of curl's output has been captured
  // before its status is read.
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A 200 text/plain response built from the given pieces; by default it is framed with a
// Content-Length and ends cleanly.
ScriptedResponse textResponse(std::vector<ScriptedPiece> pieces,
                              Framing framing = Framing::kContentLength, End end = End::kClean) {
  return ScriptedResponse{.status = 200,
                          .headers = {{"Content-Type", "text/plain"}},
                          .body = std::move(pieces),
                          .framing = framing,
                          .end = end};
}

// Connection: close makes the server close after one reply, so ReadToEnd returns 0 right after it;
// kGet leaves the connection open for further requests.
constexpr std::string_view kGetAndClose = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

// One curl run fetches four URLs; three queued responses answer the first three in order and the
// fourth finds the queue empty, which the server answers with its "no scripted response" 500. The
// -w format appends "|" and the status code to each body.
TEST(ScriptedServerTest, QueuedResponsesAnswerInOrderOnOneKeepAliveConnection) {
  ScriptedServer server;
  server.Enqueue(JsonResponse(R"({"n":1})", 201));
  server.Enqueue(
      {.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = {{"second"}}});
  server.Enqueue(textResponse({{"thi"}, {"rd"}}));
  const std::string base = server.BaseURL();
  CurlResult r =
      RunCurl({"-w", "|%{http_code}\n", base + "/a", base + "/b?x=1", base + "/c", base + "/d"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"n\":1}|201\nsecond|404\nthird|200\nno scripted response|500\n");

  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const char* targets[] = {"/a", "/b?x=1", "/c", "/d"};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, targets[i]);
    // All four requests carry the same connection number, which agrees with the single connection
    // counted below.
    EXPECT_EQ(requests[i].connection, 1) << "curl reuses a kept-alive connection";
  }
  EXPECT_EQ(server.TotalConnections(), 1u);
  EXPECT_EQ(server.Pending(), 0u);
  // With the count already reached a zero timeout returns true at once; a fifth request never
  // comes, so waiting for five returns false after 1ms.
  EXPECT_TRUE(server.WaitForRequests(4, 0ms));
  EXPECT_FALSE(server.WaitForRequests(5, 1ms));
}

// The body {"a": [1, 2]} is 13 bytes, which is the Content-Length curl sends and the recorded
// header shows.
TEST(ScriptedServerTest, RecordsCurlRequestExactly) {
  ScriptedServer server;
  server.Enqueue(JsonResponse("{}"));
  CurlResult r =
      RunCurl({"-X", "PUT", "-H", "X-Trace-ID: abc 123", "-H", "Content-Type: application/json",
               "--data-binary", R"({"a": [1, 2]})", server.BaseURL() + "/v1/chat/completions?x=1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Waits for the record instead of assuming it is present as soon as curl has exited.
  ASSERT_TRUE(server.WaitForRequests(1, kBound));
  RecordedRequest req = server.Requests().at(0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/v1/chat/completions?x=1");
  EXPECT_EQ(req.Path(), "/v1/chat/completions");
  // Header lookup ignores case and gives an empty string for an absent name, while the headers
  // vector keeps names as written on the wire.
  EXPECT_EQ(req.Header("x-trace-id"), "abc 123");
  EXPECT_EQ(req.Header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(req.Header("Content-Length"), "13");
  EXPECT_EQ(req.Header("X-Absent"), "");
  EXPECT_NE(std::find(req.headers.begin(), req.headers.end(),
                      std::pair<std::string, std::string>{"X-Trace-ID", "abc 123"}),
            req.headers.end())
      << "names keep their case";
  EXPECT_EQ(req.body, R"({"a": [1, 2]})");
}

TEST(ScriptedServerTest, RecordsRawRequestsExactly) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string wire;
    const char* method;
    const char* target;
    const char* path;
    Headers headers;
    std::string body;
  };
  // The s suffix keeps the embedded NUL in the first case's strings, where a plain literal would
  // end at it. The cases show values trimmed of spaces and tabs on both sides, chunk sizes in hex
  // (A is 10 bytes), chunk extensions and trailers left out of the record, a folded line joined
  // with one space, and Path dropping scheme, authority and query.
  const Case cases[] = {
      {"length-framed binary body",
       "POST /up?q=a%20b HTTP/1.1\r\nHost: x\r\nX-Mixed-CASE:  padded value \t\r\n"
       "Content-Length: 7\r\n\r\na\0b\r\nc!"s,
       "POST",
       "/up?q=a%20b",
       "/up",
       {{"Host", "x"}, {"X-Mixed-CASE", "padded value"}, {"Content-Length", "7"}},
       "a\0b\r\nc!"s},
      {"chunked body with extension and trailer",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-Trailer: t\r\n\r\n",
       "POST",
       "/c",
       "/c",
       {{"Host", "x"}, {"Transfer-Encoding", "chunked"}},
       "hello, world!!!"},
      {"absolute-form target through a proxy, folded header",
       "GET http://example.com:8080/v1/models?limit=2 HTTP/1.1\r\nHost: example.com:8080\r\n"
       "X-Long: one\r\n two\r\n\r\n",
       "GET",
       "http://example.com:8080/v1/models?limit=2",
       "/v1/models",
       {{"Host", "example.com:8080"}, {"X-Long", "one two"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Enqueue(JsonResponse("{}"));
    RawClient client(server.Port());
    client.Send(c.wire);
    // Waiting for the end of the headers followed by the {} body shows the server has parsed the
    // request and answered, so it has been recorded.
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n{}")) << client.received();
    std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].Path(), c.path);
    EXPECT_EQ(requests[0].headers, c.headers);
    EXPECT_EQ(requests[0].body, c.body);
  }
}

// Both requests go out in one send; the first one's Content-Length of 3 tells the server where its
// body ends and the second request begins.
TEST(ScriptedServerTest, PipelinedRequestsAreAnsweredInOrder) {
  ScriptedServer server;
  server.Enqueue(textResponse({{"one"}}));
  server.Enqueue(textResponse({{"two"}}));
  RawClient client(server.Port());
  client.Send(
      "POST /1 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "GET /2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.ReadToEnd(), 0);
  EXPECT_EQ(client.received(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\none"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\ntwo");
  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "abc");
  EXPECT_EQ(requests[1].target, "/2");
  // Both requests are recorded with the same connection number.
  EXPECT_EQ(requests[1].connection, requests[0].connection);
}

// The HEAD answer keeps the Content-Length of 4 that the body would have but sends no body bytes,
// and the GET's response follows directly on the same connection.
TEST(ScriptedServerTest, HeadAnswerHasNoBodyAndKeepsTheConnectionUsable) {
  ScriptedServer server;
  server.Enqueue(textResponse({{"body"}}));
  server.Enqueue(textResponse({{"next"}}));
  RawClient client(server.Port());
  client.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
  client.Send(kGetAndClose);
  EXPECT_EQ(client.ReadToEnd(), 0);
  EXPECT_EQ(client.received(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nnext");
}

TEST(ScriptedServerTest, ExpectContinueGetsInterimResponseBeforeTheBody) {
  ScriptedServer server;
  server.Enqueue(textResponse({{"done"}}));
  RawClient client(server.Port());
  // The request announces a five-byte body but sends only headers, so the server must answer with
  // 100 Continue before any body is sent.
  client.Send("POST /u HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  EXPECT_EQ(client.received(), "HTTP/1.1 100 Continue\r\n\r\n");
  // The request is recorded only once all five body bytes have arrived.
  EXPECT_TRUE(server.Requests().empty()) << "recorded only once the body is in";
  client.Send("hello");
  ASSERT_TRUE(client.ReadUntil("done"));
  ASSERT_TRUE(server.WaitForRequests(1, kBound));
  EXPECT_EQ(server.Requests()[0].body, "hello");
}

// Each case queues its response twice, once for the raw client that checks exact bytes and once
// for curl, which opens a new connection to check the decoded body.
TEST(ScriptedServerTest, FramingsGiveExactWireBytesThatCurlDecodes) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string wire;
    std::string decoded;
  };
  // Chunk sizes are hex: "event: ping\ndata: {}\n\n" is 22 bytes (16) and "data: [DONE]\n\n" is 14
  // (e). The empty piece produces no chunk, a lower-case content-length header set in the response
  // is not doubled, 204 gets neither length nor body, and until-close sends no length so the close
  // ends the body.
  const Case cases[] = {
      {"content length", textResponse({{"ab"}, {"cd"}}),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nabcd", "abcd"},
      {"chunked, empty piece skipped",
       textResponse({{"hello"}, {""}, {"world!"}}, Framing::kChunked),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n",
       "helloworld!"},
      {"until close", textResponse({{"ab"}, {"cd"}}, Framing::kUntilClose),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nabcd", "abcd"},
      {"own content length kept",
       {.status = 503, .headers = {{"content-length", "3"}}, .body = {{"abc"}}},
       "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 3\r\n\r\nabc",
       "abc"},
      {"no content", {.status = 204}, "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"event stream", SseResponse({{SseEvent("ping", "{}")}, {SseData("[DONE]")}}),
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
       "16\r\nevent: ping\ndata: {}\n\n\r\ne\r\ndata: [DONE]\n\n\r\n0\r\n\r\n",
       "event: ping\ndata: {}\n\ndata: [DONE]\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Enqueue(c.response);
    server.Enqueue(c.response);
    RawClient client(server.Port());
    client.Send(kGetAndClose);
    EXPECT_EQ(client.ReadToEnd(), 0);
    EXPECT_EQ(client.received(), c.wire);
    CurlResult r = RunCurl({server.BaseURL() + "/"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.decoded);
  }
}

// The second piece's ten-minute delay holds it back; the test shows the first chunk alone
// arriving, the connection still counted as open, and the server dropping the connection within
// kBound once the client closes instead of waiting out the delay.
TEST(ScriptedServerTest, DelayedPieceIsHeldBackUntilTheClientLeaves) {
  ScriptedServer server;
  server.Enqueue(textResponse({{"first"}, {"second", 10min}}, Framing::kChunked));
  RawClient client(server.Port());
  client.Send(kGetAndClose);
  ASSERT_TRUE(client.ReadUntil("first"));
  EXPECT_TRUE(client.received().ends_with("5\r\nfirst\r\n")) << client.received();
  EXPECT_EQ(server.OpenConnections(), 1u);
  client.Close();
  EXPECT_TRUE(server.WaitForOpenConnections(0, kBound)) << "the delay ends when the client leaves";
}

TEST(ScriptedServerTest, HeldPieceWaitsForItsFile) {
  ::tarnwick::testing::TempTree tree;
  const std::string release = tree.path("release");
  ScriptedServer server;
  // The piece is held until a file exists at the given path; the same piece is reused for both
  // responses.
  ScriptedPiece held{"second"};
  held.holdUntil = release;
  server.Enqueue(textResponse({{"first"}, held}, Framing::kChunked));
  server.Enqueue(textResponse({{"third"}, held}, Framing::kChunked));
  RawClient client(server.Port());
  client.Send(kGet);
  ASSERT_TRUE(client.ReadUntil("first"));
  // Nothing more comes while the file is missing (a piece sent at once would be here).
  pollfd pfd{client.fd(), POLLIN, 0};
  // A 300ms poll with nothing readable shows the held piece was not sent while the release file is
  // absent.
  EXPECT_EQ(::poll(&pfd, 1, 300), 0) << client.received();
  EXPECT_EQ(client.received().find("second"), std::string::npos);
  tree.write("release", "");
  // Creating the file releases the held piece, and the terminating zero chunk follows it.
  ASSERT_TRUE(client.ReadUntil("6\r\nsecond\r\n0\r\n\r\n")) << client.received();
  // Once the file exists a held piece goes out without waiting.
  client.Send(kGetAndClose);
  // The second request uses the same kept-alive connection; with the file already present, the
  // held piece follows "third" without waiting.
  ASSERT_TRUE(client.ReadUntil("third\r\n6\r\nsecond\r\n")) << client.received();
}

// Two 150ms delays run one after the other, so the whole fetch takes at least 300ms.
TEST(ScriptedServerTest, PiecesWaitForTheirDelays) {
  ScriptedServer server;
  server.Enqueue(textResponse({{"a"}, {"b", 150ms}, {"c", 150ms}}));
  const auto start = Clock::now();
  CurlResult r = RunCurl({server.BaseURL() + "/"});
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "abc");
  EXPECT_GE(elapsed, 300ms);
}

// Each framing is run with End::kReset; the raw client must see ECONNRESET after receiving the
// last piece, and curl must report a receive failure with the seven bytes "partial" as its output.
TEST(ScriptedServerTest, ResetAfterPiecesGivesTheClientAConnectionReset) {
  for (Framing framing : {Framing::kContentLength, Framing::kChunked, Framing::kUntilClose}) {
    SCOPED_TRACE(static_cast<int>(framing));
    ScriptedServer server;
    server.Enqueue(textResponse({{"part"}, {"ial"}}, framing, End::kReset));
    server.Enqueue(textResponse({{"part"}, {"ial"}}, framing, End::kReset));
    RawClient client(server.Port());
    client.Send(kGetAndClose);
    EXPECT_EQ(client.ReadToEnd(), ECONNRESET);
    EXPECT_NE(client.received().find("ial"), std::string::npos) << client.received();
    if (framing == Framing::kContentLength) {
      // The announced length of 8 is one more than the 7 bytes of "part" and "ial" that are sent.
      EXPECT_NE(client.received().find("Content-Length: 8\r\n"), std::string::npos);
    }
    CurlResult r = RunCurl({server.BaseURL() + "/"});
    EXPECT_EQ(r.exitCode, 56) << r.err;  // receive failure
    EXPECT_NE(r.err.find("reset"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "partial");
  }
}

// End::kHang keeps the connection open after the pieces; the length-framed response announces 2
// bytes for the single byte "x", and the connection stays counted as open for at least 200ms until
// the client closes it.
TEST(ScriptedServerTest, HangKeepsTheConnectionOpenUntilTheClientCloses) {
  ScriptedServer server;
  server.Enqueue(textResponse({{"x"}}, Framing::kContentLength, End::kHang));
  server.Enqueue(textResponse({{"y"}}, Framing::kChunked, End::kHang));
  RawClient client(server.Port());
  client.Send(kGetAndClose);
  ASSERT_TRUE(client.ReadUntil("\r\n\r\nx"));
  EXPECT_NE(client.received().find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_FALSE(server.WaitForOpenConnections(0, 200ms));
  client.Close();
  EXPECT_TRUE(server.WaitForOpenConnections(0, kBound));

  // The later --max-time 1 bounds curl, which gets "y" and then times out because the chunked body
  // never ends; once curl has gone, the server's open-connection count returns to zero.
  CurlResult r = RunCurl({"--max-time", "1", server.BaseURL() + "/"});
  EXPECT_EQ(r.exitCode, 28) << r.err;  // timed out: the body never ended
  EXPECT_EQ(r.out, "y");
  EXPECT_TRUE(server.WaitForOpenConnections(0, kBound));
}

// Routes are matched on method and path, with the query ignored, before the queue is used; a GET
// to the POST route falls through to the single queued response, and once that is used up an
// unmatched request gets the 500 fallback. A handler that throws gives a 500 carrying the
// exception's message.
TEST(ScriptedServerTest, RoutesTakePrecedenceOverTheQueue) {
  ScriptedServer server;
  server.Route("POST", "/v1/echo", [](const RecordedRequest& req) {
    return textResponse({{req.body + "/" + req.Header("x-n")}});
  });
  server.Route("GET", "/boom", [](const RecordedRequest&) -> ScriptedResponse {
    throw std::runtime_error("kaboom");
  });
  server.Enqueue(textResponse({{"queued"}}));
  const std::string url = server.BaseURL();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"-H", "X-N: 1", "--data-binary", "one", url + "/v1/echo?stream=1"}, "one/1|200"},
      {{url + "/v1/echo"}, "queued|200"},  // other method: not the route
      {{"-H", "X-N: 2", "--data-binary", "two", url + "/v1/echo"}, "two/2|200"},
      {{url + "/boom"}, "route handler failed: kaboom|500"},
      {{url + "/v1/echo"}, "no scripted response|500"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-w", "|%{http_code}"});
    CurlResult r = RunCurl(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Every request is recorded, including the one whose handler threw and the ones answered by the
  // fallback.
  EXPECT_EQ(server.Requests().size(), std::size(cases));
}

// Destroying the server through reset must end four kinds of connection within kBound: one hanging
// after its body, one waiting on a ten-minute delay, one idle between requests and one with a
// half-sent request.
TEST(ScriptedServerTest, StopEndsHangingDelayedIdleAndHalfSentConnectionsPromptly) {
  auto server = std::make_unique<ScriptedServer>();
  server->Route("GET", "/hang", [](const RecordedRequest&) {
    return textResponse({{"h"}}, Framing::kChunked, End::kHang);
  });
  server->Route("GET", "/slow", [](const RecordedRequest&) {
    return textResponse({{"s"}, {"never", 10min}}, Framing::kChunked);
  });
  server->Route("GET", "/idle", [](const RecordedRequest&) { return textResponse({{"i"}}); });
  RawClient hanging(server->Port()), slow(server->Port()), idle(server->Port()),
      halfSent(server->Port());
  hanging.Send("GET /hang HTTP/1.1\r\nHost: t\r\n\r\n");
  slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  idle.Send("GET /idle HTTP/1.1\r\nHost: t\r\n\r\n");
  // Stops partway through the Host header, so the server holds an incomplete request on this
  // connection.
  halfSent.Send("GET /idle HTTP/1.1\r\nHo");
  ASSERT_TRUE(hanging.ReadUntil("1\r\nh\r\n"));
  ASSERT_TRUE(slow.ReadUntil("1\r\ns\r\n"));
  ASSERT_TRUE(idle.ReadUntil("\r\n\r\ni"));
  ASSERT_TRUE(server->WaitForOpenConnections(4, kBound));

  const auto start = Clock::now();
  // The server is stopped by its destructor; each client afterwards must see either a clean end or
  // a reset.
  server.reset();
  EXPECT_LT(Clock::now() - start, kBound);
  for (RawClient* client : {&hanging, &slow, &idle, &halfSent}) {
    int end = client->ReadToEnd();
    EXPECT_TRUE(end == 0 || end == ECONNRESET) << std::strerror(end);
  }
}

TEST(ScriptedServerTest, ClientLeavingMidBodyDoesNotDisturbTheServer) {
  ScriptedServer server;
  // A 16 MiB body (16 << 20 = 16,777,216 bytes) is far more than the client reads before it
  // closes, so the server meets a failed write partway through.
  server.Enqueue(textResponse({{std::string(16 << 20, 'z')}}));
  server.Enqueue(textResponse({{"still here"}}));
  {
    RawClient client(server.Port());
    client.Send(kGetAndClose);
    ASSERT_TRUE(client.ReadUntil("zzzz"));
  }  // closes with most of the body unread
  // The server must notice the closed connection and still answer the next request from its queue.
  EXPECT_TRUE(server.WaitForOpenConnections(0, kBound));
  CurlResult r = RunCurl({server.BaseURL() + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "still here");
}

// Each malformed request gets a 400 and the connection is closed; nothing is recorded and the
// queued response stays pending.
TEST(ScriptedServerTest, MalformedRequestsGet400AndAreNotRecorded) {
  // Bad request line, unknown protocol, header line without a colon, space in a header name,
  // non-numeric length, unsupported transfer encoding, non-hex chunk size, chunk longer than its
  // size of 2, and a header line of 70 KiB.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / SPDY/3\r\n\r\n",
      "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
  };
  for (const std::string& wire : cases) {
    SCOPED_TRACE(wire.substr(0, 60));
    ScriptedServer server;
    server.Enqueue(textResponse({{"unused"}}));
    RawClient client(server.Port());
    client.Send(wire);
    EXPECT_EQ(client.ReadToEnd(), 0);
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 400 Bad Request\r\n")) << client.received();
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(server.Pending(), 1u);
  }
}

// SseData writes a data line and SseEvent adds an event line before it; both end the record with a
// blank line.
TEST(ScriptedServerTest, SseHelpersMakeEventStreamRecords) {
  EXPECT_EQ(SseData(R"({"a":1})"), "data: {\"a\":1}\n\n");
  EXPECT_EQ(SseEvent("message_stop", R"({"type":"message_stop"})"),
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

}  // namespace
}  // namespace tarnwick::testsupport
