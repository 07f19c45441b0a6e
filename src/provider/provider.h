// The model-service interface, the registry of provider kinds, and the errors provider
// calls produce.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"

namespace tarnwick::provider {

/// A model service. Stream starts one call and returns a rendezvous channel of chunks that
/// the provider's reader closes after the last chunk (done or error). Cancelling ctx ends
/// the stream. Implementations are safe for concurrent use.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string Name() const = 0;
  virtual std::expected<base::Channel<Chunk>, base::Error> Stream(const base::Context& ctx,
                                                                  const Request& req) = 0;
};

using Factory = std::function<std::expected<std::shared_ptr<Provider>, base::Error>(const Config&)>;

/// Adds a provider kind. Called from start-up code only; a duplicate kind stops the program
/// with "provider: duplicate kind <kind>".
void Register(const std::string& kind, Factory factory);
/// Registered kinds in byte order.
std::vector<std::string> Kinds();
/// Builds a provider of the given kind (exact, case-sensitive).
std::expected<std::shared_ptr<Provider>, base::Error> New(const std::string& kind,
                                                          const Config& cfg);
/// Forgets every kind; for tests that build their own registry.
void ResetRegistryForTest();

/// A failed provider call: "%s: status %d: %s" (or without ": body" when empty).
struct APIError final : base::ErrorData {
  APIError(std::string provider, int status, std::string body)
      : Provider(std::move(provider)), Status(status), Body(std::move(body)) {}
  std::string message() const override;
  std::string Provider;
  int Status;
  std::string Body;
};

/// A call rejected for its key (401 or 403); never retried.
struct AuthError final : base::ErrorData {
  AuthError(std::string provider, std::string keyEnv, int status)
      : Provider(std::move(provider)), KeyEnv(std::move(keyEnv)), Status(status) {}
  std::string message() const override;
  std::string Provider;
  std::string KeyEnv;
  int Status;
};

/// A stream that broke after part of the answer was forwarded; unwraps to the cause.
struct StreamInterruptedError final : base::ErrorData {
  explicit StreamInterruptedError(base::Error err) : Err(std::move(err)) {}
  std::string message() const override;
  base::ErrorKind kind() const override { return base::ErrorKind::kGeneric; }
  std::vector<base::Error> causes() const override;
  base::Error Err;
};

/// True when err or an error it wraps is a StreamInterruptedError.
bool IsStreamInterrupted(const base::Error& err);

}  // namespace tarnwick::provider
