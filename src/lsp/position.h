// Conversions between the program's view of source code and a language server's: file
// paths and file URIs, a line plus symbol text and a protocol position, and the servers'
// answers (locations, hover contents, diagnostics) as plain text for the model. Pure
// functions; nothing here starts a process or keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::lsp {

/// A protocol position: 0-based line and column in the server's column unit.
struct Position {
  int64_t line = 0;
  int64_t character = 0;
};

struct Range {
  Position start;
  Position end;
};

struct Location {
  std::string uri;
  Range range;
};

/// One diagnostic a server pushed; severity 0 means none was given.
struct Diagnostic {
  Range range;
  int64_t severity = 0;
  std::string message;
  std::string source;
};

/// "file://" plus the path with every byte outside the URI path set percent-encoded.
std::string pathToURI(std::string_view path);
/// The decoded path of a file URI; a text that does not parse comes back unchanged.
std::string uriToPath(std::string_view uri);

/// The 0-based position of the first occurrence of symbol on the 1-based line of content,
/// its column counted in the given position encoding ("utf-8": bytes; otherwise UTF-16
/// code units).
std::expected<Position, base::Error> locate(std::string_view content, int64_t line,
                                            std::string_view symbol, std::string_view posEnc);
/// The length of text in the encoding's column unit.
int64_t encodeChar(std::string_view text, std::string_view posEnc);

/// The locations of a definition or references answer (Location, LocationLink or one
/// Location object); anything else gives an empty list.
std::vector<Location> parseLocations(std::string_view raw);
/// The trimmed text of a hover answer; empty when there is nothing to show.
std::string parseHover(std::string_view raw);
/// The text of hover contents: a string, marked text objects, or a list of them.
std::string markedToText(std::string_view raw);
/// The diagnostics of one file as lines for the model.
std::string formatDiagnostics(std::string_view path, const std::vector<Diagnostic>& diags);

}  // namespace tarnwick::lsp
