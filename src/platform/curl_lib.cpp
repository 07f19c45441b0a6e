#include "platform/curl_lib.h"

#include <dlfcn.h>

#include <string>

namespace tarnwick::platform {

std::expected<CurlApi, base::Error> LoadCurlApi(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(
        base::NewError(std::string("cannot load libcurl: ") + (why ? why : soname)));
  }
  CurlApi api;
#define TW_CURL_RESOLVE(name)                                                                  \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(handle, "curl_" #name));             \
  if (!api.name) {                                                                             \
    ::dlclose(handle);                                                                         \
    return std::unexpected(                                                                    \
        base::NewError(std::string("cannot load libcurl: ") + soname + " lacks curl_" #name)); \
  }
  TW_CURL_FUNCTIONS(TW_CURL_RESOLVE)
#undef TW_CURL_RESOLVE
  return api;
}

std::expected<const CurlApi*, base::Error> Curl() {
  static const std::expected<CurlApi, base::Error> loaded = [] {
    auto api = LoadCurlApi("libcurl.so.4");
    if (api && api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return std::expected<CurlApi, base::Error>(
          std::unexpected(base::NewError("cannot initialise libcurl")));
    }
    return api;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace tarnwick::platform
