// The pure loop-guard helpers: which calls count as write-like, and how their arguments
// are compared.
#include <gtest/gtest.h>

#include "agent/guards.h"
#include "fixture.h"

namespace tarnwick::agent {
namespace {

using testing_fakes::FakeTool;

// Redirections outside quotes count as writes, except ones to /dev/null and "2>&1". In-place
// editors, PowerShell output cmdlets and Python open() with a write, append or create mode (after
// ", " or mode=) also count.
TEST(GuardsTest, ShellFileWriteCommands) {
  struct Case {
    std::string command;
    bool write;
  } cases[] = {
      {"echo hi > out.txt", true},
      {"cat a >> log", true},
      {">out.txt", true},
      {"make &> build.log", true},
      {"echo oops 1>&2", true},
      {"ls 2>/dev/null", false},
      {"go build ./... 2>&1 | head", false},
      {"echo 'a > b'", false},
      {"grep \"x>y\" file", false},
      {"echo \"it's\" > f", true},  // the single quote sits inside a double-quoted stretch
      {"sed -i s/a/b/ f.txt", true},
      {"perl -pi -e s/a/b/ f", true},
      {"Set-Content -Path f -Value x", true},
      {"Get-Content f | Out-File g", true},
      {"python -c \"open('f', 'w').write('x')\"", true},
      {"python -c \"open(p,'a')\"", false},  // no blank after the comma: not a marker
      {R"(python -c 'open(p, "x")')", true},
      {"python3 -c \"f=open(p, mode='w')\"", true},
      {"python -c \"print(open('f').read())\"", false},
      {"git status", false},
      {"", false},
  };
  // The failing command is streamed with the message so a wrong case is easy to spot.
  for (auto& c : cases) EXPECT_EQ(isShellFileWriteCommand(c.command), c.write) << c.command;
}

// A signature is the tool name, a NUL, then the normalized arguments. A writer bash command gets
// its spacing collapsed. write_file arguments are re-serialized with sorted keys, HTML-escaped,
// and with 1.0 written as 1. Read-only tools, other writers, background runs and non-writing
// commands get none.
TEST(GuardsTest, RepeatSuccessSignatures) {
  FakeTool bash("bash", false, nullptr), writer("write_file", false, nullptr),
      reader("write_file", true, nullptr), other("delete_range", false, nullptr);
  // The NUL separator keeps a tool name and its arguments from running together into one ambiguous
  // string.
  std::string nul(1, '\0');
  struct Case {
    const FakeTool* tool;
    std::string args;
    std::optional<std::string> sig;
  } cases[] = {
      {&bash, R"({"command":"echo  hi >   out.txt"})", "bash" + nul + "echo hi > out.txt"},
      {&bash, R"({"Command":"echo hi > f"})", "bash" + nul + "echo hi > f"},
      {&bash, R"({"command":"echo hi > f","run_in_background":true})", std::nullopt},
      {&bash, R"({"command":"ls 2>/dev/null"})", std::nullopt},
      {&bash, R"({"command":42})", std::nullopt},
      {&bash, "not json > f", std::nullopt},
      {&writer, R"({"b":1,"a":"<x>"})", "write_file" + nul + R"({"a":"\u003cx\u003e","b":1})"},
      {&writer, R"({"b":1.0, "a":"<x>"})", "write_file" + nul + R"({"a":"\u003cx\u003e","b":1})"},
      {&writer, "  {broken ", "write_file" + nul + "{broken"},
      {&reader, R"({"a":1})", std::nullopt},
      {&other, R"({"a":1})", std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_EQ(repeatSuccessSignature(c.tool->Name(), c.args, *c.tool), c.sig) << c.args;
  }
}

TEST(GuardsTest, SmallHelpers) {
  EXPECT_EQ(firstLine("a\nb"), "a");
  EXPECT_EQ(firstLine("abc"), "abc");
  EXPECT_EQ(normalizeShellCommand("  a\t b\n c "), "a b c");
  EXPECT_TRUE(isBackgroundTaskCall(R"({"run_in_background":true})"));
  // Only a JSON boolean true marks a call as background; the string "true" does not, and neither
  // does invalid JSON.
  EXPECT_FALSE(isBackgroundTaskCall(R"({"run_in_background":"true"})"));
  EXPECT_FALSE(isBackgroundTaskCall("{oops"));
  // Index 2 falls inside the three-byte euro sign (bytes 1 to 3), so it moves forward to 4. Index
  // 1 is the sign's first byte and stays.
  EXPECT_EQ(snapToRuneBoundary("a€", 2), 4u);
  EXPECT_EQ(snapToRuneBoundary("a€", 1), 1u);
}

TEST(GuardsTest, StormSignatureNeedsEveryCallToFailUnblocked) {
  std::vector<provider::ToolCall> calls = {{"1", "a", ""}, {"2", "b", ""}};
  std::string nul(1, '\0');
  // Outcome fields as used here: the result text, whether the call was blocked, and the error.
  ToolOutcome failA{"error: x", false, "x"}, failB{"error: y", false, "y"};
  ToolOutcome ok{"fine", false, ""}, blocked{"blocked: no", true, "blocked by permission policy"};
  // The signature is name, NUL, error, NUL for each call in order. It exists only when every call
  // failed without being blocked, and never for an empty batch.
  EXPECT_EQ(batchStormSignature(calls, {failA, failB}), "a" + nul + "x" + nul + "b" + nul + "y" + nul);
  EXPECT_EQ(batchStormSignature(calls, {failA, ok}), std::nullopt);
  EXPECT_EQ(batchStormSignature(calls, {failA, blocked}), std::nullopt);
  EXPECT_EQ(batchStormSignature({}, {}), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::agent
