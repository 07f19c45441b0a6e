/*
 * Tests how a plugin entry's single command string is turned into a program plus arguments, along
 * with the helpers that decision rests on: the quote-aware word splitter, the runner-name check
 * and transport-type normalisation. Each test walks a table of cases, calls the function under
 * test and compares the result, with SCOPED_TRACE or a streamed value naming the failing case. The
 * NormalizePluginCommandLine test also checks that only Command and Args ever change and that
 * running the result through again is a no-op.
 */
#include "config/plugin_cmdline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::config {
namespace {

using Words = std::vector<std::string>;

// One row of the normalisation table: type, command and args going in, then the command, args and
// split flag expected back.
struct CommandLineCase {
  std::string name;
  std::string type;
  std::string command;
  Words args;
  std::string wantCommand;
  Words wantArgs;
  bool wantSplit;
};

TEST(NormalizePluginCommandLine, SplitsOnlyRunnerOrQuotedLines) {
  const std::vector<CommandLineCase> cases = {
      {"runner line", "", "npx -y some-server", {}, "npx", {"-y", "some-server"}, true},
      {"surrounding blanks", "", "  npx -y srv \n", {}, "npx", {"-y", "srv"}, true},
      {"quoted program path with spaces",
       "",
       "\"/opt/My Tools/srv bin\" server.js",
       {},
       "/opt/My Tools/srv bin",
       {"server.js"},
       true},
      {"unquoted path with spaces is no runner",
       "",
       "/opt/My Tools/srv server.js",
       {},
       "/opt/My Tools/srv server.js",
       {},
       false},
      {"unknown program", "", "my-server --port 3000", {}, "my-server --port 3000", {}, false},
      {"runner in capitals with .exe",
       "",
       "NODE.EXE server.js",
       {},
       "NODE.EXE",
       {"server.js"},
       true},
      {"runner with .ps1", "", "uvx.ps1 tool", {}, "uvx.ps1", {"tool"}, true},
      {"cmd wrapping npx",
       "",
       "cmd /c npx some-server",
       {},
       "cmd",
       {"/c", "npx", "some-server"},
       true},
      {"windows path of a runner",
       "",
       "C:\\tools\\npx.cmd -y srv",
       {},
       "C:\\tools\\npx.cmd",
       {"-y", "srv"},
       true},
      {"quoted path alone keeps its quotes",
       "",
       "\"C:\\Program Files\\srv.exe\"",
       {},
       "\"C:\\Program Files\\srv.exe\"",
       {},
       false},
      {"unbalanced quote", "", "npx 'some server", {}, "npx 'some server", {}, false},
      {"apostrophe in a word", "", "npx it's here", {}, "npx it's here", {}, false},
      {"args already given", "", " npx -y srv ", {"a"}, "npx -y srv", {"a"}, false},
      {"sse server", "sse", "npx -y srv", {}, "npx -y srv", {}, false},
      {"http server", "http", "npx -y srv", {}, "npx -y srv", {}, false},
      {"streamable-http server", "streamable-http", "npx -y srv", {}, "npx -y srv", {}, false},
      {"type STDIO with blanks", " STDIO ", "npx -y srv", {}, "npx", {"-y", "srv"}, true},
      {"tab separated", "", "uv\trun\tsrv.py", {}, "uv", {"run", "srv.py"}, true},
      {"runner alone", "", "npx", {}, "npx", {}, false},
      {"versioned python is no runner",
       "",
       "python3.11 -m srv",
       {},
       "python3.11 -m srv",
       {},
       false},
      {"no-break space separates words once a space allows the split",
       "",
       "npx -y\u00a0srv",
       {},
       "npx",
       {"-y", "srv"},
       true},
      {"no-break space alone does not start a split",
       "",
       "npx\u00a0srv",
       {},
       "npx\u00a0srv",
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Env, URL, AutoStart and Tier get non-default values so the whole-entry comparison below
    // would notice if normalisation touched any of them.
    PluginEntry in{.Name = "s",
                   .Type = c.type,
                   .Command = c.command,
                   .Args = c.args,
                   .Env = {{"K", "V"}},
                   .URL = "u",
                   .AutoStart = false,
                   .Tier = "lazy"};
    NormalizedPlugin out = NormalizePluginCommandLine(in);
    EXPECT_EQ(out.Entry.Command, c.wantCommand);
    EXPECT_EQ(out.Entry.Args, c.wantArgs);
    EXPECT_EQ(out.Split, c.wantSplit);
    // Everything but command and args is left alone, the type included.
    PluginEntry rest = out.Entry;
    // Copying the input's command and args into the output lets one equality check cover every
    // other field.
    rest.Command = in.Command;
    rest.Args = in.Args;
    EXPECT_EQ(rest, in);
    // A second pass changes nothing more.
    NormalizedPlugin again = NormalizePluginCommandLine(out.Entry);
    // For split cases the second pass sees non-empty Args, which the "args already given" rule
    // leaves alone.
    EXPECT_EQ(again.Entry, out.Entry);
  }
}

// A lone apostrophe or quote makes the whole split fail with nullopt, while whitespace-only text
// gives an empty list. Quoted text joins its neighbours ("a b"c becomes "a bc"), an empty pair of
// quotes is an empty word, and a backslash is an ordinary character. For example a\"b c" keeps the
// backslash and then opens a quote, giving a\b c. Wide blanks such as U+3000 separate words
// outside quotes, and invalid bytes pass through.
TEST(SplitPluginCommandLine, QuotesWithoutEscapes) {
  struct Case {
    std::string text;
    std::optional<Words> want;
  };
  const std::vector<Case> cases = {
      {"a \"\" b", Words{"a", "", "b"}},
      {"it's here", std::nullopt},
      {"\"a", std::nullopt},
      {"\"a b\"c d", Words{"a bc", "d"}},
      {"'say \"hi\"' x", Words{"say \"hi\"", "x"}},
      {"\"it's\"", Words{"it's"}},
      {"a\\ b", Words{"a\\", "b"}},
      {"a\\\"b c\"", Words{"a\\b c"}},
      {"\"\"", Words{""}},
      {"", Words{}},
      {" \t\r\n ", Words{}},
      {"a\u3000b\u2003c", Words{"a", "b", "c"}},
      {"'a\u3000b'", Words{"a\u3000b"}},
      {"caf\xc3\xa9 \xff", Words{"caf\xc3\xa9", "\xff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitPluginCommandLine(c.text), c.want);
  }
}

// Matching ignores any directory part (either slash), letter case, a trailing slash and a suffix.
// The two node cases show .exe is stripped before .cmd and not again afterwards. The rest must
// equal a name exactly, so nodejs, python2 and gox fail.
TEST(KnownMCPCommandRunner, SeventeenNamesAfterSuffixStripping) {
  for (const char* name : {"go", "py", "uv", "bun", "cmd", "npm", "npx", "uvx", "deno", "node",
                           "pnpm", "pwsh", "yarn", "docker", "python", "python3", "powershell"}) {
    EXPECT_TRUE(knownMCPCommandRunner(name)) << name;
  }
  struct Case {
    std::string word;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/usr/local/bin/Python3", true},
      {"C:\\Program Files\\nodejs\\node.exe", true},
      {"PowerShell.EXE", true},
      {"yarn.cmd", true},
      {"deno.bat", true},
      {"node.cmd.exe", true},   // .exe goes first, then .cmd
      {"node.exe.cmd", false},  // .cmd goes, .exe is not looked at again
      {"npx/", true},
      {"nodejs", false},
      {"python2", false},
      {"gox", false},
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(knownMCPCommandRunner(c.word), c.want) << c.word;
  }
}

// The type is trimmed and lowercased. Empty becomes stdio and streamable-http becomes http, but
// the underscore spelling is not mapped. Unknown types come back lowercased rather than rejected.
TEST(PluginEntryTransport, NormalisedType) {
  struct Case {
    std::string type, want;
  };
  const std::vector<Case> cases = {
      {"", "stdio"},
      {" Stdio ", "stdio"},
      {"http", "http"},
      {"Streamable-HTTP", "http"},
      {"SSE", "sse"},
      {"streamable_http", "streamable_http"},
      {" WebSocket ", "websocket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pluginEntryTransport(PluginEntry{.Type = c.type}), c.want) << c.type;
  }
}

}  // namespace
}  // namespace tarnwick::config
