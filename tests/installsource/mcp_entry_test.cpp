// MCP server entries: manifests, validation, the actions of endpoints, executables and
// packages, and their risk (a server started on this machine is always "high").
#include <gtest/gtest.h>

#include "install_test_util.h"
#include "installsource/install_source.h"
#include "support/temp_tree.h"

namespace tarnwick::installsource {
namespace {

using Strings = std::vector<std::string>;
using testutil::toolAt;

// Builds a request with only its scope set, so the action builders below see an empty name,
// transport, tier, command and args unless a test fills them in.
request req(std::string scope = "project") {
  request r;
  r.Scope = std::move(scope);
  return r;
}

// A whole command line pasted into "command" is split on blanks into the command and its
// arguments, and the split is reported as a warning that carries the server name as its prefix.
TEST(MCPManifest, PastedCommandLineIsSplitAndRatedHigh) {
  mcpManifest m = parseMCPJSON(
      R"({"mcpServers":{"fs":{"command":"npx -y @modelcontextprotocol/server-filesystem /tmp"}}})");
  ASSERT_FALSE(m.err) << m.err.message();
  ASSERT_EQ(m.entries.size(), 1u);
  const config::PluginEntry& e = m.entries[0];
  EXPECT_EQ(e.Type, "");
  EXPECT_EQ(e.Command, "npx");
  EXPECT_EQ(e.Args, (Strings{"-y", "@modelcontextprotocol/server-filesystem", "/tmp"}));
  // The manifest names no tier here, and the entry comes out as "lazy".
  EXPECT_EQ(e.Tier, "lazy");
  EXPECT_EQ(m.warnings, Strings{"fs: split a pasted MCP command line into command and args"});

  // The tool is rooted at "/proj", so a project-scope action expects its config at
  // "/proj/tarnwick.toml"; the entry's Type stays empty, yet the action reports the transport as
  // "stdio".
  action a = toolAt().mcpEntryAction("/proj/.mcp.json", req(), e);
  EXPECT_EQ(a.RiskLevel, "high");
  // The risk reason joins the split command and its arguments with single blanks, so it reads like
  // the pasted line.
  EXPECT_EQ(a.RiskReasons,
            Strings{"runs a local command: npx -y @modelcontextprotocol/server-filesystem /tmp"});
  EXPECT_EQ(a.Kind, "mcp");
  EXPECT_EQ(a.Action, "install_mcp_server");
  EXPECT_EQ(a.Name, "fs");
  EXPECT_EQ(a.Source, "/proj/.mcp.json");
  EXPECT_EQ(a.ConfigPath, "/proj/tarnwick.toml");
  EXPECT_EQ(a.Scope, "project");
  EXPECT_EQ(a.Transport, "stdio");
  EXPECT_EQ(a.Command, "npx");
  EXPECT_EQ(a.entry.Name, "fs");
  EXPECT_EQ(a.entry.Tier, "lazy");
}

// Each row feeds one manifest to parseMCPJSON and gives the Type expected for each entry, the
// warnings expected, and the whole error message, or an empty one when parsing must succeed.
TEST(MCPManifest, EdgeCases) {
  const struct {
    std::string name, json;
    std::vector<std::string> types;  // Type of each entry, in name order
    Strings warnings;
    std::string err;  // whole message; empty for success
  } cases[] = {
      {"command without type or url is stdio",
       R"({"mcpServers":{"a":{"command":"srv"}}})",
       {""},
       {},
       ""},
      {"url without type is http",
       R"({"mcpServers":{"a":{"url":" https://x.dev/mcp "}}})",
       {"http"},
       {},
       ""},
      {"streamable-http becomes http",
       R"({"mcpServers":{"a":{"type":"Streamable-HTTP","url":"https://x.dev"}}})",
       {"http"},
       {},
       ""},
      {"sse passes",
       R"({"mcpServers":{"a":{"type":"sse","url":"https://x.dev/sse"}}})",
       {"sse"},
       {},
       ""},
      {"names in byte order",
       R"({"mcpServers":{"b":{"command":"x"},"B":{"command":"y"},"a":{"url":"https://a"}}})",
       {"", "http", ""},
       {},
       ""},
      {"streamable_http rejects the manifest",
       R"({"mcpServers":{"a":{"command":"x"},"b":{"type":"streamable_http","url":"https://x"}}})",
       {},
       {},
       R"(install_source: manifest did not validate: MCP server "b" has unknown transport "streamable_http")"},
      {"an invalid second server keeps the first one's warnings",
       R"({"mcpServers":{"a":{"command":"npx -y pkg","tier":"warm"},"b":{"type":"http"}}})",
       {},
       {"a: tier \"warm\" is unknown; treating as lazy",
        "a: split a pasted MCP command line into command and args"},
       R"(install_source: manifest did not validate: MCP server "b" is remote but has no url)"},
      {"name with blanks passes and keeps them",
       R"({"mcpServers":{" fs ":{"command":"srv"}}})",
       {""},
       {},
       ""},
      {"invalid name",
       R"({"mcpServers":{"my server":{"command":"srv"}}})",
       {},
       {},
       R"(install_source: manifest did not validate: MCP server name "my server" is invalid; use letters, digits, '.', '_', or '-', starting with a letter or digit, up to 64 characters)"},
      {"blank name",
       R"({"mcpServers":{"  ":{"command":"srv"}}})",
       {},
       {},
       "install_source: manifest did not validate: MCP server name is required"},
      {"stdio without command",
       R"({"mcpServers":{"a":{"args":["x"]}}})",
       {},
       {},
       R"(install_source: manifest did not validate: MCP server "a" is stdio but has no command)"},
      {"no servers",
       R"({"mcpServers":{}})",
       {},
       {},
       "install_source: no installable manifest: .mcp.json has no mcpServers"},
      {"no servers key",
       R"({"servers":{"a":{"command":"x"}}})",
       {},
       {},
       "install_source: no installable manifest: .mcp.json has no mcpServers"},
      {"not JSON", "{", {}, {}, ""},  // message checked by prefix below
  };
  // The trace names the row, so a failing expectation inside the loop points at its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mcpManifest m = parseMCPJSON(c.json);
    // The parse error text comes from the JSON library, so only its prefix is compared; the error
    // must also match ErrManifestInvalid.
    if (c.name == "not JSON") {
      ASSERT_TRUE(m.err);
      EXPECT_TRUE(m.err.message().starts_with(
          "install_source: manifest did not validate: could not parse .mcp.json: "))
          << m.err.message();
      EXPECT_TRUE(base::Is(m.err, ErrManifestInvalid()));
      continue;
    }
    // A row with an error still has its warnings checked below: in the "invalid second server"
    // row, server "a" warns about its tier and then about the split before "b" fails for lacking a
    // url.
    if (c.err.empty()) {
      ASSERT_FALSE(m.err) << m.err.message();
    } else {
      ASSERT_TRUE(m.err);
      EXPECT_EQ(m.err.message(), c.err);
    }
    EXPECT_EQ(m.warnings, c.warnings);
    // Entries are in byte order of their names, so in the "names in byte order" row "B" sorts
    // before "a" and "b", giving types "", "http", "". Rows that expect an error list no types, so
    // a failing manifest must yield no entries.
    ASSERT_EQ(m.entries.size(), c.types.size());
    for (size_t i = 0; i < c.types.size(); ++i) EXPECT_EQ(m.entries[i].Type, c.types[i]) << i;
  }
}

// The name keeps its blanks, the command and env keys are trimmed, an empty env key is dropped,
// the tier is lowercased, and unknown members at both levels ("extra", "other") are ignored.
TEST(MCPManifest, EntryFieldsAndTypes) {
  mcpManifest m = parseMCPJSON(
      R"({"mcpServers":{" fs ":{"command":" srv ","args":["a","b c"],"env":{" K ":"v","":"x"},)"
      R"("headers":{},"auto_start":false,"tier":"Background","extra":1}},"other":true})");
  ASSERT_FALSE(m.err) << m.err.message();
  ASSERT_EQ(m.entries.size(), 1u);
  const config::PluginEntry& e = m.entries[0];
  // The blanks stay in the stored name; the EdgeCases row " fs " shows such a name still passes
  // validation.
  EXPECT_EQ(e.Name, " fs ");
  EXPECT_EQ(e.Command, "srv");
  EXPECT_EQ(e.Args, (Strings{"a", "b c"}));
  // " K " becomes "K", and the pair with the empty key is left out.
  EXPECT_EQ(e.Env, (StringMap{{"K", "v"}}));
  EXPECT_TRUE(e.Headers.empty());
  // An explicit false is kept as a set optional, unlike an absent auto_start.
  EXPECT_EQ(e.AutoStart, std::optional<bool>(false));
  EXPECT_EQ(e.Tier, "background");

  // A member of the wrong type rejects the manifest as undecodable.
  mcpManifest bad = parseMCPJSON(R"({"mcpServers":{"a":{"command":"x","args":"y"}}})");
  // A string where the args array belongs fails the decode and carries the same prefix as
  // malformed JSON.
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(bad.err.message().starts_with(
      "install_source: manifest did not validate: could not parse .mcp.json: "));
}

// A missing file reports a not-exist error, not ErrManifestInvalid, so a caller can tell an absent
// manifest from a broken one.
TEST(MCPManifest, ReadFromAFile) {
  tarnwick::testing::TempTree t;
  std::string p = t.write(".mcp.json", R"({"mcpServers":{"a":{"command":"x"}}})");
  mcpManifest m = readMCPJSON(p);
  ASSERT_FALSE(m.err) << m.err.message();
  ASSERT_EQ(m.entries.size(), 1u);
  mcpManifest missing = readMCPJSON(t.path("nope.json"));
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(base::Is(missing.err, base::ErrorKind::kNotExist)) << missing.err.message();
  EXPECT_FALSE(base::Is(missing.err, ErrManifestInvalid()));
}

// Rows cover a missing name, a badly shaped name, an unknown transport, and a remote entry without
// a url or a stdio entry without a command. Transport names match regardless of case ("STDIO"
// passes), but "streamable-http", which parseMCPJSON maps to http, is refused here.
TEST(MCPValidate, FourChecks) {
  auto entry = [](std::string name, std::string type, std::string command, std::string url) {
    config::PluginEntry e;
    e.Name = std::move(name);
    e.Type = std::move(type);
    e.Command = std::move(command);
    e.URL = std::move(url);
    return e;
  };
  // A name of 65 characters is one past the 64 allowed. A url or command made only of blanks
  // counts as missing.
  const std::pair<config::PluginEntry, std::string> cases[] = {
      {entry("ok", "", "srv", ""), ""},
      {entry("ok", "STDIO", "srv", ""), ""},
      {entry("ok", "http", "", "https://x"), ""},
      {entry(" ", "", "srv", ""), "MCP server name is required"},
      {entry(std::string(65, 'a'), "", "srv", ""),
       "MCP server name \"" + std::string(65, 'a') +
           "\" is invalid; use letters, digits, '.', '_', or '-', starting with a letter or digit, "
           "up to 64 characters"},
      {entry("ok", "ws", "srv", ""), R"(MCP server "ok" has unknown transport "ws")"},
      {entry("ok", "streamable-http", "", "https://x"),
       R"(MCP server "ok" has unknown transport "streamable-http")"},
      {entry("ok", "sse", "srv", "  "), R"(MCP server "ok" is remote but has no url)"},
      {entry("ok", "", " ", "https://x"), R"(MCP server "ok" is stdio but has no command)"},
  };
  // Success is a truthy result. A failure's message is the manifest-invalid prefix followed by the
  // row's text.
  for (const auto& [e, want] : cases) {
    auto st = validateMCPEntry(e);
    if (want.empty()) {
      EXPECT_TRUE(st) << e.Name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().message(), "install_source: manifest did not validate: " + want);
  }
}

// mcpActionRisk takes notes to put first and an entry. A remote entry is "medium" with no reasons
// unless it sends auth headers or has tier eager, either of which makes it "high".
TEST(MCPRisk, Rules) {
  auto remote = [](StringMap headers, std::string tier = "lazy") {
    config::PluginEntry e;
    e.Name = "r";
    e.Type = "http";
    e.URL = "https://x.dev/mcp";
    e.Headers = std::move(headers);
    e.Tier = std::move(tier);
    return e;
  };
  const struct {
    std::string name;
    config::PluginEntry entry;
    std::string level;
    Strings reasons;
  } cases[] = {
      {"remote without auth", remote({}), "medium", {}},
      {"authorization in any case",
       remote({{"authorization", "x"}}),
       "high",
       {"sends auth headers to https://x.dev/mcp"}},
      {"bearer and token values, one reason each",
       remote({{"X-A", "Bearer abc"}, {"X-B", "my-TOKEN"}, {"X-C", "plain"}}),
       "high",
       {"sends auth headers to https://x.dev/mcp", "sends auth headers to https://x.dev/mcp"}},
      {"eager remote",
       remote({}, "eager"),
       "high",
       {"tier=eager blocks startup until the handshake completes"}},
  };
  // Each header that looks like auth adds its own reason: the authorization name in any case, or a
  // value containing "Bearer" or a token word. So the X-A and X-B headers give the same reason
  // twice, and "plain" adds none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [level, reasons] = mcpActionRisk({}, c.entry);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(reasons, c.reasons);
  }
  // A local command comes first, after the notes handed in; eager is appended last.
  config::PluginEntry local;
  local.Command = "srv";
  local.Args = {"--port", "1"};
  local.Headers = {{"Authorization", "t"}};
  local.Tier = "eager";
  // Reasons come in this order: the notes handed in, the local command, the auth headers, then
  // eager last.
  auto [level, reasons] = mcpActionRisk({"note"}, local);
  EXPECT_EQ(level, "high");
  EXPECT_EQ(reasons,
            (Strings{"note", "runs a local command: srv --port 1", "sends auth headers to ",
                     "tier=eager blocks startup until the handshake completes"}));
}

TEST(MCPActions, Builders) {
  auto t = toolAt();
  {
    // Remote endpoint: sse guessed from the address unless a transport is asked for.
    request r = req();
    // With "auto", the "/sse" path makes the transport sse, and host mcp.example.com yields the
    // name "example"; without auth headers the risk is medium.
    r.Transport = "auto";
    action a = t.remoteMCPAction("https://mcp.example.com/sse", r);
    EXPECT_EQ(a.Transport, "sse");
    EXPECT_EQ(a.entry.Type, "sse");
    EXPECT_EQ(a.Name, "example");
    EXPECT_EQ(a.URL, "https://mcp.example.com/sse");
    EXPECT_EQ(a.RiskLevel, "medium");
    EXPECT_TRUE(a.RiskReasons.empty());
    // An explicit transport beats the guess from the address, and both the request name and the
    // header names are trimmed.
    r.Transport = "http";
    r.Name = " mine ";
    r.Headers = {{" Authorization ", "Bearer ${TOKEN}"}};
    a = t.remoteMCPAction("https://mcp.example.com/sse", r);
    EXPECT_EQ(a.Transport, "http");
    EXPECT_EQ(a.Name, "mine");
    EXPECT_EQ(a.Headers, (StringMap{{"Authorization", "Bearer ${TOKEN}"}}));
    // The value "Bearer ${TOKEN}" counts as auth, so this remote becomes high risk.
    EXPECT_EQ(a.RiskLevel, "high");
    EXPECT_EQ(a.RiskReasons, Strings{"sends auth headers to https://mcp.example.com/sse"});
  }
  {
    // Package: npx with exactly -y and the source unless a command is given.
    request r = req();
    // "@scope/server" gives the name "scope-server".
    r.Source = "@scope/server";
    // Without a command, the request's args are dropped and the package runs as exactly "npx -y
    // <source>".
    r.Args = {"ignored"};
    action a = t.packageMCPAction(r);
    EXPECT_EQ(a.Name, "scope-server");
    EXPECT_EQ(a.Command, "npx");
    EXPECT_EQ(a.Args, (Strings{"-y", "@scope/server"}));
    EXPECT_EQ(a.Source, "@scope/server");
    EXPECT_EQ(a.RiskLevel, "high");
    EXPECT_EQ(a.RiskReasons, Strings{"runs a local command: npx -y @scope/server"});
    // With a command given, the trimmed command and the request's args are used as they are.
    r.Command = " uvx ";
    r.Args = {"server", "--flag"};
    a = t.packageMCPAction(r);
    EXPECT_EQ(a.Command, "uvx");
    EXPECT_EQ(a.Args, (Strings{"server", "--flag"}));
    EXPECT_EQ(a.RiskReasons, Strings{"runs a local command: uvx server --flag"});
  }
  {
    // Executable: the path is the command unless one is given, and always the source.
    request r = req("global");
    // The name comes from the file name: "My Server.exe" becomes "my-server", lowercased, with the
    // blank turned into a dash and the extension dropped.
    action a = t.localExecutableMCPAction("/opt/tools/My Server.exe", r);
    EXPECT_EQ(a.Name, "my-server");
    EXPECT_EQ(a.Command, "/opt/tools/My Server.exe");
    EXPECT_EQ(a.Scope, "global");
    // A given command replaces the path, the path still becomes the Source, and env keys are
    // trimmed.
    r.Command = "wrapper";
    r.Args = {"--serve"};
    r.Env = {{" K ", "v"}};
    a = t.localExecutableMCPAction("/opt/tools/srv", r);
    EXPECT_EQ(a.Command, "wrapper");
    EXPECT_EQ(a.Args, Strings{"--serve"});
    EXPECT_EQ(a.Env, (StringMap{{"K", "v"}}));
    EXPECT_EQ(a.Source, "/opt/tools/srv");
  }
}

// The request's tier replaces each entry's own tier, whether the entry had none, lazy or
// background. With eager, every action is high risk and the eager reason comes last.
TEST(MCPActions, TierOfTheRequestOverridesEveryEntry) {
  mcpManifest m = parseMCPJSON(
      R"({"mcpServers":{"a":{"url":"https://a.dev"},"b":{"url":"https://b.dev","tier":"lazy"},)"
      R"("c":{"command":"srv","tier":"background"}}})");
  ASSERT_FALSE(m.err) << m.err.message();
  ASSERT_EQ(m.entries.size(), 3u);
  request r = req();
  r.Tier = "eager";
  for (const auto& e : m.entries) {
    // The source string is only recorded on the action; nothing is read from it here.
    action a = toolAt().mcpEntryAction("https://x/.mcp.json", r, e);
    EXPECT_EQ(a.entry.Tier, "eager");
    EXPECT_EQ(a.RiskLevel, "high");
    ASSERT_FALSE(a.RiskReasons.empty());
    EXPECT_EQ(a.RiskReasons.back(), "tier=eager blocks startup until the handshake completes");
  }
  // An unknown request tier becomes lazy with the note first.
  r.Tier = "warm";
  config::PluginEntry e;
  e.Name = "x";
  e.Command = "npx -y pkg";
  // An entry built directly, not through parseMCPJSON, still has its pasted command line split by
  // mcpEntryAction.
  action a = toolAt().mcpEntryAction("pkg", r, e);
  EXPECT_EQ(a.entry.Tier, "lazy");
  EXPECT_EQ(a.RiskReasons, (Strings{"tier \"warm\" is unknown; treating as lazy",
                                    "split a pasted MCP command line into command and args",
                                    "runs a local command: npx -y pkg"}));
  EXPECT_EQ(a.Command, "npx");
  EXPECT_EQ(a.Args, (Strings{"-y", "pkg"}));
}

}  // namespace
}  // namespace tarnwick::installsource
