// The model step under answers that are too large, and continued answers that start by
// repeating what the interrupted answer already showed.
#include <gtest/gtest.h>

#include "fixture.h"
#include "provider/stream_reader.h"

namespace tarnwick::agent {
namespace answer_budget {
namespace {

using namespace testing_fakes;
using namespace testsupport;
using K = event::Kind;

std::string shownText(const RecordingSink& sink) {
  std::string out;
  for (const auto& e : sink.OfKind(K::kText)) out += e.Text;
  return out;
}

TEST(AnswerBudgetTest, AnAnswerPastTheBudgetEndsTheTurnAndIsKeptCut) {
  const std::string piece(4 << 20, 'a');
  struct Case {
    const char* name;
    std::vector<provider::Chunk> chunks;
    size_t keptText;
  } cases[] = {
      {"text", {TextChunk(piece), TextChunk(piece), TextChunk(piece), TextChunk(piece), TextChunk("b"),
                DoneChunk()},
       size_t{16} << 20},
      {"reasoning and text", {ReasoningChunk(piece), ReasoningChunk(piece), TextChunk(piece),
                              TextChunk(piece), TextChunk(piece), DoneChunk()},
       size_t{8} << 20},
      {"tool arguments", {TextChunk("checking"), ToolStartChunk("c1", "bash"),
                          ToolCallChunk("c1", "bash", std::string(17 << 20, 'x')), DoneChunk()},
       8},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A provider that does not bound its answers itself; the chunks after the budget wait
    // on a queue nobody reads, so the step must end the stream for the harness to stop.
    Harness h({ScriptedCall{c.chunks, {}, 0, /*holdOpen=*/true}});
    auto st = h.Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "model answer exceeds 16 MiB");
    EXPECT_TRUE(provider::IsAnswerTooLarge(st.error()));
    EXPECT_EQ(h.prov->CallCount(), 1u) << "a cut answer is not continued";
    auto msgs = h.Messages();
    ASSERT_EQ(msgs.back().Role, provider::kRoleAssistant);
    EXPECT_EQ(provider::ContentString(msgs.back().Content).size(), c.keptText);
    EXPECT_TRUE(msgs.back().ToolCalls.empty());
    EXPECT_EQ(shownText(*h.sink).size(), c.keptText);
    EXPECT_TRUE(h.sink->OfKind(K::kMessage).empty());
  }
}

TEST(AnswerBudgetTest, AnAnswerAtTheBudgetPasses) {
  const std::string piece(4 << 20, 'a');
  Harness h({ScriptedCall{{TextChunk(piece), TextChunk(piece), TextChunk(piece), TextChunk(piece),
                           UsageChunk(1, 1), DoneChunk()}}});
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(provider::ContentString(h.Messages().back().Content).size(), size_t{16} << 20);
}

TEST(AnswerBudgetTest, AContinuationDoesNotShowAgainWhatTheCutAnswerShowed) {
  struct Case {
    const char* name;
    std::vector<std::string> continuation;  // text deltas of the continued answer
    std::string shown;                      // every text event of the turn, joined
    std::string message;                    // the continued answer's message event
  } cases[] = {
      {"restarts in one delta", {"partial answer and the rest"},
       "partial answer and the rest", " and the rest"},
      {"restarts in pieces", {"par", "tial ans", "wer", " and", " the rest"},
       "partial answer and the rest", " and the rest"},
      {"only repeats", {"partial", " answer"}, "partial answer", ""},
      {"continues properly", {" and the rest"}, "partial answer and the rest", " and the rest"},
      {"starts alike, then differs", {"part", "ly cloudy"}, "partial answerpartly cloudy",
       "partly cloudy"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<provider::Chunk> second;
    for (auto& d : c.continuation) second.push_back(TextChunk(d));
    second.push_back(UsageChunk(1, 1));
    second.push_back(DoneChunk());
    Harness h({ScriptedCall{{TextChunk("partial"), TextChunk(" answer"), InterruptedChunk()}},
               ScriptedCall{second}});
    ASSERT_TRUE(h.Run());
    EXPECT_EQ(shownText(*h.sink), c.shown);
    auto messages = h.sink->OfKind(K::kMessage);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Text, c.message);
    // The conversation keeps what the model said, whole.
    std::string said;
    for (auto& d : c.continuation) said += d;
    EXPECT_EQ(provider::ContentString(h.Messages().back().Content), said);
  }
}

}  // namespace
}  // namespace answer_budget
}  // namespace tarnwick::agent
