/*
 * Keeps a process-wide map from provider kind to factory. Start-up code fills it through Register,
 * and New looks a kind up, runs its factory and turns a null result into an error. The same file
 * also formats the messages of the provider errors: API failures, rejected keys and interrupted
 * streams.
 */
#include "provider/provider.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/text.h"

namespace tarnwick::provider {

namespace {

// Built on first use, so Register calls from other static initialisers find the map already
// constructed.
std::map<std::string, Factory>& registry() {
  static std::map<std::string, Factory> kinds;
  return kinds;
}

}  // namespace

// A second factory for the same kind aborts the program rather than replacing the first.
void Register(const std::string& kind, Factory factory) {
  auto& kinds = registry();
  if (kinds.contains(kind)) {
    std::fprintf(stderr, "provider: duplicate kind %s\n", kind.c_str());
    std::abort();
  }
  kinds.emplace(kind, std::move(factory));
}

std::vector<std::string> Kinds() {
  std::vector<std::string> out;
  for (const auto& [k, f] : registry()) out.push_back(k);
  return out;  // std::map keeps byte order
}

// An unknown kind yields an error naming every registered kind; a factory error is passed back as
// it came.
std::expected<std::shared_ptr<Provider>, base::Error> New(const std::string& kind,
                                                          const Config& cfg) {
  auto& kinds = registry();
  auto it = kinds.find(kind);
  if (it == kinds.end()) {
    return base::Fail(base::NewError(fmt::format("provider: unknown kind {} (registered: {})",
                                                 base::GoQuote(kind), base::GoList(Kinds()))));
  }
  auto p = it->second(cfg);
  if (!p) return base::Fail(p.error());
  // A factory that reports success but yields a null pointer is reported as an error, so a
  // successful result can always be dereferenced.
  if (!*p) {
    return base::Fail(
        base::NewError(fmt::format("provider: factory {} returned nil provider", base::GoQuote(kind))));
  }
  return p;
}

void ResetRegistryForTest() { registry().clear(); }

std::string APIError::message() const {
  if (Body.empty()) return fmt::format("{}: status {}", Provider, Status);
  return fmt::format("{}: status {}: {}", Provider, Status, Body);
}

std::string AuthError::message() const {
  // With no environment variable name, the message falls back to the wording "the API key".
  std::string key = KeyEnv.empty() ? std::string("the API key") : KeyEnv;
  return fmt::format(
      "authentication failed for provider {} (HTTP {}): {} is invalid or expired — update it (in "
      ".env or your environment) and retry, or run `tarnwick setup`",
      base::GoQuote(Provider), Status, key);
}

// A null cause gives fixed text, and causes then returns nothing, so unwrapping stops here.
std::string StreamInterruptedError::message() const {
  return Err ? Err.message() : std::string("stream interrupted");
}

std::vector<base::Error> StreamInterruptedError::causes() const {
  if (!Err) return {};
  return {Err};
}

bool IsStreamInterrupted(const base::Error& err) {
  return base::As<StreamInterruptedError>(err) != nullptr;
}

}  // namespace tarnwick::provider
