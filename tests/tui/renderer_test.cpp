// The renderer against an emulated terminal: what the screen shows after each frame.
#include "tui/renderer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "style/style.h"
#include "style/width.h"
#include "support/term_emulator.h"

namespace tarnwick::tui {
namespace {

using testsupport::TermEmulator;

// A renderer writing into an emulator, counting the bytes of each write.
struct RendererRig {
  // The sink passed to the renderer feeds every write into the emulator and also appends it to
  // last, so one write reaches the screen and the byte count together.
  RendererRig(int w, int h, RendererOptions opts = {})
      : term(w, h),
        renderer(
            [this](std::string_view b) {
              term.Feed(b);
              last += b;
            },
            opts) {
    // The renderer is sized to the emulator and started before any frame, and the modes test
    // checks what Start alone switches on: bracketed paste and a keyboard depth of 1.
    renderer.Resize(w, h);
    renderer.Start();
  }
  // Clearing last first makes the returned size count only the bytes this one Render wrote.
  size_t renderCounting(const Frame& f) {
    last.clear();
    renderer.Render(f);
    return last.size();
  }
  // term and last are declared before renderer, so members are constructed in that order and both
  // exist before the renderer holding the sink that uses them is built.
  TermEmulator term;
  std::string last;
  Renderer renderer;
};

// What the screen must show for a frame: its last rows, each cut to the width, drawn by
// absolute positioning on a fresh terminal.
TermEmulator expectedScreen(const Frame& f, int w, int h) {
  TermEmulator ref(w, h);
  std::vector<std::string> lines = style::SplitLines(f.content);
  size_t skip = lines.size() > static_cast<size_t>(h) ? lines.size() - h : 0;
  for (size_t i = skip; i < lines.size(); ++i) {
    // Each kept line goes to its 1-based row by an absolute cursor move, is cut to the width, and
    // ends with a reset so its attributes cannot leak into the next line.
    ref.Feed("\x1b[" + std::to_string(i - skip + 1) + ";1H" + style::Cut(lines[i], w) + "\x1b[0m");
  }
  return ref;
}

// Builds a line from pieces of plain text, multi-byte characters and styling sequences, so widths
// and attributes vary from line to line.
std::string randomLine(std::mt19937& rng, int width) {
  static const char* const kPieces[] = {"word",
                                        "你好",
                                        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
                                        "\x1b[31m",
                                        "\x1b[1;38;5;167m",
                                        "\x1b[0m",
                                        " ",
                                        "e\xCC\x81",
                                        "xyz",
                                        "\x1b[7m",
                                        "-",
                                        "界"};
  std::string s;
  // The target width is drawn from 0 to 1.5 times the screen width (0..120 at width 80), so lines
  // are sometimes empty and sometimes wider than the screen and must be cut.
  int target = static_cast<int>(rng() % static_cast<unsigned>(width * 3 / 2 + 1));
  while (style::Width(s) < target) s += kPieces[rng() % std::size(kPieces)];
  return s;
}

// Picks one of four edits with equal chance, then rebuilds the content and sometimes a cursor,
// keeping the alternate-screen choice fixed for the whole run.
Frame mutate(const Frame& prev, std::mt19937& rng, int w, int h, bool alt) {
  std::vector<std::string> lines = style::SplitLines(prev.content);
  switch (rng() % 4) {
    case 0:  // edit a few lines
      for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k)
        lines[rng() % lines.size()] = randomLine(rng, w);
      break;
    case 1:  // grow
      for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) lines.push_back(randomLine(rng, w));
      break;
    case 2:  // shrink
      // Keeps between 1 and all of the current lines, never zero.
      lines.resize(1 + rng() % lines.size());
      break;
    default:  // a new frame of any height, sometimes taller than the terminal
      lines.clear();
      // Gives 1 to h+4 lines, so a new frame can exceed the terminal by up to 4 rows.
      for (int k = 0; k < 1 + static_cast<int>(rng() % static_cast<unsigned>(h + 4)); ++k)
        lines.push_back(randomLine(rng, w));
  }
  Frame f;
  // Lines are joined with a newline between them and no trailing newline.
  for (size_t i = 0; i < lines.size(); ++i) f.content += (i ? "\n" : "") + lines[i];
  f.altScreen = alt;
  // Two times in three the frame asks for a cursor. x runs from -1 to w and y from -1 to the line
  // count, one step past each edge, so hidden-cursor cases are exercised.
  if (rng() % 3) {
    f.cursor = Cursor{static_cast<int>(rng() % (w + 2)) - 1,
                      static_cast<int>(rng() % (lines.size() + 2)) - 1};
  }
  return f;
}

// Compares the whole grid first, and only on a mismatch walks rows and cells so the failure names
// the first differing row or cell attribute.
void expectShown(const TermEmulator& term, const Frame& f, int w, int h, const std::string& where) {
  TermEmulator want = expectedScreen(f, w, h);
  if (term.Grid() != want.Grid()) {
    for (int y = 0; y < h; ++y) {
      ASSERT_EQ(term.Row(y), want.Row(y)) << where << " row " << y;
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(term.At(x, y).attr, want.At(x, y).attr) << where << " cell " << x << "," << y;
      }
    }
  }
  // The cursor's y is in frame lines, so it is shifted by the same skip as the drawing. With 30
  // lines on 24 rows, y 10 lands on row 4, while y 3 is scrolled off and the cursor must be
  // hidden.
  int n = static_cast<int>(style::SplitLines(f.content).size());
  int skip = n > h ? n - h : 0;
  bool visible = f.cursor && f.cursor->y - skip >= 0 && f.cursor->y - skip < std::min(n, h) &&
                 f.cursor->x >= 0 && f.cursor->x < w;
  ASSERT_EQ(term.CursorVisible(), visible) << where;
  if (visible) {
    ASSERT_EQ(term.CursorX(), f.cursor->x) << where;
    ASSERT_EQ(term.CursorY(), f.cursor->y - skip) << where;
  }
}

// Runs 500 random frames for each of two sizes in both alternate-screen and inline mode, checking
// the screen after every frame.
TEST(RendererTest, RandomFramesShowExactlyTheFrame) {
  struct Size {
    int w, h;
  };
  for (Size size : {Size{80, 24}, Size{20, 5}}) {
    for (bool alt : {true, false}) {
      RendererRig rig(size.w, size.h);
      // The seed depends only on width and mode, so every run of a combination replays the same
      // frames.
      std::mt19937 rng(static_cast<unsigned>(size.w * 100 + alt));
      Frame f;
      f.content = "start";
      f.altScreen = alt;
      for (int i = 0; i < 500; ++i) {
        f = mutate(f, rng, size.w, size.h, alt);
        rig.renderer.Render(f);
        std::string where = std::to_string(size.w) + "x" + std::to_string(size.h) +
                            (alt ? " alt" : " inline") + " frame " + std::to_string(i);
        expectShown(rig.term, f, size.w, size.h, where);
        // ASSERTs inside expectShown return only from that helper, so the test must check for a
        // fatal failure itself to stop at the first wrong frame.
        if (HasFatalFailure()) return;
      }
      if (alt) {
        // On the alternate screen, 500 frames of repainting must never erase the whole screen.
        EXPECT_EQ(rig.term.WholeScreenErases(), 0);
      }
    }
  }
}

TEST(RendererTest, OneChangedLineIsASmallWrite) {
  RendererRig rig(80, 24);
  Frame f;
  f.altScreen = true;
  for (int i = 0; i < 24; ++i) f.content += (i ? "\n" : "") + std::string(70, 'a' + i % 26);
  rig.renderer.Render(f);
  size_t at = f.content.find("kkkk");
  f.content.replace(at, 4, "KKKK");
  EXPECT_LT(rig.renderCounting(f), 200u);
  EXPECT_EQ(rig.term.WholeScreenErases(), 0);
  expectShown(rig.term, f, 80, 24, "after one change");
  // A second render of the same frame must write under 20 bytes.
  EXPECT_LT(rig.renderCounting(f), 20u) << "an unchanged frame writes next to nothing";
}

TEST(RendererTest, OutsideTextCannotMoveTheCursorOrEraseTheScreen) {
  RendererRig rig(40, 6);
  Frame f;
  f.altScreen = true;
  // The literal is split after \x1b because a hex escape would otherwise take the following 7 as
  // part of its value.
  f.content =
      "top\nok\r\x07\x1b]0;title\x07\x1b[2J\x1b[5;5Hdone\x08\x1b"
      "7!\nbottom";
  rig.renderer.Render(f);
  EXPECT_EQ(rig.term.Row(0), "top");
  // Every control byte and non-styling sequence between the words is dropped, so the pieces of
  // text run together on row 1 and nothing moves the cursor or clears the screen.
  EXPECT_EQ(rig.term.Row(1), "okdone!");
  EXPECT_EQ(rig.term.Row(2), "bottom");
  EXPECT_EQ(rig.term.WholeScreenErases(), 0);
  // A tab is widened with spaces to column 4 and an invalid byte becomes a replacement character.
  // Styling gets a closing reset, and a width of 4 drops the wide character rather than splitting
  // it, since "abc你" is 5 columns wide.
  EXPECT_EQ(SanitizeLine("a\tb\xFF", 0), "a   b\xEF\xBF\xBD");
  EXPECT_EQ(SanitizeLine("\x1b[31mred", 0), "\x1b[31mred\x1b[0m");
  EXPECT_EQ(SanitizeLine("abc你", 4), "abc");
}

TEST(RendererTest, InlinePrintlnLandsAboveTheFrameInOrder) {
  RendererRig rig(30, 5);
  Frame f;
  f.content = "frame one\nframe two";
  rig.renderer.Render(f);
  // In inline mode each Println batch must appear above the frame, in call order.
  rig.renderer.Println({"a1", "a2"});
  rig.renderer.Println({"b1"});
  rig.renderer.Println({"c1", "c2", "\x1b[32mc3"});
  // Scrollback and visible rows are joined so that lines scrolled off the top still count toward
  // the order.
  std::vector<std::string> all = rig.term.Scrollback();
  for (const std::string& r : rig.term.Rows()) all.push_back(r);
  std::vector<std::string> want = {"a1", "a2", "b1", "c1", "c2", "c3", "frame one", "frame two"};
  ASSERT_GE(all.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + want.size()), want);
  // On a 5-row screen the two-line frame sits on the last two rows after the printed lines.
  EXPECT_EQ(rig.term.Row(3), "frame one");
  EXPECT_EQ(rig.term.Row(4), "frame two");
}

TEST(RendererTest, TallFramesKeepTheirLastRows) {
  for (bool alt : {true, false}) {
    RendererRig rig(40, 24);
    Frame f;
    f.altScreen = alt;
    for (int i = 0; i < 30; ++i)
      f.content += (i ? "\n" : "") + std::string("line ") + std::to_string(i);
    rig.renderer.Render(f);
    EXPECT_EQ(rig.term.Row(0), "line 6") << alt;
    EXPECT_EQ(rig.term.Row(23), "line 29") << alt;
  }
}

TEST(RendererTest, ModesFollowFramesAndLeaveUndoesThem) {
  RendererRig rig(40, 10);
  EXPECT_TRUE(rig.term.BracketedPaste());
  EXPECT_EQ(rig.term.KeyboardDepth(), 1);
  Frame f;
  f.content = "x";
  f.altScreen = true;
  f.mouse = MouseMode::kCellMotion;
  rig.renderer.Render(f);
  EXPECT_TRUE(rig.term.AltScreen());
  EXPECT_TRUE(rig.term.MouseOn());
  // The frame has no cursor, so none is shown.
  EXPECT_FALSE(rig.term.CursorVisible());
  f.mouse = MouseMode::kNone;
  rig.renderer.Render(f);
  EXPECT_FALSE(rig.term.MouseAny());
  // Mouse is switched back on before Leave, so Leave itself must switch it off.
  f.mouse = MouseMode::kCellMotion;
  rig.renderer.Render(f);
  rig.renderer.Leave();
  EXPECT_FALSE(rig.term.AltScreen());
  EXPECT_FALSE(rig.term.MouseAny());
  EXPECT_FALSE(rig.term.BracketedPaste());
  EXPECT_EQ(rig.term.KeyboardDepth(), 0);
  EXPECT_TRUE(rig.term.CursorVisible());
}

TEST(RendererTest, ClearScreenRepaintsWithoutEraseOnTheAlternateScreen) {
  RendererRig rig(20, 4);
  Frame f;
  f.altScreen = true;
  f.content = "one\ntwo";
  rig.renderer.Render(f);
  // Writes stray text over the screen behind the renderer's back, which ClearScreen must repair.
  rig.term.Feed("\x1b[1;1Hgarbage");  // something else drew over the screen
  rig.renderer.ClearScreen();
  EXPECT_EQ(rig.term.WholeScreenErases(), 0);
  expectShown(rig.term, f, 20, 4, "alternate screen");

  RendererRig inl(20, 4);
  f.altScreen = false;
  inl.renderer.Render(f);
  inl.renderer.ClearScreen();
  // Inline mode repaints with exactly one full erase and redraws the frame from the top row.
  EXPECT_EQ(inl.term.WholeScreenErases(), 1);
  EXPECT_EQ(inl.term.Row(0), "one");
}

TEST(RendererTest, SynchronizedOutputWrapsEachFrame) {
  RendererRig rig(20, 4, RendererOptions{.synchronizedOutput = true});
  Frame f;
  f.content = "x";
  rig.renderCounting(f);
  // rfind at position 0 checks that the write begins with the synchronized-update start sequence.
  EXPECT_EQ(rig.last.rfind("\x1b[?2026h", 0), 0u);
  EXPECT_NE(rig.last.find("\x1b[?2026l"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::tui
