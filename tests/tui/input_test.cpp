// The input decoder: bytes in, key, mouse and paste messages out, whatever the splits.
#include "tui/input.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarnwick::tui {
namespace {

// Builds the expected KeyMsg; the modifier bits default to none.
InputEvent key(std::string name, std::string text = "", uint8_t mods = 0) {
  return KeyMsg{std::move(text), std::move(name), mods};
}
InputEvent mouse(MouseAction a, MouseButton b, int x, int y) { return MouseMsg{a, b, x, y, 0}; }
InputEvent paste(std::string text) { return PasteMsg{std::move(text)}; }

// Flattens events into one string that holds every field, so a failed comparison prints readable
// text; a key shows as name|text|mods.
std::string describe(const std::vector<InputEvent>& events) {
  std::string out;
  for (const InputEvent& e : events) {
    if (auto* k = std::get_if<KeyMsg>(&e)) {
      out += "key{" + k->name + "|" + k->text + "|" + std::to_string(k->mods) + "} ";
    } else if (auto* m = std::get_if<MouseMsg>(&e)) {
      out += "mouse{" + m->String() + "} ";
    } else {
      out += "paste{" + std::get<PasteMsg>(e).text + "} ";
    }
  }
  return out;
}

// Each chunk is fed as one read, and a Flush at the end stands for the pause after input, so
// pending bytes such as a lone Esc are emitted.
std::vector<InputEvent> decodeChunks(const std::vector<std::string>& chunks) {
  InputDecoder d;
  std::vector<InputEvent> out;
  for (const std::string& c : chunks) {
    for (InputEvent& e : d.Feed(c)) out.push_back(std::move(e));
  }
  for (InputEvent& e : d.Flush()) out.push_back(std::move(e));
  return out;
}

// Splits the same bytes one per read, so each sequence has to carry its state across reads.
std::vector<InputEvent> decodeBytewise(const std::vector<std::string>& chunks) {
  std::vector<std::string> bytes;
  for (const std::string& c : chunks) {
    for (char b : c) bytes.emplace_back(1, b);
  }
  return decodeChunks(bytes);
}

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<InputEvent> want;
};

TEST(InputDecoderTest, TableOfSequences) {
  // Rules the table checks: of the modified keys only shift on a letter carries text, LF is ctrl+j
  // and not enter, mouse cells are 1-based on the wire and 0-based in the message (10;5 becomes
  // 9,4), and terminal replies, focus reports and unknown sequences decode to no event at all.
  const Case cases[] = {
      {"letter", {"a"}, {key("a", "a")}},
      {"CJK split after its first byte", {"\xE4", "\xBD\xA0"}, {key("你", "你")}},
      {"CR is enter", {"\r"}, {key("enter")}},
      {"LF is ctrl+j", {"\n"}, {key("ctrl+j", "", kModCtrl)}},
      {"ctrl+c", {"\x03"}, {key("ctrl+c", "", kModCtrl)}},
      {"ctrl+z", {"\x1a"}, {key("ctrl+z", "", kModCtrl)}},
      {"backspace", {"\x7f"}, {key("backspace")}},
      {"space", {" "}, {key("space", " ")}},
      {"capital letter", {"Y"}, {key("shift+y", "Y", kModShift)}},
      {"lone Esc after the pause", {"\x1b"}, {key("esc")}},
      {"Esc before CR", {"\x1b\r"}, {key("alt+enter", "", kModAlt)}},
      {"Esc before a letter",
       {"\x1b"
        "a"},
       {key("alt+a", "", kModAlt)}},
      {"ctrl+@ and ctrl+backslash",
       {std::string("\0\x1c", 2)},
       {key("ctrl+@", "", kModCtrl), key("ctrl+\\", "", kModCtrl)}},
      {"CSI up", {"\x1b[A"}, {key("up")}},
      {"SS3 up", {"\x1bOA"}, {key("up")}},
      {"ctrl+home", {"\x1b[1;5H"}, {key("ctrl+home", "", kModCtrl)}},
      {"ctrl+end", {"\x1b[1;5F"}, {key("ctrl+end", "", kModCtrl)}},
      {"alt+up", {"\x1b[1;3A"}, {key("alt+up", "", kModAlt)}},
      {"Esc before a CSI key", {"\x1b\x1b[A"}, {key("alt+up", "", kModAlt)}},
      {"pgup", {"\x1b[5~"}, {key("pgup")}},
      {"pgdown", {"\x1b[6~"}, {key("pgdown")}},
      {"shift+tab", {"\x1b[Z"}, {key("shift+tab", "", kModShift)}},
      {"F1 by SS3 and F5, shift+F12 by CSI",
       {"\x1bOP\x1b[15~\x1b[24;2~"},
       {key("f1"), key("f5"), key("shift+f12", "", kModShift)}},
      {"shift+enter, keyboard protocol", {"\x1b[13;2u"}, {key("shift+enter", "", kModShift)}},
      {"ctrl+shift+v", {"\x1b[118;6u"}, {key("ctrl+shift+v", "", kModCtrl | kModShift)}},
      {"super+c", {"\x1b[99;9u"}, {key("super+c", "", kModSuper)}},
      {"meta+c", {"\x1b[99;33u"}, {key("meta+c", "", kModMeta)}},
      {"caps lock bit ignored", {"\x1b[99;69u"}, {key("ctrl+c", "", kModCtrl)}},
      {"ctrl+c, keyboard protocol", {"\x1b[99;5u"}, {key("ctrl+c", "", kModCtrl)}},
      {"Esc, keyboard protocol", {"\x1b[27u"}, {key("esc")}},
      {"shift+letter types the capital", {"\x1b[97;2u"}, {key("shift+a", "A", kModShift)}},
      {"key release ignored", {"\x1b[97;1:3u"}, {}},
      {"xterm modifyOtherKeys", {"\x1b[27;2;13~"}, {key("shift+enter", "", kModShift)}},
      {"left press", {"\x1b[<0;10;5M"}, {mouse(MouseAction::kPress, MouseButton::kLeft, 9, 4)}},
      {"left-button motion",
       {"\x1b[<32;11;5M"},
       {mouse(MouseAction::kMotion, MouseButton::kLeft, 10, 4)}},
      {"release", {"\x1b[<0;11;5m"}, {mouse(MouseAction::kRelease, MouseButton::kLeft, 10, 4)}},
      {"wheel up", {"\x1b[<64;1;1M"}, {mouse(MouseAction::kWheel, MouseButton::kWheelUp, 0, 0)}},
      {"wheel down",
       {"\x1b[<65;1;1M"},
       {mouse(MouseAction::kWheel, MouseButton::kWheelDown, 0, 0)}},
      {"right press", {"\x1b[<2;3;3M"}, {mouse(MouseAction::kPress, MouseButton::kRight, 2, 2)}},
      {"paste over three reads", {"\x1b[200~a\r", "\n\x1b[", "Ab\x1b[201~"}, {paste("a\n\x1b[Ab")}},
      {"lone CR in a paste", {"\x1b[200~x\ry\x1b[201~z"}, {paste("x\ny"), key("z", "z")}},
      {"OSC 11 reply ending in BEL", {"\x1b]11;rgb:0000/0000/0000\x07"}, {}},
      {"OSC 11 reply ending in ST", {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\"}, {}},
      {"DCS and APC", {"\x1bPdata\x1b\\\x1b_apc\x1b\\q"}, {key("q", "q")}},
      {"unknown CSI", {"\x1b[999z"}, {}},
      {"focus reports", {"\x1b[I\x1b[O"}, {}},
      {"cursor position report", {"\x1b[12;40R"}, {}},
      {"invalid byte", {"\xFF"}, {key("\xEF\xBF\xBD", "\xEF\xBF\xBD")}},
      {"broken sequence then ASCII",
       {"\xE4"
        "a"},
       {key("\xEF\xBF\xBD", "\xEF\xBF\xBD"), key("a", "a")}},
      {"one key per character", {"ab你"}, {key("a", "a"), key("b", "b"), key("你", "你")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(decodeChunks(c.chunks)), describe(c.want)) << c.name;
    // Every case must decode the same whether its chunks are fed as given or byte by byte.
    EXPECT_EQ(describe(decodeBytewise(c.chunks)), describe(c.want)) << c.name << " byte by byte";
  }
}

TEST(InputDecoderTest, LoneEscWaitsForFlush) {
  InputDecoder d;
  // A lone Esc may be the start of a sequence, so Feed holds it back and reports Pending until
  // Flush decides it.
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(describe(d.Flush()), describe({key("esc")}));
  EXPECT_FALSE(d.Pending());
}

TEST(InputDecoderTest, APauseEndsWhatWasStarted) {
  struct FlushCase {
    std::string bytes;
    std::vector<InputEvent> want;
  };
  // On a pause, an unfinished introducer becomes alt plus its character, while a reply that was
  // cut off is dropped.
  const FlushCase cases[] = {
      {"\x1b[", {key("alt+[", "", kModAlt)}},
      {"\x1b]", {key("alt+]", "", kModAlt)}},
      {"\x1bP", {key("alt+shift+p", "", kModAlt | kModShift)}},
      {"\x1bO", {key("alt+shift+o", "", kModAlt | kModShift)}},
      {"\x1b]11;rgb:00", {}},  // a reply cut off by the pause is dropped
      {"\x1b[12;", {}},
  };
  for (const FlushCase& c : cases) {
    InputDecoder d;
    EXPECT_TRUE(d.Feed(c.bytes).empty()) << c.bytes;
    EXPECT_TRUE(d.Pending()) << c.bytes;
    EXPECT_EQ(describe(d.Flush()), describe(c.want)) << c.bytes;
    // After a flush the decoder is back at its start, so ordinary typing decodes again.
    EXPECT_EQ(describe(d.Feed("a")), describe({key("a", "a")}))
        << "typing goes on after " << c.bytes;
  }
}

TEST(InputDecoderTest, PasteIsNotPendingInput) {
  InputDecoder d;
  EXPECT_TRUE(d.Feed("\x1b[200~half a paste").empty());
  // Pending stays false during a paste, so Flush returns nothing and the decoder keeps the partial
  // paste for the next read.
  EXPECT_FALSE(d.Pending());  // the reader does not time a paste out
  EXPECT_TRUE(d.Flush().empty());
  EXPECT_EQ(describe(d.Feed(" and the rest\x1b[201~")),
            describe({paste("half a paste and the rest")}));
}

TEST(InputDecoderTest, OverlongSequencesAreDroppedWhole) {
  InputDecoder d;
  // A 100 KiB OSC and a 10000-digit CSI are each skipped up to their terminator, and the key that
  // follows still decodes.
  std::string osc = "\x1b]52;c;" + std::string(100 * 1024, 'x') + "\x07" + "z";
  EXPECT_EQ(describe(d.Feed(osc)), describe({key("z", "z")}));
  std::string csi = "\x1b[" + std::string(10000, '1') + "A" + "y";
  EXPECT_EQ(describe(d.Feed(csi)), describe({key("y", "y")}));
}

TEST(InputDecoderTest, KeyStringIsTextOrName) {
  struct StrCase {
    std::string bytes;
    std::string want;
  };
  // String() gives the key's text when it has some, except space, which shows its name; keys with
  // no text show their name.
  const StrCase cases[] = {{" ", "space"},     {"x", "x"},         {"X", "X"},
                           {"\x03", "ctrl+c"}, {"\x1bx", "alt+x"}, {"\x1b[1;2A", "shift+up"}};
  for (const StrCase& c : cases) {
    auto events = decodeChunks({c.bytes});
    ASSERT_EQ(events.size(), 1u) << c.bytes;
    EXPECT_EQ(std::get<KeyMsg>(events[0]).String(), c.want);
  }
}

TEST(InputDecoderTest, RandomSplitsGiveTheSameMessages) {
  // The stream mixes text, a wide character, CSI and SS3 keys, mouse, paste, a reply, the keyboard
  // protocol, Esc, an invalid byte and modifyOtherKeys.
  const std::string stream =
      "ab\x1b[A\xE4\xBD\xA0\x1b[<0;10;5M\x1b[200~p\r\nq\x1b[201~\x1b]11;rgb:1/2/3\x07\x1b[13;2u"
      "\x1bOP\x1b\r\xFFz\x1b[27;5;99~";
  std::vector<InputEvent> whole = decodeChunks({stream});
  // A fixed seed makes any failing split repeat; chunk sizes run from 1 to 7 bytes.
  std::mt19937 rng(24);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> chunks;
    size_t i = 0;
    while (i < stream.size()) {
      size_t n = 1 + rng() % 7;
      chunks.push_back(stream.substr(i, n));
      i += n;
    }
    ASSERT_EQ(describe(decodeChunks(chunks)), describe(whole)) << "round " << round;
  }
}

}  // namespace
}  // namespace tarnwick::tui
