// Content decoding of response bodies: gzip, and deflate zlib-wrapped or raw (as some
// servers send it), decoded in bounded steps so a small body cannot balloon in one go.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <expected>
#include <string>

#include "base/error.h"

namespace tarnwick::platform::detail {

/// One body's decoder; used by one reader thread.
class Decoder {
 public:
  explicit Decoder(bool gzip);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  /// Decodes from in[pos...] into out, at most max new bytes; advances pos. Bytes after
  /// the end of the compressed stream are skipped.
  std::expected<size_t, base::Error> Run(const std::string& in, size_t& pos, std::string& out,
                                         size_t max);
  /// Decoding began and the compressed stream has not ended.
  bool truncated() const { return started_ && !finished_; }

 private:
  int step(const std::string& in, size_t& pos, std::string& out, size_t old, size_t max);

  z_stream z_{};
  bool deflate_;
  bool triedRaw_ = false;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace tarnwick::platform::detail
