// The proxy store of systems without per-user proxy settings: there is nothing to read,
// so every lookup answers "direct". A Windows build replaces this file with one that asks
// WinHTTP (the user's Internet settings and proxy auto-configuration).
#include "sysproxy/sysproxy.h"

namespace tarnwick::sysproxy {
namespace {

class NoStore final : public Store {
 public:
  std::optional<UserProxySettings> UserSettings() const override { return std::nullopt; }
  std::optional<std::string> AutoProxyList(std::string_view,
                                           const std::optional<std::string>&) const override {
    return std::nullopt;
  }
};

}  // namespace

const Store& SystemStore() {
  static const NoStore store;
  return store;
}

}  // namespace tarnwick::sysproxy
