// The fixed pieces of the chat transcript: the start banner, the user's message bubble,
// the replay of a stored conversation, coloured text wrapped to the screen, and the short
// form of saved-image references. Pure functions of their inputs and the active palette.
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "control/compose.h"
#include "fmt/format.h"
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

std::vector<std::string> chatTUI::replaySectionsFor(const std::vector<provider::Message>& messages, int width,
                                                    mdRenderer& renderer) {
  std::vector<std::string> sections;
  for (const provider::Message& m : messages) {
    const std::string text = provider::ContentString(m.Content);
    if (m.Role == provider::kRoleUser) {
      sections.push_back(renderUserBubble(control::StripComposePrefixes(text), width, false) + "\n\n");
    } else if (m.Role == provider::kRoleAssistant) {
      const std::string_view trimmed = base::TrimSpace(text);
      if (trimmed.empty()) continue;
      std::string rendered = renderer.Render(trimmed);
      if (rendered.empty()) rendered = std::string(trimmed);
      sections.push_back(std::move(rendered) + "\n");
    }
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
