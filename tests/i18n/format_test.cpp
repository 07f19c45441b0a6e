#include "i18n/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "i18n/messages.h"

namespace tarnwick::i18n {
namespace {

using namespace std::chrono_literals;

TEST(Format, VerbsByValueType) {
  const base::Error err = base::NewError("open x: denied");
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
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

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

}  // namespace
}  // namespace tarnwick::i18n
