#include "platform/curl_lib.h"

#include "platform/curl_preload.h"
#include "platform/dynlib.h"

namespace tarnwick::platform {

std::expected<CurlApi, base::Error> LoadCurlApi(const char* soname) {
  CurlApi api;
#define TW_CURL_SYMBOL(name) {"curl_" #name, reinterpret_cast<void**>(&api.name)},
  const DynamicSymbol symbols[] = {TW_CURL_FUNCTIONS(TW_CURL_SYMBOL)};
#undef TW_CURL_SYMBOL
  if (auto loaded = LoadDynamicLibrary(soname, "libcurl", symbols); !loaded) {
    return std::unexpected(loaded.error());
  }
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

// A failed load is reported by the Curl() call that needs the library.
CurlPreload::CurlPreload() : loader_([] { (void)Curl(); }) {}

CurlPreload::~CurlPreload() = default;

}  // namespace tarnwick::platform
