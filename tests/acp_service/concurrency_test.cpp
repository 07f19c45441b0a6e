// Prompts against a model that holds its answer until the test lets it go: prompts of two
// sessions run together, and close, delete, cancel and the end of input meet a running
// prompt.
#include <gtest/gtest.h>

#include "acp_service/service_fixture.h"

namespace tarnwick::acp {
namespace {

using testsupport::ChatTurn;
using testutil::errorOf;
using testutil::json;
using testutil::ServiceTest;

class RunningPromptTest : public ServiceTest {
 protected:
  RunningPromptTest() {
    // A prompt whose text says "HOLD" waits at the model until the gate opens.
    server_.Route("POST", "/v1/chat/completions", [this](const testsupport::RecordedRequest& r) {
      if (r.body.find("HOLD") != std::string::npos) gate_.Arrive();
      return ChatTurn().Text("answered").Response();
    });
  }
};

TEST_F(RunningPromptTest, PromptsOfTwoSessionsOverlap) {
  Start();
  const std::string a = NewSession();
  const std::string b = NewSession();
  const int64_t pa = SendPrompt(a, "HOLD a");
  const int64_t pb = SendPrompt(b, "HOLD b");
  // Both reach the model while neither has been answered.
  ASSERT_TRUE(gate_.WaitArrived(2));
  EXPECT_EQ(ResponseIndex(pa), -1);
  EXPECT_EQ(ResponseIndex(pb), -1);
  gate_.Open();
  EXPECT_EQ(Response(pa)["result"]["stopReason"], "end_turn");
  EXPECT_EQ(Response(pb)["result"]["stopReason"], "end_turn");
}

TEST_F(RunningPromptTest, ASecondPromptOfOneSessionIsRefusedWhileTheFirstRuns) {
  Start();
  const std::string id = NewSession();
  const int64_t first = SendPrompt(id, "HOLD");
  ASSERT_TRUE(gate_.WaitArrived(1));
  auto [code, message] = errorOf(Prompt(id, "again"));
  EXPECT_EQ(code, -32600);
  EXPECT_EQ(message, "session/prompt: session already has an active prompt");
  gate_.Open();
  EXPECT_EQ(Response(first)["result"]["stopReason"], "end_turn");
  // Once it has finished, the session takes prompts again.
  EXPECT_EQ(Prompt(id, "next")["result"]["stopReason"], "end_turn");
}

TEST_F(RunningPromptTest, CancelMakesThePromptAnswerCancelled) {
  Start();
  const std::string id = NewSession();
  const int64_t p = SendPrompt(id, "HOLD");
  ASSERT_TRUE(gate_.WaitArrived(1));
  Notify("session/cancel", {{"sessionId", id}});
  json r = Response(p);
  EXPECT_EQ(r["result"]["stopReason"], "cancelled") << r.dump();
  // The session goes on.
  gate_.Open();
  EXPECT_EQ(Prompt(id, "after")["result"]["stopReason"], "end_turn");
}

TEST_F(RunningPromptTest, CloseDuringAPromptAnswersAfterThePrompt) {
  Start();
  const std::string id = NewSession();
  const int64_t p = SendPrompt(id, "HOLD");
  ASSERT_TRUE(gate_.WaitArrived(1));
  const int64_t c = Send("session/close", {{"sessionId", id}});
  EXPECT_EQ(Response(c)["result"], json::object());
  ASSERT_NE(ResponseIndex(p), -1) << "the prompt answered before the close";
  EXPECT_LT(ResponseIndex(p), ResponseIndex(c));
  EXPECT_EQ(Response(p)["result"]["stopReason"], "cancelled");
  // Its files stay: the log holds the prompt.
  EXPECT_TRUE(testing::TempTree::exists(path(id, ".jsonl")));
}

TEST_F(RunningPromptTest, DeleteDuringAPromptWaitsForItAndLeavesNoFile) {
  Start();
  const std::string id = NewSession();
  ASSERT_EQ(Prompt(id, "first")["result"]["stopReason"], "end_turn");
  tmp_.write("sessions/" + id + ".jsonl.meta", "{}");
  tmp_.write("sessions/" + id + ".ckpt/1/f", "x");
  ASSERT_TRUE(testing::TempTree::exists(path(id, ".acp.json")));

  const int64_t p = SendPrompt(id, "HOLD");
  ASSERT_TRUE(gate_.WaitArrived(1));
  const int64_t d = Send("session/delete", {{"sessionId", id}});
  EXPECT_EQ(Response(d)["result"], json::object());
  ASSERT_NE(ResponseIndex(p), -1);
  EXPECT_LT(ResponseIndex(p), ResponseIndex(d));
  for (std::string ext : {".jsonl", ".jsonl.meta", ".acp.json", ".ckpt"}) {
    EXPECT_FALSE(testing::TempTree::exists(path(id, ext))) << ext;
  }
  // Nothing of the session is written after the delete, even once the model answers.
  gate_.Open();
  EXPECT_EQ(Call("session/list")["result"]["sessions"], json::array());
  EXPECT_FALSE(testing::TempTree::exists(path(id, ".acp.json")));
  EXPECT_FALSE(testing::TempTree::exists(path(id, ".jsonl")));
}

TEST_F(RunningPromptTest, EndOfInputCancelsARunningPromptBeforeServeReturns) {
  Start();
  const std::string id = NewSession();
  const int64_t p = SendPrompt(id, "HOLD");
  ASSERT_TRUE(gate_.WaitArrived(1));
  Stop();
  EXPECT_TRUE(served_) << served_.error().message();
  EXPECT_EQ(Response(p)["result"]["stopReason"], "cancelled");
}

}  // namespace
}  // namespace tarnwick::acp
