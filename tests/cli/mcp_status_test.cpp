/*
 * Tests the MCP status listing from renderMCPStatus, the item writer writeMCPItem, and
 * displayMCPURL. The fixture initialises the theme and turns colour off so outputs compare as
 * plain text. colorEnabled is a global, so TearDown clears it after tests that switch it on. The
 * helpers build plugin records field by field so cases stay short. Expected strings fix the
 * layout: a count header, then one line per server with mark, transport and counts, up to six
 * prompts and the resources beneath it, and failures marked with '!'.
 */
#include "cli/render/mcp_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "cli/render/box.h"
#include "cli/render/mcp_url.h"
#include "cli/render/theme.h"
#include "cli/render/view_helpers.h"

namespace tarnwick::cli {
namespace {

class MCPStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
  }
  void TearDown() override { colorEnabled = false; }
};

plugin::Prompt prompt(std::string server, std::string name, std::string description = "") {
  plugin::Prompt p;
  p.Server = std::move(server);
  p.Name = std::move(name);
  p.Description = std::move(description);
  return p;
}

// Fields are given in the order server, URI, name, description, MIME type.
plugin::Resource resource(std::string server, std::string uri, std::string name,
                          std::string description, std::string mime) {
  return {std::move(server), std::move(uri), std::move(name), std::move(description),
          std::move(mime)};
}

plugin::ServerStatus server(std::string name, std::string transport, int tools) {
  plugin::ServerStatus s;
  s.Name = std::move(name);
  s.Transport = std::move(transport);
  s.Tools = tools;
  return s;
}

// Prompts named p1 to pn for one server, used to probe the six-item limit.
std::vector<plugin::Prompt> promptsFor(const std::string& srv, int n) {
  std::vector<plugin::Prompt> out;
  for (int i = 1; i <= n; ++i) out.push_back(prompt(srv, "p" + std::to_string(i)));
  return out;
}

// Counts are singular at 1, and an empty transport shows as "unknown". Prompt descriptions
// collapse to one line. A resource is described by its trimmed name, or else its trimmed
// description, with the MIME type in brackets after that text, or bare when there is no text.
// Servers seen only in prompts or resources come after the reported ones, sorted by name, with 0
// tools. A failure's error is joined onto one line.
TEST_F(MCPStatus, ListsServersPromptsResourcesExtrasAndFailures) {
  struct Case {
    const char* name;
    std::vector<plugin::ServerStatus> servers;
    std::vector<plugin::Prompt> prompts;
    std::vector<plugin::Resource> resources;
    std::vector<plugin::Failure> failures;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}, {}, "MCP servers (0)"},
      {"singular counts and both lists",
       {server("fs", "stdio", 1)},
       {prompt("fs", "mcp__fs__review", "review\tthe\nfile")},
       {resource("fs", "file:///a", "", "", "text/plain")},
       {},
       "MCP servers (1)\n"
       "    ✓ fs (stdio)  1 tool · 1 prompt · 1 resource\n"
       "      prompts\n"
       "      /mcp__fs__review  review the file\n"
       "      resources\n"
       "      @fs:file:///a  text/plain"},
      {"empty transport and no counts",
       {server("x", "", 0)},
       {},
       {},
       {},
       "MCP servers (1)\n    ✓ x (unknown)  0 tools · 0 prompts · 0 resources"},
      {"resource described by name then description, MIME in brackets",
       {server("d", "http", 3)},
       {},
       {resource("d", "doc://1", "  Readme ", "ignored", "text/markdown"),
        resource("d", "doc://2", " ", " the log ", ""), resource("d", "doc://3", "", "", "")},
       {},
       "MCP servers (1)\n"
       "    ✓ d (http)  3 tools · 0 prompts · 3 resources\n"
       "      resources\n"
       "      @d:doc://1  Readme [text/markdown]\n"
       "      @d:doc://2  the log\n"
       "      @d:doc://3"},
      {"servers known only by prompts or resources come after, sorted",
       {server("m", "sse", 2)},
       {prompt("zz", "a"), prompt("b", "c")},
       {resource("b", "r://x", "X", "", "")},
       {},
       "MCP servers (1)\n"
       "    ✓ m (sse)  2 tools · 0 prompts · 0 resources\n"
       "    ✓ b (unknown)  0 tools · 1 prompt · 1 resource\n"
       "      prompts\n"
       "      /c\n"
       "      resources\n"
       "      @b:r://x  X\n"
       "    ✓ zz (unknown)  0 tools · 1 prompt · 0 resources\n"
       "      prompts\n"
       "      /a"},
      {"failure on one line",
       {},
       {},
       {},
       {{"bad", "", "exit status 1\n  at start"}},
       "MCP servers (0)\n    ! bad (unknown)  exit status 1 at start"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renderMCPStatus(80, c.servers, c.prompts, c.resources, c.failures), c.want) << c.name;
  }
}

// From the seventh prompt on, a "+N more prompts" line follows the sixth, and later prompts are
// not printed.
TEST_F(MCPStatus, SixPromptsAreListedAndMoreAreCounted) {
  const std::string six = renderMCPStatus(0, {server("a", "stdio", 0)}, promptsFor("a", 6), {}, {});
  EXPECT_NE(six.find("      /p6"), std::string::npos);
  EXPECT_EQ(six.find("more"), std::string::npos);

  const std::string seven =
      renderMCPStatus(0, {server("a", "stdio", 0)}, promptsFor("a", 7), {}, {});
  EXPECT_NE(seven.find("      /p6\n      +1 more prompts"), std::string::npos) << seven;
  EXPECT_EQ(seven.find("/p7"), std::string::npos);
  // The count line is last and has no trailing newline, like every other listing here.
  EXPECT_TRUE(seven.ends_with("+1 more prompts"));
}

// At width 30 the name shrinks to a bare '…', the transport stays, and the error is cut at its end
// so the whole line fits 30 cells.
TEST_F(MCPStatus, NarrowFailureCutsNameAndMeta) {
  const std::string out = renderMCPStatus(
      30, {}, {}, {}, {{"a-very-long-server-name-here", "http", "connection refused by peer"}});
  EXPECT_EQ(out, "MCP servers (0)\n    ! … (http)  connection…");
}

// With colour on, the mark is themed (accent for a server, yellow for a failure), the name is bold
// with a raw SGR 1 and reset, and the rest of the line is dimmed as one run.
TEST_F(MCPStatus, ColouredMarksAndBoldName) {
  colorEnabled = true;
  const std::string out = renderMCPStatus(80, {server("s", "stdio", 0)}, {}, {}, {{"f", "x", "e"}});
  EXPECT_NE(out.find(accent("✓") + " \x1b[1ms\x1b[0m " +
                     dim("(stdio)  0 tools · 0 prompts · 0 resources")),
            std::string::npos);
  EXPECT_NE(out.find(yellow("!") + " \x1b[1mf\x1b[0m " + dim("(x)  e")), std::string::npos);
}

// Room is width minus the six-cell indent; for example, width 30 gives 24. In these cases, up to
// 29 cells of room shows only the label, cut in the middle. At room 30 the label gets 16 cells and
// the description 12 after two spaces. At room 114 they get 72 and 40. Labels are cut with
// compactMiddle, and descriptions at the end with '…'.
TEST_F(MCPStatus, ItemWidthRules) {
  const std::string alphabet = "/abcdefghijklmnopqrstuvwxyz0123456789";
  // 100 cells: a slash, 49 'a' and 50 'b', so a middle cut shows how much each side lost.
  const std::string longLabel = "/" + std::string(49, 'a') + std::string(50, 'b');
  const std::string longDescription(60, 'd');
  struct Case {
    const char* name;
    int width;
    std::string label, description, want;
  };
  const Case cases[] = {
      {"room 24 shows only the label, cut in the middle", 30, alphabet, "a description",
       "      /abcdefghij…yz0123456789"},
      {"room 114: description 40, label 72", 120, longLabel, longDescription,
       "      /" + std::string(34, 'a') + "…" + std::string(36, 'b') + "  " + std::string(39, 'd') +
           "…"},
      {"room 30: label 16, description 12", 36, alphabet, longDescription,
       "      /abcdef…23456789  " + std::string(11, 'd') + "…"},
      {"room 29 shows only the label", 35, alphabet, "desc",
       "      " + compactMiddle(alphabet, 29)},
      {"no description uses the whole room", 120, longLabel, "", "      " + longLabel},
      {"width under 1 counts as 80", 0, "/x", "y", "      /x  y"},
  };
  for (const Case& c : cases) {
    std::string out;
    writeMCPItem(out, c.width, "      ", c.label, c.description);
    EXPECT_EQ(out, c.want + "\n") << c.name;
  }
}

// Wide characters are never split, and no line is wider than the listing. From 48 cells on
// the server line's fixed meta text leaves its name at least one cell.
TEST_F(MCPStatus, WideNamesStayWholeAndWithinWidth) {
  // Names mix double-width ideographs, emoji, variation selectors and joined emoji. Adjacent
  // literals join into one name, so the trailing character completes the sequence on the line
  // above.
  const std::string names[] = {
      "数据库服务器连接管理工具集合",
      "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀",
      "混合mixed文字😀emoji名称server名字很长",
      "❤️❤️❤️❤️❤️❤️❤️❤️❤️❤️❤️❤️❤️❤️❤️❤️❤"
      "️",
      "👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧👨‍👩‍"
      "👧",
  };
  for (const std::string& name : names) {
    for (int width = 48; width <= 120; ++width) {
      const std::string out = renderMCPStatus(
          width, {server(name, "stdio", 1)}, {prompt(name, name, name + name)},
          {resource(name, name, name, "", "")}, {{name, "stdio", name + " " + name}});
      // Invalid UTF-8 would mean a character was cut between its bytes.
      ASSERT_TRUE(base::ValidUTF8(out)) << name << " at " << width;
      size_t start = 0;
      // The last line has no newline: find returns npos there, and min turns it into out.size().
      while (start < out.size()) {
        size_t end = std::min(out.find('\n', start), out.size());
        const std::string line = out.substr(start, end - start);
        EXPECT_LE(visibleWidth(line), width) << name << " at " << width << ": " << line;
        start = end + 1;
      }
    }
  }
}

// displayMCPURL drops user info, query and fragment and lowercases the scheme, keeping host, port
// and path. For inputs it does not read as a normal URL, such as port 99999 or a space in the user
// info, the output may differ. Even then it must not show the password, the query value, '?' or
// '#'.
TEST(MCPURL, ShowsNoCredential) {
  const struct {
    std::string raw, want;
  } cases[] = {
      {"https://user:pw@h:8443/mcp?token=abc", "https://h:8443/mcp"},
      {"http://h/sse#access=abc", "http://h/sse"},
      {"https://tok@h/x/y", "https://h/x/y"},
      {"https://h", "https://h"},
      {"HTTPS://[::1]:9000/mcp", "https://[::1]:9000/mcp"},
      {"https:user:pw@h/x?q", "https:h/x"},
      {"https://user:pw@h:99999/mcp?token=abc", "https://user@h:99999/mcp"},
      {"https://us er:pw@h/p#f", ""},
  };
  for (const auto& c : cases) {
    const std::string got = displayMCPURL(c.raw);
    // An empty want skips the exact match, so only the four absence checks apply.
    if (!c.want.empty()) EXPECT_EQ(got, c.want) << c.raw;
    EXPECT_EQ(got.find("pw"), std::string::npos) << c.raw;
    EXPECT_EQ(got.find("abc"), std::string::npos) << c.raw;
    EXPECT_EQ(got.find('?'), std::string::npos) << c.raw;
    EXPECT_EQ(got.find('#'), std::string::npos) << c.raw;
  }
}

}  // namespace
}  // namespace tarnwick::cli
