// Tiers, specs, the start-up notice, the language-server specs, the code-graph pieces and
// the registration of lazy and background tool sets from the schema cache.
#include "boot/mcp.h"

#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "plugin/cache.h"
#include "plugin/client.h"
#include "plugin/plugin_test_util.h"
#include "support/proc_watch.h"

namespace tarnwick::boot {
namespace {

using tarnwick::testing::Eventually;

class McpTest : public testutil::BootTest {};

// Collects entry names in their original order, so tier lists compare as plain vectors.
std::vector<std::string> NamesOf(const std::vector<config::PluginEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name);
  return out;
}

TEST_F(McpTest, PartitionByTier) {
  std::vector<config::PluginEntry> entries;
  // Tier text is trimmed and compared without case, so "Eager " and " BACKGROUND" land in their
  // tiers. "later" joins lazy, an empty tier falls to background, and input order is kept within
  // each tier.
  for (auto [name, tier] : std::vector<std::pair<std::string, std::string>>{{"none", ""},
                                                                            {"bg", "background"},
                                                                            {"eager1", "Eager "},
                                                                            {"later", "later"},
                                                                            {"bg2", " BACKGROUND"},
                                                                            {"eager2", "eager"},
                                                                            {"lazy", "lazy"}}) {
    entries.push_back(config::PluginEntry{.Name = name, .Tier = tier});
  }
  Tiers t = partitionByTier(entries);
  EXPECT_EQ(NamesOf(t.eager), (std::vector<std::string>{"eager1", "eager2"}));
  EXPECT_EQ(NamesOf(t.lazy), (std::vector<std::string>{"later", "lazy"}));
  EXPECT_EQ(NamesOf(t.background), (std::vector<std::string>{"none", "bg", "bg2"}));
}

TEST_F(McpTest, PluginSpecsCarryTheExpandedLaunchFieldsOnly) {
  // Values set through env_ are expanded wherever ${NAME} appears: command, args, env values, URL
  // and headers.
  env_.Set("TW_BOOT_DIR", "/srv/x");
  env_.Set("TW_BOOT_TOKEN", "t0k");
  config::PluginEntry e{.Name = "fs",
                        .Type = "stdio",
                        .Command = "${TW_BOOT_DIR}/bin/server",
                        .Args = {"--root", "${TW_BOOT_DIR}"},
                        .Env = {{"TOKEN", "${TW_BOOT_TOKEN}"}},
                        .URL = "https://h/${TW_BOOT_TOKEN}",
                        .Headers = {{"Authorization", "Bearer ${TW_BOOT_TOKEN}"}},
                        .AutoStart = false,
                        .Tier = "eager"};
  // A second entry with only a name shows that entries map one-to-one to specs, in order.
  auto specs = PluginSpecs({e, config::PluginEntry{.Name = "second"}});
  ASSERT_EQ(specs.size(), 2u);
  const plugin::Spec& s = specs[0];
  EXPECT_EQ(s.Name, "fs");
  EXPECT_EQ(s.Type, "stdio");
  EXPECT_EQ(s.Command, "/srv/x/bin/server");
  EXPECT_EQ(s.Args, (std::vector<std::string>{"--root", "/srv/x"}));
  EXPECT_EQ(s.Env, (std::map<std::string, std::string>{{"TOKEN", "t0k"}}));
  EXPECT_EQ(s.URL, "https://h/t0k");
  EXPECT_EQ(s.Headers, (std::map<std::string, std::string>{{"Authorization", "Bearer t0k"}}));
  // Dir, Stderr, the read-only names, the raw prefix and low priority are not taken from a config
  // entry, so they keep their defaults.
  EXPECT_EQ(s.Dir, "");
  EXPECT_FALSE(s.Stderr);
  EXPECT_TRUE(s.ReadOnlyToolNames.empty());
  EXPECT_EQ(s.StripRawPrefix, "");
  EXPECT_FALSE(s.LowPriority);
  EXPECT_EQ(specs[1].Name, "second");
}

TEST_F(McpTest, CodegraphSpec) {
  // The code-graph spec runs the given binary as "serve --mcp" in the project directory, strips
  // the codegraph_ prefix from raw tool names and runs at low priority.
  plugin::Spec s = codegraphSpec("/opt/cg/codegraph", "/work/p");
  EXPECT_EQ(s.Name, "codegraph");
  EXPECT_EQ(s.Type, "");
  EXPECT_EQ(s.Command, "/opt/cg/codegraph");
  EXPECT_EQ(s.Args, (std::vector<std::string>{"serve", "--mcp"}));
  EXPECT_EQ(s.Dir, "/work/p");
  EXPECT_EQ(s.StripRawPrefix, "codegraph_");
  EXPECT_TRUE(s.LowPriority);
  std::vector<std::string> readOnly;
  // Only names mapped to true count as read-only here.
  for (const auto& [name, ro] : s.ReadOnlyToolNames) {
    if (ro) readOnly.push_back(name);
  }
  EXPECT_EQ(readOnly,
            (std::vector<std::string>{"codegraph_callees", "codegraph_callers", "codegraph_context",
                                      "codegraph_explore", "codegraph_files", "codegraph_impact",
                                      "codegraph_node", "codegraph_search", "codegraph_status",
                                      "codegraph_trace"}));
  // Exposed names take the form mcp__<server>__<rest>, with the raw prefix removed, so
  // codegraph_context becomes mcp__codegraph__context.
  EXPECT_EQ(s.exposedToolName("codegraph_context"), "mcp__codegraph__context");
}

TEST_F(McpTest, StartupNotice) {
  // Builds one stdio failure with the message "boom" for each name.
  auto failures = [](std::vector<std::string> names) {
    std::vector<plugin::Failure> out;
    for (auto& n : names) out.push_back(plugin::Failure{n, "stdio", "boom"});
    return out;
  };
  // No failures gives no notice. Up to three names are listed in full; beyond that the first three
  // are shown and the rest counted, so six failures give "a, b, c (+3 more)".
  EXPECT_FALSE(MCPStartupNotice({}));
  EXPECT_EQ(MCPStartupNotice(failures({"a"})),
            "1 MCP server(s) failed to start: a — run /mcp for details");
  EXPECT_EQ(MCPStartupNotice(failures({"a", "b", "c"})),
            "3 MCP server(s) failed to start: a, b, c — run /mcp for details");
  EXPECT_EQ(MCPStartupNotice(failures({"a", "b", "c", "d"})),
            "4 MCP server(s) failed to start: a, b, c (+1 more) — run /mcp for details");
  EXPECT_EQ(MCPStartupNotice(failures({"a", "b", "c", "d", "e", "f"})),
            "6 MCP server(s) failed to start: a, b, c (+3 more) — run /mcp for details");
}

TEST_F(McpTest, CodegraphSection) {
  // The size bounds hold the section between 701 and 829 characters, so a large edit to the prompt
  // text fails the test while small wording changes pass.
  EXPECT_TRUE(kCodegraphSection.starts_with("\n\n## Code Intelligence (codegraph)\n"));
  EXPECT_GT(kCodegraphSection.size(), 700u);
  EXPECT_LT(kCodegraphSection.size(), 830u);
  for (std::string_view tool :
       {"codegraph_context", "codegraph_search", "codegraph_callers", "codegraph_callees",
        "codegraph_impact", "codegraph_trace", "codegraph_files"}) {
    EXPECT_NE(kCodegraphSection.find(tool), std::string_view::npos) << tool;
  }
}

using ToolsetTest = testutil::HostTest;

TEST_F(ToolsetTest, CachedSchemaGivesLazyToolsAndAChangedSpecGivesTheConnectTool) {
  plugin::Spec spec = plugin::testutil::FixtureSpec("codegraph", "serve",
                                                    {"--tools", "codegraph_context,codegraph_x"});
  spec.StripRawPrefix = "codegraph_";
  plugin::CachedSchema entry;
  // The entry is stored under the fingerprint of this exact spec, so the cache matches it and
  // registerToolsets can register both tools without starting the server.
  entry.SpecHash = plugin::SpecFingerprint(spec);
  entry.Tools = {{"codegraph_context", "ctx", R"({"type":"object"})", false},
                 {"codegraph_x", "x", R"({"type":"object"})", false}};
  ASSERT_TRUE(plugin::SaveCachedSchema("codegraph", entry));

  // The second argument is false here, while the background test below passes true.
  registerToolsets({spec}, false, host, reg, bg);
  EXPECT_EQ(reg->Names(),
            (std::vector<std::string>{"mcp__codegraph__context", "mcp__codegraph__x"}));
  EXPECT_EQ(codegraphToolNames(*reg), reg->Names());
  // No fixture child is running, so the tools came from the cache alone.
  EXPECT_TRUE(plugin::testutil::LiveChildrenRunning(plugin::testutil::kFixture).empty());

  // Extra args change the fingerprint, so the cached schema no longer matches. Only a single
  // connect tool is then registered in place of the cached tools.
  plugin::Spec changed = spec;
  changed.Args.push_back("--tag");
  changed.Args.push_back("other");
  auto other = tool::NewRegistry();
  registerToolsets({changed}, false, host, other, bg);
  EXPECT_EQ(other->Names(), (std::vector<std::string>{"mcp__codegraph__connect"}));
  EXPECT_TRUE(codegraphToolNames(*other).empty()) << "the connect tool is no code-graph tool";
}

TEST_F(ToolsetTest, BackgroundToolSetsStartAtOnceAndSwapTheirLiveToolsIn) {
  // A tool registered beforehand must survive the swap and keep its place ahead of the live tools.
  reg->Add(std::make_shared<plugin::RemoteTool>(nullptr, "mcp__zz__other", "other", "", "", false));
  registerToolsets({plugin::testutil::FixtureSpec("bg", "serve")}, true, host, reg, bg);
  // The fixture starts in the background, so the test waits until its tool t appears rather than
  // checking at once.
  ASSERT_TRUE(Eventually([&] { return reg->Get("mcp__bg__t") != nullptr; }));
  EXPECT_EQ(reg->Names(),
            (std::vector<std::string>{"mcp__zz__other", "mcp__bg__echo", "mcp__bg__t"}));
  EXPECT_TRUE(codegraphToolNames(*reg).empty());
}

}  // namespace
}  // namespace tarnwick::boot
