// The transcript view: scrollbar, selection highlighting and copying, the wrap cache.
#include "cli/chat/transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "style/style.h"
#include "support/term_emulator.h"
#include "tui/frame.h"
#include "tui/msg.h"
#include "tui/renderer.h"

namespace tarnwick::cli {
namespace {

using testsupport::TermEmulator;

// Colour off: the scrollbar is plain "█" and "│", the selection plain reverse video.
class TranscriptView : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    refreshCLIStyles();
  }
};

// The model showing lines in a window of w columns and h rows at offset.
void showLines(chatTUI& m, std::vector<std::string> lines, int w, int h, int offset) {
  m.wrappedLines = std::move(lines);
  m.viewport.SetWidth(w);
  m.viewport.SetHeight(h);
  m.viewport.SetLinesRef(&m.wrappedLines);
  m.viewport.SetYOffset(offset);
}

std::vector<std::string> paddedLines(int n, int w) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(style::PadRight("l" + std::to_string(i), w));
  return out;
}

// text drawn by the runtime's renderer on a fresh terminal of w x h.
TermEmulator draw(const std::string& text, int w, int h) {
  TermEmulator term(w, h);
  tui::Renderer r([&](std::string_view b) { term.Feed(b); });
  r.Resize(w, h);
  r.Start();
  tui::Frame f;
  f.content = text;
  f.altScreen = true;
  r.Render(f);
  return term;
}

TEST_F(TranscriptView, ScrollbarThumbFollowsTheOffset) {
  struct Case {
    int total, height, offset;
    std::string rows;  // the scrollbar column, one character per row ('#' thumb, '|' track)
  };
  const std::vector<Case> cases = {
      {100, 20, 0, "####||||||||||||||||"},
      {100, 20, 40, "||||||||####||||||||"},
      {100, 20, 80, "||||||||||||||||####"},
      {3000, 20, 0, "#|||||||||||||||||||"},
      {3000, 20, 2980, "|||||||||||||||||||#"},
      {20, 20, 0, "                    "},
      {5, 8, 0, "        "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << " lines in " << c.height << " at " << c.offset);
    chatTUI m;
    showLines(m, paddedLines(c.total, 6), 6, c.height, c.offset);
    const std::string out = m.renderTranscript();
    ASSERT_EQ(style::SplitLines(out).size(), static_cast<size_t>(c.height));
    TermEmulator term = draw(out, 8, c.height);
    std::string column;
    for (int y = 0; y < c.height; ++y) {
      const std::string& cell = term.At(6, y).text;
      column += cell == "█" ? '#' : cell == "│" ? '|' : cell == " " ? ' ' : '?';
      const int line = c.offset + y;
      std::string text;
      for (int x = 0; x < 6; ++x) text += term.At(x, y).text;
      EXPECT_EQ(text,
                line < c.total ? std::string(m.wrappedLines[static_cast<size_t>(line)]) : std::string(6, ' '));
    }
    EXPECT_EQ(column, c.rows);
  }
  EXPECT_EQ(scrollbarThumb(100, 20, 40), (std::pair{8, 4}));
  EXPECT_EQ(scrollbarThumb(3000, 20, 0), (std::pair{0, 1}));
  EXPECT_EQ(scrollbarThumb(20, 20, 0), (std::pair{0, 0}));
}

TEST_F(TranscriptView, SelectionHighlightsAndCopiesTheSameRangeEitherWay) {
  // Three padded lines, the middle one coloured; the window is 10 columns wide.
  const std::vector<std::string> lines = {"alpha beta", "\x1b[31mgamma\x1b[0m     ", "delta     "};
  struct Case {
    const char* name;
    selPos anchor, head;
    std::vector<std::string> marked;  // per row, 'x' where the cell is in reverse video
    std::string copied;
  };
  const std::vector<Case> cases = {
      {"downwards", {0, 6}, {2, 3}, {"      xxxx", "xxxxxxxxxx", "xxx       "}, "beta\ngamma\ndel"},
      {"upwards", {2, 3}, {0, 6}, {"      xxxx", "xxxxxxxxxx", "xxx       "}, "beta\ngamma\ndel"},
      {"a click", {1, 2}, {1, 2}, {"          ", "          ", "          "}, ""},
      {"end past the width", {1, 3}, {1, 40}, {"          ", "   xxxxxxx", "          "}, "ma"},
      {"past the last line", {2, 0}, {9, 4}, {"          ", "          ", "xxxxxxxxxx"}, "delta"},
      {"padding only", {1, 6}, {1, 10}, {"          ", "      xxxx", "          "}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chatTUI m;
    showLines(m, lines, 10, 3, 0);
    m.sel = selection{true, c.anchor, c.head};
    EXPECT_EQ(m.selectedText(), c.copied);
    TermEmulator term = draw(m.renderTranscript(), 11, 3);
    for (int y = 0; y < 3; ++y) {
      std::string marks;
      for (int x = 0; x < 10; ++x) marks += term.At(x, y).attr.find('7') != std::string::npos ? 'x' : ' ';
      EXPECT_EQ(marks, c.marked[static_cast<size_t>(y)]) << "row " << y;
      EXPECT_EQ(term.At(10, y).attr, "") << "the scrollbar cell of row " << y;
    }
    // Outside the selection the coloured line keeps its colour.
    if (c.marked[1][0] == ' ') {
      EXPECT_NE(term.At(0, 1).attr, "");
    }
  }
  chatTUI idle;
  showLines(idle, lines, 10, 3, 0);
  idle.sel = selection{false, {0, 0}, {2, 5}};
  EXPECT_EQ(idle.selectedText(), "");
}

TEST_F(TranscriptView, WrapWidthOfZeroOrLessLeavesTheTextAlone) {
  const std::string text = "a long line\twith a tab and \x1b[1mbold\x1b[0m\nsecond";
  EXPECT_EQ(wrapTranscript(text, 0), text);
  EXPECT_EQ(wrapTranscript(text, -3), text);
  EXPECT_EQ(wrapTranscript("abc def", 4), "abc \ndef ");
}

// The model laid out at w x h columns and rows; the start banner counts as drawn, so the
// transcript holds only what a test commits.
void resize(chatTUI& m, int w, int h) {
  m.started = true;
  m.Update(tui::Msg(tui::WindowSizeMsg{w, h}));
}

std::vector<std::string> joinedWrap(const std::vector<std::string>& slots, int w) {
  std::string joined;
  for (size_t i = 0; i < slots.size(); ++i) joined += (i ? "\n" : "") + slots[i];
  return style::SplitLines(wrapTranscript(joined, w));
}

TEST_F(TranscriptView, WrapCacheEqualsWrappingTheWholeTranscript) {
  chatTUI m;
  resize(m, 25, 10);
  m.commitLine("\x1b[1;38;5;167mheading that is long enough to wrap twice over\x1b[0m");
  m.commitLine("");
  m.commitLine("first\n\x1b[32mgreen\tcolumns 你好世界 and words\x1b[0m\n\nlast");
  m.commitLine("averyveryveryverylongwordwithoutanyblanksatall");
  resize(m, 25, 10);
  EXPECT_EQ(m.wrappedLines, joinedWrap(m.transcript, 24));
  EXPECT_EQ(&m.viewport.Lines(), &m.wrappedLines) << "the viewport shows the cache, not a copy";

  // A replaced slot growing and shrinking, an appended one, in one step and in several.
  m.replaceSlot(1, "\x1b[44mnow three\nlines in a\nslot\x1b[0m");
  m.commitLine("\x1b[3mappended\x1b[0m");
  resize(m, 25, 10);
  EXPECT_EQ(m.wrappedLines, joinedWrap(m.transcript, 24));
  m.replaceSlot(2, "short");
  m.replaceSlot(0, "\x1b[35mmuch longer heading than before, spanning several rows of text\x1b[0m");
  m.replaceSlot(2, "shorter");
  resize(m, 25, 10);
  EXPECT_EQ(m.wrappedLines, joinedWrap(m.transcript, 24));
  EXPECT_FALSE(m.transcriptDirty);
  resize(m, 13, 10);
  EXPECT_EQ(m.wrappedLines, joinedWrap(m.transcript, 12));
  // A bare dirty flag (the slot is unknown) re-wraps everything.
  m.transcript[3] = "changed behind the cache's back";
  m.transcriptDirty = true;
  resize(m, 13, 10);
  EXPECT_EQ(m.wrappedLines, joinedWrap(m.transcript, 12));
}

// The laid-out window, drawn directly, equals the same lines measured and joined as blocks.
TEST_F(TranscriptView, LaidOutLinesDrawLikeMeasuredLines) {
  for (int w : {2, 3, 8, 13}) {
    SCOPED_TRACE(w);
    colorEnabled = true;
    refreshCLIStyles();
    chatTUI m;
    const int below = m.bottomRows();
    resize(m, w + 1, 6 + below);
    m.commitLine("你好世界 \x1b[31mred 你好\x1b[0m words\tand tabs");
    m.commitLine("");
    m.commitLine("\x1b[1mbold\x1b[0m 你");
    resize(m, w + 1, 6 + below);
    m.sel = selection{true, {1, 1}, {3, 2}};
    chatTUI copy;
    showLines(copy, m.wrappedLines, m.viewport.Width(), m.viewport.Height(), m.viewport.YOffset());
    copy.sel = m.sel;
    EXPECT_EQ(m.renderTranscript(), copy.renderTranscript());
  }
}

TEST_F(TranscriptView, StyleLeftOpenInASlotStaysInThatSlot) {
  chatTUI m;
  resize(m, 11, 40);                  // the bottom block is measured at a height it fits in
  const int below = m.bottomRows();  // the rows under the transcript area
  resize(m, 11, 4 + below);
  m.commitLine("\x1b[41mred");  // never reset
  m.commitLine("plain");
  resize(m, 11, 4 + below);
  ASSERT_EQ(m.wrappedLines.size(), 2u);
  EXPECT_EQ(m.wrappedLines[1], style::SplitLines(wrapTranscript("plain", 10))[0]);
  TermEmulator term = draw(m.renderTranscript(), 11, 4);
  EXPECT_NE(term.At(0, 0).attr, "") << "the slot itself keeps its colour";
  for (int x = 3; x < 11; ++x) EXPECT_EQ(term.At(x, 0).attr, "") << "column " << x << " of the open slot";
  for (int x = 0; x < 11; ++x) EXPECT_EQ(term.At(x, 1).attr, "") << "column " << x << " of the next slot";
}

TEST_F(TranscriptView, FollowsTheEndOnlyWhenItWasThere) {
  chatTUI m;
  resize(m, 11, 40);                  // the bottom block is measured at a height it fits in
  const int below = m.bottomRows();  // the rows under the transcript area
  resize(m, 11, 5 + below);
  for (int i = 0; i < 12; ++i) m.commitLine("line " + std::to_string(i));
  resize(m, 11, 5 + below);
  EXPECT_TRUE(m.viewport.AtBottom());
  EXPECT_EQ(m.viewport.YOffset(), 7);
  m.commitLine("new");
  resize(m, 11, 5 + below);
  EXPECT_EQ(m.viewport.YOffset(), 8);
  // A shorter window keeps a view at the end at the end.
  resize(m, 11, 3 + below);
  EXPECT_TRUE(m.viewport.AtBottom());
  m.viewport.SetYOffset(2);
  m.commitLine("more");
  resize(m, 11, 3 + below);
  EXPECT_EQ(m.viewport.YOffset(), 2) << "a view scrolled up stays where it is";
}

}  // namespace
}  // namespace tarnwick::cli
