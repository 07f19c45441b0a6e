/*
 * Turns the controller's events for one protocol session into "session/update" notifications, and
 * answers its approvals and questions through callbacks bound to the controller. Emit maps each
 * event kind to a message chunk, a tool call or a tool call update. Each approval request starts a
 * detached thread that asks the editor through "session/request_permission" under the turn's
 * context and then calls the approve callback. A counter under tasksMu_ tracks those threads so
 * that waitTasks can block until all have ended. The callbacks and the turn context live under mu_
 * and are copied out before use, so no lock is held while the controller or the connection runs.
 */
#include "acp/sink.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "control/controller.h"
#include "permission/bash.h"

namespace tarnwick::acp {

namespace {

// The option ids sent to the editor; approvalChoiceFor maps back only these strings, so an id the
// editor invents refuses.
constexpr std::string_view kOptAllowOnce = "allow_once";
constexpr std::string_view kOptAllowAlways = "allow_always";
constexpr std::string_view kOptAllowPersistent = "allow_persistent";
constexpr std::string_view kOptRejectOnce = "reject_once";
// Leaving plan mode: the controller grants and saves nothing for it.
constexpr std::string_view kExitPlanMode = "exit_plan_mode";

// A plain substring test, applied by toolKindFor to the lowercased tool name.
bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string clip(std::string_view text) {
  if (text.size() <= kClipBytes) return std::string(text);
  size_t cut = 0;
  // Steps over whole runes so the cut never splits a UTF-8 sequence. It stops before an invalid
  // byte (the error rune with size 1) or before a rune that would cross kClipBytes. Example: if a
  // 3-byte rune starts at byte 7999, cut stays 7999.
  while (cut < kClipBytes) {
    auto r = base::DecodeRune(text, cut);
    bool invalid = r.rune == base::kRuneError && r.size == 1;
    if (invalid || cut + r.size > kClipBytes) break;
    cut += r.size;
  }
  // The count is text.size() - cut in bytes, so with a 9000-byte text cut at 8000 the note reads
  // "1000 more chars truncated".
  return fmt::format("{}\n…({} more chars truncated)", text.substr(0, cut), text.size() - cut);
}

std::string toolKindFor(std::string_view name) {
  if (name == "ls" || name == "glob" || name == "read_file") return "read";
  if (name == "grep") return "search";
  if (name == "bash") return "execute";
  if (name == "edit_file" || name == "multiedit" || name == "write_file") return "edit";
  std::string n = base::ToLower(name);
  // The exact names above win. Otherwise the substring groups are tried in this order, so the
  // first match decides: "Find_And_Replace" lowercases to contain "find" and is reported as
  // "search", not "edit".
  if (containsAny(n, {"search", "grep", "find"})) return "search";
  if (containsAny(n, {"edit", "write", "replace"})) return "edit";
  if (containsAny(n, {"read", "cat", "view"})) return "read";
  if (containsAny(n, {"bash", "exec", "shell", "run"})) return "execute";
  return "other";
}

std::string rawJSON(std::string_view text) {
  // Empty or malformed arguments yield an empty string, so a tool call never carries raw input
  // that is not JSON.
  if (text.empty() || !base::ValidJson(text)) return {};
  return std::string(text);
}

ApprovalOptionNames approvalOptionNames(std::string_view tool, std::string_view subject) {
  return {"Allow " + permission::SessionGrantRuleForScope(tool, subject) + " for this session",
          "Always allow " + permission::RememberRuleForScope(tool, subject) + " (save to config)"};
}

std::vector<PermissionOption> approvalOptions(std::string_view tool, std::string_view subject) {
  using K = PermissionOptionKind;
  // Leaving plan mode has no session or saved grant, so only the one-time allow and the refusal
  // are offered.
  if (tool == kExitPlanMode) {
    return {{std::string(kOptAllowOnce), "Allow", K::kAllowOnce},
            {std::string(kOptRejectOnce), "Reject", K::kRejectOnce}};
  }
  auto names = approvalOptionNames(tool, subject);
  // The saving option keeps its id and name but travels with a kind the protocol knows:
  // a client that checks kinds refuses the whole request otherwise.
  return {{std::string(kOptAllowOnce), "Allow", K::kAllowOnce},
          {std::string(kOptAllowAlways), std::move(names.session), K::kAllowAlways},
          {std::string(kOptAllowPersistent), std::move(names.persist), K::kAllowAlways},
          {std::string(kOptRejectOnce), "Reject", K::kRejectOnce}};
}

// "allow_once" grants this call only, "allow_always" also grants it for the session, and
// "allow_persistent" also saves it. Every other id, "reject_once" included, returns all false.
ApprovalChoice approvalChoiceFor(std::string_view optionId) {
  if (optionId == kOptAllowOnce) return {true, false, false};
  if (optionId == kOptAllowAlways) return {true, true, false};
  if (optionId == kOptAllowPersistent) return {true, true, true};
  return {};
}

// ---- updateSink ----------------------------------------------------------------------

updateSink::updateSink(std::shared_ptr<Notifier> conn, std::string sessionID)
    : conn_(std::move(conn)), sessionID_(std::move(sessionID)) {}

updateSink::~updateSink() = default;

std::shared_ptr<updateSink> newUpdateSink(std::shared_ptr<Notifier> conn, std::string sessionID) {
  return std::make_shared<updateSink>(std::move(conn), std::move(sessionID));
}

void updateSink::bindApprove(const std::shared_ptr<control::Controller>& ctrl) {
  // Held weakly because the controller holds the sink. Once the controller is gone, answers are
  // dropped instead of keeping it alive.
  std::weak_ptr<control::Controller> weak = ctrl;
  bindCallbacks(
      [weak](std::string_view id, bool allow, bool session, bool persist) {
        if (auto c = weak.lock()) c->Approve(id, allow, session, persist);
      },
      [weak](std::string_view id, std::vector<event::AskAnswer> answers) {
        if (auto c = weak.lock()) c->AnswerQuestion(id, std::move(answers));
      });
}

void updateSink::bindCallbacks(ApproveFunc approve, AnswerFunc answer) {
  // Guarded because approval threads copy approve_ while a new binding may be set.
  std::lock_guard lock(mu_);
  approve_ = std::move(approve);
  answer_ = std::move(answer);
}

void updateSink::setTurnContext(base::Context ctx) {
  std::lock_guard lock(mu_);
  turnCtx_ = std::move(ctx);
}

void updateSink::clearTurnContext() {
  std::lock_guard lock(mu_);
  turnCtx_.reset();
}

base::Context updateSink::currentTurnContext() const {
  std::lock_guard lock(mu_);
  // Returned by value, so an approval thread keeps the turn's context even after clearTurnContext
  // resets it.
  return turnCtx_ ? *turnCtx_ : base::Context::Background();
}

void updateSink::send(const SessionUpdate& update) {
  // A sink made without a connection sends nothing. The Notify result is discarded.
  if (!conn_) return;
  try {
    (void)conn_->Notify("session/update", Encode(SessionUpdateParams{sessionID_, update}));
  } catch (const std::exception&) {
    // A notification that cannot be encoded or written is dropped; the turn goes on.
  }
}

void updateSink::sendChunk(std::string_view kind, std::string text) {
  send(MessageChunk{std::string(kind), TextBlock(std::move(text))});
}

void updateSink::Emit(const event::Event& e) {
  using event::Kind;
  switch (e.Kind) {
    case Kind::kReasoning:
      if (!e.Text.empty()) sendChunk("agent_thought_chunk", e.Text);
      return;
    case Kind::kText:
      if (!e.Text.empty()) sendChunk("agent_message_chunk", e.Text);
      return;
    case Kind::kToolDispatch:
      // Partial dispatches are skipped, so one tool call yields one "pending" update, and only
      // when its dispatch is complete.
      if (!e.Tool.Partial) {
        send(ToolCall{e.Tool.ID, e.Tool.Name, toolKindFor(e.Tool.Name), "pending",
                      rawJSON(e.Tool.Args)});
      }
      return;
    case Kind::kToolResult: {
      // A non-empty error marks the call failed, and the clipped error text replaces the output as
      // its content.
      bool failed = !e.Tool.Err.empty();
      send(ToolCallUpdate{e.Tool.ID,
                          failed ? "failed" : "completed",
                          {ToolContent{TextBlock(clip(failed ? e.Tool.Err : e.Tool.Output))}}});
      return;
    }
    case Kind::kNotice:
      // Only warnings with text reach the editor; other notices are dropped.
      if (e.Level == event::Level::kWarning && !e.Text.empty()) {
        sendChunk("agent_message_chunk", "\n\n[warning] " + e.Text);
      }
      return;
    case Kind::kApprovalRequest:
      startPermission(e.Approval);
      return;
    case Kind::kAskRequest:
      declineQuestions(e.Ask);
      return;
    case Kind::kCompactionDone:
      // The note is sent only when a summary was produced and reports the number of messages
      // compacted.
      if (!e.Compaction.Summary.empty()) {
        sendChunk("agent_message_chunk",
                  fmt::format("\n\n[compacted {} earlier messages to save context]",
                              e.Compaction.Messages));
      }
      return;
    default:
      return;
  }
}

// The protocol has no way to put a question to the editor, so a question set is answered
// at once with no answers (the ask tool reports "(no answer)") instead of holding the
// turn until the editor cancels. The controller registers the set before it emits, so
// the answer is found here, on the emitting thread.
void updateSink::declineQuestions(const event::Ask& ask) {
  // Copied under mu_ and called outside it, so the controller runs the callback without the sink's
  // lock held.
  AnswerFunc answer;
  {
    std::lock_guard lock(mu_);
    answer = answer_;
  }
  if (answer) answer(ask.ID, {});
}

void updateSink::startPermission(const event::Approval& a) {
  // Taken on the emitting thread, so the editor request runs under the turn that raised the
  // approval.
  base::Context ctx = currentTurnContext();
  {
    std::lock_guard lock(tasksMu_);
    // Counted before the thread exists, so a waitTasks called right after Emit cannot miss this
    // task.
    ++tasks_;
  }
  // The detached thread holds the sink alive until it ends.
  auto self = shared_from_this();
  // Decrements the task count and wakes waitTasks at zero. It is called once on either path: at
  // the end of the thread, or at once when the thread cannot be made.
  auto done = [self] {
    std::lock_guard lock(self->tasksMu_);
    if (--self->tasks_ == 0) self->tasksCv_.notify_all();
  };
  try {
    std::thread([self, ctx, a, done] {
      try {
        self->requestPermission(ctx, a.ID, a.Tool, a.Subject);
      } catch (const std::exception&) {
        // Left unanswered, the approval ends with the turn's cancellation.
      }
      done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to ask on: refuse at once rather than leave the turn waiting.
    done();
    // With no thread, the approval is refused through the same copied callback, so the controller
    // still gets an answer.
    ApproveFunc approve;
    {
      std::lock_guard lock(mu_);
      approve = approve_;
    }
    if (approve) approve(a.ID, false, false, false);
  }
}

void updateSink::waitTasks() {
  std::unique_lock lock(tasksMu_);
  // The predicate returns at once when no task is running and guards against spurious wakeups.
  tasksCv_.wait(lock, [this] { return tasks_ == 0; });
}

void updateSink::requestPermission(const base::Context& ctx, const std::string& approvalID,
                                   const std::string& tool, const std::string& subject) {
  ApproveFunc approve;
  {
    std::lock_guard lock(mu_);
    approve = approve_;
  }
  // Without an approve callback (a replay-only sink), no request is sent and the approval stays
  // open.
  if (!approve) return;
  // For example, tool "bash" with subject "ls -la" gives the title "bash ls -la".
  std::string title = subject.empty() ? tool : tool + " " + subject;
  PermissionRequestParams params{
      sessionID_,
      PermissionToolCall{"gate-" + approvalID, std::move(title), toolKindFor(tool), "pending", ""},
      approvalOptions(tool, subject)};
  // Starts all false, so a missing connection, an error reply, an undecodable answer, an outcome
  // other than "selected" or an unknown option all end as a refusal. approve is then called
  // exactly once.
  ApprovalChoice choice;
  if (conn_) {
    try {
      auto res = conn_->Request(ctx, "session/request_permission", Encode(params));
      if (res) {
        auto decoded = DecodePermissionRequestResult(*res);
        if (decoded && decoded->outcome.outcome == "selected") {
          choice = approvalChoiceFor(decoded->outcome.optionId);
        }
      }
    } catch (const std::exception&) {
      choice = {};  // counted as a refusal like every other failure
    }
  }
  approve(approvalID, choice.allow, choice.session, choice.persist);
}

// ---- replay --------------------------------------------------------------------------

void updateSink::replay(const std::vector<provider::Message>& messages) {
  // Walks the history in order, marking tool calls "completed" because they have already run.
  // Messages with other roles and absent content are skipped, and only tool results are clipped.
  for (const auto& m : messages) {
    if (m.Role == provider::kRoleUser) {
      if (!m.Content.Absent()) {
        sendChunk("user_message_chunk", provider::ContentString(m.Content));
      }
    } else if (m.Role == provider::kRoleAssistant) {
      if (!m.ReasoningContent.empty()) sendChunk("agent_thought_chunk", m.ReasoningContent);
      if (!m.Content.Absent()) {
        sendChunk("agent_message_chunk", provider::ContentString(m.Content));
      }
      for (const auto& tc : m.ToolCalls) {
        send(ToolCall{tc.ID, tc.Name, toolKindFor(tc.Name), "completed", rawJSON(tc.Arguments)});
      }
    } else if (m.Role == provider::kRoleTool) {
      send(ToolCallUpdate{m.ToolCallID,
                          "completed",
                          {ToolContent{TextBlock(clip(provider::ContentString(m.Content)))}}});
    }
  }
}

}  // namespace tarnwick::acp
