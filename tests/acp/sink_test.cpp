// The update sink over a real connection and pipes: the event table, clipping, tool
// kinds, replay, permission requests answered by a scripted editor, and questions
// declined inside Emit on a real controller.
#include "acp/sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/ask_tool.h"
#include "agent/session.h"
#include "control/controller.h"
#include "permission/bash.h"
#include "support/fake_tools.h"
#include "support/scripted_provider.h"
#include "tool/tool.h"

namespace tarnwick::acp {
namespace {

using namespace std::chrono_literals;
// Every wait on lines, approvals and turns is capped at this bound, so a hang fails the test
// instead of blocking forever.
constexpr auto kSinkBound = 20s;

// The editor's side of a real connection: every line the agent writes is collected;
// requests are answered by a function giving the response's members after the id (for
// example "\"result\":{...}"), or left unanswered when it gives "".
class Editor {
 public:
  using Responder = std::function<std::string(const nlohmann::json& request)>;

  // Pipe a carries editor-to-agent bytes and pipe b carries agent-to-editor bytes. The Conn reads
  // a[0] and writes b[1]. Serve runs on its own thread under a cancellable context, and a second
  // thread collects and answers what the agent writes.
  explicit Editor(Responder respond = nullptr) : respond_(std::move(respond)) {
    int a[2], b[2];
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    toAgentR_ = a[0];
    toAgentW_ = a[1];
    toEditorR_ = b[0];
    toEditorW_ = b[1];
    conn_ = std::make_shared<Conn>(toAgentR_, toEditorW_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    server_ = std::thread([this, ctx] { (void)conn_->Serve(ctx); });
    reader_ = std::thread([this] { readLoop(); });
  }
  // Order matters. Serve is joined before the agent's write end is closed, so the Conn stops
  // writing first. readLoop only returns once read gives 0, which needs toEditorW_ closed before
  // reader_ is joined. The read ends close last.
  ~Editor() {
    ::close(toAgentW_);  // end of input ends Serve
    server_.join();
    cancel_();
    ::close(toEditorW_);
    reader_.join();
    ::close(toAgentR_);
    ::close(toEditorR_);
  }

  std::shared_ptr<Conn> conn() const { return conn_; }

  /// Waits until n lines arrived and returns all of them.
  std::vector<std::string> WaitLines(size_t n) {
    std::unique_lock lock(mu_);
    // The wait gives up after kSinkBound with whatever has arrived, so callers must check the
    // count themselves.
    cv_.wait_for(lock, kSinkBound, [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Bytes are buffered until a newline, so a line split across reads is rebuilt whole. answer runs
  // before the line is recorded, so a response to a request may already be written by the time a
  // waiter sees that request.
  void readLoop() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(toEditorR_, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t lf; (lf = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, lf);
        buf.erase(0, lf + 1);
        answer(line);
        std::lock_guard lock(mu_);
        lines_.push_back(line);
        cv_.notify_all();
      }
    }
  }
  // Only messages with both "method" and "id" are answered, so notifications are ignored. Parsing
  // is done with exceptions off: a non-JSON line gives a discarded value that is not an object.
  void answer(const std::string& line) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!respond_ || !v.is_object() || !v.contains("method") || !v.contains("id")) return;
    std::string rest = respond_(v);
    if (rest.empty()) return;
    // The id is copied with dump(), so a number id stays a number and a string id stays quoted.
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + v["id"].dump() + "," + rest + "}\n";
    EXPECT_EQ(::write(toAgentW_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }

  Responder respond_;
  int toAgentR_, toAgentW_, toEditorR_, toEditorW_;
  std::shared_ptr<Conn> conn_;
  base::CancelFunc cancel_;
  std::thread server_, reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The session id "s1" matches the sink built in each test, so expected lines can be compared as
// whole strings.
std::string update(std::string_view u) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)" +
         std::string(u) + "}}";
}

event::Event ev(event::Kind k) {
  event::Event e;
  e.Kind = k;
  return e;
}

// A marker sent after each case, so that a case that sends nothing is seen to send
// nothing.
event::Event marker() {
  // The marker is a one-character text event, so it always produces exactly one
  // agent_message_chunk.
  event::Event e = ev(event::Kind::kText);
  e.Text = "#";
  return e;
}

// Each case emits its event and then the marker, and expects its own updates followed by one
// marker chunk.
TEST(Sink, EventTable) {
  using K = event::Kind;
  auto text = [](K k, std::string t) {
    event::Event e = ev(k);
    e.Text = std::move(t);
    return e;
  };
  // ParentID is set, but no expected line contains it, so it never reaches the editor.
  auto tool = [](K k, std::string args, bool partial = false) {
    event::Event e = ev(k);
    e.Tool.ID = "c1";
    e.Tool.Name = "bash";
    e.Tool.Args = std::move(args);
    e.Tool.Partial = partial;
    e.Tool.ParentID = "parent";
    return e;
  };
  auto result = [](std::string out, std::string err) {
    event::Event e = ev(K::kToolResult);
    e.Tool.ID = "c1";
    e.Tool.Name = "grep";
    e.Tool.Output = std::move(out);
    e.Tool.Err = std::move(err);
    return e;
  };
  auto notice = [](event::Level l, std::string t) {
    event::Event e = ev(K::kNotice);
    e.Level = l;
    e.Text = std::move(t);
    return e;
  };
  auto compaction = [](std::string summary) {
    event::Event e = ev(K::kCompactionDone);
    e.Compaction.Messages = 12;
    e.Compaction.Summary = std::move(summary);
    return e;
  };
  struct Case {
    const char* name;
    event::Event e;
    std::vector<std::string> want;  // updates, without the marker
  };
  const std::string chunk =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)";
  // Several cases send nothing: empty texts, partial dispatches, info notices, empty warnings and
  // compactions without a summary. Broken or missing args drop rawInput but keep the call. A
  // failed result shows Err in place of Output. A compaction reports its message count, 12, not
  // its summary.
  std::vector<Case> cases = {
      {"text", text(K::kText, "hi <b>"), {chunk + R"("hi \u003cb\u003e"}})"}},
      {"empty text", text(K::kText, ""), {}},
      {"reasoning",
       text(K::kReasoning, "hmm"),
       {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})"}},
      {"empty reasoning", text(K::kReasoning, ""), {}},
      {"dispatch",
       tool(K::kToolDispatch, R"({"command": "ls"})"),
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"bash","kind":"execute","status":"pending","rawInput":{"command":"ls"}})"}},
      {"dispatch without args",
       tool(K::kToolDispatch, ""),
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"bash","kind":"execute","status":"pending"})"}},
      {"dispatch with broken args",
       tool(K::kToolDispatch, "{\"command\":"),
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"bash","kind":"execute","status":"pending"})"}},
      {"partial dispatch", tool(K::kToolDispatch, "{}", true), {}},
      {"result",
       result("out", ""),
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"out"}}]})"}},
      {"failed result",
       result("out", "boom"),
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","content":[{"type":"content","content":{"type":"text","text":"boom"}}]})"}},
      {"info notice", notice(event::Level::kInfo, "fyi"), {}},
      {"warning",
       notice(event::Level::kWarning, "careful"),
       {chunk + R"("\n\n[warning] careful"}})"}},
      {"empty warning", notice(event::Level::kWarning, ""), {}},
      {"compaction",
       compaction("sum"),
       {chunk + R"("\n\n[compacted 12 earlier messages to save context]"}})"}},
      {"compaction without summary", compaction(""), {}},
  };
  // These kinds are given a text and a tool id, so their silence cannot come from empty fields.
  for (K k : {K::kTurnStarted, K::kMessage, K::kUsage, K::kPhase, K::kTurnDone,
              K::kCompactionStarted, K::kToolProgress, K::kMCPSurfaceReady, K::kRetry, K::kSteer}) {
    event::Event e = text(k, "x");
    e.Tool.ID = "c1";
    cases.push_back({"silent kind", e, {}});
  }
  Editor editor;
  auto sink = newUpdateSink(editor.conn(), "s1");
  std::vector<std::string> want;
  for (const auto& c : cases) {
    sink->Emit(c.e);
    sink->Emit(marker());
    for (const auto& u : c.want) want.push_back(update(u));
    want.push_back(update(chunk + R"("#"}})"));
  }
  auto got = editor.WaitLines(want.size());
  ASSERT_EQ(got.size(), want.size());
  size_t line = 0;
  for (const auto& c : cases) {
    // The inner loop runs want.size()+1 times to cover the marker, while line runs on across
    // cases. One extra or missing update therefore misaligns every later comparison, not just its
    // own case.
    for (size_t i = 0; i <= c.want.size(); ++i, ++line) {
      EXPECT_EQ(got[line], want[line]) << c.name;
    }
  }
}

// The limit is 8000 bytes, and the cut never splits a UTF-8 character. For example, 7998 'a' +
// euro (3 bytes) + "bc" is 8003 bytes. The euro crosses 8000, so the cut falls at 7998, leaving 5
// bytes to count. With an invalid byte at offset 10, the cut falls there: 1 + 8000 bytes remain,
// giving 8001.
TEST(Sink, Clip) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string tail = "\n…(";
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"at the limit", std::string(8000, 'a'), std::string(8000, 'a')},
      {"one byte over", std::string(8001, 'a'),
       std::string(8000, 'a') + tail + "1 more chars truncated)"},
      {"character across the limit", std::string(7998, 'a') + euro + "bc",
       std::string(7998, 'a') + tail + "5 more chars truncated)"},
      {"character ending at the limit", std::string(7997, 'a') + euro + "b",
       std::string(7997, 'a') + euro + tail + "1 more chars truncated)"},
      {"invalid byte earlier", std::string(10, 'a') + "\xFF" + std::string(8000, 'b'),
       std::string(10, 'a') + tail + "8001 more chars truncated)"},
      {"short invalid text kept whole", "a\xFFz", "a\xFFz"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.in), c.want) << c.name;
}

TEST(Sink, ToolKindFor) {
  struct Case {
    const char* name;
    const char* kind;
  };
  // Names with two matching words are pinned here: grep_edit gives search and edit_view gives
  // edit. Empty or unmatched names give other.
  const Case cases[] = {
      {"ls", "read"},          {"glob", "read"},        {"read_file", "read"},
      {"grep", "search"},      {"bash", "execute"},     {"edit_file", "edit"},
      {"multiedit", "edit"},   {"write_file", "edit"},  {"mcp__docs__Search", "search"},
      {"find_refs", "search"}, {"multi_edit", "edit"},  {"todo_write", "edit"},
      {"str_replace", "edit"}, {"view_image", "read"},  {"cat_file", "read"},
      {"web_fetch", "other"},  {"RunTests", "execute"}, {"shell", "execute"},
      {"grep_edit", "search"}, {"edit_view", "edit"},   {"", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolKindFor(c.name), c.kind) << c.name;
}

TEST(Sink, ReplayOrder) {
  auto m = [](std::string role, provider::Content content) {
    provider::Message out;
    out.Role = std::move(role);
    out.Content = std::move(content);
    return out;
  };
  provider::Message assistant = m("assistant", "answer");
  assistant.ReasoningContent = "thinking";
  assistant.ToolCalls = {{"t1", "read_file", R"({"path":"a"})"}, {"t2", "bash", "not json"}};
  provider::Message r1 = m("tool", "file body");
  r1.ToolCallID = "t1";
  provider::Message r2 = m("tool", std::string(8001, 'x'));
  r2.ToolCallID = "t2";
  std::string longUser(9000, 'u');
  // The system message is skipped. The 9000-character user message is replayed whole, while the
  // 8001-character tool result is clipped to 8000. Each assistant message gives its thought, its
  // text, then one completed tool_call per call, with no rawInput when the args are not JSON. The
  // three trailing empty messages together yield a single user chunk with no text member.
  std::vector<provider::Message> history = {m("system", "sys"),
                                            m("user", longUser),
                                            assistant,
                                            r1,
                                            r2,
                                            m("user", ""),
                                            m("assistant", provider::Content()),
                                            m("user", provider::Content())};
  Editor editor;
  auto sink = newUpdateSink(editor.conn(), "s1");
  sink->replay(history);
  sink->Emit(marker());
  std::vector<std::string> want = {
      update(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":")" +
             longUser + "\"}}"),
      update(
          R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"thinking"}})"),
      update(
          R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"answer"}})"),
      update(
          R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"read_file","kind":"read","status":"completed","rawInput":{"path":"a"}})"),
      update(
          R"({"sessionUpdate":"tool_call","toolCallId":"t2","title":"bash","kind":"execute","status":"completed"})"),
      update(
          R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"file body"}}]})"),
      update(
          R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"completed","content":[{"type":"content","content":{"type":"text","text":")" +
          std::string(8000, 'x') + R"x(\n…(1 more chars truncated)"}}]})x"),
      update(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text"}})"),
      update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"#"}})"),
  };
  auto got = editor.WaitLines(want.size());
  EXPECT_EQ(got, want);
}

TEST(Sink, ApprovalOptions) {
  // Bash gets four options. Their names embed the session and persistent rules built from the same
  // tool and command by the permission functions.
  auto opts = approvalOptions("bash", "npm run build");
  ASSERT_EQ(opts.size(), 4u);
  PermissionRequestParams p{"s1", PermissionToolCall{"gate-1"}, opts};
  EXPECT_EQ(Encode(p), R"({"sessionId":"s1","toolCall":{"toolCallId":"gate-1"},"options":[)"
                       R"({"optionId":"allow_once","name":"Allow","kind":"allow_once"},)"
                       R"({"optionId":"allow_always","name":"Allow )" +
                           permission::SessionGrantRuleForScope("bash", "npm run build") +
                           R"( for this session","kind":"allow_always"},)"
                           R"({"optionId":"allow_persistent","name":"Always allow )" +
                           permission::RememberRuleForScope("bash", "npm run build") +
                           R"x( (save to config)","kind":"allow_always"},)x"
                           R"({"optionId":"reject_once","name":"Reject","kind":"reject_once"}]})");
  // exit_plan_mode offers no always-allow, only allow_once and reject_once.
  auto plan = approvalOptions("exit_plan_mode", "");
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].optionId, "allow_once");
  EXPECT_EQ(plan[1].optionId, "reject_once");
  EXPECT_EQ(plan[1].kind, PermissionOptionKind::kRejectOnce);
}

// Holds the four ApproveFunc arguments in order, so a whole callback can be compared at once.
struct Approved {
  std::string id;
  bool allow, session, persist;
  bool operator==(const Approved&) const = default;
};

// Collects approval callbacks and lets a test wait for them.
struct ApprovalLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Approved> got;
  ApproveFunc fn() {
    // The callback locks and notifies, because it is called from whatever thread gets the editor's
    // answer.
    return [this](std::string_view id, bool a, bool s, bool p) {
      std::lock_guard lock(mu);
      got.push_back({std::string(id), a, s, p});
      cv.notify_all();
    };
  }
  std::vector<Approved> wait(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kSinkBound, [&] { return got.size() >= n; });
    return got;
  }
};

// Only allow_always and allow_persistent set the session flag, and only allow_persistent persists.
// An unknown option, a cancellation (even with an optionId), an error response, an undecodable
// result and a null result all deny.
TEST(Sink, PermissionOutcomes) {
  struct Case {
    const char* name;
    std::string response;  // members after the id
    Approved want;
  };
  const Case cases[] = {
      {"allow once",
       R"("result":{"outcome":{"outcome":"selected","optionId":"allow_once"}})",
       {"7", true, false, false}},
      {"allow for the session",
       R"("result":{"outcome":{"outcome":"selected","optionId":"allow_always"}})",
       {"7", true, true, false}},
      {"allow and save",
       R"("result":{"outcome":{"outcome":"selected","optionId":"allow_persistent"}})",
       {"7", true, true, true}},
      {"reject",
       R"("result":{"outcome":{"outcome":"selected","optionId":"reject_once"}})",
       {"7", false, false, false}},
      {"unknown option",
       R"("result":{"outcome":{"outcome":"selected","optionId":"yes"}})",
       {"7", false, false, false}},
      {"cancelled",
       R"("result":{"outcome":{"outcome":"cancelled","optionId":"allow_once"}})",
       {"7", false, false, false}},
      {"error response",
       R"("error":{"code":-32602,"message":"Invalid params"})",
       {"7", false, false, false}},
      {"undecodable result", R"("result":{"outcome":"selected"})", {"7", false, false, false}},
      {"null result", R"("result":null)", {"7", false, false, false}},
  };
  for (const auto& c : cases) {
    std::string seen;
    Editor editor([&](const nlohmann::json& req) {
      seen = req.dump();
      return c.response;
    });
    ApprovalLog log;
    auto sink = newUpdateSink(editor.conn(), "s1");
    sink->bindCallbacks(log.fn(), nullptr);
    event::Event e = ev(event::Kind::kApprovalRequest);
    e.Approval = {"7", "bash", "npm test"};
    sink->Emit(e);
    // The test waits for the callback first, then waitTasks, so the sink's pending work finishes
    // before the editor and sink go away.
    auto got = log.wait(1);
    sink->waitTasks();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.want) << c.name;
    auto req = nlohmann::json::parse(editor.WaitLines(1).at(0));
    EXPECT_EQ(req["method"], "session/request_permission");
    // Approval id "7" becomes toolCallId "gate-7", and the title joins the tool name and its
    // argument text with a space.
    EXPECT_EQ(req["params"]["toolCall"], (nlohmann::json{{"toolCallId", "gate-7"},
                                                         {"title", "bash npm test"},
                                                         {"kind", "execute"},
                                                         {"status", "pending"}}))
        << c.name;
  }
}

// With no approve callback bound, no request is sent. The marker update must therefore be the
// first line the editor gets.
TEST(Sink, PermissionWithoutCallbackAsksNothing) {
  Editor editor([](const nlohmann::json&) { return std::string(R"("result":{})"); });
  auto sink = newUpdateSink(editor.conn(), "s1");
  sink->requestPermission(base::Context::Background(), "1", "bash", "ls");
  sink->Emit(marker());
  auto lines = editor.WaitLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("session/update"), std::string::npos) << lines[0];
}

// The request keeps the turn context it was emitted under. Clearing the sink's context does not
// end it, but cancelling that captured context denies it.
TEST(Sink, CancelledTurnRefusesAWaitingPermission) {
  Editor editor([](const nlohmann::json&) { return std::string(); });  // never answers
  ApprovalLog log;
  auto sink = newUpdateSink(editor.conn(), "s1");
  sink->bindCallbacks(log.fn(), nullptr);
  auto [turn, cancel] = base::WithCancel(base::Context::Background());
  sink->setTurnContext(turn);
  event::Event e = ev(event::Kind::kApprovalRequest);
  e.Approval = {"3", "write_file", ""};
  sink->Emit(e);  // returns at once although the editor never answers
  sink->clearTurnContext();
  // After clearing, the current context reports no error, so later work is not treated as
  // cancelled.
  EXPECT_TRUE(sink->currentTurnContext().Err() == base::Error());
  auto lines = editor.WaitLines(1);
  ASSERT_EQ(lines.size(), 1u);
  auto req = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(req["params"]["toolCall"]["title"], "write_file");
  {
    std::lock_guard lock(log.mu);
    EXPECT_TRUE(log.got.empty()) << "answered before the turn ended";
  }
  cancel();
  auto got = log.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Approved{"3", false, false, false}));
  sink->waitTasks();
}

// A controller whose agent runs the given calls with a fake bash tool, the interactive
// gate on, and the sink bound to it as a session does.
struct BoundController {
  std::shared_ptr<testsupport::ScriptedProvider> prov;
  std::shared_ptr<testsupport::FakeTool> bash =
      std::make_shared<testsupport::FakeTool>("bash", false, nullptr);
  std::shared_ptr<control::Controller> ctl;

  BoundController(std::vector<testsupport::ScriptedCall> calls,
                  const std::shared_ptr<updateSink>& sink)
      : prov(std::make_shared<testsupport::ScriptedProvider>(std::move(calls))) {
    // The sink is wrapped once and the same wrapper goes to the agent and the controller, so both
    // emit through one path.
    auto synced = event::Sync(sink);
    auto tools = tool::NewRegistry();
    tools->Add(agent::NewAskTool());
    tools->Add(bash);
    auto ag = agent::New(prov, tools, agent::NewSession("sys"), synced, agent::AgentOptions{});
    control::ControllerOptions opts;
    opts.Executor = ag;
    opts.Runner = ag;
    opts.Sink = synced;
    opts.Registry = tools;
    ctl = control::New(opts);
    ctl->EnableInteractiveApproval();
    sink->bindApprove(ctl);
  }
  ~BoundController() { ctl->Close(); }

  // The turn context is set only for the span of RunTurn. waitTasks comes after cancel, so every
  // pending permission task ends before results are checked.
  base::Status Run(const std::shared_ptr<updateSink>& sink, std::string_view text) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSinkBound);
    sink->setTurnContext(ctx);
    auto st = ctl->RunTurn(ctx, text);
    sink->clearTurnContext();
    cancel();
    sink->waitTasks();
    return st;
  }
};

provider::ToolCall bashCall(std::string id, std::string command) {
  // The args are built with nlohmann, so the command is quoted and escaped as JSON.
  return provider::ToolCall{std::move(id), "bash", nlohmann::json{{"command", command}}.dump()};
}

// The editor's choice reaches the controller: "allow_always" lets the call run and grants
// its prefix for the rest of the session, so the next call of that prefix is not asked.
TEST(Sink, EditorChoiceReachesTheController) {
  // Counts only permission requests. Updates are notifications and get no response anyway.
  std::atomic<int> asked{0};
  Editor editor([&](const nlohmann::json& req) {
    if (req["method"] != "session/request_permission") return std::string();
    ++asked;
    return std::string(R"("result":{"outcome":{"outcome":"selected","optionId":"allow_always"}})");
  });
  auto sink = newUpdateSink(editor.conn(), "s1");
  BoundController c({testsupport::ToolAnswer({bashCall("1", "npm run build")}),
                     testsupport::ToolAnswer({bashCall("2", "npm run build --watch")}),
                     testsupport::TextAnswer("done")},
                    sink);
  // The first call is asked. The grant from allow_always covers the longer command "npm run build
  // --watch", so it runs without a second request: two runs, one ask.
  auto st = c.Run(sink, "build");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(c.bash->calls.load(), 2);
  EXPECT_EQ(asked.load(), 1);
}

// A refusal reaches the controller as well: the call does not run.
TEST(Sink, EditorRefusalReachesTheController) {
  Editor editor([&](const nlohmann::json& req) {
    if (req["method"] != "session/request_permission") return std::string();
    return std::string(R"("result":{"outcome":{"outcome":"cancelled"}})");
  });
  auto sink = newUpdateSink(editor.conn(), "s1");
  BoundController c(
      {testsupport::ToolAnswer({bashCall("1", "rm -rf build")}), testsupport::TextAnswer("done")},
      sink);
  // The turn still succeeds after the refusal; only the bash call is skipped.
  auto st = c.Run(sink, "clean");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(c.bash->calls.load(), 0);
}

// A real controller whose model calls the ask tool: the question is declined inside
// Emit, the turn goes on without waiting, and the model sees "(no answer)".
TEST(Sink, QuestionIsDeclinedInsideEmit) {
  std::string questions =
      R"({"questions":[{"question":"Which?","options":[{"label":"A"},{"label":"B"}]}]})";
  // This editor has no responder, so a request sent to it would never be answered. The turn ends
  // only because the question is declined at once.
  Editor editor;
  auto sink = newUpdateSink(editor.conn(), "s1");
  BoundController c({testsupport::ToolAnswer({provider::ToolCall{"q1", "ask", questions}}),
                     testsupport::TextAnswer("done")},
                    sink);
  auto st = c.Run(sink, "pick one");
  ASSERT_TRUE(st) << st.error().message();
  // The second provider request carries the ask tool's result as its last message.
  auto reqs = c.prov->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& last = reqs[1].Messages.back();
  EXPECT_EQ(last.Role, provider::kRoleTool);
  EXPECT_NE(provider::ContentString(last.Content).find("(no answer)"), std::string::npos)
      << provider::ContentString(last.Content);
}

}  // namespace
}  // namespace tarnwick::acp
