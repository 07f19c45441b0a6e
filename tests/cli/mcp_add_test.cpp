/*
 * Checks parseMCPAdd, which turns the words of an mcp add command into a config::PluginEntry or
 * into a refusal whose message names the fault. Every case parses into a fresh default entry, so
 * nothing carries over between cases. The refusal table pins the exact text of each error. The
 * success table compares whole entries, so any field a case leaves out must stay at its default.
 * The last test runs a chat line through tokenizeArgs first, so the splitter's quoting and the
 * parser's flag rules are checked together.
 */
#include "cli/chat/mcp_add.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/chat/args.h"

namespace tarnwick::cli {
namespace {

using Words = std::vector<std::string>;

// Shared end of the literal-secret refusal. The message names the flag and the key, then this
// text; a value written as a ${NAME} reference passes, as the success table shows.
const std::string kSecretTail =
    " holds a literal secret; keep it in the credentials file or .env and reference it as "
    "${NAME}";

// The first fault found wins. For example, {"x","--env","A","npx"} stops at "A", which lacks '=',
// before the command is ever considered. A first word that is blank after trimming, or that looks
// like a flag, is refused as the name. An unknown flag is echoed whole, inline =value included,
// and does not consume the next word.
TEST(ParseMCPAdd, RefusesWithTheMessageOfEachFault) {
  struct Case {
    const char* name;
    Words words;
    std::string want;
  };
  const Case cases[] = {
      {"no words", {}, "mcp add: missing server name"},
      {"blank name", {"  "}, "mcp add: first argument must be the server name, got \"  \""},
      {"flag as name",
       {"--http", "u"},
       "mcp add: first argument must be the server name, got \"--http\""},
      {"last word --http without value", {"x", "--http"}, "mcp add: --http needs a value"},
      {"--env without value", {"x", "--env"}, "mcp add: --env needs a value"},
      {"--env without =",
       {"x", "--env", "A", "npx"},
       "mcp add: --env expects KEY=VALUE, got \"A\""},
      {"--header without =",
       {"x", "--header", "X-Trace", "npx"},
       "mcp add: --header expects KEY=VALUE, got \"X-Trace\""},
      {"blank key", {"x", "--env", " =1", "npx"}, "mcp add: --env expects KEY=VALUE, got \" =1\""},
      {"unknown flag keeps its inline value",
       {"x", "--port=8", "npx"},
       "mcp add: unknown flag \"--port=8\""},
      {"unknown flag takes no value", {"x", "-y"}, "mcp add: unknown flag \"-y\""},
      {"command and URL",
       {"x", "--http", "https://h/mcp", "npx"},
       "mcp add: specify a command OR a --http/--sse URL, not both"},
      {"URL and command by sse",
       {"x", "--sse=https://h/sse", "node", "s.js"},
       "mcp add: specify a command OR a --http/--sse URL, not both"},
      {"neither", {"x", "--env", "A=1"}, "mcp add: need a command (stdio) or a --http/--sse URL"},
      {"literal token in env",
       {"x", "--env", "GITHUB_TOKEN=ghp_x", "npx"},
       "mcp add: --env GITHUB_TOKEN" + kSecretTail},
      {"literal bearer header",
       {"x", "--http", "https://h", "--header", "Authorization=Bearer x"},
       "mcp add: --header Authorization" + kSecretTail},
  };
  // ASSERT_FALSE ends the test at the first case that parses, so error() is read only on a
  // refusal.
  for (const Case& c : cases) {
    config::PluginEntry entry;
    auto st = parseMCPAdd(c.words, entry);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

// Flags are read until the first word that is neither a flag nor a flag's value; that word is the
// command, and every later word, flags included, goes to Args unchanged. KEY=VALUE splits at the
// first '=', so X-Trace=on=1 gives the value "on=1". A later transport flag replaces both Type and
// URL, with --streamable-http giving the type "http". A stdio entry leaves Type at its default.
TEST(ParseMCPAdd, FillsTheEntryFromFlagsBeforeTheCommand) {
  struct Case {
    const char* name;
    Words words;
    config::PluginEntry want;
  };
  const Case cases[] = {
      {"flags after the command are its arguments",
       {"name", "--env", "A=1", "npx", "--env", "B=2"},
       {.Name = "name", .Command = "npx", .Args = {"--env", "B=2"}, .Env = {{"A", "1"}}}},
      {"inline value does not take the next word",
       {"s", "--sse=https://h/sse", "--header", "X-Trace=on=1"},
       {.Name = "s", .Type = "sse", .URL = "https://h/sse", .Headers = {{"X-Trace", "on=1"}}}},
      {"later transport replaces earlier",
       {"r", "--sse", "https://a", "--streamable-http", "https://b"},
       {.Name = "r", .Type = "http", .URL = "https://b"}},
      {"name trimmed, repeated key keeps the last",
       {" fs ", "--env", "K=1", "--env", "K=2", "node", "x.js"},
       {.Name = "fs", .Command = "node", .Args = {"x.js"}, .Env = {{"K", "2"}}}},
      {"reference tokens are accepted",
       {"gh", "--env", "GITHUB_TOKEN=${GITHUB_TOKEN}", "gh-mcp"},
       {.Name = "gh", .Command = "gh-mcp", .Env = {{"GITHUB_TOKEN", "${GITHUB_TOKEN}"}}}},
      {"reference bearer and harmless headers are accepted",
       {"api", "--http", "https://h/mcp", "--header", "Authorization=Bearer ${TOKEN}", "--header",
        "X-Trace=on"},
       {.Name = "api",
        .Type = "http",
        .URL = "https://h/mcp",
        .Headers = {{"Authorization", "Bearer ${TOKEN}"}, {"X-Trace", "on"}}}},
  };
  for (const Case& c : cases) {
    config::PluginEntry entry;
    auto st = parseMCPAdd(c.words, entry);
    // The ASSERT keeps EXPECT_EQ from comparing an entry the parser only partly filled.
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    EXPECT_EQ(entry, c.want) << c.name;
  }
}

// The chat's /mcp add splits its line with the same splitter before parsing.
TEST(ParseMCPAdd, ReadsAChatLineSplitByTokenizeArgs) {
  config::PluginEntry entry;
  // The quoted "my fs" and 'ROOT=/a b' each stay one word with their spaces, and "" becomes an
  // empty word. Because that empty word follows the command, it is the first argument, and the
  // later --env X=1 goes to node instead of Env.
  auto st = parseMCPAdd(tokenizeArgs("\"my fs\" --env 'ROOT=/a b' node \"\" --env X=1"), entry);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(entry.Name, "my fs");
  EXPECT_EQ(entry.Command, "node");
  EXPECT_EQ(entry.Args, (Words{"", "--env", "X=1"}));
  EXPECT_EQ(entry.Env, (config::StringMap{{"ROOT", "/a b"}}));
}

}  // namespace
}  // namespace tarnwick::cli
