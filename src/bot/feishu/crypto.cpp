/*
 * Implements the callback protection using OpenSSL's EVP interface. The AES key is the 32-byte
 * SHA-256 digest of the configured key string, and each ciphertext is a 16-byte IV followed by CBC
 * blocks, all Base64-encoded. DecryptCallback and EncryptCallback are inverses under the same key.
 * CallbackSignature and ConstantTimeEqual are used together to check a request's signature without
 * the comparison's timing showing where a mismatch lies.
 */
#include "bot/feishu/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/sha256.h"

namespace tarnwick::bot::feishu {

namespace {

// The AES block size, which is also the IV length, so both the IV prefix and the ciphertext length
// checks use it.
constexpr size_t kIV = 16;

// Returns the raw 32-byte digest, not hex, which is exactly the key length AES-256 needs.
std::string sha256(std::string_view data) {
  const base::Sha256Digest digest = base::Sha256(data);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Every decryption failure yields this same message, whatever step failed.
base::Error decryptFailed() { return base::NewError("feishu: cannot decrypt callback"); }

}  // namespace

std::expected<std::string, base::Error> DecryptCallback(std::string_view key, std::string_view encrypted) {
  auto raw = base::Base64Decode(encrypted);
  // Needs at least one block after the IV and a whole number of blocks: 16 bytes (IV only) or 40
  // bytes (IV plus 24) are refused before OpenSSL sees them.
  if (!raw || raw->size() <= kIV || (raw->size() - kIV) % kIV != 0) return base::Fail(decryptFailed());
  std::string k = sha256(key);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto* ukey = reinterpret_cast<const unsigned char*>(k.data());
  auto* iv = reinterpret_cast<const unsigned char*>(raw->data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, ukey, iv) != 1) {
    return base::Fail(decryptFailed());
  }
  // The buffer is the ciphertext length plus 16, the room decryption with padding may write into;
  // the final resize trims it to the bytes actually produced.
  std::string out(raw->size(), '\0');
  int n = 0, tail = 0;
  auto* in = reinterpret_cast<const unsigned char*>(raw->data() + kIV);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // EVP_DecryptFinal_ex checks and strips the PKCS#7 padding, so a wrong key or corrupted data
  // that leaves invalid padding fails here.
  if (EVP_DecryptUpdate(ctx.get(), o, &n, in, static_cast<int>(raw->size() - kIV)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return base::Fail(decryptFailed());
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

std::string EncryptCallback(std::string_view key, std::string_view plain) {
  std::string k = sha256(key);
  unsigned char iv[kIV];
  RAND_bytes(iv, sizeof iv);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(k.data()), iv);
  std::string out(reinterpret_cast<const char*>(iv), kIV);
  // Room for the IV, the plaintext and up to one block of padding; e.g. 20 bytes of plaintext
  // reserve 52 and encrypt to 32, trimmed to 48.
  out.resize(kIV + plain.size() + kIV);
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data() + kIV);
  EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), o + n, &tail);
  out.resize(kIV + static_cast<size_t>(n + tail));
  return base::Base64Encode(out);
}

// No separators go between the parts, so the signature depends only on their concatenation.
std::string CallbackSignature(std::string_view timestamp, std::string_view nonce,
                              std::string_view key, std::string_view body) {
  std::string input;
  input.reserve(timestamp.size() + nonce.size() + key.size() + body.size());
  input.append(timestamp).append(nonce).append(key).append(body);
  return base::Sha256Hex(input);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The empty case is answered without calling CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnwick::bot::feishu
