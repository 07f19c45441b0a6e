/*
 * Inflates one response body with zlib, gzip-wrapped (window bits 15+16) or zlib-wrapped, over
 * calls that each append at most max bytes. Run sizes the output, step feeds zlib the unread
 * input, and Run then trims the output and records whether the stream has begun and ended.
 */
#include "platform/http_decode.h"

#include <fmt/format.h>

namespace tarnwick::platform::detail {

Decoder::Decoder(bool gzip) : deflate_(!gzip) { inflateInit2(&z_, gzip ? 15 + 16 : 15); }

Decoder::~Decoder() { inflateEnd(&z_); }

std::expected<size_t, base::Error> Decoder::Run(const std::string& in, size_t& pos,
                                                std::string& out, size_t max) {
  if (finished_) {
    pos = in.size();
    return 0;
  }
  size_t old = out.size();
  // Room for max bytes is made first and trimmed after inflate: with 10 bytes held, max 4096 and
  // 100 produced, out ends at 110.
  out.resize(old + max);
  size_t start = pos;
  int rc = step(in, pos, out, old, max);
  // "deflate" without the zlib wrapper: start again as raw deflate.
  if (rc == Z_DATA_ERROR && deflate_ && !triedRaw_ && z_.total_out == 0) {
    // Only once, and only while nothing has been output, so decoded bytes never mix two formats;
    // pos goes back to where this call began.
    triedRaw_ = true;
    inflateReset2(&z_, -15);
    pos = start;
    rc = step(in, pos, out, old, max);
  }
  size_t produced = max - z_.avail_out;
  out.resize(old + produced);
  started_ = true;
  if (rc == Z_STREAM_END) {
    finished_ = true;
    pos = in.size();
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    return std::unexpected(base::NewError(
        fmt::format("Error while processing content unencoding: {}", z_.msg ? z_.msg : "bad data"),
        base::ErrorKind::kNetwork));
  }
  return produced;
}

int Decoder::step(const std::string& in, size_t& pos, std::string& out, size_t old, size_t max) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + pos));
  z_.avail_in = static_cast<uInt>(in.size() - pos);
  z_.next_out = reinterpret_cast<Bytef*>(out.data() + old);
  z_.avail_out = static_cast<uInt>(max);
  int rc = inflate(&z_, Z_NO_FLUSH);
  pos = in.size() - z_.avail_in;
  return rc;
}

}  // namespace tarnwick::platform::detail
