// The HTTP server's request path: a real server on loopback (started once per process)
// gets each input as the bytes of one TCP connection, sent in pieces, and the connection is
// half-closed after them. The server must answer with nothing or with an HTTP/1.x status
// line, end the connection within a bound, never hand a handler a body over
// the limit, and leave no connection open behind it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz.h"
#include "httpd/server.h"
#include "net_peer.h"

namespace tarnwick::fuzz {
// Named, so that the targets can share one unity translation unit.
namespace httpreq {
namespace {

using namespace std::chrono_literals;

// Under libFuzzer an input has 10 s before the run counts it as a hang; the replay test
// runs under sanitizers on loaded machines and waits longer. Either bound is reached only
// by a server that stopped answering.
#ifdef TW_FUZZ_TARGET
constexpr auto kAnswerBound = 7s;
#else
constexpr auto kAnswerBound = 40s;
#endif
constexpr size_t kMaxBody = 1024;
constexpr size_t kMaxAnswer = size_t{4} << 20;

// What a handler saw that it must never see; checked after each connection.
std::mutex gBadMu;
std::string gBad;

void noteBad(std::string what) {
  std::lock_guard lock(gBadMu);
  if (gBad.empty()) gBad = std::move(what);
}

void handle(const httpd::Request& req, httpd::Response& res, bool truncating) {
  if (req.body.size() > kMaxBody) noteBad("a handler got a body over the limit");
  if (req.bodyTruncated && !truncating) noteBad("a truncated body on a refusing server");
  if (req.path.find('?') != std::string::npos) noteBad("the query left in the path");
  if (req.path == "/stream") {
    // Streams on a handler thread.
    res.setStream("text/plain", [](httpd::StreamWriter& w) {
      for (int i = 0; i < 3 && w.write("piece " + std::to_string(i) + "\n"); ++i) {
      }
    });
    return;
  }
  if (req.path == "/attach") {
    // Fed from outside the handler: the writer is filled and ended on the I/O thread.
    res.setAttached("text/event-stream", [](std::shared_ptr<httpd::StreamWriter> w) {
      w->offer("data: one\n\n");
      w->offer("data: two\n\n");
      w->end();
    });
    return;
  }
  res.setContent(req.method + " " + req.path + " " + std::to_string(req.body.size()) + "\n",
                 "text/plain");
}

struct Listener {
  httpd::Server server;
  int port = 0;

  explicit Listener(httpd::OverLimit over)
      : server(options(over), [over](const httpd::Request& req, httpd::Response& res) {
          handle(req, res, over == httpd::OverLimit::kTruncate);
        }) {
    auto bound = server.Bind("127.0.0.1", 0);
    Check(bound.has_value(), "the server could not bind a loopback port");
    port = *bound;
    server.Start();
  }

  static httpd::Options options(httpd::OverLimit over) {
    httpd::Options o;
    o.maxBody = kMaxBody;
    o.overLimit = over;
    o.workers = 2;
    o.readTimeout = 2s;
    o.idleTimeout = 2s;
    o.writeTimeout = 2s;
    // A route answered from the head alone, before its body is read.
    o.early = [](const httpd::Request& req, httpd::Response& res) {
      if (req.path != "/early") return false;
      res.status = 403;
      res.setContent("early\n", "text/plain");
      return true;
    };
    o.errorPage = [](httpd::Response& res) {
      res.setContent("error " + std::to_string(res.status) + "\n", "text/plain");
    };
    return o;
  }
};

// Kept for the life of the process: libFuzzer may end it from any point.
Listener& listener(bool truncating) {
  static Listener* refusing = new Listener(httpd::OverLimit::kRefuse);
  static Listener* truncate = new Listener(httpd::OverLimit::kTruncate);
  return truncating ? *truncate : *refusing;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  Check(fd >= 0, "socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  Check(r == 0 || errno == EINPROGRESS, "connect to the server");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the answer begins as a status line must: "HTTP/1.1 " (or "HTTP/1.0 ", the
// version an HTTP/1.0 request is answered in), three digits, a space. A shorter answer (the
// server cut the connection) must be a prefix of one.
bool statusLineStart(std::string_view answer) {
  constexpr std::string_view kVersion = "HTTP/1.";
  size_t n = std::min(answer.size(), kVersion.size());
  if (answer.substr(0, n) != kVersion.substr(0, n)) return false;
  if (answer.size() > 7 && answer[7] != '1' && answer[7] != '0') return false;
  if (answer.size() > 8 && answer[8] != ' ') return false;
  for (size_t i = 9; i < std::min<size_t>(answer.size(), 12); ++i) {
    if (!isDigit(answer[i])) return false;
  }
  return answer.size() < 13 || answer[12] == ' ';
}

}  // namespace
}  // namespace httpreq

void FuzzHttpRequest(std::string_view data) {
  using namespace httpreq;
  // The first byte chooses the server (refusing or truncating an oversized body) and the
  // sizes of the pieces the request arrives in.
  const unsigned mode = data.empty() ? 0 : static_cast<unsigned char>(data[0]);
  std::string_view request = data.empty() ? data : data.substr(1);
  Listener& l = listener(mode & 1);

  const int fd = connectTo(l.port);
  const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
  netpeer::Pieces pieces(mode + 1u, 61);
  size_t sent = 0;
  bool halfClosed = false, ended = false;
  std::string answer;
  while (!ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    Check(left.count() > 0, "the server neither answered nor closed the connection in time");
    pollfd p{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
        Check(answer.size() <= kMaxAnswer, "an answer without end");
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended = true;  // closed or reset by the server
      }
    }
    if (!ended && !halfClosed && (p.revents & POLLOUT)) {
      size_t piece = pieces.next(request.size() - sent);
      ssize_t n = piece ? ::send(fd, request.data() + sent, piece, MSG_NOSIGNAL) : 0;
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent == request.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::shutdown(fd, SHUT_WR);
        halfClosed = true;
      }
    }
  }
  ::close(fd);

  Check(statusLineStart(answer), "an answer that does not begin with an HTTP/1.x status line");
  {
    std::lock_guard lock(gBadMu);
    if (!gBad.empty()) {
      std::string what = std::move(gBad);
      gBad.clear();
      Fail(what);
    }
  }
  // Every connection ends once its peer has gone: none is left holding a slot.
  while (l.server.connections() != 0) {
    Check(std::chrono::steady_clock::now() < deadline, "a connection stayed open after its peer left");
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace tarnwick::fuzz
