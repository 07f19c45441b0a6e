/*
 * UTF-8 decoding and encoding with the lead-byte checks described below, plus rune-aware helpers
 * built on DecodeRune: validation, repair, counting, boundary search, trimming, splitting,
 * lower-casing, and quoting and duration text in Go's style. Most helpers walk a string by the
 * size DecodeRune returns, so an invalid byte advances by exactly one and counts as one kRuneError
 * rune. Classification of non-ASCII runes comes from utf8proc, through IsPrint and ToLower. The
 * formatting helpers share appendHex, appendDecimal and appendFraction, which append digits to the
 * caller's string.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <cstdint>

#include "base/text_internal.h"

namespace tarnwick::base {

namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

// Continuation bytes have the bit pattern 10xxxxxx.
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The allowed range of the second byte for each leading byte, as in Go's utf8 tables:
// this is what rejects overlong forms, surrogates and code points above U+10FFFF.
struct LeadInfo {
  size_t size;  // 0 for a byte that cannot start a sequence
  unsigned char lo, hi;
};

// For example, lead 0xE0 needs a second byte of at least 0xA0, so E0 80 80 (an overlong U+0000)
// fails. Lead 0xED stops at 0x9F, which excludes the surrogates. Lead 0xF4 stops at 0x8F, which
// caps code points at U+10FFFF. Leads 0xC0, 0xC1 and 0xF5 and above never start a sequence.
LeadInfo leadInfo(unsigned char b) {
  if (b < 0xC2) return {0, 0, 0};  // continuation bytes and overlong 2-byte leads
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Writes exactly `digits` hex digits, most significant first. For example, 0x7F with 2 digits
// gives "7f".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// The do-while makes 0 print as "0". The 24-byte buffer holds the 20 digits of the largest uint64.
void appendDecimal(std::string& out, uint64_t v) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += buf[--n];
}

// Writes the fraction of v / 10^prec without trailing zeros (no point when it is zero),
// returning the integer part. The digits come out lowest first, so they are collected
// and reversed, as Go's fmtFrac writes them from the end of its buffer.
uint64_t appendFraction(std::string& out, uint64_t v, int prec) {
  // For example, v=1500 with prec=3: digits 0, 0 and 5 come out in turn, the leading zeros are
  // skipped, "5" is kept, and the call writes ".5" and returns 1. prec must not exceed 9, the
  // buffer size.
  char digits[9];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) digits[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    out += '.';
    while (n) out += digits[--n];
  }
  return v;
}

}  // namespace

// Returns size 0 at or past the end, and size 1 for an invalid byte. A correctly encoded
// kRuneError also returns kRuneError, but with its real size, which is why callers test size == 1
// to detect invalid bytes.
DecodedRune DecodeRune(std::string_view s, size_t i) {
  if (i >= s.size()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  LeadInfo lead = leadInfo(b0);
  // This length check is what keeps the reads of bytes 2 to 4 below within s.
  if (lead.size == 0 || s.size() - i < lead.size) return {kRuneError, 1};
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lead.lo || b1 > lead.hi) return {kRuneError, 1};
  if (lead.size == 2) return {char32_t((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  auto b2 = static_cast<unsigned char>(s[i + 2]);
  if (!isContinuation(b2)) return {kRuneError, 1};
  if (lead.size == 3) return {char32_t((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  auto b3 = static_cast<unsigned char>(s[i + 3]);
  if (!isContinuation(b3)) return {kRuneError, 1};
  return {char32_t((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)), 4};
}

// Decodes the rune that ends just before i. The result is kRuneError with size 0 at the start of
// the string, and kRuneError with size 1 when the last byte is not the end of a valid sequence.
DecodedRune DecodeLastRune(std::string_view s, size_t i) {
  if (i > s.size()) i = s.size();
  if (i == 0) return {kRuneError, 0};
  auto last = static_cast<unsigned char>(s[i - 1]);
  if (last < 0x80) return {last, 1};
  // Step back to the nearest byte that can start a sequence, at most 4 bytes in all.
  size_t lim = i >= 4 ? i - 4 : 0;
  size_t start = i - 1;
  while (start > lim && isContinuation(static_cast<unsigned char>(s[start]))) --start;
  // Cutting s at i stops a sequence from being read past i. A rune that does not end exactly at i
  // means the last byte stands alone.
  DecodedRune r = DecodeRune(s.substr(0, i), start);
  if (start + r.size != i) return {kRuneError, 1};
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF cannot be encoded, so they are written as kRuneError
  // instead.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    // Only a failed decode has size 1 at a non-ASCII byte.
    if (r.size == 1) return false;  // every multi-byte success has size >= 2
    i += r.size;
  }
  return true;
}

// Each invalid byte becomes one encoded kRuneError, and valid sequences are copied byte for byte.
// For example, "a\xFFb" becomes a, kRuneError, b.
std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // An invalid byte counts as one rune.
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

// Every byte that is not a continuation byte starts a rune (valid or not), so a split can
// only happen where the nearest lead byte within the last three begins a valid sequence
// that reaches past i.
size_t FloorRuneBoundary(std::string_view s, size_t i) {
  // For example, with s = "é" (C3 A9) and i = 1, the walk back reaches j = 0, which decodes with
  // size 2 and reaches past 1, so the result is 0. A stray A9 A9 with i = 1 decodes at 0 with size
  // 1, so 1 is returned.
  if (i >= s.size()) return s.size();
  size_t lim = i >= 3 ? i - 3 : 0;
  size_t j = i;
  while (j > lim && isContinuation(static_cast<unsigned char>(s[j]))) --j;
  if (j == i) return i;
  DecodedRune r = DecodeRune(s, j);
  return j + r.size > i ? j : i;
}

size_t CeilRuneBoundary(std::string_view s, size_t i) {
  size_t floor = FloorRuneBoundary(s, i);
  // Once the floor is known, the next boundary is one rune beyond it.
  if (floor == i || floor >= s.size()) return floor;
  return floor + DecodeRune(s, floor).size;
}

std::string CutRunes(std::string_view s, size_t n) {
  std::string_view head = FirstRunes(s, n);
  // The ellipsis is added only when something was actually cut.
  return head.size() == s.size() ? std::string(s) : std::string(head) + "…";
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops early when s runs out, so n larger than the rune count returns all of s.
  for (; n > 0 && i < s.size(); --n) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

// Covers the ASCII blanks, U+0085, U+00A0 and the Unicode spaces listed here. kRuneError is not a
// space, so trimming and splitting stop at invalid bytes.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  // ASCII space counts as printable. Control characters and DEL do not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  // Letters, marks, numbers, punctuation and symbols are the categories from Lu to So.
  utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // The category range excludes spaces other than ASCII ones (such as U+00A0), separators,
  // controls, format characters, surrogates, private use and unassigned code points.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune r = DecodeRune(s, start);
    if (!IsSpace(r.rune)) break;
    start += r.size;
  }
  size_t end = s.size();
  // The end > start guard keeps a string of only spaces from being trimmed twice; it returns
  // empty.
  while (end > start) {
    DecodedRune r = DecodeLastRune(s, end);
    if (!IsSpace(r.rune)) break;
    end -= r.size;
  }
  return s.substr(start, end - start);
}

// Splits on runs of IsSpace runes and never yields empty fields. For example, "  a b " gives ["a",
// "b"].
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t fieldStart = 0;
  bool inField = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    bool space = IsSpace(r.rune);
    if (space && inField) fields.push_back(s.substr(fieldStart, i - fieldStart));
    if (!space && !inField) fieldStart = i;
    inField = !space;
    i += r.size;
  }
  if (inField) fields.push_back(s.substr(fieldStart));
  return fields;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A-Z are changed, so bytes of 0x80 and above pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToLower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Pure-ASCII input takes the byte-wise path, and its length is unchanged.
  if (ascii) return AsciiLower(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    // An invalid byte decodes as kRuneError and is re-encoded from that, so invalid input is not
    // kept byte for byte. The output length may also differ from the input length.
    AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune))));
    i += r.size;
  }
  return out;
}

namespace {

void appendQuotedRune(std::string& out, char32_t r) {
  // The quote and backslash are checked before IsPrint, because both are printable and would
  // otherwise be copied bare.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    // An invalid byte keeps its own value as \x, so 0xFF becomes "\xff". SanitizeUTF8, by
    // contrast, would write kRuneError.
    if (r.rune == kRuneError && r.size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendQuotedRune(out, r.rune);
    }
    i += r.size;
  }
  out += '"';
  return out;
}

// Items are joined with single spaces and are not quoted, so ["a", "b c"] gives "[a b c]".
std::string GoList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string GoDuration(std::chrono::nanoseconds d) {
  int64_t count = d.count();
  // Negating in unsigned arithmetic keeps the most negative value exact.
  uint64_t u = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string out;
  if (count < 0) out += '-';
  constexpr uint64_t kSecond = 1'000'000'000;
  // Zero returns before the sign is used, so it is never "-0s".
  if (u == 0) return "0s";
  if (u < kSecond) {
    // Below a second the unit shrinks so that the integer part is never zero.
    int prec = u < 1'000 ? 0 : u < 1'000'000 ? 3 : 6;
    const char* unit = prec == 0 ? "ns" : prec == 3 ? "\u00b5s" : "ms";
    std::string frac;
    uint64_t whole = appendFraction(frac, u, prec);
    appendDecimal(out, whole);
    return out + frac + unit;
  }
  std::string frac;
  // Seconds keep up to nine fractional digits, with trailing zeros dropped.
  uint64_t secs = appendFraction(frac, u, 9);
  uint64_t mins = secs / 60, hours = mins / 60;
  if (hours > 0) {
    appendDecimal(out, hours);
    out += 'h';
  }
  // The minutes are printed whenever hours are, so 3600 s gives "1h0m0s" and 90 s gives "1m30s".
  if (mins > 0) {
    appendDecimal(out, mins % 60);
    out += 'm';
  }
  appendDecimal(out, secs % 60);
  return out + frac + "s";
}

}  // namespace tarnwick::base
