// The control routes of the serve server: each reads its body (when it has one), calls the
// current controller and answers with a status, plain JSON or a plain-text error.
#include "agent/branch.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "control/controller.h"
#include "httpd/server.h"
#include "jobs/jobs.h"
#include "serve/respond.h"
#include "serve/server.h"

namespace tarnwick::serve {
namespace {

using httpd::Request;
using httpd::Response;

void noContent(Response& res) { res.status = 204; }

// The event stream holds no thread: the broadcaster offers each event to the stream's
// bounded queue (a full queue loses that event; a client that stops reading is dropped
// when a write times out), and the server writes it out and sends the pings. The stream
// ends when the client goes or the server stops.
void events(Server& s, const Request&, Response& res, const base::Context&) {
  // Content-Type is skipped here because setAttached sets "text/event-stream" itself.
  for (const auto& [name, value] : EventStreamHeaders()) {
    if (name != "Content-Type") res.setHeader(name, value);
  }
  // The server's writer sends the heartbeat line at the ping period, truncated to whole
  // milliseconds.
  res.heartbeatPeriod =
      std::chrono::duration_cast<std::chrono::milliseconds>(s.options().stream.pingPeriod);
  res.heartbeat = ": ping\n\n";
  res.setAttached("text/event-stream",
                  [bc = s.broadcasterPtr()](std::shared_ptr<httpd::StreamWriter> w) {
                    // Queued before subscribing, so ": connected" always comes ahead of the first
                    // event.
                    w->offer(": connected\n\n");
                    // deliver runs on the emitting thread under the broadcaster's lock, so it only
                    // offers the line and never waits. When offer returns false, the broadcaster
                    // drops this subscription.
                    auto unsubscribe = bc->SubscribePush([w](const std::string& data) {
                      std::string line;
                      // The 8 extra bytes are the 6 of "data: " and the 2 of the closing "\n\n".
                      line.reserve(data.size() + 8);
                      line.append("data: ").append(data).append("\n\n");
                      return w->offer(line);
                    });
                    // bc is captured even though the body does not use it, so the broadcaster
                    // stays alive until unsubscribe runs, as the broadcaster must outlive its
                    // subscriptions.
                    w->onEnd([bc, unsubscribe] { unsubscribe(); });
                  });
}

void context(Server& s, const Request& req, Response& res, const base::Context&) {
  auto [used, window] = s.ctl()->ContextSnapshot();
  base::JsonWriter w;
  w.BeginObject().Key("used").Int(used).Key("window").Int(window).EndObject();
  // A client that polls with the previous ETag gets 304 while used and window stay the same.
  writeJSONCached(req, res, w.str());
}

// The argument of a "/model X" or "/effort X" line, or nothing.
std::optional<std::string_view> commandArgument(std::string_view line, std::string_view word) {
  // For example, "/model gpt" gives "gpt", "/modelx" gives nothing because the next character is
  // no space, and "/model" alone or "/model   " give nothing.
  if (!line.starts_with(word) || line.size() <= word.size()) return std::nullopt;
  const char next = line[word.size()];
  if (next != ' ' && next != '\t') return std::nullopt;
  std::string_view arg = base::TrimSpace(line.substr(word.size()));
  if (arg.empty()) return std::nullopt;
  return arg;
}

void submit(Server& s, const Request& req, Response& res, const base::Context& ctx) {
  auto body = Body::Parse(req.body);
  std::string input;
  // String returns true with an empty string for a missing or null key, so the empty check rejects
  // missing, null and "" alike.
  if (!body || !body->String("input", input) || input.empty()) {
    return writeError(res, 400, "missing input");
  }
  // Only the trimmed copy is checked for commands; plain input is submitted exactly as sent.
  const std::string_view line = base::TrimSpace(input);
  base::Status st;
  if (auto ref = commandArgument(line, "/model")) {
    st = s.switchModel(ctx, *ref);
  } else if (auto level = commandArgument(line, "/effort")) {
    st = s.switchEffort(ctx, *level);
  } else {
    s.ctl()->Submit(input);
    // Plain input is answered 202, while the two commands answer 204 or 500 after the switch has
    // run.
    res.status = 202;
    return;
  }
  if (!st) return writeError(res, 500, st.error().message());
  noContent(res);
}

void cancel(Server& s, const Request&, Response& res, const base::Context&) {
  s.ctl()->Cancel();
  noContent(res);
}

void approve(Server& s, const Request& req, Response& res, const base::Context&) {
  auto body = Body::Parse(req.body);
  std::string id;
  bool allow = false, session = false, persist = false;
  // The getters run left to right and stop at the first wrong type. A missing allow, session or
  // persist reads as false, and every failure, including an empty id, gives the same message.
  if (!body || !body->String("id", id) || !body->Bool("allow", allow) ||
      !body->Bool("session", session) || !body->Bool("persist", persist) || id.empty()) {
    return writeError(res, 400, "missing id");
  }
  s.ctl()->Approve(id, allow, session, persist);
  noContent(res);
}

// The routes whose body is one boolean `on`.
void onOff(Server& s, const Request& req, Response& res,
           void (control::Controller::*set)(bool)) {
  auto body = Body::Parse(req.body);
  bool on = false;
  if (!body || !body->Bool("on", on)) return writeError(res, 400, "bad body");
  (s.ctl().get()->*set)(on);
  noContent(res);
}

void plan(Server& s, const Request& req, Response& res, const base::Context&) {
  onOff(s, req, res, &control::Controller::SetPlanMode);
}

void autoApprove(Server& s, const Request& req, Response& res, const base::Context&) {
  onOff(s, req, res, &control::Controller::SetAutoApproveTools);
}

void compact(Server& s, const Request&, Response& res, const base::Context& ctx) {
  // Refused before anything runs, so a running turn's history is neither folded nor saved.
  if (s.ctl()->Running()) return writeError(res, 409, "cannot compact while a turn is running");
  if (auto st = s.ctl()->Compact(ctx, ""); !st) return writeError(res, 500, st.error().message());
  if (auto st = s.ctl()->Snapshot(); !st) {
    // A failed save after a successful compact is only logged; the reply stays 204.
    base::log::Warn("serve: snapshot after compact", {base::log::Err(st.error())});
  }
  noContent(res);
}

void newSession(Server& s, const Request&, Response& res, const base::Context&) {
  if (auto st = s.ctl()->NewSession(); !st) return writeError(res, 500, st.error().message());
  noContent(res);
}

// The body of the routes that name a turn; nothing when it is missing or negative.
std::optional<Body> turnBody(const Request& req, int64_t& turn) {
  auto body = Body::Parse(req.body);
  // A missing or null turn reads as 0. A fraction such as 2.5, or a string, fails in Int, and -1
  // fails the sign check.
  if (!body || !body->Int("turn", turn) || turn < 0) return std::nullopt;
  return body;
}

void rewind(Server& s, const Request& req, Response& res, const base::Context&) {
  int64_t turn = 0;
  auto body = turnBody(req, turn);
  std::string scope;
  if (!body || !body->String("scope", scope)) return writeError(res, 400, "missing turn");
  // "code" maps to 0 and "conversation" to 1. Any other scope, including a missing or empty one,
  // maps to 2.
  const int which = scope == "code" ? 0 : scope == "conversation" ? 1 : 2;
  if (auto st = s.ctl()->Rewind(turn, which); !st) {
    return writeError(res, 500, st.error().message());
  }
  noContent(res);
}

void fork(Server& s, const Request& req, Response& res, const base::Context&) {
  int64_t turn = 0;
  auto body = turnBody(req, turn);
  std::string name;
  // A missing name reaches ForkNamed as an empty string.
  if (!body || !body->String("name", name)) return writeError(res, 400, "missing turn");
  auto path = s.ctl()->ForkNamed(turn, name);
  if (!path) return writeError(res, 500, path.error().message());
  base::JsonWriter w;
  w.BeginObject().Key("path").String(*path).EndObject();
  writeJSON(res, w.Take());
}

void summarize(Server& s, const Request& req, Response& res, const base::Context& ctx) {
  int64_t turn = 0;
  auto body = turnBody(req, turn);
  std::string mode;
  if (!body || !body->String("mode", mode)) return writeError(res, 400, "missing turn");
  base::Status st;
  if (mode == "from") {
    st = s.ctl()->SummarizeFrom(ctx, turn);
  } else if (mode == "upto") {
    st = s.ctl()->SummarizeUpTo(ctx, turn);
  } else {
    // A missing mode reads as empty and lands here.
    return writeError(res, 400, "mode must be 'from' or 'upto'");
  }
  if (!st) return writeError(res, 500, st.error().message());
  noContent(res);
}

void approvalMode(Server& s, const Request& req, Response& res, const base::Context&) {
  auto body = Body::Parse(req.body);
  std::string mode;
  if (!body || !body->String("mode", mode)) return writeError(res, 400, "bad body");
  // Only a trimmed, lower-cased copy is checked, so " Auto" passes, and the string handed to the
  // controller is the one as sent.
  const std::string norm = base::AsciiLower(base::TrimSpace(mode));
  if (norm != "ask" && norm != "auto" && norm != "yolo") {
    return writeError(res, 400, "mode must be ask, auto, or yolo");
  }
  s.ctl()->SetToolApprovalMode(mode);
  noContent(res);
}

// The answers list: each {QuestionID, Selected}; false when any part has the wrong type.
bool readAnswers(const Body& body, std::vector<event::AskAnswer>& out) {
  const nlohmann::json* list = body.Field("answers");
  // A missing or null answers field leaves the list empty and is accepted.
  if (!list) return true;
  if (!list->is_array()) return false;
  for (const nlohmann::json& item : *list) {
    event::AskAnswer a;
    // A null item still appends an empty answer, so the positions in the list are kept.
    if (!item.is_null()) {
      // Each item is re-encoded and parsed as a Body, so its keys are matched as top-level keys
      // are, and an item that is no object fails here.
      auto one = Body::Parse(item.dump());
      if (!one || !one->String("questionId", a.QuestionID)) return false;
      if (const nlohmann::json* sel = one->Field("selected")) {
        if (!sel->is_array()) return false;
        for (const nlohmann::json& label : *sel) {
          if (!label.is_string() && !label.is_null()) return false;
          // A null label becomes an empty string; any other non-string label rejects the whole
          // body.
          a.Selected.push_back(label.is_string() ? label.get<std::string>() : "");
        }
      }
    }
    out.push_back(std::move(a));
  }
  return true;
}

void answer(Server& s, const Request& req, Response& res, const base::Context&) {
  auto body = Body::Parse(req.body);
  std::string id;
  std::vector<event::AskAnswer> answers;
  // id is read before answers, but either failure gives the same "missing id" reply.
  if (!body || !body->String("id", id) || !readAnswers(*body, answers) || id.empty()) {
    return writeError(res, 400, "missing id");
  }
  s.ctl()->AnswerQuestion(id, std::move(answers));
  noContent(res);
}

void forget(Server& s, const Request& req, Response& res, const base::Context&) {
  auto body = Body::Parse(req.body);
  std::string name;
  if (!body || !body->String("name", name) || name.empty()) {
    return writeError(res, 400, "missing name");
  }
  if (auto st = s.ctl()->ForgetMemory(name); !st) {
    return writeError(res, 500, st.error().message());
  }
  noContent(res);
}

void checkpoints(Server& s, const Request&, Response& res, const base::Context&) {
  base::JsonWriter w;
  w.BeginArray();
  // files is the number of paths the checkpoint holds, not their names.
  for (const checkpoint::Meta& m : s.ctl()->Checkpoints()) {
    w.BeginObject()
        .Key("turn")
        .Int(m.Turn)
        .Key("prompt")
        .String(m.Prompt)
        .Key("files")
        .Int(static_cast<int64_t>(m.Paths.size()))
        .EndObject();
  }
  w.EndArray();
  writeJSON(res, w.Take());
}

void branches(Server& s, const Request&, Response& res, const base::Context&) {
  auto list = s.ctl()->Branches();
  if (!list) return writeError(res, 500, list.error().message());
  base::JsonWriter w;
  w.BeginObject().Key("branches").BeginArray();
  // Each branch is already-encoded JSON and is inserted as it is.
  for (const agent::BranchInfo& b : *list) w.Raw(agent::EncodeBranchInfo(b));
  w.EndArray();
  w.Key("tree").String(s.ctl()->BranchTreeText()).EndObject();
  writeJSON(res, w.Take());
}

void writeUsage(base::JsonWriter& w, const provider::Usage& u) {
  w.BeginObject()
      .Key("PromptTokens")
      .Int(u.PromptTokens)
      .Key("CompletionTokens")
      .Int(u.CompletionTokens)
      .Key("TotalTokens")
      .Int(u.TotalTokens)
      .Key("CacheHitTokens")
      .Int(u.CacheHitTokens)
      .Key("CacheMissTokens")
      .Int(u.CacheMissTokens)
      .Key("ReasoningTokens")
      .Int(u.ReasoningTokens)
      .Key("FinishReason")
      .String(u.FinishReason)
      .EndObject();
}

void writeBalance(base::JsonWriter& w, const billing::Balance& b) {
  w.BeginObject().Key("Available").Bool(b.Available).Key("Infos").BeginArray();
  for (const billing::Info& i : b.Infos) {
    w.BeginObject()
        .Key("Currency")
        .String(i.Currency)
        .Key("TotalBalance")
        .String(i.TotalBalance)
        .Key("GrantedBalance")
        .String(i.GrantedBalance)
        .Key("ToppedUpBalance")
        .String(i.ToppedUpBalance)
        .EndObject();
  }
  w.EndArray().EndObject();
}

// The status object; its keys in alphabetical order.
void status(Server& s, const Request&, Response& res, const base::Context& ctx) {
  auto c = s.ctl();
  const std::string mode = c->ToolApprovalMode();
  // autoApproveTools and bypass both report whether the mode is "yolo".
  const bool yolo = mode == "yolo";
  auto [used, window] = c->ContextSnapshot();
  auto [hit, miss] = c->SessionCache();
  auto usage = c->LastUsage();
  std::optional<billing::Balance> balance;
  // balance is set only when the call succeeds and also carries a value; otherwise its key is left
  // out.
  if (auto b = c->Balance(ctx); b && *b) balance = **b;
  std::vector<jobs::View> running;
  // Jobs() may be null, and then the list stays empty.
  if (c->Jobs()) running = c->Jobs()->Running();

  base::JsonWriter w;
  w.BeginObject().Key("autoApproveTools").Bool(yolo);
  // Optional keys (balance, jobs, lastUsage) are written only when present, in their place in the
  // alphabetical order.
  if (balance) writeBalance(w.Key("balance"), *balance);
  w.Key("bypass").Bool(yolo).Key("cacheHit").Int(hit).Key("cacheMiss").Int(miss);
  w.Key("cwd").String(c->SessionDir()).Key("goal").String(c->Goal());
  w.Key("goalStatus").String(c->GoalStatus());
  if (!running.empty()) {
    w.Key("jobs").BeginArray();
    // Each job view is already-encoded JSON.
    for (const jobs::View& v : running) w.Raw(jobs::MarshalView(v));
    w.EndArray();
  }
  w.Key("label").String(c->Label());
  if (usage) writeUsage(w.Key("lastUsage"), *usage);
  w.Key("plan").Bool(c->PlanMode()).Key("running").Bool(c->Running());
  w.Key("toolApprovalMode").String(mode).Key("used").Int(used).Key("window").Int(window);
  w.EndObject();
  writeJSON(res, w.Take());
}

void skills(Server& s, const Request&, Response& res, const base::Context&) {
  base::JsonWriter w;
  w.BeginArray();
  for (const skill::Skill& k : s.ctl()->SkillsListed()) {
    // subagent is true only when RunAs equals kRunAsSubagent.
    w.BeginObject()
        .Key("name")
        .String(k.Name)
        .Key("scope")
        .String(k.Scope)
        .Key("subagent")
        .Bool(k.RunAs == skill::kRunAsSubagent)
        .Key("description")
        .String(k.Description)
        .EndObject();
  }
  w.EndArray();
  writeJSON(res, w.Take());
}

}  // namespace

std::vector<Route> controlRoutes() {
  // Lookup matches the method and path exactly and takes the first row that matches;
  // "/auto-approve-tools" and "/bypass" share one handler, and the GET rows also answer HEAD.
  return {
      {"GET", "/events", events},
      {"GET", "/context", context},
      {"POST", "/submit", submit},
      {"POST", "/cancel", cancel},
      {"POST", "/approve", approve},
      {"POST", "/plan", plan},
      {"POST", "/compact", compact},
      {"POST", "/new", newSession},
      {"POST", "/rewind", rewind},
      {"POST", "/fork", fork},
      {"POST", "/summarize", summarize},
      {"POST", "/tool-approval-mode", approvalMode},
      {"POST", "/auto-approve-tools", autoApprove},
      {"POST", "/bypass", autoApprove},
      {"POST", "/answer", answer},
      {"POST", "/forget", forget},
      {"GET", "/checkpoints", checkpoints},
      {"GET", "/branches", branches},
      {"GET", "/status", status},
      {"GET", "/skills", skills},
  };
}

}  // namespace tarnwick::serve
