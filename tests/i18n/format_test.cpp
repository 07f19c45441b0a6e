/*
 * Tests i18n::Format, a printf-style formatter whose verbs %s, %v, %q and %d act on each
 * argument's type and which writes any fault into the output as a "%!" marker instead of failing.
 * Table cases compare each output with the exact text expected. argsFor and expectNoFault build
 * one fitting argument per directive and check that FormatList leaves no "%!" in the result. That
 * check runs over every catalogue text in both editions and over every literal i18n::Format call
 * found by scanning the source tree.
 */
#include "i18n/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "i18n/messages.h"
#include "support/build_paths.h"

namespace tarnwick::i18n {
namespace {

using namespace std::chrono_literals;

// Each case pairs an output with its exact text. Durations print compactly (90s gives "1m30s"),
// but %d prints them in nanoseconds (2s gives 2000000000). %q on an int quotes it as a character,
// and -1 or the surrogate 0xD800 become U+FFFD.
TEST(Format, VerbsByValueType) {
  const base::Error err = base::NewError("open x: denied");
  // A default-constructed base::Error counts as nil: %v prints "<nil>", while %s gives a fault
  // marker.
  const base::Error nilErr;
  const std::vector<std::string> list = {"a b", "c\"d"};
  const std::vector<std::string> none;
  const struct {
    std::string got, want;
  } cases[] = {
      {Format("plain"), "plain"},
      {Format("%s|%v|%q", "hi", "hi", "hi"), "hi|hi|\"hi\""},
      {Format("%q", R"(C:\Users\a "b")"), R"("C:\\Users\\a \"b\"")"},
      {Format("%q", "tab\there\x01"), R"("tab\there\x01")"},
      {Format("%s", std::string("text")), "text"},
      {Format("%s", std::string_view("view")), "view"},
      {Format("%d|%v", 42, -7), "42|-7"},
      {Format("%d", 18446744073709551615ull), "18446744073709551615"},
      {Format("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Format("%q|%q|%q|%q", 65, 0x4E2D, int{'\''}, int{'"'}), R"('A'|'中'|'\''|'"')"},
      {Format("%q|%q", -1, 0xD800), "'\xEF\xBF\xBD'|'\xEF\xBF\xBD'"},
      {Format("%v|%v", true, false), "true|false"},
      {Format("%v|%s|%q", err, err, err), R"(open x: denied|open x: denied|"open x: denied")"},
      {Format("%v|%s", nilErr, nilErr), "<nil>|%!s(<nil>)"},
      {Format("%v|%s|%q", list, list, list), R"([a b c"d]|[a b c"d]|["a b" "c\"d"])"},
      {Format("%v", none), "[]"},
      {Format("%s|%v|%q|%d", 90s, 1500ms, 2min, 2s), "1m30s|1.5s|\"2m0s\"|2000000000"},
      {Format("100%%"), "100%"},
      {Format("%%%d%%", 5), "%5%"},
  };
  // The cases are not stopped at the first mismatch, so every failing case is reported.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A verb that does not suit its argument prints the verb, the type and the value. A missing
// argument shows as MISSING, leftover arguments are appended after EXTRA, and a trailing lone %
// shows as NOVERB. %d on a list is applied to each element, so the marker appears inside the
// brackets.
TEST(Format, FaultsShowInTheText) {
  const base::Error nilErr;
  const std::vector<std::string> list = {"x"};
  const struct {
    std::string got, want;
  } cases[] = {
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("%s", 5), "%!s(int=5)"},
      {Format("%s", 5u), "%!s(uint=5)"},
      {Format("%s|%d|%q", true, false, true), "%!s(bool=true)|%!d(bool=false)|%!q(bool=true)"},
      {Format("%d", nilErr), "%!d(<nil>)"},
      {Format("%d", list), "[%!d(string=x)]"},
      {Format("%x", "ab"), "%!x(string=ab)"},
      {Format("%é", 1), "%!é(int=1)"},
      {Format("%s and %d", "a"), "a and %!d(MISSING)"},
      {Format("none", 1, "two"), "none%!(EXTRA int=1, string=two)"},
      {Format("50%"), "50%!(NOVERB)"},
      {Format("%"), "%!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Real catalogue formats with real arguments, including a base::Error whose message is inserted by
// %v.
TEST(Format, CatalogueTextsInBothEditions) {
  EXPECT_EQ(Format(English().ToolApprovalChoices, "bash", "git *"),
            "1. Allow once\n2. Allow bash for this session\n3. Always allow git * (save to "
            "config)\n4. Deny\nChoose [1/2/3/4] (y/a/p/n also work)");
  EXPECT_EQ(Format(Chinese().ChatStatusRetryingFmt, "⠋", 2, 5), "⠋ 正在重试 (2/5)… (Esc 取消)");
  EXPECT_EQ(Format(English().SkipStaleCustomEntryFmt, "my model", "http://x"),
            "skipping stale \"my model\" entry from tarnwick.toml (pointing at http://x) — please "
            "remove it from [[providers]]");
  EXPECT_EQ(Format(English().ConfigErrorFmt, "/p/tarnwick.toml", base::NewError("line 3: bad")),
            "/p/tarnwick.toml — error: line 3: bad");
}

// Precision on an integer sets a minimum number of digits, and "%.0d" of 0 prints nothing. The
// zero flag gives way to '-', so "%-05d" pads with spaces. On strings, width and precision count
// characters rather than bytes: "中文" at width 4 gets two spaces, and ".1" keeps one ideograph.
TEST(Format, FlagsWidthAndPrecision) {
  const struct {
    std::string got, want;
  } cases[] = {
      {Format("%02d-%02d %02d:%02d", 3, 7, 9, 5), "03-07 09:05"},
      {Format("%02d|%02d|%02d", 12, 123, 0), "12|123|00"},
      {Format("%05d|%05d|%+05d", -42, 42u, 42), "-0042|00042|+0042"},
      {Format("%5d|%-5d|%-05d|", 42, 42, 42), "   42|42   |42   |"},
      {Format("%+d|% d|%+d", 5, 5, -5), "+5| 5|-5"},
      {Format("%.3d|%6.3d|%.0d", 7, -7, 0), "007|  -007|"},
      {Format("%6s|%-6s|%.2s", "ab", "ab", "abcdef"), "    ab|ab    |ab"},
      {Format("%4s|%.1s", "中文", "中文"), "  中文|中"},
      {Format("%8q|%5v", "a", true), "     \"a\"| true"},
      {Format("%5%"), "%"},
      {Format("%05"), "%!(NOVERB)"},
      {Format("%02d", "x"), "%!d(string=x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A width from a hostile format is capped instead of allocating without bound.
  EXPECT_LE(Format("%99999999999d", 1).size(), size_t{1} << 17);
}

// A value of the kind each directive's verb expects, so only a directive the formatter
// cannot read shows "%!".
std::vector<FormatArg> argsFor(std::string_view format, std::vector<std::string>& texts) {
  // The group captures the single character after the flags, width and precision.
  static const std::regex directive(R"(%[-+# 0]*[0-9]*(?:\.[0-9]*)?(.))");
  std::vector<FormatArg> args;
  // texts belongs to the caller and outlives args. Reserving 64 keeps strings already handed to
  // args at fixed addresses, provided a format has at most 64 directives other than "%%".
  texts.reserve(64);
  const std::string f(format);
  for (std::sregex_iterator it(f.begin(), f.end(), directive), end; it != end; ++it) {
    const char verb = (*it)[1].str()[0];
    // "%%" takes no argument, so nothing is added for it.
    if (verb == '%') continue;
    // %d gets the int 7 and every other verb gets the string "x". A fault therefore means a
    // directive fits neither type, or one the formatter cannot parse.
    if (verb == 'd') {
      args.emplace_back(7);
    } else {
      texts.push_back("x");
      args.emplace_back(texts.back());
    }
  }
  return args;
}

void expectNoFault(std::string_view where, std::string_view format) {
  std::vector<std::string> texts;
  const std::vector<FormatArg> args = argsFor(format, texts);
  const std::string out = FormatList(format, args);
  // On failure the message shows the field or file name, the format and the output.
  EXPECT_EQ(out.find("%!"), std::string::npos) << where << ": " << format << " -> " << out;
}

// Both editions are checked for every field. The count of more than 50 catches a loop that
// silently checks almost nothing.
TEST(Format, EveryCatalogueFormatFormatsCleanly) {
  size_t seen = 0;
  for (const MessageField& f : MessageFields()) {
    for (const Messages* m : {&English(), &Chinese()}) {
      const std::string_view text = m->*f.member;
      // Texts without '%' are not formats. UsageBody is printed as is, so it is not treated as a
      // format.
      if (text.find('%') == std::string_view::npos || f.name == "UsageBody") continue;
      expectNoFault(f.name, text);
      ++seen;
    }
  }
  EXPECT_GT(seen, 50u);
}

// Every literal format handed to i18n::Format in the program's sources.
TEST(Format, EveryFormatInTheCodeFormatsCleanly) {
  // Only calls whose first argument is a single string literal are matched, and escape sequences
  // are kept as they stand in the source.
  static const std::regex call(R"re(i18n::Format\(\s*"((?:[^"\\]|\\.)*)")re");
  size_t seen = 0;
  // TW_SOURCE_ROOT is the source tree; only .cpp and .h files are read.
  for (const auto& e : std::filesystem::recursive_directory_iterator(TW_SOURCE_ROOT)) {
    if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
    std::ifstream in(e.path());
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string src = buf.str();
    for (std::sregex_iterator it(src.begin(), src.end(), call), end; it != end; ++it) {
      std::string literal = (*it)[1].str();
      literal = std::regex_replace(literal, std::regex(R"(\\(["\\]))"), "$1");
      expectNoFault(e.path().filename().string(), literal);
      ++seen;
    }
  }
  EXPECT_GT(seen, 20u);
}

}  // namespace
}  // namespace tarnwick::i18n
