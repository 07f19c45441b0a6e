// Tool-call arguments from the model that nest deeply: the loop guards and the tools read
// them without crashing; past the nesting limit they are an argument error like any other.
#include <gtest/gtest.h>

#include "agent/guards.h"
#include "base/json.h"
#include "fixture.h"
#include "tool/args.h"

namespace tarnwick::agent {
namespace {

using namespace testing_fakes;
using testsupport::TextAnswer;
using testsupport::ToolAnswer;

// {"path":"a","content":[[...1...]]} nesting `levels` deep in all, with the number written
// as given (1 or 1.0).
std::string deepArgs(size_t levels, std::string_view number = "1") {
  size_t arrays = levels - 1;
  return "{\"path\":\"a\",\"content\":" + std::string(arrays, '[') + std::string(number) +
         std::string(arrays, ']') + "}";
}

TEST(DeepArgs, CanonicalFormReadsTheDeepestAcceptedArguments) {
  const size_t limit = base::kMaxJsonDepth;
  // At the limit the arguments are read: 1 and 1.0 are the same write.
  EXPECT_EQ(canonicalToolArgs(deepArgs(limit, "1")), canonicalToolArgs(deepArgs(limit, "1.0")));
  // Past it they are not JSON to the guard, which then compares the trimmed text.
  for (size_t levels : {limit + 1, size_t{1'000'000}}) {
    std::string args = deepArgs(levels);
    EXPECT_EQ(canonicalToolArgs("  " + args + "\n"), args);
    EXPECT_NE(canonicalToolArgs(deepArgs(levels, "1")), canonicalToolArgs(deepArgs(levels, "1.0")));
  }
}

TEST(DeepArgs, TurnLoopTakesDeepWritesAsErrorsOrRepeatsWithoutCrashing) {
  struct Case {
    size_t levels;
    const char* tool;
    bool accepted;
  } cases[] = {
      {base::kMaxJsonDepth, "write_file", true},
      {base::kMaxJsonDepth, "edit_file", true},
      {base::kMaxJsonDepth + 1, "write_file", false},
      {base::kMaxJsonDepth + 1, "edit_file", false},
      {1'000'000, "write_file", false},
      {1'000'000, "edit_file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tool << " " << c.levels);
    const std::string args = deepArgs(c.levels);
    // Three identical writes in one answer, then a final answer.
    Harness h(
        {ToolAnswer({Call("w1", c.tool, args), Call("w2", c.tool, args), Call("w3", c.tool, args)}),
         TextAnswer("done")});
    auto writer = h.Add(c.tool, false, [](const base::Context&, std::string_view a) {
      tool::ArgReader r(a);
      std::string path;
      r.String("path", path);
      if (r.Err()) return tool::Result{"", r.Err()};
      return tool::Result{"wrote " + path, {}};
    });
    ASSERT_TRUE(h.Run());
    auto results = h.ToolResults();
    ASSERT_EQ(results.size(), 3u);
    if (c.accepted) {
      // The repeat guard compared the canonical deep arguments and stopped the third.
      EXPECT_EQ(writer->calls, 2);
      EXPECT_EQ(results[0], "wrote a");
      EXPECT_TRUE(results[2].starts_with("blocked: [loop guard]")) << results[2].substr(0, 80);
      continue;
    }
    EXPECT_EQ(writer->calls, 3);
    for (const std::string& r : results) {
      EXPECT_TRUE(r.starts_with("error: invalid JSON: invalid character '[' exceeded max depth\n"))
          << r.substr(0, 120);
    }
  }
}

}  // namespace
}  // namespace tarnwick::agent
