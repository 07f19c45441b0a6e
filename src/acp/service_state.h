// The session service's state, shared by its source files: the live sessions of one
// connection and the prompt bookkeeping of each. Not for use outside src/acp.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/conn.h"
#include "acp/meta.h"
#include "acp/protocol.h"
#include "acp/service.h"
#include "acp/sink.h"
#include "base/context.h"
#include "base/store_time.h"

namespace tarnwick::acp {

/// One live protocol session. The lock guards the title, the times and the prompt state;
/// the fields above it are fixed once the session is registered.
class acpSession {
 public:
  std::string id;
  std::shared_ptr<control::Controller> ctrl;
  std::shared_ptr<updateSink> sink;
  std::string transcript;  ///< empty when the controller keeps no logs
  std::string cwd;

  /// Starts a prompt: a turn context derived from req and its cancel function, or
  /// nothing while a prompt runs or after the session was deleted.
  std::optional<std::pair<base::Context, base::CancelFunc>> begin(const base::Context& req);
  /// Ends the prompt begin started and raises its done signal.
  void finish();
  /// Cancels a running prompt without waiting.
  void abort();
  /// Cancels a running prompt and waits until its handler has finished, saving included.
  void abortAndWait();
  /// Marks the session deleted, so nothing of it is saved or started again, then
  /// abortAndWait.
  void deleteAndWait();
  /// After a prompt with text: saves the log, sets the title and times, writes the
  /// metadata file once the log exists. Nothing once deleted; failures are ignored.
  void persistAfterTurn(std::string_view text);

  /// The stored record of the session.
  acpSessionMeta meta() const;
  /// Its listing entry, with "_meta" holding messageCount when it has messages.
  SessionInfo info() const;

  /// Sets the record fields of a session being made.
  void setRecord(std::string title, base::StoreTime created, base::StoreTime updated);

 private:
  acpSessionMeta metaLocked() const;
  void cancelAndWait(bool markDeleted);

  mutable std::mutex mu_;
  std::string title_;
  base::StoreTime createdAt_, updatedAt_;
  base::CancelFunc cancel_;
  std::optional<base::Context> done_;  // ends when the running prompt has finished
  base::CancelFunc raiseDone_;
  bool running_ = false;
  bool deleted_ = false;
};

/// The handlers of one connection and its live sessions.
class service {
 public:
  service(std::shared_ptr<Conn> conn, std::shared_ptr<Factory> factory, AgentInfo info,
          RandomSource random);

  /// Registers every handler on the connection.
  void registerHandlers();

  using Result = std::expected<std::string, base::Error>;
  Result initialize(const base::Context& ctx, std::string_view raw);
  Result sessionNew(const base::Context& ctx, std::string_view raw);
  Result sessionLoad(const base::Context& ctx, std::string_view raw);
  Result sessionResume(const base::Context& ctx, std::string_view raw);
  Result sessionPrompt(const base::Context& ctx, std::string_view raw);
  Result sessionClose(const base::Context& ctx, std::string_view raw);
  Result sessionList(const base::Context& ctx, std::string_view raw);
  Result sessionDelete(const base::Context& ctx, std::string_view raw);
  void sessionCancel(const base::Context& ctx, std::string_view raw);

  /// Empties the live set, cancels every session's prompt and closes its controller,
  /// then waits for every approval task of every sink made.
  void closeAll();

  std::shared_ptr<acpSession> session(const std::string& id) const;
  std::shared_ptr<acpSession> takeSession(const std::string& id);
  std::vector<std::shared_ptr<acpSession>> liveSessions() const;
  /// The factory's session directory, else that of any live session's controller, else "".
  std::string sessionDir() const;

 private:
  Result openExistingSession(const base::Context& ctx, std::string_view method,
                             std::string_view raw, bool replay);
  /// A sink for the connection and id, remembered so closeAll can wait for its tasks.
  std::shared_ptr<updateSink> makeSink(const std::string& id);
  /// A controller from the factory, made interactive and bound to sink.
  std::expected<std::shared_ptr<control::Controller>, base::Error> newController(
      const base::Context& ctx, const std::string& cwd, std::vector<plugin::Spec> specs,
      const std::shared_ptr<updateSink>& sink);
  /// Adds s to the live set; returns the session it replaced, if any.
  std::shared_ptr<acpSession> registerSession(std::shared_ptr<acpSession> s);

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Factory> factory_;
  AgentInfo info_;
  RandomSource random_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<acpSession>> sessions_;  // mu_
  std::vector<std::weak_ptr<updateSink>> sinks_;                  // mu_
};

/// True when the session belongs to a listing filtered by cwd (empty: no filter): the
/// lexically cleaned paths are equal byte for byte.
bool sessionInfoMatchesCwd(const SessionInfo& info, std::string_view cwd);

/// A -32602 or -32603 failure whose message is method + ": " + text.
base::Error paramsError(std::string_view method, std::string_view text);
base::Error internalError(std::string_view method, std::string_view text);

}  // namespace tarnwick::acp
