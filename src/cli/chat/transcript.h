// The transcript view: wrapping, the visible window with selection and scrollbar, copying.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "cli/chat/model.h"

namespace tarnwick::cli {

/// text as a block of exactly width columns: word-wrapped (long words broken), escapes kept
/// in effect across breaks, tabs expanded, lines filled with blanks. Unchanged when width
/// is 0 or less.
std::string wrapTranscript(std::string_view text, int width);

}  // namespace tarnwick::cli
