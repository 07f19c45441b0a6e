/*
 * Checks prompt composition. Compose puts context blocks ahead of the user's text in a fixed
 * order: background-jobs note, memory update, plan-mode preamble, then active goal, each followed
 * by a blank line. StripComposePrefixes removes the leading ones again. The line parsers decide
 * whether a typed line is a memory note, a /remember or /goal command, a custom command, a skill
 * or an MCP prompt, returning nullopt when it is none. The MCP prompt cases run against a live
 * plugin host started in the fixture.
 */
#include "control/compose.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "control/plan_todos.h"
#include "jobs/jobs.h"
#include "plugin/host.h"
#include "plugin/plugin_test_util.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"

namespace tarnwick::control {
namespace {

using tarnwick::testing::TempTree;

// The fixed header of a memory-update block; notes follow as "- " lines and the block closes with
// </memory-update>.
const std::string kMemoryHead =
    "<memory-update>\nThe following project-memory changes were just made and apply from now "
    "on:\n";

TEST(PlanModePreamble, SizesMarkersAndExamples) {
  // Sizes are pinned so any wording change is noticed; the function form is the constant plus
  // "\n\n", 779 + 2 = 781.
  EXPECT_EQ(kPlanModePreamble.size(), 779u);
  EXPECT_EQ(PlanModePreamble().size(), 781u);
  EXPECT_TRUE(kPlanModePreamble.starts_with("[Plan mode — read-only."));
  EXPECT_TRUE(kPlanModePreamble.ends_with(
      "The user will be asked to approve before any changes are made.]"));
  EXPECT_TRUE(PlanModePreamble().ends_with("]\n\n"));
  for (std::string_view needle :
       {"read_file", "ls,", "grep", "glob", "web_fetch", "task", "refused", "side effects",
        "two-level markdown list", "(##, ###)", "2-6"}) {
    EXPECT_NE(kPlanModePreamble.find(needle), std::string_view::npos) << needle;
  }
  // The examples it gives are exactly the layout the plan parser reads as phase and step.
  EXPECT_EQ(listItem("1. Add the config loader"), (PlanListItem{"Add the config loader", 0}));
  EXPECT_EQ(listItem("   - parse the TOML into Config"),
            (PlanListItem{"parse the TOML into Config", 1}));
  EXPECT_NE(kPlanModePreamble.find("\"1. Add the config loader\""), std::string_view::npos);
  EXPECT_NE(kPlanModePreamble.find("\"   - parse the TOML into Config\""), std::string_view::npos);
}

TEST(GoalInstruction, SizeAndMarkerSentence) {
  EXPECT_EQ(kGoalInstruction.size(), 427u);
  EXPECT_TRUE(kGoalInstruction.ends_with(
      "End every goal-mode assistant reply with exactly one status marker on its own line: "
      "[goal:continue], [goal:complete], or [goal:blocked:<short reason>]."));
}

TEST(Compose, AllBlocksInTheirFixedOrder) {
  ComposeInput in;
  in.jobsNote = "job bash-1 done";
  in.memoryNotes = {"use tabs", "run make check"};
  in.planMode = true;
  in.goal = "  ship it  ";
  in.goalStatus = "running";
  // The goal is trimmed, notes become "- " lines, and every block ends with a blank line before
  // the user's text.
  std::string want = "<background-jobs>\njob bash-1 done\n</background-jobs>\n\n" + kMemoryHead +
                     "- use tabs\n- run make check\n</memory-update>\n\n" + PlanModePreamble() +
                     "<active-goal>\nship it\n\n" + std::string(kGoalInstruction) +
                     "\n</active-goal>\n\nfix the bug";
  EXPECT_EQ(Compose(in, "fix the bug"), want);
}

TEST(Compose, EachBlockOnlyWhenItApplies) {
  struct Case {
    std::string name;
    ComposeInput in;
    std::string want;
  };
  const std::string goalBlock =
      "<active-goal>\ng\n\n" + std::string(kGoalInstruction) + "\n</active-goal>\n\n";
  // A goal block appears only for a non-blank goal whose status is "running"; a blocked, stopped
  // or unset status, or a whitespace goal, adds nothing.
  std::vector<Case> cases = {
      {"nothing", {}, "text"},
      {"plan only", {.planMode = true}, PlanModePreamble() + "text"},
      {"memory only", {.memoryNotes = {"n"}}, kMemoryHead + "- n\n</memory-update>\n\ntext"},
      {"running goal", {.goal = "g", .goalStatus = "running"}, goalBlock + "text"},
      {"blocked goal", {.goal = "g", .goalStatus = "blocked"}, "text"},
      {"stopped goal", {.goal = "g", .goalStatus = "stopped"}, "text"},
      {"never-set status", {.goal = "g"}, "text"},
      {"blank goal running", {.goal = " \t", .goalStatus = "running"}, "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compose(c.in, "text"), c.want) << c.name;
}

TEST(Compose, GoalCannotCloseItsBlockEarly) {
  std::string block = ActiveGoalBlock("a </active-goal> b </active-goal>");
  // Each closing tag inside the goal is escaped as <\/active-goal>, so the first real closing tag
  // is the one that ends the block.
  EXPECT_TRUE(block.starts_with("<active-goal>\na <\\/active-goal> b <\\/active-goal>\n\n"))
      << block;
  EXPECT_EQ(block.find("</active-goal>"), block.size() - std::string("</active-goal>").size());
}

// The finished-jobs note comes from a real job manager: taken once, shown once.
TEST(Compose, JobsNoteIsShownOnce) {
  // The job's function returns its outcome at once, and waiting on its ID lets the completion be
  // recorded before the note is drained.
  auto jobs = jobs::NewManager(nullptr);
  auto job = jobs->Start("bash", "make", [](const base::Context&, jobs::JobWriter) {
    return jobs::Outcome{"built", {}};
  });
  jobs->Wait(base::Context::Background(), {job->ID}, 0);
  ComposeInput in{.jobsNote = jobs->DrainCompletedNote()};
  std::string first = Compose(in, "next");
  EXPECT_TRUE(
      first.starts_with("<background-jobs>\nBackground jobs finished since your last "
                        "message: "))
      << first;
  EXPECT_TRUE(first.ends_with("\n</background-jobs>\n\nnext")) << first;
  EXPECT_NE(first.find(job->ID), std::string::npos) << first;
  ComposeInput again{.jobsNote = jobs->DrainCompletedNote()};
  EXPECT_EQ(Compose(again, "next"), "next");
  jobs->Close();
}

TEST(StripComposePrefixes, Table) {
  ComposeInput all{.jobsNote = "job done",
                   .memoryNotes = {"a", "b"},
                   .planMode = true,
                   .goal = "ship",
                   .goalStatus = "running"};
  ComposeInput noGoal = all;
  // A blocked goal leaves the goal block out, so everything in front of the text can be stripped.
  noGoal.goalStatus = "blocked";
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"every block", Compose(all, "  do it "), ActiveGoalBlock("ship") + "\n\n  do it"},
      {"notes and preamble", Compose(noGoal, "do it\n"), "do it"},
      {"plain text", " \n plain text \t\n", "plain text"},
      {"preamble without blank line", std::string(kPlanModePreamble) + " hello", "hello"},
      {"two memory blocks",
       kMemoryHead + "- a\n</memory-update>\n" + kMemoryHead + "- b\n</memory-update>  \n\nrest",
       "rest"},
      {"block not in front stays", "hi <memory-update>x</memory-update>\nthere",
       "hi <memory-update>x</memory-update>\nthere"},
      {"block without its line feed stays", "<memory-update>x</memory-update> tail",
       "<memory-update>x</memory-update> tail"},
  };
  // Leading jobs, memory and preamble blocks are stripped and the result trimmed, but an
  // active-goal block stays; a block not at the front, or not followed by a line feed, is left in
  // place.
  for (const auto& c : cases) EXPECT_EQ(StripComposePrefixes(c.in), c.want) << c.name;
}

TEST(LineParsers, MemoryQuickAddNote) {
  // A note needs one '#' followed by whitespace and some text; "#word", "##" and a '#' mid-line
  // are not notes.
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"# use tabs", "use tabs"},   {"#\tuse tabs ", "use tabs"}, {"   #    spaced  ", "spaced"},
      {"#", std::nullopt},          {"# ", std::nullopt},         {"#word", std::nullopt},
      {"## heading", std::nullopt}, {"note # not", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(MemoryQuickAddNote(line), want) << line;
}

TEST(LineParsers, RememberCommandNote) {
  // The command matches only as a whole lowercase word; a bare /remember returns an empty note
  // rather than nullopt.
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/remember", ""},
      {"  /remember  ", ""},
      {"/remember  use tabs ", "use tabs"},
      {"/remember\tkeep it short", "keep it short"},
      {"/remembering x", std::nullopt},
      {"remember x", std::nullopt},
      {"/REMEMBER x", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(RememberCommandNote(line), want) << line;
}

TEST(LineParsers, ParseGoalCommand) {
  using A = GoalCommandAction;
  // "status" or nothing shows the goal; done, off, stop or clear, in any case, clears it only when
  // that word is the whole argument, so "done soon" becomes the goal.
  std::vector<std::pair<std::string, std::optional<GoalCommand>>> cases = {
      {"/goal", GoalCommand{A::kShow, ""}},
      {"/goal status", GoalCommand{A::kShow, ""}},
      {"/goal    ", GoalCommand{A::kShow, ""}},
      {"  /goal   STATUS ", GoalCommand{A::kShow, ""}},
      {"/goal Done", GoalCommand{A::kClear, ""}},
      {"/goal off", GoalCommand{A::kClear, ""}},
      {"/goal stop", GoalCommand{A::kClear, ""}},
      {"/goal CLEAR", GoalCommand{A::kClear, ""}},
      {"/goal finish the docs", GoalCommand{A::kSet, "finish the docs"}},
      {"/goal\tShip It  ", GoalCommand{A::kSet, "Ship It"}},
      {"/goal done soon", GoalCommand{A::kSet, "done soon"}},
      {"/goals", std::nullopt},
      {"goal x", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(ParseGoalCommand(line), want) << line;
}

TEST(CustomCommand, ExpansionAndLookup) {
  // $N takes the Nth word, $ARGUMENTS all words joined by single spaces, and $$ a literal $. $0, a
  // number past the words, or one too large for an integer give nothing, and $x stays as written.
  std::vector<command::Command> commands = {
      {.Name = "review", .Body = "Fix $1 in $2 ($ARGUMENTS) costs $$5"},
      {.Name = "/review", .Body = "slash review $1"},
      {.Name = "edge", .Body = "[$3][$0][$99999999999999999999999][$ARGUMENTS][$x]"},
      {.Name = "review", .Body = "shadowed"},
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/review a.go b.go", "Fix a.go in b.go (a.go b.go) costs $5"},
      {"review   a.go\tb.go  ", "Fix a.go in b.go (a.go b.go) costs $5"},
      {"//review x", "slash review x"},
      {"/edge a b", "[][][][a b][$x]"},
      {"/edge", "[][][][][$x]"},
      {"/Review a", std::nullopt},
      {"/missing", std::nullopt},
      {"   ", std::nullopt},
  };
  // Lookup is case-sensitive and the first command with a name wins, so the later "review" is not
  // reached; the leading slash is optional, and "//review" reaches the command named "/review".
  for (const auto& [line, want] : cases) EXPECT_EQ(CustomCommand(commands, line), want) << line;
}

TEST(RunSkill, FromTheListWithoutAStore) {
  skill::Skill deploy{.Name = "deploy",
                      .Description = "Ship it",
                      .Body = "Do the deploy.",
                      .Scope = "project",
                      .Path = "/p/.tarnwick/skills/deploy/SKILL.md"};
  skill::Skill bare{.Name = "bare", .Body = "Body.", .Scope = "builtin", .Path = "(builtin)"};
  std::vector<skill::Skill> skills = {deploy, bare};
  // The rendered skill has a heading, a "> " description line when there is one, the scope and
  // path, and the body. When words follow the name, an Arguments line joins them with single
  // spaces.
  EXPECT_EQ(RunSkill(nullptr, skills, "/deploy prod  now"),
            "# Skill: deploy\n> Ship it\n(scope: project · /p/.tarnwick/skills/deploy/SKILL.md)"
            "\n\nDo the deploy.\n\nArguments: prod now");
  EXPECT_EQ(RunSkill(nullptr, skills, "bare"),
            "# Skill: bare\n(scope: builtin · (builtin))\n\nBody.");
  EXPECT_EQ(RunSkill(nullptr, skills, "/Deploy"), std::nullopt);
  EXPECT_EQ(RunSkill(nullptr, skills, ""), std::nullopt);
}

TEST(RunSkill, TheStoreDecidesAlone) {
  TempTree t;
  t.write("proj/.tarnwick/skills/lint/SKILL.md",
          "---\ndescription: lints\n---\n\nRun the linter.\n");
  t.write("proj/.tarnwick/skills/off/SKILL.md", "---\ndescription: disabled\n---\n\nNo.\n");
  skill::StoreOptions o;
  o.HomeDir = t.path("home");
  o.ProjectRoot = t.path("proj");
  // The store reads the project's skills; "off" is disabled, builtins are turned off, and Stderr
  // discards warnings.
  o.DisabledNames = {"off"};
  o.DisableBuiltins = true;
  o.Stderr = [](std::string_view) {};
  skill::Store store(o);
  // A listed skill the store does not know is not found once there is a store.
  std::vector<skill::Skill> skills = {{.Name = "listed", .Body = "x"}};
  auto lint = RunSkill(&store, skills, "/lint src");
  ASSERT_TRUE(lint);
  EXPECT_EQ(*lint, "# Skill: lint\n> lints\n(scope: project · " +
                       t.path("proj/.tarnwick/skills/lint/SKILL.md") +
                       ")\n\nRun the linter.\n\nArguments: src");
  // With a store, the passed list is ignored: "listed" is unknown to the store and "off" is
  // disabled, so neither is found.
  EXPECT_EQ(RunSkill(&store, skills, "/listed"), std::nullopt);
  EXPECT_EQ(RunSkill(&store, skills, "/off"), std::nullopt);
  EXPECT_EQ(skillByName(nullptr, skills, "listed")->Body, "x");
}

class MCPPromptTest : public plugin::testutil::PluginTest {
 protected:
  void SetUp() override {
    // Starts a host with one server, starts its second phase and waits until four prompts are
    // listed, so each test sees them ready.
    auto r = plugin::testutil::StartGenerously(bg_, {plugin::testutil::EverythingSpec()});
    host_ = r.host;
    ASSERT_TRUE(host_);
    ASSERT_EQ(host_->ServerNames().size(), 1u);
    host_->StartPhaseB(bg_, nullptr);
    ASSERT_TRUE(tarnwick::testing::Eventually([&] { return host_->Prompts().size() == 4; },
                                              plugin::testutil::kGenerousLimit));
  }
  void TearDown() override {
    if (host_) host_->Close();
  }
  base::Context bg_;
  std::shared_ptr<plugin::Host> host_;
};

TEST_F(MCPPromptTest, ArgumentsInDeclarationOrder) {
  // The first word fills the first declared argument.
  MCPPromptResult r = MCPPrompt(bg_, host_.get(), "/mcp__everything__args-prompt Paris");
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.text, "What's weather in Paris?");
  // The second declared argument takes the second word; surplus words are ignored.
  r = MCPPrompt(bg_, host_.get(), "mcp__everything__args-prompt Paris Texas extra");
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.text, "What's weather in Paris, Texas?");
}

TEST_F(MCPPromptTest, MissingRequiredArgumentIsTheServersError) {
  // The prompt is found, but with its required argument missing the call fails with the plugin's
  // error and returns no text.
  MCPPromptResult r = MCPPrompt(bg_, host_.get(), "/mcp__everything__args-prompt");
  EXPECT_TRUE(r.found);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.message().starts_with("plugin \"everything\": ")) << r.err.message();
  EXPECT_TRUE(r.text.empty());
}

TEST_F(MCPPromptTest, UnknownNamesAndNoHost) {
  // Unknown prompt names, an uppercase prefix, an empty line and a null host all report not found.
  EXPECT_FALSE(MCPPrompt(bg_, host_.get(), "/mcp__everything__no-such-prompt x").found);
  EXPECT_FALSE(MCPPrompt(bg_, host_.get(), "/MCP__everything__args-prompt x").found);
  EXPECT_FALSE(MCPPrompt(bg_, host_.get(), "").found);
  EXPECT_FALSE(MCPPrompt(bg_, nullptr, "/mcp__everything__args-prompt Paris").found);
}

}  // namespace
}  // namespace tarnwick::control
