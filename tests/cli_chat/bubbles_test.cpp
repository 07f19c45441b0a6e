/*
 * Tests the chat's pure rendering helpers on chatTUI: the user's prompt bubble in plain and plan
 * mode, the replay of stored messages into transcript sections, the shortening of clipboard image
 * paths to numbered tags, the start banner, and viewport wrapping. Every test starts from the
 * theme with colour off and English selected. A test that turns colour on relies on TearDown to
 * turn it off again, because colorEnabled is global and would leak into later tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/chat/model.h"
#include "cli/render/md.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "control/compose.h"
#include "i18n/language.h"
#include "provider/message.h"
#include "style/color.h"
#include "style/width.h"

namespace tarnwick::cli {
namespace {

class Bubbles : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    i18n::setLanguage("en");
  }
  void TearDown() override { colorEnabled = false; }
};

// Builds a message from a role and content only; every other field, such as ToolCalls, keeps its
// default.
provider::Message msg(std::string_view role, std::string text) {
  provider::Message m;
  m.Role = std::string(role);
  m.Content = std::move(text);
  return m;
}

TEST_F(Bubbles, PlanModeBubbleAndItsReplay) {
  // Plan mode puts "[plan] " after the "› " marker. The width of 80 is far above the prompt's
  // length, so nothing wraps.
  EXPECT_EQ(chatTUI::renderUserBubble("fix the parser", 80, true), "│ › [plan] fix the parser");
  EXPECT_EQ(chatTUI::renderUserBubble("fix the parser", 80, false), "│ › fix the parser");
  // The same prompt as the controller stored it: the plan preamble in front.
  mdRenderer r(80);
  // Replay recognises the stored plan preamble and drops it, so the section shows the prompt
  // without the "[plan]" tag. Each user section ends in a blank line ("\n\n").
  const auto sections = chatTUI::replaySectionsFor(
      {msg(provider::kRoleUser, control::PlanModePreamble() + "fix the parser")}, 80, r);
  EXPECT_EQ(sections, (std::vector<std::string>{"│ › fix the parser\n\n"}));
}

TEST_F(Bubbles, ColourOnStartsWithTwoBlanksInTheAccent) {
  colorEnabled = true;
  // With colour on, the bar is gone. The bubble is two spaces, then the accented marker and text,
  // and the embedded newline stays inside the accented span.
  const std::string b = chatTUI::renderUserBubble("hi\nthere", 10, false);
  EXPECT_EQ(b, "  " + accent("› hi\nthere"));
  EXPECT_EQ(b.find("│"), std::string::npos);
  // The width does not change the bubble.
  EXPECT_EQ(chatTUI::renderUserBubble("hi\nthere", 200, false), b);
}

// The three paths differ in their fraction of a second and in the optional lower-case hex suffix,
// and each counts as an image reference.
TEST_F(Bubbles, ImageReferencesAreNumberedInOrder) {
  const std::string a = "@.tarnwick/attachments/clipboard-20250101-120000.123456.png";
  const std::string b = "@.tarnwick/attachments/clipboard-20250101-120000.000001-123456.jpeg";
  const std::string c = "@.tarnwick/attachments/clipboard-20250101-120000.7-0a1b2c3d.webp";
  // A path becomes a tag only after whitespace or at the start ("glued" stays as it is), with an
  // allowed extension (bmp does not qualify), lower-case hex and an eight-digit date. The output
  // has its outer blanks trimmed, and the tab before c comes out as one space.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"look " + a + " here", "look [image1] here"},
      {"look " + a + " and " + b, "look [image1] and [image2]"},
      {a + " first", "[image1] first"},
      {"tab\t" + c, "tab [image1]"},
      {"glued" + a + " stays", "glued" + a + " stays"},
      {"wrong ext @.tarnwick/attachments/clipboard-20250101-120000.1.bmp", "wrong ext @.tarnwick/attachments/clipboard-20250101-120000.1.bmp"},
      {"upper hex @.tarnwick/attachments/clipboard-20250101-120000.1-0A1B2C3D.gif", "upper hex @.tarnwick/attachments/clipboard-20250101-120000.1-0A1B2C3D.gif"},
      {"short date @.tarnwick/attachments/clipboard-2025011-120000.1.png", "short date @.tarnwick/attachments/clipboard-2025011-120000.1.png"},
      {"  no refs  ", "no refs"},
  };
  // The streamed input names the failing case.
  for (const auto& tc : cases) EXPECT_EQ(chatTUI::displayLineForImageRefs(tc.in), tc.want) << tc.in;
  // The bubble applies the same numbering to its text.
  EXPECT_EQ(chatTUI::renderUserBubble("see " + a, 80, false), "│ › see [image1]");
}

// Only the user's prompt and an assistant message with visible text make sections. The system
// message, the tool output, and the assistant message with tool calls and blank content are all
// dropped.
TEST_F(Bubbles, ReplayKeepsUsersAndAnswersOnly) {
  provider::Message calls = msg(provider::kRoleAssistant, "  ");
  calls.ToolCalls.push_back({});
  mdRenderer r(80);
  const auto sections = chatTUI::replaySectionsFor(
      {msg(provider::kRoleSystem, "sys"), msg(provider::kRoleUser, "question"), calls,
       msg(provider::kRoleTool, "tool output"), msg(provider::kRoleAssistant, "  the answer  ")},
      80, r);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0], "│ › question\n\n");
  // The answer passes through the markdown renderer, so only its text and its final newline are
  // checked, not its exact shape.
  EXPECT_NE(sections[1].find("the answer"), std::string::npos);
  EXPECT_EQ(sections[1].back(), '\n');
  EXPECT_EQ(sections[1].find("tool output"), std::string::npos);
}


TEST_F(Bubbles, BannerLines) {
  const std::string plain = chatTUI::renderTUIBanner("local/m", "", 80);
  // With no warning the banner has two lines: the title with the model name, and the tip from the
  // active catalogue.
  EXPECT_EQ(plain, "◆ tarnwick chat  · local/m\n  " + std::string(i18n::Active().ChatTip) + "\n");

  // A long warning at width 0 wraps at 80 columns.
  const std::string warning(200, 'w');
  // The test itself states that width 0 wraps at 80 columns.
  const auto ls = style::SplitLines(chatTUI::renderTUIBanner("local/m", warning, 0));
  ASSERT_GE(ls.size(), 5u);  // title, tip, the warning's rows
  // Warning rows begin with "  ! "; ls[0] and ls[1] are the title and the tip.
  EXPECT_TRUE(ls[2].starts_with("  ! ")) << ls[2];
  size_t ws = 0;
  // Counting the 'w's across all warning rows shows that the wrapping neither drops nor repeats
  // characters.
  for (size_t i = 2; i < ls.size(); ++i) {
    EXPECT_LE(style::Width(ls[i]), 80) << ls[i];
    ws += static_cast<size_t>(std::count(ls[i].begin(), ls[i].end(), 'w'));
  }
  EXPECT_EQ(ws, warning.size());  // every character of the warning is shown
  EXPECT_GE(ls.size() - 2, 3u);   // 204 columns need at least three rows of 80
}

TEST_F(Bubbles, WrapForViewportUsesTheColourAndTheWidth) {
  // With colour off the text wraps at the space into two 3-column rows and carries no escapes.
  EXPECT_EQ(chatTUI::wrapForViewport("aaa bbb", 3, cliTheme.warn), "aaa\nbbb");
  colorEnabled = true;
  // The global profile is forced to ANSI256 so that the warn colour emits an escape, and it is
  // restored straight after the call so that later tests see the old profile.
  const style::Profile profile = style::CurrentProfile();
  style::SetProfile(style::Profile::kANSI256);
  const std::string coloured = chatTUI::wrapForViewport("aaa", 10, cliTheme.warn);
  style::SetProfile(profile);
  EXPECT_TRUE(coloured.starts_with("\x1b[")) << coloured;
  EXPECT_NE(coloured.find("aaa"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli
