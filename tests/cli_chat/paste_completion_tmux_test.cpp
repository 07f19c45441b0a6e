// A paste and the completion popup in the built program's chat, in a real terminal: the
// popup is worked out again for the text after the paste, so Enter never accepts a
// suggestion made for the text before it.
#include <gtest/gtest.h>

#include <string>

#include "cli_chat/chat_tmux.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatPane;

class PasteCompletionTmux : public testsupport::ChatTmuxTest {};

TEST_F(PasteCompletionTmux, APastedPathAfterASlashPrefixIsNotReplacedBySuggestion) {
  serve({});
  runner_.Tree().write("project/notes/a.txt", "text\n");
  const struct {
    const char* name;
    std::string paste;
    std::string sent;  // the line Enter submits, as the unknown-command notice quotes it
  } cases[] = {
      {"a file path", "notes/a.txt", "/mo@notes/a.txt"},
      {"a short text", "x-pasted", "/mox-pasted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatPane& p = open({"chat"});
    p.see(testsupport::kChatTip);
    p.t().type("/mo");
    p.see("/model");  // the popup offers the command
    p.t().paste(c.paste);
    p.see(c.sent);
    p.key("Enter");
    p.see("unknown command: " + c.sent);
    EXPECT_EQ(screen().find("› /model"), std::string::npos) << screen();
    p.line("exit");
    EXPECT_EQ(p.status(), 0);
  }
}

}  // namespace
}  // namespace tarnwick::cli
