// The text area and the viewport.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "style/style.h"
#include "style/width.h"
#include "support/tui_fakes.h"
#include "tui/textarea.h"
#include "tui/viewport.h"

namespace tarnwick::tui {
namespace {

// Builds a KeyMsg with the text first and the name second and no modifiers, so named keys such as
// "enter" or "left" carry empty text and act only through their name.
KeyMsg keyMsg(std::string name, std::string text = "") {
  return KeyMsg{std::move(text), std::move(name), 0};
}

// Sends one key per byte, with that byte as both name and text, so it only suits ASCII; a
// multibyte character would arrive as separate broken keys.
void typeText(TextArea& ta, std::string_view s) {
  for (char c : s) ta.Update(keyMsg(std::string(1, c), std::string(1, c)));
}

// The text area as the chat sets it up.
TextArea chatArea(int width) {
  TextArea ta;
  // These limits are far above anything these tests type; LimitsAndPastes lowers them itself when
  // it needs a limit.
  ta.SetCharLimit(16384);
  ta.SetMaxLines(16384);
  ta.SetMinHeight(1);
  ta.SetMaxHeight(5);
  // With dynamic height, Height() follows the number of visual lines but stays between the minimum
  // 1 and the maximum 5 set above.
  ta.SetDynamicHeight(true);
  ta.SetWidth(width);
  // Only these names insert a newline, which leaves plain enter free for the caller to use as
  // submit.
  ta.SetNewlineKeys({"alt+enter", "ctrl+j", "shift+enter"});
  // With the virtual cursor off, the view draws no reversed cursor cell and the position is read
  // from CursorPosition() instead; DrawnCursorBlinksOnItsOwnTicks shows the other mode.
  ta.SetVirtualCursor(false);
  ta.Focus();
  return ta;
}

TEST(TextAreaTest, NewlineKeysGrowTheHeightUpToItsMaximum) {
  TextArea ta = chatArea(20);
  typeText(ta, "hello");
  ta.Update(keyMsg("enter"));
  EXPECT_EQ(ta.Value(), "hello") << "plain Enter inserts nothing";
  EXPECT_EQ(ta.Height(), 1);
  // Six newlines after "hello" make seven lines; the height follows them from 2 to 5 and then
  // stays at the maximum for the last two keys.
  const char* keys[] = {"alt+enter", "ctrl+j", "shift+enter", "alt+enter", "ctrl+j", "ctrl+j"};
  int want[] = {2, 3, 4, 5, 5, 5};
  for (size_t i = 0; i < std::size(keys); ++i) {
    ta.Update(keyMsg(keys[i]));
    EXPECT_EQ(ta.Height(), want[i]) << keys[i];
  }
  EXPECT_EQ(ta.LineCount(), 7);
  EXPECT_EQ(ta.Line(), 6);
  ASSERT_TRUE(ta.CursorPosition());
  EXPECT_EQ(ta.CursorPosition()->y, 4) << "the view scrolled to keep the cursor";
  std::vector<std::string> rows = style::SplitLines(ta.View());
  ASSERT_EQ(rows.size(), 5u);
  // Every row is padded to the full width of 20 cells, including rows that hold no text.
  for (const std::string& r : rows) EXPECT_EQ(style::Width(r), 20);
}

TEST(TextAreaTest, SoftWrapByDisplayWidth) {
  struct Case {
    std::string value;
    int width;
    int logical, visual;
  };
  // Worked rows: six wide characters need 12 cells, so at width 10 five fit and one wraps; "hello
  // world again" takes three rows of at most 10, where a plain cut after 10 would give two; ten
  // letters at width 5 fill two rows and the cursor after them needs a third; an explicit newline
  // makes two logical lines; empty text still counts one line.
  const Case cases[] = {
      {"你好世界你好", 10, 1, 2}, {"hello world again", 10, 1, 3},
      {"abcdefghij", 5, 1, 3},  // a full last row is followed by one for the cursor
      {"ab\ncd", 10, 2, 2},       {"", 10, 1, 1},
  };
  for (const Case& c : cases) {
    TextArea ta = chatArea(c.width);
    ta.SetValue(c.value);
    EXPECT_EQ(ta.LineCount(), c.logical) << c.value;
    EXPECT_EQ(ta.VisualLineCount(), c.visual) << c.value;
    // Wrapping changes only the rows shown; Value() returns the text exactly as it was set.
    EXPECT_EQ(ta.Value(), c.value);
  }
}

TEST(TextAreaTest, CursorStaysBetweenClusters) {
  TextArea ta = chatArea(20);
  // An e, a two-byte combining mark and x: x starts at byte 3 but at display cell 1, because the
  // mark takes no cell.
  ta.SetValue("e\xCC\x81x");
  ta.Update(keyMsg("left"));
  EXPECT_EQ(ta.Column(), 3u);
  EXPECT_EQ(ta.CursorPosition()->x, 1);
  ta.Update(keyMsg("left"));
  EXPECT_EQ(ta.Column(), 0u) << "the combined é is one step";
  // Two four-byte characters; one step left lands between them, at byte 4.
  ta.SetValue("\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D");
  ta.Update(keyMsg("left"));
  EXPECT_EQ(ta.Column(), 4u);
  ta.InsertString("\xE2\x80\x8D");  // a joiner makes the two one cluster
  EXPECT_EQ(ta.Column(), ta.Value().size()) << "moved to the end of the joined cluster";
  ta.SetValue("a你b");
  ta.Update(keyMsg("left"));
  // The wide character takes two cells, so the cursor before b is at x = 1 + 2 = 3.
  EXPECT_EQ(ta.CursorPosition()->x, 3);
}

TEST(TextAreaTest, EditingKeys) {
  struct Case {
    const char* name;
    std::string value;
    std::vector<std::string> keys;
    std::string want;
    size_t col;
  };
  // Column() is a byte offset. Worked cases: ctrl+w at the end of "hello world" removes "world"
  // and leaves the cursor at 6; alt+backspace removes the trailing spaces together with the word
  // before them, leaving "hello  " at 7; deleting the three-byte character in "a你b" leaves the
  // cursor at byte 1.
  const Case cases[] = {
      {"ctrl+w deletes a word back", "hello world", {"ctrl+w"}, "hello ", 6},
      {"alt+backspace too", "hello  world  ", {"alt+backspace"}, "hello  ", 7},
      {"alt+f moves to the end of the word", "hello world", {"ctrl+a", "alt+f"}, "hello world", 5},
      {"alt+right the same", "hello world", {"home", "alt+right", "alt+right"}, "hello world", 11},
      {"alt+b to the start of the word", "hello world", {"alt+b"}, "hello world", 6},
      {"alt+left twice", "hello world", {"alt+left", "alt+left"}, "hello world", 0},
      {"ctrl+k to the end of the line",
       "hello world",
       {"ctrl+a", "right", "right", "ctrl+k"},
       "he",
       2},
      {"ctrl+u to its start",
       "hello world",
       {"left", "left", "left", "left", "left", "ctrl+u"},
       "world",
       0},
      {"backspace", "abc", {"backspace"}, "ab", 2},
      {"backspace at a line start joins", "ab\ncd", {"home", "backspace"}, "abcd", 2},
      {"delete at a line end joins", "ab\ncd", {"up", "end", "delete"}, "abcd", 2},
      {"delete a wide character", "a你b", {"home", "right", "delete"}, "ab", 1},
      {"ctrl+e after ctrl+a", "abc", {"ctrl+a", "ctrl+e"}, "abc", 3},
      {"typing in the middle", "ac", {"left", "b"}, "abc", 2},
  };
  for (const Case& c : cases) {
    TextArea ta = chatArea(40);
    ta.SetValue(c.value);
    // A one-character key carries itself as text so that it types; longer names are commands and
    // carry no text.
    for (const std::string& k : c.keys) ta.Update(keyMsg(k, k.size() == 1 ? k : ""));
    EXPECT_EQ(ta.Value(), c.want) << c.name;
    EXPECT_EQ(ta.Column(), c.col) << c.name;
  }
}

TEST(TextAreaTest, UpAndDownAcrossWrappedAndLogicalLines) {
  TextArea ta = chatArea(5);
  ta.SetValue("abcdefghij\nxy");
  struct Step {
    const char* key;
    int line;
    size_t col;
  };
  const Step steps[] = {{"up", 0, 10},  {"up", 0, 7},    {"up", 0, 2},  {"up", 0, 2},
                        {"down", 0, 7}, {"down", 0, 10}, {"down", 1, 2}};
  for (const Step& s : steps) {
    ta.Update(keyMsg(s.key));
    EXPECT_EQ(ta.Line(), s.line) << s.key;
    EXPECT_EQ(ta.Column(), s.col) << s.key;
  }
}

TEST(TextAreaTest, LimitsAndPastes) {
  TextArea ta = chatArea(40);
  // A limit of 5 cuts an insert down to its first five characters and then refuses typed ones.
  ta.SetCharLimit(5);
  ta.InsertString("abcdefg");
  EXPECT_EQ(ta.Value(), "abcde");
  typeText(ta, "x");
  EXPECT_EQ(ta.Value(), "abcde");
  ta.Reset();
  // A limit of zero turns the limit off.
  ta.SetCharLimit(0);
  ta.Update(PasteMsg{"a\tb\x1b[Ac\r\nd"});
  // In the paste the tab becomes four spaces, the escape byte is dropped so "[Ac" stays as text,
  // and CR LF becomes one newline.
  EXPECT_EQ(ta.Value(), "a    b[Ac\nd");
  ta.SetMaxLines(2);
  ta.Update(keyMsg("alt+enter"));
  ta.InsertString("1\n2\n3");
  // The paste already made two lines, so neither the newline key nor the newlines inside the
  // insert can add a third.
  EXPECT_EQ(ta.LineCount(), 2);
  ta.Blur();
  std::string before = ta.Value();
  typeText(ta, "zz");
  EXPECT_EQ(ta.Value(), before) << "a blurred area takes no keys";
  EXPECT_FALSE(ta.CursorPosition());
}

TEST(TextAreaTest, ViewWithPromptLineNumbersAndPlaceholder) {
  TextArea ta;
  ta.SetWidth(12);
  ta.SetHeight(3);
  ta.SetPrompt("> ");
  ta.SetShowLineNumbers(true);
  ta.SetPlaceholder("type here");
  ta.SetVirtualCursor(false);
  ta.Focus();
  std::vector<std::string> rows = style::SplitLines(style::Strip(ta.View()));
  ASSERT_EQ(rows.size(), 3u);
  // The prompt takes 2 cells and the line number with its space takes 2 more, so 8 of the 12 cells
  // are left and the placeholder is cut to "type her".
  EXPECT_EQ(rows[0], "> 1 type her");
  EXPECT_EQ(ta.CursorPosition()->x, 4);
  ta.SetValue("ab");
  rows = style::SplitLines(style::Strip(ta.View()));
  EXPECT_EQ(rows[0], "> 1 ab      ");
  // The text starts at cell 4, so after "ab" the cursor is at 4 + 2 = 6.
  EXPECT_EQ(ta.CursorPosition()->x, 6);
  for (const std::string& r : rows) EXPECT_EQ(style::Width(r), 12);
}

TEST(TextAreaTest, DrawnCursorBlinksOnItsOwnTicks) {
  TextArea ta;
  ta.SetWidth(10);
  ta.SetHeight(1);
  ta.Focus();
  ta.SetValue("ab");
  EXPECT_NE(ta.View().find("\x1b[7m"), std::string::npos) << "the cursor cell is drawn reversed";
  auto clock = std::make_shared<testing::FakeClock>();
  clock->Advance(std::chrono::seconds(1));
  // The blink command sleeps on the clock carried by the context, so the fake clock decides when
  // the tick arrives.
  auto ctx = WithClock(base::Context::Background(), clock);
  Cmd blink = ta.Blink();
  ASSERT_TRUE(blink);
  Msg tick;
  // The command blocks until the clock passes its time, so it runs on a thread of its own while
  // this thread moves the clock.
  std::thread t([&] { tick = blink(ctx); });
  // The test waits until the command is asleep before moving the clock, so the advance cannot be
  // missed.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::milliseconds(530));
  t.join();
  ASSERT_TRUE(tick.Is<CursorBlinkMsg>());
  EXPECT_TRUE(ta.Update(tick)) << "the next blink follows";
  EXPECT_EQ(ta.View().find("\x1b[7m"), std::string::npos) << "blinked off";
  // A tick that was already applied, or one with an id this area did not issue, changes nothing
  // and returns no command.
  EXPECT_FALSE(ta.Update(tick)) << "the same tick again is stale";
  EXPECT_FALSE(ta.Update(CursorBlinkMsg{tick.As<CursorBlinkMsg>()->id + 1000, 1}));
  ta.SetVirtualCursor(false);
  EXPECT_FALSE(ta.Blink()) << "the terminal's cursor blinks by itself";
}

TEST(ViewportTest, ScrollsAndDrawsOnlyTheWindow) {
  Viewport vp(20, 10);
  std::string content;
  // 100000 lines each ending in a newline, then "last" with no newline, give 100001 lines.
  for (int i = 0; i < 100000; ++i) content += "line " + std::to_string(i) + "\n";
  content += "last";
  vp.SetContent(content);
  EXPECT_EQ(vp.TotalLines(), 100001u);
  std::vector<size_t> touched;
  // The row function records which line indices each View() draws, which shows that only the
  // visible window is rendered.
  vp.SetRowFunc([&](size_t i, const std::string& line) {
    touched.push_back(i);
    return line;
  });
  EXPECT_TRUE(vp.AtTop());
  vp.GotoBottom();
  EXPECT_TRUE(vp.AtBottom());
  // The maximum offset is the total lines minus the height: 100001 - 10 = 99991.
  EXPECT_EQ(vp.YOffset(), 99991);
  EXPECT_EQ(vp.MaxYOffset(), 99991);
  std::vector<std::string> rows = style::SplitLines(vp.View());
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[9], style::PadRight("last", 20));
  vp.ScrollUp(5);
  EXPECT_EQ(vp.YOffset(), 99986);
  vp.PageUp();
  // ScrollUp(5) gives 99986, and PageUp moves a full height of 10, to 99976.
  EXPECT_EQ(vp.YOffset(), 99976);
  vp.PageDown();
  vp.ScrollBy(1000);
  // PageDown followed by a large ScrollBy stops at the maximum, 99991.
  EXPECT_EQ(vp.YOffset(), 99991);
  vp.SetYOffset(-4);
  EXPECT_EQ(vp.YOffset(), 0);
  (void)vp.View();
  EXPECT_EQ(touched.size(), 20u) << "two views of ten rows";
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(touched[i], 99991 + i);
    EXPECT_EQ(touched[10 + i], i);
  }
}

TEST(ViewportTest, ShortContentIsPaddedToTheHeight) {
  Viewport vp(4, 5);
  vp.SetContent("a\nbcdefg");
  // Each row is padded or cut to width 4, and three blank rows fill the height of 5.
  EXPECT_EQ(vp.View(), "a   \nbcde\n    \n    \n    ");
  EXPECT_EQ(vp.MaxYOffset(), 0);
  vp.SetHeight(1);
  vp.GotoBottom();
  // With a height of 1, two lines allow an offset of 1.
  EXPECT_EQ(vp.YOffset(), 1);
  vp.SetHeight(3);
  // A height of 3 lowers the maximum offset to 0, and the offset is pulled down with it.
  EXPECT_EQ(vp.YOffset(), 0) << "a taller window keeps the offset in range";
}

TEST(ViewportTest, BorrowedLinesAreShownInPlaceUntilOwnLinesReplaceThem) {
  std::vector<std::string> lines = {"a", "b", "c", "d"};
  Viewport vp(2, 2);
  vp.SetLinesRef(&lines);
  // The viewport keeps the pointer and not a copy, so the vector must outlive the viewport's use
  // of it.
  EXPECT_EQ(&vp.Lines(), &lines);
  vp.GotoBottom();
  EXPECT_EQ(vp.View(), "c \nd ");
  lines.push_back("e");
  lines[3] = "x";
  // The reference is set again after push_back, which may have moved the elements. The offset
  // stays at 2, so the view shows c and the changed fourth line.
  vp.SetLinesRef(&lines);
  EXPECT_EQ(vp.View(), "c \nx ") << "a change shows without a copy";
  lines.resize(1);
  vp.SetLinesRef(&lines);
  EXPECT_EQ(vp.YOffset(), 0) << "the offset is clamped to the shorter content";
  // SetLines gives the viewport its own lines, so changes made afterwards to the borrowed vector
  // no longer show.
  vp.SetLines({"own"});
  lines.assign({"ignored"});
  EXPECT_EQ(vp.TotalLines(), 1u);
  // "own" is cut to the width of 2, and the empty second row is padded to 2 cells.
  EXPECT_EQ(vp.View(), "ow\n  ");
}

}  // namespace
}  // namespace tarnwick::tui
