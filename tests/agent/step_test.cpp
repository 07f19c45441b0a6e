// The model step: chunks to events, usage bookkeeping, finish-reason notices, retry
// notices from the provider's sender, reasoning hooks and the cache-diagnostics seam.
#include <gtest/gtest.h>

#include "agent/step.h"
#include "fixture.h"

namespace tarnwick::agent {
namespace {

using namespace testing_fakes;
using namespace testsupport;
using K = event::Kind;

// Test hooks that record the reasoning text and step number of each PostLLMCall and answer with a
// fixed replacement. Every other hook does nothing.
class ReasoningHooks : public ToolHooks {
 public:
  explicit ReasoningHooks(std::string replacement) : replacement_(std::move(replacement)) {}
  // Reports that a post-call hook exists, which is what makes the step pass its reasoning to
  // PostLLMCall in the tests below.
  bool HasPostLLMCall() override { return true; }
  std::string PostLLMCall(const base::Context&, std::string_view reasoning, int step) override {
    seen.emplace_back(std::string(reasoning), step);
    return replacement_;
  }
  void PostToolUse(const base::Context&, std::string_view, std::string_view, std::string_view) override {}
  std::string PreCompact(const base::Context&, std::string_view) override { return ""; }
  HookBlock PreToolUse(const base::Context&, std::string_view, std::string_view) override { return {}; }
  void SubagentStop(const base::Context&, std::string_view) override {}
  // Holds one pair per PostLLMCall, in call order: the reasoning as received and the step number.
  std::vector<std::pair<std::string, int>> seen;

 private:
  std::string replacement_;
};

// The two text deltas are forwarded unchanged, and the message event joins them ("Hel" + "lo" =
// "Hello"). UsageChunk(7, 3, ...) gives a total of 7 + 3 = 10. Its cache counts of 4 hit and 3
// miss appear on the usage event and in SessionCache. The pricing from the options rides on the
// usage event.
TEST(StepTest, TextDeltasUsageAndMessage) {
  Harness h({ScriptedCall{{TextChunk("Hel"), TextChunk("lo"), UsageChunk(7, 3, "stop", 4, 3), DoneChunk()}, {}, 0}},
            AgentOptions{.Pricing = std::make_shared<provider::Pricing>(provider::Pricing{1, 2, 3, "$"})});
  ASSERT_TRUE(h.Run());
  auto ev = h.sink->Events();
  ASSERT_EQ(h.sink->Kinds(), (std::vector<K>{K::kTurnStarted, K::kText, K::kText, K::kMessage, K::kUsage}));
  EXPECT_EQ(ev[1].Text, "Hel");
  EXPECT_EQ(ev[2].Text, "lo");
  EXPECT_EQ(ev[3].Text, "Hello");
  EXPECT_EQ(ev[3].Reasoning, "");
  EXPECT_EQ(ev[4].Usage->TotalTokens, 10);
  EXPECT_EQ(ev[4].Pricing->Currency, "$");
  EXPECT_EQ(ev[4].SessionHit, 4);
  EXPECT_EQ(ev[4].SessionMiss, 3);
  ASSERT_NE(ev[4].CacheDiagnostics, nullptr);
  EXPECT_FALSE(ev[4].CacheDiagnostics->PrefixChanged);  // the first call compares with itself
  EXPECT_EQ(ev[4].CacheDiagnostics->CacheHitTokens, 4);
  EXPECT_EQ(*h.Messages().back().Content.Text(), "Hello");
  EXPECT_EQ(h.agent->LastUsage()->TotalTokens, 10);
  EXPECT_EQ(h.agent->SessionCache(), (std::pair<int64_t, int64_t>{4, 3}));
}

// SessionCache sums over both calls: hits 2 + 10 = 12, misses 3 + 20 = 23. The second usage event
// carries the running hit total of 12. The first call sends its usage chunk before the text, which
// makes no difference.
TEST(StepTest, CacheCountersSumOverTheAgentsLife) {
  Harness h({ScriptedCall{{UsageChunk(5, 1, "stop", 2, 3), TextChunk("a"), DoneChunk()}, {}, 0},
             ScriptedCall{{TextChunk("b"), UsageChunk(5, 1, "stop", 10, 20), DoneChunk()}, {}, 0}});
  ASSERT_TRUE(h.Run());
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(h.agent->SessionCache(), (std::pair<int64_t, int64_t>{12, 23}));
  auto usage = h.sink->OfKind(K::kUsage);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[1].SessionHit, 12);
}

// Usage with zero prompt and output tokens sends no usage event. LastUsage still records it with
// finish reason "length", the cache counters still add 5 and 6, and the length finish still gives
// one warning notice.
TEST(StepTest, ZeroTotalGivesNoUsageEventButStillCountsAndWarns) {
  ScriptedCall call{{TextChunk("cut"), UsageChunk(0, 0, "length", 5, 6), DoneChunk()}, {}, 0};
  Harness h({call});
  ASSERT_TRUE(h.Run());
  EXPECT_TRUE(h.sink->OfKind(K::kUsage).empty());
  ASSERT_NE(h.agent->LastUsage(), nullptr);
  EXPECT_EQ(h.agent->LastUsage()->FinishReason, "length");
  EXPECT_EQ(h.agent->SessionCache(), (std::pair<int64_t, int64_t>{5, 6}));
  auto notices = h.sink->OfKind(K::kNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Text, "response truncated: hit max output tokens");
  EXPECT_EQ(notices[0].Level, event::Level::kWarning);
}

// Matching is exact and case-sensitive. "LENGTH" gets no notice, and neither do "stop" or an empty
// reason.
TEST(StepTest, FinishReasonNotices) {
  struct Case {
    std::string reason, notice;
  } cases[] = {
      {"length", "response truncated: hit max output tokens"},
      {"content_filter", "response blocked by content filter"},
      {"repetition_truncation", "response truncated: model repetition detected"},
      {"LENGTH", ""},
      {"stop", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(finishReasonMessage(c.reason), c.notice) << c.reason;
}

// Event order: the message comes first, then its usage, then the finish-reason notice.
TEST(StepTest, UsageNoticeAndMessageOrder) {
  ScriptedCall call{{TextChunk("x"), UsageChunk(1, 1, "content_filter"), DoneChunk()}, {}, 0};
  Harness h({call});
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(h.sink->Kinds(),
            (std::vector<K>{K::kTurnStarted, K::kText, K::kMessage, K::kUsage, K::kNotice}));
}

// Reasoning text accumulates across chunks ("a" + "b" = "ab"), but each later signature replaces
// the earlier one, so "sig2" is kept. The third chunk, empty in both fields, raises no reasoning
// event and leaves the signature as it was.
TEST(StepTest, LaterSignatureReplacesEarlierAndReasoningStreams) {
  ScriptedCall call{{ReasoningChunk("a", "sig1"), ReasoningChunk("b", "sig2"), ReasoningChunk("", ""),
                     TextChunk("answer"), DoneChunk()},
                    {},
                    0};
  Harness h({call});
  ASSERT_TRUE(h.Run());
  auto m = h.Messages().back();
  EXPECT_EQ(m.ReasoningContent, "ab");
  EXPECT_EQ(m.ReasoningSignature, "sig2");
  auto reasoning = h.sink->OfKind(K::kReasoning);
  ASSERT_EQ(reasoning.size(), 2u);  // an empty delta is not forwarded
  EXPECT_EQ(h.sink->OfKind(K::kMessage)[0].Reasoning, "ab");
}

// With a hook set, streamed reasoning deltas are held back. A single reasoning event carries the
// hook's replacement, which also appears on the message event. The stored message keeps the
// original "abc" when a signature arrived with it, and "X" otherwise. The hook always sees the
// full text and step 1.
TEST(StepTest, ReasoningHookRewritesWhatIsShownAndKept) {
  for (bool withSignature : {false, true}) {
    ScriptedCall call{{ReasoningChunk("abc", withSignature ? "sig" : ""), TextChunk("t"), DoneChunk()}, {}, 0};
    auto hooks = std::make_shared<ReasoningHooks>("X");
    Harness h({call}, AgentOptions{.Hooks = hooks});
    ASSERT_TRUE(h.Run());
    auto reasoning = h.sink->OfKind(K::kReasoning);
    ASSERT_EQ(reasoning.size(), 1u);  // no deltas, one rewritten block
    EXPECT_EQ(reasoning[0].Text, "X");
    EXPECT_EQ(h.sink->OfKind(K::kMessage)[0].Reasoning, "X");
    EXPECT_EQ(h.Messages().back().ReasoningContent, withSignature ? "abc" : "X");
    EXPECT_EQ(hooks->seen, (std::vector<std::pair<std::string, int>>{{"abc", 1}}));
  }
}

// An empty replacement suppresses every reasoning event and empties the stored reasoning. The
// first call yields no visible text, so the turn moves on to the second scripted call.
// Messages()[2] is the first assistant reply.
TEST(StepTest, ReasoningHookReturningNothingLeavesNothingToShow) {
  ScriptedCall call{{ReasoningChunk("abc"), DoneChunk()}, {}, 0};
  Harness h({call, TextAnswer("visible")}, AgentOptions{.Hooks = std::make_shared<ReasoningHooks>("")});
  ASSERT_TRUE(h.Run());
  EXPECT_TRUE(h.sink->OfKind(K::kReasoning).empty());
  // Neither text nor shown reasoning: no message event for the first answer.
  EXPECT_EQ(h.sink->OfKind(K::kMessage).size(), 1u);
  EXPECT_EQ(h.Messages()[2].ReasoningContent, "");
}

// The tool round is step 1, and the model call that follows its result is step 2.
TEST(StepTest, HookIsToldTheStepNumber) {
  auto hooks = std::make_shared<ReasoningHooks>("r");
  ScriptedCall first{{ReasoningChunk("one"), ToolStartChunk("c", "look"), ToolCallChunk("c", "look", "{}"), DoneChunk()}, {}, 0};
  ScriptedCall second{{ReasoningChunk("two"), TextChunk("done"), DoneChunk()}, {}, 0};
  Harness h({first, second}, AgentOptions{.Hooks = hooks});
  h.Add("look", true);
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(hooks->seen, (std::vector<std::pair<std::string, int>>{{"one", 1}, {"two", 2}}));
}

// Each tool-start chunk raises a partial dispatch with empty args. It is marked read-only only
// when the registry holds that tool as read-only; "nosuch" is not registered, so it reads false.
// Only c1, which completes, gets a full dispatch and enters the assistant message's tool calls.
TEST(StepTest, ToolCallStartAnnouncesAPartialDispatch) {
  ScriptedCall call{{ToolStartChunk("c1", "look"), ToolStartChunk("c2", "nosuch"),
                     ToolCallChunk("c1", "look", R"({"p":1})"), DoneChunk()},
                    {},
                    0};
  Harness h({call, TextAnswer("ok")});
  h.Add("look", true);
  ASSERT_TRUE(h.Run());
  auto dispatches = h.sink->OfKind(K::kToolDispatch);
  ASSERT_EQ(dispatches.size(), 3u);  // two partial, one full
  EXPECT_TRUE(dispatches[0].Tool.Partial);
  EXPECT_EQ(dispatches[0].Tool.ID, "c1");
  EXPECT_TRUE(dispatches[0].Tool.ReadOnly);
  EXPECT_EQ(dispatches[0].Tool.Args, "");
  EXPECT_FALSE(dispatches[1].Tool.ReadOnly);
  EXPECT_FALSE(dispatches[2].Tool.Partial);
  EXPECT_EQ(dispatches[2].Tool.Args, R"({"p":1})");
  auto assistant = h.Messages()[2];
  ASSERT_EQ(assistant.ToolCalls.size(), 1u);
  EXPECT_EQ(assistant.ToolCalls[0], Call("c1", "look", R"({"p":1})"));
  EXPECT_EQ(*assistant.Content.Text(), "");  // appended even when empty
}

// Two retries reported by the sender become retry events numbered 1 and 2, each with a maximum of
// 10. Both come before the first text event.
TEST(StepTest, RetriesOfTheSenderBecomeRetryEventsBeforeTheAnswer) {
  ScriptedCall call = TextAnswer("hi");
  call.retries = 2;
  Harness h({call});
  ASSERT_TRUE(h.Run());
  auto ev = h.sink->Events();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[1].Kind, K::kRetry);
  EXPECT_EQ(ev[1].RetryAttempt, 1);
  EXPECT_EQ(ev[1].RetryMax, 10);
  EXPECT_EQ(ev[2].Kind, K::kRetry);
  EXPECT_EQ(ev[2].RetryAttempt, 2);
  EXPECT_EQ(ev[3].Kind, K::kText);
}

// Records how the loop drives the prefix tracker.
class RecordingTracker : public PrefixTracker {
 public:
  // Records each capture as "prompt|tool count|version", so a whole sequence of calls can be
  // compared at once.
  void Capture(std::string_view systemPrompt, const std::vector<provider::ToolSchema>& tools,
               int64_t version) override {
    captures.push_back(std::string(systemPrompt) + "|" + std::to_string(tools.size()) + "|" +
                       std::to_string(version));
  }
  // Counts completions and echoes the usage's cache-hit tokens, or -1 without usage, so the test
  // can see which usage reached it.
  std::shared_ptr<const event::CacheDiagnostics> Complete(const provider::Usage* usage) override {
    ++completes;
    auto d = std::make_shared<event::CacheDiagnostics>();
    d->CacheHitTokens = usage ? usage->CacheHitTokens : -1;
    return d;
  }
  std::vector<std::string> captures;
  int completes = 0;
};

// The three system messages, one of them empty, yield the prompt "a\n\nb"; one registered tool and
// one IncrementRewrite give "|1|1". Both calls are captured, including the interrupted one, but
// only the finished call completes. Its diagnostics (hit 2) ride on the single usage event.
TEST(StepTest, PrefixTrackerSeesEveryCallAndCompletesOnlyFinishedOnes) {
  auto session = std::make_shared<Session>(std::vector<provider::Message>{
      {"system", "a"}, {"system", ""}, {"system", "b"}});
  ScriptedCall broken{{TextChunk("x"), InterruptedChunk()}, {}, 0};
  Harness h({broken, ScriptedCall{{TextChunk("ok"), UsageChunk(3, 1, "stop", 2, 1), DoneChunk()}, {}, 0}});
  h.agent->SetSession(session);
  h.Add("look", true);
  auto tracker = std::make_shared<RecordingTracker>();
  AgentTestPeer::SetPrefixTracker(*h.agent, tracker);
  session->IncrementRewrite();
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(tracker->captures, (std::vector<std::string>{"a\n\nb|1|1", "a\n\nb|1|1"}));
  EXPECT_EQ(tracker->completes, 1);
  auto usage = h.sink->OfKind(K::kUsage);
  ASSERT_EQ(usage.size(), 1u);
  ASSERT_NE(usage[0].CacheDiagnostics, nullptr);
  EXPECT_EQ(usage[0].CacheDiagnostics->CacheHitTokens, 2);
}

// The opening depends on whether a tool call was streaming. When the partial text is only
// whitespace, the text ends by asking for the next useful response.
TEST(StepTest, StreamRecoveryTexts) {
  EXPECT_TRUE(streamRecoveryMessage(true, "text").starts_with(
      "The previous assistant response was interrupted while a tool call was streaming."));
  EXPECT_TRUE(streamRecoveryMessage(false, "text").starts_with(
      "The previous assistant response was interrupted during streaming. Continue"));
  EXPECT_TRUE(streamRecoveryMessage(false, " \t\n").ends_with("provide the next useful response."));
}

}  // namespace
}  // namespace tarnwick::agent
