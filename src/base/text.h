// Text helpers with Go's semantics where stored texts and messages depend on them: %q
// quoting, duration text, UTF-8 decoding and white space.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

inline constexpr char32_t kRuneError = 0xFFFD;

/// Decodes the rune at s[i] like Go's utf8.DecodeRuneInString: an invalid or truncated
/// sequence yields (kRuneError, 1).
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s, size_t i = 0);
/// Decodes the last rune ending at s[i-1] (Go's DecodeLastRuneInString on s[:i]).
DecodedRune DecodeLastRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
/// Replaces every invalid byte with U+FFFD (the encoding/json rule).
std::string SanitizeUTF8(std::string_view s);
/// Number of runes; each invalid byte counts as one (Go's utf8.RuneCountInString).
size_t RuneCount(std::string_view s);
/// The largest index <= i that does not split a multi-byte sequence.
size_t FloorRuneBoundary(std::string_view s, size_t i);
/// The smallest index >= i that does not split a multi-byte sequence.
size_t CeilRuneBoundary(std::string_view s, size_t i);
/// The first n runes of s (all of s when it is shorter).
std::string_view FirstRunes(std::string_view s, size_t n);
/// s when it has at most n runes, else its first n runes followed by "…".
std::string CutRunes(std::string_view s, size_t n);

/// Go's unicode.IsSpace.
bool IsSpace(char32_t r);
/// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);
/// Go's strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);
/// Go's strings.Fields.
std::vector<std::string_view> Fields(std::string_view s);
/// ASCII lower case (Go's strings.ToLower for ASCII input; other bytes unchanged).
std::string AsciiLower(std::string_view s);
/// Go's strings.ToLower: every code point to its lower case; invalid UTF-8 bytes become
/// U+FFFD (ASCII-only text is lowered byte by byte).
std::string ToLower(std::string_view s);

/// Go's strconv.Quote (the %q verb on a string).
std::string GoQuote(std::string_view s);
/// Go's %v of a list of strings: "[a b c]".
std::string GoList(const std::vector<std::string>& items);
/// Go's time.Duration.String: "0s", "1.5s", "2m0s", "1h0m0s", "500ms", "1µs", "-3s".
std::string GoDuration(std::chrono::nanoseconds d);

}  // namespace tarnwick::base
