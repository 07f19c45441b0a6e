// Reading conversation logs at disk speed: simdjson for the lines it can take, the strict
// decoder from the first line it cannot, so every result and error text is the strict
// decoder's (see json_lines.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/message.h"

namespace tarnwick::agent {

/// A file's bytes as ReadFileBytes reads them (regular files only), with room after the
/// end for the fast reader to parse the last line in place.
std::expected<std::string, base::Error> ReadLogFile(const std::string& path);

/// Every message of a log, as the strict MessageDecoder reads them one after another: the
/// same messages, or its first failure (not yet wrapped with the path).
std::expected<std::vector<provider::Message>, base::Error> DecodeLog(const std::string& data);

/// Reads a log until its first value that fails, as the strict decoder does, counting the
/// messages whose role is "user". Until takeText returns true, the text of each user
/// message (ContentString) is handed to it in turn.
int64_t CountUserMessages(const std::string& data,
                          const std::function<bool(const std::string& text)>& takeText);

}  // namespace tarnwick::agent
