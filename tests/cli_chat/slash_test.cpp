// The slash-command dispatcher against a real controller: built-in words, goal, memory
// and compaction commands, custom commands, skills and MCP prompts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "plugin/host.h"
#include "live_chat.h"
#include "support/build_paths.h"
#include "support/chat_script.h"

namespace tarnwick::cli {
namespace {

using chattest::LiveChat;

// Drives a real chat model and controller against a scripted server. The helpers read back
// transcript growth, the user text the server received, written files and the messages a command
// produces.
class Slash : public LiveChat {
 protected:
  /// The transcript entries added since from.
  std::vector<std::string> since(size_t from) const {
    // Copies entries from index from to the end. from must not exceed the transcript size; for
    // example, from=5 with 7 entries gives the last 2.
    return {model->transcript.begin() + static_cast<std::ptrdiff_t>(from), model->transcript.end()};
  }
  /// The text of the last user message of the n-th request (1-based) the model received.
  std::string userText(size_t n) {
    // Waits up to 30 seconds for n requests. A timeout fails the expectation but does not stop the
    // test, and the function then returns "" if fewer than n arrived or the body is not JSON.
    EXPECT_TRUE(server.WaitForRequests(n, std::chrono::seconds(30)));
    const auto reqs = server.Requests();
    if (reqs.size() < n) return "";
    auto body = base::ParseJson(reqs[n - 1].body);
    if (!body) return "";
    std::string text;
    // Each user message overwrites text, so the last one wins. Array content is returned as its
    // JSON dump rather than flattened.
    for (const auto& m : (*body)["messages"]) {
      if (m.value("role", "") != "user") continue;
      const auto& c = m["content"];
      text = c.is_string() ? c.get<std::string>() : c.dump();
    }
    return text;
  }
  std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  /// The model's messages of a command, its batches opened, of type T.
  template <class T>
  static std::optional<T> msgOf(const tui::Cmd& cmd) {
    // run() executes the command and opens its batches. The first message of type T is copied out,
    // and nullopt is returned if none is of that type.
    for (const auto& m : run(cmd)) {
      if (const T* v = m.As<T>()) return *v;
    }
    return std::nullopt;
  }
};

// Matching is case-sensitive, so "/Help", "/GOAL" and "/Quit" are unknown. The notice names only
// the first word, so "/nothing here" gives "/nothing".
TEST_F(Slash, WordsThatNameNothingGiveTheUnknownNotice) {
  chatTUI& m = start();
  for (const char* line : {"/Help", "/models", "/nothing here", "/GOAL", "/Quit"}) {
    const size_t before = m.transcript.size();
    EXPECT_FALSE(gives<tui::QuitMsg>(enter(line))) << line;
    const std::string word = std::string(line).substr(0, std::string(line).find(' '));
    EXPECT_EQ(since(before), (std::vector<std::string>{"  · unknown command: " + word})) << line;
    EXPECT_EQ(m.state, 0) << line;
  }
  // None of the unknown words reached the model.
  EXPECT_TRUE(server.Requests().empty());
}

// Both words quit at once, without even echoing the typed line into the transcript.
TEST_F(Slash, QuitAndExitQuitWithoutEcho) {
  chatTUI& m = start();
  for (const char* line : {"/quit", "/exit"}) {
    const size_t before = m.transcript.size();
    EXPECT_TRUE(gives<tui::QuitMsg>(enter(line))) << line;
    EXPECT_EQ(m.transcript.size(), before) << line;
  }
}

TEST_F(Slash, TodoDismissesThePanel) {
  chatTUI& m = start();
  m.todoArgs = R"({"todos":[{"content":"step","status":"pending"}]})";
  ASSERT_NE(m.renderTodoPanel(), "");
  const size_t before = m.transcript.size();
  enter("/todo");
  EXPECT_EQ(since(before), (std::vector<std::string>{"  › /todo", "  · task list dismissed"}));
  EXPECT_EQ(m.todoArgs, "");
  EXPECT_EQ(m.renderTodoPanel(), "");
}

// The typed line is echoed first, then the subcommand's own notice for the unknown theme name.
TEST_F(Slash, ThemeIsEchoedAndRunsItsSubcommand) {
  chatTUI& m = start();
  const size_t before = m.transcript.size();
  enter("/theme nosuch");
  const auto drawn = since(before);
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_EQ(drawn[0], "  › /theme nosuch");
  EXPECT_TRUE(drawn[1].starts_with("  · unknown theme")) << drawn[1];
}

// The cases share one model and run in order. The Clear case empties the goal, so the last "/goal"
// shows the none notice. The cases also show that STATUS and Clear are matched without regard to
// case.
TEST_F(Slash, GoalShowAndClear) {
  chatTUI& m = start();
  struct Case {
    const char* line;
    std::vector<std::string> drawn;
    const char* goalAfter;
  };
  m.ctrl->SetGoal("write the docs");
  const Case cases[] = {
      {"/goal", {"  › /goal", "  · goal: write the docs"}, "write the docs"},
      {"/goal STATUS", {"  › /goal STATUS", "  · goal: write the docs"}, "write the docs"},
      {"/goal Clear", {"  › /goal Clear", "  · goal cleared"}, ""},
      {"/goal", {"  › /goal", "  · goal: none — set one with /goal <objective>"}, ""},
  };
  for (const Case& c : cases) {
    const size_t before = m.transcript.size();
    enter(c.line);
    EXPECT_EQ(m.state, 0) << c.line;
    EXPECT_EQ(since(before), c.drawn) << c.line;
    EXPECT_EQ(m.ctrl->Goal(), c.goalAfter) << c.line;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Slash, GoalWithAnObjectiveSetsItLeavesPlanModeAndStartsATurn) {
  server.Enqueue(testsupport::ChatTurn().Text("done\n[goal:complete]").Response());
  chatTUI& m = start();
  m.planMode = true;
  m.ctrl->SetPlanMode(true);
  const size_t before = m.transcript.size();
  enter("/goal ship it");
  // The notice comes first, then a blank line and the bubble with the typed line.
  EXPECT_EQ(since(before), (std::vector<std::string>{"  · goal set → ship it", "", "│ › /goal ship it"}));
  EXPECT_FALSE(m.planMode);
  EXPECT_FALSE(m.ctrl->PlanMode());
  // state 1 means a turn is running. pendingRestore keeps the typed line, not the objective alone.
  EXPECT_EQ(m.state, 1);
  EXPECT_EQ(m.pendingRestore, "/goal ship it");
  // The user message wraps the objective in the start instruction.
  EXPECT_NE(userText(1).find("Start pursuing the active goal now."), std::string::npos) << userText(1);
  EXPECT_NE(userText(1).find("ship it"), std::string::npos);
  ASSERT_TRUE(turnsDone());
}

TEST_F(Slash, RememberStoresAProjectNote) {
  chatTUI& m = start();
  size_t before = m.transcript.size();
  // A line with only blanks after the word stores nothing and writes no file.
  enter("/remember   ");
  EXPECT_EQ(since(before), (std::vector<std::string>{"  · nothing to remember"}));

  before = m.transcript.size();
  enter("/remember  tabs, not spaces ");
  const auto drawn = since(before);
  ASSERT_EQ(drawn.size(), 1u);
  const std::string prefix = "  · remembered → ";
  ASSERT_TRUE(drawn[0].starts_with(prefix)) << drawn[0];
  // The path printed after the prefix must lie inside the project, and the note's text must be in
  // that file.
  const std::string path = drawn[0].substr(prefix.size());
  EXPECT_TRUE(path.starts_with(project_)) << path;
  EXPECT_NE(readFile(path).find("tabs, not spaces"), std::string::npos);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Slash, CompactRunsInTheBackgroundWithItsFocusAndHoldsEnterUntilItEnds) {
  server.Enqueue(testsupport::ChatTurn().Text("first answer").Response());
  server.Enqueue(testsupport::ChatTurn().Text("second answer").Response());
  // Responses are consumed in request order: two turns, then the compaction, then the held line.
  // Reordering these would hand the summary to the wrong request.
  server.Enqueue(testsupport::ChatTurn().Text("the summary").Response());  // the compaction's
  server.Enqueue(testsupport::ChatTurn().Text("after").Response());
  chatTUI& m = start();
  for (size_t i = 1; i <= 2; ++i) {
    enter("question " + std::to_string(i));
    ASSERT_TRUE(turnsDone(i));
    m.state = 0;  // the turn-finished event is not fed to the model here
  }

  size_t before = m.transcript.size();
  // enter() returns the command without running it, so the compaction is still pending while the
  // screen stays idle.
  const tui::Cmd compact = enter("/compact   keep the API notes ");
  EXPECT_EQ(since(before), (std::vector<std::string>{"  › /compact   keep the API notes"}));
  ASSERT_TRUE(compact);
  EXPECT_TRUE(m.compactPending);
  EXPECT_EQ(m.state, 0);  // the screen stays idle

  // Meanwhile Enter keeps the line and starts nothing.
  before = m.transcript.size();
  m.input.SetValue("next question");
  // While compactPending is set, Enter leaves the input untouched, adds nothing to the transcript
  // and starts no turn.
  key("enter");
  EXPECT_EQ(m.input.Value(), "next question");
  EXPECT_EQ(m.transcript.size(), before);
  EXPECT_EQ(m.state, 0);

  // Running the command now makes the compaction request, which is the third one (index 2) and
  // carries the focus text.
  const auto done = msgOf<compactDoneMsg>(compact);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->err) << done->err.message();
  EXPECT_NE(server.Requests().at(2).body.find("keep the API notes"), std::string::npos);
  EXPECT_EQ(server.Requests().size(), 3u);

  // Feeding the result back clears compactPending. Enter then sends the held line as the fourth
  // request.
  m.handleCompactDone(*done);
  EXPECT_FALSE(m.compactPending);
  key("enter");
  EXPECT_EQ(m.input.Value(), "");
  EXPECT_EQ(m.transcript.back(), "│ › next question");
  EXPECT_EQ(userText(4), "next question");
  ASSERT_TRUE(turnsDone(3));
}

TEST_F(Slash, ACompactionFailureIsANotice) {
  chatTUI& m = start();
  m.compactPending = true;
  // The error's message is appended to the notice, and the pending flag is cleared even on
  // failure.
  m.handleCompactDone({base::NewError("model offline")});
  EXPECT_FALSE(m.compactPending);
  EXPECT_EQ(last(), "  · compaction failed: model offline");
}

TEST_F(Slash, CustomCommandsAndSkillsStartTurnsWithTheTypedLineAsBubble) {
  // $1 is replaced by the first argument, so "/hi Bob" sends "Say hi to Bob".
  tmp_.write("home/.tarnwick/commands/hi.md", "Say hi to $1\n");
  tmp_.write("home/.tarnwick/skills/greet/SKILL.md",
             "---\nname: greet\ndescription: greets\n---\nGreet warmly.\n");
  server.Enqueue(testsupport::ChatTurn().Text("hi Bob").Response());
  server.Enqueue(testsupport::ChatTurn().Text("hello").Response());
  chatTUI& m = start();

  size_t before = m.transcript.size();
  enter("/hi Bob");
  EXPECT_EQ(since(before), (std::vector<std::string>{"", "│ › /hi Bob"}));
  EXPECT_EQ(userText(1), "Say hi to Bob");
  ASSERT_TRUE(turnsDone(1));
  // Reset by hand because the turn-finished event is not fed to the model.
  m.state = 0;

  before = m.transcript.size();
  enter("/greet now");
  EXPECT_EQ(since(before), (std::vector<std::string>{"", "│ › /greet now"}));
  // The skill's body, not the typed line, goes into the user message. The typed line is only the
  // bubble.
  EXPECT_NE(userText(2).find("Greet warmly."), std::string::npos) << userText(2);
  ASSERT_TRUE(turnsDone(2));
}

TEST_F(Slash, MCPPromptsAreFetchedInTheBackground) {
  // The fixture server with one prompt "p" taking the argument "x".
  std::string cfg = readFile(tmp_.path("xdg/tarnwick/config.toml"));
  // The plugin entry is appended to the config before start(), so the chat loads the fixture
  // server.
  cfg += "\n[[plugins]]\nname = \"fx\"\ncommand = \"" + std::string(TW_MCP_FIXTURE) +
         "\"\nargs = [\"serve\", \"--surfaces\", \"yes\"]\n";
  tmp_.write("xdg/tarnwick/config.toml", cfg);
  server.Enqueue(testsupport::ChatTurn().Text("ok").Response());
  chatTUI& m = start();
  // The server connects in the background.
  ASSERT_TRUE(tarnwick::testing::Eventually([&] {
    auto host = m.ctrl->Host();
    return host && !host->Prompts().empty();
  }, std::chrono::seconds(30)));

  size_t before = m.transcript.size();
  const tui::Cmd fetch = enter("/mcp__fx__p hello");
  EXPECT_EQ(m.transcript.size(), before);  // nothing echoed; nothing sent yet
  const auto resolved = msgOf<promptResolvedMsg>(fetch);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->err) << resolved->err.message();
  // sent is the prompt's rendered text with the argument filled in. display is the line as typed.
  EXPECT_EQ(resolved->sent, "x is hello");
  EXPECT_EQ(resolved->display, "/mcp__fx__p hello");
  // Returns true when a turn starts; the bubble shows the typed line.
  EXPECT_TRUE(m.handlePromptResolved(*resolved));
  EXPECT_EQ(since(before), (std::vector<std::string>{"", "│ › /mcp__fx__p hello"}));
  EXPECT_EQ(userText(1), "x is hello");
  ASSERT_TRUE(turnsDone(1));
  m.state = 0;

  // An unknown prompt name still resolves, but with an error. Handling it returns false and sends
  // nothing, so only the first request exists.
  const auto missing = msgOf<promptResolvedMsg>(enter("/mcp__fx__nope"));
  ASSERT_TRUE(missing);
  before = m.transcript.size();
  EXPECT_FALSE(m.handlePromptResolved(*missing));
  // Wrapped to the screen's width in the warning colour (colour is off here).
  const auto drawn = since(before);
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(base::TrimSpace(drawn[0]), "error: unknown command: /mcp__fx__nope");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(Slash, AnEmptyMCPPromptSendsNothing) {
  chatTUI& m = start();
  // A resolution whose text is only blanks and a newline starts no turn and leaves a notice
  // instead.
  EXPECT_FALSE(m.handlePromptResolved({"/mcp__fx__p", " \n", {}}));
  EXPECT_EQ(last(), "  · the MCP prompt returned no content to send");
  EXPECT_EQ(m.state, 0);
}

}  // namespace
}  // namespace tarnwick::cli
