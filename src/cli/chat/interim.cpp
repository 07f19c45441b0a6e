// Plain forms of the user bubble and of the slash-command dispatch, used until the
// renderers and the full dispatcher are in: the bubble without image shortening, and
// every slash line reported as an unknown command.
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "i18n/language.h"
#include "i18n/messages.h"

namespace tarnwick::cli {

std::string chatTUI::renderUserBubble(std::string_view text, int /*width*/, bool plan) {
  const std::string body = std::string(plan ? "› [plan] " : "› ") + std::string(text);
  return colorEnabled ? "  " + accent(body) : "│ " + body;
}

tui::Cmd chatTUI::runSlashCommand(std::string_view line) {
  const std::string_view word = line.substr(0, line.find(' '));
  notice(std::string(i18n::Active().SlashUnknown) + ": " + std::string(word));
  return nullptr;
}

}  // namespace tarnwick::cli
