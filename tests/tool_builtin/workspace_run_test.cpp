// One real turn over the workspace's tool set: the OpenAI-compatible client talks to a
// local scripted server whose model calls ten built-ins in turn, each with a path relative
// to the workspace; every following request carries the previous call's exact result.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/session.h"
#include "provider/openai/openai.h"
#include "support/recording_sink.h"
#include "support/scripted_server.h"
#include "support/temp_tree.h"
#include "tool/builtin/workspace.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::TempTree;
using json = nlohmann::json;

// Go source with a Close method on A and another on *B. It is exactly 128 bytes, which is the size
// the ls step must report.
constexpr const char* kGoFile =
    "package m\n\ntype A struct{}\ntype B struct{}\n\n// Close closes A.\nfunc (a A) Close() {}\n"
    "\n// Close closes B.\nfunc (b *B) Close() {}\n";

// One scripted model turn: the tool it calls, the arguments it passes, and the reply the following
// request must contain.
struct Step {
  std::string tool;
  json args;
  std::string result;  // the exact text the next request must carry
};

// Builds a streamed reply. Each delta becomes one data event under choices[0].delta, then comes an
// empty delta carrying finish_reason, then the [DONE] marker.
testsupport::ScriptedResponse chunks(const std::vector<json>& deltas, const char* finish) {
  std::vector<testsupport::ScriptedPiece> pieces;
  for (const auto& d : deltas) {
    pieces.push_back({testsupport::SseData(json{{"choices", {{{"delta", d}}}}}.dump())});
  }
  json end = {{"choices", {{{"delta", json::object()}, {"finish_reason", finish}}}}};
  pieces.push_back({testsupport::SseData(end.dump())});
  pieces.push_back({"data: [DONE]\n\n"});
  return testsupport::SseResponse(std::move(pieces));
}

// A single tool call at index 0 with the given id. The arguments go as a JSON string, not an
// object, and "tool_calls" as the finish reason makes the agent run the call and send another
// request.
testsupport::ScriptedResponse toolCall(const std::string& id, const Step& s) {
  json call = {{"index", 0},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", s.tool}, {"arguments", s.args.dump()}}}};
  return chunks({{{"tool_calls", {call}}}}, "tool_calls");
}

TEST(WorkspaceRunTest, TenToolsInOneTurnReportTheirExactResults) {
  testing::EnsureBuiltins();
  TempTree t;
  std::string w = t.mkdir("W");
  t.write("W/notes.txt", "alpha\nbeta\n");
  t.write("W/m.go", kGoFile);

  // kGoFile with B's comment and method removed. A's method and the blank line after it remain.
  const std::string goAfter =
      "package m\n\ntype A struct{}\ntype B struct{}\n\n// Close closes A.\nfunc (a A) Close() "
      "{}\n\n";
  json todos = {{"todos",
                 {{{"content", "Tidy the notes"},
                   {"status", "in_progress"},
                   {"activeForm", "Tidying the notes"}}}}};
  json signOff = {
      {"step", "1"},
      {"result", "the notes are tidy"},
      {"evidence",
       {{{"kind", "verification"}, {"summary", "prints gamma"}, {"command", "cat sub/new.txt"}},
        {{"kind", "diff"}, {"summary", "BETA in capitals"}, {"paths", {"notes.txt"}}}}}};
  // The steps build on each other. read_file sees the original "beta". grep finds BETA only after
  // edit_file. ls shows the sub/ that write_file created and notes.txt at 11 bytes
  // ("alpha\nBETA\n"). bash reads back the new file. Arguments use relative paths, while results
  // show w's absolute path.
  std::vector<Step> steps = {
      {"read_file", {{"path", "notes.txt"}}, "1→alpha\n2→beta\n"},
      {"write_file",
       {{"path", "sub/new.txt"}, {"content", "gamma\n"}},
       "wrote 6 bytes to " + w + "/sub/new.txt"},
      {"edit_file",
       {{"path", "notes.txt"}, {"old_string", "beta"}, {"new_string", "BETA"}},
       "edited " + w + "/notes.txt"},
      {"grep", {{"pattern", "BETA"}}, w + "/notes.txt:2:BETA"},
      {"glob", {{"pattern", "*.txt"}}, w + "/notes.txt"},
      {"ls", json::object(), "m.go\t128\nnotes.txt\t11\nsub/\n"},
      {"bash", {{"command", "cat sub/new.txt"}}, "gamma\n"},
      {"todo_write", todos, "Todos updated: 1 total — 0 completed, 1 in progress, 0 pending."},
      {"complete_step", signOff,
       "Step \"1\" signed off with 2 evidence item(s) [verification, diff]. Host evidence: "
       "host-verified 2, manual/unverified 0. Todo step: todo-matched 1. The host advanced the "
       "task list; continue with the next step."},
      {"delete_symbol",
       {{"path", "m.go"}, {"name", "Close"}, {"parent", "B"}},
       "--- a/" + w + "/m.go\n+++ b/" + w +
           "/m.go\n@@ -6,5 +6,3 @@\n // Close closes A.\n func (a A) Close() {}\n \n"
           "-// Close closes B.\n-func (b *B) Close() {}\n"},
  };
  // Keeps the "m.go\t128" expectation in the ls step in step with kGoFile.
  ASSERT_EQ(std::string(kGoFile).size(), 128u);

  testsupport::ScriptedServer server;
  // Ten tool calls with ids call-1 to call-10, then a plain "all done" with finish reason stop,
  // which ends the turn: eleven responses in all.
  for (size_t i = 0; i < steps.size(); ++i) {
    server.Enqueue(toolCall("call-" + std::to_string(i + 1), steps[i]));
  }
  server.Enqueue(chunks({{{"content", "all done"}}}, "stop"));

  provider::Config cfg;
  cfg.Name = "svc";
  cfg.BaseURL = server.BaseURL() + "/v1";
  cfg.Model = "m";
  cfg.APIKey = "k";
  auto prov = provider::openai::NewWithOptions(cfg, {});
  ASSERT_TRUE(prov) << prov.error().message();

  Workspace ws;
  ws.WorkDir = w;
  // Sandbox and proxy are both off, so bash and the file tools work directly under w.
  ws.Sandbox.Mode = "off";
  ws.BashTimeout = std::chrono::seconds(60);
  ws.Proxy.Mode = "off";
  auto registry = tool::NewRegistry();
  for (auto& tool : ws.Tools({})) registry->Add(tool);
  // An empty enabled list binds the whole catalogue of 18 tools.
  ASSERT_EQ(registry->Len(), 18u);

  auto session = agent::NewSession("sys");
  auto a = agent::New(*prov, registry, session, std::make_shared<testsupport::RecordingSink>(),
                      agent::AgentOptions{});
  auto st = a->Run(base::Context::Background(), provider::Content("tidy the notes"));
  ASSERT_TRUE(st) << st.error().message();

  auto reqs = server.Requests();
  // One request per response. The first carries only the prompt, and request i+1 must end with
  // step i's tool reply.
  ASSERT_EQ(reqs.size(), steps.size() + 1);
  for (size_t i = 0; i < steps.size(); ++i) {
    json body = json::parse(reqs[i + 1].body);
    const json& last = body["messages"].back();
    EXPECT_EQ(last["role"], "tool") << steps[i].tool;
    EXPECT_EQ(last["tool_call_id"], "call-" + std::to_string(i + 1)) << steps[i].tool;
    EXPECT_EQ(last["content"], steps[i].result) << steps[i].tool;
  }
  // Besides the replies, the files on disk must show the effects of write_file, edit_file and
  // delete_symbol.
  EXPECT_EQ(TempTree::read(w + "/notes.txt"), "alpha\nBETA\n");
  EXPECT_EQ(TempTree::read(w + "/sub/new.txt"), "gamma\n");
  EXPECT_EQ(TempTree::read(w + "/m.go"), goAfter);
}

}  // namespace
}  // namespace tarnwick::tool::builtin
