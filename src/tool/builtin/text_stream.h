// Streaming text of an open file for the tools that scan it line by line (read_file,
// grep): bytes already read, then the rest of the file, decoded on the way when the file
// needs a decoder; and the splitter that cuts that stream into bounded lines.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "base/error.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/read.h"
#include "tool/builtin/file_text.h"

namespace tarnwick::tool::builtin {

/// The longest line a scan accepts, its line feed included.
inline constexpr size_t kMaxLine = 1048576;

/// Appends the rest of f to content, refusing to hold more than kMaxWholeFile bytes
/// ("file is larger than 128 MiB"). Read errors unchanged.
base::Status readRest(fileutil::RegularFile& f, std::string& content);

/// The text to scan: first, then the rest of the open file (rest may be null), decoded
/// on the way when dec is given. Borrows rest; one thread at a time.
class TextStream {
 public:
  TextStream(std::string first, fileutil::RegularFile* rest,
             std::unique_ptr<fileutil::encoding::StreamDecoder> dec = nullptr);
  ~TextStream();

  /// Appends the next piece of text to out; false once everything was delivered.
  std::expected<bool, base::Error> next(std::string& out);

 private:
  base::Status step(std::string& out);
  base::Status readRaw(std::string& out, size_t n);

  std::string first_;
  size_t firstPos_ = 0;
  fileutil::RegularFile* rest_;
  std::unique_ptr<fileutil::encoding::StreamDecoder> dec_;
  bool done_ = false;
};

/// Splits a stream into lines at line feeds; a carriage return before a line feed goes
/// with it. A line longer than kMaxLine fails.
class LineReader {
 public:
  explicit LineReader(TextStream& in);

  /// The next line into line; false at the end of the text.
  std::expected<bool, base::Error> next(std::string& line);

 private:
  void compact();

  TextStream& in_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the current line
  size_t scanned_ = 0;  // bytes from start_ on known to hold no line feed
  bool eof_ = false;
};

}  // namespace tarnwick::tool::builtin
