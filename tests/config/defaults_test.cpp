/*
 * Checks the configuration that Default() builds: each call must return an independent record,
 * each section has pinned default values, the single built-in gateway provider has pinned fields
 * and an ordered model list, and the built-in system prompt has a fixed shape. Optional settings
 * are read both raw and through accessors such as BashTimeoutSeconds() and DesktopCheckUpdates(),
 * which supply a fallback when the option is unset. Expected hosts, model ids and thinking-model
 * lists come from provider::openai helpers, so these tests also pin that the preset agrees with
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "config/config.h"
#include "config/models.h"
#include "provider/openai/openai.h"

namespace tarnwick::config {
namespace {

// Edits one record deeply (nested vectors, maps, the optional price) and then requires a second
// record, a fresh Default() and the preset list to be unchanged, so Default() must not hand out
// any state that a caller's edits can reach.
TEST(Default, TwoRecordsShareNothing) {
  // Taken before any edit, so the later comparisons have a reference that edits to a cannot have
  // touched.
  const std::vector<std::string> builtin = ZelkPresetModels();
  Config a = Default();
  Config b = Default();
  ASSERT_EQ(a, b);

  a.Providers[0].Models.clear();
  a.Providers[0].Models.push_back("x/only");
  // Dereferencing relies on the preset setting a price, which OfficialGatewayPreset asserts.
  a.Providers[0].Price->Input = 99;
  a.Providers.push_back(ProviderEntry{.Name = "extra"});
  a.Agent.SubagentModels["skill"] = "zelk";
  a.Agent.PlannerMaxSteps = 1;
  a.Desktop.ProviderAccess.push_back("zelk");
  // Subscripting inserts a new "cpp" server, so this also checks that the servers map is not
  // shared.
  a.LSP.Servers["cpp"].Command = "clangd";
  a.Bot.Allowlist.QQUsers.push_back("u");
  a.Plugins.push_back(PluginEntry{.Name = "p"});

  EXPECT_EQ(b, Default());
  EXPECT_EQ(b.Providers[0].Models, builtin);
  // ZelkPresetModels() must also return a fresh list on each call, untouched by the edits to a's
  // models.
  EXPECT_EQ(ZelkPresetModels(), builtin);
  EXPECT_EQ(Default().Providers[0].Models, builtin);
}

// Pins every listed default; changing any of these values in Default() requires matching edits
// here.
TEST(Default, SectionDefaults) {
  const Config c = Default();
  EXPECT_EQ(c.ConfigVersion, 2);
  EXPECT_EQ(c.DefaultModel, "zelk");
  EXPECT_FALSE(c.Notifications.Enabled);
  EXPECT_TRUE(c.Notifications.TurnDone);
  EXPECT_TRUE(c.Notifications.ApprovalRequest);
  EXPECT_TRUE(c.Notifications.AskRequest);
  EXPECT_TRUE(c.Codegraph.Enabled);
  EXPECT_TRUE(c.Codegraph.AutoInstall);
  EXPECT_TRUE(c.LSP.Enabled);
  EXPECT_TRUE(c.Bot.Allowlist.Enabled);
  EXPECT_FALSE(c.Bot.Allowlist.AllowAll);
  EXPECT_FALSE(c.Bot.Enabled);
  EXPECT_EQ(c.Bot.MaxSteps, 25);
  EXPECT_EQ(c.Bot.DebounceMs, 1500);
  EXPECT_EQ(c.Bot.QQ.AppSecretEnv, "QQ_BOT_APP_SECRET");
  EXPECT_EQ(c.Bot.Feishu.Domain, "feishu");
  EXPECT_EQ(c.Bot.Feishu.AppSecretEnv, "FEISHU_BOT_APP_SECRET");
  EXPECT_EQ(c.Bot.Feishu.Mode, "webhook");
  EXPECT_EQ(c.Bot.Feishu.WebhookPort, 8080);
  EXPECT_TRUE(c.Bot.Feishu.RequireMention);
  EXPECT_EQ(c.Bot.Weixin.AccountID, "default");
  EXPECT_EQ(c.Bot.Weixin.TokenEnv, "WEIXIN_BOT_TOKEN");
  // Only the scheme is pinned, so the host may change without editing this test.
  EXPECT_TRUE(c.Bot.Weixin.APIBase.starts_with("https://")) << c.Bot.Weixin.APIBase;
  EXPECT_EQ(c.Agent.MaxSteps, 0);
  EXPECT_EQ(c.Agent.PlannerMaxSteps, 12);
  EXPECT_EQ(c.Agent.AutoPlan, "off");
  // Exact floating-point equality holds only while Default() stores these same literals unaltered.
  EXPECT_EQ(c.Agent.SoftCompactRatio, 0.5);
  EXPECT_EQ(c.Agent.CompactRatio, 0.8);
  EXPECT_EQ(c.Agent.CompactForceRatio, 0.9);
  EXPECT_EQ(c.Agent.SystemPrompt, BuiltinSystemPrompt());
  EXPECT_EQ(c.UI.Theme, "auto");
  EXPECT_EQ(c.Permissions.Mode, "ask");
  EXPECT_EQ(c.Sandbox.Bash, "enforce");
  EXPECT_TRUE(c.Sandbox.Network);
  EXPECT_EQ(c.Network.ProxyMode, "auto");
  // The raw option stays unset, and the accessor supplies 120 seconds in that case.
  EXPECT_FALSE(c.Tools.BashTimeoutSeconds.has_value());
  EXPECT_EQ(c.BashTimeoutSeconds(), 120);
  EXPECT_TRUE(c.Plugins.empty());
  EXPECT_TRUE(c.HeldBack.empty());
  EXPECT_EQ(c.HeldBackValues, HeldBackSettings{});
}

// Absent optionals read as true, true and false; explicit values then override each one.
TEST(Default, DesktopOptionalsReadAsTheirDefaults) {
  Config c = Default();
  EXPECT_FALSE(c.Desktop.CheckUpdates.has_value());
  EXPECT_TRUE(c.DesktopCheckUpdates());
  EXPECT_TRUE(c.DesktopTelemetry());
  EXPECT_FALSE(c.DesktopMetrics());
  c.Desktop.CheckUpdates = false;
  c.Desktop.Telemetry = false;
  c.Desktop.Metrics = true;
  EXPECT_FALSE(c.DesktopCheckUpdates());
  EXPECT_FALSE(c.DesktopTelemetry());
  EXPECT_TRUE(c.DesktopMetrics());
  // Present-and-false differs from absent.
  EXPECT_NE(c.Desktop, Default().Desktop);
}

TEST(Default, OfficialGatewayPreset) {
  const Config c = Default();
  ASSERT_EQ(c.Providers.size(), 1u);
  const ProviderEntry& p = c.Providers[0];
  EXPECT_EQ(p.Name, "zelk");
  EXPECT_EQ(p.Kind, "openai");
  // Built from the shared host helper, so the expected URL follows any change to that host.
  EXPECT_EQ(p.BaseURL, "https://" + provider::openai::DefaultVendorHosts().zelkHost +
                           "/largemodel/zelk/api/v3");
  EXPECT_TRUE(provider::openai::IsZelk(p.BaseURL));
  EXPECT_EQ(p.Model, "");
  EXPECT_EQ(p.Default, "qwen/qwen3.6-35b");
  EXPECT_EQ(p.APIKeyEnv, "KORVATH_API_KEY");
  EXPECT_EQ(p.ContextWindow, 200000);
  ASSERT_TRUE(p.Price.has_value());
  EXPECT_EQ(*p.Price,
            (provider::Pricing{.CacheHit = 0.02, .Input = 1, .Output = 2, .Currency = "¥"}));
  EXPECT_TRUE(p.ModelsURL.empty() && p.BalanceURL.empty() && p.Thinking.empty() &&
              p.Effort.empty() && p.ReasoningProtocol.empty() && p.DefaultEffort.empty() &&
              p.SupportedEfforts.empty() && !p.NoProxy);

  // Positions are pinned by index, so reordering the list breaks these checks as well as the size.
  ASSERT_EQ(p.Models.size(), 32u);
  EXPECT_EQ(p.Models.front(), "korvath/korvath-lan-236b");
  EXPECT_EQ(p.Models[8], "qwen/qwen3.6-35b");
  EXPECT_EQ(p.Models[20], "deepseek/deepseek-r1");
  EXPECT_EQ(p.Models[21], provider::openai::kGlm51Model);
  EXPECT_EQ(p.Models[22], provider::openai::kGlm5Model);
  EXPECT_EQ(p.Models[23], "minimax/minimax-m2.7");
  EXPECT_EQ(p.Models.back(), "zelk/auto-router");
  // Sorting a copy puts equal ids side by side, so adjacent_find returning end means each id
  // appears once, while the original order checked above is left intact.
  std::vector<std::string> sorted = p.Models;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicate id";
  // The gateway's thinking models are ids the preset offers.
  for (const std::string& id : provider::openai::ZelkThinkingModels()) {
    EXPECT_NE(std::find(p.Models.begin(), p.Models.end(), id), p.Models.end()) << id;
  }
}

TEST(BuiltinSystemPrompt, ShapeAndIdentityRule) {
  std::string_view prompt = BuiltinSystemPrompt();
  // Lines are counted as newlines plus one, so 19 newline characters give 20; a trailing newline
  // would add an empty line to the count.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n') + 1, 20);
  EXPECT_GT(prompt.size(), 1350u);
  EXPECT_LT(prompt.size(), 1600u);
  // The cast is needed because a plain char at or above 0x80 may be negative and would then pass a
  // comparison with 0x80.
  EXPECT_TRUE(std::all_of(prompt.begin(), prompt.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  // It never names an underlying model or vendor.
  std::string lower = base::AsciiLower(prompt);
  for (const char* name : {"claude", "anthropic", "gpt", "openai", "qwen", "deepseek", "korvath",
                           "glm", "minimax", "kimi", "llama", "gemini"}) {
    EXPECT_EQ(lower.find(name), std::string::npos) << name;
  }
  // The five points, in order: identity, principles, asking, task list, plan mode.
  size_t identity = prompt.find("You are tarnwick");
  size_t principles = prompt.find("Verify with tools");
  size_t asking = prompt.find("ask tool");
  size_t todos = prompt.find("todo_write");
  size_t plan = prompt.find("plan mode");
  // Asserting only plan is enough: npos is the largest size_t, so any earlier marker that is
  // missing makes one of the less-than checks below fail.
  ASSERT_NE(plan, std::string_view::npos);
  EXPECT_LT(identity, principles);
  EXPECT_LT(principles, asking);
  EXPECT_LT(asking, todos);
  EXPECT_LT(todos, plan);
}

}  // namespace
}  // namespace tarnwick::config
