/*
 * Serves the agent side of the session protocol over one connection. It maps JSON-RPC methods to
 * handlers that create, open, prompt, cancel and close sessions. service keeps the live acpSession
 * objects in a map under mu_, plus weak references to every update sink it made. Each acpSession
 * holds its controller, sink, cwd and transcript path, and guards its turn state with its own
 * mutex. A prompt runs begin, then setTurnContext, RunTurn and persistAfterTurn, and its End guard
 * then clears the context and calls finish. ServeWith registers the handlers before conn->Serve
 * and calls closeAll once Serve returns.
 */
#include "acp/service.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "acp/service_state.h"
#include "agent/log_file.h"
#include "agent/subagent_store.h"
#include "base/text.h"
#include "control/controller.h"
#include "fileutil/path.h"

namespace tarnwick::acp {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Only the bytes A to Z change; every other byte, including those of UTF-8 text, passes through as
// is.
std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::expected<std::string, base::Error> processCwd() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return base::Fail(base::NewError(std::string("resolve cwd: ") + std::strerror(errno)));
  }
  // getcwd writes a NUL-terminated path into the PATH_MAX buffer, so the string is cut back to
  // that length.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

base::Error cwdNotAbsolute() { return base::NewError("cwd must be an absolute path"); }

}  // namespace

// The method name prefixes the text, for example "session/new: cwd must be an absolute path", sent
// with the invalid-params code.
base::Error paramsError(std::string_view method, std::string_view text) {
  return NewRPCError(kInvalidParams, fmt::format("{}: {}", method, text));
}

base::Error internalError(std::string_view method, std::string_view text) {
  return NewRPCError(kInternalError, fmt::format("{}: {}", method, text));
}

// ---- shared steps -----------------------------------------------------------------

std::expected<std::string, base::Error> newSessionID(const RandomSource& random) {
  unsigned char b[16];
  if (auto st = random(b, sizeof b); !st) return base::Fail(st.error());
  // These two masks set the version nibble to 4 and the variant bits to 10, which makes the 16
  // random bytes an RFC 4122 version-4 UUID.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (size_t i = 0; i < sizeof b; ++i) {
    // The hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 hex groups, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// Allows only letters, digits, '-', '_' and '.', and rejects "." and "..". The id is passed to
// transcriptPath, so it can hold no separator and can name no current or parent directory.
bool isSafeSessionID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

base::Status validateSessionID(std::string_view method, std::string_view id) {
  std::string_view t = base::TrimSpace(id);
  if (t.empty()) return base::Fail(paramsError(method, "missing sessionId"));
  // Surrounding spaces are rejected, not trimmed: "   " gives "missing sessionId" and " abc" gives
  // "invalid sessionId".
  if (t != id || !isSafeSessionID(id)) return base::Fail(paramsError(method, "invalid sessionId"));
  return {};
}

// Tries three sources in order: the given cwd, which is trimmed, must be absolute and is cleaned;
// then the cwd stored in the session's record; then the process cwd.
std::expected<std::string, base::Error> resolveSessionCwd(std::string_view given,
                                                          std::optional<std::string> sessionID,
                                                          std::string_view sessionDir) {
  std::string cwd = trimmed(given);
  if (!cwd.empty()) {
    if (!fileutil::IsAbsPath(cwd)) return base::Fail(cwdNotAbsolute());
    return fileutil::CleanPath(cwd);
  }
  if (sessionID && !sessionDir.empty()) {
    // A record that cannot be read counts as none.
    auto rec = loadACPMeta(transcriptPath(sessionDir, *sessionID));
    if (rec && *rec && !(*rec)->cwd.empty()) {
      // A stored relative cwd is an error rather than a reason to fall back to the process cwd.
      if (!fileutil::IsAbsPath((*rec)->cwd)) {
        return base::Fail(base::NewError("stored cwd must be an absolute path"));
      }
      return fileutil::CleanPath((*rec)->cwd);
    }
  }
  return processCwd();
}

std::expected<std::vector<plugin::Spec>, base::Error> mcpSpecs(
    const std::vector<MCPServerSpec>& servers, const std::string& cwd) {
  std::vector<plugin::Spec> specs;
  for (const MCPServerSpec& s : servers) {
    // The type is trimmed and lowercased, and a blank type means stdio, so "STDIO " is accepted
    // while "http" is rejected. The message quotes the type as the editor sent it.
    std::string transport = lowerASCII(trimmed(s.type));
    if (transport.empty()) transport = "stdio";
    if (transport != "stdio") {
      return base::Fail(base::NewError(fmt::format("MCP server {} uses unsupported transport {}",
                                                   base::GoQuote(s.name), base::GoQuote(s.type))));
    }
    if (base::TrimSpace(s.name).empty()) {
      return base::Fail(base::NewError("MCP server name is required"));
    }
    if (base::TrimSpace(s.command).empty()) {
      return base::Fail(
          base::NewError(fmt::format("MCP server {} command is required", base::GoQuote(s.name))));
    }
    plugin::Spec spec;
    spec.Name = s.name;
    spec.Type = "stdio";
    spec.Command = s.command;
    spec.Args = s.args;
    if (s.env) spec.Env = *s.env;
    // Each server starts in the session's cwd. The first bad server fails the whole list.
    spec.Dir = cwd;
    specs.push_back(std::move(spec));
  }
  return specs;
}

// ---- prompt bookkeeping -------------------------------------------------------------

std::optional<std::pair<base::Context, base::CancelFunc>> acpSession::begin(
    const base::Context& req) {
  // The turn context is derived from the request, so cancelling the request also ends the turn.
  auto [turn, cancel] = base::WithCancel(req);
  std::lock_guard lock(mu_);
  // Only one turn may run at a time, and none after deletion. The context just made is cancelled
  // to release it.
  if (running_ || deleted_) {
    cancel();
    return std::nullopt;
  }
  running_ = true;
  cancel_ = cancel;
  // done_ comes from Background and is raised only by finish, so a waiter in cancelAndWait blocks
  // until the turn has fully ended, not merely until it was cancelled.
  auto [done, raise] = base::WithCancel(base::Context::Background());
  done_ = done;
  raiseDone_ = raise;
  return std::pair(turn, cancel);
}

void acpSession::finish() {
  base::CancelFunc raise;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    cancel_ = nullptr;
    done_.reset();
    // raiseDone_ is moved out and called only after mu_ is released.
    raise = std::move(raiseDone_);
    raiseDone_ = nullptr;
  }
  if (raise) raise();
}

void acpSession::abort() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // The cancel function is copied under the lock and called outside it; when no turn is running
    // it is null and nothing happens.
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void acpSession::cancelAndWait(bool markDeleted) {
  base::CancelFunc cancel;
  std::optional<base::Context> done;
  {
    std::lock_guard lock(mu_);
    // deleted_ is set before any waiting, so a begin that races in afterwards is refused.
    if (markDeleted) deleted_ = true;
    cancel = cancel_;
    done = done_;
  }
  if (cancel) cancel();
  // With no turn running, done is empty and the call returns at once; otherwise it returns once
  // finish raises done.
  if (done) done->Wait();
}

void acpSession::abortAndWait() { cancelAndWait(false); }

void acpSession::deleteAndWait() { cancelAndWait(true); }

void acpSession::persistAfterTurn(std::string_view text) {
  std::lock_guard lock(mu_);
  // A deleted session writes nothing, not even a snapshot.
  if (deleted_) return;
  (void)ctrl->Snapshot();  // a log that cannot be saved is tried again after the next turn
  // The title comes from the first prompt only, and createdAt is set on the first save if it was
  // still zero.
  if (title_.empty()) title_ = previewTitle(text);
  updatedAt_ = base::NowUTC();
  if (createdAt_.IsZero()) createdAt_ = updatedAt_;
  // The record is saved only once the transcript file exists, so a session with no log or no
  // written turn writes no record.
  if (!transcript.empty() && sessionFileExists(transcript)) {
    (void)saveACPMeta(transcript, metaLocked());
  }
}

// Reads the guarded fields without locking, so the caller must already hold mu_.
acpSessionMeta acpSession::metaLocked() const {
  acpSessionMeta m;
  m.sessionId = id;
  m.cwd = cwd;
  m.title = title_;
  m.createdAt = createdAt_;
  m.updatedAt = updatedAt_;
  return m;
}

acpSessionMeta acpSession::meta() const {
  std::lock_guard lock(mu_);
  return metaLocked();
}

SessionInfo acpSession::info() const {
  acpSessionMeta m = meta();
  const size_t count = ctrl->History().size();
  nlohmann::json extra = nullptr;
  // The message count is sent only when the history has messages; otherwise extra stays null.
  if (count > 0) extra = nlohmann::json{{"messageCount", count}};
  return m.info(extra);
}

void acpSession::setRecord(std::string title, base::StoreTime created, base::StoreTime updated) {
  std::lock_guard lock(mu_);
  title_ = std::move(title);
  createdAt_ = created;
  updatedAt_ = updated;
}

// ---- the service --------------------------------------------------------------------

service::service(std::shared_ptr<Conn> conn, std::shared_ptr<Factory> factory, AgentInfo info,
                 RandomSource random)
    : conn_(std::move(conn)),
      factory_(std::move(factory)),
      info_(std::move(info)),
      random_(std::move(random)) {}

void service::registerHandlers() {
  // Wraps a member function pointer in a handler that captures this, so the service must outlive
  // every call that conn makes. ServeWith ensures this by keeping svc alive until after Serve and
  // closeAll.
  auto bind = [this](Result (service::*fn)(const base::Context&, std::string_view)) {
    return [this, fn](const base::Context& ctx, std::string_view raw) { return (this->*fn)(ctx, raw); };
  };
  conn_->Handle("initialize", bind(&service::initialize));
  conn_->Handle("session/new", bind(&service::sessionNew));
  conn_->Handle("session/load", bind(&service::sessionLoad));
  conn_->Handle("session/resume", bind(&service::sessionResume));
  conn_->Handle("session/prompt", bind(&service::sessionPrompt));
  conn_->Handle("session/close", bind(&service::sessionClose));
  conn_->Handle("session/list", bind(&service::sessionList));
  conn_->Handle("session/delete", bind(&service::sessionDelete));
  // session/cancel is a notification, so its handler returns no result.
  conn_->HandleNotify("session/cancel", [this](const base::Context& ctx, std::string_view raw) {
    sessionCancel(ctx, raw);
  });
}

std::shared_ptr<acpSession> service::session(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // Returns a shared_ptr so the caller keeps the session alive even if it is removed from the map
  // at the same time.
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<acpSession> service::takeSession(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // The session leaves the map before the caller stops it, so no new request can find it.
  if (it == sessions_.end()) return nullptr;
  auto s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

std::vector<std::shared_ptr<acpSession>> service::liveSessions() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<acpSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::string service::sessionDir() const {
  // The factory's directory wins when the factory provides one and it is not blank. Otherwise the
  // first live session with a directory, in map order, is used. An empty result makes
  // resolveSessionCwd skip the stored cwd.
  if (auto* p = dynamic_cast<const SessionDirProvider*>(factory_.get())) {
    std::string dir = trimmed(p->SessionDir());
    if (!dir.empty()) return dir;
  }
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_) {
    if (!s->ctrl->SessionDir().empty()) return s->ctrl->SessionDir();
  }
  return "";
}

std::shared_ptr<acpSession> service::registerSession(std::shared_ptr<acpSession> s) {
  std::lock_guard lock(mu_);
  // A new session replaces any session with the same id. The old one is returned for the caller to
  // stop, or null when the id was new.
  auto& slot = sessions_[s->id];
  std::shared_ptr<acpSession> old = std::move(slot);
  slot = std::move(s);
  return old;
}

std::shared_ptr<updateSink> service::makeSink(const std::string& id) {
  auto sink = newUpdateSink(conn_, id);
  std::lock_guard lock(mu_);
  // Expired entries are pruned on each add, so the list does not grow with closed sessions. The
  // entries stay weak, so closeAll waits only on sinks that are still alive.
  std::erase_if(sinks_, [](const std::weak_ptr<updateSink>& w) { return w.expired(); });
  sinks_.push_back(sink);
  return sink;
}

std::expected<std::shared_ptr<control::Controller>, base::Error> service::newController(
    const base::Context& ctx, const std::string& cwd, std::vector<plugin::Spec> specs,
    const std::shared_ptr<updateSink>& sink) {
  SessionParams p{cwd, std::move(specs), sink};
  auto ctrl = factory_->NewSession(ctx, p);
  if (!ctrl) return base::Fail(ctrl.error());
  // A factory that reports success but returns a null controller is treated as a failure.
  if (!*ctrl) return base::Fail(base::NewError("factory returned no controller"));
  (*ctrl)->EnableInteractiveApproval();
  sink->bindApprove(*ctrl);
  return *ctrl;
}

service::Result service::initialize(const base::Context&, std::string_view) {
  // The params are ignored, and the result is the same for every call.
  return Encode(NewInitializeResult(info_.Name, info_.Version));
}

service::Result service::sessionNew(const base::Context& ctx, std::string_view raw) {
  constexpr std::string_view m = "session/new";
  SessionNewParams p;
  // Empty params give all defaults. Whitespace-only params still reach the decoder and fail.
  if (!raw.empty()) {
    auto d = DecodeSessionNewParams(raw);
    if (!d) return base::Fail(paramsError(m, d.error().message()));
    p = std::move(*d);
  }
  // A new session has no stored record, so a missing cwd falls back to the process cwd.
  auto cwd = resolveSessionCwd(p.cwd, std::nullopt, "");
  if (!cwd) return base::Fail(paramsError(m, cwd.error().message()));
  auto specs = mcpSpecs(p.mcpServers, *cwd);
  if (!specs) return base::Fail(paramsError(m, specs.error().message()));
  auto id = newSessionID(random_);
  if (!id) return base::Fail(internalError(m, id.error().message()));
  // The sink is made first because the controller is built around it.
  auto sink = makeSink(*id);
  auto ctrl = newController(ctx, *cwd, std::move(*specs), sink);
  if (!ctrl) return base::Fail(internalError(m, ctrl.error().message()));

  auto s = std::make_shared<acpSession>();
  s->id = *id;
  s->ctrl = *ctrl;
  s->sink = sink;
  s->cwd = *cwd;
  const base::StoreTime now = base::NowUTC();
  // The title starts empty; persistAfterTurn fills it in from the first prompt.
  s->setRecord("", now, now);
  if (const std::string& dir = s->ctrl->SessionDir(); !dir.empty()) {
    // The log is written under the session id; nothing is written before the first prompt.
    s->transcript = transcriptPath(dir, *id);
    s->ctrl->SetSessionPath(s->transcript);
  }
  // The session is registered only after every step above has succeeded, so a failed request
  // leaves no session behind.
  registerSession(s);
  return Encode(SessionNewResult{*id});
}

service::Result service::sessionLoad(const base::Context& ctx, std::string_view raw) {
  return openExistingSession(ctx, "session/load", raw, true);
}

service::Result service::sessionResume(const base::Context& ctx, std::string_view raw) {
  return openExistingSession(ctx, "session/resume", raw, false);
}

service::Result service::openExistingSession(const base::Context& ctx, std::string_view m,
                                             std::string_view raw, bool replay) {
  auto p = DecodeSessionLoadParams(raw);
  if (!p) return base::Fail(paramsError(m, p.error().message()));
  if (auto st = validateSessionID(m, p->sessionId); !st) return base::Fail(st.error());
  const std::string& id = p->sessionId;
  auto cwd = resolveSessionCwd(p->cwd, id, sessionDir());
  if (!cwd) return base::Fail(paramsError(m, cwd.error().message()));
  auto specs = mcpSpecs(p->mcpServers, *cwd);
  if (!specs) return base::Fail(paramsError(m, specs.error().message()));

  if (auto live = session(id)) {
    // The live conversation as it is; this call's cwd and servers change nothing.
    if (replay) newUpdateSink(conn_, id)->replay(live->ctrl->History());
    return EncodeEmpty();
  }

  auto sink = makeSink(id);
  auto ctrl = newController(ctx, *cwd, std::move(*specs), sink);
  if (!ctrl) return base::Fail(internalError(m, ctrl.error().message()));
  // Every failure from here on closes the new controller before returning, so its MCP servers do
  // not stay running.
  auto fail = [&](base::Error err) -> Result {
    (*ctrl)->Close();
    return base::Fail(std::move(err));
  };
  const std::string dir = (*ctrl)->SessionDir();
  if (dir.empty()) return fail(internalError(m, "persistence is disabled"));
  const std::string transcript = transcriptPath(dir, id);
  auto loaded = agent::LoadSession(transcript);
  // Any failure to load the transcript is reported as an unknown session, as a params error.
  if (!loaded) return fail(paramsError(m, "unknown session " + id));
  if (auto st = (*ctrl)->Resume(*loaded, transcript); !st) {
    return fail(internalError(m, st.error().message()));
  }

  acpSessionMeta rec = metadataForLoadedSession(transcript, id, *cwd, (*ctrl)->History());
  auto s = std::make_shared<acpSession>();
  s->id = id;
  s->ctrl = *ctrl;
  s->sink = sink;
  s->transcript = transcript;
  // The kept cwd is the one in the record built from the transcript, id, resolved cwd and history.
  s->cwd = rec.cwd;
  s->setRecord(rec.title, rec.createdAt, rec.updatedAt);
  // The record is saved before registration; if saving fails, the controller is closed and the
  // session is never registered.
  if (auto st = saveACPMeta(transcript, s->meta()); !st) {
    return fail(internalError(m, st.error().message()));
  }
  if (auto old = registerSession(s)) {
    // Two opens of one id raced; the one registered first would otherwise keep its
    // controller and MCP servers running with nobody able to reach them.
    old->abortAndWait();
    old->ctrl->Close();
  }
  // History is replayed only after registration, so prompts for this id can already find the
  // session.
  if (replay) sink->replay(s->ctrl->History());
  return EncodeEmpty();
}

service::Result service::sessionPrompt(const base::Context& ctx, std::string_view raw) {
  constexpr std::string_view m = "session/prompt";
  auto p = DecodeSessionPromptParams(raw);
  if (!p) return base::Fail(paramsError(m, p.error().message()));
  auto s = session(p->sessionId);
  // The id is looked up in the map as given, and an unknown id is a params error.
  if (!s) return base::Fail(paramsError(m, "unknown session " + p->sessionId));
  const std::string text = FlattenPrompt(p->prompt);
  // A prompt whose blocks hold no text or resource text, or only whitespace, is rejected.
  if (text.empty()) return base::Fail(paramsError(m, "empty prompt"));
  auto turn = s->begin(ctx);
  // A second prompt while one is running gets the invalid-request code, not invalid params.
  if (!turn) return base::Fail(NewRPCError(kInvalidRequest, std::string(m) + ": session already has an active prompt"));
  auto& [turnCtx, release] = *turn;
  s->sink->setTurnContext(turnCtx);
  // Runs on every return path, including the error return below. It clears the turn context, calls
  // finish so that waiters wake up, and then cancels the turn context.
  struct End {
    acpSession& s;
    base::CancelFunc& release;
    ~End() {
      s.sink->clearTurnContext();
      s.finish();
      release();
    }
  } end{*s, release};

  base::Status st = s->ctrl->RunTurn(turnCtx, text);
  // The turn is persisted even when RunTurn failed.
  s->persistAfterTurn(text);
  SessionPromptResult r;
  r.transcriptPath = s->transcript;
  if (!st) {
    // A failure the editor did not ask for is an error of the request: the protocol's
    // stop reasons have no word for it.
    if (!turnCtx.Done()) return base::Fail(internalError(m, st.error().message()));
    // A failure after the turn context was cancelled, by session/cancel, close or the request
    // itself, is a normal reply with stopReason cancelled.
    r.stopReason = StopReason::kCancelled;
  }
  return Encode(r);
}

service::Result service::sessionClose(const base::Context&, std::string_view raw) {
  constexpr std::string_view m = "session/close";
  auto p = DecodeSessionIDParams(raw);
  if (!p) return base::Fail(paramsError(m, p.error().message()));
  if (auto st = validateSessionID(m, p->sessionId); !st) return base::Fail(st.error());
  // An unknown id still returns {}. A known session is removed first, then its running turn is
  // cancelled and awaited, then its controller is closed.
  if (auto s = takeSession(p->sessionId)) {
    s->abortAndWait();
    s->ctrl->Close();
  }
  return EncodeEmpty();
}

void service::sessionCancel(const base::Context&, std::string_view raw) {
  auto p = DecodeSessionIDParams(raw);
  // This is a notification, so bad params and unknown ids are dropped without a reply. abort does
  // not wait for the turn to end.
  if (!p) return;
  if (auto s = session(p->sessionId)) s->abort();
}

void service::closeAll() {
  std::map<std::string, std::shared_ptr<acpSession>> live;
  std::vector<std::weak_ptr<updateSink>> sinks;
  {
    std::lock_guard lock(mu_);
    // The map is emptied under the lock, and each session is aborted and closed outside it; abort
    // does not wait for the turn.
    live.swap(sessions_);
  }
  for (auto& [id, s] : live) {
    s->abort();
    s->ctrl->Close();
  }
  {
    std::lock_guard lock(mu_);
    // The sinks are taken only after the sessions are closed. Each one still alive then finishes
    // its pending tasks.
    sinks.swap(sinks_);
  }
  for (auto& w : sinks) {
    if (auto sink = w.lock()) sink->waitTasks();
  }
}

base::Status Serve(const base::Context& ctx, int in, int out, std::shared_ptr<Factory> factory,
                   std::string name, std::string version) {
  // Uses agent::cryptoRandom as the source of session ids; ServeWith accepts any RandomSource.
  return ServeWith(ctx, in, out, std::move(factory), AgentInfo{std::move(name), std::move(version)},
                   [](unsigned char* buf, size_t n) { return agent::cryptoRandom(buf, n); });
}

base::Status ServeWith(const base::Context& ctx, int in, int out,
                       std::shared_ptr<Factory> factory, AgentInfo info, RandomSource random) {
  auto conn = std::make_shared<Conn>(in, out);
  service svc(conn, std::move(factory), std::move(info), std::move(random));
  // Handlers must be registered before Serve starts reading. closeAll runs after Serve returns,
  // whatever status Serve returned.
  svc.registerHandlers();
  base::Status st = conn->Serve(ctx);
  svc.closeAll();
  return st;
}

}  // namespace tarnwick::acp
