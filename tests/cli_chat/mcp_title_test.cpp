/*
 * Checks titleText against a table: only the first character is capitalised, an empty name gives
 * MCP, and a leading digit or capital stays unchanged.
 */
#include <gtest/gtest.h>

#include "cli/chat/title_text.h"

namespace tarnwick::cli {
namespace {

TEST(TitleText, CapitalisesTheFirstCharacterOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "MCP"},
      {"everything", "Everything"},
      {"gitHub", "GitHub"},
      {"x", "X"},
      {"1password", "1password"},
      {"élan vital", "Élan vital"},
      {"Already", "Already"},
  };
  for (const auto& c : cases) EXPECT_EQ(titleText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnwick::cli
