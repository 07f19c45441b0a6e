// The scripted server as a program of its own, driven by a script file, answering the
// real chat-completions client.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/channel.h"
#include "base/json.h"
#include "proc/proc.h"
#include "provider/openai/openai.h"
#include "support/build_paths.h"
#include "support/chat_script.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"

namespace tarnwick::testsupport {
namespace {

// The chunks of one answer as short texts; a stream that does not start is "error".
std::vector<std::string> drain(std::expected<base::Channel<provider::Chunk>, base::Error> stream) {
  if (!stream) return {"error"};
  base::Channel<provider::Chunk> ch = std::move(*stream);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  std::vector<std::string> out;
  for (;;) {
    auto got = ch.Recv(ctx);
    if (!got || !*got) break;
    const provider::Chunk& c = **got;
    switch (c.Type) {
      case provider::ChunkType::kText:
        out.push_back("text:" + c.Text);
        break;
      case provider::ChunkType::kReasoning:
        out.push_back("reasoning:" + c.Text);
        break;
      case provider::ChunkType::kToolCallComplete:
        out.push_back("call:" + c.ToolCall->ID + "/" + c.ToolCall->Name + "/" +
                      c.ToolCall->Arguments);
        break;
      case provider::ChunkType::kUsage:
        out.push_back("usage:" + std::to_string(c.Usage->PromptTokens) + "/" +
                      std::to_string(c.Usage->CompletionTokens) + " hit=" +
                      std::to_string(c.Usage->CacheHitTokens) + " fin=" + c.Usage->FinishReason);
        break;
      case provider::ChunkType::kError:
        out.push_back("error");
        break;
      default:
        break;
    }
  }
  cancel();
  return out;
}

TEST(ScriptedServerTool, ServesTheScriptLogsEveryRequestAndStopsOnRequest) {
  testing::TempTree tree;
  ServerScript script;
  script.responses.push_back(ChatTurn()
                                 .Reasoning("plan")
                                 .Text("Hel")
                                 .Delay(std::chrono::milliseconds(5))
                                 .Text("lo")
                                 .Usage(100, 50, 40)
                                 .Response());
  script.responses.push_back(
      ChatTurn().ToolCall("call_1", "bash", R"({"command":"ls"})").Usage(10, 5, 0).Response());
  script.responses.push_back(HTTPError(400, "bad request"));
  tree.write("script.json", EncodeScript(script));

  proc::Cmd c;
  c.Path = TW_SCRIPTED_SERVER_TOOL;
  c.Args = {"--script", tree.path("script.json"), "--port-file", tree.path("port"),
            "--log",    tree.path("log.jsonl")};
  c.Stdout = proc::Stdio::kNull;
  ASSERT_TRUE(proc::Start(c));
  ASSERT_TRUE(testing::Eventually([&] { return testing::TempTree::exists(tree.path("port")); }));
  const std::string base =
      "http://127.0.0.1:" + std::to_string(std::stoi(testing::TempTree::read(tree.path("port")))) +
      "/v1";

  auto prov = provider::openai::NewWithOptions(
      provider::Config{.BaseURL = base, .Model = "m", .APIKey = "k"}, {});
  ASSERT_TRUE(prov) << prov.error().message();
  provider::Request req;
  req.Messages.push_back(provider::Message{.Role = "user", .Content = provider::Content("hi")});
  EXPECT_EQ(drain((*prov)->Stream({}, req)),
            (std::vector<std::string>{"reasoning:plan", "text:Hel", "text:lo",
                                      "usage:100/50 hit=40 fin=stop"}));
  EXPECT_EQ(drain((*prov)->Stream({}, req)),
            (std::vector<std::string>{"usage:10/5 hit=0 fin=tool_calls",
                                      "call:call_1/bash/{\"command\":\"ls\"}"}));
  EXPECT_EQ(drain((*prov)->Stream({}, req)), std::vector<std::string>{"error"});

  const std::string log = testing::TempTree::read(tree.path("log.jsonl"));
  size_t lines = 0;
  for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 3u) << log;
  auto first = base::ParseJson(log.substr(0, log.find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["method"], "POST");
  EXPECT_EQ((*first)["path"], "/v1/chat/completions");
  EXPECT_NE((*first)["body"].get<std::string>().find("\"hi\""), std::string::npos);
  EXPECT_TRUE((*first)["t_ms"].is_number());

  ASSERT_EQ(::kill(static_cast<pid_t>(c.Process->Pid()), SIGTERM), 0);
  auto status = c.Process->Wait(base::Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
}

TEST(ScriptedServerTool, EndsByItselfAfterItsLifetime) {
  testing::TempTree tree;
  tree.write("script.json", EncodeScript(ServerScript{}));
  proc::Cmd c;
  c.Path = TW_SCRIPTED_SERVER_TOOL;
  c.Args = {"--script", tree.path("script.json"), "--port-file", tree.path("port"), "--lifetime",
            "0.2"};
  ASSERT_TRUE(proc::Start(c));
  auto status = c.Process->Wait(base::Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
  EXPECT_TRUE(testing::TempTree::exists(tree.path("port")));
}

TEST(ChatScript, RoundTripsThroughTheScriptFile) {
  ServerScript s{
      .path = "/x",
      .responses = {ChatTurn()
                        .Text("a")
                        .Delay(std::chrono::milliseconds(7))
                        .HoldUntil("/tmp/release")
                        .Text("b")
                        .Response(),
                    HTTPError(429, "slow down")}};
  auto back = DecodeScript(EncodeScript(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->path, "/x");
  ASSERT_EQ(back->responses.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back->responses[i].status, s.responses[i].status);
    EXPECT_EQ(back->responses[i].headers, s.responses[i].headers);
    EXPECT_EQ(back->responses[i].framing, s.responses[i].framing);
    ASSERT_EQ(back->responses[i].body.size(), s.responses[i].body.size());
    for (size_t j = 0; j < s.responses[i].body.size(); ++j) {
      EXPECT_EQ(back->responses[i].body[j].data, s.responses[i].body[j].data);
      EXPECT_EQ(back->responses[i].body[j].delayBefore, s.responses[i].body[j].delayBefore);
      EXPECT_EQ(back->responses[i].body[j].holdUntil, s.responses[i].body[j].holdUntil);
    }
  }
  EXPECT_EQ(back->responses[0].body[1].holdUntil, "/tmp/release");
  EXPECT_FALSE(DecodeScript("{"));
  EXPECT_FALSE(DecodeScript(R"({"responses":[{"body":[{"delay_ms":1}]}]})"));
}

}  // namespace
}  // namespace tarnwick::testsupport
