// Loading libcurl ahead of its first use. The load (curl with its TLS, SSH, LDAP and
// Kerberos libraries, several milliseconds) otherwise lies on the path to a command's
// first request; a command sure to talk to a server starts it at once on a thread of its
// own, and it runs while the command loads its configuration and builds its agent.
#pragma once

#include <thread>

namespace tarnwick::platform {

/// Loads and initialises the process's libcurl (curl_lib.h's Curl()) on a thread started
/// by the constructor. A Curl() call meanwhile waits for that load rather than starting
/// another. The destructor waits for the load to finish, so no library is still being set
/// up while the program ends.
class CurlPreload {
 public:
  CurlPreload();
  ~CurlPreload();
  CurlPreload(const CurlPreload&) = delete;
  CurlPreload& operator=(const CurlPreload&) = delete;

 private:
  std::jthread loader_;
};

}  // namespace tarnwick::platform
