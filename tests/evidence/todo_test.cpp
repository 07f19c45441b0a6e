#include "evidence/todo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwick::evidence {
namespace {

TodoItem item(std::string content, std::string status = "pending", std::string active = "") {
  return TodoItem{std::move(content), std::move(status), std::move(active), 0};
}

TEST(IncompleteTodos, ReportsUnfinishedWithDefaultedStatus) {
  std::vector<TodoItem> list{item("plan", "completed"), item("build", " "),
                             item("test", "in_progress", "Testing")};
  // A blank status is reported as pending, and positions are 1-based.
  EXPECT_EQ(IncompleteTodos(list),
            (std::vector<TodoStepMatch>{{true, 2, "build", "pending", ""},
                                        {true, 3, "test", "in_progress", "Testing"}}));
  // Statuses compare exactly: a capitalised status is not completed.
  EXPECT_EQ(IncompleteTodos({item("x", "Completed")}).size(), 1u);
}

struct StepCase {
  const char* name;
  const char* step;
  std::vector<TodoItem> list;
  // 0 stands for no match, since positions start at 1.
  int64_t wantIndex;  // 0: not found
};

TEST(MatchStep, TableOfStepTexts) {
  const std::vector<TodoItem> three{item("alpha task"), item("beta task"), item("gamma task")};
  const std::vector<TodoItem> two{item("alpha task"), item("beta task")};
  // A number past the end falls back to text, where 3 equals the trimmed item 3 but 3. does not;
  // zero, negative and overflowing numbers are treated as text; counts are in code points, not
  // bytes.
  const StepCase cases[] = {
      {"number with point and blanks", "  3.  ", three, 3},
      {"number past the end, no text match", " 3. ", two, 0},
      {"number past the end, text is the digit", "3", {item("alpha"), item(" 3 ")}, 2},
      {"number past the end, point kept in text", "3.", {item("alpha"), item(" 3 ")}, 0},
      {"zero falls through", "0", three, 0},
      {"negative falls through", "-1", three, 0},
      {"full-width digit", "\uFF12", three, 2},
      {"full-width digit and point, ideographic space", "\u3000\uFF12\uFF0E\u3000", three, 2},
      {"number wins over text", "2", {item("2 files"), item("other")}, 2},
      {"same text beats containment",
       "Run Tests",
       {item("prepare runtests harness"), item("run  tests")},
       2},
      {"same active form", "Running the linter", {item("lint", "", "running the LINTER")}, 1},
      {"five characters never contained", "tests", {item("add tests for parser")}, 0},
      {"contained step", "unit tests", {item("add unit tests for parser"), item("ship")}, 1},
      {"item contained in step",
       "please add unit tests now",
       {item("x"), item("Add Unit Tests")},
       2},
      {"ambiguous containment",
       "unit tests",
       {item("fix unit tests first"), item("unit tests for parser")},
       0},
      {"containment through active form",
       "writing docs",
       {item("docs", "", "Writing docs now")},
       1},
      {"six code points contained", "单元测试解析", {item("编写单元测试解析器")}, 1},
      {"five code points not contained", "单元测试解", {item("编写单元测试解析器")}, 0},
      {"blank step", "   ", three, 0},
      {"overflowing number is text", "99999999999999999999", three, 0},
  };
  for (const StepCase& c : cases) {
    TodoStepMatch m = MatchStep(c.step, c.list);
    EXPECT_EQ(m.Found, c.wantIndex != 0) << c.name;
    EXPECT_EQ(m.Index, c.wantIndex) << c.name;
    if (c.wantIndex == 0) {
      // An unmatched step returns a default match with no fields set.
      EXPECT_EQ(m, TodoStepMatch{}) << c.name;
    }
  }
}

TEST(MatchStep, CarriesItemFieldsAsTheyStand) {
  std::vector<TodoItem> list{item("a"), TodoItem{" build it ", "", "Building", 1}};
  // The matched item's fields are copied untrimmed.
  EXPECT_EQ(MatchStep("2", list), (TodoStepMatch{true, 2, " build it ", "", "Building"}));
}

TEST(ParseStepIndex, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // One trailing point and blanks around it are allowed, and the range is exactly that of int64_t:
  // one past either end gives no value.
  const Case cases[] = {
      {"2", 2},
      {"2.", 2},
      {" 2 . ", 2},
      {"+3", 3},
      {"-1", -1},
      {"007", 7},
      {"2..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1_000", std::nullopt},
      {"1e3", std::nullopt},
      {"\u0663", std::nullopt},  // Arabic-Indic three is not a decimal digit here
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseStepIndex(c.text), c.want) << c.text;
}

TEST(NormalizeStepText, MapsFullWidthDropsSpaceLowers) {
  // Full-width forms map to ASCII, every blank including the ideographic space is removed, text is
  // lowercased, and an invalid byte becomes U+FFFD.
  EXPECT_EQ(normalizeStepText(" Run\tＴｅｓｔｓ\u3000Now！ "), "runtestsnow!");
  EXPECT_EQ(normalizeStepText("ÄÖÜ Σ"), "äöüσ");
  EXPECT_EQ(normalizeStepText("a\xFFz"), "a\uFFFDz");
}

TEST(StepTextRelations, Table) {
  // Blank texts are never the same, so empty steps match nothing.
  EXPECT_FALSE(sameStepText("", ""));
  EXPECT_FALSE(sameStepText(" \t", ""));
  EXPECT_TRUE(sameStepText("Run Tests", "run  tests"));
  EXPECT_FALSE(sameStepText("run tests", "run test"));

  EXPECT_TRUE(stepTextContains("abcdef", "xxabcdefxx"));
  EXPECT_TRUE(stepTextContains("xxabcdefxx", "abcdef"));
  EXPECT_TRUE(stepTextContains("abcdef", "abcdef"));
  // The shorter side needs six code points; stepTextContains takes its inputs unnormalized, while
  // textOverlaps normalizes them first.
  EXPECT_FALSE(stepTextContains("abcde", "xabcdex"));
  EXPECT_FALSE(stepTextContains("", "abcdefgh"));
  EXPECT_FALSE(stepTextContains("ABCDEF", "xxabcdefxx"));  // taken as they stand
  EXPECT_TRUE(textOverlaps("ABC DEF", "xx abcdef xx"));
}

TEST(TodoIdentity, ContentOrActiveForm) {
  // Items are the same if their content matches or their non-blank active forms match.
  EXPECT_TRUE(sameTodoIdentity(item("Run tests"), item("run tests", "completed")));
  EXPECT_TRUE(sameTodoIdentity(item("a", "", "Testing"), item("b", "", "testing")));
  // Two items without active form are not the same on that account.
  EXPECT_FALSE(sameTodoIdentity(item("a"), item("b")));
  EXPECT_TRUE(sameTodoMatch(item("x", "", "Linting"), TodoStepMatch{true, 1, "y", "", "linting"}));
  EXPECT_TRUE(todoContentRelates(item("add unit tests"),
                                 TodoStepMatch{true, 1, "add unit tests for parser", "", ""}));
  EXPECT_FALSE(todoContentRelates(item("tests"), TodoStepMatch{true, 1, "add tests", "", ""}));
}

// An item counts as completed before if any earlier item with the same identity had a trimmed
// status of completed, whatever position is given.
TEST(PreviousTodoCompleted, AnyPositionCompletedSameIdentity) {
  std::vector<TodoItem> previous{item("build", "completed"), item("test", "pending"),
                                 item("ship", " completed ")};
  EXPECT_TRUE(previousTodoCompleted(1, item("Build"), previous));
  EXPECT_TRUE(previousTodoCompleted(1, item("ship"), previous));  // found at another position
  EXPECT_TRUE(previousTodoCompleted(99, item("ship"), previous));
  EXPECT_FALSE(previousTodoCompleted(2, item("test"), previous));  // not completed before
  EXPECT_FALSE(previousTodoCompleted(1, item("deploy"), previous));
}

TEST(NormalizeTodos, TrimsAndKeepsBlankItems) {
  // Blank items stay in the list, so the positions of later items do not shift.
  std::vector<TodoItem> in{TodoItem{"  ", " pending ", " Doing ", 1}, item(" b ")};
  EXPECT_EQ(normalizeTodos(in),
            (std::vector<TodoItem>{TodoItem{"", "pending", "Doing", 1}, item("b")}));
}

TEST(TodoJson, DecodeTable) {
  using nlohmann::json;
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::vector<TodoItem>> want;
  };
  // null gives an empty list, keys match regardless of case with an exact key preferred, null
  // elements and fields give defaults, and any wrong type rejects the whole list.
  const Case cases[] = {
      {"null", "null", std::vector<TodoItem>{}},
      {"full item", R"([{"content":"a","status":"pending","activeForm":"A","level":1}])",
       std::vector<TodoItem>{TodoItem{"a", "pending", "A", 1}}},
      {"keys matched without case", R"([{"Content":"a","STATUS":"completed"}])",
       std::vector<TodoItem>{item("a", "completed")}},
      {"exact key wins", R"([{"CONTENT":"x","content":"a"}])",
       std::vector<TodoItem>{item("a", "")}},
      {"null element and null fields", R"([null,{"content":null,"extra":5}])",
       std::vector<TodoItem>{TodoItem{}, TodoItem{}}},
      {"object is not a list", R"({"content":"a"})", std::nullopt},
      {"status of wrong type", R"([{"content":"a","status":1}])", std::nullopt},
      {"fractional level", R"([{"content":"a","level":1.5}])", std::nullopt},
      {"level past 64 bits", R"([{"content":"a","level":18446744073709551615}])", std::nullopt},
      {"string element", R"(["a"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeTodoItems(json::parse(c.json)), c.want) << c.name;
  }
}

TEST(TodoJson, EncodeExactBytes) {
  EXPECT_EQ(TodoWriteArguments({item("build", "in_progress")}),
            R"({"todos":[{"content":"build","status":"in_progress"}]})");
  EXPECT_EQ(EncodeTodoItems({TodoItem{"a<b & c", "", "Doing", 1}}),
            R"([{"content":"a\u003cb \u0026 c","status":"","activeForm":"Doing","level":1}])");
  EXPECT_EQ(EncodeTodoItems({}), "[]");
}

}  // namespace
}  // namespace tarnwick::evidence
