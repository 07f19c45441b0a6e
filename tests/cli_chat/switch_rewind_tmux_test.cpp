// The built program's chat in a 100×30 tmux pane against the standalone scripted server:
// the completion popup, model, provider, effort and language switches, the rewind dialog,
// /resume and the branch commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/branch.h"
#include "base/text.h"
#include "cli_chat/chat_tmux.h"
#include "style/width.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatPane;
using testsupport::ChatTurn;
using testsupport::ScriptedResponse;
using testsupport::textAnswer;
using ::tarnwick::testing::Eventually;
using ::tarnwick::testing::TempTree;

ScriptedResponse editNotes(const std::string& id, const std::string& content) {
  return ChatTurn().ToolCall(id, "write_file", R"({"path":"notes.txt","content":")" + content + R"("})").Response();
}
ScriptedResponse bashWrite() {
  return ChatTurn().ToolCall("b1", "bash", R"({"command":"echo y > gated.txt"})").Response();
}

class ChatSwitchRewind : public testsupport::ChatTmuxTest {
 protected:
  ChatSwitchRewind() {
    runner_.Tree().write("project/src/main.c", "int main(void) { return 0; }\n");
  }

  // Two providers: local (models m1 and m2, the OpenAI reasoning protocol) and other.
  void serve(const std::vector<ScriptedResponse>& answers) {
    const std::string head =
        "kind = \"openai\"\nbase_url = \"" + startServer(answers).BaseURL() + "\"\napi_key_env = \"TEST_KEY\"\n";
    writeUserConfig("default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\n" + head +
                    "reasoning_protocol = \"openai\"\nmodels = [\"m1\", \"m2\"]\n\n[[providers]]\nname = "
                    "\"other\"\n" +
                    head + "models = [\"o1\"]\n\n[codegraph]\nenabled = false\n");
  }
  // A saved file without its blanks (the writer aligns the "=" of a table).
  // A line break leads, so that a setting on the first line is found as "\nkey=".
  static std::string squeezed(const std::string& s) {
    std::string out = "\n";
    for (char c : s) {
      if (c != ' ') out += c;
    }
    return out;
  }
  // The input's text: the rows between the two rules around it, trimmed and joined.
  std::string inputText() {
    const auto rows = style::SplitLines(screen());
    std::vector<size_t> rules;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].starts_with("────")) rules.push_back(i);
    }
    if (rules.size() < 2) return "<no input box>";
    std::string out;
    for (size_t i = rules[rules.size() - 2] + 1; i < rules.back(); ++i) {
      if (!out.empty()) out += "\n";
      out += std::string(base::TrimSpace(rows[i]));
    }
    return out;
  }
  // The chat, once its banner shows (in English unless english is false).
  ChatPane& open(const std::vector<std::string>& extra = {}, bool english = true,
                 const ChatPane::Options& o = {}) {
    std::vector<std::string> args{"chat"};
    args.insert(args.end(), extra.begin(), extra.end());
    ChatTmuxTest::open(args, o).see(english ? testsupport::kChatTip : "tarnwick");
    return *pane_;
  }
  // Presses Down, each time until the screen changed, until the popup highlights label.
  bool highlight(const std::string& label) {
    for (int i = 0; i < 8; ++i) {
      const std::string before = screen();
      if (before.find("› " + label) != std::string::npos) return true;
      pane_->key("Down");
      if (!pane_->t().waitFor([&](const std::string& s) { return s != before; })) return false;
    }
    return screen().find("› " + label) != std::string::npos;
  }
  std::string notes() const { return TempTree::read(runner_.Project() + "/notes.txt"); }
  // Two turns, "first" writing "one" and "second" writing "two", in YOLO mode.
  ChatPane& twoEdits(std::vector<ScriptedResponse> more = {}) {
    std::vector<ScriptedResponse> answers{editNotes("w1", "one"), textAnswer("wrote one"), editNotes("w2", "two"),
                                          textAnswer("wrote two")};
    answers.insert(answers.end(), more.begin(), more.end());
    serve(answers);
    ChatPane& p = open({"--yolo"});
    p.line("first");
    p.see("wrote one");
    p.line("second");
    p.see("wrote two");
    EXPECT_EQ(notes(), "two");
    return p;
  }
  // The rewind dialog, opened with its command.
  void openRewind() {
    pane_->line("/rewind");
    pane_->see(kRewindTitle);
  }
  // The rewind dialog, opened with Esc twice on the empty input, as a user presses it:
  // the presses 200 ms apart, timed inside the tmux server, so that they are further apart
  // than the terminal's escape wait (closer, they read as alt+esc) and well within the
  // double-press window whatever the test process is doing. A pair the program read
  // another way (a late press only arms again) is pressed once more.
  bool doubleEsc() {
    pane_->gone(ChatPane::kRunningMark);  // Esc during a turn cancels it
    for (int attempt = 0; attempt < 3; ++attempt) {
      pane_->t().run({"send-keys", "-t", "t", "Escape", ";", "run-shell", "-d", "0.2", ";", "send-keys", "-t", "t",
                      "Escape"});
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < until) {
        if (screen().find(kRewindTitle) != std::string::npos) return true;
      }
    }
    return false;
  }
  static constexpr const char* kRewindTitle = "⟲ Rewind — pick a turn";
};

TEST_F(ChatSwitchRewind, ThePopupCompletesAModelSwitch) {
  serve({textAnswer("before the switch"), textAnswer("after the switch")});
  // The notice of the saved choice names the config file, whose path holds the temporary
  // folder's: the pane is made wide enough for it to stay on one row.
  const std::string persisted = "  · model: persisted (ref=local/m2, path=" + userConfigPath() + ")";
  ChatPane::Options wide;
  wide.width = std::max(wide.width, style::Width(persisted) + 10);
  ChatPane& p = open({}, true, wide);
  p.line("remember this");
  p.see("before the switch");
  p.t().type("/mo");
  p.see("› /model");
  p.see("↑/↓ move · Tab/Enter select · Esc close");
  p.key("Tab");
  ASSERT_TRUE(highlight("local/m2")) << screen();
  p.key("Enter");
  p.see("/model local/m2");
  // Enter runs the command; the line typed right behind it, in the same write, meets the
  // rebuild still pending, so its Enter leaves it in the input ("X" shows the Enter was
  // read before it).
  p.t().keys({"Enter", "held", "Enter", "X"});
  p.see(persisted);
  p.see("  · switching to local/m2…");
  p.see("(conversation carried over; prompt cache resets)");
  EXPECT_NE(screen().find("  · switched to "), std::string::npos) << screen();
  EXPECT_NE(userConfig().find("default_model = \"local/m2\""), std::string::npos) << userConfig();
  EXPECT_TRUE(Eventually([&] { return inputText() == "heldX"; }, std::chrono::seconds(30))) << screen();
  p.key("Escape");  // clears the input
  EXPECT_TRUE(Eventually([&] { return inputText().empty(); }, std::chrono::seconds(30))) << screen();
  p.line("and now");
  p.see("after the switch");
  const auto bodies = server_->WaitForBodies(2);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("and now"), std::string::npos) << bodies[1];
  EXPECT_EQ(bodies[1].find("held"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find(R"("model":"m2")"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find("remember this"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find("before the switch"), std::string::npos) << bodies[1];
}

// The approval mode chosen with Ctrl+Y survives a rebuild, in both directions.
TEST_F(ChatSwitchRewind, TheApprovalModeSurvivesARebuild) {
  {
    SCOPED_TRACE("--yolo, back to asking, then /model");
    serve({bashWrite(), textAnswer("never")});
    ChatPane& p = open({"--yolo"});
    p.key("C-y");
    p.line("/model local/m2");
    p.see("(conversation carried over; prompt cache resets)");
    p.line("write it");
    p.see("Permission required");
    EXPECT_FALSE(TempTree::exists(runner_.Project() + "/gated.txt"));
  }
  {
    SCOPED_TRACE("plain, YOLO, then /provider");
    serve({bashWrite(), textAnswer("ran it")});
    ChatPane& p = open();
    p.key("C-y");
    p.see("YOLO on");
    p.line("/provider other");
    p.see("(conversation carried over; prompt cache resets)");
    p.line("write it");
    p.see("ran it");
    EXPECT_TRUE(TempTree::exists(runner_.Project() + "/gated.txt"));
    EXPECT_EQ(screen().find("Permission required"), std::string::npos) << screen();
  }
}

TEST_F(ChatSwitchRewind, EffortIsSavedAndShownInTheStatusRow) {
  serve({});
  ChatPane& p = open();
  p.line("/effort high");
  // The entry of local, up to the next provider, gets the level.
  auto entry = [&] {
    const std::string cfg = squeezed(userConfig());
    const size_t local = cfg.find("name=\"local\"");
    return local == std::string::npos ? cfg : cfg.substr(local, cfg.find("[[providers]]", local) - local);
  };
  EXPECT_TRUE(Eventually([&] { return entry().find("\neffort=\"high\"") != std::string::npos; },
                         std::chrono::seconds(30)))
      << entry();
  p.see("· effort high");
}

TEST_F(ChatSwitchRewind, LanguageGoesToTheUserFileAndAutoEmptiesBoth) {
  serve({});
  ChatPane& p = open();
  p.line("/language zh");
  p.see("语言已设为 zh");
  EXPECT_NE(squeezed(userConfig()).find("\nlanguage=\"zh\""), std::string::npos) << userConfig();
  p.line("/rewind");  // the next notice is Chinese too
  p.see("  · 暂无可回退的内容");

  runner_.Tree().write("project/tarnwick.toml", "language = \"en\"\n");
  ChatPane& q = open({}, false);
  q.line("/language auto");
  ASSERT_TRUE(Eventually([&] {
    return squeezed(userConfig()).find("\nlanguage=\"zh\"") == std::string::npos &&
           squeezed(TempTree::read(runner_.Project() + "/tarnwick.toml")).find("\nlanguage=\"en\"") ==
               std::string::npos;
  }, std::chrono::seconds(30)))
      << userConfig() << "\n" << TempTree::read(runner_.Project() + "/tarnwick.toml");
}

TEST_F(ChatSwitchRewind, RewindRestoresTheCodeOnly) {
  ChatPane& p = twoEdits();
  ASSERT_TRUE(doubleEsc()) << screen();
  p.key("Enter");
  p.see("⟲ Restore to turn 2");
  p.key("d");
  EXPECT_TRUE(Eventually([&] { return notes() == "one"; }, std::chrono::seconds(30))) << notes();
  p.gone("⟲ Restore to turn 2");
  EXPECT_EQ(inputText(), "");
  p.t().type("Z");
  EXPECT_TRUE(Eventually([&] { return inputText() == "Z"; }, std::chrono::seconds(30))) << screen();
}

TEST_F(ChatSwitchRewind, RewindCutsTheConversationAndGivesThePromptBack) {
  ChatPane& p = twoEdits({textAnswer("resent")});
  openRewind();
  p.key("Enter");
  p.see("⟲ Restore to turn 2");
  p.key("c");
  p.gone("⟲ Restore to turn 2");
  EXPECT_TRUE(Eventually([&] { return inputText() == "second"; }, std::chrono::seconds(30))) << screen();
  p.key("Enter");
  p.see("resent");
  const auto bodies = server_->WaitForBodies(5);
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_NE(bodies[4].find("\"content\":\"second\""), std::string::npos) << bodies[4];
  EXPECT_EQ(bodies[4].find("wrote two"), std::string::npos) << bodies[4];
  EXPECT_EQ(notes(), "two");
}

TEST_F(ChatSwitchRewind, RewindForksUnderTheBranchTitle) {
  ChatPane& p = twoEdits();
  openRewind();
  p.key("Enter");
  p.see("⟲ Restore to turn 2");
  p.key("f");
  p.see("  -- branched from turn 2 --");
  const std::string s = screen();
  EXPECT_LT(s.find("  -- branched from turn 2 --"), s.rfind("first")) << s;
}

TEST_F(ChatSwitchRewind, ASummaryRunsWhileKeysReachTheInput) {
  // The summary's answer is held until the typed keys have shown.
  const std::string release = runner_.Tree().path("release");
  ChatPane& p = twoEdits({ChatTurn().HoldUntil(release).Text("the summary").Response()});
  openRewind();
  p.key("Enter");
  p.see("⟲ Restore to turn 2");
  p.key("s");
  ASSERT_EQ(server_->WaitForBodies(5).size(), 5u);
  p.t().type("typed meanwhile");
  p.see("typed meanwhile");
  EXPECT_EQ(screen().find("→ summary"), std::string::npos) << "the summary's answer is still held";
  runner_.Tree().write("release", "");
  p.see("→ summary");
}

TEST_F(ChatSwitchRewind, ResumeReplaysTheHighlightedSession) {
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    saveTurn("s" + n, "old question " + n, "old reply " + n);
  }
  serve({});
  ChatPane& p = open();
  p.line("/resume");
  p.see("old question 0");
  p.see("old question 1");
  p.key("Enter");
  p.see("  -- resumed session --");
  p.see("old reply ");
}

TEST_F(ChatSwitchRewind, BranchTreeAndSwitch) {
  serve({textAnswer("answer one"), textAnswer("answer two")});
  ChatPane& p = open();
  p.line("first");
  p.see("answer one");
  ASSERT_TRUE(Eventually([&] { return sessionLogs().size() == 1; }, std::chrono::seconds(30)));
  const std::string firstPath = sessionLogs()[0];
  p.line("second");
  p.see("answer two");
  p.line("/branch 2 experiment");
  p.see("  -- branched from turn 2 --");
  p.line("/tree");
  p.see("branches:");
  const auto rows = style::SplitLines(screen());
  bool marked = false;
  for (const std::string& r : rows) marked = marked || (r.find("experiment") != std::string::npos && r.find("current") != std::string::npos);
  EXPECT_TRUE(marked) << screen();
  p.line("/switch " + agent::BranchID(firstPath));
  p.see("  -- switched branch --");
  p.see("answer two");
}

}  // namespace
}  // namespace tarnwick::cli
