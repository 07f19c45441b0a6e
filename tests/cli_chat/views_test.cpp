// The memory, output-style and help listings of the chat.
#include <gtest/gtest.h>

#include "cli/render/view_helpers.h"
#include "live_chat.h"
#include "memory/store.h"
#include "style/style.h"

namespace tarnwick::cli {
namespace {

using chattest::LiveChat;

// Checks the memory, output-style and help listings line by line. ListingViews calls the static
// renderers directly at a fixed width, with colour off and the English catalogue, so each listing
// is plain text that can be compared whole. ViewCommands drives a live chat through slash commands
// and reads the transcript slot each command adds. Saved memories live in a temporary directory,
// so each test starts with an empty store.
const std::string kHint = "  edit doc files or use “/remember <note>”; doc edits apply next session";

// Colour is turned off so the rendered strings hold no escape codes, and the language is set to
// English so the catalogue strings match the literals below.
class ListingViews : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    i18n::setLanguage("en");
  }
  static std::vector<std::string> lines(const std::string& s) { return style::SplitLines(s); }
  ::tarnwick::testing::TempTree tmp_;
};

TEST_F(ListingViews, MemoryWithDocumentsOnly) {
  instruction::Set set;
  // Each document entry renders as "(scope)  path", in the order the set holds them.
  set.Docs = {{"/p/tarnwick.md", "project", "body"}, {"/home/u/.tarnwick/tarnwick.md", "user", "b"}};
  EXPECT_EQ(lines(chatTUI::renderMemory(80, set)),
            (std::vector<std::string>{"memory loaded", "  docs", "  (project)  /p/tarnwick.md",
                                      "  (user)  /home/u/.tarnwick/tarnwick.md", "", kHint}));
}

TEST_F(ListingViews, MemoryWithSavedMemoriesOnlyReadAfresh) {
  instruction::Set set;
  set.Store.Dir = tmp_.mkdir("memory");
  ASSERT_FALSE(set.Store.Save({"alpha", "Alpha title", "alpha description", "project", "a"}).Err);
  ASSERT_FALSE(set.Store.Save({"beta", "", "only a description", "project", "b"}).Err);
  ASSERT_FALSE(set.Store.Save({"bare", "", "", "project", "c"}).Err);
  // The rows come out sorted by slug (alpha, bare, beta), not in save order. A row shows the title
  // if there is one, otherwise the description, otherwise the slug alone. The store line is cut to
  // 78 columns, which is 80 less the two-space indent.
  EXPECT_EQ(lines(chatTUI::renderMemory(80, set)),
            (std::vector<std::string>{"memory loaded", "  saved memories (delete with “/forget <name>”)",
                                      "  alpha  Alpha title", "  bare", "  beta  only a description",
                                      // cut at the end to the width, as a deep folder may need
                                      "  " + viewCompactText("stored under " + set.Store.Dir, 78), "", kHint}));
  // Rendering again after the delete proves the listing reads the store each time rather than
  // keeping an earlier copy.
  ASSERT_TRUE(set.Store.Delete("beta"));
  const std::string again = chatTUI::renderMemory(80, set);
  EXPECT_EQ(again.find("beta"), std::string::npos) << again;
}

TEST_F(ListingViews, OutputStylesMarkTheActiveOneWhateverItsCase) {
  const std::vector<outputstyle::OutputStyle> styles = {
      {"explanatory", "Explain choices", "b", true, true, ""}, {"Mine", "My own", "b", true, false, "/x/mine.md"}};
  // The active style is matched without regard to case: "MINE" marks "Mine". Names are padded to a
  // common column before the builtin or custom tag.
  EXPECT_EQ(lines(chatTUI::renderOutputStyles(100, styles, "MINE")),
            (std::vector<std::string>{
                "output styles", "  explanatory      (builtin)  Explain choices", "  Mine             (custom)  My own  active",
                "  set agent.output_style in tarnwick.toml to apply one (takes effect next session)"}));
}

TEST_F(ListingViews, HelpSectionsAndTheirLimits) {
  const std::vector<std::string> plain = lines(chatTUI::renderHelp(80, {}, {}, {}));
  // With no custom commands, skills or third list, the listing is 23 lines: the header,
  // "built-in", 20 command rows and the hint.
  ASSERT_EQ(plain.size(), 23u) << "header, built-in title, 20 rows, hint";
  EXPECT_EQ(plain[0], "commands");
  EXPECT_EQ(plain[1], "  built-in");
  const std::vector<std::string> words = {"/compact", "/new",    "/clear",   "/rewind",  "/tree",
                                          "/branch",  "/switch", "/todo",    "/model",   "/provider",
                                          "/mcp",     "/skills", "/hooks",   "/memory",  "/output-style",
                                          "/sandbox", "/verbose", "/language", "/auto-plan", "/help"};
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_TRUE(plain[i + 2].starts_with("  " + words[i] + " ")) << plain[i + 2];
  }
  EXPECT_EQ(plain[2], "  /compact           compact context");
  EXPECT_EQ(plain[22], "  type a command, or press Tab after / for completion");

  // Eleven custom commands are given, but only eight are shown, followed by a "+3 more items"
  // line.
  std::vector<command::Command> commands(11);
  for (int i = 0; i < 11; ++i) commands[i].Name = "c" + std::to_string(i), commands[i].Description = "d";
  std::vector<skill::Skill> skills(2);
  skills[0].Name = "inline-one", skills[0].Description = "stays";
  // A skill with RunAs "subagent" has "subagent · " put in front of its description.
  skills[1].Name = "delegate", skills[1].Description = "hands off", skills[1].RunAs = "subagent";
  const std::vector<std::string> full = lines(chatTUI::renderHelp(80, commands, skills, {}));
  const auto at = std::find(full.begin(), full.end(), "  custom");
  ASSERT_NE(at, full.end());
  EXPECT_EQ(*(at + 1), "  /c0                d");
  EXPECT_EQ(*(at + 8), "  /c7                d");
  EXPECT_EQ(*(at + 9), "  +3 more items");
  EXPECT_EQ(*(at + 10), "  skills");
  EXPECT_EQ(*(at + 11), "  /inline-one        stays");
  EXPECT_EQ(*(at + 12), "  /delegate          subagent · hands off");
  // The 10 extra lines are the custom title, 8 rows and the "more" line; the 3 extra lines are the
  // skills title and its two rows.
  EXPECT_EQ(full.size(), 23u + 10 + 3);
}

class ViewCommands : public LiveChat {};

TEST_F(ViewCommands, ForgetAndTheEchoedListings) {
  chatTUI& m = start();
  // A name made only of blanks counts as missing and gives the usage line.
  m.runSlashCommand("/forget    ");
  EXPECT_EQ(last(), "  · usage: /forget <name> — the slug shown under “saved memories” in /memory");
  // The memory is saved through the controller's own store, so /forget can find it.
  ASSERT_FALSE(m.ctrl->Memory()->Store.Save({"x", "", "", "project", "note"}).Err);
  m.runSlashCommand("/forget x");
  EXPECT_EQ(last(), "  · forgot memory: x");
  m.runSlashCommand("/help");
  EXPECT_TRUE(last().starts_with("commands\n  built-in\n")) << last();
  // Each listing command is echoed in the slot just before its output.
  EXPECT_EQ(m.transcript[m.transcript.size() - 2], "  › /help");
  // The style is set in capitals to check that marking it active ignores case here too.
  m.outputStyle = "EXPLANATORY";
  m.runSlashCommand("/output-styles");
  EXPECT_NE(last().find("explanatory"), std::string::npos) << last();
  EXPECT_NE(last().find("active"), std::string::npos) << last();
}

}  // namespace
}  // namespace tarnwick::cli
