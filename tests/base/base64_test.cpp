/*
 * Checks Base64Encode against fixed vectors that cover no padding, one and two pad characters,
 * embedded NUL and high bytes, and multi-byte UTF-8 input.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::base {
namespace {

TEST(Base64Test, StandardVectorsAndBinary) {
  // The test vectors of RFC 4648, section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
      {"héllo\n", "aMOpbGxvCg=="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(in), want) << in;
}

}  // namespace
}  // namespace tarnwick::base
