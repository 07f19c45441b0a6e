// Sub-agent settings: the per-skill keys, the model and effort of a skill run, the identity
// recorded for a run, the step limit of skill sub-agents and the sub-agent prompt.
#include "boot/subagent.h"

#include <gtest/gtest.h>

#include "agent/task_tool.h"
#include "config/effort.h"

namespace tarnwick::boot {
namespace {

// Two providers used to resolve references: zelk with models m and big, and claude with opus and
// only the low and high efforts.
config::Config WithProviders() {
  config::Config cfg;
  cfg.Providers = {
      config::ProviderEntry{.Name = "zelk", .Kind = "openai", .Model = "m", .Models = {"m", "big"}},
      config::ProviderEntry{.Name = "claude",
                            .Kind = "anthropic",
                            .Models = {"opus"},
                            .SupportedEfforts = {"low", "high"}},
  };
  return cfg;
}

TEST(SubagentKeys, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
  } cases[] = {
      {"code-review", {"code-review", "code_review"}},
      {"code_review", {"code_review", "code-review"}},
      {" plain ", {"plain"}},
      {"a-b_c", {"a-b_c", "a_b_c", "a-b-c"}},
      {"  ", {}},
  };
  // Keys start with the trimmed name, then forms using the other separator. For "a-b_c" both the
  // all-underscore and all-hyphen forms follow, and a blank name gives no keys.
  for (const Case& c : cases) EXPECT_EQ(subagentModelKeys(c.name), c.keys) << c.name;
}

TEST(SubagentRefs, PerSkillEntryThenTheSkillThenTheAgentSetting) {
  config::Config cfg = WithProviders();
  // The map key is code_review while the skill is code-review, so the lookup must go through the
  // alternative keys. The value found is trimmed.
  cfg.Agent.SubagentModels = {{"code_review", " claude/opus "}, {"blank", "  "}};
  cfg.Agent.SubagentModel = " zelk/big ";
  cfg.Agent.SubagentEfforts = {{"code-review", "high"}};
  skill::Skill review{.Name = "code-review", .Model = "zelk/m", .Effort = "low"};
  // The per-skill map entry wins over both the skill's own zelk/m and the agent-wide setting.
  EXPECT_EQ(subagentModelRef(&cfg, review), "claude/opus") << "found under code_review";
  EXPECT_EQ(subagentEffortRef(&cfg, review), "high");

  skill::Skill blank{.Name = "blank", .Model = " own "};
  // The blank map entry is skipped, so the skill's own model is used, trimmed.
  EXPECT_EQ(subagentModelRef(&cfg, blank), "own") << "a blank entry does not count";
  EXPECT_EQ(subagentEffortRef(&cfg, blank), "");

  skill::Skill bare{.Name = "bare"};
  // Neither the map nor the skill gives a model, so the agent-wide SubagentModel is used, trimmed.
  EXPECT_EQ(subagentModelRef(&cfg, bare), "zelk/big");
  // With no config, only the skill's own model can count.
  EXPECT_EQ(subagentModelRef(nullptr, bare), "");
  EXPECT_EQ(subagentModelRef(nullptr, blank), "own");
  // firstNonEmpty returns the first value that is not blank after trimming, and returns it
  // trimmed.
  EXPECT_EQ(firstNonEmpty({" ", "", " x ", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
}

TEST(SubagentIdentity, Table) {
  config::Config cfg = WithProviders();
  config::ProviderEntry base = *cfg.ResolveModel("zelk/m");
  struct Case {
    std::string what;
    const config::Config* cfg;
    std::string baseRef;
    const config::ProviderEntry* base;
    std::string model;
    std::string effort;
    std::string wantModel;
  } cases[] = {
      {"no model reference on zelk/m", &cfg, "", &base, "", "", "zelk/m"},
      {"the base reference", &cfg, "zelk/big", &base, "", "", "zelk/big"},
      {"a resolving request", &cfg, "zelk/m", &base, " claude/opus ", "", "claude/opus"},
      {"an unknown request kept as text", &cfg, "zelk/m", &base, "other/x", "", "zelk/other/x"},
      {"no configuration", nullptr, "", &base, " solo ", "", "zelk/solo"},
      {"nothing at all", nullptr, " ref ", nullptr, "", "", "ref"},
  };
  // A request that does not resolve is kept as text under the base provider, so other/x on zelk
  // gives zelk/other/x. With no base entry, the trimmed base reference is returned.
  for (const Case& c : cases) {
    auto [model, effort] = subagentEffectiveIdentity(c.cfg, c.baseRef, c.base, c.model, c.effort);
    EXPECT_EQ(model, c.wantModel) << c.what;
  }
  // The effort is trimmed and lower-cased against the resolved claude entry, which lists high.
  auto [m, e] = subagentEffectiveIdentity(&cfg, "", &base, "claude/opus", " HIGH ");
  EXPECT_EQ(m, "claude/opus");
  EXPECT_EQ(e, "high") << "normalised for the resolved entry";
}

TEST(SubagentSteps, HalfTheLimitAtLeastFive) {
  for (auto [limit, want] : std::vector<std::pair<int64_t, int64_t>>{
           {3, 5}, {8, 5}, {11, 5}, {12, 6}, {30, 15}, {40, 20}, {0, 0}}) {
    // The result is half the limit rounded down but at least five, so 11 gives 5 and 12 gives 6. A
    // limit of 0 stays 0.
    EXPECT_EQ(agent::subagentStepLimit(0, limit), want) << limit;
  }
}

TEST(SubagentPrompt, Verbatim) {
  // Length, opening words, closing words and newline count together pin the prompt text.
  EXPECT_EQ(kSubagentSystemPrompt.size(), 357u);
  EXPECT_TRUE(kSubagentSystemPrompt.starts_with("You are a sub-agent invoked by a parent"));
  EXPECT_TRUE(kSubagentSystemPrompt.ends_with("instead of guessing."));
  EXPECT_EQ(std::count(kSubagentSystemPrompt.begin(), kSubagentSystemPrompt.end(), '\n'), 3);
}

}  // namespace
}  // namespace tarnwick::boot
