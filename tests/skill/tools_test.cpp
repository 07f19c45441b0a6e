/*
 * Checks the skill tools against a temporary tree: run_skill, read_skill, the dedicated subagent
 * tools, profile resolution, install_skill and the name cleaner. ToolsFixture builds a Store over
 * home and, optionally, project folders, so built-in skills sit beside any skill files a test
 * writes. RecordingRunner is passed in as the subagent runner; it logs each call and returns a
 * fixed text with a fixed error. This lets a test see which arguments reached the runner and
 * confirm that rejected calls never did. Tools look skills up when they execute, so files written
 * after a tool is built still change its answers.
 */
#include "skill/tools.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agent/interfaces.h"
#include "base/json.h"
#include "support/temp_tree.h"

namespace tarnwick::skill {
namespace {

using tarnwick::testing::TempTree;

struct RunnerCall {
  std::string skill;
  std::string task;
  std::string continueFrom;
  std::string forkFrom;
};

// A runner that records its calls and answers with a fixed text and error.
struct RecordingRunner {
  std::mutex mu;
  std::vector<RunnerCall> calls;
  // Carries both a text and an error, so a test can see that run_skill returns each one unchanged.
  tool::Result answer{"runner text", base::NewError("runner error")};

  // The lambda captures this, so the RecordingRunner must outlive every tool built from it;
  // holding it as a fixture member ensures that.
  SubagentRunner fn() {
    return [this](const base::Context&, const Skill& s, std::string_view task,
                  const SubagentRunOptions& o) {
      // Appends only while holding mu, so concurrent executions cannot interleave writes to calls.
      std::lock_guard lock(mu);
      calls.push_back({s.Name, std::string(task), o.ContinueFrom, o.ForkFrom});
      return answer;
    };
  }
};

struct ToolsFixture : ::testing::Test {
  TempTree tree;
  RecordingRunner runner;

  // disabled fills DisabledNames, and project=false leaves ProjectRoot unset, giving a store with
  // no workspace. Stderr is silenced so store warnings stay out of the test log.
  std::shared_ptr<Store> store(std::vector<std::string> disabled = {}, bool project = true) {
    StoreOptions o;
    o.HomeDir = tree.path("home");
    if (project) o.ProjectRoot = tree.path("proj");
    o.DisabledNames = std::move(disabled);
    o.Stderr = [](std::string_view) {};
    return New(o);
  }
  tool::Result call(tool::Tool& t, std::string_view args) {
    return t.Execute(base::Context::Background(), args);
  }
};

std::string errText(const tool::Result& r) { return r.Err.message(); }

TEST_F(ToolsFixture, RunSkillNamesAndRunner) {
  tree.write("proj/.tarnwick/skills/fmt.md",
             "---\ndescription: Formats code\n---\nRun the formatter.\n");
  auto st = store();
  auto run = NewRunSkillTool(st, runner.fn(), nullptr);

  // The tag is stripped, and the runner's text and error come back unchanged.
  auto r = call(*run, R"({"name":"explore [🧬 subagent]","arguments":"  find callers  ",
                        "continue_from":" sa_1 "})");
  EXPECT_EQ(r.Output, "runner text");
  EXPECT_EQ(errText(r), "runner error");
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].skill, "explore");
  EXPECT_EQ(runner.calls[0].task, "find callers");
  EXPECT_EQ(runner.calls[0].continueFrom, "sa_1");

  // Each case fails before reaching the runner. A name that is only a tag or a slash command
  // cleans to empty. An unknown name lists the available skills, the built-ins plus the project's
  // fmt, in sorted order. A subagent skill needs non-blank arguments, and continue_from or
  // fork_from are refused for inline skills.
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {R"({"name":"[🧬 subagent]"})",
       "run_skill requires a 'name' argument (got \"[🧬 subagent]\", which is just a "
       "marker/tag)"},
      {R"({"name":"/explore"})",
       "run_skill requires a 'name' argument (got \"/explore\", which is just a marker/tag)"},
      {R"({"name":"nope"})",
       "unknown skill \"nope\" — available: explore, fmt, init, install-capability, research, "
       "review, security-review, test"},
      {R"({"name":"explore","arguments":"   "})",
       "run_skill: skill \"explore\" is a subagent and requires 'arguments' — the subagent has no "
       "other context, so describe the concrete task"},
      {R"({"name":"fmt","fork_from":"sa_2"})",
       "run_skill: continue_from/fork_from are only valid for runAs=subagent skills"},
  };
  for (const Case& c : cases) {
    auto res = call(*run, c.args);
    EXPECT_EQ(errText(res), c.err) << c.args;
    EXPECT_EQ(res.Output, "") << c.args;
  }
  // A name that is not a string fails while the arguments are being parsed.
  EXPECT_TRUE(errText(call(*run, R"({"name":5})")).starts_with("invalid args: "));
  EXPECT_EQ(runner.calls.size(), 1u) << "no failed call reaches the runner";

  // Without a runner, a subagent skill fails with a message that names the skill.
  auto noRunner = NewRunSkillTool(st, nullptr, nullptr);
  EXPECT_EQ(errText(call(*noRunner, R"({"name":"review","arguments":"x"})")),
            "run_skill: skill \"review\" is runAs=subagent but no subagent runner is configured "
            "in this session");
}

TEST_F(ToolsFixture, InlineRenderingWithAndWithoutArguments) {
  // The path is kept because the rendered scope line shows where the skill file lives.
  std::string path = tree.write("proj/.tarnwick/skills/fmt.md",
                                "---\ndescription: Formats code\n---\nRun the formatter.\n");
  auto st = store();
  auto run = NewRunSkillTool(st, runner.fn(), nullptr);
  // Rendered layout: the skill-pin tag, a heading, the description as a quote, the scope and path,
  // a blank line, then the body with its trailing newline dropped.
  std::string head = "<skill-pin name=\"fmt\">\n# Skill: fmt\n> Formats code\n(scope: project · " +
                     path + ")\n\nRun the formatter.";
  // Trimmed arguments add an Arguments line; blank arguments add nothing, leaving only the newline
  // before the closing tag.
  EXPECT_EQ(call(*run, R"({"name":"fmt","arguments":"  src/a.go "})").Output,
            head + "\n\nArguments: src/a.go\n</skill-pin>");
  EXPECT_EQ(call(*run, R"({"name":"fmt","arguments":"  "})").Output, head + "\n</skill-pin>");

  auto read = NewReadSkillTool(st);
  EXPECT_TRUE(read->ReadOnly());
  // read_skill also strips the bracketed tag, and it renders exactly like run_skill called with no
  // arguments.
  EXPECT_EQ(call(*read, R"({"name":"fmt [x]"})").Output, head + "\n</skill-pin>");
  // Subagent skills can only be run, not read.
  EXPECT_EQ(errText(call(*read, R"({"name":"security-review"})")),
            "read_skill: skill \"security-review\" is a subagent and must be executed, not read — "
            "use run_skill (or the dedicated security-review tool)");
  EXPECT_EQ(errText(call(*read, R"({"name":""})")),
            "read_skill requires a 'name' argument (got \"\", which is just a marker/tag)");

  // With no description, the quote line is left out. The quote mark in the name is escaped in the
  // tag attribute but not in the heading, and the empty body leaves three newlines before the
  // closing tag.
  Skill bare{.Name = "q\"x", .Scope = "builtin", .Path = "(builtin)"};
  EXPECT_EQ(
      renderInline("", bare),
      "<skill-pin name=\"q\\\"x\">\n# Skill: q\"x\n(scope: builtin · (builtin))\n\n\n</skill-pin>");
}

TEST_F(ToolsFixture, DedicatedSubagentTools) {
  // Disabling "RESEARCH" removes research, so disabled names match regardless of letter case.
  auto st = store({"RESEARCH"});
  auto tools = BuiltinSubagentTools(st, runner.fn());
  std::vector<std::string> names;
  for (auto& t : tools) names.push_back(t->Name());
  // Tool names replace the hyphen of security-review with an underscore, while the runner still
  // receives the skill's own name.
  EXPECT_EQ(names, (std::vector<std::string>{"explore", "review", "security_review"}));
  auto run = NewRunSkillTool(st, runner.fn(), nullptr);
  EXPECT_TRUE(errText(call(*run, R"({"name":"research","arguments":"x"})"))
                  .starts_with("unknown skill \"research\" — available: explore, init,"));

  auto& sec = *tools[2];
  EXPECT_EQ(
      errText(call(sec, R"({"task":"  "})")),
      "security_review requires a non-empty 'task' argument — describe the concrete question");
  // Both task and fork_from are trimmed before they reach the runner.
  auto r = call(sec, R"({"task":" token handling ","fork_from":" sa_9 "})");
  EXPECT_EQ(r.Output, "runner text");
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].skill, "security-review");
  EXPECT_EQ(runner.calls[0].task, "token handling");
  EXPECT_EQ(runner.calls[0].forkFrom, "sa_9");
  auto schema = base::ParseJson(sec.Schema());
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["properties"]["task"]["description"],
            "Optional scope hint (e.g. 'focus on token handling in internal/auth/') or 'full' for "
            "everything in the diff.");
  EXPECT_EQ((*schema)["required"], nlohmann::json::array({"task"}));

  auto noRunner = BuiltinSubagentTools(st, nullptr);
  // Without a runner, the dedicated tool fails with its own name as the prefix.
  EXPECT_EQ(errText(call(*noRunner[0], R"({"task":"x"})")),
            "explore: no subagent runner is configured in this session");

  // A project skill named review without run-as overrides the built-in as inline.
  tree.write("proj/.tarnwick/skills/review/SKILL.md",
             "---\ndescription: Our review\n---\nCheck.\n");
  // The override file is written after tools was built, yet the dedicated review tool sees it on
  // its next call.
  EXPECT_EQ(errText(call(*tools[1], R"({"task":"general"})")),
            "review: skill \"review\" is overridden as inline; invoke it via run_skill instead");
  // run_skill now renders review inline, and the runner's log stays at the one earlier call.
  EXPECT_TRUE(call(*run, R"({"name":"review"})").Output.starts_with("<skill-pin name=\"review\">"));
  EXPECT_EQ(runner.calls.size(), 1u);
}

TEST_F(ToolsFixture, Profiles) {
  // deep runs as a subagent with a model, whose trailing blank gets trimmed, and an effort; flat
  // has a model but stays inline.
  tree.write("proj/.tarnwick/skills/deep.md",
             "---\ndescription: d\nrunAs: subagent\nmodel: p/m \neffort: high\n---\nb\n");
  tree.write("proj/.tarnwick/skills/flat.md", "---\ndescription: d\nmodel: p/m\n---\nb\n");
  auto st = store();
  auto profileOf = [](tool::Tool& t, std::string_view args) {
    // Run tools expose profiles through the ProfileResolver interface; a failed cast is reported
    // and treated as no profile.
    auto* face = dynamic_cast<agent::ProfileResolver*>(&t);
    EXPECT_NE(face, nullptr);
    return face ? face->ResolveProfile(args) : nullptr;
  };
  auto run = NewRunSkillTool(st, runner.fn(), nullptr);
  auto p = profileOf(*run, R"({"name":"deep [🧬 subagent]"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Model, "p/m");
  EXPECT_EQ(p->Effort, "high");
  // No profile comes back for an inline skill, for a subagent skill with neither model nor effort,
  // or for arguments that do not parse.
  EXPECT_FALSE(profileOf(*run, R"({"name":"flat"})")) << "inline skills run on the session";
  EXPECT_FALSE(profileOf(*run, R"({"name":"explore"})")) << "no model, no effort";
  EXPECT_FALSE(profileOf(*run, R"({"name":7})"));

  // This resolver supplies a profile only for explore.
  ProfileResolver resolver = [](const Skill& s) -> std::shared_ptr<const event::Profile> {
    if (s.Name != "explore") return nullptr;
    return std::make_shared<const event::Profile>(event::Profile{"fast", ""});
  };
  auto withResolver = NewRunSkillTool(st, runner.fn(), resolver);
  EXPECT_EQ(profileOf(*withResolver, R"({"name":"explore"})")->Model, "fast");
  // deep, which the resolver skips, still gets the model from its own file.
  EXPECT_EQ(profileOf(*withResolver, R"({"name":"deep"})")->Model, "p/m");
  auto dedicated = BuiltinSubagentTools(st, runner.fn(), {resolver});
  // dedicated[0], the explore tool, resolves a profile even from unparsable arguments, because its
  // skill comes from the tool rather than from the arguments. dedicated[1] is review, for which
  // the resolver returns nothing.
  EXPECT_EQ(profileOf(*dedicated[0], "not json")->Model, "fast");
  EXPECT_FALSE(profileOf(*dedicated[1], ""));
}

TEST_F(ToolsFixture, InstallSkill) {
  std::vector<std::string> hooked;
  auto st = store();
  // The hook receives the name, the written path and the scope, once for each successful install.
  auto install =
      NewInstallSkillTool(st, [&](std::string_view n, std::string_view p, std::string_view s) {
        hooked.push_back(std::string(n) + "|" + std::string(p) + "|" + std::string(s));
      });
  // The description explains both scopes; without a workspace, it offers only global.
  EXPECT_TRUE(install->Description().ends_with(
      "'project' (default) writes to <repo>/.tarnwick/skills/ (this workspace only); 'global' "
      "writes to ~/.tarnwick/skills/ (every project)."));
  EXPECT_TRUE(NewInstallSkillTool(store({}, false))
                  ->Description()
                  .ends_with("'global' (only option — no project workspace) writes to "
                             "~/.tarnwick/skills/."));

  // Worked example: " lint " becomes "lint", the doubled blank and the line feed in the
  // description collapse to single blanks, and the trailing blanks after the body are removed,
  // leaving "Run it.". "Global" and "Subagent" do not match, so the defaults of project and inline
  // apply. The inline file then records no model, effort or allowed tools.
  auto r =
      call(*install, R"({"name":" lint ","description":"Lints  the\n code","body":"Run it.\n\n \t",
                            "scope":"Global","runAs":"Subagent","model":"m","effort":"high",
                            "allowedTools":["grep"]})");
  ASSERT_FALSE(r.Err) << errText(r);
  std::string path = tree.path("proj/.tarnwick/skills/lint/SKILL.md");
  EXPECT_EQ(TempTree::read(path), "---\nname: lint\ndescription: Lints the code\n---\n\nRun it.\n");
  // The JSON answer lists its keys in alphabetical order.
  EXPECT_EQ(r.Output,
            "{\"name\":\"lint\",\"note\":\"Callable now via run_skill({name}) or /lint. Appears in "
            "the pinned Skills index on the next launch.\",\"ok\":true,\"path\":\"" +
                path + "\",\"runAs\":\"inline\",\"scope\":\"project\"}");
  EXPECT_EQ(hooked, (std::vector<std::string>{"lint|" + path + "|project"}));
  auto back = st->Read("lint");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Description, "Lints the code");
  EXPECT_EQ(back->RunAs, "inline");

  // A second install under an existing name fails and leaves the existing file as it was.
  EXPECT_EQ(errText(call(*install, R"({"name":"lint","description":"x","body":"y"})")),
            "skill \"lint\" already exists at " + path);
  EXPECT_EQ(TempTree::read(path), "---\nname: lint\ndescription: Lints the code\n---\n\nRun it.\n");

  // Here runAs and model are trimmed, blank allowed-tools entries are dropped and the rest are
  // trimmed; with no effort given, no effort line is written.
  r = call(*install, R"({"name":"deep","description":"d","body":"b","scope":"global",
                        "runAs":" subagent ","model":" m ","allowedTools":[" read_file ","","grep"]})");
  ASSERT_FALSE(r.Err) << errText(r);
  std::string deep = tree.path("home/.tarnwick/skills/deep/SKILL.md");
  EXPECT_EQ(TempTree::read(deep),
            "---\nname: deep\ndescription: d\nrunAs: subagent\nmodel: m\nallowed-tools: read_file, "
            "grep\n---\n\nb\n");
  EXPECT_EQ(st->Read("deep")->AllowedTools, (std::vector<std::string>{"read_file", "grep"}));

  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {R"({"name":" ","description":"d","body":"b"})", "install_skill requires a non-empty 'name'"},
      {R"({"name":"a","description":" \n ","body":"b"})",
       "install_skill requires a non-empty 'description' — it is what appears in the Skills index"},
      {R"({"name":"a","description":"d","body":" "})",
       "install_skill requires a non-empty 'body' — the playbook the skill executes"},
      {R"({"name":"a b","description":"d","body":"b"})",
       "invalid skill name \"a b\" — use letters, digits, '_', '-', '.'"},
  };
  // These installs are rejected: a blank name, description or body, or a name with characters
  // other than letters, digits, '_', '-' and '.'.
  for (const Case& c : cases) EXPECT_EQ(errText(call(*install, c.args)), c.err) << c.args;
  EXPECT_EQ(errText(call(*NewInstallSkillTool(store({}, false)),
                         R"({"name":"a","description":"d","body":"b","scope":"project"})")),
            "install_skill: scope='project' requires a workspace — use scope='global'");
  // Only the two successful installs reached the hook.
  EXPECT_EQ(hooked.size(), 2u);
}

// Bracketed tags are removed wherever they sit, and text after a tag inside a word is lost. A
// leading slash gives an empty name, and a leading word with a non-ASCII letter gives way to the
// next word.
TEST(SkillTools, CleanSkillName) {
  struct {
    std::string in, want;
  } cases[] = {{"explore [🧬 subagent]", "explore"},
               {"  [tag] review", "review"},
               {"[🧬 subagent]", ""},
               {"/explore", ""},
               {"é x9", "x9"},
               {"a[b]c", "a"}};
  for (const auto& c : cases) EXPECT_EQ(cleanSkillName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnwick::skill
