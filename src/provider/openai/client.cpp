// Construction of an "openai" client and the request half of a stream.
#include "provider/openai/client.h"

#include <fmt/format.h>

#include "base/text.h"
#include "netclient/netclient.h"
#include "provider/openai/openai.h"
#include "provider/retry.h"
#include "provider/stream_reader.h"

namespace tarnwick::provider::openai {

namespace {

using base::Error;
using base::Fail;
using namespace std::chrono_literals;

// Streams may run for many minutes, so the client has no overall time limit; the
// response-header limit and the idle watchdog catch a silent service instead.
std::expected<std::shared_ptr<platform::HttpClient>, Error> newHTTPClient(const Config& cfg) {
  // An absent entry, or one not holding a netclient::ProxySpec, gives a default ProxySpec.
  const auto* spec = cfg.ExtraAs<netclient::ProxySpec>("proxy_spec");
  auto http = netclient::NewHTTPClient(30s, 30s, 15s, 120s, spec ? *spec : netclient::ProxySpec{});
  if (!http) return Fail(base::Wrap("openai: network", http.error()));
  return http;
}

// Holds only the shared immutable core, so the client keeps no per-stream state and Stream calls
// do not affect each other.
class Client final : public Provider {
 public:
  explicit Client(std::shared_ptr<const ClientCore> core) : core_(std::move(core)) {}

  std::string Name() const override { return core_->name; }

  // Encodes the body once, sends it with retries, then hands the response to a reader thread that
  // feeds the returned channel. Failures before the reader starts come back directly; after that,
  // the stream's outcome arrives only through the channel.
  std::expected<base::Channel<Chunk>, Error> Stream(const base::Context& ctx,
                                                    const Request& req) override {
    auto body = encodeChatRequest(core_->model, core_->mode, req);
    if (!body) return Fail(base::Wrap(core_->name + ": marshal request", body.error()));
    // The body is shared by pointer, so every retry and re-send reuses the same bytes without
    // encoding again.
    RequestBuilder build = builder(std::make_shared<const std::string>(std::move(*body)));
    auto resp = SendWithRetry(ctx, *core_->http, core_->name, core_->keyEnv, build);
    if (!resp) return Fail(resp.error());
    base::Channel<Chunk> out(0);
    // out is handed to the reader, which becomes its only sender; the copy returned here is the
    // receiving side for the caller.
    if (auto started = startReader(core_, ctx, std::move(*resp), std::move(build), out); !started) {
      return Fail(started.error());
    }
    return out;
  }

 private:
  // One fresh request per try (and per re-send) over the same encoded body.
  RequestBuilder builder(std::shared_ptr<const std::string> body) const {
    return
        [core = core_, body](const base::Context&) -> std::expected<platform::HttpRequest, Error> {
          platform::HttpRequest r;
          r.method = "POST";
          r.url = core->baseURL + "/chat/completions";
          r.headers.Set("Content-Type", "application/json");
          r.headers.Set("Authorization", "Bearer " + core->apiKey);
          r.headers.Set("Accept", "text/event-stream");
          r.body = *body;
          return r;
        };
  }

  std::shared_ptr<const ClientCore> core_;
};

}  // namespace

void Register() {
  // Registers the constructor under kKind; registered construction always uses default Options.
  provider::Register(std::string(kKind), [](const Config& cfg) { return New(cfg); });
}

std::expected<std::shared_ptr<Provider>, Error> New(const Config& cfg) {
  return NewWithOptions(cfg, Options{});
}

std::expected<std::shared_ptr<Provider>, Error> NewWithOptions(const Config& cfg,
                                                               const Options& opts) {
  // BaseURL and Model are checked before any other work, so a missing one fails before reasoning
  // settings or an HTTP client are made.
  if (cfg.BaseURL.empty()) {
    return Fail(base::NewError(
        fmt::format("openai: base_url is required for provider {}", base::GoQuote(cfg.Name))));
  }
  if (cfg.Model.empty()) {
    return Fail(base::NewError(
        fmt::format("openai: model is required for provider {}", base::GoQuote(cfg.Name))));
  }
  // An empty Name falls back to kKind, which then names this client and prefixes its later errors.
  std::string name = cfg.Name.empty() ? std::string(kKind) : cfg.Name;
  // Effort and reasoning protocol come from Extra strings ("" when unset); a failure here ends
  // construction before the HTTP client is built.
  auto mode = settleReasoning(name, cfg.BaseURL, cfg.Model, cfg.ExtraString("effort"),
                              cfg.ExtraString("reasoning_protocol"));
  if (!mode) return Fail(mode.error());
  auto http = newHTTPClient(cfg);
  if (!http) return Fail(http.error());

  auto core = std::make_shared<ClientCore>();
  core->name = std::move(name);
  core->apiKey = cfg.APIKey;
  core->keyEnv = cfg.ExtraString("api_key_env");
  core->baseURL = cfg.BaseURL;
  while (core->baseURL.ends_with('/')) core->baseURL.pop_back();
  core->model = cfg.Model;
  core->http = std::move(*http);
  core->mode = std::move(*mode);
  // The option passes through EffectiveIdleTimeout and replaces ClientCore's built-in default.
  core->idleTimeout = EffectiveIdleTimeout(opts.idleTimeout);
  return std::make_shared<Client>(std::move(core));
}

}  // namespace tarnwick::provider::openai
