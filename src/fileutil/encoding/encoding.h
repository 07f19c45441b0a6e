// Text encodings of files: deciding the encoding of a file's bytes, decoding them to the
// UTF-8 text the program works with, and encoding edited text back, so that an edit never
// silently converts a file (a byte-order mark, UTF-16 or GB18030 survives it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::fileutil::encoding {

/// The encoding of a byte sequence. Stored by number in checkpoints: never renumber.
enum class Kind : int {
  UTF8 = 0,          // no byte-order mark (also plain ASCII and empty data)
  UTF8BOM = 1,       // begins EF BB BF
  UTF16LE = 2,       // begins FF FE
  UTF16BE = 3,       // begins FE FF
  GB18030 = 4,       // Simplified Chinese
  Unknown = 5,       // none of the above; passed through byte for byte
  UTF16LENoBOM = 6,  // little-endian without a mark
  UTF16BENoBOM = 7,  // big-endian without a mark
};

/// The full decision for a whole file or a sample of it: byte-order mark, then UTF-16
/// without a mark, then UTF-8, then GB18030, else Unknown.
Kind Detect(std::string_view data);

/// The byte-order-mark test alone: UTF8BOM, UTF16LE, UTF16BE, or UTF8 without a mark.
Kind DetectQuick(std::string_view data);

/// The statistical test for UTF-16 without a mark (at least 16 bytes): UTF16LENoBOM when
/// at least 30 % of the two-byte units have a zero high byte and at most 5 % a zero low
/// byte, UTF16BENoBOM for the mirror case, else nothing.
std::optional<Kind> DetectUTF16NoBOM(std::string_view data);

/// The UTF-8 text of data in the given encoding. Unpaired UTF-16 surrogates become
/// U+FFFD; GB18030 that does not decode, and the kinds without a conversion, come back
/// unchanged.
std::string Decode(std::string_view data, Kind kind);

/// The bytes of text in the given encoding, with its mark for the kinds that have one.
/// Bytes that are not valid UTF-8 count as U+FFFD in UTF-16; text that GB18030 cannot
/// encode, and the kinds without a conversion, come back unchanged.
std::string Encode(std::string_view text, Kind kind);

/// Decodes a byte stream piece by piece; a multi-byte sequence split between two pieces is
/// carried over to the next one. One instance per stream, one thread at a time.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  /// Appends the UTF-8 text of in (after the bytes held back from the previous call) to
  /// out. With last set, a sequence cut off at the end is an error; so is any invalid or
  /// unmapped sequence.
  virtual base::Status Write(std::string_view in, bool last, std::string& out) = 0;
};

/// A fresh streaming decoder for GB18030; none for every other kind (those are read as
/// they are, or decoded whole).
std::unique_ptr<StreamDecoder> Decoder(Kind kind);

}  // namespace tarnwick::fileutil::encoding
