// The recognisers of pasted text: line counts, image sources (data URLs, markdown image
// links, image file paths) and paths written the ways a terminal or file manager pastes
// them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::cli {

/// 0 for an empty text, else the line feeds plus one once CR LF and lone CR are LF.
int pastedLineCount(std::string_view text);
/// Folded: at least 1,000 code points or at least 5 lines.
bool shouldFoldPastedText(std::string_view text);
/// The trimmed, lower-cased text begins with "data:image/".
bool isDataImage(std::string_view text);
/// The non-blank lines, each trimmed.
std::vector<std::string> nonEmptyPasteLines(std::string_view text);
/// An image data URL, or a path with a .png, .jpg, .jpeg, .gif or .webp extension.
bool looksLikeImageSource(std::string_view text);
/// The image sources the text consists of; empty when it is no image paste.
std::vector<std::string> pastedImageSources(std::string_view text);
/// The text read as a local path: quotes, a leading "@", file:// URLs and "~/" undone,
/// cleaned; nothing for web URLs and unquoted text with blanks.
std::optional<std::string> pastedImagePath(std::string_view text);
/// Saves one source as an attachment; its relative path.
std::expected<std::string, base::Error> savePastedImageSource(std::string_view source);

}  // namespace tarnwick::cli
