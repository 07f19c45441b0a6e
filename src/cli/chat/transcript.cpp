#include "cli/chat/transcript.h"

#include "style/style.h"

namespace tarnwick::cli {

std::string wrapTranscript(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  return style::Style().Width(width).Render(text);
}

}  // namespace tarnwick::cli
