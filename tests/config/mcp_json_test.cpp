/*
 * Tests the .mcp.json reader and writer and the reader for servers in the older JSON config.
 * loadMCPJSON turns the mcpServers object into PluginEntry values, mergeMCPJSON adds them to a
 * Config, and parseLegacyMCPSpec with loadLegacyMCP reads the compact string form.
 * parseMCPJSONDocument, the two setters and writeMCPJSON edit a document and write it as indented
 * JSON. Each test uses its own TempTree, and dirEntries checks that writes leave no extra files
 * behind.
 */
#include "config/mcp_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/legacy_json.h"
#include "config/load.h"
#include "load_fixture.h"
#include "save_helpers.h"
#include "support/temp_tree.h"

namespace tarnwick::config {
namespace {

using testing::dirEntries;
using testing::LoadFixture;

// Writes the text as .mcp.json and loads it. A failure is recorded on the test and gives an empty
// list, so the caller's later checks still run.
std::vector<PluginEntry> loadText(const tarnwick::testing::TempTree& tree, std::string_view text) {
  std::string path = tree.write(".mcp.json", text);
  auto entries = loadMCPJSON(path);
  EXPECT_TRUE(entries) << entries.error().message();
  return entries ? *entries : std::vector<PluginEntry>{};
}

TEST(MCPJSON, Declarations) {
  tarnwick::testing::TempTree tree;
  // A missing file is a success with no entries, not an error.
  auto missing = loadMCPJSON(tree.path("none/.mcp.json"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_TRUE(loadText(tree, R"({"other": [1, 2]})").empty());
  EXPECT_TRUE(loadText(tree, R"({"mcpServers": {}})").empty());
  EXPECT_TRUE(loadText(tree, "null").empty());

  // The entries come out sorted by name, byte order: "A", "a", "b", "n". Keys match in any case
  // (Command, ARGS). A null in args becomes "", a null auto_start leaves it unset, unknown keys
  // are ignored, and a null server keeps only its name. The command string is split, and ${HOME}
  // is stored unexpanded.
  auto entries = loadText(tree, R"({
    "mcpServers": {
      "b": {"command": "npx -y some-server", "env": {"K": "${HOME}"}, "extra": true},
      "a": {"type": "http", "url": "https://a/mcp", "headers": {"X": "1"}, "auto_start": false},
      "A": {"Command": "upper-key", "ARGS": ["x", null], "auto_start": null},
      "n": null
    }
  })");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (PluginEntry{.Name = "A", .Command = "upper-key", .Args = {"x", ""}}));
  EXPECT_EQ(entries[1], (PluginEntry{.Name = "a",
                                     .Type = "http",
                                     .URL = "https://a/mcp",
                                     .Headers = {{"X", "1"}},
                                     .AutoStart = false}));
  EXPECT_EQ(entries[2], (PluginEntry{.Name = "b",
                                     .Command = "npx",
                                     .Args = {"-y", "some-server"},
                                     .Env = {{"K", "${HOME}"}}}));
  EXPECT_EQ(entries[3], (PluginEntry{.Name = "n"}));
}

TEST(MCPJSON, AnExactKeyIsPreferredOverOneOfAnotherCase) {
  tarnwick::testing::TempTree tree;
  // With both COMMAND and command given, the exact-case key wins whatever its position.
  auto entries = loadText(tree, R"({"MCPSERVERS": {"x": {"COMMAND": "b", "command": "a"}}})");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Command, "a");
}

// One value of the wrong type fails the whole document, even when another server beside it is
// valid.
TEST(MCPJSON, AValueOfTheWrongTypeFailsTheWholeDocument) {
  tarnwick::testing::TempTree tree;
  for (const char* body :
       {"", "[]", "{", R"({"mcpServers": []})", R"({"mcpServers": {"a": "npx"}})",
        R"({"mcpServers": {"ok": {"command": "x"}, "a": {"args": "x"}}})",
        R"({"mcpServers": {"a": {"env": {"K": 1}}}})",
        R"({"mcpServers": {"a": {"auto_start": "yes"}}})"}) {
    std::string path = tree.write(".mcp.json", body);
    auto entries = loadMCPJSON(path);
    ASSERT_FALSE(entries) << body;
    EXPECT_TRUE(entries.error().message().starts_with("mcp config " + path + ": "))
        << entries.error().message();
  }
}

// A FIFO is refused as not a regular file instead of being read.
TEST(MCPJSON, AFIFOInPlaceOfTheFileFailsAtOnce) {
  tarnwick::testing::TempTree tree;
  std::string path = tree.path(".mcp.json");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto entries = loadMCPJSON(path);
  ASSERT_FALSE(entries);
  EXPECT_NE(entries.error().message().find("not a regular file"), std::string::npos);
}

// The TOML a is kept, and b is added once: among the JSON entries the first b wins and the later
// one is dropped.
TEST(MCPJSON, MergeNeverReplacesAConfiguredServer) {
  Config c;
  c.Plugins = {PluginEntry{.Name = "a", .Command = "toml"}};
  mergeMCPJSON(c, {PluginEntry{.Name = "b"}, PluginEntry{.Name = "a", .Command = "json"},
                   PluginEntry{.Name = "b", .Command = "second b"}});
  ASSERT_EQ(c.Plugins.size(), 2u);
  EXPECT_EQ(c.Plugins[0].Command, "toml");
  EXPECT_EQ(c.Plugins[1], PluginEntry{.Name = "b"});
}

// The text is trimmed. In name=value, a leading-digit name is not taken as a name, so 9bad=x
// becomes a whole command. A plain http(s) URL becomes sse. A streamable+ prefix in any case
// becomes http and is removed. A quoted path may hold spaces. An empty value, a blank value or an
// unmatched quote gives nullopt.
TEST(LegacyMCP, CompactTexts) {
  struct Case {
    const char* text;
    std::optional<PluginEntry> want;
  } cases[] = {
      {"  npx -y srv  ", PluginEntry{.Command = "npx", .Args = {"-y", "srv"}}},
      {"web=https://h/sse", PluginEntry{.Name = "web", .Type = "sse", .URL = "https://h/sse"}},
      {"s=Streamable+HTTPS://H/mcp",
       PluginEntry{.Name = "s", .Type = "http", .URL = "HTTPS://H/mcp"}},
      {"HTTP://plain", PluginEntry{.Type = "sse", .URL = "HTTP://plain"}},
      {"my_srv-2=  \"/opt/my app/run\" --x ",
       PluginEntry{.Name = "my_srv-2", .Command = "/opt/my app/run", .Args = {"--x"}}},
      {"9bad=x", PluginEntry{.Command = "9bad=x"}},
      {"", std::nullopt},
      {"name=   ", std::nullopt},
      {"name=it's open", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLegacyMCPSpec(c.text), c.want) << c.text;
  // Generated names count from one, so index 0 gives mcp-1.
  EXPECT_EQ(anonymousMCPName(0), "mcp-1");
}

// The mcpServers entries come first (env1, named), except disabled ones. Then the mcp list items
// follow in order. The empty item is skipped, "uvx first-tool" sits at index 1 and so is named
// mcp-2, the first dup wins, and names already taken (named, env1) are skipped. In the first file,
// mcpEnv is not applied to mcpServers entries. The second file shows mcpEnv applied to a list
// item.
TEST(LegacyMCP, ServersForTheLoad) {
  tarnwick::testing::TempTree tree;
  std::string path = tree.write("config.json", R"({
    "apiKey": "sk-not-read-here",
    "mcp": ["", "uvx first-tool", "web=https://h/sse", "dup=cmd-one", "dup=cmd-two",
            "off=node x.js", "env1=node server.js", "named=https://h/named", "stream=streamable+https://s/mcp"],
    "mcpServers": {"named": {"command": "from-servers"}, "gone": {"command": "x"},
                   "env1": {"command": "not-this"}},
    "mcpEnv": {"env1": {"TOKEN": "t"}, "named": {"IGNORED": "x"}},
    "mcpDisabled": ["gone", "off", "mcp-2"]
  })");
  auto entries = loadLegacyMCP(path);
  std::vector<std::string> got;
  for (const auto& e : entries) got.push_back(e.Name);
  EXPECT_EQ(got, (std::vector<std::string>{"env1", "named", "mcp-2", "web", "dup", "stream"}));
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].Command, "not-this");
  EXPECT_TRUE(entries[0].Env.empty()) << "mcpEnv is not merged into mcpServers entries";
  EXPECT_EQ(entries[1].Command, "from-servers");
  EXPECT_EQ(entries[2], (PluginEntry{.Name = "mcp-2", .Command = "uvx", .Args = {"first-tool"}}));
  EXPECT_EQ(entries[3].Type, "sse");
  EXPECT_EQ(entries[4].Command, "cmd-one");
  EXPECT_EQ(entries[5], (PluginEntry{.Name = "stream", .Type = "http", .URL = "https://s/mcp"}));

  std::string withEnv = tree.write("env.json", R"({"mcp": ["env1=node server.js"],
    "mcpEnv": {"env1": {"TOKEN": "t"}}})");
  auto envEntries = loadLegacyMCP(withEnv);
  ASSERT_EQ(envEntries.size(), 1u);
  EXPECT_EQ(envEntries[0].Env, (StringMap{{"TOKEN", "t"}}));
  EXPECT_EQ(envEntries[0].Args, (std::vector<std::string>{"server.js"}));
}

// Any problem yields no servers and no error: an empty path, a missing file, bad JSON, a wrong
// type even under an unrelated key such as lang, or a bad mcpServers entry.
TEST(LegacyMCP, AnythingWrongGivesNoServersSilently) {
  tarnwick::testing::TempTree tree;
  EXPECT_TRUE(loadLegacyMCP("").empty());
  EXPECT_TRUE(loadLegacyMCP(tree.path("missing.json")).empty());
  for (const char* body : {"{", R"({"mcp": "npx x"})", R"({"lang": 3, "mcp": ["npx x"]})",
                           R"({"mcp": ["npx x"], "mcpServers": {"a": {"args": [1]}}})"}) {
    EXPECT_TRUE(loadLegacyMCP(tree.write("config.json", body)).empty()) << body;
  }
}

class Declarations : public LoadFixture {};

// The TOML shared keeps its slot and command. From .mcp.json, only j is added. From the legacy
// config in home, "npx one" becomes mcp-1, j=other is dropped because j exists, and legacy is
// added.
TEST_F(Declarations, LayeredLoadAddsJSONServersAfterTOMLPlugins) {
  writeUser("[[plugins]]\nname = \"shared\"\ncommand = \"from-toml\"\n");
  writeProjectFile(
      ".mcp.json",
      R"({"mcpServers": {"shared": {"command": "from-json"}, "j": {"command": "x"}}})");
  tree_.write("home/.tarnwick/config.json",
              R"({"mcp": ["npx one", "j=other", "legacy=https://l/sse"]})");
  auto cfg = LoadForRoot(project());
  ASSERT_TRUE(cfg) << cfg.error().message();
  std::vector<std::string> got;
  for (const auto& p : cfg->Plugins) got.push_back(p.Name);
  EXPECT_EQ(got, (std::vector<std::string>{"shared", "j", "mcp-1", "legacy"}));
  EXPECT_EQ(cfg->Plugins[0].Command, "from-toml");
  EXPECT_EQ(cfg->Plugins[1].Command, "x");
}

TEST(WriteMCPJSON, ExactBytes) {
  tarnwick::testing::TempTree tree;
  std::string path = tree.path("sub/dir/.mcp.json");
  auto doc = parseMCPJSONDocument(
      "{\"zeta\": {\"keep\": [1.50, true, null], \"order\": {\"z\": 1, \"a\": 2}},\n"
      " \"mcpServers\": {\"s\": {\"url\": \"https://h\", \"headers\": {\"X-Tag\": "
      "\"<b>\xE2\x80\xA8&\\u00e9\"}}},"
      " \"empty\": {}}");
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_TRUE(writeMCPJSON(path, *doc));
  EXPECT_EQ(tree.read(path),
            "{\n"
            "  \"empty\": {},\n"
            "  \"mcpServers\": {\n"
            "    \"s\": {\n"
            "      \"url\": \"https://h\",\n"
            "      \"headers\": {\n"
            "        \"X-Tag\": \"\\u003cb\\u003e\\u2028\\u0026\\u00e9\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"zeta\": {\n"
            "    \"keep\": [\n"
            "      1.50,\n"
            "      true,\n"
            "      null\n"
            "    ],\n"
            "    \"order\": {\n"
            "      \"z\": 1,\n"
            "      \"a\": 2\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(dirEntries(tree.path("sub/dir")), (std::vector<std::string>{".mcp.json"}));
}

TEST(WriteMCPJSON, InvalidUTF8AndEditedKeys) {
  tarnwick::testing::TempTree tree;
  std::string path = tree.write(".mcp.json", "old");
  MCPJSONDocument doc{{"bad\xff", "\"x\xfe<\""}};
  setMCPJSONString(doc, "name", "a&b");
  setMCPJSONStringMap(doc, "headers", {{"b", "2"}, {"a", "<1>"}});
  // An empty string or an empty map removes the key. So after the two removals below, only the bad
  // key is left.
  setMCPJSONString(doc, "gone", "");
  setMCPJSONStringMap(doc, "none", {});
  ASSERT_TRUE(writeMCPJSON(path, doc));
  EXPECT_EQ(tree.read(path),
            "{\n  \"bad\\ufffd\": \"x\\ufffd\\u003c\",\n  \"headers\": {\n    \"a\": "
            "\"\\u003c1\\u003e\",\n    \"b\": \"2\"\n  },\n  \"name\": \"a\\u0026b\"\n}\n");

  setMCPJSONString(doc, "name", "");
  setMCPJSONStringMap(doc, "headers", {});
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_EQ(dirEntries(tree.root()), (std::vector<std::string>{".mcp.json"}));
}

// A value that is not JSON, and a parent path that is a file, both fail with the "mcp config
// <path>: " prefix. The existing target keeps its text and the folder gains no leftover files.
TEST(WriteMCPJSON, FailuresLeaveTheTargetAlone) {
  tarnwick::testing::TempTree tree;
  std::string path = tree.write(".mcp.json", "before");
  auto bad = writeMCPJSON(path, MCPJSONDocument{{"k", "{not json"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("mcp config " + path + ": "))
      << bad.error().message();

  tree.write("file", "x");
  auto noDir = writeMCPJSON(tree.path("file/.mcp.json"), MCPJSONDocument{});
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().message().starts_with("mcp config " + tree.path("file/.mcp.json") +
                                                  ": create dir: "))
      << noDir.error().message();
  EXPECT_EQ(tree.read(path), "before");
  EXPECT_EQ(dirEntries(tree.root()), (std::vector<std::string>{".mcp.json", "file"}));
}

}  // namespace
}  // namespace tarnwick::config
