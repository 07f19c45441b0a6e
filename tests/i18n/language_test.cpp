/*
 * Tests how the i18n language is chosen. normalize maps free-form locale or language names to
 * "zh", "en" or "", where "" decides nothing. envCandidates reads TARNWICK_LANG, LC_ALL,
 * LC_MESSAGES and LANG in that order. DetectLanguage takes the first decisive value from the
 * preference and those candidates, falls back to English, and makes that edition Active. The
 * fixture restores English after each test, since the language is global, and EnvOverride sets or
 * unsets variables for one scope.
 */
#include "i18n/language.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/env_override.h"

namespace tarnwick::i18n {
namespace {

using testsupport::EnvOverride;

// Puts the English edition back so tests do not see each other's language.
class Language : public ::testing::Test {
 protected:
  // The chosen language is process-wide, so each test leaves English behind for the next one.
  void TearDown() override { setLanguage("en"); }
};

// Surrounding spaces and letter case are ignored, and region and encoding suffixes are dropped.
// "C", "POSIX" and languages other than Chinese and English give "".
TEST_F(Language, Normalize) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"   ", ""},
      {"zh", "zh"},
      {"zh_CN.UTF-8", "zh"},
      {"  ZH-tw ", "zh"},
      {"Chinese (Simplified)", "zh"},
      {"simplified chinese", "zh"},
      {"中文", "zh"},
      {"简体中文", "zh"},
      {"en", "en"},
      {"en_US.UTF-8", "en"},
      {"English", "en"},
      {"british english", "en"},
      {"C", ""},
      {"C.UTF-8", ""},
      {"POSIX", ""},
      {"fr_FR.UTF-8", ""},
      {"de", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize(in), want) << "'" << in << "'";
}

TEST_F(Language, EnvCandidatesInOrder) {
  // std::nullopt unsets LC_ALL, and an unset variable still takes its place in the list as "".
  EnvOverride env{
      {"TARNWICK_LANG", "a"}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", "c"}, {"LANG", "d"}};
  EXPECT_EQ(envCandidates(), (std::vector<std::string>{"a", "", "c", "d"}));
}

TEST_F(Language, DetectLanguage) {
  using Var = std::optional<std::string_view>;
  struct Case {
    std::string_view name;
    std::string_view preferred;
    Var tarnwickLang, lcAll, lcMessages, lang;
    std::string_view want;
  };
  // The first value that normalizes to a non-empty result wins. For example, TARNWICK_LANG
  // "C.UTF-8" normalizes to "", so LANG "zh_CN.UTF-8" decides "zh". A preference of "fr" with no
  // variables set ends in the default "en".
  const Case cases[] = {
      {"chinese LANG", "", {}, {}, {}, "zh_CN.UTF-8", "zh"},
      {"TARNWICK_LANG beats the locale", "", "en", {}, {}, "zh_CN.UTF-8", "en"},
      {"preference beats LC_ALL", "zh", {}, "en_US.UTF-8", {}, {}, "zh"},
      {"unknown preference, no variables", "fr", {}, {}, {}, {}, "en"},
      {"nothing set", "", {}, {}, {}, {}, "en"},
      {"candidate names Chinese", "Chinese (Simplified)", {}, {}, {}, "en_US.UTF-8", "zh"},
      {"candidate names English", "english", "zh", {}, {}, {}, "en"},
      {"C.UTF-8 decides nothing", "", "C.UTF-8", {}, {}, "zh_CN.UTF-8", "zh"},
      {"LC_ALL beats LC_MESSAGES", "", {}, "zh_TW", "en_GB", {}, "zh"},
      {"LC_MESSAGES beats LANG", "", {}, "POSIX", "zh_HK.UTF-8", "en_US", "zh"},
      {"empty values are skipped", "  ", "", "", "", "zh_CN", "zh"},
      {"preference 中文", "中文", "en", {}, {}, {}, "zh"},
      {"preference English over Chinese locale", "English", {}, "zh_CN.UTF-8", {}, {}, "en"},
  };
  for (const Case& c : cases) {
    EnvOverride env{{"TARNWICK_LANG", c.tarnwickLang},
                    {"LC_ALL", c.lcAll},
                    {"LC_MESSAGES", c.lcMessages},
                    {"LANG", c.lang}};
    // Start from the other edition so that a result that leaves Active alone shows.
    setLanguage(c.want == "zh" ? "en" : "zh");
    EXPECT_EQ(DetectLanguage(c.preferred), c.want) << c.name;
    const Messages& want = c.want == "zh" ? Chinese() : English();
    // Active must be the very same edition object, so the addresses are compared.
    EXPECT_EQ(&Active(), &want) << c.name;
  }
}

TEST_F(Language, ActiveStartsEnglish) { EXPECT_EQ(&Active(), &English()); }

TEST_F(Language, SwitchingToChineseAndBackRestoresEveryEnglishText) {
  std::vector<std::string> before;
  // The English texts are read through member pointers before any switch, so a Chinese text left
  // behind after switching back would show.
  for (const MessageField& f : MessageFields()) before.emplace_back(Active().*f.member);
  // With all four variables unset, only the preference passed to DetectLanguage decides.
  EnvOverride env{{"TARNWICK_LANG", std::nullopt},
                  {"LC_ALL", std::nullopt},
                  {"LC_MESSAGES", std::nullopt},
                  {"LANG", std::nullopt}};
  ASSERT_EQ(DetectLanguage("zh"), "zh");
  EXPECT_EQ(Active().ChatThinking, "思考中…");
  ASSERT_EQ(DetectLanguage("en"), "en");
  const auto fields = MessageFields();
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(Active().*fields[i].member, before[i]) << fields[i].name;
    EXPECT_EQ(Active().*fields[i].member, English().*fields[i].member) << fields[i].name;
  }
}

TEST_F(Language, ProviderStatusMessageOfActive) {
  // 403 shares the text of 401, and an unmapped status gives an empty string.
  EXPECT_EQ(Active().ProviderStatusMessage(403), Active().ProviderStatusMessage(401));
  EXPECT_EQ(Active().ProviderStatusMessage(404), "");
  setLanguage("zh");
  EXPECT_EQ(Active().ProviderStatusMessage(401), Chinese().ProviderErrAuth);
  EXPECT_EQ(Active().ProviderStatusMessage(403), Chinese().ProviderErrAuth);
}

// Readers on other threads see one whole edition at every read while the language flips.
TEST_F(Language, SwitchWhileOtherThreadsRead) {
  EnvOverride env{{"TARNWICK_LANG", std::nullopt},
                  {"LC_ALL", std::nullopt},
                  {"LC_MESSAGES", std::nullopt},
                  {"LANG", std::nullopt}};
  std::atomic<bool> done{false};
  // mixed counts reads in which a field disagrees with the edition identified by ChatThinking.
  std::atomic<int> mixed{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const Messages& m = Active();
        const bool zh = m.ChatThinking == Chinese().ChatThinking;
        const Messages& edition = zh ? Chinese() : English();
        // ProviderStatusMessage is compared as well, because it reads the edition's own fields.
        if (m.ChatStatusIdle != edition.ChatStatusIdle || m.UsageBody != edition.UsageBody ||
            m.ProviderStatusMessage(401) != edition.ProviderErrAuth) {
          mixed.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Even iterations ask for "zh" and odd ones for "en", giving 2000 alternating switches.
    const std::string want = i % 2 ? "en" : "zh";
    EXPECT_EQ(DetectLanguage(want), want);
  }
  done.store(true);
  // Clearing the jthreads joins them, so every reader has stopped before mixed is read.
  readers.clear();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace tarnwick::i18n
