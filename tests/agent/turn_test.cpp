// The turn loop: how a turn ends (answer, step limit, blank answers, readiness, errors),
// continuation of an interrupted stream, the executor nudge, steer messages, and the
// points where compaction and the readiness audit plug in.
#include <gtest/gtest.h>

#include "agent/step.h"
#include "fixture.h"

namespace tarnwick::agent {
namespace {

using namespace testing_fakes;
using testsupport::ScriptedCall;
using testsupport::TextAnswer;
using testsupport::ToolAnswer;
using K = event::Kind;

// The user message the loop adds after a blank answer, checked word for word below.
constexpr std::string_view kBlankRetryText =
    "The previous assistant response finished without any visible answer text. Continue the "
    "same task now and provide a concise visible answer to the user. Do not send reasoning "
    "only.";

// An answer with reasoning "hmm" and usage of 10 + 5 = 15 tokens, but with neither visible text
// nor a tool call.
ScriptedCall Blank() {
  return ScriptedCall{{testsupport::ReasoningChunk("hmm"), testsupport::UsageChunk(10, 5),
                       testsupport::DoneChunk()},
                      {},
                      0};
}

// Collects the text of each user message in conversation order.
std::vector<std::string> UserTexts(const Harness& h) {
  std::vector<std::string> out;
  for (const auto& m : h.Messages()) {
    if (m.Role == provider::kRoleUser) out.push_back(provider::ContentString(m.Content));
  }
  return out;
}

// Only the system and user messages existed when the request was built, so it carried two
// messages.
TEST(TurnTest, VisibleAnswerOnFirstStepEndsTheTurn) {
  Harness h({TextAnswer("Done.")});
  ASSERT_TRUE(h.Run());
  auto msgs = h.Messages();
  ASSERT_EQ(msgs.size(), 3u);  // system, user, assistant
  EXPECT_EQ(msgs[1].Role, "user");
  EXPECT_EQ(*msgs[1].Content.Text(), "do it");
  EXPECT_EQ(msgs[2].Role, "assistant");
  EXPECT_EQ(*msgs[2].Content.Text(), "Done.");
  EXPECT_EQ(h.sink->Kinds(), (std::vector<K>{K::kTurnStarted, K::kText, K::kMessage, K::kUsage}));
  EXPECT_TRUE(h.sink->Audits().empty());
  // The request carried the whole conversation so far and the registry's sorted schemas.
  auto reqs = h.prov->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Messages.size(), 2u);
}

// Multi-part input, here a text part and an image part, is stored as the user message exactly as
// given.
TEST(TurnTest, ContentPartsInputIsStoredUnchanged) {
  Harness h({TextAnswer("seen")});
  std::vector<provider::ContentPart> parts = {
      {"text", "look", std::nullopt},
      {"image_url", "", provider::ImageURL{"data:image/png;base64,AAA", ""}}};
  ASSERT_TRUE(h.Run(Input(parts)));
  EXPECT_EQ(h.Messages()[1].Content, Input(parts));
}

// Schemas are sorted by name whatever the registration order. The temperature passes through, and
// MaxTokens stays 0 when unset.
TEST(TurnTest, RequestsCarrySchemasSortedByName) {
  Harness h({TextAnswer("ok")}, AgentOptions{.Temperature = 0.3});
  h.Add("zeta", true);
  h.Add("alpha", true);
  ASSERT_TRUE(h.Run());
  auto req = h.prov->Requests().at(0);
  ASSERT_EQ(req.Tools.size(), 2u);
  EXPECT_EQ(req.Tools[0].Name, "alpha");
  EXPECT_EQ(req.Tools[1].Name, "zeta");
  EXPECT_DOUBLE_EQ(req.Temperature, 0.3);
  EXPECT_EQ(req.MaxTokens, 0);
}

// With MaxSteps 1 the model is called once. The round's tool result is stored, and then the turn
// pauses with an error naming the default key. The four messages are: system, user, assistant tool
// call, tool result.
TEST(TurnTest, StepLimitPausesWithExactText) {
  auto always = [](int i, const provider::Request&) {
    return ToolAnswer({Call("c" + std::to_string(i), "look")});
  };
  Harness h(always, AgentOptions{.MaxSteps = 1});
  h.Add("look", true);
  auto st = h.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "paused after 1 tool-call rounds (agent.max_steps) — the work so far is saved; send "
            "another message to continue, or set agent.max_steps higher or to 0 for no limit");
  EXPECT_EQ(h.prov->CallCount(), 1u);
  auto msgs = h.Messages();
  ASSERT_EQ(msgs.size(), 4u);  // the tool result of the first round was kept
  EXPECT_EQ(msgs[3].Role, "tool");
  EXPECT_EQ(msgs[3].ToolCallID, "c0");
  EXPECT_EQ(msgs[3].Name, "look");
}

// A custom key appears in both places in the text. MaxSteps 2 allows exactly two model calls.
TEST(TurnTest, StepLimitNamesTheConfiguredKey) {
  auto always = [](int, const provider::Request&) { return ToolAnswer({Call("c", "look")}); };
  Harness h(always, AgentOptions{.MaxSteps = 2, .MaxStepsKey = "task.steps"});
  h.Add("look", true);
  auto st = h.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "paused after 2 tool-call rounds (task.steps) — the work so far is saved; send "
            "another message to continue, or set task.steps higher or to 0 for no limit");
  EXPECT_EQ(h.prov->CallCount(), 2u);
}

// 0 and -1 both mean no limit: five tool rounds run, and the sixth call answers.
TEST(TurnTest, NoStepLimitWhenZeroOrNegative) {
  for (int64_t limit : {0, -1}) {
    auto script = [](int i, const provider::Request&) {
      return i < 5 ? ToolAnswer({Call("c", "look")}) : TextAnswer("done");
    };
    Harness h(script, AgentOptions{.MaxSteps = limit});
    h.Add("look", true);
    EXPECT_TRUE(h.Run()) << limit;
    EXPECT_EQ(h.prov->CallCount(), 6u);
  }
}

// The first two blanks each add a notice and the retry text. The third blank ends the turn, and
// the fourth scripted answer is never asked for. Messages: system and user, 3 blank answers and 2
// retry texts, 7 in all. "hmm" gives reasoning=3 chars.
TEST(TurnTest, ThreeBlankAnswersEndTheTurn) {
  Harness h({Blank(), Blank(), Blank(), TextAnswer("never")});
  auto st = h.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "model finished without a visible final answer 3 times");
  EXPECT_EQ(h.prov->CallCount(), 3u);
  std::string notice =
      "empty final answer blocked: scripted returned no visible answer text (finish=stop, "
      "reasoning=3 chars); retrying";
  EXPECT_EQ(h.sink->Notices(), (std::vector<std::string>{notice, notice}));
  auto users = UserTexts(h);
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[1], kBlankRetryText);
  EXPECT_EQ(users[2], kBlankRetryText);
  // Every blank answer stays in the conversation.
  EXPECT_EQ(h.Messages().size(), 2u + 3u + 2u);
}

// The tool round resets the blank count, so the two blanks after it stay below three and the last
// answer ends the turn after 5 calls.
TEST(TurnTest, ToolAnswerResetsTheBlankCount) {
  Harness h({Blank(), ToolAnswer({Call("c", "look")}), Blank(), Blank(), TextAnswer("there")});
  h.Add("look", true);
  EXPECT_TRUE(h.Run());
  EXPECT_EQ(h.prov->CallCount(), 5u);
}

// With no usage, or usage without a finish reason, the notice reads finish=unknown. The reasoning
// length passes through as given.
TEST(TurnTest, EmptyFinalNoticeWithoutUsageSaysUnknown) {
  EXPECT_EQ(emptyFinalNotice("p", nullptr, 0),
            "empty final answer blocked: p returned no visible answer text (finish=unknown, "
            "reasoning=0 chars); retrying");
  provider::Usage u;
  EXPECT_EQ(emptyFinalNotice("p", &u, 7),
            "empty final answer blocked: p returned no visible answer text (finish=unknown, "
            "reasoning=7 chars); retrying");
}

// The partial "Hel" is kept as an assistant message without tool calls, followed by the recovery
// user message and then the continuation. That makes 5 messages. The single retry event has
// attempt 1 of max 1.
TEST(TurnTest, InterruptedStreamIsContinuedOnce) {
  ScriptedCall broken{{testsupport::TextChunk("Hel"), testsupport::InterruptedChunk()}, {}, 0};
  Harness h({broken, TextAnswer("lo")}, AgentOptions{.MaxSteps = 1});
  ASSERT_TRUE(h.Run());  // the continuation is not a step: MaxSteps 1 still allows it
  auto msgs = h.Messages();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[2].Role, "assistant");
  EXPECT_EQ(*msgs[2].Content.Text(), "Hel");
  EXPECT_TRUE(msgs[2].ToolCalls.empty());
  EXPECT_EQ(msgs[3].Role, "user");
  EXPECT_EQ(*msgs[3].Content.Text(),
            "The previous assistant response was interrupted during streaming. Continue the "
            "same task from immediately after the partial assistant message above. Do not "
            "repeat text that is already visible.");
  EXPECT_EQ(*msgs[4].Content.Text(), "lo");
  auto retries = h.sink->OfKind(K::kRetry);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].RetryAttempt, 1);
  EXPECT_EQ(retries[0].RetryMax, 1);
  // The broken answer sent no message or usage event.
  EXPECT_EQ(h.sink->OfKind(K::kMessage).size(), 1u);
}

// A second interruption right after a continuation returns the stream error unchanged, after one
// retry event and two calls.
TEST(TurnTest, SecondInterruptionInARowEndsTheTurn) {
  ScriptedCall broken{{testsupport::TextChunk("Hel"), testsupport::InterruptedChunk()}, {}, 0};
  Harness h({broken, broken, TextAnswer("never")});
  auto st = h.Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(provider::IsStreamInterrupted(st.error()));
  EXPECT_EQ(st.error().message(), "connection reset by peer");
  EXPECT_EQ(h.prov->CallCount(), 2u);
  EXPECT_EQ(h.sink->OfKind(K::kRetry).size(), 1u);
}

// The completed tool round between the two interruptions lets each one be continued, giving two
// retry events.
TEST(TurnTest, InterruptionsSeparatedByACompletedAnswerAreEachContinued) {
  ScriptedCall broken{{testsupport::TextChunk("x"), testsupport::InterruptedChunk()}, {}, 0};
  Harness h({broken, ToolAnswer({Call("c", "look")}), broken, TextAnswer("done")});
  h.Add("look", true);
  EXPECT_TRUE(h.Run());
  EXPECT_EQ(h.sink->OfKind(K::kRetry).size(), 2u);
}

// In the first case, text before a tool start leaves one partial assistant message without the
// call, plus the tool-call recovery text. In the second case, only reasoning and whitespace
// arrived, so no partial message is stored and the "before visible answer text" variant follows.
TEST(TurnTest, RecoveryTextDependsOnWhatHadArrived) {
  struct Case {
    std::vector<provider::Chunk> before;
    size_t partialMessages;
    std::string recovery;
  } cases[] = {
      {{testsupport::TextChunk("I will "), testsupport::ToolStartChunk("c1", "look")},
       1,
       "The previous assistant response was interrupted while a tool call was streaming. "
       "Continue the same task now. If a tool is still needed, issue a fresh complete tool call "
       "from scratch; do not rely on any partial tool-call arguments from the interrupted "
       "stream."},
      {{testsupport::ReasoningChunk("thinking"), testsupport::TextChunk("  \n")},
       0,
       "The previous assistant response was interrupted during streaming before visible answer "
       "text was completed. Continue the same task now and provide the next useful response."},
  };
  for (auto& c : cases) {
    auto chunks = c.before;
    chunks.push_back(testsupport::InterruptedChunk());
    Harness h({ScriptedCall{chunks, {}, 0}, TextAnswer("ok")});
    h.Add("look", true);
    ASSERT_TRUE(h.Run());
    auto msgs = h.Messages();
    ASSERT_EQ(msgs.size(), 2u + c.partialMessages + 2u);
    if (c.partialMessages) {
      EXPECT_EQ(msgs[2].Role, "assistant");
      EXPECT_TRUE(msgs[2].ToolCalls.empty());  // the partial call is dropped
    }
    EXPECT_EQ(*msgs[2 + c.partialMessages].Content.Text(), c.recovery);
  }
}

// Three failures are tried: a start error, an error chunk mid-stream, and eleven sender retries
// that end in the sender's 503. Each returns its error message unchanged.
TEST(TurnTest, ProviderFailuresEndTheTurnUnchanged) {
  base::Error refused = base::MakeError<provider::APIError>("scripted", 400, "bad request");
  ScriptedCall badChunk{{testsupport::TextChunk("x"), testsupport::ErrorChunk(base::NewError("decode: bad"))}, {}, 0};
  struct Case {
    ScriptedCall call;
    std::string msg;
  } cases[] = {
      {ScriptedCall{{}, refused, 0}, "scripted: status 400: bad request"},
      {badChunk, "decode: bad"},
      {ScriptedCall{{}, {}, 11}, "scripted: status 503: busy"},
  };
  for (auto& c : cases) {
    Harness h({c.call});
    auto st = h.Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.msg);
    // The user message stays; nothing of the failed answer was appended.
    EXPECT_EQ(h.Messages().size(), 2u);
  }
}

// The tool cancels the context and returns its error. The tool result records "error: context
// canceled", and the turn ends canceled without reaching the second answer.
TEST(TurnTest, CancelledTurnEndsWithTheModelCallsError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Harness h({ToolAnswer({Call("c", "stop")}), TextAnswer("never")});
  h.Add("stop", false, [cancel = cancel](const base::Context& c, std::string_view) {
    cancel();
    return tool::Result{"", c.Err()};
  });
  auto st = h.agent->Run(ctx, Input("go"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kCanceled));
  EXPECT_EQ(h.ToolResults(), (std::vector<std::string>{"error: context canceled\n"}));
}

// The guard is set, the input carries the handoff phrase, and the first answer uses no tools. That
// gives one notice and one nudge user message, and the second answer ends the turn. Four newlines
// mean three paragraphs separated by blank lines.
TEST(TurnTest, ExecutorNudgeInAHandoffTurn) {
  Harness h({TextAnswer("I am the planner"), TextAnswer("ok, done")});
  h.agent->SetExecutorHandoffGuard(true);
  ASSERT_TRUE(h.Run(Input("# tarnwick executor handoff\nOriginal task:\nfix it")));
  EXPECT_EQ(h.prov->CallCount(), 2u);
  EXPECT_EQ(h.sink->Notices(),
            (std::vector<std::string>{
                "executor answered without taking any action; nudging it to use its tools"}));
  auto users = UserTexts(h);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_TRUE(users[1].starts_with("You are already in the executor phase."));
  EXPECT_EQ(std::count(users[1].begin(), users[1].end(), '\n'), 4);  // three paragraphs
}

// Each block drops one condition for the nudge: tools were used, the guard is unset, or the input
// lacks the handoff phrase. In each case no extra model call is made.
TEST(TurnTest, NoNudgeWhenToolsWereUsedOrNoGuardOrNoHandoff) {
  {
    Harness h({ToolAnswer({Call("c", "look")}), TextAnswer("done")});
    h.Add("look", true);
    h.agent->SetExecutorHandoffGuard(true);
    ASSERT_TRUE(h.Run(Input("tarnwick executor handoff")));
    EXPECT_EQ(h.prov->CallCount(), 2u);
  }
  {
    Harness h({TextAnswer("done")});
    ASSERT_TRUE(h.Run(Input("tarnwick executor handoff")));  // guard not set
    EXPECT_EQ(h.prov->CallCount(), 1u);
  }
  {
    Harness h({TextAnswer("done")});
    h.agent->SetExecutorHandoffGuard(true);
    ASSERT_TRUE(h.Run(Input("an ordinary task")));
    EXPECT_EQ(h.prov->CallCount(), 1u);
  }
}

// A steer queued during the first model call keeps the loop going after a text answer. It raises a
// steer event and is stored as a wrapped user message, which is the last message of the second
// request.
TEST(TurnTest, SteerTakenByTheNextIteration) {
  Harness* hp = nullptr;
  auto script = [&hp](int i, const provider::Request&) {
    // While the model writes its first answer, the user queues a steer message.
    if (i == 0) hp->agent->Steer("use tabs");
    return i == 0 ? TextAnswer("done with spaces") : TextAnswer("done with tabs");
  };
  Harness h(script);
  hp = &h;
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(h.prov->CallCount(), 2u);
  auto steers = h.sink->OfKind(K::kSteer);
  ASSERT_EQ(steers.size(), 1u);
  EXPECT_EQ(steers[0].Text, "use tabs");
  auto users = UserTexts(h);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1],
            "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only "
            "as additional guidance for the current task after completing the current step.]\n"
            "use tabs");
  // The steer message went into the second request.
  EXPECT_EQ(provider::ContentString(h.prov->Requests()[1].Messages.back().Content), users[1]);
  EXPECT_FALSE(h.agent->SteerConsumed());  // cleared on the way out
}

// Call 0 queues two steers and then fails to start, so the first turn fails. Call 1 answers in the
// next turn. The next turn shows no steer event, and the only user texts are the two "do it"
// inputs, so the queue was emptied when the turn failed.
TEST(TurnTest, SteerQueueIsClearedWhenTheTurnFails) {
  Harness* hp = nullptr;
  auto script = [&hp](int i, const provider::Request&) {
    if (i == 1) return TextAnswer("fine");
    hp->agent->Steer("one");
    hp->agent->Steer("two");
    ScriptedCall c;
    c.startErr = base::NewError("down");
    return c;
  };
  Harness h(script);
  hp = &h;
  EXPECT_FALSE(h.Run());
  ASSERT_TRUE(h.Run());
  // The next turn saw none of the steer messages queued before the failure.
  EXPECT_TRUE(h.sink->OfKind(K::kSteer).empty());
  EXPECT_EQ(UserTexts(h), (std::vector<std::string>{"do it", "do it"}));
}

// Readiness verdicts come from the audit piece; the loop decides what they do.
TEST(TurnTest, ReadinessFailuresReAskThenEndOnTheThird) {
  // Every verdict fails. The first two answers give blocked audits, each with a notice and a
  // re-ask user message. The third gives an errored audit, and the turn ends with the verdict's
  // text.
  Harness h({TextAnswer("a"), TextAnswer("b"), TextAnswer("c"), TextAnswer("never")});
  AgentTestPeer::SetReadiness(*h.agent, [] {
    return ReadinessVerdict{true, "run \"make test\" from AGENTS.md:12 after the latest write", 1, 0};
  });
  auto st = h.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "final-answer readiness failed 3 times: run \"make test\" from AGENTS.md:12 after "
            "the latest write");
  auto audits = h.sink->Audits();
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].Result, "blocked");
  EXPECT_EQ(audits[1].Result, "blocked");
  EXPECT_EQ(audits[2].Result, "errored");
  EXPECT_EQ(audits[2].MissingProjectChecks, 1);
  EXPECT_EQ(audits[2].CommandMismatchMissing, 1);
  auto users = UserTexts(h);
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[1],
            "Host final-answer readiness check failed. Before giving a final answer, address the "
            "missing host-observable receipts: run \"make test\" from AGENTS.md:12 after the "
            "latest write. Run the required tool calls, then answer when readiness is "
            "satisfied.");
  EXPECT_EQ(h.sink->Notices()[0],
            "final-answer readiness blocked: run \"make test\" from AGENTS.md:12 after the "
            "latest write");
}

TEST(TurnTest, ReadinessRecoveryIsRecordedAndBlankFailuresCountAsReadiness) {
  // A blank answer with a failing verdict is a readiness failure, not a blank answer.
  Harness h({Blank(), Blank(), TextAnswer("now ready")});
  int calls = 0;
  AgentTestPeer::SetReadiness(*h.agent, [&calls] {
    ++calls;
    return calls <= 2 ? ReadinessVerdict{true, "todo", 0, 1} : ReadinessVerdict{true, "", 0, 0};
  });
  ASSERT_TRUE(h.Run());
  auto audits = h.sink->Audits();
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[2].Result, "allowed");
  EXPECT_TRUE(audits[2].Recovered);
  EXPECT_EQ(h.sink->Notices().size(), 2u);
  for (auto& n : h.sink->Notices()) EXPECT_EQ(n, "final-answer readiness blocked: todo");
}

// A default-constructed verdict does not apply, so no audit is recorded.
TEST(TurnTest, VerdictThatDoesNotApplyRecordsNoAudit) {
  Harness h({TextAnswer("fine")});
  AgentTestPeer::SetReadiness(*h.agent, [] { return ReadinessVerdict{}; });
  ASSERT_TRUE(h.Run());
  EXPECT_TRUE(h.sink->Audits().empty());
}

// The compaction hook runs after the tool round and after the blank re-ask, both reporting 15
// total tokens. It does not run after the final answer.
TEST(TurnTest, CompactionIsOfferedAfterEveryReAskButNotAfterTheFinalAnswer) {
  Harness h({ToolAnswer({Call("c", "look")}), Blank(), TextAnswer("done")});
  h.Add("look", true);
  std::vector<int64_t> seen;
  AgentTestPeer::SetMaybeCompact(
      *h.agent, [&seen](const base::Context&, const std::shared_ptr<const provider::Usage>& u) {
        seen.push_back(u ? u->TotalTokens : -1);
      });
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(seen, (std::vector<int64_t>{15, 15}));
}

// With no scripted calls and nothing to fold, CompactNow succeeds and emits no event.
TEST(TurnTest, CompactNowWithNothingToFoldDoesNothing) {
  Harness h(std::vector<ScriptedCall>{});
  auto st = h.agent->CompactNow(base::Context::Background(), "");
  ASSERT_TRUE(st);
  EXPECT_TRUE(h.sink->Events().empty());
}

// An empty or all-blank key falls back to "agent.max_steps", while a non-blank key is kept
// untrimmed. Default ratios are 0.5, 0.8 and 0.9, with recent keep 2. A ratio of -1 keeps the
// default 0.8, and 1.5 is kept as given. An agent with a ledger is built even from null provider,
// tools, session and sink.
TEST(TurnTest, NewAppliesDefaults) {
  struct Case {
    AgentOptions opts;
    std::string key;
    std::tuple<double, double, double, int64_t> ratios;
  } cases[] = {
      {{}, "agent.max_steps", {0.5, 0.8, 0.9, 2}},
      {{.MaxStepsKey = "   "}, "agent.max_steps", {0.5, 0.8, 0.9, 2}},
      {{.MaxStepsKey = " x.steps ", .SoftCompactRatio = 1.5, .CompactRatio = -1,
        .CompactForceRatio = 0.95, .RecentKeep = 4},
       " x.steps ",
       {1.5, 0.8, 0.95, 4}},
  };
  for (auto& c : cases) {
    auto a = New(nullptr, nullptr, nullptr, nullptr, c.opts);
    EXPECT_EQ(AgentTestPeer::MaxStepsKey(*a), c.key);
    EXPECT_EQ(AgentTestPeer::Ratios(*a), c.ratios);
    EXPECT_TRUE(AgentTestPeer::Ledger(*a));
    EXPECT_DOUBLE_EQ(a->CompactRatio(), std::get<1>(c.ratios));
  }
}

TEST(TurnTest, SetSessionSwapsAndRebuildsTheTodoList) {
  Harness h({TextAnswer("one")});
  std::vector<size_t> rebuilt;
  AgentTestPeer::SetRebuildTodos(
      *h.agent, [&rebuilt](const std::vector<provider::Message>& m) { rebuilt.push_back(m.size()); });
  auto other = NewSession("other");
  h.agent->SetSession(other);
  EXPECT_EQ(h.agent->Session(), other);
  EXPECT_EQ(rebuilt, (std::vector<size_t>{1}));
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(other->Len(), 3u);
  EXPECT_EQ(h.session->Len(), 1u);
}

}  // namespace
}  // namespace tarnwick::agent
