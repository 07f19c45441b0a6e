/*
 * Tests the UTF-8 helpers: decoding forward and backward, encoding, validity and replacement, rune
 * boundaries, prefixes counted in runes, whitespace trimming and splitting, lowercasing, quoting,
 * and list and duration formatting. Across these, a malformed, overlong, surrogate or out-of-range
 * sequence decodes as kRuneError with size 1, so that scanning resumes at the next byte, and empty
 * input decodes with size 0. A randomized test ties backward decoding and the boundary helpers to
 * forward decoding.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, DecodeRuneRejectsWhatGoRejects) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  // Valid sequences report their full length. An encoded U+FFFD also returns kRuneError, but with
  // size 3, so only the size tells it apart from an error.
  const std::vector<Case> cases = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x82\xAC"
       "x",
       0x20AC, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD is three bytes long
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", kRuneError, 1},              // stray continuation byte
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xC1\xBF", kRuneError, 1},          // overlong
      {"\xE0\x9F\xBF", kRuneError, 1},      // overlong 3-byte form
      {"\xF0\x8F\xBF\xBF", kRuneError, 1},  // overlong 4-byte form
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xED\xBF\xBF", kRuneError, 1},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xFF", kRuneError, 1},
      {"\xE2\x82", kRuneError, 1},  // truncated
      {"\xE2\x82"
       "A",
       kRuneError, 1},  // bad third byte
      {"\xF0\x9F\x98"
       "A",
       kRuneError, 1},  // bad fourth byte
  };
  for (const Case& c : cases) {
    DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
  }
  // The second argument is a byte offset: decoding starts at byte 2, the two-byte sequence there.
  // An offset past the end gives size 0.
  EXPECT_EQ(DecodeRune("ab\xC3\xA9", 2).rune, 0xE9u);
  EXPECT_EQ(DecodeRune("ab", 5).size, 0u);
}

TEST(TextTest, DecodeLastRune) {
  struct Case {
    std::string in;
    size_t end;
    char32_t rune;
    size_t size;
  };
  // DecodeLastRune decodes the rune that ends just before byte end. When the bytes before end
  // don't form a complete valid sequence, it reports a single invalid byte, as the end-3 case
  // shows.
  const std::vector<Case> cases = {
      {"", 0, kRuneError, 0},
      {"ab", 1, 'a', 1},
      {"a\xE2\x82\xAC", 4, 0x20AC, 3},
      {"a\xE2\x82\xAC", 3, kRuneError, 1},  // ends inside the euro sign
      {"\xF0\x9F\x98\x80", 4, 0x1F600, 4},
      {"\xE2\x82\xAC\xAC", 4, kRuneError, 1},  // one continuation byte too many
      {"\x80\x80\x80\x80\x80", 5, kRuneError, 1},
      {"a\xE2", 2, kRuneError, 1},
      {"\xED\xA0\x80", 3, kRuneError, 1},
  };
  for (const Case& c : cases) {
    DecodedRune r = DecodeLastRune(c.in, c.end);
    EXPECT_EQ(r.rune, c.rune) << testing::PrintToString(c.in) << " end " << c.end;
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in) << " end " << c.end;
  }
}

TEST(TextTest, AppendRuneReplacesInvalidCodePoints) {
  std::string out;
  // The surrogate 0xD800 and 0x110000, one past the last code point, are each written as the
  // three-byte replacement.
  for (char32_t r : {char32_t('A'), char32_t(0xE9), char32_t(0x20AC), char32_t(0x1F600),
                     char32_t(0xD800), char32_t(0x110000)}) {
    AppendRune(out, r);
  }
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextTest, ValiditySanitizingAndCounting) {
  struct Case {
    std::string in;
    bool valid;
    std::string sanitized;
    size_t runes;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Each byte that decoding rejects becomes its own U+FFFD, so the truncated two-byte sequence
  // gives two replacements and the three-byte surrogate gives three; RuneCount counts the same
  // way.
  const std::vector<Case> cases = {
      {"", true, "", 0},
      {"h\xC3\xA9llo", true, "h\xC3\xA9llo", 5},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", 1},
      {"a\xFF"
       "b",
       false, "a" + fffd + "b", 3},
      {"\xE2\x82", false, fffd + fffd, 2},
      {"\xED\xA0\x80", false, fffd + fffd + fffd, 3},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xFF\xAA\x9E", false,
       "\xE6\x97\xA5\xE6\x9C\xAC" + fffd + fffd + fffd, 5},
      {"\xEF\xBF\xBD", true, fffd, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(SanitizeUTF8(c.in), c.sanitized) << testing::PrintToString(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes) << testing::PrintToString(c.in);
  }
}

TEST(TextTest, RuneBoundariesNeverSplitASequence) {
  struct Case {
    std::string in;
    size_t at, floor, ceil;
  };
  // Floor moves back and Ceil forward to the nearest rune start as forward decoding sees it;
  // offsets past the end clamp to the length, so 9 on the 5-byte string gives 5.
  const std::vector<Case> cases = {
      {"a\xE2\x82\xAC"
       "b",
       0, 0, 0},
      {"a\xE2\x82\xAC"
       "b",
       1, 1, 1},
      {"a\xE2\x82\xAC"
       "b",
       2, 1, 4},
      {"a\xE2\x82\xAC"
       "b",
       3, 1, 4},
      {"a\xE2\x82\xAC"
       "b",
       4, 4, 4},
      {"a\xE2\x82\xAC"
       "b",
       9, 5, 5},
      {"\xF0\x9F\x98\x80", 3, 0, 4},
      {"\x80\x80\x80", 1, 1, 1},       // stray continuation bytes are runes of their own
      {"\xE2\x82", 1, 1, 1},           // a truncated sequence is two invalid runes
      {"x\x80\x80\x80\x80", 4, 4, 4},  // too far from any lead byte
      {"\xE2\xE2\x82\xAC", 2, 1, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloorRuneBoundary(c.in, c.at), c.floor)
        << testing::PrintToString(c.in) << " at " << c.at;
    EXPECT_EQ(CeilRuneBoundary(c.in, c.at), c.ceil)
        << testing::PrintToString(c.in) << " at " << c.at;
  }
}

// Forward decoding defines where runes start; the backward and boundary helpers must agree
// with it on any byte soup, including truncated and overlong sequences.
TEST(TextTest, BackwardHelpersAgreeWithForwardDecoding) {
  const unsigned char alphabet[] = {'a',  0x80, 0x9F, 0xA0, 0xBF, 0xC2, 0xDF,
                                    0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
  // A fixed seed keeps every run alike; strings are 0 to 8 bytes long.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 9, '\0');
    for (char& c : s) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    // Marks every rune start that forward decoding finds, plus the end of the string.
    std::vector<bool> boundary(s.size() + 1, false);
    for (size_t i = 0; i < s.size();) {
      DecodedRune r = DecodeRune(s, i);
      boundary[i] = true;
      // Decoding backward from the end of each forward rune must give the same rune and size.
      DecodedRune last = DecodeLastRune(s, i + r.size);
      ASSERT_EQ(last.rune, r.rune) << testing::PrintToString(s) << " end " << i + r.size;
      ASSERT_EQ(last.size, r.size) << testing::PrintToString(s) << " end " << i + r.size;
      i += r.size;
    }
    boundary[s.size()] = true;
    for (size_t i = 0; i <= s.size(); ++i) {
      // Expected values come from scanning the marks; the scans always stop because index 0 and
      // s.size() are always marked.
      size_t floor = i, ceil = i;
      while (!boundary[floor]) --floor;
      while (!boundary[ceil]) ++ceil;
      ASSERT_EQ(FloorRuneBoundary(s, i), floor) << testing::PrintToString(s) << " at " << i;
      ASSERT_EQ(CeilRuneBoundary(s, i), ceil) << testing::PrintToString(s) << " at " << i;
    }
  }
}

// Runes are counted as decoding counts them, so an invalid byte is one rune, and a count above the
// total returns the whole string.
TEST(TextTest, FirstRunes) {
  EXPECT_EQ(FirstRunes("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(FirstRunes("ab", 5), "ab");
  EXPECT_EQ(FirstRunes("a\xFF"
                       "b",
                       2),
            "a\xFF");
  EXPECT_EQ(FirstRunes("abc", 0), "");
}

TEST(TextTest, IsSpaceIsGosSet) {
  // ASCII whitespace controls and the Unicode space characters count; the second list, including
  // zero-width characters and U+FFFD, must not.
  for (char32_t r : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << uint32_t(r);
  }
  for (char32_t r : {0x00, 0x08, 0x1C, 0x1F, 0x61, 0x7F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << uint32_t(r);
  }
}

TEST(TextTest, TrimSpaceAndFields) {
  // Only whole decoded space runes are trimmed: an invalid byte stops trimming and is kept, as the
  // 0xFF and bare 0xA0 cases show.
  EXPECT_EQ(TrimSpace(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA9"), "x");  // NBSP, U+3000, U+2029
  EXPECT_EQ(TrimSpace("\xC2\x85x\xC2\x85"), "x");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space stays
  EXPECT_EQ(TrimSpace("\xFFx \xFF"), "\xFFx \xFF");
  EXPECT_EQ(TrimSpace(" \xA0"), "\xA0");  // a bare 0xA0 byte is invalid, not NBSP
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");

  using Parts = std::vector<std::string_view>;
  // Fields splits on runs of space runes, multibyte ones included, drops empty fields and leaves
  // an invalid byte inside its field.
  EXPECT_EQ(Fields(" a  b\xE2\x80\x83"
                   "c\td\xFF e\n"),
            (Parts{"a", "b", "c", "d\xFF", "e"}));
  EXPECT_EQ(Fields("one"), (Parts{"one"}));
  EXPECT_EQ(Fields(""), Parts{});
  EXPECT_EQ(Fields(" \t\xE3\x80\x80"), Parts{});
}

TEST(TextTest, AsciiLowerLeavesOtherBytes) {
  // Only 'A' to 'Z' change; '@', '[' and '`', which sit next to the letters, and the bytes of a
  // multibyte sequence are untouched.
  EXPECT_EQ(AsciiLower("HeLLo-\xC3\x89Z@[`"), "hello-\xC3\x89z@[`");
}

TEST(TextTest, ToLowerMapsEveryCodePoint) {
  struct Case {
    std::string in, want;
  };
  // Each decoded rune is mapped on its own, so sigma never takes a final form and an invalid byte
  // becomes U+FFFD.
  const std::vector<Case> cases = {
      {"MiXeD-ASCII@[`", "mixed-ascii@[`"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                // ÉTÉ
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ: no final sigma
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // an invalid byte becomes U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(TextTest, GoQuoteMatchesStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {R"(C:\Users\me)", R"("C:\\Users\\me")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1F\x7F", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xFF", R"("\xff")"},
      {"a\xE2\x82", R"("a\xe2\x82")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "\"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"e\xCC\x81", "\"e\xCC\x81\""},           // combining mark is printable
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},     // a real U+FFFD is printable
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space
      {"\xE3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xC2\xAD", R"("\u00ad")"},              // soft hyphen (format)
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero-width space (format)
      {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
      {"\xC2\x85", R"("\u0085")"},              // C1 control
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xCD\xB8", R"("\u0378")"},              // unassigned
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},  // noncharacter
  };
  for (const Case& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(TextTest, GoList) {
  // Elements are joined by single spaces inside brackets, so an empty last element leaves a space
  // before ']'.
  EXPECT_EQ(GoList({}), "[]");
  EXPECT_EQ(GoList({"a"}), "[a]");
  EXPECT_EQ(GoList({"a", "b c", ""}), "[a b c ]");
}

TEST(TextTest, GoDurationMatchesTimeDurationString) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Below a microsecond the unit is ns, then µs (two bytes in UTF-8), ms and s, with trailing zero
  // fraction digits trimmed. From a minute up, h and m are written and seconds always follow.
  // Negative values get a leading minus, and the int64 minimum reads one nanosecond longer than
  // the maximum.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1ms, "1ms"},
      {500ms, "500ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {61s, "1m1s"},
      {2min, "2m0s"},
      {90min, "1h30m0s"},
      {1h, "1h0m0s"},
      {1h + 500ms, "1h0m0.5s"},
      {100h, "100h0m0s"},
      {-3s, "-3s"},
      {-1500ns, "-1.5\xC2\xB5s"},
      {-90min, "-1h30m0s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(GoDuration(c.d), c.want) << c.d.count() << "ns";
}

}  // namespace
}  // namespace tarnwick::base
