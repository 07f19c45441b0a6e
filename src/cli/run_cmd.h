// `tarnwick run`: one task without a user interface. The task comes from the arguments or
// from piped standard input; progress and the answer are printed on standard output; the
// exit status tells success from failure; --metrics writes a summary of tokens, cost and
// readiness audits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/event.h"

namespace tarnwick::agent {
class Session;
}

namespace tarnwick::cli {

/// What `run` asks of a built controller, in the order it uses it.
class RunController {
 public:
  virtual ~RunController() = default;
  /// Claims the log at path for this run's writes; fails when another live program holds
  /// it (agent::LogBusyError).
  virtual base::Status ClaimSession(const std::string& path) = 0;
  /// Makes a loaded conversation the current one, logged at path; fails as ClaimSession.
  virtual base::Status Resume(std::shared_ptr<agent::Session> session, const std::string& path) = 0;
  /// The sessions directory the controller was built with (may be empty).
  virtual std::string SessionDir() const = 0;
  /// The current conversation-log path (empty before one is set).
  virtual std::string SessionPath() const = 0;
  virtual void SetSessionPath(const std::string& path) = 0;
  /// The model label, as it names new logs.
  virtual std::string Label() const = 0;
  /// Runs the task once; the runner's error.
  virtual base::Status Run(const base::Context& ctx, const std::string& task) = 0;
  /// Releases everything the controller started.
  virtual void Close() = 0;
};

/// The inputs of the controller's construction that `run` sets.
struct SetupOptions {
  std::string Model;
  int64_t MaxSteps = 0;
  bool RequireKey = false;
  std::shared_ptr<event::Sink> Sink;
};

using SetupFunc = std::function<std::expected<std::shared_ptr<RunController>, base::Error>(
    const base::Context&, const SetupOptions&)>;

/// The command line's one way to build a controller: the composition root with these
/// options and all others empty.
std::expected<std::shared_ptr<RunController>, base::Error> setup(const base::Context& ctx,
                                                                 const SetupOptions& opts);

/// The arguments after "run"; the exit status.
int runAgent(const std::vector<std::string>& args);

/// Where runAgent writes and how it builds its controller; tests give their own.
struct RunIO {
  std::ostream& out;
  std::ostream& err;
  int outFd;  // the descriptor behind out: decides the width and the markdown renderer
  SetupFunc build;
};
int runAgentWith(const std::vector<std::string>& args, const RunIO& io);

/// Columns of the terminal behind fd; 80 when it cannot be read or is below 1.
int terminalWidth(int fd);

}  // namespace tarnwick::cli
