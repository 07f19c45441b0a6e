// The event sink of one editor-protocol session: turns the controller's events into
// "session/update" notifications, approval requests into "session/request_permission"
// requests whose answers go back to the controller, and replays a loaded conversation.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/conn.h"
#include "acp/protocol.h"
#include "base/context.h"
#include "event/event.h"
#include "provider/message.h"

namespace tarnwick::control {
class Controller;
}

namespace tarnwick::acp {

/// Tool output longer than this many bytes is clipped before it is sent.
inline constexpr size_t kClipBytes = 8000;

/// text when it has at most kClipBytes bytes; else its longest valid UTF-8 prefix of at
/// most kClipBytes bytes (cut before the first invalid byte), then
/// "\n…(<bytes left out> more chars truncated)".
std::string clip(std::string_view text);

/// The protocol's tool kind for a tool name: read, search, execute, edit or other.
std::string toolKindFor(std::string_view name);

/// text when it is non-empty valid JSON (to be sent as raw JSON), else empty.
std::string rawJSON(std::string_view text);

/// The names of the options that grant for the session and that save to the
/// configuration.
struct ApprovalOptionNames {
  std::string session;
  std::string persist;
};
ApprovalOptionNames approvalOptionNames(std::string_view tool, std::string_view subject);

/// The options offered for an approval. Every kind is one the protocol defines: the
/// option that saves the rule is sent as "allow_always". Leaving plan mode grants
/// nothing, so it offers only "allow_once" and "reject_once".
std::vector<PermissionOption> approvalOptions(std::string_view tool, std::string_view subject);

/// What the chosen option id grants; every unknown id (and no choice) refuses.
struct ApprovalChoice {
  bool allow = false;
  bool session = false;
  bool persist = false;
};
ApprovalChoice approvalChoiceFor(std::string_view optionId);

/// The controller's answers, as the sink calls them: Approve (id, allow, grant for the
/// session, persist) and AnswerQuestion (question set id, answers).
using ApproveFunc =
    std::function<void(std::string_view id, bool allow, bool session, bool persist)>;
using AnswerFunc = std::function<void(std::string_view id, std::vector<event::AskAnswer> answers)>;

/// One protocol session's sink. Emit is called on the turn's thread (serialised by the
/// controller's wrapper); approval requests run on tasks of their own, each holding the
/// sink alive, so Emit never waits for the editor. The connection must outlive every
/// such task: the owner calls waitTasks before it drops the connection.
class updateSink final : public event::Sink, public std::enable_shared_from_this<updateSink> {
 public:
  updateSink(std::shared_ptr<Notifier> conn, std::string sessionID);
  ~updateSink() override;
  updateSink(const updateSink&) = delete;
  updateSink& operator=(const updateSink&) = delete;

  /// Binds approvals to ctrl's Approve and questions to its AnswerQuestion. The sink
  /// holds the controller weakly (the controller holds the sink).
  void bindApprove(const std::shared_ptr<control::Controller>& ctrl);
  /// The same with plain callbacks; an empty approve leaves approvals unanswered (the
  /// form of a replay-only sink), an empty answer leaves questions alone.
  void bindCallbacks(ApproveFunc approve, AnswerFunc answer);

  void Emit(const event::Event& e) override;

  void setTurnContext(base::Context ctx);
  void clearTurnContext();
  /// The running prompt's context, or the background when none is set.
  base::Context currentTurnContext() const;

  /// Sends one "session/update"; a failure to send is ignored.
  void send(const SessionUpdate& update);
  /// Sends a loaded conversation as updates; only tool results are clipped.
  void replay(const std::vector<provider::Message>& messages);
  /// Asks the editor about one approval under ctx and answers the approval callback;
  /// anything but a selected option counts as a refusal. Blocks until answered.
  void requestPermission(const base::Context& ctx, const std::string& approvalID,
                         const std::string& tool, const std::string& subject);

  /// Blocks until every approval task started by Emit has ended.
  void waitTasks();

  const std::string& sessionID() const { return sessionID_; }

 private:
  void startPermission(const event::Approval& a);
  void declineQuestions(const event::Ask& ask);
  void sendChunk(std::string_view kind, std::string text);

  std::shared_ptr<Notifier> conn_;
  std::string sessionID_;

  mutable std::mutex mu_;
  ApproveFunc approve_;                   // mu_
  AnswerFunc answer_;                     // mu_
  std::optional<base::Context> turnCtx_;  // mu_

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  size_t tasks_ = 0;  // tasksMu_
};

/// A sink without callbacks for conn and the session id.
std::shared_ptr<updateSink> newUpdateSink(std::shared_ptr<Notifier> conn, std::string sessionID);

}  // namespace tarnwick::acp
