/*
 * Checks Sha256Hex against known digests, including the empty input and a million 'a' bytes, and
 * checks how the digit count cuts the hex text: 16 keeps a prefix, 0 gives empty, and 100 gives
 * the full 64 digits.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::base {
namespace {

TEST(Sha256, KnownDigestsAndCuts) {
  struct Case {
    std::string input;
    size_t digits;
    std::string want;
  };
  const std::string million(1000000, 'a');
  for (const Case& c : std::vector<Case>{
           {"", 64, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", 64, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 64,
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           {million, 64, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
           {"abc", 16, "ba7816bf8f01cfea"},
           {"abc", 0, ""},
           {"abc", 100, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
       }) {
    // Only the first ten input characters are printed on failure, keeping the million-byte case
    // readable.
    EXPECT_EQ(Sha256Hex(c.input, c.digits), c.want) << c.input.substr(0, 10) << " " << c.digits;
  }
  EXPECT_EQ(Sha256("abc")[0], 0xba);
  EXPECT_EQ(Sha256("abc")[31], 0xad);
}

}  // namespace
}  // namespace tarnwick::base
