// Child processes: describing, starting, reading, waiting for and killing them.
//
// Every operating-system call for child processes lives behind this header, in one
// platform file (proc_posix.cpp here), so a port replaces that file alone.
//
// Children never run through a shell unless the caller builds an explicit `sh -c`
// description (Shell). Standard input is the null device unless asked otherwise, and
// pipes to the child are close-on-exec on our side, so no other child inherits them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnwick::proc {

/// Where one standard stream of the child goes.
enum class Stdio {
  kNull,     // the null device
  kPipe,     // a pipe to this program (read or written through Process)
  kInherit,  // the same stream as this program's
};

/// One of the child's standard output streams.
enum class Stream { kStdout, kStderr };

/// How a child ended.
struct ExitStatus {
  bool Exited = false;  // ended by exit; otherwise by Signal
  int Code = -1;        // exit code when Exited
  int Signal = 0;       // signal number when killed by one
  bool Success() const { return Exited && Code == 0; }
  /// "exit status 1" or "signal: killed", as commonly printed for a failed command.
  std::string String() const;
};

class Process;

/// The description of a child process. Build it, adjust it with HideWindow and
/// LowPriority, then start it with Start or StartTracked, which fill Process.
struct Cmd {
  std::string Path;               // program; looked up in PATH when it holds no '/'
  std::vector<std::string> Args;  // arguments after the program name
  std::string Dir;                // working directory; empty means ours
  /// The child's whole environment as "KEY=value" entries; absent means the program's
  /// (base::env::Environ()).
  std::optional<std::vector<std::string>> Env;
  Stdio Stdin = Stdio::kNull;
  Stdio Stdout = Stdio::kPipe;
  Stdio Stderr = Stdio::kPipe;
  bool StderrToStdout = false;  // stderr joins stdout (its pipe, or wherever stdout goes)

  // Start attributes, set through HideWindow and LowPriority.
  bool Hidden = false;       // detached from our terminal: a session of its own here
  bool BelowNormal = false;  // start at lower scheduling priority

  /// The started child; empty until a start succeeded.
  std::shared_ptr<proc::Process> Process;
};

/// A description of `sh -c script`: the only way a command line reaches a shell.
Cmd Shell(std::string script);

/// The handle that ties a tracked child's whole tree together (a process group here, a
/// job object on Windows). Empty when tracking could not be set up.
class Job {
 public:
  Job() = default;
  explicit Job(int64_t id) : id_(id) {}
  explicit operator bool() const { return id_ != 0; }
  int64_t Id() const { return id_; }

 private:
  int64_t id_ = 0;
};

/// Marks c to start detached from this program's terminal: here the child calls setsid()
/// before anything else (its own session and process group, no controlling terminal); on
/// Windows it gets no console window. Tracked starts and kills work on that group.
/// Keeps the other attributes; idempotent.
void HideWindow(Cmd& c);

/// Marks c to start at lower scheduling priority (nice +5 here, "below normal" on
/// Windows). For background servers that must not slow the user's work.
void LowPriority(Cmd& c);

/// The executable file a command name runs: a name with a '/' must itself be an
/// executable regular file; any other name is looked up in the directories of PATH, and
/// only an absolute result counts. Fails with an error of kind kNotExist.
std::expected<std::string, base::Error> LookPath(const std::string& name);

/// Starts c as a plain child. Fails (and leaves c.Process empty) when the program cannot
/// be found or started.
base::Status Start(Cmd& c);

/// Starts c so that its whole tree can be ended at once and so that it dies with this
/// program: here the child leads its own process group, gets SIGKILL when this program
/// ends, and its group and descendants are ended by KillAllTracked at exit. Only the
/// start itself can fail; the Job may be empty when tracking could not be set up, in
/// which case the child still runs.
std::expected<Job, base::Error> StartTracked(Cmd& c);

/// Ends a tracked child's tree: every process of the job, then any descendant of the
/// child that left it. The tree is stopped before it is killed, so nothing it was starting
/// escapes, and the call returns once what it killed has ended (it waits about a second
/// at most for a process that cannot be stopped or end, such as one in uninterruptible
/// sleep). Safe to call when the child already ended, and then at once; never fails.
void KillTracked(Cmd& c, const Job& job);

/// Ends the tree of every tracked child not yet ended by KillTracked, as KillTracked
/// does, and then every orphan that came back to this program (see AdoptOrphans) with its
/// descendants, sweeping again until none is left or ten seconds have passed. Runs by
/// itself when the program exits (return from main or exit()), and
/// the signal layer runs it before the program dies of a signal; safe to call any time,
/// from any thread, more than once.
void KillAllTracked();

/// Makes this program the reaper of its descendants' orphans: a process whose parent ends
/// (a double-forked daemon, a `setsid cmd &` of a shell that has finished) is handed to
/// this program instead of to init, so that it still ends with the program. Call once,
/// early in main; orphans are a child of ours that this layer did not start (or whose
/// Process was dropped before it ended). Ending them at exit is registered here too;
/// before this call such children are neither reaped nor ended here.
base::Status AdoptOrphans();

/// Collects every orphan that has ended, so none lingers as a zombie. A child started here
/// is never touched: its Process alone waits for it. Does nothing before AdoptOrphans.
/// The signal layer calls this on every child-ended signal; safe from any thread.
void ReapOrphans();

/// Ends c's process and all its descendants. Does nothing when c was never started or
/// its process has already been waited for. Never fails.
void KillTree(Cmd& c);

/// A started child. Thread-safe: one thread may wait while others read, write or kill.
/// The child should be waited for (Wait) so that the system can release it.
class Process {
 public:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int64_t Pid() const;

  /// Reads up to n bytes of a piped output stream. 0 means end of file (or a stream that
  /// is not piped). Fails with the context's error when ctx ends first.
  std::expected<size_t, base::Error> Read(const base::Context& ctx, Stream s, char* buf, size_t n);

  /// Copies both piped output streams to out as data arrives, until both reach end of
  /// file or ctx ends (then the context's error). A stream left open by a descendant
  /// keeps the copy going: end the tree first when that matters.
  base::Status CopyOutput(const base::Context& ctx,
                          const std::function<void(Stream, std::string_view)>& out);

  /// Writes all of data to the child's piped standard input.
  base::Status WriteStdin(const base::Context& ctx, std::string_view data);
  /// Closes our end of the child's standard input, so it sees end of file.
  void CloseStdin();

  /// Waits until the child ends and returns how; later calls return the same status.
  /// Fails with the context's error when ctx ends first (the child keeps running).
  std::expected<ExitStatus, base::Error> Wait(const base::Context& ctx);

  /// True once Wait has seen the child end.
  bool Waited() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::proc
