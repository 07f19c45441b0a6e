#include "base/sha256.h"

// The direct digest functions, not the one-shot SHA256(): in OpenSSL 3 that one fetches
// the algorithm from a provider, and the first fetch initialises the library (its
// configuration file included), a few milliseconds on the way to the first model call.
#include <openssl/sha.h>

#include <algorithm>

namespace tarnwick::base {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Sha256Digest Sha256(std::string_view data) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  Sha256Digest digest;
  SHA256_Final(digest.data(), &ctx);
  return digest;
}
#pragma GCC diagnostic pop

std::string Sha256Hex(std::string_view data, size_t hexDigits) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Sha256Digest digest = Sha256(data);
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  out.resize(std::min(out.size(), hexDigits));
  return out;
}

}  // namespace tarnwick::base
