// Helpers of the streamed parts of the transcript: the thinking block, the flushable part
// of a streamed markdown answer, and the lines of a tool's output.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/render/md.h"
#include "cli/render/style.h"

namespace tarnwick::cli {

/// The faint block of a reasoning text: tabs expanded, each line word-wrapped to
/// max(width - 5, 8) columns, the last maxLines lines kept when maxLines > 0, joined
/// behind the connector.
std::string reasoningBlock(std::string_view text, int width, int maxLines);

/// The part of a streamed markdown text that can be rendered now: the lines before the
/// last blank line outside a code fence; "" when that blank line is the first line or
/// there is none.
std::string flushableMarkdownPrefix(std::string_view text);

/// The state of a streamed answer's rendering, so that each delta costs in proportion to
/// itself: the scan for the flushable prefix goes on from where it stopped, the markdown
/// source is prepared once, and blocks that can no longer change are rendered once.
struct answerStream {
  // The scan of the raw answer for its flushable prefix.
  size_t scanned = 0;                   // start of the first line not yet scanned
  bool inFence = false;                 // the scanned lines leave a fence open
  size_t cut = std::string_view::npos;  // start of the last blank line outside a fence
  // The prepared source and what of it is in the finished slots.
  mdSource source;
  size_t rawFed = 0;        // raw bytes fed to source
  size_t refScanned = 0;    // prepared bytes checked for link reference definitions
  size_t committed = 0;     // prepared bytes whose blocks are in the finished slots
  int trailingNewlines = 0;  // line feeds ending the finished blocks, not yet drawn
  int finishedSlots = 0;      // slots of finished blocks, from the chat's answerIdx on
  bool whole = false;         // a reference definition seen: every block re-rendered
  size_t lastRendered = 0;    // size of the open part at its last rendering
  // What the finished slots were rendered for.
  int width = 0;
  cliPalette theme;
  bool color = false;

  /// The byte length of flushableMarkdownPrefix(text), where text extends the text of
  /// the previous call; npos when nothing is flushable.
  size_t flushableEnd(std::string_view text);
};

/// The spinner frames of a running tool's line.
const std::array<std::string_view, 10>& toolSpinnerFrames();

/// One line of a tool's output made safe to draw: a trailing carriage return removed,
/// then every escape other than a colour and every control other than a tab removed.
std::string safeOutputLine(std::string_view line);

/// text without its trailing line feeds, split at line feeds, each line made safe;
/// nothing for an empty text.
std::vector<std::string> safeOutputLines(std::string_view text);

}  // namespace tarnwick::cli
