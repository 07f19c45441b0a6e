// The permission gate, the loop guards and the tools read a call's arguments the same way,
// so the command that is judged is the command that runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/guards.h"
#include "fixture.h"
#include "permission/policy.h"
#include "tool/args.h"

namespace tarnwick::agent {
namespace {

using testing_fakes::FakeTool;

// The gate, the repeat guard and the tool's reader all match "command" without regard to case and
// take the last matching key. In the fourth case "COMMAND" comes last, so "echo b > g" is both
// judged and run. A differently named key such as "path" is ignored.
TEST(ArgumentReadingTest, GateGuardsAndToolSeeTheSameCommand) {
  FakeTool bash("bash", false, nullptr);
  const std::vector<std::string> cases = {
      R"({"command":"echo a > f"})",
      R"({"path":"ls","Command":"echo a > f"})",
      R"({"COMMAND":"echo a > f"})",
      R"({"command":"echo a > f","COMMAND":"echo b > g"})",
      R"({"COMMAND":"echo b > g","command":"echo a > f"})",
      R"({"command":"x","Command":"y","COMMAND":"z","command":"echo a > f"})",
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args);
    tool::ArgReader reader(args);
    std::string runs;
    reader.String("command", runs);
    ASSERT_FALSE(reader.Err());
    EXPECT_EQ(permission::Subject(args), runs);
    auto sig = repeatSuccessSignature("bash", args, bash);
    ASSERT_TRUE(sig.has_value());
    // The repeat signature is the tool name, a NUL byte, then the command the tool would run.
    EXPECT_EQ(*sig, "bash" + std::string(1, '\0') + runs);
  }
}

// isBackgroundTaskCall and the reader agree on the flag, whatever its case, with the last spelling
// winning.
TEST(ArgumentReadingTest, BackgroundFlagInAnyCaseLastVariantWins) {
  struct Case {
    std::string args;
    bool background;
  };
  const std::vector<Case> cases = {
      {R"({"run_in_background":true})", true},
      {R"({"RUN_IN_BACKGROUND":true})", true},
      {R"({"run_in_background":true,"Run_In_Background":false})", false},
      {R"({"Run_In_Background":false,"run_in_background":true})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(isBackgroundTaskCall(c.args), c.background);
    tool::ArgReader reader(c.args);
    bool background = false;
    reader.Bool("run_in_background", background);
    EXPECT_EQ(background, c.background);
  }
}

}  // namespace
}  // namespace tarnwick::agent
