/*
 * Drives selectOne and selectMany through a pseudo-terminal. A test starts the menu on another
 * thread with launch, sends keys as separate reads, then takes the result with finish and
 * everything the menu drew with drawn. The checks cover exact drawing bytes, the window size taken
 * from the terminal height, the '/' search mode, cancelling, restoring the terminal mode
 * afterwards, refusing input that is not a terminal, and cutting rows to the width.
 */
#include "cli/menu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "cli/render/style.h"
#include "cli_setup/pty.h"
#include "i18n/language.h"
#include "support/term_emulator.h"

namespace tarnwick::cli {
namespace {

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    colorEnabled = false;
    i18n::setLanguage("en");
  }
};

// Names run from item0 to item(n-1). Tests look for them with a trailing space, so that item1 does
// not also match item10.
std::vector<menuItem> numbered(int n, std::string desc = "") {
  std::vector<menuItem> items;
  for (int i = 0; i < n; ++i) items.push_back({"item" + std::to_string(i), desc});
  return items;
}

// Compares the four flag words and the control characters, the parts a raw mode changes; line
// speeds are not compared.
bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST_F(MenuTest, OneDrawingOfThreeItemsIsExactBytes) {
  PtyPair pty;
  std::vector<menuItem> items = {{"alpha", "first"}, {"beta", ""}, {"gamma-long-name", "g"}};
  auto f = pty.launch([&] { return selectOne("Pick", items, pty.In(), pty.Out()); });
  pty.key("\r");
  auto r = pty.finish(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  // Every line begins with \r\x1b[K, so a redraw overwrites each line in place. \x1b[J clears
  // whatever a taller drawing left below, and the \r\n written after Enter leaves the cursor under
  // the menu.
  const std::string want =
      "\r\x1b[K▌ Pick  (↑/↓ · Enter · q to cancel; / to search)\r\n"
      "\r\x1b[K\r\n"
      "\r\x1b[K\r\n"
      "\r\x1b[K ❯ alpha      first \r\n"
      "\r\x1b[K   beta       \r\n"
      "\r\x1b[K   gamma-long-name g\r\n"
      "\r\x1b[K\r\n"
      "\x1b[J"
      "\r\n";
  EXPECT_EQ(pty.drawn(), want);
}

// A space ticks the first row. The redraw it causes first moves the cursor up by the six lines
// that the previous drawing wrote.
TEST_F(MenuTest, SelectManyRowsShowTicksAndRedrawMovesUpByLinesDrawn) {
  PtyPair pty;
  std::vector<menuItem> items = {{"a", "x"}, {"b", "y"}};
  auto f = pty.launch([&] { return selectMany("T", items, pty.In(), pty.Out()); });
  pty.key(" ");
  pty.key("\r");
  auto r = pty.finish(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<size_t>{0});
  const std::string d = pty.drawn();
  EXPECT_NE(d.find("\r\x1b[K ❯ [x] a              x \r\n"), std::string::npos) << d;
  EXPECT_NE(d.find("\r\x1b[K   [ ] b              y\r\n"), std::string::npos) << d;
  EXPECT_NE(d.find("\x1b[J\x1b[6A"), std::string::npos) << d;  // 4 fixed lines + 2 rows
}

// Keys sent one read at a time; the outcome the menu gives and what it last showed.
struct Case {
  std::string name;
  int rows;  // terminal height; 0: the size query fails
  std::vector<menuItem> items;
  // True runs selectMany; false runs selectOne, whose single index is wrapped in a vector.
  bool many;
  std::vector<std::string> keys;
  std::string err;             // expected error text, or ""
  std::vector<size_t> result;  // expected indices
  std::vector<std::string> shows;  // texts in the drawing
  std::vector<std::string> hides;  // texts never drawn
};

TEST_F(MenuTest, EdgeCases) {
  std::vector<menuItem> abc = {{"A", ""}, {"B", ""}, {"C", ""}};
  std::vector<menuItem> mix = {{"xAB", ""}, {"nope", "zAbz"}, {"other", "has aB in it"},
                               {"ba", ""}};
  // Worked cases: 24 rows give 20 item rows, so 30 items show item0 to item19 with 10 below.
  // Height 4 leaves one row, so after "j" there is 1 above and 3 below. Twenty-two "j" keys reach
  // index 22 with rows 3 to 22 shown, giving 3 above and 30 − 23 = 7 below. "cab" arriving in one
  // read adds only "c". Results index the caller's list, so C found by search returns 2.
  const std::vector<Case> cases = {
      {"24 rows, 30 items: window of 20", 24, numbered(30), false, {"\r"}, "", {0},
       {"  ↓ 10 more below\n", "item19 "}, {"item20 ", "more above"}},
      {"failed height counts as 24", 0, numbered(30), false, {"\r"}, "", {0},
       {"  ↓ 10 more below\n"}, {"item20 "}},
      {"height 4: a window of one", 4, numbered(5), false, {"j", "\r"}, "", {1},
       {"  ↑ 1 more above\n", "  ↓ 3 more below\n"}, {}},
      {"scrolling one row at a time", 24, numbered(30), false,
       {"j", "j", "j", "j", "j", "j", "j", "j", "j", "j", "j", "j", "j", "j", "j", "j", "j", "j",
        "j", "j", "j", "j", "\r"},
       "", {22}, {"  ↑ 3 more above\n", "  ↓ 7 more below\n"}, {}},
      {"A then b as the query; space ticks in search", 24, mix, true,
       {"/", "A", "b", " ", "\r"}, "", {0}, {"🔍 Ab_\n"}, {}},
      {"j is text in search", 24, mix, false, {"/", "j", "\x7f", "b", "a", "\r"}, "", {3},
       {"🔍 j_\n"}, {}},
      {"no match draws no rows and Enter does nothing", 24, abc, false,
       {"/", "z", "\r", "\x1b", "\r"}, "", {0}, {}, {}},
      {"a hidden ticked row is returned", 24, abc, true, {" ", "/", "c", "\r"}, "", {0}, {}, {}},
      {"Enter with nothing ticked keeps the menu open", 24, abc, true, {"\r", "j", " ", "\r"}, "",
       {1}, {}, {}},
      {"a paste of three letters appends one", 24, abc, false, {"/", "cab", "\r"}, "", {2},
       {"🔍 c_\n"}, {"🔍 ca"}},
      {"the index is the caller's", 24, abc, false, {"/", "c", "\r"}, "", {2}, {}, {}},
      {"an arrow in search leaves it", 24, abc, false, {"/", "c", "\x1b[B", "\x1b[B", "\r"}, "",
       {1}, {}, {}},
      {"backspace on an empty query stays in search", 24, abc, false,
       {"/", "\x7f", "q", "\x7f", "c", "\r"}, "", {2}, {}, {}},
      {"q cancels", 24, abc, false, {"q"}, "selection cancelled", {}, {}, {}},
      {"ctrl+c cancels", 24, abc, true, {"\x03"}, "selection cancelled", {}, {}, {}},
      {"ctrl+c cancels in search", 24, abc, false, {"/", "\x03"}, "selection cancelled", {}, {},
       {}},
      {"k and up stop at the first row", 24, abc, false, {"k", "\x1b[A", "\r"}, "", {0}, {}, {}},
      {"down stops at the last row", 24, abc, false, {"j", "j", "j", "j", "\r"}, "", {2}, {}, {}},
      {"space in selectOne search is text", 24, {{"a b", ""}, {"ab", ""}}, false,
       {"/", "a", " ", "\r"}, "", {0}, {"🔍 a _\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A height of 0 makes the size query fail, and the menu then works as if the terminal had 24
    // rows.
    PtyPair pty(80, c.rows);
    std::future<std::expected<std::vector<size_t>, base::Error>> f;
    if (c.many) {
      f = pty.launch([&] { return selectMany("T", c.items, pty.In(), pty.Out()); });
    } else {
      f = pty.launch([&]() -> std::expected<std::vector<size_t>, base::Error> {
        auto r = selectOne("T", c.items, pty.In(), pty.Out());
        if (!r) return std::unexpected(r.error());
        return std::vector<size_t>{*r};
      });
    }
    // Each string is one write, so "\x1b[B" arrives whole and "cab" arrives as a single read.
    for (const std::string& k : c.keys) pty.key(k);
    auto r = pty.finish(f);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      // The error must be errSelectionCancelled as base::Is sees it, not just an error with the
      // same text.
      EXPECT_TRUE(base::Is(r.error(), errSelectionCancelled()));
    }
    const std::string d = pty.drawn();
    for (const std::string& s : c.shows) EXPECT_NE(d.find(s), std::string::npos) << s << "\n" << d;
    for (const std::string& s : c.hides) EXPECT_EQ(d.find(s), std::string::npos) << s << "\n" << d;
  }
}

// The query matches as a substring of the name or the description, ignoring case: "Ab" hits "xAB"
// and "zzaBzz" but not "a b" or "ba". An empty query keeps every index in order, and
// filterMenuItems returns the matching items themselves.
TEST_F(MenuTest, FilterRule) {
  std::vector<menuItem> items = {{"xAB", ""}, {"cd", "zzaBzz"}, {"q", "a b"}, {"ba", "x"}};
  EXPECT_EQ(filterIndices(items, "Ab"), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(filterIndices(items, ""), (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(filterMenuItems(items, "CD").size(), 1u);
}

// For each way out, the mode while the menu runs keeps output processing but turns off echo and
// CR-to-NL input mapping. Afterwards every flag and control character must equal the mode from
// before. Only choosing succeeds; q, Ctrl+C and a hang-up each give an error.
TEST_F(MenuTest, EveryWayOutRestoresTheModeOutputFlagsIncluded) {
  enum Way { kChoose, kCancel, kInterruptByte, kHangUp };
  for (Way way : {kChoose, kCancel, kInterruptByte, kHangUp}) {
    SCOPED_TRACE(way);
    PtyPair pty;
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.In(), &before), 0);
    std::vector<menuItem> items = {{"a", ""}};
    termios during{};
    auto f = pty.launch([&] { return selectOne("T", items, pty.In(), pty.Out()); });
    ASSERT_TRUE(pty.waitRaw());
    ASSERT_EQ(::tcgetattr(pty.In(), &during), 0);
    EXPECT_EQ(during.c_oflag, before.c_oflag);  // output processing stays on
    EXPECT_EQ(during.c_lflag & ECHO, 0u);
    EXPECT_EQ(during.c_iflag & ICRNL, 0u);
    if (way == kChoose) pty.key("\r");
    if (way == kCancel) pty.key("q");
    if (way == kInterruptByte) pty.key("\x03");
    if (way == kHangUp) pty.hangUp();
    auto r = pty.finish(f);
    EXPECT_EQ(static_cast<bool>(r), way == kChoose);
    // A hung-up terminal has no mode left to read; the read error comes back.
    if (way == kHangUp) continue;
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.In(), &after), 0);
    EXPECT_TRUE(sameMode(before, after));
  }
}

// With a pipe as input, selectMany fails before drawing, so the terminal receives no bytes.
TEST_F(MenuTest, InputThatIsNoTerminalFailsWithoutDrawing) {
  PtyPair pty;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::vector<menuItem> items = {{"a", ""}};
  auto r = selectMany("T", items, p[0], pty.Out());
  EXPECT_FALSE(r);
  EXPECT_EQ(pty.drawn(), "");
  ::close(p[0]);
  ::close(p[1]);
}

// At 80 columns, every drawn line must fit in 79, whether the overflow comes from a 200-column
// description or from a title over 100 columns. Replaying the last drawing into a terminal
// emulator then checks for one clean menu: the title once, each of the twelve items once, the
// cursor on item10 after ten "j" keys, and an ellipsis where text was cut.
TEST_F(MenuTest, LongRowsAreCutToTheWidthAndRedrawsStayClean) {
  struct Case {
    std::string title, desc;
  };
  // A long description, and a title whose line with the key hint is wider than the pane.
  for (const Case& c : {Case{"T", std::string(200, 'd')},
                        Case{"T" + std::string(100, 't'), "d"}}) {
    SCOPED_TRACE(c.title.size());
    PtyPair pty(80, 24);
    std::vector<menuItem> items = numbered(12, c.desc);
    auto f = pty.launch([&] { return selectOne(c.title, items, pty.In(), pty.Out()); });
    for (int i = 0; i < 10; ++i) pty.key("j");
    pty.key("\r");
    ASSERT_TRUE(pty.finish(f));
    const std::string d = pty.drawn();
    for (std::string_view line : style::Split(d, '\n')) {
      EXPECT_LE(style::Width(line), 79) << line;
    }
    testsupport::TermEmulator term(80, 24);
    term.Feed(d.substr(0, d.size() - 2));  // the last drawing, before the final line feed
    // One menu on the screen: the title once, the rows of the last drawing in order.
    std::string screen;
    for (const std::string& row : term.Rows()) screen += row + "\n";
    ASSERT_NE(screen.find("▌ T"), std::string::npos) << screen;
    // find equal to rfind means a single occurrence, so earlier drawings were overwritten rather
    // than stacked above the last one.
    EXPECT_EQ(screen.find("▌ T"), screen.rfind("▌ T")) << screen;
    for (int i = 0; i < 12; ++i) {
      const std::string name = "item" + std::to_string(i) + " ";
      EXPECT_EQ(screen.find(name), screen.rfind(name)) << screen;
      EXPECT_NE(screen.find(name), std::string::npos) << screen;
    }
    EXPECT_NE(screen.find(" ❯ item10"), std::string::npos) << screen;
    EXPECT_NE(screen.find("…"), std::string::npos) << screen;
  }
}

}  // namespace
}  // namespace tarnwick::cli
