// Sets variables of the program's environment layer for one test and restores them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"

namespace tarnwick::config::testing {

class EnvScope {
 public:
  EnvScope() = default;
  ~EnvScope() {
    // Restoring in reverse means a key changed twice ends at the value saved by its first change.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        base::env::Set(it->first, *it->second);
      } else {
        base::env::Unset(it->first);
      }
    }
  }
  // Copying is disabled because two owners would restore the same keys twice.
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

  void Set(std::string_view key, std::string_view value) {
    save(key);
    base::env::Set(key, value);
  }
  void Unset(std::string_view key) {
    save(key);
    base::env::Unset(key);
  }

 private:
  // Lookup keeps absence as nullopt, so the destructor unsets a key that did not exist instead of
  // setting it empty.
  void save(std::string_view key) { saved_.emplace_back(key, base::env::Lookup(key)); }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarnwick::config::testing
