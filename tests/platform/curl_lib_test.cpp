#include "platform/curl_lib.h"
#include "platform/curl_preload.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tarnwick::platform {
namespace {

// A library that cannot be had must say which one and why, not crash at the first call.
TEST(CurlLibTest, MissingOrWrongLibraryIsAClearError) {
  struct Case {
    const char* soname;
    std::string wants;
  } cases[] = {
      {"libtarnwick-no-such-curl.so.4", "libtarnwick-no-such-curl.so.4"},
      {"libz.so.1", "libz.so.1 lacks curl_global_init"},
  };
  for (const Case& c : cases) {
    auto api = LoadCurlApi(c.soname);
    ASSERT_FALSE(api) << c.soname;
    EXPECT_TRUE(api.error().message().starts_with("cannot load libcurl: "))
        << api.error().message();
    EXPECT_NE(api.error().message().find(c.wants), std::string::npos) << api.error().message();
  }
}

// The process's copy is loaded once, and its pointers are the library's own functions.
TEST(CurlLibTest, LoadedOnceAndCallable) {
  auto first = Curl();
  ASSERT_TRUE(first) << first.error().message();
  auto second = Curl();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  const CurlApi& lib = **first;
  CURLU* u = lib.url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(lib.url_set(u, CURLUPART_URL, "http://example.test:8080/x", 0), CURLUE_OK);
  char* port = nullptr;
  ASSERT_EQ(lib.url_get(u, CURLUPART_PORT, &port, 0), CURLUE_OK);
  EXPECT_STREQ(port, "8080");
  lib.free(port);
  lib.url_cleanup(u);
}

bool curlLoaded() { return ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD) != nullptr; }

// A preload ends with the library loaded and initialised, ready for the first request.
// Checked in a fresh process, where nothing has loaded the library yet.
TEST(CurlLibTest, PreloadLeavesTheLibraryLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh
  EXPECT_EXIT(
      {
        if (curlLoaded()) std::_Exit(2);
        { CurlPreload preload; }
        std::_Exit(curlLoaded() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick::platform
