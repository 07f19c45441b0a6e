// /skills and /hooks on the chat screen over a real controller and a real rebuild: skill
// folders in the temporary project and home, the user's config.toml, hook commands in
// settings files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/paths.h"
#include "control/controller.h"
#include "hook/hook.h"
#include "style/width.h"
#include "switch_chat.h"

namespace tarnwick::cli {
namespace {

using chattest::SwitchChat;

// Same front-matter layout as the picker tests, with a body argument that defaults to "Do it.".
std::string skillFile(const std::string& name, const std::string& description, const std::string& body = "Do it.") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n\n" + body + "\n";
}

class SkillsCmd : public SwitchChat {
 protected:
  // After the base setup writes the default user config, two project skills, foo and bar, exist
  // before any chat starts.
  void SetUp() override {
    SwitchChat::SetUp();
    writeUserConfig();
    tmp_.write("project/.tarnwick/skills/foo/SKILL.md", skillFile("foo", "The foo skill"));
    tmp_.write("project/.tarnwick/skills/bar/SKILL.md", skillFile("bar", "The bar skill"));
  }
  std::vector<std::string> notices(size_t from) const { return since(from); }
  // Compares transcript entries after index from, whole and exactly, against the notice prefix "
  // · " followed by text.
  bool hasNotice(size_t from, const std::string& text) const {
    const auto out = since(from);
    return std::find(out.begin(), out.end(), "  · " + text) != out.end();
  }
  std::string home() const { return tmp_.path("home"); }
};

// The bare command, "MANAGE" in upper case, the singular "/skill picker" and "manage" must each
// open the manager on its skills list and hide the composer. Each pass starts a new chat and
// closes its controller.
TEST_F(SkillsCmd, TheBareCommandAndManageInAnyCaseOpenTheManager) {
  for (const std::string line : {"/skills", "/skills MANAGE", "/skill picker", "/skills manage"}) {
    chatTUI& m = startOn("local/m1");
    const size_t before = m.transcript.size();
    enter(line);
    ASSERT_TRUE(m.skillPick.has_value()) << line << "\n" << ::testing::PrintToString(since(before));
    EXPECT_EQ(m.skillPick->mode, "skills");
    EXPECT_TRUE(m.hideComposer());
    m.ctrl->Close();
  }
}

TEST_F(SkillsCmd, EnableMatchesByKeyReportsTheNameAsTypedAndRefreshesTheSession) {
  // foo starts disabled, so the controller reports it off and the system prompt has no "- foo — "
  // index line.
  writeUserConfig("[skills]\ndisabled_skills = [\"foo\"]\n\n");
  chatTUI& m = startOn("local/m1");
  ASSERT_FALSE(m.ctrl->SkillEnabled("foo"));
  // The system prompt is read as the text of the first history message, or as an empty string when
  // there is no history or no text.
  auto systemText = [&] {
    const auto history = m.ctrl->History();
    return history.empty() || !history.front().Content.Text() ? std::string() : *history.front().Content.Text();
  };
  ASSERT_EQ(systemText().find("- foo — "), std::string::npos) << systemText();
  // Approval is set to "auto" so it can be checked to survive the rebuild.
  m.ctrl->SetToolApprovalMode("auto");
  const auto first = m.ctrl;
  const size_t before = m.transcript.size();
  // "Foo" matches the skill foo regardless of case, while the notice repeats the name as typed.
  // The config loses "foo" at once, but the rebuild runs only when deliver(cmd) executes the
  // returned command.
  tui::Cmd cmd = enter("/skills enable Foo");
  ASSERT_TRUE(m.modelSwitchPending) << ::testing::PrintToString(since(before));
  EXPECT_TRUE(hasNotice(before, "enabled skill Foo — refreshing session")) << ::testing::PrintToString(since(before));
  EXPECT_EQ(userConfig().find("\"foo\""), std::string::npos) << userConfig();
  deliver(cmd);
  ASSERT_NE(m.ctrl, first);
  EXPECT_TRUE(m.ctrl->SkillEnabled("foo"));
  EXPECT_NE(systemText().find("- foo — The foo skill"), std::string::npos)
      << "the carried conversation gets the new skills index: " << systemText();
  EXPECT_EQ(m.modelRef, "local/m1");
  EXPECT_EQ(m.ctrl->ToolApprovalMode(), "auto") << "the refresh keeps the approval mode in use";
  EXPECT_EQ(style::Strip(last()), "  · switched to " + m.label + " (conversation carried over; prompt cache resets)");
}

TEST_F(SkillsCmd, RefusalsLeaveTheConfigurationAsItWas) {
  struct Case {
    std::string line;
    std::string notice;
    bool running = false;
    bool noRebuild = false;
  };
  // Each case must leave config.toml byte-for-byte unchanged with no switch pending: an unknown
  // skill, a missing name (upper-case "DISABLE" still gets the disable usage), a turn in progress,
  // and a session with no way to rebuild.
  const std::vector<Case> cases = {
      {"/skills disable nope", "skill disable: unknown skill: nope"},
      {"/skills enable", "usage: /skills enable <name>"},
      {"/skills DISABLE", "usage: /skills disable <name>"},
      {"/skills disable foo", "cannot change skills while a turn is running", true},
      {"/skills disable foo", "skill toggle unavailable in this session", false, true},
  };
  for (const Case& c : cases) {
    chatTUI& m = startOn("local/m1");
    // Clearing buildController leaves the chat no way to rebuild, which gives the "unavailable in
    // this session" refusal.
    if (c.noRebuild) m.buildController = nullptr;
    const std::string cfgBefore = userConfig();
    const size_t before = m.transcript.size();
    // state 1 stands for a running turn; it is set back to 0 right after the command.
    m.state = c.running ? 1 : 0;
    m.runSlashCommand(c.line);
    m.state = 0;
    EXPECT_TRUE(hasNotice(before, c.notice)) << c.line << ": " << ::testing::PrintToString(since(before));
    EXPECT_FALSE(m.modelSwitchPending) << c.line;
    EXPECT_EQ(userConfig(), cfgBefore) << c.line;
    m.ctrl->Close();
  }
}

// Unlike enable, show needs the exact name, so "Foo" is unknown; "cat foo" prints the skill like
// show does. An unknown word that names an existing skill gets the hint to run it as /foo, while
// "frob" gets no such hint.
TEST_F(SkillsCmd, ShowMatchesTheExactNameAndUnknownWordsHintAtRunningASkill) {
  chatTUI& m = startOn("local/m1");
  size_t before = m.transcript.size();
  enter("/skills show Foo");
  EXPECT_TRUE(hasNotice(before, "unknown skill: Foo")) << ::testing::PrintToString(since(before));
  before = m.transcript.size();
  enter("/skills cat foo");
  EXPECT_EQ(style::Strip(last()).substr(0, 11), "skill: foo\n") << last();
  before = m.transcript.size();
  enter("/skills foo");
  EXPECT_TRUE(hasNotice(before,
                        "unknown /skills subcommand foo (to run it, type /foo) — try: /skills, /skills manage, "
                        "/skills show <name>, /skills enable <name>, /skills disable <name>, /skills new <name>, "
                        "/skills paths"))
      << ::testing::PrintToString(since(before));
  before = m.transcript.size();
  enter("/skills frob");
  ASSERT_FALSE(since(before).empty());
  EXPECT_EQ(since(before).back().find("(to run it"), std::string::npos);
}

// "--global" after the name puts the skill under the home folder. Placed before the name it is
// refused, and nothing is created under either home or project; "init" creates the skill in the
// project.
TEST_F(SkillsCmd, NewIsGlobalOnlyWithTheFlagAfterTheName) {
  chatTUI& m = startOn("local/m1");
  size_t before = m.transcript.size();
  enter("/skills new demo --global");
  const std::string globalFile = home() + "/.tarnwick/skills/demo/SKILL.md";
  EXPECT_TRUE(std::filesystem::exists(globalFile));
  EXPECT_TRUE(hasNotice(before, "created skill \"demo\" at " + globalFile +
                                    " — edit it, then /new (or restart) to pick it up"))
      << ::testing::PrintToString(since(before));
  EXPECT_FALSE(m.modelSwitchPending) << "creating a skill rebuilds nothing";

  before = m.transcript.size();
  enter("/skills new --global demo2");
  ASSERT_FALSE(since(before).empty());
  EXPECT_TRUE(since(before).back().starts_with("  · skill new: ")) << since(before).back();
  EXPECT_FALSE(std::filesystem::exists(home() + "/.tarnwick/skills/demo2"));
  EXPECT_FALSE(std::filesystem::exists(project_ + "/.tarnwick/skills/demo2"));

  enter("/skills init local1");
  EXPECT_TRUE(std::filesystem::exists(project_ + "/.tarnwick/skills/local1/SKILL.md"));
}

TEST_F(SkillsCmd, ListAndPathsDrawTheirListings) {
  // The missing custom path and the disabled bar supply the "missing" status in the paths listing
  // and the "disabled" suffix in the skill list.
  writeUserConfig("[skills]\npaths = [\"" + tmp_.path("nowhere") + "\"]\ndisabled_skills = [\"bar\"]\n\n");
  chatTUI& m = startOn("local/m1");
  // The listing cuts a path to the screen's width; the temporary folder may lie deep, so
  // the screen is made wide enough for the longest path to show whole.
  const std::string skillsDir = project_ + "/.tarnwick/skills";
  // The width is 80 plus the longest path, so neither asserted path is cut.
  const int wide = 80 + static_cast<int>(std::max(skillsDir.size(), tmp_.path("nowhere").size()));
  m.Update(tui::Msg(tui::WindowSizeMsg{wide, 24}));
  enter("/skills list");
  const std::string list = style::Strip(last());
  EXPECT_NE(list.find("  /bar               (project)  The bar skill  disabled"), std::string::npos) << list;
  EXPECT_LT(list.find("/bar "), list.find("/foo ")) << list;
  enter("/skills paths");
  const std::string paths = style::Strip(last());
  EXPECT_NE(paths.find("custom   missing       " + tmp_.path("nowhere")), std::string::npos) << paths;
  EXPECT_NE(paths.find("   1. project  ok            " + skillsDir), std::string::npos) << paths;
}

// Here, renderSkillList takes a width, the skills and the names of disabled ones. At width 50 the
// description is cut with "…" while the "disabled" suffix stays whole.
TEST(SkillListings, ListShowsSubagentAndDisabledSuffixes) {
  colorEnabled = false;
  skill::Skill a{.Name = "alpha", .Description = "Alpha does things", .Scope = "project", .Path = "/p/a.md"};
  skill::Skill b{.Name = "beta", .Description = "Beta", .Scope = "global", .Path = "/h/b.md"};
  b.RunAs = "subagent";
  const std::string out = chatTUI::renderSkillList(80, {a, b}, {"beta"});
  EXPECT_EQ(out,
            "skills (2)\n"
            "  /alpha             (project)  Alpha does things\n"
            "  /beta              (global)  Beta  subagent  disabled\n"
            "  invoke: /<name> [args] · manage: /skills manage · author: /skills new <name>");
  // A narrow screen cuts the description, never the suffixes.
  const std::string narrow = chatTUI::renderSkillList(50, {a}, {"alpha"});
  EXPECT_NE(narrow.find("  /alpha             (project)  Alpha d…  disabled\n"), std::string::npos) << narrow;
}

TEST(SkillListings, ShowPreviewsEightyBodyLines) {
  colorEnabled = false;
  skill::Skill s{.Name = "long", .Description = "A long one", .Scope = "project", .Path = "/p/long/SKILL.md"};
  for (int i = 1; i <= 90; ++i) s.Body += "line " + std::to_string(i) + "\n";
  // With the flag true the third line reads "disabled". Six header lines come before the body:
  // name, scope, disabled, description, path and a blank line. Then come 80 body lines and one
  // "+10 more lines" line, 87 lines in all.
  const std::string out = chatTUI::renderSkillShow(80, true, s);
  const std::vector<std::string> lines = style::SplitLines(out);
  ASSERT_EQ(lines.size(), 6u + 80u + 1u) << out;
  EXPECT_EQ(lines[0], "skill: long");
  EXPECT_EQ(lines[1], "  project");
  EXPECT_EQ(lines[2], "  disabled");
  EXPECT_EQ(lines[3], "  A long one");
  EXPECT_EQ(lines[4], "  /p/long/SKILL.md");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[85], "line 80");
  EXPECT_EQ(lines[86], "  +10 more lines");
}

// ---- /hooks ----

class HooksCmd : public SkillsCmd {
 protected:
  // Writes the global hook settings under the temporary home.
  void globalHooks(const std::string& json) { tmp_.write("home/.tarnwick/settings.json", json); }
};

TEST_F(HooksCmd, NoHooksGiveTheHeaderABlankLineAndTheFooter) {
  startOn("local/m1");
  enter("/hooks");
  EXPECT_EQ(style::Strip(last()),
            "hooks (0 active)\n\n  project not trusted · config: project .tarnwick/settings.json + global ~/.ta…")
      << "the footer is cut to the 79-column transcript beside the scrollbar";
}

// The tool hook with no match shows "*" and the one matching "bash" shows it, while Stop, not a
// tool event, shows "-".
TEST_F(HooksCmd, ToolHooksShowTheirMatcherAndOtherEventsADash) {
  globalHooks(R"({"hooks":{"PreToolUse":[{"command":"echo pre"}],"PostToolUse":[{"match":"bash","command":"echo post"}],"Stop":[{"command":"echo stop"}]}})");
  startOn("local/m1");
  enter("/hooks list");
  const std::string out = style::Strip(last());
  EXPECT_NE(out.find("hooks (3 active)"), std::string::npos) << out;
  EXPECT_NE(out.find("  PreToolUse       global   *        echo pre"), std::string::npos) << out;
  EXPECT_NE(out.find("  PostToolUse      global   bash     echo post"), std::string::npos) << out;
  EXPECT_NE(out.find("  Stop             global   -        echo stop"), std::string::npos) << out;
}

TEST(HookListings, TheFooterFollowsTrustAndProjectHooks) {
  colorEnabled = false;
  struct Case {
    bool trusted, defines;
    std::string footer;
  };
  for (const Case& c : std::vector<Case>{
           {true, true, "project trusted · config: project .tarnwick/settings.json + global ~/.tarnwick/settings.json"},
           {false, true, "project hooks are not trusted; run /hooks trust to enable shell-command hooks"},
           {false, false, "project not trusted · config: project .tarnwick/settings.json + global ~/.tarnwick/settings.json"},
       }) {
    // With width 200 nothing is cut. Only an untrusted project that defines hooks gets the trust
    // hint in place of the config footer.
    EXPECT_EQ(chatTUI::renderHooks(200, {}, c.trusted, c.defines), "hooks (0 active)\n\n  " + c.footer);
  }
}

// Trust is recorded for the project path. With HOME unset it cannot be recorded and the notice
// says why; an unknown subcommand lists the valid ones.
TEST_F(HooksCmd, TrustRecordsTheProjectAndWithoutAHomeSaysWhy) {
  chatTUI& m = startOn("local/m1");
  size_t before = m.transcript.size();
  enter("/hooks trust");
  EXPECT_TRUE(hasNotice(before, "trusted this project's hooks — they load on the next /new or restart"))
      << ::testing::PrintToString(since(before));
  EXPECT_TRUE(hook::IsTrusted(project_));

  env_.Unset("HOME");
  before = m.transcript.size();
  enter("/hooks trust");
  EXPECT_TRUE(hasNotice(before, "hooks trust: cannot record trust: home directory unknown"))
      << ::testing::PrintToString(since(before));
  before = m.transcript.size();
  enter("/hooks frob");
  EXPECT_TRUE(hasNotice(before, "unknown /hooks subcommand frob — try: /hooks, /hooks trust"));
}

}  // namespace
}  // namespace tarnwick::cli
