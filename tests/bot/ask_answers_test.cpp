/*
 * Tests how a reply typed in chat becomes answers to ask questions. Option numbers turn into
 * labels, comma lists are split only for multi-select questions, and several questions are
 * answered with id=value or number=value pairs separated by semicolons. Every question built here
 * offers options A, B and C.
 */
#include "bot/ask_answers.h"

#include <gtest/gtest.h>

namespace tarnwick::bot {
namespace {

using Strings = std::vector<std::string>;

// Three options, so only 1 to 3 map to labels.
event::AskQuestion question(std::string id, bool multi) {
  return {.ID = std::move(id), .Header = "", .Prompt = "?", .Options = {{"A", ""}, {"B", ""}, {"C", ""}},
          .Multi = multi};
}

TEST(NormalizeAskSelectionTest, NumbersBecomeLabels) {
  struct Case {
    const char* text;
    bool multi;
    Strings want;
  };
  // A number outside 1 to 3, any sign but a single +, or a value too large to parse is kept as
  // text. Comma lists split only for multi questions, dropping empty parts and keeping non-numbers
  // as text, and spaces do not split.
  const Case cases[] = {
      {"2", false, {"B"}},
      {"C", false, {"C"}},
      {"4", false, {"4"}},
      {"0", false, {"0"}},
      {"-1", false, {"-1"}},
      {"+2", false, {"B"}},
      {"+-2", false, {"+-2"}},
      {"99999999999999999999", false, {"99999999999999999999"}},
      {" 3 ", false, {"C"}},
      {"1, 3", true, {"A", "C"}},
      {"1, 3", false, {"1, 3"}},
      {"1,,  ,x", true, {"A", "x"}},
      {"2 3", true, {"2 3"}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeAskSelection(c.text, question("q", c.multi)), c.want) << '"' << c.text << '"';
  }
}

TEST(ParseAskAnswersTest, Table) {
  using Qs = std::vector<event::AskQuestion>;
  struct Case {
    const char* name;
    Qs questions;
    const char* text;
    std::vector<event::AskAnswer> want;
  };
  const Qs one = {question("q1", false)};
  const Qs oneMulti = {question("q1", true)};
  const Qs two = {question("q1", false), question("q2", false)};
  // With no questions, the trimmed text is one answer with an empty id. Otherwise each question
  // gets an answer in question order, empty when unanswered, and several questions with no = in
  // the reply select nothing.
  const Case cases[] = {
      {"no questions", {}, "  whole text \n", {{"", {"whole text"}}}},
      {"single by number", one, "2", {{"q1", {"B"}}}},
      {"single by label", one, "C", {{"q1", {"C"}}}},
      {"single out of range", one, "4", {{"q1", {"4"}}}},
      {"multi list", oneMulti, "1, 3", {{"q1", {"A", "C"}}}},
      {"single list stays text", one, "1, 3", {{"q1", {"1, 3"}}}},
      {"pairs by id", two, "q1=1;q2=other text", {{"q1", {"A"}}, {"q2", {"other text"}}}},
      {"pairs by number", two, "1=2;2=1", {{"q1", {"B"}}, {"q2", {"A"}}}},
      {"pairs trimmed", two, " q2 = 3 ; q1= x ", {{"q1", {"x"}}, {"q2", {"C"}}}},
      {"later pair wins", two, "q1=1;q1=2", {{"q1", {"B"}}, {"q2", {}}}},
      {"part without = ignored", two, "q1=1;junk;q9=2", {{"q1", {"A"}}, {"q2", {}}}},
      {"value may hold =", two, "q1=a=b", {{"q1", {"a=b"}}, {"q2", {}}}},
      {"several questions without =", two, "2", {{"q1", {}}, {"q2", {}}}},
      {"one question, unknown name", one, "a=b", {{"q1", {}}}},
  };
  for (const auto& c : cases) {
    auto got = parseAskAnswers(c.questions, c.text);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].QuestionID, c.want[i].QuestionID) << c.name;
      EXPECT_EQ(got[i].Selected, c.want[i].Selected) << c.name;
    }
  }
}

TEST(ParseAskAnswersTest, LaterQuestionWinsAClashingName) {
  // The second question's id "1" clashes with the first question's number.
  std::vector<event::AskQuestion> qs = {question("x", false), question("1", false)};
  // "1" matches both the second question's id and the first question's number. The later question
  // takes it, so B goes to question "1" and x stays empty.
  auto got = parseAskAnswers(qs, "1=2");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Selected, Strings{});
  EXPECT_EQ(got[1].Selected, Strings{"B"});
}

}  // namespace
}  // namespace tarnwick::bot
