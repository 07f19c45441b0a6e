// The operating system's per-user proxy settings: which proxy, if any, the current user's
// settings give for one URL. A failed or empty lookup is "no proxy", never an error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::sysproxy {

/// The current user's manual proxy settings as the system stores them. An absent text is
/// a setting that is not configured.
struct UserProxySettings {
  bool autoDetect = false;                   ///< automatic proxy discovery is on
  std::optional<std::string> autoConfigURL;  ///< address of a proxy auto-config script
  std::optional<std::string> proxy;          ///< manual proxy list ("http=p1:80;https=p2:443")
  std::optional<std::string> proxyBypass;    ///< manual bypass list ("<local>;*.corp")
};

/// The system's proxy store. This is the only operating-system specific piece of the
/// lookup: each platform supplies one through SystemStore(). Implementations keep no
/// state between calls and may be called from several threads at once.
class Store {
 public:
  virtual ~Store() = default;
  /// The user's settings, or nothing when they cannot be read.
  virtual std::optional<UserProxySettings> UserSettings() const = 0;
  /// Runs proxy auto-configuration for url: the script at scriptURL when given, otherwise
  /// automatic discovery. Returns the proxy list it produced, or nothing on any failure.
  virtual std::optional<std::string> AutoProxyList(
      std::string_view url, const std::optional<std::string>& scriptURL) const = 0;
};

/// This platform's store. Systems without a per-user proxy store get one that finds
/// nothing, so the lookup always answers "direct".
const Store& SystemStore();

/// The proxy URL ("http://host:port") the system gives for url, or nothing (go direct).
/// An empty url gives nothing.
std::optional<std::string> ForURL(std::string_view url);
/// ForURL against a given store.
std::optional<std::string> ForURLIn(const Store& store, std::string_view url);

/// Looks scheme up in a proxy list: entries split at blanks, tabs, line breaks and
/// semicolons; "scheme=host:port" entries match their scheme ignoring case (the first
/// match answers at once), otherwise the first bare entry is the default.
std::optional<std::string> parseProxyList(std::string_view list, std::string_view scheme);

/// The HTTP proxy URL for one list entry ("host:port", or "scheme://host:port" whose
/// scheme is dropped); nothing for an empty entry.
std::optional<std::string> hostProxyURL(std::string_view entry);

/// True when host is in the bypass list: "<local>" matches hosts without a dot, an entry
/// starting with "*" matches hosts ending with the rest, other entries match exactly.
bool bypassed(std::string_view host, std::string_view bypassList);

}  // namespace tarnwick::sysproxy
