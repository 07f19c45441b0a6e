// A whole turn of the agent against a local server speaking the chat-completions wire
// format: a stream cut after part of the answer is continued once and the turn ends with
// the model's visible answer.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/session.h"
#include "event/event.h"
#include "provider/openai/openai.h"
#include "support/recording_sink.h"
#include "support/scripted_server.h"

namespace tarnwick {
namespace {

using testsupport::ScriptedPiece;
using testsupport::ScriptedResponse;
using testsupport::ScriptedServer;
using testsupport::SseData;
using testsupport::SseResponse;

std::string contentEvent(std::string_view text) {
  return SseData(R"({"choices":[{"delta":{"content":")" + std::string(text) + R"("}}]})");
}

ScriptedResponse stream(std::vector<std::string> events, ScriptedResponse::End end) {
  std::vector<ScriptedPiece> pieces;
  for (auto& e : events) pieces.push_back({std::move(e)});
  ScriptedResponse r = SseResponse(std::move(pieces));
  r.end = end;
  return r;
}


TEST(OpenAITurnTest, StreamCutAfterPartialTextIsContinuedOnce) {
  ScriptedServer server;
  // The first answer breaks after "Hel" (the connection is reset mid-body).
  server.Enqueue(stream({contentEvent("Hel")}, ScriptedResponse::End::kReset));
  // The continuation completes the answer.
  server.Enqueue(stream({contentEvent("Hello"),
                         SseData(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"),
                         SseData(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})"),
                         "data: [DONE]\n\n"},
                        ScriptedResponse::End::kClean));

  provider::Config cfg;
  cfg.Name = "svc";
  cfg.BaseURL = server.BaseURL() + "/v1";
  cfg.Model = "gpt-test";
  cfg.APIKey = "sk-test";
  auto prov = provider::openai::NewWithOptions(cfg, {});
  ASSERT_TRUE(prov) << prov.error().message();

  auto sink = std::make_shared<testsupport::RecordingSink>();
  auto session = agent::NewSession("be brief");
  auto a = agent::New(*prov, tool::NewRegistry(), session, sink, agent::AgentOptions{});
  auto st = a->Run(base::Context::Background(), provider::Content("say hello"));
  ASSERT_TRUE(st) << st.error().message();

  auto msgs = session->Snapshot();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(provider::ContentString(msgs[2].Content), "Hel");  // the partial answer kept
  EXPECT_EQ(provider::ContentString(msgs[3].Content),
            "The previous assistant response was interrupted during streaming. Continue the "
            "same task from immediately after the partial assistant message above. Do not "
            "repeat text that is already visible.");
  EXPECT_EQ(msgs[4].Role, "assistant");
  EXPECT_EQ(provider::ContentString(msgs[4].Content), "Hello");

  auto retries = sink->OfKind(event::Kind::kRetry);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].RetryAttempt, 1);
  EXPECT_EQ(retries[0].RetryMax, 1);
  ASSERT_EQ(sink->OfKind(event::Kind::kUsage).size(), 1u);

  // Two requests reached the service; the second carries the partial answer and the
  // continuation request, in the wire format.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find(R"({"role":"assistant","content":"Hel"})"), std::string::npos)
      << reqs[1].body;
  EXPECT_NE(reqs[1].body.find("interrupted during streaming"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
