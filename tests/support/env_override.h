// Changes environment variables for one test through the program's environment layer and
// puts every one back (value or absence) when it goes.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/env.h"

namespace tarnwick::testsupport {

/// The proxy variables, both spellings: unset them for a test whose connections must not
/// depend on the machine's proxy settings.
inline constexpr std::string_view kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                                       "https_proxy", "NO_PROXY",   "no_proxy",
                                                       "ALL_PROXY",   "all_proxy"};

class EnvOverride {
 public:
  EnvOverride() = default;
  /// Unsets each key.
  explicit EnvOverride(std::span<const std::string_view> unset) {
    for (std::string_view key : unset) Unset(key);
  }
  /// Sets each key to its value, or unsets it where the value is nullopt.
  EnvOverride(
      std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>> vars) {
    for (const auto& [key, value] : vars) {
      if (value) {
        Set(key, *value);
      } else {
        Unset(key);
      }
    }
  }
  ~EnvOverride() {
    for (const auto& [key, value] : saved_) {
      if (value) {
        base::env::Set(key, *value);
      } else {
        base::env::Unset(key);
      }
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

  void Set(std::string_view key, std::string_view value) {
    save(key);
    base::env::Set(key, value);
  }
  void Unset(std::string_view key) {
    save(key);
    base::env::Unset(key);
  }

 private:
  // Only the value before the first change counts.
  void save(std::string_view key) {
    if (!saved_.contains(std::string(key))) saved_.emplace(key, base::env::Lookup(key));
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tarnwick::testsupport
