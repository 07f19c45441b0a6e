#include "control/plan_todos.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/recording_sink.h"

namespace tarnwick::control {
namespace {

// Traced cases: numbered and bulleted markers are stripped, and level 1 needs at least two spaces
// or a tab before the marker, so "  + two spaces" is level 1 but " - one space" is level 0. A
// numbered heading gives level 0 even when indented. The boxes "[x]" and "[ ]" and the ** and
// backtick marks are removed, but "[X]" is kept as text. Lines that end up empty, decimals,
// markers with no following space and unnumbered headings give nullopt.
TEST(ListItem, Table) {
  std::vector<std::pair<std::string, std::optional<PlanListItem>>> cases = {
      {"1. Add loader", PlanListItem{"Add loader", 0}},
      {"12) Wire it", PlanListItem{"Wire it", 0}},
      {"   - parse TOML", PlanListItem{"parse TOML", 1}},
      {"\t* parse TOML", PlanListItem{"parse TOML", 1}},
      {"  + two spaces", PlanListItem{"two spaces", 1}},
      {" - one space", PlanListItem{"one space", 0}},
      {"## 2) Wire it", PlanListItem{"Wire it", 0}},
      {"    ### 3. Deep heading", PlanListItem{"Deep heading", 0}},
      {"- [x] **Add** `loader` now", PlanListItem{"Add loader now", 0}},
      {"- [ ] open box", PlanListItem{"open box", 0}},
      {"- [X] capital box", PlanListItem{"[X] capital box", 0}},
      {"- `` ** ``", std::nullopt},
      {"1.5 apples", std::nullopt},
      {"-dash without space", std::nullopt},
      {"## Overview", std::nullopt},
      {"#- not a heading", std::nullopt},
      {"1.", std::nullopt},
      {"1. ", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"plain prose", std::nullopt},
  };
  // Streaming the input line names the failing case in the gtest message.
  for (const auto& [line, want] : cases) EXPECT_EQ(listItem(line), want) << line;
}

// The prose before and after the list is dropped; the indented bullet becomes level 1.
TEST(PlanTodos, LayeredPlan) {
  const std::string plan =
      "Here is the plan.\n\n1. Add loader\n   - parse TOML\n2. Wire it\n\nShall I go ahead?";
  // The "level" key is written only for nonzero levels, so the top-level entries carry no level
  // field.
  EXPECT_EQ(PlanTodosJSON(plan),
            "{\"todos\":[{\"content\":\"Add loader\",\"status\":\"in_progress\"},"
            "{\"content\":\"parse TOML\",\"status\":\"pending\",\"level\":1},"
            "{\"content\":\"Wire it\",\"status\":\"pending\"}]}");
  // Completing keeps each content and level and changes only the status.
  EXPECT_EQ(completedPlanTodosJSON(PlanTodosJSON(plan)),
            "{\"todos\":[{\"content\":\"Add loader\",\"status\":\"completed\"},"
            "{\"content\":\"parse TOML\",\"status\":\"completed\",\"level\":1},"
            "{\"content\":\"Wire it\",\"status\":\"completed\"}]}");
}

TEST(PlanTodos, EdgeCases) {
  std::string many;
  // Builds 25 numbered steps to check the cap on list length.
  for (int i = 1; i <= 25; ++i) many += std::to_string(i) + ". step " + std::to_string(i) + "\n";
  auto todos = parsePlanTodos(many);
  // Only the first 20 items are kept, so "step 20" is last and steps 21 to 25 are lost.
  ASSERT_EQ(todos.size(), 20u);
  EXPECT_EQ(todos.front(), (seedTodo{"step 1", "in_progress", 0}));
  EXPECT_EQ(todos.back(), (seedTodo{"step 20", "pending", 0}));

  // A plan whose items are all indented still starts at level 1, and its first item is still
  // in_progress whatever its level.
  todos = parsePlanTodos("    - first sub-step\n    - second");
  ASSERT_EQ(todos.size(), 2u);
  EXPECT_EQ(todos[0], (seedTodo{"first sub-step", "in_progress", 1}));
  EXPECT_EQ(todos[1], (seedTodo{"second", "pending", 1}));

  EXPECT_EQ(PlanTodosJSON("## Overview\nNo list here."), "");
  EXPECT_EQ(PlanTodosJSON(""), "");
  // Outside text is written HTML-safe, and CRLF line ends are trimmed off the items.
  EXPECT_EQ(PlanTodosJSON("1. Use <T> & more\r\n"),
            "{\"todos\":[{\"content\":\"Use \\u003cT\\u003e \\u0026 more\",\"status\":"
            "\"in_progress\"}]}");
}

TEST(PlanTodos, CompletedKeepsContentAndLevel) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"todos\":[{\"content\":\"a\",\"status\":\"pending\",\"level\":2,\"extra\":1}]}",
       "{\"todos\":[{\"content\":\"a\",\"status\":\"completed\",\"level\":2}]}"},
      {"{\"todos\":[]}", ""},
      {"{\"todos\":null}", ""},
      {"{}", ""},
      {"not json", ""},
      {"[1]", ""},
      {"{\"todos\":[1]}", ""},
      {"{\"todos\":[{\"content\":7}]}", ""},
      {"{\"todos\":[{\"content\":\"a\",\"level\":99999999999}]}", ""},
  };
  // The seed string is streamed so a failing case shows its input.
  for (const auto& [seed, want] : cases) EXPECT_EQ(completedPlanTodosJSON(seed), want) << seed;
}

TEST(PlanTodos, CardsAreTwoEventPairs) {
  testsupport::RecordingSink sink;
  std::string seed = seedPlanTodos(sink, "1. Add loader\n   - parse TOML\n2. Wire it");
  completePlanTodos(sink, seed);
  auto events = sink.Events();
  ASSERT_EQ(events.size(), 4u);
  const std::vector<event::Kind> kinds = {event::Kind::kToolDispatch, event::Kind::kToolResult,
                                          event::Kind::kToolDispatch, event::Kind::kToolResult};
  const std::vector<std::string> args = {seed, seed, completedPlanTodosJSON(seed),
                                         completedPlanTodosJSON(seed)};
  const std::vector<std::string> outputs = {"", "task list seeded from the approved plan", "",
                                            "approved plan finished"};
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Kind, kinds[i]) << i;
    EXPECT_EQ(events[i].Tool.ID, "plan-seed") << i;
    EXPECT_EQ(events[i].Tool.Name, "todo_write") << i;
    EXPECT_TRUE(events[i].Tool.ReadOnly) << i;
    EXPECT_EQ(events[i].Tool.Args, args[i]) << i;
    EXPECT_EQ(events[i].Tool.Output, outputs[i]) << i;
    EXPECT_EQ(events[i].Text, "") << i;
    EXPECT_FALSE(events[i].Err) << i;
  }
}

// A reply with no list seeds nothing and returns "". Completing with an empty or malformed seed
// emits no card either, so the sink stays empty.
TEST(PlanTodos, NoListNoCards) {
  testsupport::RecordingSink sink;
  EXPECT_EQ(seedPlanTodos(sink, "I would rather not change anything."), "");
  completePlanTodos(sink, "");
  completePlanTodos(sink, "{broken");
  EXPECT_TRUE(sink.Events().empty());
}

}  // namespace
}  // namespace tarnwick::control
