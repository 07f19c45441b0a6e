/*
 * Tests the encoding module. Detect and DetectQuick choose a Kind for a byte sample, Decode turns
 * bytes of a Kind into UTF-8, Encode turns UTF-8 back into a Kind, and Decoder gives a streaming
 * GB18030 decoder. Detection rests on byte-order marks, on where zero bytes fall in UTF-16 units,
 * and on whether the bytes read as UTF-8 or GB18030, giving Unknown when nothing fits. The
 * round-trip test ties these together: text encoded as a Kind must be detected as that Kind and
 * decode back unchanged.
 */
#include "fileutil/encoding/encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "support/bytes.h"

namespace tarnwick::fileutil::encoding {
namespace {

using tarnwick::testing::Bytes;

// n bytes of UTF-16LE ASCII text ("ab..."), no mark.
std::string utf16leAscii(size_t n) {
  std::string s;
  // n/2 units are built, so an odd n drops its last byte.
  for (size_t i = 0; i < n / 2; ++i) {
    s += static_cast<char>('a' + i % 26);
    s += '\0';
  }
  return s;
}

// 32 bytes with zeros at the given parity; the other bytes 'x'.
std::string zerosAt(int parity) {
  std::string s(32, 'x');
  // Parity 1 zeros the high byte of every little-endian unit, and parity 0 the high byte of every
  // big-endian one.
  for (size_t i = static_cast<size_t>(parity); i < s.size(); i += 2) s[i] = '\0';
  return s;
}

const std::string kNiHaoGB = Bytes({0xC4, 0xE3, 0xBA, 0xC3, 0x0A, 0xCA, 0xC0, 0xBD, 0xE7, 0x0A});
const std::string kNiHaoUTF8 = "你好\n世界\n";

TEST(DetectTest, KindsOfSamples) {
  // Half the units zero at each offset: 8 units with a zero low byte, 8 with a zero high.
  std::string half;
  // x\0 puts the zero at an odd offset, and \0x puts it at an even one.
  for (int i = 0; i < 8; ++i) half += std::string("x\0", 2);
  for (int i = 0; i < 8; ++i) half += std::string("\0x", 2);
  struct Case {
    const char* name;
    std::string data;
    Kind want;
  } cases[] = {
      {"empty", "", Kind::UTF8},
      {"FF FE alone", Bytes({0xFF, 0xFE}), Kind::UTF16LE},
      {"FE FF alone", Bytes({0xFE, 0xFF}), Kind::UTF16BE},
      {"EF BB BF alone", Bytes({0xEF, 0xBB, 0xBF}), Kind::UTF8BOM},
      {"14 bytes of UTF-16LE are valid UTF-8", utf16leAscii(14), Kind::UTF8},
      {"16 bytes of UTF-16LE", utf16leAscii(16), Kind::UTF16LENoBOM},
      {"32 bytes, zeros at odd offsets", zerosAt(1), Kind::UTF16LENoBOM},
      {"32 bytes, zeros at even offsets", zerosAt(0), Kind::UTF16BENoBOM},
      {"half the units zero at each offset", half, Kind::UTF8},
      {"non-ASCII UTF-8 is never GB18030", "héllo wörld 你好", Kind::UTF8},
      {"GB18030 Chinese", kNiHaoGB, Kind::GB18030},
      {"a lone FF", Bytes({0xFF}), Kind::Unknown},
      {"a GB18030 lead byte at the very end", kNiHaoGB + Bytes({0x81}), Kind::Unknown},
      {"UTF-8 mark wins over the rest", Bytes({0xEF, 0xBB, 0xBF, 0xFF}), Kind::UTF8BOM},
  };
  // half has 16 units with 8 zeros at each offset. LE meets 8*10 >= 3*16 but fails 16 >= 16*8, and
  // BE fails the same way, so the sample stays UTF-8. The lone FF and the GB18030 text with a
  // cut-off lead byte read as neither UTF-8 nor GB18030.
  for (const auto& c : cases) EXPECT_EQ(Detect(c.data), c.want) << c.name;
}

TEST(DetectTest, UTF16RuleIsExactAtItsBounds) {
  // 20 units: LE needs O*10 >= 3*20 (O >= 6) and 20 >= 20*E (E <= 1).
  auto make = [](int oddZeros, int evenZeros) {
    std::string s(40, 'x');
    for (int i = 0; i < oddZeros; ++i) s[static_cast<size_t>(2 * i + 1)] = '\0';
    for (int i = 0; i < evenZeros; ++i) s[static_cast<size_t>(38 - 2 * i)] = '\0';
    return s;
  };
  // make(6,1) passes with 60 >= 60 and 20 >= 20; make(5,0) fails since 50 < 60; make(6,2) fails
  // since 20 < 40.
  EXPECT_EQ(DetectUTF16NoBOM(make(6, 1)), Kind::UTF16LENoBOM);
  EXPECT_EQ(DetectUTF16NoBOM(make(5, 0)), std::nullopt);
  EXPECT_EQ(DetectUTF16NoBOM(make(6, 2)), std::nullopt);
  // An odd trailing byte is outside the counted prefix.
  EXPECT_EQ(DetectUTF16NoBOM(utf16leAscii(16) + std::string(1, '\0')), Kind::UTF16LENoBOM);
  // These 15 bytes count as 7 units with 7 odd zeros, meeting both ratios (70 >= 21, 7 >= 0), so a
  // sample this short is refused on its length.
  EXPECT_EQ(DetectUTF16NoBOM(utf16leAscii(14) + "x"), std::nullopt);
}

TEST(DetectQuickTest, OnlyMarks) {
  EXPECT_EQ(DetectQuick(Bytes({0xEF, 0xBB, 0xBF, 'a'})), Kind::UTF8BOM);
  EXPECT_EQ(DetectQuick(Bytes({0xFF, 0xFE})), Kind::UTF16LE);
  EXPECT_EQ(DetectQuick(Bytes({0xFE, 0xFF, 0})), Kind::UTF16BE);
  // DetectQuick looks only at marks, so GB18030 text and UTF-16 without a mark both come back as
  // UTF-8.
  EXPECT_EQ(DetectQuick(kNiHaoGB), Kind::UTF8);
  EXPECT_EQ(DetectQuick(utf16leAscii(32)), Kind::UTF8);
}

TEST(DecodeTest, Table) {
  struct Case {
    const char* name;
    std::string data;
    Kind kind;
    std::string want;
  } cases[] = {
      {"FF FE alone", Bytes({0xFF, 0xFE}), Kind::UTF16LE, ""},
      {"UTF-8 mark dropped", "\xEF\xBB\xBFhi", Kind::UTF8BOM, "hi"},
      {"UTF-16LE with mark", Bytes({0xFF, 0xFE, 'h', 0, 'i', 0}), Kind::UTF16LE, "hi"},
      {"UTF-16BE with mark", Bytes({0xFE, 0xFF, 0, 'h', 0, 'i'}), Kind::UTF16BE, "hi"},
      {"surrogate pair", Bytes({0x3D, 0xD8, 0x00, 0xDE}), Kind::UTF16LENoBOM, "\U0001F600"},
      {"BE surrogate pair", Bytes({0xD8, 0x3D, 0xDE, 0x00}), Kind::UTF16BENoBOM, "\U0001F600"},
      {"unpaired high surrogate at the end", Bytes({'a', 0, 0x3D, 0xD8}), Kind::UTF16LENoBOM,
       "a\xEF\xBF\xBD"},
      {"lone low surrogate", Bytes({0x00, 0xDE, 'b', 0}), Kind::UTF16LENoBOM,
       "\xEF\xBF\xBD"
       "b"},
      {"high surrogate before a plain unit", Bytes({0x3D, 0xD8, 'c', 0}), Kind::UTF16LENoBOM,
       "\xEF\xBF\xBD"
       "c"},
      {"odd trailing byte dropped", Bytes({'a', 0, 'b'}), Kind::UTF16LENoBOM, "a"},
      {"GB18030", kNiHaoGB, Kind::GB18030, kNiHaoUTF8},
      {"bad GB18030 comes back unchanged", Bytes({0xFF}), Kind::GB18030, Bytes({0xFF})},
      {"unknown passes through", Bytes({0xFF, 0x00, 0x81}), Kind::Unknown,
       Bytes({0xFF, 0x00, 0x81})},
      {"UTF-8 passes through", "plain", Kind::UTF8, "plain"},
  };
  // Decode drops a mark and turns each unpaired surrogate into U+FFFD, and an odd trailing byte is
  // dropped. The pair D83D DE00 combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. GB18030 it
  // cannot decode, and Unknown, come back exactly as given.
  for (const auto& c : cases) EXPECT_EQ(Decode(c.data, c.kind), c.want) << c.name;
}

TEST(EncodeTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    std::string want;
  } cases[] = {
      {"U+1F600 UTF-16LE", "\U0001F600", Kind::UTF16LE,
       Bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE})},
      {"U+1F600 UTF-16BE no mark", "\U0001F600", Kind::UTF16BENoBOM,
       Bytes({0xD8, 0x3D, 0xDE, 0x00})},
      {"UTF-16BE with mark", "hi", Kind::UTF16BE, Bytes({0xFE, 0xFF, 0, 'h', 0, 'i'})},
      {"UTF-16LE no mark", "hi", Kind::UTF16LENoBOM, Bytes({'h', 0, 'i', 0})},
      {"invalid UTF-8 byte becomes U+FFFD", "a\xFF", Kind::UTF16LENoBOM,
       Bytes({'a', 0, 0xFD, 0xFF})},
      {"UTF-8 mark written", "x", Kind::UTF8BOM, "\xEF\xBB\xBFx"},
      {"GB18030", kNiHaoUTF8, Kind::GB18030, kNiHaoGB},
      {"text GB18030 cannot take stays as it is", "a\xFF", Kind::GB18030, "a\xFF"},
      {"unknown passes through", Bytes({0xFF, 0x80}), Kind::Unknown, Bytes({0xFF, 0x80})},
  };
  // Encode writes the mark for the kinds that carry one and turns invalid UTF-8 into U+FFFD for
  // UTF-16. It leaves text GB18030 cannot take, and Unknown, unchanged.
  for (const auto& c : cases) EXPECT_EQ(Encode(c.text, c.kind), c.want) << c.name;
}

// Writing text back under the kind Detect found gives the same bytes.
TEST(EncodeTest, RoundTripsEveryKind) {
  // The sample holds three- and four-byte UTF-8 sequences besides ASCII, so each kind must handle
  // its longer forms, including UTF-16 surrogate pairs.
  std::string sample = "line one\nzwei — 二\n\U0001F600 end\n";
  for (Kind k : {Kind::UTF8, Kind::UTF8BOM, Kind::UTF16LE, Kind::UTF16BE, Kind::GB18030,
                 Kind::UTF16LENoBOM, Kind::UTF16BENoBOM}) {
    std::string encoded = Encode(sample, k);
    EXPECT_EQ(Detect(encoded), k) << static_cast<int>(k);
    EXPECT_EQ(Decode(encoded, k), sample) << static_cast<int>(k);
  }
  std::string unknown = Bytes({'a', 0xFF, 'b', 0x81});
  ASSERT_EQ(Detect(unknown), Kind::Unknown);
  // Unknown bytes survive Decode and then Encode unchanged, invalid bytes included.
  EXPECT_EQ(Encode(Decode(unknown, Kind::Unknown), Kind::Unknown), unknown);
}

TEST(KindTest, NumbersAreFixed) {
  // The enumerator values are pinned, so inserting or reordering a Kind fails here.
  EXPECT_EQ(static_cast<int>(Kind::UTF8), 0);
  EXPECT_EQ(static_cast<int>(Kind::UTF8BOM), 1);
  EXPECT_EQ(static_cast<int>(Kind::UTF16LE), 2);
  EXPECT_EQ(static_cast<int>(Kind::UTF16BE), 3);
  EXPECT_EQ(static_cast<int>(Kind::GB18030), 4);
  EXPECT_EQ(static_cast<int>(Kind::Unknown), 5);
  EXPECT_EQ(static_cast<int>(Kind::UTF16LENoBOM), 6);
  EXPECT_EQ(static_cast<int>(Kind::UTF16BENoBOM), 7);
}

TEST(DecoderTest, OnlyGB18030Streams) {
  // Only GB18030 gets a streaming decoder; every other kind yields nullptr.
  EXPECT_NE(Decoder(Kind::GB18030), nullptr);
  for (Kind k : {Kind::UTF8, Kind::UTF8BOM, Kind::UTF16LE, Kind::UTF16BE, Kind::Unknown,
                 Kind::UTF16LENoBOM, Kind::UTF16BENoBOM}) {
    EXPECT_EQ(Decoder(k), nullptr) << static_cast<int>(k);
  }
}

// Every split point of the input, including inside two- and four-byte sequences.
TEST(DecoderTest, SplitSequenceCarriesOver) {
  std::string gb = kNiHaoGB + Encode("\U0001F600", Kind::GB18030) + "z";
  ASSERT_EQ(Encode("\U0001F600", Kind::GB18030).size(), 4u);
  // cut runs from 0 to the full length, so it also lands inside the two-byte and four-byte
  // sequences. The first, non-final write must hold back an unfinished sequence for the second,
  // final one.
  for (size_t cut = 0; cut <= gb.size(); ++cut) {
    auto d = Decoder(Kind::GB18030);
    std::string out;
    ASSERT_TRUE(d->Write(std::string_view(gb).substr(0, cut), false, out)) << cut;
    ASSERT_TRUE(d->Write(std::string_view(gb).substr(cut), true, out)) << cut;
    EXPECT_EQ(out, kNiHaoUTF8 + "\U0001F600z") << cut;
  }
}

TEST(DecoderTest, BadInputFails) {
  auto cut = Decoder(Kind::GB18030);
  std::string out;
  // This write is not final, so the trailing byte is held and only a is written.
  EXPECT_TRUE(cut->Write(Bytes({'a', 0xC4}), false, out));
  // The final empty write finds the held byte unfinished and fails as incomplete, adding nothing
  // to out.
  auto st = cut->Write("", true, out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("incomplete"), std::string::npos);
  EXPECT_EQ(out, "a");

  auto bad = Decoder(Kind::GB18030);
  out.clear();
  // A byte that cannot start a sequence fails as invalid even before the final write.
  st = bad->Write(Bytes({'a', 0xFF, 'b'}), false, out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("invalid"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::fileutil::encoding
