// The file tools inside a real turn: the agent's preview and pre-edit hook see the change
// the call then makes, and bytes that are not UTF-8 reach the model and the conversation
// log only as valid JSON.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/log_file.h"
#include "agent/session.h"
#include "provider/openai/openai.h"
#include "support/recording_sink.h"
#include "support/scripted_provider.h"
#include "support/scripted_server.h"
#include "support/temp_tree.h"
#include "tool/builtin/builtin.h"
#include "tool/builtin/paths.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::TempTree;
using json = nlohmann::json;

TEST(TurnTest, PreEditHookAndDispatchCarryThePreview) {
  TempTree t;
  std::string w = t.mkdir("W");
  std::string file = t.write("W/notes.txt", "one\ntwo\n");
  auto registry = tool::NewRegistry();
  registry->Add(NewWriteFile(realRoots({w}), w));
  auto prov =
      std::make_shared<testsupport::ScriptedProvider>(std::vector<testsupport::ScriptedCall>{
          testsupport::ToolAnswer(
              {{"call-1", "write_file", R"({"path":"notes.txt","content":"one\n2\n"})"}}),
          testsupport::TextAnswer("done")});
  auto sink = std::make_shared<testsupport::RecordingSink>();
  auto session = agent::NewSession("sys");
  auto a = agent::New(prov, registry, session, sink, agent::AgentOptions{});
  std::vector<diff::Change> hooked;
  a->SetPreEditHook([&](const diff::Change& c) {
    hooked.push_back(c);
    EXPECT_EQ(TempTree::read(file), "one\ntwo\n") << "the hook runs before the write";
  });
  auto st = a->Run(base::Context::Background(), provider::Content("edit it"));
  ASSERT_TRUE(st) << st.error().message();

  ASSERT_EQ(hooked.size(), 1u);
  const diff::Change& c = hooked[0];
  EXPECT_EQ(c.Path, file);
  EXPECT_EQ(c.Kind, diff::kKindModify);
  EXPECT_EQ(c.OldText, "one\ntwo\n");
  EXPECT_EQ(c.NewText, "one\n2\n");
  EXPECT_EQ(c.Added, 1);
  EXPECT_EQ(c.Removed, 1);
  EXPECT_EQ(TempTree::read(file), c.NewText);

  std::string diffText;
  for (const auto& e : sink->OfKind(event::Kind::kToolDispatch)) {
    if (!e.Tool.Diff.empty()) diffText = e.Tool.Diff;
  }
  EXPECT_EQ(diffText, c.Diff);
  EXPECT_NE(c.Diff.find("-two\n+2\n"), std::string::npos) << c.Diff;
  std::string result;
  for (const auto& m : session->Snapshot()) {
    if (m.Role == provider::kRoleTool) result = provider::ContentString(m.Content);
  }
  EXPECT_EQ(result, "wrote 6 bytes to " + file);
}

std::string sse(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

testsupport::ScriptedResponse stream(std::vector<std::string> events) {
  std::vector<testsupport::ScriptedPiece> pieces;
  for (auto& e : events) pieces.push_back({std::move(e)});
  pieces.push_back({"data: [DONE]\n\n"});
  return testsupport::SseResponse(std::move(pieces));
}

// A file of unknown encoding (kind 5) holding a byte that is not UTF-8 is read by the
// model: the next request and the saved log are valid JSON with U+FFFD in its place.
TEST(TurnTest, BytesThatAreNotUTF8ReachTheWireAsValidJSON) {
  TempTree t;
  std::string w = t.mkdir("W");
  t.write("W/latin1.txt", "caf\xE9 au lait\n");
  testsupport::ScriptedServer server;
  json call = {
      {"choices",
       {{{"delta",
          {{"tool_calls",
            {{{"index", 0},
              {"id", "c1"},
              {"function",
               {{"name", "read_file"}, {"arguments", R"({"path":"latin1.txt"})"}}}}}}}}}}}};
  server.Enqueue(
      stream({sse(call),
              sse({{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}})}));
  server.Enqueue(
      stream({sse({{"choices", {{{"delta", {{"content", "read it"}}}}}}}),
              sse({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}})}));

  provider::Config cfg;
  cfg.Name = "svc";
  cfg.BaseURL = server.BaseURL() + "/v1";
  cfg.Model = "m";
  cfg.APIKey = "k";
  auto prov = provider::openai::NewWithOptions(cfg, {});
  ASSERT_TRUE(prov) << prov.error().message();
  auto registry = tool::NewRegistry();
  registry->Add(NewReadFile(w));
  auto session = agent::NewSession("sys");
  auto a = agent::New(*prov, registry, session, std::make_shared<testsupport::RecordingSink>(),
                      agent::AgentOptions{});
  auto st = a->Run(base::Context::Background(), provider::Content("read latin1.txt"));
  ASSERT_TRUE(st) << st.error().message();

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find(R"(1→caf\ufffd au lait\n)"), std::string::npos) << reqs[1].body;
  json body = json::parse(reqs[1].body);  // throws on invalid UTF-8
  bool seen = false;
  for (const auto& m : body["messages"]) {
    if (m["role"] == "tool") seen = m["content"] == "1→caf\xEF\xBF\xBD au lait\n";
  }
  EXPECT_TRUE(seen) << reqs[1].body;

  std::string log = t.path("session.jsonl");
  ASSERT_TRUE(agent::Save(*session, log));
  std::ifstream in(log);
  int lines = 0;
  bool logged = false;
  for (std::string line; std::getline(in, line); ++lines) {
    json m = json::parse(line);
    if (m["role"] == "tool") logged = m["content"] == "1→caf\xEF\xBF\xBD au lait\n";
  }
  EXPECT_GE(lines, 4);
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tarnwick::tool::builtin
