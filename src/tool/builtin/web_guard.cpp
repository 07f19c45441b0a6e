/*
 * Guards every outbound HTTP connection of the web tools by resolving and judging addresses before
 * any socket is opened. guardedFetch drives the redirect loop and calls guardedDo once per hop.
 * guardedDo picks the proxy URL for that request and builds a fresh client whose dial step, set by
 * guardedOptions, is dialDirect, dialConnect or dialSocks. Each dial judges the target through
 * judgedAddresses or proxiedTarget first, and reaches the network only through the WebNet resolve
 * and connect functions, which default to systemResolve and systemConnect. Calls share no state
 * beyond the WebNet copies that the dial lambdas hold.
 */
#include "tool/builtin/web_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "netclient/url.h"
#include "platform/proxy_dial.h"

namespace tarnwick::tool::builtin {
namespace {

using Clock = std::chrono::steady_clock;

// Counts requests sent by guardedFetch, not redirects followed; the check there stops the loop
// when the tenth response is itself a redirect.
constexpr int kMaxRedirects = 10;

// Wraps an errno value in a network-kind error that reads "what: message".
base::Error sysErr(std::string_view what, int err) {
  return base::NewError(fmt::format("{}: {}", what, std::strerror(err)), base::ErrorKind::kNetwork);
}

// Closes a descriptor unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands ownership to the caller; the destructor then sees -1 and closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Waits until fd is ready for events, the deadline passes or ctx ends.
base::Status waitFd(const base::Context& ctx, int fd, short events, Clock::time_point deadline,
                    std::string_view what) {
  // Each pass checks cancellation and the deadline before polling, so a run of interrupted or
  // empty polls always ends by the deadline.
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return base::Fail(
          base::NewError(fmt::format("{}: i/o timeout", what), base::ErrorKind::kNetwork));
    }
    // The poll waits for the time left, capped at 100 ms: with 40 ms left it waits 40 ms, with 900
    // ms left it waits 100 ms and loops.
    struct pollfd p {
      fd, events, 0
    };
    // Short slices so that the end of ctx is seen promptly.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    // Any readiness counts, including an error or hang-up reported in revents; the caller reads
    // the real outcome itself, as systemConnect does through SO_ERROR.
    if (n > 0) return {};
    // An interrupted poll, and a slice that ends with n == 0, both loop back to the checks above.
    if (n < 0 && errno != EINTR) return base::Fail(sysErr(what, errno));
  }
}

// True when host parses as an IPv4 or IPv6 literal; such hosts skip the resolver everywhere in
// this file.
bool isLiteralIP(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

base::Error refusal(const std::string& host, const std::string& ip) {
  return base::NewError(
      fmt::format("refusing to fetch internal address {} (resolves to {})", host, ip));
}

// An installed blocked test replaces blockedFetchIP entirely rather than adding to it.
bool isBlocked(const WebNet& net, const std::string& ip) {
  return net.blocked ? net.blocked(ip) : blockedFetchIP(ip);
}

// Every address of host (a literal stands for itself), refused when any one is blocked.
std::expected<std::vector<std::string>, base::Error> judgedAddresses(const base::Context& ctx,
                                                                     const WebNet& net,
                                                                     const std::string& host) {
  // Starts from the host itself, so a literal address is judged as written, without a lookup.
  std::expected<std::vector<std::string>, base::Error> addrs = std::vector<std::string>{host};
  if (!isLiteralIP(host)) addrs = net.resolve(ctx, host);
  if (!addrs) return addrs;
  // A resolver that succeeds with no addresses is turned into a lookup error, which also keeps
  // front() valid for every caller.
  if (addrs->empty()) {
    return base::Fail(base::NewError(fmt::format("lookup {}: no such host", host)));
  }
  // One blocked address refuses the whole host, even when the first address, the one that would be
  // connected, is allowed.
  for (const auto& ip : *addrs) {
    if (isBlocked(net, ip)) return base::Fail(refusal(host, ip));
  }
  return addrs;
}

// The target a proxy is asked for, judged before anything is contacted: a literal address
// always; a name only when the network says so, and then its first address stands in for it.
std::expected<std::string, base::Error> proxiedTarget(const base::Context& ctx, const WebNet& net,
                                                      const std::string& host) {
  if (isLiteralIP(host)) {
    // A literal target is always judged, whatever resolveProxiedTargets says.
    if (isBlocked(net, host)) return base::Fail(refusal(host, host));
    return host;
  }
  // Without resolveProxiedTargets the name itself, unjudged, is what the proxy is asked for.
  if (!net.resolveProxiedTargets) return host;
  auto addrs = judgedAddresses(ctx, net, host);
  if (!addrs) return base::Fail(addrs.error());
  // The proxy is asked for the very address that was judged.
  return addrs->front();
}

std::expected<int, base::Error> dialDirect(const base::Context& ctx, const WebNet& net,
                                           const std::string& host, int port) {
  auto addrs = judgedAddresses(ctx, net, host);
  if (!addrs) return base::Fail(addrs.error());
  // Only the first address is connected; the others are judged but never tried.
  return net.connect(ctx, addrs->front(), port);
}

// A TCP connection to the proxy at its host and port as written.
std::expected<int, base::Error> dialProxy(const base::Context& ctx, const WebNet& net,
                                          const netclient::Url& proxy) {
  std::string host = proxy.Hostname();
  // atoi turns a port text that is not a number into 0.
  int port = std::atoi(proxy.Port().c_str());
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Wrap("connect to proxy " + proxy.host, cause));
  };
  // A literal proxy host is used as written; a name is replaced by its resolved addresses.
  std::vector<std::string> addrs{host};
  if (!isLiteralIP(host)) {
    auto found = net.resolve(ctx, host);
    if (!found) return fail(found.error());
    if (found->empty()) return fail(base::NewError("lookup " + host + ": no such host"));
    addrs = *found;
  }
  // Proxy addresses are judged only when judgeProxyAddress is set; by default a proxy on an
  // internal address is still reached.
  if (net.judgeProxyAddress) {
    for (const auto& ip : addrs) {
      if (isBlocked(net, ip)) return base::Fail(refusal(host, ip));
    }
  }
  auto fd = net.connect(ctx, addrs.front(), port);
  if (!fd) return fail(fd.error());
  return *fd;
}

// A missing password becomes an empty string.
platform::ProxyAuth authOf(const netclient::Url& proxy) {
  return {proxy.user, proxy.password.value_or("")};
}

std::expected<int, base::Error> dialConnect(const base::Context& ctx, const WebNet& net,
                                            const netclient::Url& proxy,
                                            const std::string& targetHost, int port) {
  // The target is judged before the proxy is dialled, so a refused target opens no connection at
  // all.
  auto judged = proxiedTarget(ctx, net, targetHost);
  if (!judged) return base::Fail(judged.error());
  auto conn = dialProxy(ctx, net, proxy);
  if (!conn) return base::Fail(conn.error());
  // Fd owns the proxy connection until the tunnel is up; any failure below closes it on return.
  Fd fd(*conn);
  // The handshake runs under its own deadline, kWebTimeout from now.
  auto stream = platform::SocketStream(ctx, fd.get(), Clock::now() + kWebTimeout);
  auto reply = platform::HttpConnect(*stream, platform::JoinHostPort(*judged, port), authOf(proxy));
  if (!reply) return base::Fail(reply.error());
  // Only status 200 counts as an open tunnel; any other code fails with the proxy's status line.
  if (reply->code != 200) return base::Fail(base::NewError("proxy CONNECT failed: " + reply->status));
  // The HTTP client takes the descriptor and speaks to the target through the tunnel.
  return fd.release();
}

std::expected<int, base::Error> dialSocks(const base::Context& ctx, const WebNet& net,
                                          const netclient::Url& proxy,
                                          const std::string& targetHost, int port) {
  // Same order as dialConnect: judge the target, dial the proxy, then the SOCKS5 handshake asks
  // for the judged target text.
  auto judged = proxiedTarget(ctx, net, targetHost);
  if (!judged) return base::Fail(judged.error());
  auto conn = dialProxy(ctx, net, proxy);
  if (!conn) return base::Fail(conn.error());
  Fd fd(*conn);
  auto stream = platform::SocketStream(ctx, fd.get(), Clock::now() + kWebTimeout);
  if (auto ok = platform::Socks5Connect(*stream, proxy.host, *judged, port, authOf(proxy)); !ok) {
    return base::Fail(ok.error());
  }
  return fd.release();
}

// The dial step for one proxy URL ("" for direct).
platform::HttpClientOptions guardedOptions(const WebNet& net, const std::string& proxyURL) {
  platform::HttpClientOptions o;
  // Each request gets a connection of its own, so every connection passes through dial and its
  // judgement.
  o.forbidReuse = true;
  o.caFile = net.caFile;
  o.timeouts.connect = kWebTimeout;
  // Direct dial stays in place when the proxy URL is empty, fails to parse, has no host, or has a
  // scheme other than the four below. The lambdas capture net and proxy by value, so the options
  // outlive this call.
  o.dial = [net](const base::Context& ctx, const std::string& host, int port) {
    return dialDirect(ctx, net, host, port);
  };
  if (proxyURL.empty()) return o;
  auto u = netclient::ParseUrl(proxyURL);
  if (!u || u->host.empty()) return o;
  netclient::Url proxy = *u;
  // http and https proxies both use CONNECT; socks5 and socks5h both use the same SOCKS5 handshake
  // with the same target text.
  if (u->scheme == "http" || u->scheme == "https") {
    o.dial = [net, proxy](const base::Context& ctx, const std::string& host, int port) {
      return dialConnect(ctx, net, proxy, host, port);
    };
  } else if (u->scheme == "socks5" || u->scheme == "socks5h") {
    o.dial = [net, proxy](const base::Context& ctx, const std::string& host, int port) {
      return dialSocks(ctx, net, proxy, host, port);
    };
  }
  return o;
}

std::expected<std::vector<std::string>, base::Error> systemResolve(const base::Context&,
                                                                   const std::string& host) {
  struct addrinfo hints {};
  // AF_UNSPEC asks for both families; SOCK_STREAM keeps one entry per address instead of one per
  // socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return base::Fail(base::NewError(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)),
                                     base::ErrorKind::kNetwork));
  }
  std::vector<std::string> out;
  for (auto* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    // Any family other than AF_INET is read as IPv6.
    const void* a =
        p->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    // Entries that inet_ntop cannot print are dropped, so the list may come back empty;
    // judgedAddresses turns that into a lookup error.
    if (::inet_ntop(p->ai_family, a, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

std::expected<int, base::Error> systemConnect(const base::Context& ctx, const std::string& ip,
                                              int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // IPv4 is tried first, then IPv6; only literal texts are accepted, never names.
  if (::inet_pton(AF_INET, ip.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s6;
  } else {
    return base::Fail(base::NewError("dial tcp " + ip + ": invalid address"));
  }
  std::string what = "dial tcp " + platform::JoinHostPort(ip, port);
  // Nonblocking, so that waitFd can bound the connect by kWebTimeout and by ctx; SOCK_CLOEXEC
  // keeps the descriptor out of child processes.
  Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return base::Fail(sysErr(what, errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // EINPROGRESS is the normal answer of a nonblocking connect; the socket turns writable once
    // the attempt ends, whether it worked or not.
    if (errno != EINPROGRESS) return base::Fail(sysErr(what, errno));
    auto st = waitFd(ctx, fd.get(), POLLOUT, Clock::now() + kWebTimeout, what);
    if (!st) return base::Fail(st.error());
    // SO_ERROR holds the outcome of the attempt; zero means connected.
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return base::Fail(sysErr(what, err));
  }
  return fd.release();
}

// Only these five codes make guardedFetch follow Location; 300 and 304 are returned as they are.
bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

// Fields in declaration order: system resolver, system connect, empty caFile for the system's CAs,
// no blocked test so blockedFetchIP applies, both proxy flags off.
WebNet DefaultWebNet() { return WebNet{systemResolve, systemConnect, "", {}, false, false}; }

// The same resolve, judge and connect-first steps that guardedOptions uses when no proxy is set.
std::expected<int, base::Error> guardedDial(const base::Context& ctx, const WebNet& net,
                                            const std::string& host, int port) {
  return dialDirect(ctx, net, host, port);
}

bool blockedFetchIP(const std::string& ip) {
  std::array<uint8_t, 16> b{};
  // An IPv6 text fills all 16 bytes; an IPv4 text, parsed below, fills only the first 4.
  if (::inet_pton(AF_INET6, ip.c_str(), b.data()) == 1) {
    bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                  b[10] == 0xff && b[11] == 0xff;
    if (!mapped) {
      bool zeroHead = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
      if (zeroHead && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
      if ((b[0] & 0xfe) == 0xfc) return true;                   // fc00::/7
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;   // fe80::/10
      if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return true;   // link-local multicast
      // Every other IPv6 address is allowed.
      return false;
    }
    std::copy(b.begin() + 12, b.end(), b.begin());
  } else if (::inet_pton(AF_INET, ip.c_str(), b.data()) != 1) {
    // Text that parses as neither family is not blocked.
    return false;
  }
  // Only the leading bytes matter: first byte 0, 10 or 127; 172 with a second byte 16 to 31, since
  // c & 0xf0 == 16; 192.168; 169.254; 224.0.0.x; and 100 with a second byte 64 to 127, since c &
  // 0xc0 == 64.
  uint8_t a = b[0], c = b[1];
  return a == 127 || a == 10 || (a == 172 && (c & 0xf0) == 16) || (a == 192 && c == 168) ||
         (a == 169 && c == 254) || (a == 224 && c == 0 && b[2] == 0) ||
         // All of 0.0.0.0/8, not only 0.0.0.0: Linux may route the range to the machine
         // itself.
         a == 0 || (a == 100 && (c & 0xc0) == 64);
}

std::expected<std::string, base::Error> proxyURLFor(const netclient::ProxySpec& spec,
                                                    const platform::HttpRequest& req) {
  // A spec error fails the call; an empty chooser means no proxy and yields "", which
  // guardedOptions reads as a direct dial.
  auto chooser = netclient::ProxyFunc(spec);
  if (!chooser) return base::Fail(chooser.error());
  if (!*chooser) return std::string();
  return (*chooser)(req);
}

std::expected<std::unique_ptr<platform::HttpResponse>, base::Error> guardedDo(
    const base::Context& ctx, const WebNet& net, const netclient::ProxySpec& spec,
    const platform::HttpRequest& req) {
  auto proxy = proxyURLFor(spec, req);
  // The failure names the request as a Get of its URL passed through RedactURLText.
  if (!proxy) {
    return base::Fail(
        base::Wrap(fmt::format("Get {}", base::GoQuote(netclient::RedactURLText(req.url))),
                   base::Wrap("resolve proxy", proxy.error())));
  }
  // A fresh client per hop: nothing of one connection is ever used for another.
  auto client = platform::NewHttpClient(guardedOptions(net, *proxy));
  // The response comes back as it is, redirect or not; following is left to guardedFetch.
  return client->Do(ctx, req);
}

std::expected<std::unique_ptr<platform::HttpResponse>, base::Error> guardedFetch(
    const base::Context& ctx, const WebNet& net, const netclient::ProxySpec& spec,
    platform::HttpRequest req) {
  // hop is the number of requests already answered before this one.
  for (int hop = 0;; ++hop) {
    auto resp = guardedDo(ctx, net, spec, req);
    if (!resp) return resp;
    std::string location = (*resp)->Headers().Get("Location");
    // A redirect without a Location header is handed back as a normal response.
    if (!isRedirect((*resp)->Status()) || location.empty()) return resp;
    (*resp)->Close();
    // The target is resolved against the URL just answered, so relative Location values chain
    // correctly hop after hop.
    std::string next = resolveReference(req.url, location);
    // After hop 8 a redirect is followed, and after hop 9 it fails: at most ten requests, nine
    // redirects followed, the last response closed first.
    if (hop + 1 >= kMaxRedirects) {
      return base::Fail(base::NewError(fmt::format("Get {}: stopped after {} redirects",
                                                   base::GoQuote(netclient::RedactURLText(next)),
                                                   kMaxRedirects)));
    }
    // Among redirect codes only 301, 302 and 303 pass this test; a request other than GET or HEAD
    // becomes a GET without a body, while 307 and 308 keep method and body. Headers carry over
    // unchanged.
    if ((*resp)->Status() == 303 || (*resp)->Status() <= 302) {
      if (req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.clear();
      }
    }
    req.url = std::move(next);
  }
}

// Order of cases: ref with its own scheme, base without "://", scheme-relative, absolute path,
// empty, query or fragment only, then a relative path merged and cleaned of dot segments.
std::string resolveReference(const std::string& base, const std::string& ref) {
  // A scheme is a non-empty prefix ending in ':' that comes before any '/', '?' or '#': "mailto:x"
  // counts, "/a:b" and ":x" do not.
  auto isScheme = [](std::string_view s) {
    size_t colon = s.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    size_t stop = s.find_first_of("/?#");
    return stop == std::string_view::npos || colon < stop;
  };
  if (isScheme(ref)) return ref;
  size_t schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return ref;
  std::string scheme = base.substr(0, schemeEnd);
  if (ref.starts_with("//")) return scheme + ":" + ref;
  size_t pathStart = base.find('/', schemeEnd + 3);
  std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
  size_t qs = origin.find_first_of("?#");
  if (qs != std::string::npos) origin.resize(qs);
  if (ref.starts_with('/')) return origin + ref;
  // The base path defaults to "/" and loses its query and fragment.
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  // An empty ref gives back the whole base, query included.
  if (ref.empty()) return base;
  // A ref of only a query or fragment replaces those of base and keeps its path.
  if (ref[0] == '?' || ref[0] == '#') return origin + path + ref;
  // Keeps the base path up to its last '/', then appends ref: "/a/b" with "c/d" gives "/a/c/d".
  path = path.substr(0, path.rfind('/') + 1) + ref;
  // Remove "." and ".." segments of the merged path.
  std::vector<std::string> segs;
  // A query or fragment inside ref is split off and appended unchanged at the end.
  size_t q = path.find_first_of("?#");
  std::string tail = q == std::string::npos ? "" : path.substr(q);
  std::string p = q == std::string::npos ? path : path.substr(0, q);
  // Starting at 1 skips the leading '/'; the <= lets a final empty segment, from a path ending in
  // '/', be kept.
  size_t i = 1;
  bool trailing = false;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    // Remembers whether the last segment was a dot segment, which must leave a trailing slash.
    trailing = seg == "." || seg == "..";
    if (seg == "..") {
      // A ".." with nothing left to pop is dropped, so the path never climbs above the root.
      if (!segs.empty()) segs.pop_back();
    } else if (seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : segs) out += "/" + s;
  if (out.empty() || trailing) out += "/";
  return origin + out + tail;
}

// Linear scan of a fixed table: 404 gives "404 Not Found", 499 gives "499".
std::string statusText(int code) {
  static const std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [c, r] : kReasons) {
    if (c == code) return fmt::format("{} {}", code, r);
  }
  return std::to_string(code);
}

}  // namespace tarnwick::tool::builtin
