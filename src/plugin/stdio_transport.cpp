/*
 * Runs an MCP server as a child process and carries JSON-RPC over its pipes. newStdioTransport
 * resolves the program and its environment, starts the child, and shares one Child between the
 * StdioTransport and two detached threads: readLoop splits standard output into lines and routes
 * each response to the call waiting under its id, while stderrLoop keeps the tail of standard
 * error and marks the child reaped once it exits. A call registers a one-slot channel under a
 * fresh id, writes one line and waits; failAll ends every wait once output stops, and failures
 * then carry the stderr tail.
 */
#include "plugin/stdio_transport.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/channel.h"
#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "proc/proc.h"

namespace tarnwick::plugin {

namespace {

using base::Error;

constexpr size_t kReadBuffer = 64 << 10;  // a pipe's whole buffer
constexpr size_t kKeptBuffer = 1 << 20;
// How long close waits for the child to be reaped before leaving that to the stderr thread.
constexpr auto kCloseWait = std::chrono::seconds(5);

std::string_view entryName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Always yields at least one piece: "" gives one empty entry and "a::b" gives "a", "", "b";
// callers skip the empty ones.
std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> out;
  while (true) {
    size_t colon = list.find(':');
    out.push_back(list.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    list.remove_prefix(colon + 1);
  }
}

/// The shared state of one child: owned by the transport and by its two threads, so that
/// neither thread outlives what it uses.
struct Child {
  std::string name;
  proc::Cmd cmd;
  proc::Job job;
  std::shared_ptr<proc::Process> process;
  TailBuffer tail{static_cast<long>(kStderrTailLimit)};
  StderrWriter stderrOut;

  std::mutex callMu;  // one call at a time; taken before mu
  std::mutex mu;      // nextID, pending, readErr
  int64_t nextID = 0;
  // Waiting calls by request id; an entry is removed by deliver when its answer comes, by failAll,
  // or by the call itself when it returns.
  std::map<int64_t, base::Channel<RPCResponse>> pending;
  // Set by the first failAll only; non-empty means the output side has ended and no later request
  // is written.
  Error readErr;
  std::atomic<bool> writeClosed{false};  // a write met a child that no longer reads

  std::mutex reapMu;
  std::condition_variable reapCv;
  bool reaped = false;

  std::once_flag killOnce;

  // call_once lets the lifetime callback, a too-large message and close all ask for the kill while
  // it happens at most once.
  void kill() {
    std::call_once(killOnce, [this] { proc::KillTracked(cmd, job); });
  }

  /// Ends every waiting call: readErr first, then the queues, so a woken caller sees it.
  void failAll(const Error& err) {
    std::lock_guard lock(mu);
    if (!readErr) readErr = err;
    for (auto& [id, ch] : pending) ch.Close();
    pending.clear();
  }

  void deliver(std::string_view line) {
    line = base::TrimSpace(line);
    if (line.empty()) return;
    auto msg = decodeIncoming(line);
    if (!msg || !*msg) return;  // not a response, or a request of the server
    int64_t id = (*msg)->id;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(id);
      if (it != pending.end()) {
        // The entry is erased right after, so at most one answer goes into the one-slot channel
        // and the read thread does not block on it.
        it->second.TrySend(std::move(**msg));
        pending.erase(it);
        return;
      }
    }
    // An id no call waits for: a call that gave up already, or a server that answers
    // under the wrong id. Either way nobody can take it.
    base::log::Info("plugin: dropped an answer for an unknown request id",
                    {{"server", name}, {"id", std::to_string(id)}});
  }

  /// Reads lines until the child's output ends or a message passes kMessageLimit; the
  /// latter ends the connection, since nothing after the cut can be framed again.
  void readLoop() {
    std::string buf;
    size_t scanned = 0;
    std::vector<char> chunk(kReadBuffer);
    Error err;
    while (true) {
      auto n = process->Read(base::Context::Background(), proc::Stream::kStdout, chunk.data(),
                             chunk.size());
      if (!n || *n == 0) {
        err = n ? base::ErrEOF() : n.error();
        break;
      }
      buf.append(chunk.data(), *n);
      size_t start = 0;
      bool tooLarge = false;
      // scanned marks where the search for '\n' resumes, so bytes already searched are not
      // searched again; e.g. with "a\nbc" buffered, "a" is delivered, "bc" stays and the next read
      // is searched from its third byte.
      for (size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
        if (nl - start > kMessageLimit) {
          tooLarge = true;
          break;
        }
        deliver(std::string_view(buf).substr(start, nl - start));
        start = nl + 1;
      }
      // Both a complete line and the still-open tail are measured, so a server that never sends a
      // line feed is also stopped at the limit.
      if (tooLarge || buf.size() - start > kMessageLimit) {
        err = messageTooLarge();
        kill();
        break;
      }
      // Delivered lines are removed; the unfinished remainder stays at the front for the next
      // read.
      buf.erase(0, start);
      scanned = buf.size();
      // A large message is done with: give its memory back rather than keep it per server.
      if (start > 0 && buf.capacity() > kKeptBuffer && buf.size() <= kKeptBuffer) {
        buf.shrink_to_fit();
      }
    }
    failAll(err);  // a last line without a line feed is dropped
  }

  bool lost() {
    if (writeClosed) return true;
    std::lock_guard lock(mu);
    return static_cast<bool>(readErr);
  }

  void stderrLoop() {
    std::vector<char> chunk(kReadBuffer);
    while (true) {
      auto n = process->Read(base::Context::Background(), proc::Stream::kStderr, chunk.data(),
                             chunk.size());
      if (!n || *n == 0) break;
      std::string_view piece(chunk.data(), *n);
      tail.Write(piece);
      if (stderrOut) {
        try {
          stderrOut(piece);
        } catch (...) {
          // A failing second receiver must not stop the copy that keeps the tail.
        }
      }
    }
    (void)process->Wait(base::Context::Background());
    // Reaped is set only after the copy loop has ended and Wait has returned, so whoever reads the
    // tail after waitReaped sees all that was kept.
    std::lock_guard lock(reapMu);
    reaped = true;
    reapCv.notify_all();
  }

  bool waitReaped(std::optional<std::chrono::steady_clock::duration> bound) {
    std::unique_lock lock(reapMu);
    if (!bound) {
      reapCv.wait(lock, [this] { return reaped; });
      return true;
    }
    return reapCv.wait_for(lock, *bound, [this] { return reaped; });
  }

  /// err with ": stderr: " and the tail appended once the child has been reaped.
  Error withStderr(const Error& err) {
    // Waits without bound for the stderr thread, so the tail holds the child's last output before
    // it is read.
    waitReaped(std::nullopt);
    std::string t = tail.String();
    if (t.empty()) return err;
    return base::WithCause(err.message() + ": stderr: " + t, err, err.kind());
  }
};

class StdioTransport final : public Transport {
 public:
  StdioTransport(std::shared_ptr<Child> child, base::Context lifetime)
      : child_(std::move(child)), lifetime_(std::move(lifetime)) {
    std::weak_ptr<Child> weak = child_;
    lifetimeCallback_ = lifetime_.OnDone([weak] {
      if (auto c = weak.lock()) c->kill();
    });
  }
  ~StdioTransport() override { close(); }

  std::expected<std::string, Error> call(const base::Context& ctx, std::string_view method,
                                         const nlohmann::json& params) override {
    Child& c = *child_;
    // callMu is held for the whole call, including the wait for the answer, so calls on one
    // connection run one after another and ids go out in order.
    std::lock_guard callLock(c.callMu);
    int64_t id = 0;
    base::Channel<RPCResponse> reply(1);
    Error dead;
    {
      std::lock_guard lock(c.mu);
      // A connection whose output has ended takes no new request: no id is spent and nothing is
      // written.
      if (c.readErr) {
        dead = c.readErr;
      } else {
        id = ++c.nextID;
        c.pending.emplace(id, reply);
      }
    }
    if (dead) {
      // The connection was lost before this request was written: nothing ran, so it is a
      // closed connection the caller may make the call again on.
      Error e = c.withStderr(pluginError(c.name, "read", dead));
      return base::Fail(base::WithCause(e.message(), e, base::ErrorKind::kClosed));
    }
    // Removes the id on every return path, so a call that timed out or failed leaves no entry; a
    // late answer is then logged and dropped by deliver.
    struct Unregister {
      Child& c;
      int64_t id;
      ~Unregister() {
        std::lock_guard lock(c.mu);
        c.pending.erase(id);
      }
    } unregister{c, id};

    if (auto w = c.process->WriteStdin(ctx, encodeRequest(id, method, params) + "\n"); !w) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      // A closed pipe means the child stopped reading; lost() reports that from then on.
      if (base::Is(w.error(), base::ErrorKind::kClosed)) c.writeClosed = true;
      return base::Fail(
          pluginError(c.name, fmt::format("write {}", method), c.withStderr(w.error())));
    }
    auto got = reply.Recv(ctx);
    // A failed Recv is reported as the context's error; an empty value means failAll closed the
    // channel.
    if (!got) return base::Fail(ctx.Err());
    if (!*got) {
      // The context's end kills the child too: the lost connection is then its consequence,
      // and the context's error is what happened.
      if (ctx.Done()) return base::Fail(ctx.Err());
      Error err;
      {
        std::lock_guard lock(c.mu);
        err = c.readErr;
      }
      return base::Fail(c.withStderr(pluginError(c.name, "read", err)));
    }
    RPCResponse& resp = **got;
    // An error member fails the call even when a result came with it.
    if (resp.error) return base::Fail(pluginError(c.name, resp.error));
    return std::move(resp.result);
  }

  base::Status notify(const base::Context& ctx, std::string_view method,
                      const nlohmann::json& params) override {
    Child& c = *child_;
    // Nothing is waited for but the write, which the context bounds: a child that stops
    // reading must not hold the handshake for ever.
    if (auto w = c.process->WriteStdin(ctx, encodeRequest(0, method, params) + "\n"); !w) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      // Attaching the stderr tail waits for the child to be reaped.
      return base::Fail(c.withStderr(w.error()));
    }
    return {};
  }

  bool lost() const override { return child_->lost(); }

  void close() override {
    // exchange makes close run once, including the call from the destructor after an explicit
    // close.
    if (closed_.exchange(true)) return;
    // Unregistering first keeps the lifetime callback from firing after close; standard input is
    // closed before the kill so the child sees end of file.
    if (lifetimeCallback_) lifetime_.RemoveOnDone(lifetimeCallback_);
    child_->process->CloseStdin();
    child_->kill();
    // The reaping goes on in the background when it takes longer.
    child_->waitReaped(kCloseWait);
  }

 private:
  std::shared_ptr<Child> child_;
  base::Context lifetime_;
  uint64_t lifetimeCallback_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

size_t TailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  // Keeps the last limit_ bytes: with 16000 kept and 1000 written at limit 16384, the first 616
  // bytes are erased.
  if (limit_ > 0 && buf_.size() > static_cast<size_t>(limit_)) {
    buf_.erase(0, buf_.size() - static_cast<size_t>(limit_));
  }
  return data.size();
}

std::string TailBuffer::String() const {
  std::lock_guard lock(mu_);
  return std::string(base::TrimSpace(buf_));
}

std::string TailBuffer::Bytes() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::vector<std::string> setEnvValue(const std::vector<std::string>& env, std::string_view name,
                                     std::string_view value) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool set = false;
  for (const std::string& entry : env) {
    std::string_view n = entryName(entry);
    if (!n.empty() && n == name) {
      if (set) continue;
      out.push_back(fmt::format("{}={}", name, value));
      set = true;
      continue;
    }
    out.push_back(entry);
  }
  if (!set) out.push_back(fmt::format("{}={}", name, value));
  return out;
}

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const std::string& entry : env) {
    std::string_view n = entryName(entry);
    // An entry without '=' has a name as long as itself and is skipped, so it never yields a
    // value.
    if (!n.empty() && n == name && n.size() < entry.size()) value = entry.substr(n.size() + 1);
  }
  return value;
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env = base;
  for (const auto& [name, value] : overrides) {
    // A value holding NUL is skipped too, since a C environment string ends at the first NUL.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      continue;
    }
    // Overrides are applied in the map's sorted key order, each on the result of the one before.
    env = setEnvValue(env, name, value);
  }
  return env;
}

std::string mergePathLists(std::string_view first, std::string_view second) {
  std::vector<std::string_view> kept;
  for (std::string_view list : {first, second}) {
    for (std::string_view entry : splitList(list)) {
      if (entry.empty()) continue;
      // Order of first appearance is kept, so entries of first come before those of second; e.g.
      // "/x:/y" and "/y:/z" give "/x:/y:/z".
      if (std::find(kept.begin(), kept.end(), entry) == kept.end()) kept.push_back(entry);
    }
  }
  std::string out;
  for (std::string_view e : kept) {
    if (!out.empty()) out += ':';
    out += e;
  }
  return out;
}

std::string lookPathInEnv(std::string_view command, const std::vector<std::string>& env) {
  std::string path = envValue(env, "PATH");
  for (std::string_view dir : splitList(path)) {
    // Empty and relative PATH entries are skipped, so the current directory is never searched.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = fmt::format("{}/{}", dir, command);
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

std::vector<std::string> stdioFallbackFolders(const std::vector<std::string>& env) {
  std::string home = envValue(env, "HOME");
  std::vector<std::string> candidates;
  if (!home.empty()) candidates.push_back(home + "/.local/bin");
  candidates.push_back("/usr/local/bin");
  if (!home.empty()) {
    for (const char* sub : {"/.npm-global/bin", "/.volta/bin", "/.bun/bin", "/.cargo/bin"}) {
      candidates.push_back(home + sub);
    }
  }
  std::vector<std::string> kept;
  for (std::string& dir : candidates) {
    // A HOME that is not absolute makes its folders relative, and they are dropped here along with
    // folders that do not exist.
    if (dir.front() == '/' && isDirectory(dir)) kept.push_back(std::move(dir));
  }
  return kept;
}

std::expected<ResolvedProgram, Error> resolveStdioExecutable(const Spec& spec,
                                                             std::vector<std::string> env) {
  // A command containing '/' is used as given, relative or absolute, with no search and no check
  // that it exists.
  if (spec.Command.find('/') != std::string::npos) return ResolvedProgram{spec.Command, env};
  if (std::string found = lookPathInEnv(spec.Command, env); !found.empty()) {
    return ResolvedProgram{found, std::move(env)};
  }
  std::string path = envValue(env, "PATH");
  std::string fallback;
  for (const std::string& dir : stdioFallbackFolders(env)) {
    fallback += fallback.empty() ? dir : ":" + dir;
  }
  // With HOME=/h, PATH "/usr/bin" and only /h/.local/bin existing, PATH becomes
  // "/h/.local/bin:/usr/bin"; when merging changes nothing, the second search is skipped.
  std::string merged = mergePathLists(fallback, path);
  if (merged != path) {
    path = merged;
    env = setEnvValue(env, "PATH", path);
    if (std::string found = lookPathInEnv(spec.Command, env); !found.empty()) {
      return ResolvedProgram{found, std::move(env)};
    }
  }
  // The PATH in the message is the extended one when the fallback folders changed it.
  return base::Fail(base::NewError(
      fmt::format("stdio plugin {}: command {} not found on PATH; GUI launches and "
                  "non-interactive sessions may not inherit your shell PATH. Use an absolute "
                  "command path or set PATH in the MCP server env. PATH={}",
                  base::GoQuote(spec.Name), base::GoQuote(spec.Command), base::GoQuote(path)),
      base::ErrorKind::kNotExist));
}

std::expected<std::unique_ptr<Transport>, Error> newStdioTransport(const base::Context& lifetime,
                                                                   const Spec& spec) {
  if (base::TrimSpace(spec.Command).empty()) {
    return base::Fail(base::NewError(
        fmt::format("stdio plugin {}: command is required", base::GoQuote(spec.Name))));
  }
  auto program = resolveStdioExecutable(spec, mergeEnv(base::env::Environ(), spec.Env));
  if (!program) return base::Fail(program.error());
  // Checked after resolution and before the child starts, so an already ended lifetime starts no
  // process.
  if (lifetime.Done()) return base::Fail(lifetime.Err());

  auto child = std::make_shared<Child>();
  child->name = spec.Name;
  child->stderrOut = spec.Stderr;
  proc::Cmd& cmd = child->cmd;
  cmd.Path = program->path;
  cmd.Args = spec.Args;
  cmd.Env = std::move(program->env);
  cmd.Dir = spec.Dir;
  cmd.Stdin = proc::Stdio::kPipe;
  cmd.Stdout = proc::Stdio::kPipe;
  cmd.Stderr = proc::Stdio::kPipe;
  proc::HideWindow(cmd);
  if (spec.LowPriority) proc::LowPriority(cmd);
  auto job = proc::StartTracked(cmd);
  if (!job) return base::Fail(job.error());
  child->job = *job;
  child->process = cmd.Process;

  // The transport is built before the threads start, so the lifetime callback that kills the child
  // is registered first; each thread holds its own share of Child, which keeps it alive after the
  // transport is gone.
  auto transport = std::make_unique<StdioTransport>(child, lifetime);
  std::thread([child] {
    try {
      child->readLoop();
    } catch (const std::exception& e) {
      // An exception still closes every pending call, so no caller waits for ever.
      child->failAll(base::NewError(std::string("read: ") + e.what()));
    }
  }).detach();
  std::thread([child] {
    try {
      child->stderrLoop();
    } catch (...) {
      // Marking reaped here keeps withStderr and close from waiting on a thread that has stopped.
      std::lock_guard lock(child->reapMu);
      child->reaped = true;
      child->reapCv.notify_all();
    }
  }).detach();
  return transport;
}

}  // namespace tarnwick::plugin
