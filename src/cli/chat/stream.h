// Helpers of the streamed parts of the transcript: the thinking block, the flushable part
// of a streamed markdown answer, and the lines of a tool's output.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli {

/// The faint block of a reasoning text: tabs expanded, each line word-wrapped to
/// max(width - 5, 8) columns, the last maxLines lines kept when maxLines > 0, joined
/// behind the connector.
std::string reasoningBlock(std::string_view text, int width, int maxLines);

/// The part of a streamed markdown text that can be rendered now: the lines before the
/// last blank line outside a code fence; "" when that blank line is the first line or
/// there is none.
std::string flushableMarkdownPrefix(std::string_view text);

/// The spinner frames of a running tool's line.
const std::array<std::string_view, 10>& toolSpinnerFrames();

/// One line of a tool's output made safe to draw: a trailing carriage return removed,
/// then every escape other than a colour and every control other than a tab removed.
std::string safeOutputLine(std::string_view line);

/// text without its trailing line feeds, split at line feeds, each line made safe;
/// nothing for an empty text.
std::vector<std::string> safeOutputLines(std::string_view text);

}  // namespace tarnwick::cli
