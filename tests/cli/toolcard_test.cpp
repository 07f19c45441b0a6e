/*
 * Tests the one-line cards shown for tool calls. toolCard maps a tool to a verb and shows a key
 * argument taken from its JSON, toolDot colours the bullet by tool kind, connectorBlock hangs
 * result lines under a card, and stripUnsafeControls cleans text from outside. The fixture turns
 * colour off so cards compare as plain text.
 */
#include "cli/render/toolcard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/render/box.h"
#include "cli/render/diffview.h"
#include "cli/render/theme.h"

namespace tarnwick::cli {
namespace {

// Building the arguments through the JSON library escapes any string, control bytes included.
std::string commandArgs(const std::string& command) {
  return nlohmann::json{{"command", command}}.dump();
}

class ToolCard : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
  }
};

// Arguments that are missing, not JSON, an object or a boolean leave the bare verb. Strings are
// trimmed; arrays keep only their strings, joined by ", "; and numbers are truncated toward zero.
// MCP tools show their last name part, and tools outside the tables show their raw name. Keys
// match in any case, and tabs expand to spaces. At width 20, "  ● Write(" leaves 9 letters.
TEST_F(ToolCard, CardsWithColourOff) {
  const struct {
    const char* name;
    const char* tool;
    const char* args;
    int width;
    const char* want;
  } cases[] = {
      {"trimmed path", "read_file", R"({"path":"  a/b.go \n"})", 80, "  ● Read(a/b.go)"},
      {"not JSON", "read_file", "{oops", 80, "  ● Read"},
      {"wait list", "wait", R"({"job_ids":["a",3,"b"]})", 80, "  ● Wait(a, b)"},
      {"numeric job", "bash_output", R"({"job_id":7})", 80, "  ● Output(7)"},
      {"fraction cut", "kill_shell", R"({"job_id":2.9})", 80, "  ● Kill(2)"},
      {"negative fraction", "kill_shell", R"({"job_id":-1.5})", 80, "  ● Kill(-1)"},
      {"object value", "bash", R"({"command":{"a":1}})", 80, "  ● Bash"},
      {"bool value", "bash", R"({"command":true})", 80, "  ● Bash"},
      {"array key arg", "grep", R"({"pattern":["x","y"]})", 80, "  ● Search(x, y)"},
      {"mcp tool", "mcp__github__create_issue", R"({"path":"x"})", 80, "  ● create_issue"},
      {"outside the tables", "todo_write", R"({"todos":[]})", 80, "  ● todo_write"},
      {"five letters at 20", "write_file", R"({"path":"abcdefghijklmnop"})", 20,
       "  ● Write(abcdefghi)"},
      {"five letters at 10", "write_file", R"({"path":"abcdefghijklmnop"})", 10, "  ● Write(a)"},
      {"key in other case, as the tool reads it", "read_file", R"({"Path":"p"})", 80,
       "  ● Read(p)"},
      {"tab expanded", "bash", "{\"command\":\"a\\tb\"}", 80, "  ● Bash(a   b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolCard(c.tool, c.args, c.width), c.want) << c.name;
}

// The table sizes are pinned, so adding a tool means updating these counts. The bullet colour
// follows the tool's kind, and MCP tools use the accent.
TEST_F(ToolCard, TablesAndDots) {
  EXPECT_EQ(toolVerbs().size(), 18u);
  EXPECT_EQ(toolKeyArgs().size(), 17u);
  EXPECT_EQ(toolKinds().size(), 16u);
  colorEnabled = true;
  const struct {
    const char* tool;
    const cliColor& color;
  } dots[] = {
      {"bash", cliTheme.warn},          {"wait", cliTheme.toolProc}, {"ls", cliTheme.toolRead},
      {"write_file", cliTheme.success}, {"task", cliTheme.accent},   {"mcp__s__t", cliTheme.accent},
  };
  for (const auto& d : dots) EXPECT_EQ(toolDot(d.tool), themeFg(d.color, "●")) << d.tool;
}

TEST_F(ToolCard, ConnectorBlock) {
  EXPECT_EQ(connectorBlock({}), "");
  EXPECT_EQ(connectorBlock({"one"}), "  ⎿  one");
  EXPECT_EQ(connectorBlock({"a", "b", "c"}), "  ⎿  a\n     b\n     c");
}

// OSC sequences, screen-control CSI sequences and the carriage return are dropped, while plain SGR
// colour codes stay, so the card is as wide as the bare text.
TEST_F(ToolCard, OutsideTextLosesControlSequences) {
  const std::string hostile = "ls\x1b]0;x\x07 -l\x1b]52;c;aGk=\x07\x1b[2J\r\x1b[31m!\x1b[0m";
  const std::string card = toolCard("bash", commandArgs(hostile), 80);
  EXPECT_EQ(card, "  ● Bash(ls -l\x1b[31m!\x1b[0m)");
  EXPECT_EQ(visibleWidth(card), visibleWidth("  ● Bash(ls -l!)"));
  // C1 controls go too; other characters of that lead byte stay.
  EXPECT_EQ(stripUnsafeControls("a\u009b2Jb\u00e9\t\u00a0"), "a2Jb\u00e9\t\u00a0");
  // A byte that is not UTF-8 is replaced, so removing a control beside it, or joining the
  // result to more text, cannot make a C1 control out of two stray bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  // \xC2 lacks a continuation byte and the lone \x9B is not UTF-8, so each becomes U+FFFD, and
  // \x01 is removed as a control.
  EXPECT_EQ(stripUnsafeControls("\xC2\x01\x9B[2J"), fffd + fffd + "[2J");
  EXPECT_EQ(stripUnsafeControls("x\xC2\x17") + "\x9Bm", "x" + fffd + "\x9Bm");
}

}  // namespace
}  // namespace tarnwick::cli
