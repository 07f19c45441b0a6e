// Runs a built program of this project as a child, the way a user would, with everything
// around it made for the test: an environment built from nothing (a temporary HOME with
// XDG_CONFIG_HOME and XDG_CACHE_HOME inside it, LANG=C.UTF-8, NO_COLOR=1, and a PATH with a
// folder for fake programs in front), a temporary project folder as working directory,
// and standard input from bytes, the null device, a pipe kept open, or a terminal.
//
// The run is bounded (60 s unless set): past the bound the child is killed and the result
// says so. Signals reach the child by its pid while it runs.
//
// A test run as root can start the child as an ordinary user (RunAs): the temporary
// folders are handed to that user and the child drops every privilege before exec.
//
// A child that cannot be started (a failed dup2, dropping privileges, chdir or execve)
// writes the failed step and its error to its standard error and exits with 125, 126 or
// 127, so the result's err says why.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace tarnwick::testsupport {

struct BinaryResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when the child died of a signal
  int signal = 0;   // the signal that ended it
  bool timedOut = false;
};

enum class StdinKind { kNull, kBytes, kKeptOpen, kTerminal };

class BinaryRunner;

/// A started child. Wait collects its outputs and status; the destructor kills a child
/// that was never waited for.
class RunningBinary {
 public:
  ~RunningBinary();
  RunningBinary(const RunningBinary&) = delete;
  RunningBinary& operator=(const RunningBinary&) = delete;

  int Pid() const { return pid_; }
  /// Sends sig to the child; false when it is already gone.
  bool Signal(int sig) const;
  /// Reads both outputs to their end (feeding the input bytes meanwhile), then reaps the
  /// child. Once only.
  BinaryResult Wait();

 private:
  friend class BinaryRunner;
  RunningBinary() = default;

  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  int inFd_ = -1;  // our end of the child's input: pipe write end or terminal master
  StdinKind stdinKind_ = StdinKind::kNull;
  std::string input_;
  std::chrono::steady_clock::time_point deadline_;
  bool waited_ = false;
};

class BinaryRunner {
 public:
  explicit BinaryRunner(std::string binary);

  /// The temporary folders: the home directory, the user configuration folder of the
  /// program (XDG_CONFIG_HOME/tarnwick), the working directory and the fake programs.
  std::string Home() const { return tree_.path("home"); }
  std::string ConfigDir() const { return tree_.path("home/.config/tarnwick"); }
  std::string Project() const { return tree_.path("project"); }
  std::string FakeBin() const { return tree_.path("bin"); }
  const testing::TempTree& Tree() const { return tree_; }

  /// Sets or removes one variable of the child's environment (over the defaults).
  void SetEnv(const std::string& key, const std::string& value) { env_[key] = value; }
  void UnsetEnv(const std::string& key) { env_[key] = std::nullopt; }
  /// The PATH after the fake-programs folder; "/usr/local/bin:/usr/bin:/bin" by default.
  void SetPath(std::string path) { path_ = std::move(path); }
  /// The working directory; the project folder by default.
  void SetDir(std::string dir) { dir_ = std::move(dir); }
  void SetStdinBytes(std::string bytes) {
    stdinKind_ = StdinKind::kBytes;
    input_ = std::move(bytes);
  }
  void SetStdin(StdinKind kind) { stdinKind_ = kind; }
  void SetBound(std::chrono::milliseconds bound) { bound_ = bound; }
  /// Runs the child as uid and gid, without supplementary groups. Needs root. At every
  /// Start the temporary tree (home, project, fake programs: all that is there by then) is
  /// given to that user, so the child can write its folders and read what the test wrote.
  /// The program runs from a copy in that tree ("program/"): the build folder may lie
  /// below one the user cannot enter, such as root's home or a private temporary folder.
  void RunAs(uid_t uid, gid_t gid);

  /// Writes an executable shell script name into the fake-programs folder.
  std::string WriteFakeProgram(const std::string& name, const std::string& script) const;

  /// The child's whole environment, as "KEY=value" entries.
  std::vector<std::string> Environment() const;

  std::unique_ptr<RunningBinary> Start(const std::vector<std::string>& args) const;
  BinaryResult Run(const std::vector<std::string>& args) const { return Start(args)->Wait(); }

 private:
  std::string binary_;
  std::string program_;  // what the child executes: binary_, or its copy for RunAs
  testing::TempTree tree_;
  std::map<std::string, std::optional<std::string>> env_;
  std::string path_ = "/usr/local/bin:/usr/bin:/bin";
  std::string dir_;
  StdinKind stdinKind_ = StdinKind::kNull;
  std::string input_;
  std::chrono::milliseconds bound_{60000};
  std::optional<std::pair<uid_t, gid_t>> user_;
};

}  // namespace tarnwick::testsupport
