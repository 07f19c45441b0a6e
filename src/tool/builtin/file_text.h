// What the file tools share: whole-file reads and writes that keep a file's text encoding,
// CRLF matching of edit strings, occurrence counting, and the error texts around them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/encoding/encoding.h"

namespace tarnwick::tool::builtin {

namespace encoding = fileutil::encoding;

/// The largest file the tools read whole (to edit it, or to decode UTF-16): bigger files
/// are refused rather than read into memory.
inline constexpr size_t kMaxWholeFile = size_t{128} << 20;

/// The bytes of a regular file, at most kMaxWholeFile. Errors are returned unchanged: the
/// open error, "read <path>: not a regular file" (complete as it is), the refusal of the
/// program's credentials file (complete as well), or the size refusal.
std::expected<std::string, base::Error> readWholeFile(const std::string& path);

struct EncodedText {
  std::string Text;  // UTF-8, without a byte-order mark
  encoding::Kind Kind = encoding::Kind::UTF8;
};

/// The whole file decoded under the kind Detect finds; read errors unchanged.
std::expected<EncodedText, base::Error> readFileEncoded(const std::string& path);

/// Writes text encoded under kind (its mark written again) through the safe rewrite: an
/// existing file keeps its mode, owner and links, a new one gets 0644, and a failure leaves
/// the old content whole. Errors unchanged.
base::Status writeFileEncoded(const std::string& path, std::string_view text, encoding::Kind kind);

struct MatchedEdit {
  std::string Old;
  std::string New;
};
/// The edit strings to use against content: as given when content holds old as given or
/// has no CRLF; else both in CRLF form when content holds the converted old text.
MatchedEdit matchLineEndings(std::string_view content, std::string_view old, std::string_view neu);

/// Occurrences of a non-empty needle, counted without overlap.
size_t countOccurrences(std::string_view s, std::string_view needle);
/// s with the first n non-overlapping occurrences of needle replaced (n < 0: all).
std::string replaceOccurrences(std::string_view s, std::string_view needle, std::string_view with,
                               long n);

/// "read <path>: <cause>", except the refusal of a non-regular file, which already reads
/// "read <path>: not a regular file".
base::Error readError(const std::string& path, const base::Error& cause);
/// "invalid args: <cause>".
base::Error invalidArgs(const base::Error& cause);

}  // namespace tarnwick::tool::builtin
