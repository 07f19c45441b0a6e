// The built program's chat in tmux panes of several sizes against the standalone scripted
// server: an approval keeps its heading, the first line of what it approves and its
// choices on screen however tall the call is, and the whole call can be read by scrolling
// the transcript; a long question keeps its cursor row in view; the input row stays on
// screen in the smallest panes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cli_chat/chat_tmux.h"
#include "style/width.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatPane;
using testsupport::ChatTurn;
using testsupport::textAnswer;
using ::tarnwick::testing::Eventually;
using ::tarnwick::testing::TempTree;

// A shell call whose second command sits below sixty blank lines.
const std::string kHostileCommand = "touch pwned.txt" + std::string(61, '\n') + "echo hi";

std::string bashArgs(const std::string& command) { return nlohmann::json{{"command", command}}.dump(); }

// The 0-based row of the first screen row holding text; -1 when none does.
int rowOf(const std::string& screen, const std::string& text) {
  const auto rows = style::SplitLines(screen);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

class ChatApproval : public testsupport::ChatTmuxTest {
 protected:
  ChatPane& open(int width, int height) {
    ChatPane::Options o;
    o.width = width;
    o.height = height;
    return ChatTmuxTest::open({"chat"}, o);
  }
  // Waits until the chat takes input: its status row reads ready (the start banner's
  // tip is wrapped in narrow panes).
  void ready(ChatPane& p) { p.see("· ready"); }
  // The heading, the first line of the subject and every choice are on screen, in that
  // order, inside the pane.
  void expectApprovalInView(const std::string& firstLine) {
    const std::string s = screen();
    const std::vector<std::string> order = {"⏸ Permission required", "Will call tool bash " + firstLine,
                                            "1. Allow once", "2. Allow", "3. Always allow", "4. Deny",
                                            "Choose [1/2/3/4]"};
    int last = -1;
    for (const std::string& text : order) {
      const int row = rowOf(s, text);
      EXPECT_GT(row, last) << text << "\n" << s;
      last = row;
    }
  }
};

TEST_F(ChatApproval, AHostileCallKeepsItsHeadingSubjectAndChoicesInView) {
  struct Case {
    int width, height;
    std::string folded;  // how the banner tells what it does not show
  };
  const Case cases[] = {
      {100, 40, "… 60 blank lines"},
      {80, 15, "… 61 more lines"},
      {40, 12, "… 60 blank lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "×" << c.height);
    serve({ChatTurn().ToolCall("call_1", "bash", bashArgs(kHostileCommand)).Response(),
           textAnswer("not run then")});
    ChatPane& p = open(c.width, c.height);
    ready(p);
    p.line("tidy up");
    p.see("Permission required");
    p.see("Choose [1/2/3/4]");
    expectApprovalInView("touch pwned.txt");
    EXPECT_GE(rowOf(screen(), c.folded), 0) << screen();

    // The whole call is in the transcript, reached with PgUp: its rows are indented under
    // the line that announces it.
    const std::vector<std::string> wanted = {"call awaiting approval", "     touch pwned.txt",
                                             "     … 60 blank lines", "     echo hi"};
    std::set<std::string> seen;
    for (int page = 0;; ++page) {
      const std::string s = screen();
      for (const std::string& w : wanted) {
        if (s.find(w) != std::string::npos) seen.insert(w);
      }
      if (seen.size() == wanted.size()) break;
      ASSERT_LT(page, 20) << "the whole call was not reached\n" << s;
      p.key("PPage");
      ASSERT_TRUE(p.t().waitFor([&](const std::string& now) { return now != s; })) << s;
    }
    // Scrolling leaves the banner where it is.
    expectApprovalInView("touch pwned.txt");

    // Deny: the model hears of it in its next request, and nothing ran.
    p.key("4");
    EXPECT_EQ(server_->WaitForBodies(2).size(), 2u);
    p.gone("Permission required");
    EXPECT_FALSE(TempTree::exists(runner_.Project() + "/pwned.txt"));
  }
}

TEST_F(ChatApproval, AnOrdinaryApprovalFitsASmallPaneAndRuns) {
  struct Case {
    int width, height;
  };
  for (const Case& c : {Case{80, 15}, Case{40, 12}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "×" << c.height);
    const std::string made = runner_.Project() + "/made.txt";
    std::filesystem::remove(made);
    serve({ChatTurn().ToolCall("call_1", "bash", bashArgs("touch made.txt")).Response(), textAnswer("made it")});
    ChatPane& p = open(c.width, c.height);
    ready(p);
    p.line("make it");
    p.see("Choose [1/2/3/4]");
    expectApprovalInView("touch made.txt");
    // Nothing was folded, so nothing is repeated in the transcript.
    EXPECT_EQ(screen().find("awaiting approval, in full"), std::string::npos) << screen();
    p.key("1");
    p.see("made it");
    EXPECT_TRUE(TempTree::exists(made));
  }
}

TEST_F(ChatApproval, ALongQuestionKeepsItsCursorRowInView) {
  std::string options;
  for (int i = 1; i <= 30; ++i) options += std::string(i > 1 ? "," : "") + R"({"label":"opt )" + std::to_string(i) + R"("})";
  serve({ChatTurn()
             .ToolCall("call_1", "ask",
                       R"({"questions":[{"header":"N","question":"Pick one?","options":[)" + options + "]}]}")
             .Response(),
         textAnswer("picked")});
  ChatPane& p = open(40, 12);
  ready(p);
  p.line("ask me");
  p.see("? Pick one?");
  p.see("❯ 1. opt 1");
  // Down through every row to the decline row, then back up: the cursor row is always
  // on screen, and so is the question.
  std::vector<std::string> rows;
  for (int i = 1; i <= 30; ++i) rows.push_back("❯ " + std::to_string(i) + ". opt " + std::to_string(i));
  rows.push_back("❯ 31. Type something else");
  rows.push_back("❯ 32. None — just chat");
  for (size_t i = 1; i < rows.size(); ++i) {
    p.key("Down");
    p.see(rows[i]);
    EXPECT_GE(rowOf(screen(), "? Pick one?"), 0) << screen();
  }
  for (size_t i = rows.size() - 1; i-- > 26;) {
    p.key("Up");
    p.see(rows[i]);
    EXPECT_GE(rowOf(screen(), "? Pick one?"), 0) << screen();
  }
  // On option 27 now; Enter answers with it.
  p.key("Enter");
  const auto bodies = server_->WaitForBodies(2);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("- N: opt 27"), std::string::npos) << bodies[1];
  p.see("picked");
}

// What the pane shows and where its cursor is, read in one tmux command so that the two
// belong to the same frame.
struct PaneShot {
  std::vector<std::string> rows;
  int x = -1, y = -1;
  bool cursorShown = false;
};

PaneShot shoot(ChatPane& p) {
  const std::string out = p.t().run({"display-message", "-p", "-t", "t", "#{cursor_x} #{cursor_y} #{cursor_flag}",
                                     ";", "capture-pane", "-p", "-t", "t"});
  PaneShot shot;
  const size_t eol = out.find('\n');
  if (eol == std::string::npos) return shot;
  int shown = 0;
  if (std::sscanf(out.substr(0, eol).c_str(), "%d %d %d", &shot.x, &shot.y, &shown) != 3) return shot;
  shot.cursorShown = shown == 1;
  std::string pane = out.substr(eol + 1);
  if (!pane.empty() && pane.back() == '\n') pane.pop_back();  // the last row's end
  shot.rows = style::SplitLines(pane);
  return shot;
}

std::string shotText(const PaneShot& s) {
  std::string out = "cursor at column " + std::to_string(s.x) + ", row " + std::to_string(s.y) + "\n";
  for (const std::string& r : s.rows) out += "|" + r + "\n";
  return out;
}

// The chat's input row: the row between the two rules, as wide as the pane, that frame the
// input box; -1 when the pane shows no such box.
int inputRow(const PaneShot& s, int width) {
  std::string rule;
  for (int i = 0; i < width; ++i) rule += "─";
  for (int r = static_cast<int>(s.rows.size()) - 3; r >= 0; --r) {
    if (s.rows[r] == rule && s.rows[r + 2] == rule) return r + 1;
  }
  return -1;
}

TEST_F(ChatApproval, TheInputRowStaysInViewInTinyPanes) {
  struct Case {
    int width, height;
  };
  for (const Case& c : {Case{20, 6}, Case{10, 5}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "×" << c.height);
    serve({});
    ChatPane& p = open(c.width, c.height);
    // The chat has drawn its input box, empty, with the terminal's cursor on its row.
    PaneShot s;
    ASSERT_TRUE(Eventually([&] {
      s = shoot(p);
      const int row = inputRow(s, c.width);
      return row >= 0 && s.rows[row].empty() && s.y == row;
    }, testsupport::kTmuxPatience)) << "no empty input box with the cursor in it\n" << shotText(s);

    p.t().type("zq");
    int row = -1;
    ASSERT_TRUE(Eventually([&] {
      s = shoot(p);
      row = inputRow(s, c.width);
      return row >= 0 && s.rows[row].find("zq") != std::string::npos;
    }, testsupport::kTmuxPatience)) << "the typed text is not on the input row\n" << shotText(s);
    // Only the typed text, and the terminal's cursor right after it, inside the pane.
    EXPECT_EQ(s.rows[row], " zq") << shotText(s);
    EXPECT_EQ(s.y, row) << shotText(s);
    EXPECT_EQ(s.x, static_cast<int>(s.rows[row].find("zq")) + 2) << shotText(s);
    EXPECT_TRUE(s.cursorShown);
    EXPECT_EQ(static_cast<int>(s.rows.size()), c.height) << shotText(s);
  }
}

}  // namespace
}  // namespace tarnwick::cli
