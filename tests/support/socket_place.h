// A place for a test's unix socket. A socket's path has a system limit (sun_path: 108
// bytes with its NUL), which a folder under a long TMPDIR can exceed; bind and tmux then
// fail, or a path copied short names another file. Such a socket goes into a short folder
// of its own under /tmp instead, removed with what is in it when the place goes.
#pragma once

#include <stdlib.h>
#include <sys/un.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tarnwick::testing {

class SocketPlace {
 public:
  /// The place of a socket called name, in dir when the path fits.
  SocketPlace(const std::string& dir, const std::string& name) : wanted_(dir + "/" + name) {
    if (Fits(wanted_)) {
      path_ = wanted_;
      return;
    }
    std::string tmpl = "/tmp/tw-sock-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    shortDir_ = tmpl;
    if (Fits(shortDir_ + "/" + name)) path_ = shortDir_ + "/" + name;
  }
  ~SocketPlace() {
    std::error_code ec;
    if (!shortDir_.empty()) std::filesystem::remove_all(shortDir_, ec);
  }
  SocketPlace(const SocketPlace&) = delete;
  SocketPlace& operator=(const SocketPlace&) = delete;

  /// Whether path fits a unix socket's address.
  static bool Fits(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

  /// The socket's path; "" when neither dir nor a short folder under /tmp can hold it.
  const std::string& path() const { return path_; }
  /// Why path() is empty, for a test's failure message.
  std::string whyNone() const {
    return "no place for a unix socket: " + wanted_ + " is longer than the " +
           std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
           " bytes a socket's path may have, and no short folder could be made under /tmp";
  }

 private:
  std::string wanted_;
  std::string path_;
  std::string shortDir_;  // the folder under /tmp, when dir lay too deep
};

}  // namespace tarnwick::testing
