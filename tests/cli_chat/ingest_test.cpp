// Agent events of every kind applied to the chat model: what each one draws, and the
// state it leaves at the end of a turn.
#include <gtest/gtest.h>

#include "chat_events.h"

namespace tarnwick::cli {
namespace {

using chattest::ChatEvents;
using chattest::textEvent;
using event::Kind;

// Ingest reuses ChatEvents unchanged, so every test here drives the model through that fixture's
// start, feed and last helpers.
class Ingest : public ChatEvents {};

// Each case restarts the chat, feeds one event and compares only the transcript lines added after
// that point, so an empty expected list means the event draws nothing, as with a zero-token usage,
// a cancelled turn or a steer.
TEST_F(Ingest, WhatEachEventDraws) {
  auto notice = [](event::Level level, std::string text) {
    event::Event e = textEvent(Kind::kNotice, std::move(text));
    e.Level = level;
    return e;
  };
  // An empty message leaves Err unset, so the turn ends without an error.
  auto done = [](std::string err) {
    event::Event e = textEvent(Kind::kTurnDone);
    if (!err.empty()) e.Err = base::NewError(err);
    return e;
  };
  auto usage = [](int64_t prompt, int64_t completion) {
    event::Event e = textEvent(Kind::kUsage);
    auto u = std::make_shared<provider::Usage>();
    u->PromptTokens = prompt;
    u->CompletionTokens = completion;
    e.Usage = u;
    return e;
  };
  // A finished compaction that carries a trigger but no summary is expected to add no line.
  event::Event noSummary = textEvent(Kind::kCompactionDone);
  noSummary.Compaction.Trigger = "manual";
  struct Case {
    const char* name;
    event::Event ev;
    std::vector<std::string> added;
  };
  // The failed-turn line is 27 characters plus 52 spaces, 79 in all, because error lines are
  // padded out to the transcript's usable width.
  const std::vector<Case> cases = {
      {"warning", notice(event::Level::kWarning, "disk full"), {"  ! disk full"}},
      {"info", notice(event::Level::kInfo, "saved"), {"  · saved"}},
      {"phase", textEvent(Kind::kPhase, "plan"), {"[plan]"}},
      {"usage of zero tokens", usage(0, 0), {}},
      {"no usage record", textEvent(Kind::kUsage), {}},
      {"compaction without summary", noSummary, {}},
      {"compaction started", textEvent(Kind::kCompactionStarted), {"  ⋯ compacting conversation…"}},
      {"cancelled turn", done("turn: context canceled"), {}},
      {"failed turn", done("HTTP 500: overloaded"), {"error: HTTP 500: overloaded" + std::string(52, ' ')}},
      {"steer", textEvent(Kind::kSteer, "x"), {}},
      {"turn started", textEvent(Kind::kTurnStarted), {}},
  };
  for (const Case& c : cases) {
    start(false);
    const size_t before = model->transcript.size();
    feed(c.ev);
    // The iterator offset must be a signed difference type, hence the cast from the size_t count.
    const std::vector<std::string> added(model->transcript.begin() + static_cast<std::ptrdiff_t>(before),
                                         model->transcript.end());
    EXPECT_EQ(added, c.added) << c.name;
  }
}

// The turn counter takes only the completion tokens (7), while the drawn line starts with the
// total (107); rfind at position 0 is a prefix check.
TEST_F(Ingest, UsageCountsCompletionTokensAndDrawsItsLine) {
  start(false);
  event::Event e = textEvent(Kind::kUsage);
  auto u = std::make_shared<provider::Usage>();
  u->PromptTokens = 100;
  u->CompletionTokens = 7;
  u->TotalTokens = 107;
  e.Usage = u;
  feed(e);
  EXPECT_EQ(model->turnTokens, 7);
  EXPECT_EQ(last().rfind("  · 107 tok", 0), 0u) << last();
}

// At width 30 one column goes to the scrollbar, so rows hold 29: "error: the provider refused" is
// 27 characters and gets two spaces of padding.
TEST_F(Ingest, ALongTurnErrorWrapsAtTheWidth) {
  start(false, 30);
  event::Event e = textEvent(Kind::kTurnDone);
  e.Err = base::NewError("the provider refused the request twice");
  feed(e);
  // Each line filled out to the transcript's width (the scrollbar takes the last column).
  EXPECT_EQ(last(), "error: the provider refused  \nthe request twice            ");
}

// While turnDiscarded is set, text, tool, notice and retry events add no lines and leave state
// alone, though retry counters still update; only the turn-done event resets state to 0 and clears
// the flag.
TEST_F(Ingest, ADiscardedTurnDrawsNothingAndEndsIdle) {
  start(false);
  model->state = 1;
  model->turnDiscarded = true;
  const size_t before = model->transcript.size();
  feed(textEvent(Kind::kText, "answer"));
  feed(chattest::toolEvent(Kind::kToolDispatch, "t1"));
  feed(textEvent(Kind::kNotice, "note"));
  event::Event retry = textEvent(Kind::kRetry);
  retry.RetryAttempt = 2;
  retry.RetryMax = 5;
  feed(retry);
  EXPECT_EQ(model->retryAttempt, 2) << "retries still count";
  EXPECT_EQ(model->transcript.size(), before);
  EXPECT_EQ(model->state, 1);
  feed(textEvent(Kind::kTurnDone));
  EXPECT_EQ(model->state, 0);
  EXPECT_FALSE(model->turnDiscarded);
  EXPECT_EQ(model->transcript.size(), before);
}

// Turn-started alone does not confirm the pending bubble; the next event does, and it also drops
// the saved restore text.
TEST_F(Ingest, TheFirstEventOfTheTurnConfirmsTheBubble) {
  start(false);
  model->bubblePending = true;
  model->pendingRestore = "hello";
  feed(textEvent(Kind::kTurnStarted));
  EXPECT_TRUE(model->bubblePending);
  EXPECT_EQ(model->pendingRestore, "hello");
  feed(textEvent(Kind::kPhase, "p"));
  EXPECT_FALSE(model->bubblePending);
  EXPECT_EQ(model->pendingRestore, "");
}

// Only pastes named in pendingPastes are removed, so #2 survives for a later message; the queue
// edit cursor returns to -1 and its draft empties.
TEST_F(Ingest, TheEndOfATurnDropsOnlyThePastesItUsed) {
  start(false);
  model->state = 1;
  model->queueEditCursor = 2;
  model->queueEditDraft = "draft";
  model->pastedBlocks = {{"[Pasted text #1]", "a", false}, {"[Pasted text #2]", "b", false}};
  model->pendingPastes = {"[Pasted text #1]"};
  feed(textEvent(Kind::kTurnDone));
  ASSERT_EQ(model->pastedBlocks.size(), 1u);
  EXPECT_EQ(model->pastedBlocks[0].label, "[Pasted text #2]");
  EXPECT_TRUE(model->pendingPastes.empty());
  EXPECT_EQ(model->state, 0);
  EXPECT_EQ(model->queueEditCursor, -1);
  EXPECT_EQ(model->queueEditDraft, "");
}

// A thinking block is open while reasoningLineIdx is non-negative; the first answer text closes it
// by setting the index to -1.
TEST_F(Ingest, TheFirstTextAfterReasoningClosesTheThinkingBlock) {
  start(false);
  feed(textEvent(Kind::kReasoning, "pondering"));
  ASSERT_GE(model->reasoningLineIdx, 0);
  feed(textEvent(Kind::kText, "Answer.\n\n"));
  EXPECT_EQ(model->reasoningLineIdx, -1);
}

}  // namespace
}  // namespace tarnwick::cli
