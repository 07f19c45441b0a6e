// The program's log while the chat owns the screen, in a real terminal: a warning becomes
// a notice in the chat and is never written over the frame; a conversation that cannot be
// saved says so once.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_chat/chat_tmux.h"
#include "support/build_paths.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatPane;
using testsupport::textAnswer;
using ::tarnwick::testing::Eventually;
using ::tarnwick::testing::TempTree;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LogInChatTmux : public testsupport::ChatTmuxTest {};

TEST_F(LogInChatTmux, AnMCPServerThatDiesIsANoticeNotALineOverTheFrame) {
  const std::string pids = runner_.Tree().path("mcp.pids");
  const std::string log = runner_.Tree().path("mcp.log");
  // The server records its pid, then becomes the fixture; the test ends it from outside.
  // Its answer to a tool call is held far beyond the test, so the call is in flight when
  // the server dies.
  const std::string script = "echo $$ >> '" + pids + "'; exec '" + std::string(TW_MCP_FIXTURE) +
                             "' serve --call-delay-ms 600000 --log '" + log + "' --tag dy";
  serve({testsupport::ChatTurn().ToolCall("c1", "mcp__dy__echo", R"({"text":"hi"})").Response(),
         textAnswer("AFTER-THE-LOSS")},
        "\n[[plugins]]\nname = \"dy\"\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"" + script + "\"]\n");
  ChatPane& p = open({"chat", "--yolo"});
  p.see(testsupport::kChatTip);
  // Connected: the server answered its tool listing.
  ASSERT_TRUE(Eventually([&] { return TempTree::read(log).find("#end dy") != std::string::npos; },
                         std::chrono::seconds(60)))
      << TempTree::read(log);
  p.line("use the tool");
  ASSERT_TRUE(Eventually([&] { return TempTree::read(log).find("tools/call") != std::string::npos; },
                         std::chrono::seconds(60)))
      << TempTree::read(log);
  for (const std::string& pid : style::SplitLines(TempTree::read(pids))) {
    if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGKILL);
  }
  p.see("  ! plugin: connection lost server=dy");
  p.see("AFTER-THE-LOSS");
  // The frame is whole: the input box and the status row are still drawn, no WARN line.
  const std::string shown = p.t().capture(true);
  EXPECT_EQ(shown.find("WARN"), std::string::npos) << shown;
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
  p.expectTerminalRestored();
}

TEST_F(LogInChatTmux, AConversationThatCannotBeSavedSaysSoOnce) {
  serve({textAnswer("FIRST-ANSWER"), textAnswer("SECOND-ANSWER")});
  // A file where the sessions folder should be: no log can be written under it.
  std::filesystem::create_directories(runner_.ConfigDir());
  std::ofstream(sessionsDir()) << "not a folder";
  ChatPane& p = open({"chat"});
  p.see(testsupport::kChatTip);
  p.line("hello");
  p.see("FIRST-ANSWER");
  p.line("again");
  p.see("SECOND-ANSWER");
  p.idle();
  const std::string shown = p.t().capture(true);
  EXPECT_EQ(count(shown, "! the conversation is not being saved: "), 1u) << shown;
  const size_t frame = shown.find(testsupport::kChatTip);
  ASSERT_NE(frame, std::string::npos) << shown;
  EXPECT_EQ(shown.find("WARN", frame), std::string::npos) << shown;
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

}  // namespace
}  // namespace tarnwick::cli
