// The fixed pieces of the chat transcript: the start banner, the user's message bubble,
// the replay of a stored conversation, coloured text wrapped to the screen, and the short
// form of saved-image references. Pure functions of their inputs and the active palette.
#include <re2/re2.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "control/compose.h"
#include "fmt/format.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"

namespace tarnwick::cli {

namespace {

// A reference to an image the attachment savers wrote, with the one white-space
// character before it (or the start of the text): the whole match gives way to
// " [imageN]".
const RE2& imageRefPattern() {
  static const RE2 re(
      R"((?:^|\s)@\.tarnwick/attachments/clipboard-\d{8}-\d{6}\.\d+(?:-(?:\d{6}|[0-9a-f]{8}))?\.(?:png|jpg|jpeg|gif|webp))",
      RE2::Quiet);
  return re;
}

}  // namespace

std::string chatTUI::renderTUIBanner(std::string_view label, std::string_view missing, int width) {
  std::string out = accent("◆") + " " + bold("tarnwick chat") + "  " + dim("· " + std::string(label)) + "\n";
  out += "  " + dim(i18n::Active().ChatTip) + "\n";
  if (!missing.empty()) out += wrapForViewport("  ! " + std::string(missing), width, cliTheme.warn) + "\n";
  return out;
}

std::string chatTUI::renderUserBubble(std::string_view text, int /*width*/, bool planMode) {
  const std::string shown = displayLineForImageRefs(text);
  const std::string_view prefix = planMode ? "› [plan] " : "› ";
  if (!colorEnabled) return "│ " + std::string(prefix) + shown;
  return "  " + accent(std::string(prefix) + shown);
}

namespace {

// text cut to at most maxBytes at a line end (or a character boundary when its first line
// is longer), and the number of lines left out; whole when it fits or maxBytes is 0.
std::pair<std::string_view, size_t> replayCut(std::string_view text, size_t maxBytes) {
  if (maxBytes == 0 || text.size() <= maxBytes) return {text, 0};
  size_t at = text.rfind('\n', maxBytes);
  std::string_view rest;
  if (at == std::string_view::npos || at == 0) {
    at = base::FloorRuneBoundary(text, maxBytes);
    rest = text.substr(at);
  } else {
    rest = text.substr(at + 1);  // the line feed ends the last line shown
  }
  const size_t lines = static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')) + (rest.ends_with('\n') ? 0 : 1);
  return {text.substr(0, at), lines};
}

std::string replayCutLine(size_t lines) {
  return dim(i18n::Format(i18n::Active().ReplayCutFmt, lines));
}

}  // namespace

size_t chatTUI::replayLimit() const {
  constexpr size_t kScreens = 40, kFloor = 64 * 1024;
  return std::max(kFloor, kScreens * static_cast<size_t>(std::max(width, 1)) * static_cast<size_t>(std::max(height, 1)));
}

std::vector<std::string> chatTUI::replaySectionsFor(const std::vector<provider::Message>& messages, int width,
                                                    mdRenderer& renderer, size_t maxBytes) {
  std::vector<std::string> sections;
  for (const provider::Message& m : messages) {
    const std::string whole = provider::ContentString(m.Content);
    const auto [text, cutLines] = replayCut(whole, maxBytes);
    std::string section;
    if (m.Role == provider::kRoleUser) {
      section = renderUserBubble(control::StripComposePrefixes(text), width, false);
      if (cutLines > 0) section += "\n" + replayCutLine(cutLines);
      section += "\n\n";
    } else if (m.Role == provider::kRoleAssistant) {
      const std::string_view trimmed = base::TrimSpace(text);
      if (trimmed.empty()) continue;
      section = renderer.Render(trimmed);
      if (section.empty()) section = std::string(trimmed);
      if (cutLines > 0) {
        while (section.ends_with('\n')) section.pop_back();
        section += "\n\n" + replayCutLine(cutLines) + "\n";
      }
      section += "\n";
    } else {
      continue;
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

std::string chatTUI::wrapForViewport(std::string_view text, int width, const cliColor& color) {
  return themeStyle(color.hex, color.xterm).Width(width > 0 ? width : 80).Render(text);
}

std::string chatTUI::displayLineForImageRefs(std::string_view text) {
  const RE2& re = imageRefPattern();
  std::string out;
  int n = 0;
  size_t pos = 0;
  re2::StringPiece match;
  const re2::StringPiece whole(text.data(), text.size());
  while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t at = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, at - pos));
    out += fmt::format(" [image{}]", ++n);
    pos = at + match.size();  // a match is never empty: it holds at least "@"
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return std::string(base::TrimSpace(out));
}

}  // namespace tarnwick::cli
