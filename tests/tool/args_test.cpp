// Tool arguments are read with the rules of the permission gate: keys in any case, the
// last case variant winning, so that what the gate judged is what the tool runs.
#include "tool/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::tool {
namespace {

// Both keys are read in lower case; a key matches any case variant, and when several variants
// appear the one written last in the JSON wins, so {"COMMAND":"b","command":"a"} gives "a". An
// absent key leaves its string empty.
TEST(ArgReaderTest, KeysInAnyCaseLastVariantWins) {
  struct Case {
    std::string args, command, path;
  };
  const std::vector<Case> cases = {
      {R"({"command":"ls","path":"a"})", "ls", "a"},
      {R"({"path":"ls","Command":"rm -rf x"})", "rm -rf x", "ls"},
      {R"({"COMMAND":"rm -rf x"})", "rm -rf x", ""},
      {R"({"name":"a","COMMAND":"b","command":"c"})", "c", ""},
      {R"({"command":"a","COMMAND":"b"})", "b", ""},
      {R"({"COMMAND":"b","command":"a"})", "a", ""},
      {R"({"PATH":"secrets/k","Path":"src/a"})", "", "src/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ArgReader r(c.args);
    std::string command, path;
    r.String("command", command);
    r.String("path", path);
    EXPECT_FALSE(r.Err());
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(path, c.path);
  }
}

TEST(ArgReaderTest, NestedRecordsFollowTheSameRule) {
  // The later lower-case "edits" replaces the earlier array whole, with no merge, and within its
  // single record "Old_String" matches the lookup for old_string.
  ArgReader r(R"({"Edits":[{"old_string":"a","OLD_STRING":"b"}],"edits":[{"Old_String":"c"}]})");
  const nlohmann::json* edits = r.Raw("EDITS");
  ASSERT_NE(edits, nullptr);
  ASSERT_TRUE(edits->is_array());
  ASSERT_EQ(edits->size(), 1u);
  const nlohmann::json* old = FindKey((*edits)[0], "old_string");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(*old, "c");
}

// A path holding a NUL is refused with an error that shows the byte as \x00, and the default "."
// is kept; an absent key or a null value also keeps the default without an error.
TEST(ArgReaderTest, APathHoldingANulIsRefusedAndAnAbsentOneKeepsItsDefault) {
  struct Case {
    std::string args, path, err;
  } cases[] = {
      {R"({"path":"a\u0000b.txt"})", "",
       R"(path "a\x00b.txt" holds a NUL byte, which no file name can hold)"},
      {R"({"Path":"\u0000"})", "", R"(path "\x00" holds a NUL byte, which no file name can hold)"},
      {R"({"path":"a.txt"})", "a.txt", ""},
      {R"({"other":1})", ".", ""},
      {R"({"path":null})", ".", ""},
  };
  for (const auto& c : cases) {
    ArgReader r(c.args);
    std::string path = ".";
    r.Path("path", path);
    EXPECT_EQ(r.Err().message(), c.err) << c.args;
    EXPECT_EQ(path, c.err.empty() ? c.path : ".") << c.args;
  }
}

TEST(ArgReaderTest, WrongTypeOfTheWinningVariantIsAnError) {
  // The winning variant "Command" holds a number, so reading it fails even though an earlier
  // variant is a string, and the target stays empty.
  ArgReader r(R"({"command":"ls","Command":5})");
  std::string command;
  r.String("command", command);
  EXPECT_EQ(command, "");
  EXPECT_EQ(r.Err().message(),
            "json: cannot unmarshal number into field \"command\" of type string");
}

}  // namespace
}  // namespace tarnwick::tool
