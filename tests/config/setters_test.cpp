/*
 * Tests of the setters that change a configuration record. Each setter trims and usually
 * lower-cases its input, checks it, and returns a base::Status whose error text is fixed. When it
 * refuses, it must leave the record as it was. Most cases are rows of SetterCase run by runCases
 * against a fresh record from withProviders, with an optional check on the record after the call.
 * Plugin removal and skill paths are tested on their own, the latter through LoadFixture, whose
 * tree and environment supply the home folder and the variables that paths expand.
 */
#include "config/setters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "config/paths.h"
#include "load_fixture.h"

namespace tarnwick::config {
namespace {

using testing::LoadFixture;

// One setter call on a record: its error text ("" for success) and what the record holds.
struct SetterCase {
  // Shown by SCOPED_TRACE, so a failure names its row.
  const char* name;
  // Applied to the copy of the record; it may make several calls and return the first failure.
  std::function<base::Status(Config&)> call;
  // Empty means the call must succeed; otherwise the exact message it must fail with.
  std::string wantErr;
  // Optional; receives the record before the call and after it, to compare counts or values.
  std::function<void(const Config& before, const Config& after)> check;
};

// start is called once for each case, so cases never share a record. after begins as a copy of
// before, so a refused change can be checked with ==.
void runCases(const std::vector<SetterCase>& cases, const std::function<Config()>& start) {
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config before = start();
    Config after = before;
    base::Status st = c.call(after);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.wantErr);
      // Only checked on failure: a refusing setter may not have changed the record partly.
      EXPECT_TRUE(after == before) << "a refused change must leave the record as it was";
    }
    // Runs whether the call succeeded or not, when a check is given.
    if (c.check) c.check(before, after);
  }
}

// Default() plus a provider "p" with every field set, so a replacing upsert can be seen to clear
// them. The record then lists "zelk, p" as its configured models, as the default-model message
// shows.
Config withProviders() {
  Config c = Default();
  c.Providers.push_back({.Name = "p",
                         .Kind = "openai",
                         .BaseURL = "https://p.test",
                         .Model = "m",
                         .APIKeyEnv = "P_KEY",
                         .ContextWindow = 1000,
                         .Effort = "low"});
  return c;
}

// Effort "off" and "auto" are both stored as empty, thinking and protocol are lower-cased, and the
// default model keeps its trimmed text as typed.
TEST(Setters, ValuesAndMessages) {
  std::vector<SetterCase> cases = {
      {"auto plan ASK stores on", [](Config& c) { return SetAutoPlan(c, " ASK "); }, "",
       [](const Config&, const Config& a) { EXPECT_EQ(a.Agent.AutoPlan, "on"); }},
      {"auto plan off", [](Config& c) { return SetAutoPlan(c, "Off"); }, "",
       [](const Config&, const Config& a) { EXPECT_EQ(a.Agent.AutoPlan, "off"); }},
      {"auto plan empty is refused", [](Config& c) { return SetAutoPlan(c, ""); },
       "auto_plan \"\": must be off|on", nullptr},
      {"language Auto with blanks stores empty",
       [](Config& c) {
         // Language is set first, so the case shows that "Auto" clears it to empty.
         c.Language = "zh";
         return SetLanguage(c, "  Auto ");
       },
       "", [](const Config&, const Config& a) { EXPECT_EQ(a.Language, ""); }},
      {"language fr is refused", [](Config& c) { return SetLanguage(c, "fr"); },
       "language \"fr\": must be auto|en|zh", nullptr},
      {"desktop language ZH", [](Config& c) { return SetDesktopLanguage(c, "ZH"); }, "",
       [](const Config&, const Config& a) { EXPECT_EQ(a.Desktop.Language, "zh"); }},
      {"desktop language de is refused", [](Config& c) { return SetDesktopLanguage(c, "de"); },
       "desktop language \"de\": must be auto|en|zh", nullptr},
      {"show reasoning", [](Config& c) { return SetShowReasoning(c, true); }, "",
       [](const Config&, const Config& a) { EXPECT_TRUE(a.UI.ShowReasoning); }},
      {"effort OFF stores empty", [](Config& c) { return SetProviderEffort(c, "p", "OFF"); }, "",
       [](const Config&, const Config& a) { EXPECT_EQ(a.Provider("p")->Effort, ""); }},
      {"effort High", [](Config& c) { return SetProviderEffort(c, "p", " High "); }, "",
       [](const Config&, const Config& a) { EXPECT_EQ(a.Provider("p")->Effort, "high"); }},
      {"effort of an unknown provider",
       [](Config& c) { return SetProviderEffort(c, "nope", "high"); },
       "set provider effort: no provider \"nope\"", nullptr},
      {"thinking is lower-cased",
       [](Config& c) { return SetProviderThinking(c, "p", " Adaptive "); }, "",
       [](const Config&, const Config& a) { EXPECT_EQ(a.Provider("p")->Thinking, "adaptive"); }},
      {"thinking of an unknown provider",
       [](Config& c) { return SetProviderThinking(c, "P", "x"); },
       "set provider thinking: no provider \"P\"", nullptr},
      {"default model keeps the reference as typed",
       [](Config& c) { return SetDefaultModel(c, "  zelk  "); }, "",
       [](const Config&, const Config& a) { EXPECT_EQ(a.DefaultModel, "zelk"); }},
      {"default model empty", [](Config& c) { return SetDefaultModel(c, "  "); },
       "set default: empty name", nullptr},
      {"default model unknown", [](Config& c) { return SetDefaultModel(c, "q/x"); },
       "set default: no such model \"q/x\" (configured: zelk, p)", nullptr},
      {"upsert replaces every field by exact name",
       [](Config& c) {
         // The name matches "p" exactly, so every field is replaced, including those the new entry
         // leaves empty.
         return UpsertProvider(c, {.Name = "p",
                                   .Kind = "anthropic",
                                   .BaseURL = "https://n.test",
                                   .Models = {"a"},
                                   .Effort = " AUTO ",
                                   .ReasoningProtocol = "ZELK"});
       },
       "",
       [](const Config& b, const Config& a) {
         // The count is unchanged, so the entry was replaced and not appended.
         ASSERT_EQ(a.Providers.size(), b.Providers.size());
         const ProviderEntry& p = *a.Provider("p");
         EXPECT_EQ(p.Kind, "anthropic");
         EXPECT_EQ(p.Model, "") << "fields the new entry leaves empty are replaced too";
         EXPECT_EQ(p.ContextWindow, 0);
         EXPECT_EQ(p.APIKeyEnv, "");
         EXPECT_EQ(p.Effort, "");
         EXPECT_EQ(p.ReasoningProtocol, "zelk");
       }},
      {"upsert of a name differing in case appends",
       [](Config& c) {
         // Provider names match by exact case, so "P" is appended and "p" is left untouched.
         return UpsertProvider(c, {.Name = "P", .Kind = "openai", .BaseURL = "u", .Model = "m"});
       },
       "",
       [](const Config& b, const Config& a) {
         ASSERT_EQ(a.Providers.size(), b.Providers.size() + 1);
         EXPECT_EQ(a.Providers.back().Name, "P");
         EXPECT_EQ(a.Provider("p")->Kind, "openai");
       }},
      {"provider without name", [](Config& c) { return UpsertProvider(c, {.Name = " "}); },
       "provider: name is required", nullptr},
      {"provider without kind", [](Config& c) { return UpsertProvider(c, {.Name = "n"}); },
       "provider \"n\": kind is required", nullptr},
      {"provider without base url",
       [](Config& c) { return UpsertProvider(c, {.Name = "n", .Kind = "openai"}); },
       "provider \"n\": base_url is required", nullptr},
      {"provider without a model",
       [](Config& c) {
         // A Models list of only a blank entry counts as no model.
         return UpsertProvider(c, {.Name = "n", .Kind = "k", .BaseURL = "u", .Models = {" "}});
       },
       "provider \"n\": model is required", nullptr},
      {"rule is trimmed and added once",
       [](Config& c) {
         // The list name is matched without regard to case and the rule is trimmed; the second add
         // finds the same rule, so it is stored once.
         if (auto st = AddPermissionRule(c, "Allow", "  Bash(go test:*)  "); !st) return st;
         return AddPermissionRule(c, "allow", "Bash(go test:*)");
       },
       "",
       [](const Config&, const Config& a) {
         EXPECT_EQ(a.Permissions.Allow, std::vector<std::string>{"Bash(go test:*)"});
       }},
      {"unknown list is reported before the rule",
       [](Config& c) { return AddPermissionRule(c, "allowed", ""); },
       "unknown permission list \"allowed\" (want allow|ask|deny)", nullptr},
      {"invalid rule", [](Config& c) { return AddPermissionRule(c, "deny", "  (x) "); },
       R"x(invalid permission rule "(x)" (want "ToolName" or "ToolName(glob)"))x", nullptr},
      {"deny and ask lists",
       [](Config& c) {
         // "DENY" selects the deny list the same way "Allow" selected allow.
         if (auto st = AddPermissionRule(c, "DENY", "Read(.env)"); !st) return st;
         return AddPermissionRule(c, "ask", "Edit(src/**)");
       },
       "",
       [](const Config&, const Config& a) {
         EXPECT_EQ(a.Permissions.Deny, std::vector<std::string>{"Read(.env)"});
         EXPECT_EQ(a.Permissions.Ask, std::vector<std::string>{"Edit(src/**)"});
       }},
      {"skill disabled keeps one entry and drops invalid ones",
       [](Config& c) {
         // The whole disabled list is normalised as well: "bad name" is dropped as invalid, and
         // "REVIEW" is a case duplicate of "review".
         c.Skills.DisabledSkills = {"review", "bad name", "REVIEW"};
         return SetSkillEnabled(c, "Review", false);
       },
       "",
       [](const Config&, const Config& a) {
         EXPECT_EQ(a.Skills.DisabledSkills, std::vector<std::string>{"review"});
       }},
      {"skill enabled removes it",
       [](Config& c) {
         // Enabling removes the name and also drops the invalid "-bad".
         c.Skills.DisabledSkills = {"review", "-bad"};
         return SetSkillEnabled(c, "review", true);
       },
       "", [](const Config&, const Config& a) { EXPECT_TRUE(a.Skills.DisabledSkills.empty()); }},
      {"skill name invalid", [](Config& c) { return SetSkillEnabled(c, " -x ", false); },
       "skill name \"-x\": use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric",
       nullptr},
      {"plugin SSE with url",
       [](Config& c) {
         // The type is matched without regard to case but stored as typed.
         return UpsertPlugin(c, {.Name = "s", .Type = "SSE", .URL = "https://s.test"});
       },
       "", [](const Config&, const Config& a) { EXPECT_EQ(a.Plugins.back().Type, "SSE"); }},
      {"plugin websocket",
       [](Config& c) {
         // Only stdio, http and sse are known. "Streamable-HTTP" below counts as http, and its
         // message repeats the type as typed.
         return UpsertPlugin(c, {.Name = "w", .Type = "websocket", .URL = "wss://x"});
       },
       "plugin \"w\": unknown type \"websocket\" (want stdio|http|sse)", nullptr},
      {"plugin without name", [](Config& c) { return UpsertPlugin(c, {.Command = "x"}); },
       "plugin: name is required", nullptr},
      {"stdio plugin without command", [](Config& c) { return UpsertPlugin(c, {.Name = "a"}); },
       "plugin \"a\": command is required for a stdio server", nullptr},
      {"http plugin without url",
       [](Config& c) { return UpsertPlugin(c, {.Name = "h", .Type = "Streamable-HTTP"}); },
       "plugin \"h\": url is required for a Streamable-HTTP server", nullptr},
      {"plugin command line is split and replaces in place",
       [](Config& c) {
         // The command line is split on blanks into Command and Args, and the plugin "a" is
         // replaced where it stands, keeping the order.
         c.Plugins = {{.Name = "a", .Command = "old"}, {.Name = "b", .Command = "b"}};
         return UpsertPlugin(c,
                             {.Name = "a", .Command = " npx -y some-server ", .Env = {{"K", "v"}}});
       },
       "",
       [](const Config&, const Config& a) {
         ASSERT_EQ(a.Plugins.size(), 2u);
         EXPECT_EQ(a.Plugins[0].Command, "npx");
         EXPECT_EQ(a.Plugins[0].Args, (std::vector<std::string>{"-y", "some-server"}));
         EXPECT_EQ(a.Plugins[0].Env, (StringMap{{"K", "v"}}));
       }},
  };
  runCases(cases, withProviders);
}

// Names match by exact case, and only the first match is removed: "A" removes nothing and returns
// false; "a" leaves b and the second a.
TEST(Setters, RemovePlugin) {
  Config c = Default();
  c.Plugins = {{.Name = "a"}, {.Name = "b"}, {.Name = "a"}};
  EXPECT_FALSE(RemovePlugin(c, "A"));
  EXPECT_TRUE(RemovePlugin(c, "a"));
  ASSERT_EQ(c.Plugins.size(), 2u);
  EXPECT_EQ(c.Plugins[0].Name, "b");
  EXPECT_EQ(c.Plugins[1].Name, "a");
}

class SkillPaths : public LoadFixture {};

TEST_F(SkillPaths, KeysIgnoreCaseSeparatorsAndHomeSpelling) {
  std::string home = tree_.path("home");
  // A variable that a path may expand as ${SKILLS_ROOT}.
  env_.Set("SKILLS_ROOT", home + "/skills");
  struct Case {
    std::string in, want;
  };
  // Keys are lower-cased, '\' becomes '/', "." and ".." are resolved, trailing separators are
  // dropped, and '~' expands to tree_.path("home"), as each expected value shows.
  for (const Case& c : std::vector<Case>{
           {"~/skills", base::ToLower(home + "/skills")},
           {"~\\Skills\\", base::ToLower(home + "/skills")},
           {"~", base::ToLower(home)},
           {"${SKILLS_ROOT}/../skills/./", base::ToLower(home + "/skills")},
           {"  /Opt//X/../Y  ", "/opt/y"},
           {"~user/x", "~user/x"},
       }) {
    SCOPED_TRACE(c.in);
    std::string got = CanonicalSkillPath(c.in);
    // "~user/x" is not expanded; it is treated as a relative path, so only its ending is fixed.
    if (c.in == "~user/x") {
      EXPECT_TRUE(got.ends_with("/~user/x")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }

  Config cfg = Default();
  // "~\\SKILLS" has the same key as "~/skills".
  cfg.Skills.ExcludedPaths = {"~\\SKILLS", "/other"};
  // Adding a path removes any exclusion with the same key and stores the trimmed text as typed.
  ASSERT_TRUE(AddSkillPath(cfg, " ~/skills "));
  EXPECT_EQ(cfg.Skills.ExcludedPaths, std::vector<std::string>{"/other"});
  EXPECT_EQ(cfg.Skills.Paths, std::vector<std::string>{"~/skills"});
  // The same folder spelled with home and other case has the same key, so nothing is added.
  ASSERT_TRUE(AddSkillPath(cfg, home + "/Skills"));
  EXPECT_EQ(cfg.Skills.Paths, std::vector<std::string>{"~/skills"}) << "already listed";

  auto empty = AddSkillPath(cfg, "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "skill path: empty path");
  // The result holds whether a path was removed; an unlisted path is not an error, only an empty
  // one is.
  auto removedNone = RemoveSkillPath(cfg, "/not/listed");
  ASSERT_TRUE(removedNone);
  EXPECT_FALSE(*removedNone);
  cfg.Skills.ExcludedPaths = {"~/skills"};
  // Removal matches by key, so home + "/SKILLS/" removes "~/skills", while the exclusion list is
  // left as it is.
  auto removed = RemoveSkillPath(cfg, home + "/SKILLS/");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(cfg.Skills.Paths.empty());
  EXPECT_EQ(cfg.Skills.ExcludedPaths, std::vector<std::string>{"~/skills"}) << "not touched";
  auto blank = RemoveSkillPath(cfg, "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "skill path: empty path");
}

}  // namespace
}  // namespace tarnwick::config
