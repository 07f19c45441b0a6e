/*
 * Runs a language server as a child process and speaks the protocol over its stdin and stdout
 * through Conn. start launches the process with a merged environment, ties a kill to the caller's
 * context, routes Conn's writes, reads, notifications and requests to this client, and completes
 * the initialize handshake. ensureSynced pushes file contents and keeps a version per URI;
 * published diagnostics are stored per URI with the version they answer, and waitDiagnostics polls
 * them for a wanted version. Requests go through callRetry and callWithin under the limits in
 * timings, and close shuts the server down once.
 */
#include "lsp/client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json.h"
#include "base/json_keys.h"
#include "base/text.h"
#include "fileutil/read.h"
#include "lsp/wire.h"

namespace tarnwick::lsp {

namespace {

// The program's environment with each entry of overrides laid over it (later wins).
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (std::string& entry : base::env::Environ()) {
    // The name is the text before the first '='. An entry without one is taken whole.
    std::string name = entry.substr(0, entry.find('='));
    if (!overrides.contains(name)) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) {
    // Names that are empty or contain '=' cannot form an entry and are skipped. An override such
    // as PATH replaces the inherited PATH entry.
    if (name.empty() || name.find('=') != std::string::npos) continue;
    out.push_back(name + "=" + value);
  }
  return out;
}

// Builds {"textDocument":{"uri":…},"position":{"line":…,"character":…}}, plus the references
// context asking for declarations too.
std::string positionParams(const std::string& uri, Position pos, bool withContext) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("textDocument").BeginObject().Key("uri").String(uri).EndObject();
  w.Key("position").BeginObject().Key("line").Int(pos.line);
  w.Key("character").Int(pos.character).EndObject();
  if (withContext) {
    w.Key("context").BeginObject().Key("includeDeclaration").Bool(true).EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

// The kill callback captures this through a shared pointer, so what it kills with lives as long as
// the callback does.
struct Client::Killer {
  proc::Cmd cmd;
  proc::Job job;
};

Client::~Client() {
  // The server is shut down first. Conn is then destroyed here, before the members its callbacks
  // reach through the raw self pointer.
  close();
  conn_.reset();
}

std::expected<std::shared_ptr<Client>, base::Error> Client::start(
    const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, std::string langID, std::string root,
    ClientTimings timings, std::string name) {
  std::shared_ptr<Client> c(new Client());
  c->root_ = std::move(root);
  // Defaults to the last path component: "/usr/bin/clangd" gives "clangd". Without a slash, rfind
  // gives npos and npos+1 is 0, so the whole exe is used.
  c->name_ = name.empty() ? exe.substr(exe.rfind('/') + 1) : std::move(name);
  c->langID_ = std::move(langID);
  c->timings_ = timings;
  proc::Cmd& cmd = c->cmd_;
  cmd.Path = exe;
  cmd.Args = args;
  cmd.Dir = c->root_;
  cmd.Env = mergedEnvironment(env);
  cmd.Stdin = proc::Stdio::kPipe;
  cmd.Stdout = proc::Stdio::kPipe;
  // Only stdout carries protocol messages; stderr is discarded.
  cmd.Stderr = proc::Stdio::kNull;
  proc::HideWindow(cmd);
  auto job = proc::StartTracked(cmd);
  if (!job) return base::Fail(job.error());
  c->job_ = *job;
  c->killer_ = std::make_shared<Killer>(Killer{cmd, *job});
  auto killer = c->killer_;
  // If the caller's context ends, the server is killed. close drops this binding.
  c->bound_ = std::make_unique<base::ScopedCallback>(
      ctx, [killer] { proc::KillTracked(killer->cmd, killer->job); });

  std::shared_ptr<proc::Process> p = cmd.Process;
  Client* self = c.get();
  c->conn_ = std::make_unique<Conn>(
      [p](std::string_view data) { return p->WriteStdin(base::Context(), data); },
      [p](const base::Context& rctx, char* buf, size_t n) {
        return p->Read(rctx, proc::Stream::kStdout, buf, n);
      },
      [self](const std::string& method, const std::string& params) {
        self->handleNotify(method, params);
      },
      [self](int64_t id, const std::string& method, const std::string& params) {
        self->handleRequest(id, method, params);
      });
  // The reader must run before initialize, since the reply to initialize arrives through it.
  c->conn_->start();

  base::Status s = c->initialize(ctx);
  if (!s) {
    // A failed handshake still shuts the started process down.
    c->close();
    return base::Fail(s.error());
  }
  return c;
}

base::Status Client::initialize(const base::Context& ctx) {
  base::JsonWriter w;
  w.BeginObject();
  // In the protocol, the client's process id lets the server notice when this process is gone.
  w.Key("processId").Int(::getpid());
  w.Key("rootUri").String(pathToURI(root_));
  w.Key("capabilities").BeginObject();
  // Both encodings are offered. posEnc_ changes only when the server names a non-empty one in its
  // capabilities.
  w.Key("general").BeginObject().Key("positionEncodings").BeginArray();
  w.String("utf-8").String("utf-16").EndArray().EndObject();
  w.Key("textDocument").BeginObject();
  w.Key("publishDiagnostics").BeginObject().Key("versionSupport").Bool(true).EndObject();
  w.Key("hover").BeginObject().Key("contentFormat").BeginArray();
  w.String("plaintext").String("markdown").EndArray().EndObject();
  w.EndObject().EndObject().EndObject();
  auto result = callWithin(ctx, "initialize", w.Take(), timings_.initialize);
  if (!result) return base::Fail(result.error());
  if (auto parsed = base::ParseJson(*result); parsed && parsed->is_object()) {
    std::string enc;
    if (const nlohmann::json* caps = base::FindField(*parsed, "capabilities");
        caps && caps->is_object() &&
        wire::decodeString(base::FindField(*caps, "positionEncoding"), enc) && !enc.empty()) {
      posEnc_ = enc;
    }
  }
  // The "initialized" notice must follow the reply to initialize; it ends the handshake.
  return conn_->notify("initialized", "{}");
}

void Client::handleNotify(const std::string& method, const std::string& params) {
  // Every other notification is ignored.
  if (method != "textDocument/publishDiagnostics") return;
  auto parsed = base::ParseJson(params);
  if (!parsed || !parsed->is_object()) return;
  std::string uri;
  int64_t version = 0;
  const nlohmann::json* versionField = base::FindField(*parsed, "version");
  std::vector<Diagnostic> diags;
  const nlohmann::json* list = base::FindField(*parsed, "diagnostics");
  // A uri, version or list that does not decode drops the whole notification. An absent list
  // stores an empty one.
  if (!wire::decodeString(base::FindField(*parsed, "uri"), uri) ||
      !wire::decodeInt(versionField, version) ||
      (list && !wire::decodeList(*list, diags, wire::decodeDiagnostic))) {
    return;
  }
  std::lock_guard lock(mu_);
  diags_[uri] = std::move(diags);
  // A publication without a version counts for the version last sent, which ensureSynced records
  // before sending.
  if (versionField && !versionField->is_null()) {
    diagVer_[uri] = version;
  } else if (auto it = docs_.find(uri); it != docs_.end()) {
    diagVer_[uri] = it->second.version;
  }
}

void Client::handleRequest(int64_t id, const std::string& method, const std::string& params) {
  std::string result = "null";
  // Configuration gets one null per requested item, so three items give [null,null,null]. Any
  // other request gets a null result.
  if (method == "workspace/configuration") {
    result = "[";
    auto parsed = base::ParseJson(params);
    const nlohmann::json* items =
        parsed && parsed->is_object() ? base::FindField(*parsed, "items") : nullptr;
    if (items && items->is_array()) {
      for (size_t i = 0; i < items->size(); ++i) result += i == 0 ? "null" : ",null";
    }
    result += "]";
  }
  (void)conn_->reply(id, result);
}

base::Status Client::ensureSynced(const std::string& uri, const std::string& path) {
  auto file = fileutil::OpenRegularFile(path);
  if (!file) return base::Fail(file.error());
  const struct stat& st = file->info();
  int64_t size = st.st_size;
  // Size and modification time in nanoseconds decide whether the file changed since it was last
  // sent.
  int64_t mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  DocState known;
  {
    std::lock_guard lock(mu_);
    if (auto it = docs_.find(uri); it != docs_.end()) known = it->second;
  }
  // Version 0 means never opened. An unchanged, opened file sends nothing.
  if (known.version > 0 && known.size == size && known.modNanos == mod) return {};
  // Checked before allocating a buffer of the stated size.
  if (size > kMaxDocumentBytes) {
    return base::Fail(base::NewError(
        fmt::format("{}: {} bytes is too large to send to the language server", path, size)));
  }
  std::string text(static_cast<size_t>(size), '\0');
  auto n = file->ReadFull(text.data(), text.size());
  if (!n) return base::Fail(n.error());
  // Trimmed to what was read, in case the file shrank after stat.
  text.resize(*n);

  base::JsonWriter w;
  w.BeginObject();
  // The first sync opens the file at version 1. Each later change sends the full text with the
  // next version, so an edit after opening sends didChange at version 2.
  int64_t version = known.version + 1;
  if (known.version > 0) {
    w.Key("textDocument").BeginObject().Key("uri").String(uri);
    w.Key("version").Int(version).EndObject();
    w.Key("contentChanges").BeginArray().BeginObject().Key("text").String(text);
    w.EndObject().EndArray();
  } else {
    w.Key("textDocument").BeginObject().Key("uri").String(uri);
    w.Key("languageId").String(langID_).Key("version").Int(version);
    w.Key("text").String(text).EndObject();
  }
  w.EndObject();
  // The new version is recorded before the server can see it: diagnostics published without
  // a version answer the document as last sent, and the server may publish them before
  // notify returns. Recorded after, they would count for the version before, and a caller
  // waiting for this one would wait out its whole limit.
  {
    std::lock_guard lock(mu_);
    docs_[uri] = DocState{version, size, mod};
  }
  return conn_->notify(known.version > 0 ? "textDocument/didChange" : "textDocument/didOpen",
                       w.Take());
}

int64_t Client::docVersion(const std::string& uri) const {
  std::lock_guard lock(mu_);
  auto it = docs_.find(uri);
  return it == docs_.end() ? 0 : it->second.version;
}

// Returns the newest list even when its version is older than minVersion, once the limit passes.
std::vector<Diagnostic> Client::waitDiagnostics(const base::Context& ctx, const std::string& uri,
                                                int64_t minVersion,
                                                std::chrono::milliseconds limit) {
  auto deadline = base::Clock::now() + limit;
  while (true) {
    int64_t version = 0;
    std::vector<Diagnostic> list;
    {
      std::lock_guard lock(mu_);
      if (auto it = diagVer_.find(uri); it != diagVer_.end()) version = it->second;
      if (auto it = diags_.find(uri); it != diags_.end()) list = it->second;
    }
    if (version >= minVersion || base::Clock::now() >= deadline) return list;
    // Sleeps diagPoll between polls. A true result from WaitFor ends the wait with the list just
    // read.
    if (ctx.WaitFor(timings_.diagPoll)) return list;
  }
}

std::expected<std::string, base::Error> Client::callWithin(
    const base::Context& ctx, std::string_view method, const std::optional<std::string>& params,
    std::chrono::milliseconds limit) {
  // The request is bounded by limit as well as by the caller's context.
  auto [bounded, cancel] = base::WithTimeout(ctx, limit);
  auto result = conn_->call(bounded, method, params);
  cancel();
  // Only a deadline from this call's own limit is reworded, naming the server, the method and the
  // limit. If the caller's context ended, or the error is something else, the error passes through
  // unchanged.
  if (result || ctx.Err() || !base::Is(result.error(), base::ErrDeadlineExceeded())) return result;
  return base::Fail(base::WithCause(fmt::format("language server {} did not answer {} within {}",
                                                base::GoQuote(name_), method,
                                                base::GoDuration(limit)),
                                    result.error()));
}

std::expected<std::string, base::Error> Client::callRetry(const base::Context& ctx,
                                                          std::string_view method,
                                                          const std::string& params) {
  // Only content-modified errors are retried, at most tries calls in all, with retryWait between
  // them: tries 3 means up to three calls and two sleeps. A sleep cut short by ctx returns its
  // error.
  for (int attempt = 1;; ++attempt) {
    auto result = callWithin(ctx, method, params, timings_.request);
    if (result || !isContentModified(result.error()) || attempt >= timings_.tries) return result;
    if (auto s = base::SleepFor(ctx, timings_.retryWait); !s) return base::Fail(s.error());
  }
}

std::expected<std::string, base::Error> Client::query(const base::Context& ctx,
                                                      std::string_view method,
                                                      const std::string& uri, Position pos) {
  return callRetry(ctx, method, positionParams(uri, pos, false));
}

std::expected<std::string, base::Error> Client::references(const base::Context& ctx,
                                                           const std::string& uri, Position pos) {
  return callRetry(ctx, "textDocument/references", positionParams(uri, pos, true));
}

void Client::close() {
  // Runs once, though both the destructor and a failed start call it.
  std::call_once(closeOnce_, [this] {
    if (conn_) {
      // One bound for the request and for the server's own exit after "exit": a server
      // killed before it exits leaves its temporary files behind (clangd's preambles).
      auto [ctx, cancel] = base::WithTimeout(base::Context(), timings_.shutdown);
      (void)conn_->call(ctx, "shutdown", std::nullopt);
      (void)conn_->notify("exit", std::nullopt);
      // The server's own exit is waited for under the same bound as the shutdown request.
      if (cmd_.Process) (void)cmd_.Process->Wait(ctx);
      cancel();
    }
    if (cmd_.Process) {
      // The process is then killed through its tracked job and waited for without a limit.
      proc::KillTracked(cmd_, job_);
      (void)cmd_.Process->Wait(base::Context());
    }
    // Drops the callback that would kill the server when the caller's context ends.
    bound_.reset();
  });
}

}  // namespace tarnwick::lsp
