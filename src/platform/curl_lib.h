// libcurl, loaded on first use (platform/dynlib.h). Most runs of the program never touch the
// network, and linking curl with its TLS, SSH, LDAP and Kerberos libraries made every start
// pay for loading them. Only the HTTP client (http_curl.cpp) includes this header.
#pragma once

#include <curl/curl.h>

#include <expected>

#include "base/error.h"

namespace tarnwick::platform {

// The libcurl functions the client calls, without their "curl_" prefix.
#define TW_CURL_FUNCTIONS(X)                                                                    \
  X(global_init)                                                                                \
  X(easy_init)                                                                                  \
  X(easy_cleanup)                                                                               \
  X(easy_setopt) X(easy_getinfo) X(easy_pause) X(easy_strerror) X(multi_init) X(multi_cleanup)  \
      X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll) X(multi_wakeup) \
          X(multi_info_read) X(slist_append) X(slist_free_all) X(free) X(url) X(url_cleanup)    \
              X(url_get) X(url_set) X(url_strerror)

/// Pointers to the libcurl functions, all resolved from one loaded library.
struct CurlApi {
#define TW_CURL_FIELD(name) decltype(&::curl_##name) name = nullptr;
  TW_CURL_FUNCTIONS(TW_CURL_FIELD)
#undef TW_CURL_FIELD
};

/// Loads the shared library soname and resolves every function. The library stays loaded
/// for the life of the process. The error names the library and what was missing.
std::expected<CurlApi, base::Error> LoadCurlApi(const char* soname);

/// The process's libcurl ("libcurl.so.4"), loaded and globally initialised by the first
/// call; every call returns that first answer. Safe from any thread.
std::expected<const CurlApi*, base::Error> Curl();

}  // namespace tarnwick::platform
