// Guarded fetching of install sources: one GET per text, through a client whose every
// connection is made by the address guard of the web tools, so that no URL, redirect or
// name can reach the machine's own or the local network's addresses.
#include <fmt/format.h>

#include "base/text.h"
#include "installsource/install_source.h"
#include "netclient/url.h"

namespace tarnwick::installsource {
namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(30);
constexpr size_t kReadPiece = 64 * 1024;

// The install guard: the web tools' address test, a proxied target's name resolved and
// judged before the proxy hears of it, and the proxy's own address judged as well.
WebNet installNet(WebNet net) {
  net.blocked = tool::builtin::blockedFetchIP;
  net.resolveProxiedTargets = true;
  net.judgeProxyAddress = true;
  return net;
}

class guardedClient final : public platform::HttpClient {
 public:
  guardedClient(netclient::ProxySpec spec, WebNet net)
      : spec_(std::move(spec)), net_(installNet(std::move(net))) {}

  std::expected<std::unique_ptr<platform::HttpResponse>, base::Error> Do(
      const base::Context& ctx, const platform::HttpRequest& req) override {
    return tool::builtin::guardedFetch(ctx, net_, spec_, req);
  }

  const netclient::ProxySpec& spec() const { return spec_; }
  const WebNet& net() const { return net_; }

 private:
  netclient::ProxySpec spec_;
  WebNet net_;
};

// Closes a response on every way out.
struct closeOnExit {
  platform::HttpResponse& r;
  ~closeOnExit() { r.Close(); }
};

}  // namespace

std::shared_ptr<platform::HttpClient> ssrfGuardClient(const netclient::ProxySpec& spec,
                                                      WebNet net) {
  return std::make_shared<guardedClient>(spec, std::move(net));
}

std::shared_ptr<platform::HttpClient> ssrfGuardClient(
    const std::shared_ptr<platform::HttpClient>& client) {
  if (auto* g = dynamic_cast<const guardedClient*>(client.get())) {
    return std::make_shared<guardedClient>(g->spec(), g->net());
  }
  return ssrfGuardClient(netclient::ProxySpec{.Mode = "off"});
}

std::expected<int, base::Error> ssrfDial(const base::Context& ctx, const WebNet& net,
                                         std::string_view network, std::string_view address) {
  static_cast<void>(network);  // TCP only: the HTTP client dials nothing else
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(base::NewError(
        fmt::format("address {}: missing port in address", base::SanitizeUTF8(address))));
  }
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string_view portText = address.substr(colon + 1);
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9' || port > 65535) port = -1;
    if (port < 0) break;
    port = port * 10 + (c - '0');
  }
  if (portText.empty() || port < 0 || port > 65535) {
    return base::Fail(
        base::NewError(fmt::format("address {}: invalid port", base::SanitizeUTF8(address))));
  }
  return tool::builtin::guardedDial(ctx, installNet(net), host, port);
}

std::expected<std::string, base::Error> installSourceTool::fetchText(const base::Context& ctx,
                                                                     const std::string& url) const {
  // Details name the URL without a password that its user information may carry.
  const std::string shown = netclient::RedactURLText(url);
  base::Context call = ctx;
  base::CancelFunc cancel;
  if (!ctx.Deadline()) std::tie(call, cancel) = base::WithTimeout(ctx, kFetchTimeout);
  struct release {
    base::CancelFunc& f;
    ~release() {
      if (f) f();
    }
  } releaseTimer{cancel};

  if (auto parsed = netclient::ParseUrl(url); !parsed) {
    return base::Fail(newErr(ErrSourceNotReadable(), "{}: parse {}: {}", shown,
                             base::GoQuote(shown), parsed.error()));
  }
  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("User-Agent", "tarnwick-install/1.0");
  if (!httpClient_) {
    return base::Fail(newErr(ErrSourceNotReadable(), "{}: no HTTP client", shown));
  }
  auto resp = httpClient_->Do(call, req);
  if (!resp) {
    return base::Fail(newErr(ErrSourceNotReadable(), "{}: {}", shown, resp.error().message()));
  }
  closeOnExit closer{**resp};
  int status = (*resp)->Status();
  if (status == 401 || status == 403) {
    return base::Fail(newErr(ErrAuthRequired(), "{}: HTTP {}", shown, status));
  }
  if (status < 200 || status > 299) {
    return base::Fail(newErr(ErrSourceNotReadable(), "{}: HTTP {}", shown, status));
  }
  // A body over the limit fails whole: a cut skill file or manifest must never be installed.
  std::string body;
  for (;;) {
    auto piece = (*resp)->Read(kReadPiece);
    if (!piece) {
      if (base::Is(piece.error(), base::ErrEOF())) break;
      return base::Fail(
          newErr(ErrSourceNotReadable(), "{}: read body: {}", shown, piece.error().message()));
    }
    body += *piece;
    if (body.size() > kMaxFetchBytes) {
      return base::Fail(
          newErr(ErrSourceNotReadable(), "{}: body exceeds {} bytes", shown, kMaxFetchBytes));
    }
  }
  return body;
}

}  // namespace tarnwick::installsource
