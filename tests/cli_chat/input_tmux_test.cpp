// The built program's chat in a 100×30 tmux pane against the standalone scripted server:
// pastes (folded text, file paths, images), copying and pasting with the mouse and the
// clipboards, scrolling and the shell output's fold, the ask chooser, the mode keys,
// /clear, /new and /help.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "style/width.h"
#include "cli_chat/chat_tmux.h"
#include "support/xvfb.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatPane;
using testsupport::ChatTurn;
using testsupport::textAnswer;
using ::tarnwick::testing::Eventually;
using ::tarnwick::testing::TempTree;

// A 1×1 PNG.
const std::string kTinyPNG(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82",
    67);

// The last user message of a request body: its text parts joined, and whether it carries
// an image part.
struct UserContent {
  // Text parts are appended in order with no separator between them; a content given as a plain
  // string is taken whole.
  std::string text;
  // Set when any content part of that message has type "image_url".
  bool image = false;
};
// Each user message resets the result, so only the last one in "messages" survives; an unparsable
// body, or one without "messages", gives an empty text and no image.
UserContent lastUser(const std::string& body) {
  UserContent out;
  auto doc = base::ParseJson(body);
  if (!doc || !doc->contains("messages")) return out;
  for (const auto& m : (*doc)["messages"]) {
    if (m.value("role", "") != "user") continue;
    // Clearing here drops what an earlier user message collected.
    out = {};
    const auto& c = m["content"];
    if (c.is_string()) out.text = c.get<std::string>();
    // A string content was already taken above, so it skips the part loop.
    if (!c.is_array()) continue;
    for (const auto& part : c) {
      if (part.value("type", "") == "text") out.text += part.value("text", "");
      if (part.value("type", "") == "image_url") out.image = true;
    }
  }
  return out;
}

// The screen row (0-based) and display column of the first row holding text.
struct Spot {
  // -1 in both fields means the text was not found; findOnScreen returns this default.
  int row = -1;
  int col = -1;
};
// Only the first matching row counts; the column is the display width of the bytes before the
// match, so "│ › hello there" gives column 4 for "hello there", not the byte offset 8.
Spot findOnScreen(const std::string& screen, const std::string& text) {
  const auto rows = style::SplitLines(screen);
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t at = rows[i].find(text);
    if (at != std::string::npos) return {static_cast<int>(i), style::Width(rows[i].substr(0, at))};
  }
  return {};
}

// SGR mouse reports; x and y are 0-based screen cells.
std::string mouseReport(int code, int x, int y, bool press = true) {
  // SGR reports count cells from 1, hence the +1 on both axes; "M" ends a press or motion report
  // and "m" a release.
  return "\x1b[<" + std::to_string(code) + ";" + std::to_string(x + 1) + ";" + std::to_string(y + 1) +
         (press ? "M" : "m");
}

// Each test serves scripted answers, opens the chat in the tmux pane through open(), then drives
// it with keys, pastes and raw mouse bytes.
class ChatInput : public testsupport::ChatTmuxTest {
 protected:
  // The chat without a display server, once its banner shows.
  ChatPane& open(ChatPane::Options o = {}) {
    // Appended to whatever the caller already drops; tests that want a display server pass it back
    // through addEnv.
    o.dropEnv.insert(o.dropEnv.end(), {"DISPLAY", "WAYLAND_DISPLAY"});
    // Returns only after the tip banner shows, so later input reaches a chat that has drawn its
    // first screen.
    ChatTmuxTest::open({"chat"}, o).see(testsupport::kChatTip);
    return *pane_;
  }
  // Bytes go to the pane unchanged, which is how the mouse reports below arrive as terminal input.
  void raw(const std::string& bytes) { pane_->t().type(bytes); }
  // With set-clipboard on, tmux keeps clipboard writes it receives from the program as a paste
  // buffer, and this reads the newest one.
  std::string buffer() { return pane_->t().run({"show-buffer"}); }
  // Drags over `text` on the screen from its first to its last cell.
  void dragOver(const std::string& text) {
    // The cell positions are read from a fresh capture, so the drag follows wherever the text
    // currently is.
    const Spot s = findOnScreen(pane_->t().capture(), text);
    ASSERT_GE(s.row, 0) << pane_->t().capture();
    // "end" is one cell past the text: "hello there" at column 4 has width 11, so end is 15.
    const int end = s.col + style::Width(text);
    // Left press on the first cell, motion with the left button held (32) to the last cell and
    // then one past it, and release one past it: for the example above, 4, 14, 15 and 15.
    raw(mouseReport(0, s.col, s.row) + mouseReport(32, end - 1, s.row) + mouseReport(32, end, s.row) + mouseReport(0, end, s.row, false));
  }
};

TEST_F(ChatInput, AFoldedPasteIsSentBetweenItsMarkers) {
  serve({textAnswer("got it")});
  ChatPane& p = open();
  // Six lines pasted at once show in the input only as the folded marker.
  p.t().paste("one\ntwo\nthree\nfour\nfive\nsix");
  p.see("[Pasted text #1 · 6 lines]");
  p.key("Enter");
  const auto bodies = server_->WaitForBodies(1);
  ASSERT_EQ(bodies.size(), 1u);
  // The sent text is the marker, a blank line, and then the full pasted lines between Begin and
  // End markers that repeat the marker's name.
  EXPECT_EQ(lastUser(bodies[0]).text,
            "[Pasted text #1 · 6 lines]\n\n--- Begin [Pasted text #1 · 6 lines] ---\none\ntwo\nthree\nfour\nfive\n"
            "six\n--- End [Pasted text #1 · 6 lines] ---");
  p.see("got it");
}

TEST_F(ChatInput, APastedProjectPathBecomesAReference) {
  // The file lies inside the project, so the pasted relative path names an existing project file.
  runner_.Tree().write("project/src/notes.txt", "n\n");
  serve({});
  ChatPane& p = open();
  p.t().paste("src/notes.txt");
  p.see("@src/notes.txt");
  p.t().type("X");
  // The reference is followed by a space, so the typed "X" lands after it.
  p.see("@src/notes.txt X");
}

TEST_F(ChatInput, APastedImagePathIsAttachedWhileIdleAndReferencedDuringATurn) {
  runner_.Tree().write("pics/a b.png", kTinyPNG);
  // The path contains a space, which is why it is pasted inside single quotes below.
  const std::string png = runner_.Tree().path("pics/a b.png");
  // The second answer is held until the paste during its turn has shown.
  const std::string release = runner_.Tree().path("release");
  // The second answer is held back until the "release" file exists.
  serve({textAnswer("saw the image"), ChatTurn().HoldUntil(release).Text("slow done").Response()});
  ChatPane& p = open();
  p.t().paste("'" + png + "'");
  p.see("[image #1]");
  p.t().type("what is it");
  p.see("[image #1] what is it");
  p.key("Enter");
  p.see("saw the image");
  // Once sent, the bubble shows the short "[image1]" label instead of the file.
  p.see("[image1]");
  // The stored copy's path must not appear anywhere on screen.
  EXPECT_EQ(p.t().capture().find(".tarnwick/attachments"), std::string::npos) << p.t().capture();
  auto bodies = server_->WaitForBodies(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(lastUser(bodies[0]).image) << bodies[0];

  p.line("slow one");
  // Both bodies having arrived means the second turn is running when the next paste comes.
  ASSERT_EQ(server_->WaitForBodies(2).size(), 2u);
  p.t().paste("'" + png + "'");
  // During a turn the same paste becomes an @ reference to the path rather than a second attached
  // image.
  p.see("@" + png);
  EXPECT_EQ(p.t().capture().find("[image #2]"), std::string::npos);
  // Writing the release file lets the held answer finish.
  runner_.Tree().write("release", "");
  p.see("slow done");
}

TEST_F(ChatInput, DragThenCtrlCCopiesThroughTheTerminalWithoutCancelling) {
  // The second answer is held until Ctrl+C has copied during its turn.
  const std::string release = runner_.Tree().path("release");
  serve({textAnswer("first answer"), ChatTurn().HoldUntil(release).Text("second answer").Response()});
  ChatPane& p = open();
  // Needed so that a copy sent through the terminal ends up in tmux's buffer, where buffer() reads
  // it.
  p.t().run({"set-option", "-g", "set-clipboard", "on"});
  p.line("hello there");
  p.see("first answer");
  p.line("wait a bit");
  // The second turn is still held, so Ctrl+C below is pressed while a turn runs.
  ASSERT_EQ(server_->WaitForBodies(2).size(), 2u);
  dragOver("hello there");
  p.key("C-c");
  EXPECT_TRUE(Eventually([&] { return buffer() == "hello there"; }, std::chrono::seconds(30))) << buffer();
  runner_.Tree().write("release", "");
  p.see("second answer");
  // No "interrupted" notice means the copying Ctrl+C did not cancel the running turn.
  EXPECT_EQ(p.t().capture().find("interrupted"), std::string::npos) << p.t().capture();

  // A right click over a fresh selection copies the same way.
  p.t().run({"delete-buffer"});
  dragOver("first answer");
  const Spot s = findOnScreen(p.t().capture(), "first answer");
  // Code 2 is a right-button press, given over the text just selected.
  raw(mouseReport(2, s.col, s.row));
  EXPECT_TRUE(Eventually([&] { return buffer() == "first answer"; }, std::chrono::seconds(30))) << buffer();
}

// With nothing selected, Ctrl+C falls back to arming the quit notice and copies nothing.
TEST_F(ChatInput, AClickWithoutADragCopiesNothing) {
  serve({textAnswer("an answer")});
  ChatPane& p = open();
  p.t().run({"set-option", "-g", "set-clipboard", "on"});
  p.line("hello there");
  p.see("an answer");
  const Spot s = findOnScreen(p.t().capture(), "hello there");
  ASSERT_GE(s.row, 0);
  // Press and release on the same cell, with no motion report between them.
  raw(mouseReport(0, s.col, s.row) + mouseReport(0, s.col, s.row, false));
  p.key("C-c");
  p.see("press Ctrl+C again to quit");
  EXPECT_EQ(buffer(), "");
}

TEST_F(ChatInput, TheWaylandClipboardProgramsAreUsed) {
  const std::string got = runner_.Tree().path("wl-copy-got");
  // The fake wl-copy writes stdin to a temporary file and renames it, so the result file only
  // appears once complete and the existence check below sees full contents.
  runner_.WriteFakeProgram("wl-copy", "#!/bin/sh\ncat > '" + got + ".tmp' && mv '" + got + ".tmp' '" + got + "'\n");
  // The fake wl-paste lists text/plain when asked for types and otherwise prints seven lines
  // without a trailing newline.
  runner_.WriteFakeProgram("wl-paste", "#!/bin/sh\n[ \"$1\" = --list-types ] && { echo text/plain; exit 0; }\n"
                                       "printf 'l1\\nl2\\nl3\\nl4\\nl5\\nl6\\nl7'\n");
  serve({textAnswer("an answer")});
  // WAYLAND_DISPLAY is put back only in this pane, so the chat chooses the Wayland programs.
  ChatPane& p = open({.addEnv = {"WAYLAND_DISPLAY=wayland-test"}});
  p.t().run({"set-option", "-g", "set-clipboard", "on"});
  p.line("hello there");
  p.see("an answer");
  dragOver("hello there");
  p.key("C-c");
  EXPECT_TRUE(Eventually([&] { return TempTree::exists(got); }, std::chrono::seconds(30)));
  EXPECT_EQ(TempTree::read(got), "hello there");
  // The copy went to wl-copy, so tmux received nothing.
  EXPECT_EQ(buffer(), "");
  p.key("C-v");
  // The seven lines read back from wl-paste fold like a typed paste.
  p.see("[Pasted text #1 · 7 lines]");
}

// WAYLAND_DISPLAY is set but no fake clipboard programs are written here, so both the image read
// and the text paste fail.
TEST_F(ChatInput, WithoutAClipboardProgramCtrlVReportsBothErrors) {
  serve({});
  ChatPane& p = open({.addEnv = {"WAYLAND_DISPLAY=wayland-test"}});
  p.key("C-v");
  // The notice wraps, and a wrapped row loses its trailing blank: compare without blanks.
  auto squeezed = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c != '\n' && c != ' ') out += c;
    }
    return out;
  };
  EXPECT_TRUE(p.t().waitFor([&](const std::string& s) {
    const std::string all = squeezed(s);
    return all.find(squeezed("· paste: read clipboard image: no clipboard tool found")) != std::string::npos &&
           all.find(squeezed("; text paste failed: no clipboard tool found")) != std::string::npos;
  })) << p.t().capture();
}

TEST_F(ChatInput, UnderXvfbACopyReachesTheXClipboardAndPastesBack) {
  // Skipped, not failed, on machines without the two X programs.
  if (!proc::LookPath("Xvfb") || !proc::LookPath("xclip")) GTEST_SKIP() << "Xvfb or xclip is not installed";
  // The display number lies in 200..899 and varies with the process id.
  const testsupport::XServer x(200 + ::getpid() % 700);
  const std::string display = x.display();
  // An empty display string means no X server came up.
  ASSERT_NE(display, "") << "no X server could be started";
  serve({textAnswer("an answer")});
  ChatPane& p = open({.addEnv = {"DISPLAY=" + display}});
  p.line("hello there");
  p.see("an answer");
  dragOver("hello there");
  p.key("C-c");
  // Reads the X clipboard selection with xclip, keeping only stdout; returns an empty string if
  // xclip cannot be started.
  auto clip = [&] {
    proc::Cmd c;
    c.Path = "xclip";
    c.Args = {"-selection", "clipboard", "-o"};
    // The environment holds only the display and a fixed PATH.
    c.Env = std::vector<std::string>{"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
    std::string out;
    if (!proc::Start(c)) return out;
    (void)c.Process->CopyOutput(base::Context::Background(), [&](proc::Stream s, std::string_view d) {
      if (s == proc::Stream::kStdout) out += d;
    });
    (void)c.Process->Wait(base::Context::Background());
    return out;
  };
  EXPECT_TRUE(Eventually([&] { return clip() == "hello there"; }, std::chrono::seconds(30))) << clip();
  // Pasted back, the text shows twice: in the bubble and in the input.
  p.key("C-v");
  // The first match is the bubble; a second one after it must be the pasted input.
  EXPECT_TRUE(p.t().waitFor([](const std::string& s) {
    const size_t first = s.find("hello there");
    return first != std::string::npos && s.find("hello there", first + 1) != std::string::npos;
  })) << p.t().capture();
  // The chat is closed here while the X server still runs, since the local x is destroyed at the
  // end of this body, before the fixture's pane.
  pane_.reset();
}

TEST_F(ChatInput, TheWheelScrollsThreeRowsAndAnEdgeDragScrollsToTheEnd) {
  serve({});
  ChatPane& p = open();
  // Sixty output lines are more than fit, so the output shows folded.
  p.line("!seq 60");
  p.see("more lines (click/Ctrl+B)");
  p.key("C-b");
  // "60" is already on screen in the command itself; the fold line going is the sign.
  p.gone("more lines (click/Ctrl+B)");
  // The first row showing a bare number, and the number minus its row.
  auto offset = [&] {
    const auto rows = style::SplitLines(p.t().capture());
    for (size_t i = 0; i < rows.size(); ++i) {
      // The row without its scroll bar.
      std::string t(base::TrimSpace(rows[i]));
      // Both the track and the thumb glyph of the scroll bar are stripped from the row's end.
      for (const std::string bar : {"│", "█"}) {
        if (t.ends_with(bar)) t = std::string(base::TrimSpace(t.substr(0, t.size() - bar.size())));
      }
      if (!t.empty() && std::all_of(t.begin(), t.end(), ::isdigit)) return std::stoi(t) - static_cast<int>(i);
    }
    return -1000;
  };
  // Waits until unfolded numbers are on screen, then takes the bottom position as reference.
  ASSERT_TRUE(Eventually([&] { return offset() > 0; }, std::chrono::seconds(30))) << p.t().capture();
  const int bottom = offset();
  // Code 64 is the wheel-up report, here over cell (10, 5) of the transcript.
  raw(mouseReport(64, 10, 5));
  EXPECT_TRUE(Eventually([&] { return offset() == bottom - 3; }, std::chrono::seconds(30))) << p.t().capture();
  // Two more wheel reports scroll six more rows, nine in all from the bottom.
  raw(mouseReport(64, 10, 5) + mouseReport(64, 10, 5));
  EXPECT_TRUE(Eventually([&] { return offset() == bottom - 9; }, std::chrono::seconds(30))) << p.t().capture();
  // Held on the transcript's last row (the one above the input box's rule), the drag
  // scrolls back to the end and stops there.
  const auto rows = style::SplitLines(p.t().capture());
  // The input box's rule is the first row starting with horizontal box-drawing lines.
  const auto rule = std::find_if(rows.begin(), rows.end(), [](const std::string& r) { return r.starts_with("────"); });
  ASSERT_NE(rule, rows.end()) << p.t().capture();
  // The transcript's last row is the one directly above that rule.
  const int lastRow = static_cast<int>(rule - rows.begin()) - 1;
  // A left press on row 3, then motion with the button held onto the transcript's last row, where
  // the drag is held.
  raw(mouseReport(0, 4, 3) + mouseReport(32, 4, lastRow));
  EXPECT_TRUE(Eventually([&] { return offset() == bottom; }, std::chrono::seconds(30))) << p.t().capture();
  raw(mouseReport(0, 4, lastRow, false));
  // Checked right after the release: the view stayed at the end.
  EXPECT_EQ(offset(), bottom);
}

TEST_F(ChatInput, AClickOnTheFoldLineUnfoldsTheShellOutput) {
  serve({});
  ChatPane& p = open();
  p.line("!seq 15");
  // Fifteen lines with five hidden means ten show above the fold line.
  p.see("… 5 more lines (click/Ctrl+B)");
  const Spot s = findOnScreen(p.t().capture(), "more lines (click/Ctrl+B)");
  ASSERT_GE(s.row, 0);
  // A plain click, press and release on the same cell of the fold line.
  raw(mouseReport(0, s.col, s.row) + mouseReport(0, s.col, s.row, false));
  p.gone("more lines (click/Ctrl+B)");
  p.see("15");
  // Ctrl+B folds the output again, bringing the same fold line back.
  p.key("C-b");
  p.see("… 5 more lines (click/Ctrl+B)");
}

// Builds the ask tool's arguments by wrapping the given question objects in a "questions" array.
std::string askCall(const std::string& questions) {
  return R"({"questions":[)" + questions + "]}";
}

TEST_F(ChatInput, TheChooserAnswersOneQuestionWithADigit) {
  serve({ChatTurn()
             .ToolCall("call_1", "ask",
                       askCall(R"({"header":"Lib","question":"Which library?","options":[{"label":"fmt"},)"
                               R"({"label":"iostream"},{"label":"printf"}]})"))
             .Response(),
         textAnswer("done")});
  ChatPane& p = open();
  p.line("pick one");
  p.see("? Which library?");
  // The three given options are numbered 1 to 3, followed by two extra rows, 4 and 5.
  for (const char* row : {"1. fmt", "2. iostream", "3. printf", "4. Type something else", "5. None — just chat"}) {
    p.see(row);
  }
  // A digit picks its option and answers at once, with no Enter.
  p.key("2");
  const auto bodies = server_->WaitForBodies(2);
  ASSERT_EQ(bodies.size(), 2u);
  // The body is JSON, so the answer's newline appears escaped as "\n" in the raw text.
  EXPECT_NE(bodies[1].find("The user answered:\\n- Lib: iostream"), std::string::npos) << bodies[1];
  p.see("done");
}

TEST_F(ChatInput, TheChooserWalksTwoQuestionsAndSubmit) {
  serve({ChatTurn()
             .ToolCall("call_1", "ask",
                       askCall(R"({"header":"Lang","question":"Which language?","options":[{"label":"C"},)"
                               R"({"label":"Go"}]},{"header":"Build","question":"Which build?",)"
                               R"("options":[{"label":"make"},{"label":"ninja"}]})"))
             .Response(),
         textAnswer("done")});
  ChatPane& p = open();
  p.line("pick two");
  p.see("? Which language?");
  // With two questions, each digit answers one and moves on; after the last comes a Submit row
  // that Enter confirms.
  p.key("2");
  p.see("? Which build?");
  p.key("1");
  p.see("Submit");
  p.key("Enter");
  const auto bodies = server_->WaitForBodies(2);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("- Lang: Go\\n- Build: make"), std::string::npos) << bodies[1];
}

TEST_F(ChatInput, TheModeKeys) {
  // The file the scripted bash call creates; it exists only if the call ran.
  const std::string made = runner_.Project() + "/yolo.txt";
  // Three answers: the planning turn, a bash tool call, and the text after the tool result.
  serve({textAnswer("planned"), ChatTurn().ToolCall("call_1", "bash", R"({"command":"echo y > yolo.txt"})").Response(),
         textAnswer("wrote it")});
  // A project MCP server, used below to check that saving the user config does not copy it there.
  runner_.Tree().write("project/.mcp.json", R"({"mcpServers":{"projsrv":{"command":"true"}}})");
  ChatPane& p = open();
  // BTab is tmux's name for Shift+Tab; the first press switches to Plan.
  p.key("BTab");
  p.see("Plan");
  p.line("think first");
  // The user's bubble carries the [plan] tag while the mode is on.
  p.see("› [plan] think first");
  p.see("planned");
  // The plan waits for approval; "n" keeps planning and ends the turn.
  p.see("Plan ready above");
  p.key("n");
  p.gone("Plan ready above");
  // A second Shift+Tab moves on to Auto, shown in the status row.
  p.key("BTab");
  p.see("   Auto  · ");
  p.key("C-y");
  p.see("YOLO on — approval-gated tool calls run without asking (Ctrl+Y switches back)");
  p.line("write it");
  p.see("wrote it");
  EXPECT_TRUE(TempTree::exists(made));
  // Under YOLO the bash call ran with no approval banner.
  EXPECT_EQ(p.t().capture().find("Permission required"), std::string::npos);
  // Pressed while the turn still winds down, Ctrl+O switches without a notice.
  ASSERT_TRUE(p.idle());
  p.key("C-o");
  p.see("  · verbose on — thinking text will be shown");
  // Ctrl+O writes its setting to the user config file under the test's home.
  const std::string saved = TempTree::read(runner_.Tree().path("home/.config/tarnwick/config.toml"));
  EXPECT_NE(saved.find("show_reasoning = true"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("projsrv"), std::string::npos) << saved;
}

TEST_F(ChatInput, ClearDropsTheLogAndNewKeepsTheTranscript) {
  serve({textAnswer("answer one"), textAnswer("answer two"), textAnswer("answer three")});
  ChatPane& p = open();
  p.line("first");
  p.see("answer one");
  // The first exchange leaves exactly one session log.
  ASSERT_TRUE(Eventually([&] { return sessionLogs().size() == 1; }, std::chrono::seconds(30)));
  const std::string old = sessionLogs()[0];
  p.line("/clear");
  // /clear asks for confirmation; "y" gives it.
  p.key("y");
  p.see("  · current context cleared");
  p.gone("answer one");
  p.see(testsupport::kChatTip);
  // After the clear the old log is removed.
  EXPECT_TRUE(Eventually([&] { return sessionLogs().empty(); }, std::chrono::seconds(30))) << old;

  p.line("second");
  p.see("answer two");
  ASSERT_TRUE(Eventually([&] { return sessionLogs().size() == 1; }, std::chrono::seconds(30)));
  const std::string kept = sessionLogs()[0];
  p.line("/new");
  p.see("  · new session started — previous transcript saved");
  const std::string screen = p.t().capture();
  const size_t before = screen.find("answer two");
  // rfind takes the banner printed by /new, the last one on screen.
  const size_t banner = screen.rfind(testsupport::kChatTip);
  ASSERT_NE(before, std::string::npos) << screen;
  ASSERT_NE(banner, std::string::npos) << screen;
  // The earlier answer still shows above the new banner, so /new kept the visible transcript.
  EXPECT_LT(before, banner);
  p.line("third");
  p.see("answer three");
  EXPECT_TRUE(Eventually([&] { return sessionLogs().size() == 2; }, std::chrono::seconds(30)));
  const auto now = sessionLogs();
  // Two logs now exist, and the one from before /new is among them.
  EXPECT_NE(std::find(now.begin(), now.end(), kept), now.end());
}

TEST_F(ChatInput, HelpListsTheBuiltInCommandsInOrder) {
  serve({});
  // A 50-row pane so the whole listing fits on one capture.
  ChatPane& p = open({.height = 50});
  p.line("/help");
  // "/auto-plan" sits near the listing's end, so seeing it means the listing has been drawn.
  p.see("/auto-plan");
  const std::string screen = p.t().capture();
  size_t at = screen.find("commands");
  ASSERT_NE(at, std::string::npos) << screen;
  // The search starts after "commands" and then after "built-in", so names shown earlier on screen
  // do not count.
  at = screen.find("built-in", at);
  ASSERT_NE(at, std::string::npos) << screen;
  for (const char* c : {"/compact", "/new", "/clear", "/rewind", "/tree", "/branch", "/switch", "/todo", "/model",
                        "/provider", "/mcp", "/skills", "/hooks", "/memory", "/output-style", "/sandbox",
                        "/verbose", "/language", "/auto-plan", "/help"}) {
    // The trailing space keeps a name from matching as the start of a longer word.
    const size_t next = screen.find(std::string(c) + " ", at);
    ASSERT_NE(next, std::string::npos) << c << "\n" << screen;
    // Searching on from just past the last match makes each name have to follow the previous one.
    at = next + 1;
  }
}

}  // namespace
}  // namespace tarnwick::cli
