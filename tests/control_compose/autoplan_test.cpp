/*
 * Checks how the program decides to enter plan mode on its own: autoPlanScore rates a request
 * heuristically, normalizeAutoPlan reduces the setting to on or off, and shouldAutoPlan combines
 * the setting, state, score and an optional classifier model. In the decision table, score 0 skips
 * the model and does not plan, and score 3 plans without a model call. Scores 1 and 2 ask the
 * classifier, whose answer wins. On a classifier failure the score decides, with 2 planning and 1
 * not, and a notice explains why. ScriptedClassifier backs the classifier with a provider that
 * returns one scripted call and records requests.
 */
#include "control/autoplan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "control/compose.h"
#include "support/scripted_provider.h"

namespace tarnwick::control {
namespace {

using testsupport::ScriptedCall;
using testsupport::ScriptedProvider;

// Texts whose scores the classifier cases below rely on.
const std::string kScore1 = "update src/Button.tsx";
const std::string kScore2 = "how should we implement retries across the backend";
const std::string kScore3 = "refactor the backend per the proposal";

TEST(AutoPlanScore, Table) {
  // 159 copies of a three-byte character (477 bytes) score 0 and 160 copies (480 bytes) score 1,
  // bracketing the length point.
  std::string long159;
  for (int i = 0; i < 159; ++i) long159 += "好";
  struct Case {
    std::string text;
    int want;
  };
  // Single cues score 1 here: three lines, a list item, 160 characters, two @ references or two
  // file names. Two lines, "-nothing", or one reference beside one file name stay at 0, and a
  // leading /plan or plan preamble scores 0 outright.
  std::vector<Case> cases = {
      {"what does the config loader do", 0},
      {kScore2, 2},
      {kScore1, 1},  // ".ts" and ".tsx" both count
      {kScore3, 3},
      {"", 0},
      {" \n\t ", 0},
      {"/plan implement it across the backend", 0},
      {PlanModePreamble() + "implement it across the backend", 0},
      {std::string(kPlanModePreamble) + " implement it across the backend", 0},
      {"Run the tests", 0},
      {"WHAT is this API", 0},
      {"a\nb\nc", 1},
      {"a\nb", 0},
      {"- one thing", 1},
      {"intro\n  12) step", 1},
      {"-nothing", 0},
      {long159, 0},
      {long159 + "好", 1},
      {"@a @b", 1},
      {"@a x.go", 0},
      {"a.json b", 0},
      {"a.json b.js", 1},
      {"重构前端", 2},
      {"解释一下这个函数", 0},
      {"解释如何实现", 1},
      {"see @a and @b:\n- implement the proposal\n- across the backend\n" + std::string(120, 'x'), 7},
  };
  for (const auto& c : cases) EXPECT_EQ(autoPlanScore(c.text), c.want) << c.text;
}

TEST(AutoPlanSetting, Normalized) {
  // Only "on" and "ask", ignoring case and surrounding whitespace, normalise to "on"; anything
  // else, "yes" included, is "off".
  std::vector<std::pair<std::string, std::string>> cases = {
      {" ASK ", "on"}, {"on", "on"},   {"On\t", "on"},    {"yes", "off"},
      {"", "off"},     {"off", "off"}, {"ask me", "off"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeAutoPlan(in), want) << in;
}

TEST(TaskWarrantsPlanner, Table) {
  // A question opener like "why is" or "show me" does not warrant planning, but "why not
  // implement" does; a slash command and preamble-prefixed text do not.
  std::vector<std::pair<std::string, bool>> cases = {
      {"why is the build slow", false},
      {"why not implement caching", true},
      {"", false},
      {"/compact", false},
      {std::string(kPlanModePreamble) + " do it", false},
      {"rename foo to bar", true},
      {"解释 这个", false},
      {"  Show me the diff ", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(TaskWarrantsPlanner(text), want) << text;
}

TEST(ExtractJSONObject, Table) {
  // Trimmed input runs from its first '{' to its last '}' when both appear in that order;
  // otherwise the trimmed input comes back as is, so "} then {" survives and "  {  " becomes "{".
  std::vector<std::pair<std::string, std::string>> cases = {
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"Sure!\n```json\n{\"needs_plan\":true,\"x\":{}}\n```\nDone.",
       "{\"needs_plan\":true,\"x\":{}}"},
      {" no braces ", "no braces"},
      {"} then {", "} then {"},
      {"  {  ", "{"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extractJSONObject(in), want) << in;
}

TEST(ClassifierAnswer, DecodeTable) {
  struct Case {
    std::string reply;
    std::string err;  // empty: success
    PlanVerdict want;
  };
  // Keys match regardless of case and the reason is trimmed; an absent or null needs_plan, or a
  // bare null, counts as missing, and wrong types report the JSON type and the field.
  std::vector<Case> cases = {
      {"{\"needs_plan\":true,\"reason\":\"  many files \"}", "", {true, "many files"}},
      {"{\"NEEDS_PLAN\":false}", "", {false, ""}},
      {"{\"reason\":\"x\"}", "decode classifier response: missing needs_plan", {}},
      {"{\"needs_plan\":null}", "decode classifier response: missing needs_plan", {}},
      {"null", "decode classifier response: missing needs_plan", {}},
      {"{\"needs_plan\":\"yes\"}",
       "decode classifier response: json: cannot unmarshal string into field \"needs_plan\" of "
       "type bool",
       {}},
      {"{\"needs_plan\":true,\"reason\":3}",
       "decode classifier response: json: cannot unmarshal number into field \"reason\" of type "
       "string",
       {}},
      {"[true]",
       "decode classifier response: json: cannot unmarshal array into an answer object",
       {}},
  };
  for (const auto& c : cases) {
    auto got = decodeClassifierAnswer(c.reply);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.reply << ": " << got.error().message();
      EXPECT_EQ(got->needsPlan, c.want.needsPlan) << c.reply;
      EXPECT_EQ(got->reason, c.want.reason) << c.reply;
    } else {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error().message(), c.err) << c.reply;
    }
  }
  auto broken = decodeClassifierAnswer("not json at all");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("decode classifier response: invalid JSON"))
      << broken.error().message();
}

/// A scripted classifier model answering every call with one reply.
struct ScriptedClassifier {
  // The lambda ignores the call index and the request, so every model call gets the same scripted
  // reply.
  explicit ScriptedClassifier(ScriptedCall call)
      : provider(std::make_shared<ScriptedProvider>(
            [call](int, const provider::Request&) { return call; })),
        classifier(NewProviderAutoPlanClassifier(provider)) {}
  std::shared_ptr<ScriptedProvider> provider;
  std::shared_ptr<AutoPlanClassifier> classifier;

  AutoPlanDecision decide(const std::string& raw,
                          std::chrono::nanoseconds limit = kAutoPlanClassifierLimit) {
    // The state reads setting on, not in plan mode and no goal being pursued, so only the score
    // and the classifier decide.
    return shouldAutoPlan(base::Context::Background(), {"on", false, false, classifier}, raw,
                          limit);
  }
};

TEST(AutoPlanClassifier, TheExactRequest) {
  ScriptedClassifier c(testsupport::TextAnswer("{\"needs_plan\":false,\"reason\":\"x\"}"));
  // kScore1 sits in the range that consults the classifier, so exactly one request is made and its
  // shape can be checked.
  AutoPlanDecision d = c.decide(kScore1);
  EXPECT_FALSE(d.plan);
  EXPECT_EQ(d.notice, "");
  auto reqs = c.provider->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const provider::Request& r = reqs[0];
  ASSERT_EQ(r.Messages.size(), 2u);
  EXPECT_EQ(r.Messages[0].Role, "system");
  ASSERT_NE(r.Messages[0].Content.Text(), nullptr);
  const std::string& system = *r.Messages[0].Content.Text();
  EXPECT_TRUE(system.starts_with(
      "You classify whether a coding-agent user request should first enter read-only planning "
      "mode.\nReturn ONLY JSON: {\"needs_plan\":true|false,\"reason\":\"short reason\"}.\n"))
      << system;
  // The system prompt is pinned at three newlines, after the two lines checked above.
  EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 3) << system;
  EXPECT_EQ(r.Messages[1].Role, "user");
  ASSERT_NE(r.Messages[1].Content.Text(), nullptr);
  // The user message carries the heuristic score ahead of the raw request.
  EXPECT_EQ(*r.Messages[1].Content.Text(), "heuristic_score=1\n\nUSER_REQUEST:\n" + kScore1);
  EXPECT_TRUE(r.Tools.empty());
  EXPECT_EQ(r.Temperature, 0);
  EXPECT_EQ(r.MaxTokens, 80);
}

TEST(AutoPlanClassifier, DecisionTable) {
  // Every failure notice starts with this prefix, followed by the underlying error text.
  const std::string fallback = "auto plan classifier failed; falling back to heuristic: ";
  ScriptedCall missing = testsupport::TextAnswer("{\"reason\":\"x\"}");
  ScriptedCall silent;
  // holdOpen keeps the stream open without sending anything, so only the time limit ends the call,
  // giving "context deadline exceeded".
  silent.holdOpen = true;
  ScriptedCall startErr;
  startErr.startErr = base::NewError("dial tcp: refused");
  ScriptedCall errChunk;
  // A partial answer followed by an error chunk: the stream error, not the half-decoded JSON,
  // becomes the notice.
  errChunk.chunks = {testsupport::TextChunk("{\"needs"),
                     testsupport::ErrorChunk(base::NewError("stream broke"))};
  struct Case {
    std::string name;
    ScriptedCall call;
    std::string text;
    bool plan;
    std::string notice;
    size_t calls;
  };
  std::vector<Case> cases = {
      {"score 3 plans unasked", testsupport::TextAnswer("{\"needs_plan\":false}"), kScore3, true,
       "", 0},
      {"score 0 asks nothing", testsupport::TextAnswer("{\"needs_plan\":true}"), "what is this",
       false, "", 0},
      {"prose and fence around the answer",
       testsupport::TextAnswer("Here you go:\n```json\n{\"needs_plan\":true,\"reason\":\"touches "
                               "several layers\"}\n```"),
       kScore1, true, "auto plan classifier: touches several layers", 1},
      {"yes without a reason", testsupport::TextAnswer("{\"needs_plan\":true}"), kScore1, true, "",
       1},
      {"no overrides score 2", testsupport::TextAnswer("{\"needs_plan\":false,\"reason\":\"r\"}"),
       kScore2, false, "", 1},
      {"missing needs_plan, score 1", missing, kScore1, false,
       fallback + "decode classifier response: missing needs_plan", 1},
      {"missing needs_plan, score 2", missing, kScore2, true,
       fallback + "decode classifier response: missing needs_plan", 1},
      {"silent past the limit", silent, kScore2, true, fallback + "context deadline exceeded", 1},
      {"start fails", startErr, kScore1, false, fallback + "dial tcp: refused", 1},
      {"error chunk", errChunk, kScore2, true, fallback + "stream broke", 1},
  };
  for (const auto& c : cases) {
    ScriptedClassifier sc(c.call);
    // Only the silent model is meant to reach the limit; the others get one no loaded
    // machine reaches.
    const auto limit = c.call.holdOpen ? std::chrono::milliseconds(50) : std::chrono::milliseconds(60000);
    AutoPlanDecision d = sc.decide(c.text, limit);
    EXPECT_EQ(d.plan, c.plan) << c.name;
    EXPECT_EQ(d.notice, c.notice) << c.name;
    // Scores 0 and 3 decide without touching the model, hence zero calls for those rows.
    EXPECT_EQ(sc.provider->CallCount(), c.calls) << c.name;
  }
}

TEST(AutoPlanClassifier, SkippedWhenOffInPlanModeOrPursuingAGoal) {
  ScriptedClassifier c(testsupport::TextAnswer("{\"needs_plan\":true,\"reason\":\"r\"}"));
  std::vector<AutoPlanState> states = {
      {"off", false, false, c.classifier},
      {"on", true, false, c.classifier},
      {"on", false, true, c.classifier},
  };
  for (const auto& s : states) {
    for (const std::string& text : {kScore1, kScore3}) {
      AutoPlanDecision d = shouldAutoPlan(base::Context::Background(), s, text);
      EXPECT_FALSE(d.plan) << text;
      EXPECT_EQ(d.notice, "") << text;
    }
  }
  // Neither plan mode, a pursued goal nor the off setting lets the classifier be called, even for
  // a score-3 request.
  EXPECT_EQ(c.provider->CallCount(), 0u);
}

TEST(AutoPlanClassifier, WithoutOneTheScoreDecides) {
  AutoPlanState s{"on", false, false, nullptr};
  // With no classifier the score alone decides: 1 does not plan, while 2 and 3 do.
  EXPECT_FALSE(shouldAutoPlan(base::Context::Background(), s, kScore1).plan);
  EXPECT_TRUE(shouldAutoPlan(base::Context::Background(), s, kScore2).plan);
  EXPECT_TRUE(shouldAutoPlan(base::Context::Background(), s, kScore3).plan);
}

TEST(AutoPlanClassifier, WithoutAProvider) {
  auto c = NewProviderAutoPlanClassifier(nullptr);
  auto v = c->NeedsPlan(base::Context::Background(), "x", 1);
  ASSERT_FALSE(v);
  // A null provider makes NeedsPlan fail; shouldAutoPlan treats that like any classifier failure
  // and falls back to score 2, which plans.
  EXPECT_EQ(v.error().message(), "auto plan classifier is not initialized");
  AutoPlanDecision d =
      shouldAutoPlan(base::Context::Background(), {"on", false, false, c}, kScore2);
  EXPECT_TRUE(d.plan);
  EXPECT_EQ(d.notice,
            "auto plan classifier failed; falling back to heuristic: auto plan classifier is not "
            "initialized");
}

}  // namespace
}  // namespace tarnwick::control
