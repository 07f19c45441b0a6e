// A parser for Go source files: the whole grammar of Go 1.19, generics included, with the
// syntax checks Go's own parser makes (no type checking). A file with any syntax error is
// refused.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "goparse/ast.h"

namespace tarnwick::goparse {

/// Parses src, naming it name in messages. The parser stops at the first fault; the error
/// reads "<name>:<line>:<column>: <message>" (line and byte column 1-based).
std::expected<File, base::Error> ParseSource(std::string name, std::string src);

/// Reads the regular file at path (at most maxBytes) and parses it. Read failures are
/// returned as the reading layer gives them.
std::expected<File, base::Error> ParseFile(const std::string& path,
                                           size_t maxBytes = size_t{64} << 20);

}  // namespace tarnwick::goparse
