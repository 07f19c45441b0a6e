/*
 * Tests the ask tool, which turns a JSON list of multiple-choice questions into event::AskQuestion
 * values, passes them to the Asker carried in the call context, and writes the answers back as one
 * text result. ScriptedAsker stands in for the user: it keeps the last batch of questions under a
 * mutex and replies with fixed answers or a fixed error. The tests check that bad arguments fail
 * before the asker is reached, and how questions are trimmed, numbered and reported. They also
 * check that nested keys match ignoring case, and what the tool returns with no asker or a failing
 * one.
 */
#include "agent/ask_tool.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agent/call_context.h"
#include "agent/interfaces.h"

namespace tarnwick::agent {
namespace {

class ScriptedAsker : public Asker {
 public:
  explicit ScriptedAsker(std::vector<event::AskAnswer> answers, base::Error err = {})
      : answers_(std::move(answers)), err_(std::move(err)) {}
  std::expected<std::vector<event::AskAnswer>, base::Error> Ask(
      const base::Context&, const std::vector<event::AskQuestion>& qs) override {
    std::lock_guard lock(mu_);
    // Each call replaces the stored batch, so asked() shows only the latest call; it is recorded
    // before the error check, so a failing asker's input stays visible too.
    asked_ = qs;
    // A set error wins over the scripted answers.
    if (err_) return base::Fail(err_);
    return answers_;
  }
  std::vector<event::AskQuestion> asked() {
    // The lock pairs with the one in Ask, so reading asked_ never overlaps a write to it.
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<event::AskAnswer> answers_;
  base::Error err_;
  std::vector<event::AskQuestion> asked_;
};

// Builds a context with call ID "call-1", no event sink and the given asker; passing nullptr gives
// a call context that has no asker, which the fallback test relies on.
base::Context withAsker(std::shared_ptr<Asker> a) {
  return withCallContext(base::Context::Background(), "call-1", nullptr, std::move(a));
}

// Every error names the 1-based question and option index. Whitespace-only text counts as missing,
// and labels are compared after trimming, so " Yes " duplicates "Yes". JSON type errors come back
// with the "invalid args: " prefix.
TEST(AskTool, ValidatesBeforeAskingAnything) {
  auto asker = std::make_shared<ScriptedAsker>(std::vector<event::AskAnswer>{});
  auto t = NewAskTool();
  struct {
    std::string args, want;
  } cases[] = {
      {R"({})", "at least one question is required"},
      {R"({"questions":[]})", "at least one question is required"},
      {R"({"questions":[{"question":"  ","options":[{"label":"a"},{"label":"b"}]}]})",
       "question 1: a question and at least two options are required"},
      {R"({"questions":[{"question":"ok","options":[{"label":"a"},{"label":"b"}]},
                        {"question":"q2","options":[{"label":"a"}]}]})",
       "question 2: a question and at least two options are required"},
      {R"({"questions":[{"question":"q","options":[{"label":"a"},{"label":" "}]}]})",
       "question 1 option 2: label is required"},
      {R"({"questions":[{"question":"q","options":[{"label":"Yes"},{"label":"No"},{"label":" Yes "}]}]})",
       "question 1 option 3: duplicate label \"Yes\" also used by option 1"},
      {R"({"questions":"many"})",
       "invalid args: json: cannot unmarshal string into field \"questions\" of type array"},
      {R"({"questions":[{"question":"q","options":[{"label":1},{"label":"b"}]}]})",
       "invalid args: json: cannot unmarshal number into field \"label\" of type string"},
  };
  // All cases share one asker, so the emptiness check after the loop covers every one of them.
  for (const auto& c : cases) {
    tool::Result r = t->Execute(withAsker(asker), c.args);
    EXPECT_EQ(r.Err.message(), c.want) << c.args;
  }
  // Only the prefix is checked here because the parser's exact wording for broken JSON is not
  // pinned.
  tool::Result notJson = t->Execute(withAsker(asker), "{oops");
  EXPECT_TRUE(notJson.Err.message().starts_with("invalid args: ")) << notJson.Err.message();
  // No case reached Ask, which shows validation runs before any question is put to the user.
  EXPECT_TRUE(asker->asked().empty());
  EXPECT_TRUE(t->ReadOnly());
  EXPECT_EQ(t->Name(), "ask");
}

TEST(AskTool, NumbersQuestionsAndFormatsAnswers) {
  // The script repeats q1, sends q9 for a question that does not exist, and gives q3 an empty
  // selection. The expected output shows the later q1 answer winning, q9 dropped, and an empty
  // selection reported as "(no answer)".
  auto asker = std::make_shared<ScriptedAsker>(std::vector<event::AskAnswer>{
      {"q1", {"stale"}}, {"q9", {"ignored"}}, {"q1", {"Postgres", "SQLite"}}, {"q3", {}}});
  std::string args = R"({"questions":[
    {"header":" DB ","question":" Which database? ","multiSelect":true,
     "options":[{"label":" Postgres ","description":" solid "},{"label":"SQLite"}]},
    {"header":"","question":"Name it?","options":[{"label":"a"},{"label":"b"}]},
    {"header":"Scope","question":"How far?","options":[{"label":"x"},{"label":"y"},{"label":"z"},{"label":"w"},{"label":"v"}]},
    {"header":"4","question":"four","options":[{"label":"a"},{"label":"b"}]},
    {"header":"5","question":"five","options":[{"label":"a"},{"label":"b"}]}]})";
  tool::Result r = NewAskTool()->Execute(withAsker(asker), args);
  ASSERT_FALSE(r.Err) << r.Err.message();
  // Each line is "- label: choices joined by comma". The label is the trimmed header, or the
  // prompt when the header is empty, as for question 2. Questions 4 and 5 got no answer at all and
  // print the same "(no answer)".
  EXPECT_EQ(r.Output,
            "The user answered:\n- DB: Postgres, SQLite\n- Name it?: (no answer)\n"
            "- Scope: (no answer)\n- 4: (no answer)\n- 5: (no answer)");
  auto asked = asker->asked();
  ASSERT_EQ(asked.size(), 5u);  // the schema's limits are advice, not enforced
  // IDs are assigned by position as q1, q2, and so on, not taken from the arguments.
  EXPECT_EQ(asked[0].ID, "q1");
  EXPECT_EQ(asked[4].ID, "q5");
  EXPECT_EQ(asked[0].Header, "DB");
  EXPECT_EQ(asked[0].Prompt, "Which database?");
  EXPECT_TRUE(asked[0].Multi);
  EXPECT_EQ(asked[0].Options[0].Label, "Postgres");
  EXPECT_EQ(asked[0].Options[0].Description, "solid");
  EXPECT_EQ(asked[2].Options.size(), 5u);
}

// Keys of the nested question and option objects match ignoring case, as the top-level
// keys do: a model writing "multiselect" or "Label" is understood, not told it gave none.
TEST(AskTool, NestedKeysMatchIgnoringCase) {
  auto asker = std::make_shared<ScriptedAsker>(std::vector<event::AskAnswer>{{"q1", {"b"}}});
  tool::Result r = NewAskTool()->Execute(
      withAsker(asker),
      R"({"Questions":[{"Header":"H","QUESTION":"Q?","multiselect":true,)"
      R"("Options":[{"Label":"a","DESCRIPTION":"d"},{"label":"b"}]}]})");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Output, "The user answered:\n- H: b");
  auto asked = asker->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Prompt, "Q?");
  EXPECT_TRUE(asked[0].Multi);
  ASSERT_EQ(asked[0].Options.size(), 2u);
  EXPECT_EQ(asked[0].Options[0].Label, "a");
  EXPECT_EQ(asked[0].Options[0].Description, "d");
}

TEST(AskTool, FallsBackWithoutAnAskerAndWrapsAskerFailures) {
  std::string args =
      R"({"questions":[{"header":"h","question":"q","options":[{"label":"a"},{"label":"b"}]}]})";
  auto t = NewAskTool();
  // A context with no call context at all and one whose asker is null both take the fallback path.
  for (const base::Context& ctx :
       {base::Context::Background(), withAsker(nullptr)}) {
    tool::Result r = t->Execute(ctx, args);
    // Missing an asker is not an error: the model gets a success result telling it to assume and
    // say so.
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Output,
              "No interactive user answered. This is a model-assumption fallback, not a user "
              "answer. Proceed with your best judgment, state the assumption you made, and prefer "
              "the safest reversible option when choices differ in risk.");
  }
  auto failing = std::make_shared<ScriptedAsker>(std::vector<event::AskAnswer>{},
                                                  base::ErrCanceled());
  tool::Result r = t->Execute(withAsker(failing), args);
  // Asker failures are prefixed "ask: " but keep their cancellation identity, so callers can still
  // test for it with base::Is.
  EXPECT_EQ(r.Err.message(), "ask: context canceled");
  EXPECT_TRUE(base::Is(r.Err, base::ErrorKind::kCanceled) || base::Is(r.Err, base::ErrCanceled()));
}

}  // namespace
}  // namespace tarnwick::agent
