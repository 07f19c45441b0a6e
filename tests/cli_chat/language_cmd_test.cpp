// /language: the listing, where the setting is stored, and the catalogue switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/load.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "switch_chat.h"

namespace tarnwick::cli {
namespace {

using chattest::SwitchChat;

class LanguageCommand : public SwitchChat {
 protected:
  // TARNWICK_LANG is set to "en", so "auto" resolves to en in these tests.
  void SetUp() override {
    SwitchChat::SetUp();
    writeUserConfig();
    env_.Set("TARNWICK_LANG", "en");
  }
  // Reads only the Language field of the given config file.
  std::string languageIn(const std::string& path) const { return config::LoadForEdit(path).Language; }
};

// Empty, "auto", " Detect " and "default" all map to the empty code; other names are matched
// without regard to case, and "fr" is refused with the usage text.
TEST_F(LanguageCommand, ArgumentsAreNormalised) {
  struct Case {
    const char* arg;
    const char* want;  // nullptr: refused
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"auto", ""},
                                         {" Detect ", ""},
                                         {"default", ""},
                                         {"EN", "en"},
                                         {"english", "en"},
                                         {"zh", "zh"},
                                         {"CN", "zh"},
                                         {"Chinese", "zh"},
                                         {"中文", "zh"},
                                         {"fr", nullptr}}) {
    // Returns a value holding either the code or an error.
    auto got = chatTUI::normalizeLanguageArg(c.arg);
    if (c.want) {
      ASSERT_TRUE(got) << c.arg;
      EXPECT_EQ(*got, c.want) << c.arg;
    } else {
      ASSERT_FALSE(got) << c.arg;
      EXPECT_EQ(got.error().message(), "usage: /language auto|en|zh");
    }
  }
}

TEST_F(LanguageCommand, StoresTheCodeInTheUserFileAndSwitchesAtOnce) {
  chatTUI& m = startOn("local/m1");
  for (const char* arg : {"中文", "CN"}) {
    // Resetting to English before each argument makes each switch visible on its own.
    i18n::setLanguage("en");
    enter(std::string("/language ") + arg);
    EXPECT_EQ(languageIn(config::UserConfigPath()), "zh") << arg;
    // The notice is formatted from the catalogue active after the switch, and the next check shows
    // that one is no longer the English text.
    EXPECT_EQ(last(), "  · " + i18n::Format(i18n::Active().LanguageChangedFmt, "zh", "zh")) << arg;
    EXPECT_NE(i18n::Active().LanguageChangedFmt, "language set to %s (resolved: %s)") << "Chinese texts now";
  }
  // A refused argument leaves the stored code unchanged and no project file is created.
  enter("/language fr");
  EXPECT_EQ(last(), "  · usage: /language auto|en|zh");
  EXPECT_EQ(languageIn(config::UserConfigPath()), "zh");
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(tmp_.path("project/tarnwick.toml")));
  (void)m;
}

TEST_F(LanguageCommand, ListingMarksTheConfiguredRow) {
  chatTUI& m = startOn("local/m1");
  // The listing marks the auto row with "•" and appends its resolved code.
  m.runLanguageSubcommand("/language");
  EXPECT_EQ(last(),
            "  · languages:\n"
            "• auto   auto-detect from TARNWICK_LANG / locale · current · en\n"
            "  en     English\n"
            "  zh     中文\n"
            "switch with /language <auto|en|zh>");
  // With "en" for both arguments the en row carries the mark, and the auto row shows no resolved
  // code.
  EXPECT_EQ(chatTUI::describeLanguages("en", "en"),
            "  auto   auto-detect from TARNWICK_LANG / locale\n• en     English · current\n  zh     中文");
}

// Both files start with a language: "auto" empties both of them.
TEST_F(LanguageCommand, AutoEmptiesTheProjectAndTheUserSetting) {
  std::string user = userConfig();
  tmp_.write("xdg/tarnwick/config.toml", "language = \"zh\"\n" + user);
  tmp_.write("project/tarnwick.toml", "language = \"en\"\n");
  startOn("local/m1");
  enter("/language auto");
  EXPECT_EQ(languageIn(tmp_.path("project/tarnwick.toml")), "");
  EXPECT_EQ(languageIn(config::UserConfigPath()), "");
  EXPECT_EQ(last(), "  · language set to auto (resolved: en)");

  // Once the project file exists, a new code is stored there and the user file stays empty.
  enter("/language zh");
  EXPECT_EQ(languageIn(tmp_.path("project/tarnwick.toml")), "zh") << "the project file is the one in use";
  EXPECT_EQ(languageIn(config::UserConfigPath()), "");
}

TEST_F(LanguageCommand, SameConfigPath) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Relative paths here are judged against project_, taken as the working directory.
  const std::string cwd = project_;
  // Paths compare equal after "./", "..", doubled slashes and relative forms are resolved;
  // different names or directories stay different.
  for (const Case& c : std::vector<Case>{{"x.toml", "./x.toml", true},
                                         {"a/../x.toml", cwd + "/x.toml", true},
                                         {cwd + "//x.toml", "x.toml", true},
                                         {"x.toml", "y.toml", false},
                                         {"a/x.toml", "x.toml", false}}) {
    EXPECT_EQ(chatTUI::sameConfigPath(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace tarnwick::cli
