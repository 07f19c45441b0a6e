/*
 * Drives the chat model through tool events from the ChatEvents fixture (dispatch, progress,
 * result) and checks the transcript slot each tool owns. While a tool runs silently its slot shows
 * a spinner with elapsed seconds. Once output streams, the slot shows the last eight complete
 * lines plus any partial one. On an ordinary result the slot collapses to a line count. Shell
 * tools (ids such as shell-1) instead keep their first ten lines, and toggleShellOutput expands
 * and folds them. In native mode, blocks go to pendingCommit only when a tool ends and again at
 * each toggle. Terminal escapes are stripped before they are counted or shown.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "chat_events.h"
#include "cli/chat/stream.h"
#include "support/term_emulator.h"
#include "tui/renderer.h"

namespace tarnwick::cli {
namespace {

using event::Kind;
using namespace std::chrono_literals;
using chattest::ChatEvents;
using chattest::numberedLines;

class ToolOutput : public ChatEvents {};
// The parameter is the native flag passed to start.
class ToolOutputModes : public ChatEvents, public ::testing::WithParamInterface<bool> {};

// The connector block of lines, as the transcript shows it with colour off.
std::string block(const std::vector<std::string>& lines) {
  std::string s;
  // The first line gets the "  ⎿  " connector and the rest a five-space indent; block({"a","b"})
  // gives "  ⎿  a\n     b", and an empty vector gives "".
  for (size_t i = 0; i < lines.size(); ++i) s += (i ? "\n     " : "  ⎿  ") + lines[i];
  return s;
}

// The range is inclusive: numbered(13, 20) yields line13 to line20, eight entries, matching the
// tail the slots keep of numberedLines output.
std::vector<std::string> numbered(int from, int to, const std::string& stem = "line") {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(stem + std::to_string(i));
  return v;
}

// The vector is taken by value, so the caller's copy is left unchanged.
std::vector<std::string> plus(std::vector<std::string> v, const std::string& tail) {
  v.push_back(tail);
  return v;
}

TEST(ToolSpinner, TenFramesInOrder) {
  const std::string joined = [] {
    std::string s;
    for (auto f : toolSpinnerFrames()) s += f;
    return s;
  }();
  EXPECT_EQ(joined, "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏");
}

TEST_F(ToolOutput, ASilentToolStepsItsRunningLineThenEmptiesItsSlot) {
  auto& m = start(false);
  // The 50 seconds pass before dispatch, so the running line starts at 0s: elapsed time counts
  // from dispatch.
  clock->Advance(50s);
  dispatch("t1");
  ASSERT_EQ(m.transcript.size(), 2u);
  EXPECT_EQ(slot(0), "  ● Bash(make)");
  EXPECT_EQ(slot(1), "  ⎿  ⠋ working · 0s");
  clock->Advance(1s);
  m.tickToolRunning();
  EXPECT_EQ(slot(1), "  ⎿  ⠙ working · 1s");
  // 1s plus 1900ms is 2.9s, shown as 2s, so the seconds are cut rather than rounded.
  clock->Advance(1900ms);
  m.tickToolRunning();
  EXPECT_EQ(slot(1), "  ⎿  ⠹ working · 2s");
  i18n::setLanguage("zh");
  // No time passes before this tick, yet the frame moves from ⠹ to ⠸: every tick steps the spinner
  // one frame, and the language switch shows from the next redraw.
  m.tickToolRunning();
  EXPECT_EQ(slot(1), "  ⎿  ⠸ 运行中 · 2 秒");
  result("t1", "");
  // An empty result leaves the slot blank and detaches the stream, so later dispatches take new
  // slots.
  EXPECT_EQ(slot(1), "");
  EXPECT_EQ(m.toolStreamIdx, -1);
  EXPECT_TRUE(m.toolStreamID.empty());

  dispatch("t2");
  result("t2", numberedLines(12));
  EXPECT_EQ(last(), "  ⎿  12 lines");
}

TEST_F(ToolOutput, APartialLineIsShownThenCountedOnceComplete) {
  auto& m = start(false);
  dispatch("t1");
  progress("t1", "first\nsec");
  EXPECT_EQ(last(), block({"first", "sec"}));
  // "sec" is drawn but not counted, because only lines ending in a newline add to toolLineCount.
  EXPECT_EQ(m.toolLineCount, 1);
  clock->Advance(3s);
  m.tickToolRunning();  // output has begun: the spinner stops
  EXPECT_EQ(last(), block({"first", "sec"}));
  progress("t1", "ond\n");
  EXPECT_EQ(last(), block({"first", "second"}));
  EXPECT_EQ(m.toolLineCount, 2);
  EXPECT_TRUE(m.toolPartial.empty());
  // Each \r\n ends a line with its \r dropped, giving two more counted lines.
  progress("t1", "win\r\ndows\r\n");
  EXPECT_EQ(last(), block({"first", "second", "win", "dows"}));
  EXPECT_EQ(last().find('\r'), std::string::npos);
  result("t1", "");
  EXPECT_EQ(last(), "  ⎿  4 lines");
}

// A line without an end arriving in many chunks is held to a bound and still counted once.
TEST_F(ToolOutput, AnEndlessLineIsBoundedAndCountedOnceItEnds) {
  auto& m = start(false);
  dispatch("t1");
  const std::string chunk(64 << 10, 'x');
  // 64 chunks of 64 KiB make 4 MiB without a newline; the partial line is held to at most 1 MiB,
  // and nothing is counted until a line end arrives.
  for (int i = 0; i < 64; ++i) progress("t1", chunk);  // 4 MiB without a line end
  EXPECT_LE(m.toolPartial.size(), size_t{1} << 20);
  EXPECT_EQ(m.toolLineCount, 0);
  progress("t1", "\nnext\n");
  // The first newline completes the long line and the second completes "next", so the count
  // reaches 2.
  EXPECT_EQ(m.toolLineCount, 2);
  EXPECT_TRUE(m.toolPartial.empty());
  EXPECT_NE(last().find("next"), std::string::npos);
}

TEST_F(ToolOutput, TwentyLinesShowTheLastEight) {
  auto& m = start(false);
  dispatch("t1");
  progress("t1", numberedLines(20));
  EXPECT_EQ(last(), block(numbered(13, 20)));
  progress("t1", "partial");
  // The partial line is shown below the eight complete ones but does not raise the count above 20.
  EXPECT_EQ(last(), block(plus(numbered(13, 20), "partial")));  // 9 lines
  EXPECT_EQ(m.toolLineCount, 20);
  // The result carries 30 lines against 20 streamed, and the summary uses the larger count.
  result("t1", numberedLines(30));
  EXPECT_EQ(last(), "  ⎿  30 lines");  // the final output's count when it is larger
}

TEST_F(ToolOutput, StreamsReattachToTheirRecordedSlots) {
  auto& m = start(false);
  dispatch("a");
  dispatch("b");  // closes a's empty stream; its blank slot serves as the spacer
  // a's card sits at 0 and its slot at 1; b's card and slot sit at 2 and 3.
  const int slotA = 1, slotB = 3;
  ASSERT_EQ(m.transcript.size(), 4u);
  EXPECT_EQ(slot(slotA), "");
  EXPECT_EQ(slot(slotB), "  ⎿  ⠋ working · 0s");
  progress("a", "a1\na2\n");
  EXPECT_EQ(slot(slotA), block({"a1", "a2"}));
  progress("b", "b1\n");
  EXPECT_EQ(slot(slotB), block({"b1"}));
  EXPECT_EQ(slot(slotA), block({"a1", "a2"}));  // left as last drawn
  progress("a", "a3\n");
  // After a's stream was closed by b's dispatch, new output on a replaces the tail drawn before
  // instead of adding to it, and a's summary later counts only that one line.
  EXPECT_EQ(slot(slotA), block({"a3"}));  // the shown tail restarts
  result("b", "");
  EXPECT_EQ(slot(slotB), "  ⎿  1 lines");
  result("a", "");
  EXPECT_EQ(slot(slotA), "  ⎿  1 lines");
  EXPECT_EQ(m.transcript.size(), 4u);
}

TEST_F(ToolOutput, ShellOutputFoldsToTenAndCtrlBTogglesIt) {
  auto& m = start(false);
  dispatch("shell-1");
  progress("shell-1", numberedLines(25));
  result("shell-1", numberedLines(25));
  // 25 lines fold to the first ten plus a note for the other 15.
  const std::string folded = block(plus(numbered(1, 10), "… 15 more lines (click/Ctrl+B)"));
  EXPECT_EQ(last(), folded);
  const size_t slots = m.transcript.size();
  m.toggleShellOutput();
  EXPECT_EQ(last(), block(numbered(1, 25)));
  m.toggleShellOutput();
  EXPECT_EQ(last(), folded);
  EXPECT_EQ(m.transcript.size(), slots);
  // In viewport mode, toggling rewrites slots in place: neither the transcript nor pendingCommit
  // gains an entry.
  EXPECT_EQ(m.pendingCommit.size(), slots);  // nothing printed again in the viewport
}

TEST_F(ToolOutput, ExpansionStopsAtTwoHundredLines) {
  start(false);
  dispatch("shell-big");
  progress("shell-big", numberedLines(350));
  result("shell-big", "");
  EXPECT_EQ(last(), block(plus(numbered(1, 10), "… 340 more lines (click/Ctrl+B)")));
  model->toggleShellOutput();
  // Expansion stops at 200 lines, and the remaining 150 are noted without the click hint.
  EXPECT_EQ(last(), block(plus(numbered(1, 200), "… 150 more lines")));
}

TEST_F(ToolOutput, NarrowTerminalCutsCollapsedLinesToWidthAndExpandedOnesToEighty) {
  // The connector takes five of the 12 columns, leaving seven x's per line while streaming and
  // while folded.
  start(false, 13);  // 12 columns of transcript beside the scrollbar
  const std::string longLine(100, 'x');
  std::string out;
  for (int i = 0; i < 12; ++i) out += longLine + "\n";
  dispatch("shell-n");
  progress("shell-n", out);
  EXPECT_EQ(last(), block(std::vector<std::string>(8, std::string(7, 'x'))));
  result("shell-n", "");
  EXPECT_EQ(last(), block(plus(std::vector<std::string>(10, std::string(7, 'x')),
                               "… 2 more lines (click/Ctrl+B)")));
  model->toggleShellOutput();
  // Expanded lines are cut to 80 columns whatever the terminal width, and folding again keeps that
  // 80-column cut.
  EXPECT_EQ(last(), block(std::vector<std::string>(12, std::string(80, 'x'))));
  model->toggleShellOutput();
  EXPECT_EQ(last(), block(plus(std::vector<std::string>(10, std::string(80, 'x')),
                               "… 2 more lines (click/Ctrl+B)")));
}

TEST_F(ToolOutput, NativeModePrintsOneBlockAtTheEndAndAgainAtEachToggle) {
  auto& m = start(true);
  dispatch("shell-1");
  clock->Advance(2s);
  m.tickToolRunning();
  progress("shell-1", numberedLines(25));
  // While the shell tool runs, neither spinner ticks nor output add to pendingCommit; only the
  // card line is there.
  EXPECT_EQ(m.pendingCommit, std::vector<std::string>{"  ● Bash(make)"});  // nothing while it runs
  result("shell-1", numberedLines(25));
  ASSERT_EQ(m.pendingCommit.size(), 2u);
  // The block committed at the end names only Ctrl+B in its note.
  EXPECT_EQ(m.pendingCommit[1], block(plus(numbered(1, 10), "… 15 more lines (Ctrl+B)")));
  m.toggleShellOutput();
  ASSERT_EQ(m.pendingCommit.size(), 3u);
  EXPECT_EQ(m.pendingCommit[2], block(numbered(1, 25)));
  m.toggleShellOutput();
  ASSERT_EQ(m.pendingCommit.size(), 4u);
  // Each toggle appends a whole new block rather than rewriting one; this refolded block carries
  // the click/Ctrl+B note.
  EXPECT_EQ(m.pendingCommit[3], block(plus(numbered(1, 10), "… 15 more lines (click/Ctrl+B)")));

  dispatch("t2");
  progress("t2", "one\ntwo");
  result("t2", "");
  // The unfinished "two" still counts once the result arrives, giving 2 lines.
  EXPECT_EQ(m.pendingCommit.back(), "  ⎿  2 lines");
}

TEST_F(ToolOutput, CtrlBOnAToolThatIsNotAShellLineDoesNothing) {
  auto& m = start(false);
  dispatch("shell-1");
  progress("shell-1", numberedLines(12));
  result("shell-1", "");
  dispatch("t2");
  progress("t2", numberedLines(12));
  result("t2", "");
  const auto before = m.transcript;
  // The toggle acts only on the latest block. Because that block belongs to t2, which is not a
  // shell tool, nothing changes and shell-1 stays folded.
  m.toggleShellOutput();  // the latest block is t2's
  EXPECT_EQ(m.transcript, before);
  EXPECT_FALSE(m.shellExpanded["shell-1"]);
}

// An escape that would copy to the clipboard or erase the screen, whole or split between
// two chunks, never reaches a slot, and counts no columns when lines are cut.
TEST_F(ToolOutput, EscapesInOutputAreNeitherCountedNorShown) {
  // Each case feeds its chunks in order and lists the lines that must show. The erase cases show
  // "xabcdef" because seven columns remain and the removed escape takes none of them. "only
  // escapes" still counts an empty first line.
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> shown;
  } cases[] = {
      {"clipboard whole",
       {"a\x1b]52;c;aGk=\x07"
        "b\n"},
       {"ab"}},
      {"clipboard split",
       {"a\x1b]52;c;",
        "aGk=\x07"
        "b\n"},
       {"ab"}},
      {"clipboard split after ESC",
       {"a\x1b",
        "]52;c;aGk=\x07"
        "b\n"},
       {"ab"}},
      {"erase whole", {"x\x1b[2Jabcdefghij\n"}, {"xabcdef"}},
      {"erase split", {"x\x1b", "[2Jabcdefghij\n"}, {"xabcdef"}},
      {"erase split in its parameters", {"x\x1b[2", "Jabcdefghij\n"}, {"xabcdef"}},
      {"only escapes", {"\x1b[2J\x1b]0;title\x07\nz\n"}, {"", "z"}},
  };
  for (const auto& c : cases) {
    for (const bool native : {false, true}) {
      for (const std::string id : {"t", "shell-t"}) {
        // Viewport mode gives one column to the scrollbar, so 13 there and 12 in native mode both
        // leave 12 transcript columns.
        auto& m = start(native, native ? 12 : 13);  // 12 columns of transcript either way
        dispatch(id);
        for (const auto& chunk : c.chunks) {
          progress(id, chunk);
          for (const auto& s : m.transcript) EXPECT_EQ(s.find('\x1b'), std::string::npos) << c.name;
          for (const auto& s : m.wrappedLines)
            EXPECT_EQ(s.find('\x1b'), std::string::npos) << c.name;
        }
        // Native mode draws nothing into the slot while a tool runs, so the streamed block is only
        // checked in viewport mode.
        if (!native) {
          EXPECT_EQ(last(), block(c.shown)) << c.name << " " << id;
        }
        EXPECT_EQ(m.toolLineCount, static_cast<int>(c.shown.size())) << c.name;
        result(id, "");
        // An ordinary tool collapses to its count, so the fold and toggle checks apply only to the
        // shell id.
        if (id == "t") {
          EXPECT_EQ(last(), "  ⎿  " + std::to_string(c.shown.size()) + " lines") << c.name;
          continue;
        }
        EXPECT_EQ(last(), block(c.shown)) << c.name;
        m.toggleShellOutput();  // expanded: cut to 80, still without the escape
        for (const auto& s : m.pendingCommit)
          EXPECT_EQ(s.find('\x1b'), std::string::npos) << c.name;
        EXPECT_EQ(last().find('\x1b'), std::string::npos) << c.name;
        EXPECT_EQ(last().find("2J"), std::string::npos) << c.name;
        EXPECT_EQ(last().find("52;"), std::string::npos) << c.name;
      }
    }
  }
}

TEST_F(ToolOutput, EscapesSplitAcrossChunksNeverReachTheTerminal) {
  auto& m = start(false, 20);
  dispatch("shell-e");
  // The chunks split a clipboard escape, a screen erase inside its parameters, and a lone ESC
  // before a cursor move, each across chunk boundaries.
  for (const char* chunk : {"x\x1b]52;c;aGk=", "\x07中文中文中\n\x1b[2", "J\x1b", "[Hy\n"}) {
    progress("shell-e", chunk);
  }
  // The transcript is rendered through a real Renderer into a 20×24 emulator. Any escape that
  // slipped through would erase the screen or move the cursor and shift the rows checked below.
  testsupport::TermEmulator term(20, 24);
  tui::Renderer r([&](std::string_view b) { term.Feed(b); });
  r.Resize(20, 24);
  r.Start();
  tui::Frame f;
  f.content = m.renderTranscript();
  f.altScreen = true;
  r.Render(f);
  // The card stays on top: no erase, no cursor move; the wide text keeps its columns.
  EXPECT_EQ(term.Row(0), "  ● Bash(make)");
  // x plus five double-width characters is 11 columns, and with the connector that makes 16, so
  // the line fits in 20 uncut.
  EXPECT_EQ(term.Row(1), "  ⎿  x中文中文中");
  EXPECT_EQ(term.Row(2), "     y");
  EXPECT_EQ(term.Row(3), "");
  EXPECT_EQ(m.toolLineCount, 2);
}

TEST_P(ToolOutputModes, ADiffDispatchAndTodoWriteGetNoRunningLine) {
  const bool native = GetParam();
  auto& m = start(native);
  event::Event e = chattest::toolEvent(Kind::kToolDispatch, "w1", {}, "write_file");
  e.Tool.Args = R"({"path":"a.txt"})";
  e.Tool.Diff = "@@ -0,0 +1,1 @@\n+hello\n";
  e.Tool.Added = 1;
  feed(e);
  ASSERT_FALSE(m.transcript.empty());
  EXPECT_EQ(slot(0).rfind("  ● Write(a.txt)", 0), 0u) << slot(0);
  // A diff dispatch draws its Write card without opening a running stream.
  EXPECT_EQ(m.toolStreamID, "");
  const size_t n = m.transcript.size();
  dispatch("todo", "todo_write");
  EXPECT_EQ(m.transcript.size(), n);
  event::Event r = chattest::toolEvent(Kind::kToolResult, "todo", "ok", "todo_write");
  r.Tool.Args = R"({"todos":[]})";
  feed(r);
  EXPECT_EQ(m.todoArgs, R"({"todos":[]})");
  EXPECT_EQ(m.transcript.size(), n);
}

TEST_P(ToolOutputModes, AToolErrorClosesTheStreamAndDrawsItsLine) {
  const bool native = GetParam();
  auto& m = start(native);
  dispatch("t1");
  progress("t1", "out\n");
  event::Event r = chattest::toolEvent(Kind::kToolResult, "t1", "out\n");
  r.Tool.Err = "exit status 2";
  feed(r);
  // The error line comes after the slot, which keeps the count of the output streamed before the
  // error.
  EXPECT_EQ(last(), "  ● Bash ⊘ exit status 2");
  EXPECT_EQ(m.transcript[m.transcript.size() - 2], "  ⎿  1 lines");
  EXPECT_EQ(m.toolStreamIdx, -1);
}

// The name generator gives the instances Native and Viewport suffixes instead of numbers.
INSTANTIATE_TEST_SUITE_P(BothModes, ToolOutputModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Native" : "Viewport"; });

}  // namespace
}  // namespace tarnwick::cli
