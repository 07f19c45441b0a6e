/*
 * Checks the Config accessors that turn raw settings into the values the program uses. Most of
 * them trim and lower-case an enum and map unknown text to a fixed default. Others expand ${VAR}
 * and ${VAR:-default} in paths, validate and key skill names, build a proxy spec and look up
 * providers. Every case starts from Default() and changes only the field under test, so each
 * expectation shows one accessor's mapping.
 */
#include "config/accessors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/env_override.h"

namespace tarnwick::config {
namespace {

using Texts = std::vector<std::string>;

struct TextCase {
  std::string in, want;
};

TEST(Accessors, ThemeLayoutAndDesktopTexts) {
  // A fresh Default() per case keeps one input from leaking into the next.
  auto check = [](auto set, auto get, const std::vector<TextCase>& cases) {
    for (const auto& c : cases) {
      Config cfg = Default();
      set(cfg, c.in);
      EXPECT_EQ(get(cfg), c.want) << "input '" << c.in << "'";
    }
  };
  // Unknown and empty themes both fall back to auto.
  check([](Config& c, const std::string& v) { c.UI.Theme = v; },
        [](const Config& c) { return c.UITheme(); },
        {{" Dark ", "dark"},
         {"LIGHT", "light"},
         {"auto", "auto"},
         {"solarized", "auto"},
         {"", "auto"}});
  // An unknown style gives empty text instead of a default style.
  check([](Config& c, const std::string& v) { c.UI.ThemeStyle = v; },
        [](const Config& c) { return c.UIThemeStyle(); },
        {{"Graphite", "graphite"},
         {" sandstone ", "sandstone"},
         {"AMBER", "amber"},
         {"neon", ""},
         {"", ""}});
  // dual_axis, dual-axis and dual all select the desktop layout; anything else, empty included, is
  // classic.
  check([](Config& c, const std::string& v) { c.UI.ShortcutLayout = v; },
        [](const Config& c) { return c.UIShortcutLayout(); },
        {{"Dual_Axis", "desktop"},
         {"dual-axis", "desktop"},
         {" DUAL ", "desktop"},
         {"desktop", "desktop"},
         {"", "classic"},
         {"vim", "classic"}});
  check([](Config& c, const std::string& v) { c.Desktop.Language = v; },
        [](const Config& c) { return c.DesktopLanguage(); },
        {{" ZH ", "zh"}, {"en", "en"}, {"fr", ""}, {"", ""}});
  // Unlike the UI theme, the desktop theme falls back to light, not auto.
  check([](Config& c, const std::string& v) { c.Desktop.Theme = v; },
        [](const Config& c) { return c.DesktopTheme(); },
        {{"", "light"}, {" Dark", "dark"}, {"AUTO", "auto"}, {"light", "light"}, {"x", "light"}});
  check([](Config& c, const std::string& v) { c.Desktop.ThemeStyle = v; },
        [](const Config& c) { return c.DesktopThemeStyle(); },
        {{"Nocturne", "nocturne"}, {"nocturnal", ""}});
}

TEST(Accessors, CloseBehavior) {
  struct Case {
    std::string desktop, ui, want;
  };
  // A blank desktop value defers to the UI value, where "exit" means quit. A desktop value it does
  // not recognise, such as "minimise", gives background without looking at the UI value.
  const std::vector<Case> cases = {
      {" ", "EXIT", "quit"},
      {"", "", "background"},
      {"quit", "exit", "quit"},
      {"Background", "quit", "background"},
      {"minimise", "quit", "background"},
      {"", " Quit ", "quit"},
  };
  for (const auto& c : cases) {
    Config cfg = Default();
    cfg.Desktop.CloseBehavior = c.desktop;
    cfg.UI.CloseBehavior = c.ui;
    EXPECT_EQ(cfg.DesktopCloseBehavior(), c.want) << c.desktop << "/" << c.ui;
  }
}

TEST(Accessors, ShellSettings) {
  // Only the exact text "off" disables the sandbox; "OFF" and " off" are not trimmed or
  // case-folded, so they stay at enforce.
  for (const auto& [bash, want] :
       std::vector<std::pair<std::string, std::string>>{{"off", "off"},
                                                        {"OFF", "enforce"},
                                                        {" off", "enforce"},
                                                        {"", "enforce"},
                                                        {"enforce", "enforce"}}) {
    Config cfg = Default();
    cfg.Sandbox.Bash = bash;
    EXPECT_EQ(cfg.BashMode(), want) << bash;
  }
  struct Timeout {
    std::optional<int64_t> set;
    int64_t want;
  };
  // An unset or negative timeout gives 120 seconds, while zero and very large values are kept as
  // set.
  for (const auto& t : std::vector<Timeout>{{std::nullopt, 120},
                                            {-5, 120},
                                            {0, 0},
                                            {30, 30},
                                            {int64_t{1} << 40, int64_t{1} << 40}}) {
    Config cfg = Default();
    cfg.Tools.BashTimeoutSeconds = t.set;
    EXPECT_EQ(cfg.BashTimeoutSeconds(), t.want);
  }
}

TEST(Accessors, WriteRoots) {
  testsupport::EnvOverride env;
  env.Set("TW_CFG_WS", "/srv/work");
  env.Unset("TW_CFG_UNSET");
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string root, workspace;
    Texts allow, want;
  };
  // An empty or "." root means the current directory. A workspace root, after expansion, replaces
  // the root, but one that expands to nothing falls back to the root.
  const std::vector<Case> cases = {
      {"", "", {}, {cwd}},
      {".", "", {}, {cwd}},
      {"/p/root", "", {}, {"/p/root"}},
      {"/p/root", "${TW_CFG_WS}/sub", {}, {"/srv/work/sub"}},
      {"/p/root", "${TW_CFG_UNSET}", {}, {"/p/root"}},
      {"/p/root",
       "",
       {"${TW_CFG_UNSET}", " /keep//spelling/ ", "${TW_CFG_WS}"},
       {"/p/root", " /keep//spelling/ ", "/srv/work"}},
  };
  for (const auto& c : cases) {
    Config cfg = Default();
    cfg.Sandbox.WorkspaceRoot = c.workspace;
    cfg.Sandbox.AllowWrite = c.allow;
    EXPECT_EQ(cfg.WriteRootsForRoot(c.root), c.want) << "root '" << c.root << "'";
  }
  Config cfg = Default();
  EXPECT_EQ(cfg.WriteRoots(), Texts{cwd});
}

TEST(Accessors, SkillNames) {
  struct Case {
    std::string name;
    bool valid;
    std::string key;
  };
  // A valid name has at most 64 ASCII letters, digits, dots, underscores or dashes and starts with
  // a letter or digit.
  const std::vector<Case> cases = {
      {"foo", true, "foo"},
      {"Foo.Bar_baz-1", true, "foo.bar_baz-1"},
      {"9lives", true, "9lives"},
      {std::string(64, 'a'), true, std::string(64, 'a')},
      {std::string(65, 'a'), false, ""},
      {".hidden", false, ""},
      {"-x", false, ""},
      {"has space", false, ""},
      {"a/b", false, ""},
      {"caf\xc3\xa9", false, ""},
      {"", false, ""},
      {" Foo ", false, "foo"},  // tested as given, keyed after trimming
      {"foo\n", false, "foo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidSkillName(c.name), c.valid) << c.name;
    EXPECT_EQ(SkillNameKey(c.name), c.key) << c.name;
  }
}

TEST(Accessors, DisabledSkills) {
  Config cfg = Default();
  cfg.Skills.DisabledSkills = {" Foo ", "foo", "has space", "a/b", "", std::string(65, 'x'),
                               "bar",   "BAR"};
  // Invalid names are dropped and duplicates are merged by key, keeping the first spelling
  // trimmed, so " Foo " yields Foo and bar wins over BAR.
  EXPECT_EQ(cfg.DisabledSkillNames(), (Texts{"Foo", "bar"}));
  // Lookups compare keys, so case and surrounding spaces in the query do not matter.
  EXPECT_TRUE(cfg.IsSkillDisabled("FOO"));
  EXPECT_TRUE(cfg.IsSkillDisabled(" foo "));
  EXPECT_TRUE(cfg.IsSkillDisabled("Bar"));
  EXPECT_FALSE(cfg.IsSkillDisabled("has space"));
  EXPECT_FALSE(cfg.IsSkillDisabled(std::string(65, 'x')));
  EXPECT_FALSE(cfg.IsSkillDisabled("baz"));
}

TEST(Accessors, SkillPathsAndDepth) {
  testsupport::EnvOverride env;
  env.Set("TW_CFG_SKILLS", "/opt/skills");
  env.Set("TW_CFG_BLANK", "  ");
  env.Unset("TW_CFG_UNSET");
  Config cfg = Default();
  cfg.Skills.Paths = {"${TW_CFG_SKILLS}/a", "${TW_CFG_UNSET}", "${TW_CFG_BLANK}", " rel "};
  cfg.Skills.ExcludedPaths = {"${TW_CFG_UNSET:-/fallback}", ""};
  // Paths that expand to nothing or only spaces are dropped, while " rel " is kept with its
  // spaces.
  EXPECT_EQ(cfg.SkillCustomPaths(), (Texts{"/opt/skills/a", " rel "}));
  // ${VAR:-default} supplies its default when the variable is unset, and the empty entry is
  // dropped.
  EXPECT_EQ(cfg.SkillExcludedPaths(), Texts{"/fallback"});

  for (const auto& [depth, want] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 3}, {9, 5}, {-2, 1}, {1, 1}, {5, 5}, {4, 4}}) {
    cfg.Skills.MaxDepth = depth;
    EXPECT_EQ(cfg.SkillMaxDepth(), want) << depth;
  }
}

TEST(Accessors, ProxySettings) {
  testsupport::EnvOverride env;
  env.Set("TW_CFG_PROXY_HOST", "proxy.internal");
  env.Set("TW_CFG_PROXY_PASS", "s3cret");
  Config cfg = Default();
  cfg.Network = NetworkConfig{.ProxyMode = " Custom ",
                              .ProxyURL = "http://${TW_CFG_PROXY_HOST}:3128",
                              .NoProxy = "${TW_CFG_UNSET:-localhost}",
                              .Proxy = {.Type = " SOCKS5 ",
                                        .Server = "${TW_CFG_PROXY_HOST}",
                                        .Port = 1080,
                                        .Username = "me",
                                        .Password = "${TW_CFG_PROXY_PASS}"}};
  // The mode accessor trims and lower-cases, but the spec carries Mode and Type as raw text and
  // only expands variables in the others.
  EXPECT_EQ(cfg.NetworkProxyMode(), "custom");
  netclient::ProxySpec spec = cfg.NetworkProxySpec();
  EXPECT_EQ(spec.Mode, " Custom ");
  EXPECT_EQ(spec.URL, "http://proxy.internal:3128");
  EXPECT_EQ(spec.NoProxy, "localhost");
  EXPECT_EQ(spec.Type, " SOCKS5 ");
  EXPECT_EQ(spec.Server, "proxy.internal");
  EXPECT_EQ(spec.Port, 1080);
  EXPECT_EQ(spec.Username, "me");
  EXPECT_EQ(spec.Password, "s3cret");
  EXPECT_TRUE(spec.DirectHosts.empty());

  // A port beyond int is never wrapped into a valid one.
  cfg.Network.Proxy.Port = (int64_t{1} << 32) + 80;
  // 2^32+80 would fall to 80 if truncated to 32 bits; instead the spec reports -1.
  EXPECT_EQ(cfg.NetworkProxySpec().Port, -1);

  for (const auto& [mode, want] : std::vector<std::pair<std::string, std::string>>{
           {"ENV", "env"}, {" off ", "off"}, {"", "auto"}, {"system", "auto"}}) {
    cfg.Network.ProxyMode = mode;
    EXPECT_EQ(cfg.NetworkProxyMode(), want) << mode;
  }
}

TEST(Accessors, DirectProxyHosts) {
  Config cfg = Default();
  cfg.Providers = {
      {.Name = "a", .BaseURL = " https://Local.Example:8443/v1 ", .NoProxy = true},
      {.Name = "b", .BaseURL = "https://Local.Example/v1", .NoProxy = true},
      {.Name = "c", .BaseURL = "https://proxied.example", .NoProxy = false},
      {.Name = "d", .BaseURL = "http://[::1]:8080", .NoProxy = true},
      {.Name = "e", .BaseURL = "http://bad host/", .NoProxy = true},
      {.Name = "f", .BaseURL = "", .NoProxy = true},
      {.Name = "g", .BaseURL = "https://local.example", .NoProxy = true},
  };
  // Hosts come from providers with NoProxy set, from the trimmed URL without port or IPv6
  // brackets. Duplicates merge only on identical spelling, so Local.Example and local.example both
  // stay. Unparsable and empty URLs are skipped.
  EXPECT_EQ(cfg.directProxyHosts(), (Texts{"Local.Example", "::1", "local.example"}));
  EXPECT_EQ(cfg.NetworkProxySpec().DirectHosts, cfg.directProxyHosts());
  cfg.Network.ProxyMode = "custom";
  // Custom proxy mode sends everything through the proxy, so no host is direct.
  EXPECT_TRUE(cfg.directProxyHosts().empty());
}

TEST(Accessors, TiersAndAutoStart) {
  for (const auto& [tier, want] :
       std::vector<std::pair<std::string, std::string>>{{" Eager ", "eager"},
                                                        {"LAZY", "lazy"},
                                                        {"sometimes", "lazy"},
                                                        {"", "background"},
                                                        {"Background", "background"}}) {
    EXPECT_EQ(resolvedMCPTier(tier), want) << tier;
    EXPECT_EQ(PluginEntry{.Tier = tier}.ResolvedTier(), want) << tier;
  }
  Config cfg = Default();
  cfg.Plugins = {
      {.Name = "absent"}, {.Name = "off", .AutoStart = false}, {.Name = "on", .AutoStart = true}};
  std::vector<std::string> names;
  for (const PluginEntry& p : cfg.AutoStartPlugins()) names.push_back(p.Name);
  // An unset AutoStart counts as on, so only the explicit false is left out.
  EXPECT_EQ(names, (Texts{"absent", "on"}));
  // Code-graph auto-start is on by default and follows Enabled.
  EXPECT_TRUE(cfg.Codegraph.ShouldAutoStart());
  cfg.Codegraph.Enabled = false;
  EXPECT_FALSE(cfg.Codegraph.ShouldAutoStart());
}

TEST(Accessors, ProviderLookupAndKey) {
  testsupport::EnvOverride env;
  env.Set("TW_CFG_KEY", "k-123");
  env.Set("TW_CFG_EMPTY_KEY", "");
  env.Unset("TW_CFG_UNSET");
  Config cfg = Default();
  cfg.Providers = {{.Name = "p", .APIKeyEnv = "TW_CFG_KEY"},
                   {.Name = "P", .APIKeyEnv = "TW_CFG_EMPTY_KEY"},
                   {.Name = "p", .APIKeyEnv = "TW_CFG_UNSET"},
                   {.Name = "none"}};
  ProviderEntry* p = cfg.Provider("p");
  ASSERT_NE(p, nullptr);
  // Lookup returns the first entry whose name matches exactly, case included, as a pointer into
  // Providers, so edits through it change the config.
  EXPECT_EQ(p, &cfg.Providers[0]);
  EXPECT_EQ(cfg.Provider("missing"), nullptr);
  EXPECT_EQ(cfg.Provider(" p"), nullptr);
  p->Model = "changed in place";
  EXPECT_EQ(cfg.Providers[0].Model, "changed in place");

  EXPECT_EQ(cfg.Providers[0].APIKey(), "k-123");
  EXPECT_TRUE(cfg.Providers[0].Configured());
  for (size_t i = 1; i < cfg.Providers.size(); ++i) {
    // An empty or unset key variable, or no variable name at all, gives an empty key and leaves
    // the provider unconfigured.
    EXPECT_EQ(cfg.Providers[i].APIKey(), "") << cfg.Providers[i].Name;
    EXPECT_FALSE(cfg.Providers[i].Configured()) << cfg.Providers[i].Name;
  }
}

}  // namespace
}  // namespace tarnwick::config
