// The fast half of reading JSON Lines that the program did not write itself (conversation
// logs, legacy event logs): simdjson parses each line, and the first line it does not take
// is where the strict reader (JsonStream and the decoders built on it) carries on, so that
// results and error texts are those of the strict reader.
//
// A line is parsed in place when the buffer has simdjson's padding after it, else copied.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json_fast.h"

namespace tarnwick::agent {

/// Walks the lines of a buffer. Each line that holds exactly one valid JSON value (white
/// space around it allowed, blank lines skipped) comes back parsed. The walk ends at the
/// end of the data or at the first line that is anything else: a syntax error, several
/// values on one line or one value over several, invalid UTF-8, an escaped lone surrogate,
/// a number simdjson cannot hold, nesting past the limit. From that line on the data is
/// left to the strict reader (Rest).
///
/// Such a line is exactly one value to the strict reader too, so it may be decoded on its
/// own (Line) with the strict reader's result. The element of a line is valid until the
/// next call of Next. A walker is used by one thread, whose parser it borrows.
class JsonLines {
 public:
  /// The bytes from data.data() up to data.data() + readable may be read (readable >=
  /// data.size()); lines with SIMDJSON_PADDING readable bytes after them parse in place.
  JsonLines(std::string_view data, size_t readable);

  /// The next line's value; nullopt when the walk has ended.
  std::optional<simdjson::dom::element> Next();
  /// The text of the line Next last returned, white space trimmed.
  std::string_view Line() const { return line_; }
  /// After the walk: the data from the first line not taken on ("" at a clean end).
  std::string_view Rest() const { return data_.substr(rest_); }

 private:
  base::FastJsonParser parser_;
  std::string_view data_;
  size_t readable_;
  size_t pos_ = 0;
  size_t rest_;
  std::string_view line_;
};

}  // namespace tarnwick::agent
