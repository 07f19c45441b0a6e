// Construction of an "anthropic" client and the request half of a stream.
#include <fmt/format.h>


#include "base/text.h"
#include "netclient/netclient.h"
#include "provider/anthropic/anthropic.h"
#include "provider/anthropic/request.h"
#include "provider/anthropic/stream.h"
#include "provider/retry.h"
#include "provider/stream_reader.h"

namespace tarnwick::provider::anthropic {

namespace {

using base::Error;
using base::Fail;
using namespace std::chrono_literals;

// No time limits of its own: the transport's defaults hold, and the idle watchdog catches
// a silent stream.
std::expected<std::shared_ptr<platform::HttpClient>, Error> newHTTPClient(const Config& cfg) {
  // The spec is absent when the Config has no "proxy_spec" extra, and a default-constructed
  // ProxySpec is then passed.
  const auto* spec = cfg.ExtraAs<netclient::ProxySpec>("proxy_spec");
  auto http = netclient::NewHTTPClient(0ms, 0ms, 0ms, 0ms, spec ? *spec : netclient::ProxySpec{});
  if (!http) return Fail(base::Wrap("anthropic: network", http.error()));
  return http;
}

/// Everything a stream needs of its client; immutable and shared by its streams.
struct ClientCore {
  std::string name;
  std::string apiKey;
  std::string keyEnv;
  std::string baseURL;
  RequestSettings settings;
  std::shared_ptr<platform::HttpClient> http;
  std::chrono::milliseconds idleTimeout{kDefaultStreamIdleTimeout};
};

// The reader owns the response and the channel from here on.
base::Status startReader(const ClientCore& core, const base::Context& ctx,
                         std::unique_ptr<platform::HttpResponse> resp, base::Channel<Chunk> out) {
  // The response becomes shared so that the reader thread and the failure path below can both
  // close it.
  std::shared_ptr<platform::HttpResponse> body = std::move(resp);
  // The lambda captures its own copies of the context, name, response handle, channel and idle
  // limit, so the thread does not depend on this call's frame or on the caller's core.
  auto started = StartReaderThread(core.name, [ctx, name = core.name, body, out,
                                               limit = core.idleTimeout]() mutable {
    // An exception in readStream is turned into one kError chunk, and then the channel and the
    // response are closed, so the consumer sees the error followed by the end of the stream.
    try {
      readStream(ctx, name, body, out, limit);
    } catch (const std::exception& e) {
      Chunk c;
      c.Type = ChunkType::kError;
      c.Err = base::NewError(fmt::format("{}: stream reader: {}", name, e.what()));
      (void)out.Send(ctx, std::move(c));
      out.Close();
      body->Close();
    }
  });
  // If the thread never started, nothing else will close the response, so it is closed here.
  if (!started) body->Close();
  return started;
}

class Client final : public Provider {
 public:
  explicit Client(std::shared_ptr<const ClientCore> core) : core_(std::move(core)) {}

  std::string Name() const override { return core_->name; }

  std::expected<base::Channel<Chunk>, Error> Stream(const base::Context& ctx,
                                                    const Request& req) override {
    // The body is encoded once, and every retry sends the same text through the builder.
    auto body = encodeMessagesRequest(core_->settings, req);
    if (!body) return Fail(base::Wrap(core_->name + ": marshal request", body.error()));
    auto resp = SendWithRetry(ctx, *core_->http, core_->name, core_->keyEnv,
                              builder(std::make_shared<const std::string>(std::move(*body))));
    if (!resp) return Fail(resp.error());
    // The same channel handle goes to the reader and back to the caller, who receives what the
    // reader sends.
    base::Channel<Chunk> out(0);
    if (auto started = startReader(*core_, ctx, std::move(*resp), out); !started) {
      return Fail(started.error());
    }
    return out;
  }

 private:
  // A fresh request per try over the same encoded body.
  RequestBuilder builder(std::shared_ptr<const std::string> body) const {
    // The closure holds the core and the body by shared pointer, so they stay alive as long as
    // SendWithRetry keeps the builder.
    return
        [core = core_, body](const base::Context&) -> std::expected<platform::HttpRequest, Error> {
          platform::HttpRequest r;
          r.method = "POST";
          r.url = core->baseURL + "/v1/messages";
          r.headers.Add("Content-Type", "application/json");
          r.headers.Add("Accept", "text/event-stream");
          r.headers.Add("x-api-key", core->apiKey);
          r.headers.Add("anthropic-version", std::string(kAPIVersion));
          r.body = *body;
          return r;
        };
  }

  std::shared_ptr<const ClientCore> core_;
};

}  // namespace

void Register() {
  provider::Register(std::string(kKind), [](const Config& cfg) { return New(cfg); });
}

std::string normalizeBaseURL(std::string_view configured, std::string_view fallback) {
  std::string url(configured.empty() ? fallback : configured);
  while (url.ends_with('/')) url.pop_back();
  if (url.ends_with("/v1")) url.resize(url.size() - 3);
  if (url.empty()) url = fallback;
  return url;
}

std::expected<std::shared_ptr<Provider>, Error> New(const Config& cfg) {
  return NewWithOptions(cfg, Options{});
}

std::expected<std::shared_ptr<Provider>, Error> NewWithOptions(const Config& cfg,
                                                               const Options& opts) {
  // The model is checked first, so no HTTP client is built for a Config that would be rejected.
  if (cfg.Model.empty()) {
    return Fail(base::NewError(
        fmt::format("anthropic: model is required for provider {}", base::GoQuote(cfg.Name))));
  }
  auto http = newHTTPClient(cfg);
  if (!http) return Fail(http.error());

  auto core = std::make_shared<ClientCore>();
  // An unnamed provider uses the kind as its name in errors and reader threads.
  core->name = cfg.Name.empty() ? std::string(kKind) : cfg.Name;
  core->apiKey = cfg.APIKey;
  core->keyEnv = cfg.ExtraString("api_key_env");
  core->baseURL = normalizeBaseURL(cfg.BaseURL, opts.defaultBaseURL);
  core->settings = RequestSettings{cfg.Model, cfg.ExtraString("thinking"), cfg.ExtraString("effort")};
  core->http = std::move(*http);
  // The idle limit from the options passes through EffectiveIdleTimeout, and the result is what
  // each stream's reader uses.
  core->idleTimeout = EffectiveIdleTimeout(opts.idleTimeout);
  return std::make_shared<Client>(std::move(core));
}

}  // namespace tarnwick::provider::anthropic
