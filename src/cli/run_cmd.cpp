/*
 * Runs one task without a user interface, in a fixed order. It parses the flags, moves to --dir,
 * loads the configuration when it loads, takes the task from the words or from standard input,
 * builds the output sink chain and the controller through io.build, resumes a saved conversation
 * when asked, runs once, then sends the notification and writes the metrics. Every signal cancels
 * the one shared context, so an interrupt ends the run through ctx instead of killing the process.
 * builtController adapts the composition root's controller to RunController, which lets tests pass
 * their own build function in RunIO.
 */
#include "cli/run_cmd.h"

#include <unistd.h>

#include <iostream>
#include <optional>

#include "agent/branch.h"
#include "agent/log_file.h"
#include "agent/log_lock.h"
#include "agent/store_fs.h"
#include "agent/text_sink.h"
#include "base/text.h"
#include "boot/build.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/render/md.h"
#include "cli/metrics.h"
#include "config/load.h"
#include "config/paths.h"
#include "i18n/language.h"
#include "notify/notify.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace tarnwick::cli {

namespace {

// Filled by defineRunFlags; resumeSession reads resume and cont, buildSink reads showThinking and
// metrics.
struct RunFlags {
  std::string model;
  int64_t maxSteps = 0;
  bool showThinking = false;
  std::string metrics;
  std::string dir;
  bool cont = false;
  std::string resume;
};

void defineRunFlags(FlagSet& fs, RunFlags& f) {
  fs.String(&f.model, "model", "", "provider name (default: config default_model)");
  fs.Int(&f.maxSteps, "max-steps", 0, "max tool-call rounds (0 = use config/default)");
  fs.Bool(&f.showThinking, "show-thinking", false,
          "show thinking text instead of the collapsed thinking marker");
  fs.String(&f.metrics, "metrics", "",
            "write a JSON token/cache/cost summary of the run to this path");
  fs.String(&f.dir, "dir", "",
            "change to this directory first (project root); config, sandbox and file tools "
            "resolve from here");
  fs.Bool(&f.cont, "continue", false, "resume the most recent saved session");
  // "-c" binds the same cont field as --continue, so either one turns on resuming the newest
  // session.
  fs.Bool(&f.cont, "c", false, "shorthand for --continue");
  // The precedence lives in resumeSession, which looks at cont only when resume is empty.
  fs.String(&f.resume, "resume", "",
            "resume a specific session file (non-interactive; takes precedence over --continue)");
}

// Joins with single spaces and trims the result. For example {"fix", "the bug"} gives "fix the
// bug", and words that are all spaces give "", which sends runAgentWith to standard input.
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return std::string(base::TrimSpace(out));
}

// The printer, then the metrics counter when asked for, then the notification wrapper.
std::shared_ptr<event::Sink> buildSink(const RunIO& io, const RunFlags& f,
                                       const std::optional<config::Config>& cfg,
                                       std::shared_ptr<metricsSink>& metrics) {
  // Output that is not a terminal gets width 80 and a null renderer, so piped output stays plain
  // text.
  const bool terminal = isTTY(io.outFd);
  const int width = terminal ? terminalWidth(io.outFd) : 80;
  std::shared_ptr<agent::Renderer> renderer;
  if (terminal) renderer = newMarkdownRenderer(width);
  auto printer = agent::NewTextSink(io.out, renderer, width);
  printer->SetShowReasoning(f.showThinking);
  std::shared_ptr<event::Sink> sink = printer;
  if (!f.metrics.empty()) {
    // The caller's metrics pointer is set only here, so it stays null without --metrics, and that
    // null is what runAgentWith checks after the run.
    metrics = std::make_shared<metricsSink>(sink);
    sink = metrics;
  }
  // Without a loaded configuration the notification wrapper receives a null configuration.
  return notify::withNotifications(sink, cfg ? &*cfg : nullptr);
}

// Resumes --resume, else the newest saved session for --continue. Non-zero on failure; a
// --continue whose conversation another program has open leaves a new one to start.
int resumeSession(const RunIO& io, const RunFlags& f, RunController& ctl) {
  std::string path = f.resume;
  if (path.empty()) {
    // Neither flag is set: 0 lets the caller start a new conversation.
    if (!f.cont) return 0;
    auto list = agent::ListSessions(config::SessionDir());
    if (!list) {
      printError(list.error().message(), io.err);
      return 1;
    }
    if (list->empty()) {
      io.err << i18n::Active().NoSessionToResume << "\n";
      return 1;
    }
    // The first entry of the listing is the session that --continue resumes.
    path = list->front().Path;
  }
  // Claimed before it is read, so that what is loaded is what no other program writes.
  if (auto st = ctl.ClaimSession(path); !st) {
    // --continue only asked for the latest conversation: while another program writes
    // it, this run starts a new one instead of losing that program's messages or its own.
    const bool busy = base::As<agent::LogBusyError>(st.error()) != nullptr;
    // A busy log named by --resume is an error; only --continue falls back to a new conversation.
    if (busy && f.resume.empty()) {
      io.err << st.error().message() << "; starting a new conversation\n";
      return 0;
    }
    // A log that cannot be claimed is most often one that is not there: its read says so.
    auto unreadable = busy ? std::expected<std::string, base::Error>() : agent::ReadFileBytes(path);
    printError((unreadable ? st.error() : unreadable.error()).message(), io.err);
    return 1;
  }
  auto session = agent::LoadSession(path);
  if (!session) {
    printError(session.error().message(), io.err);
    return 1;
  }
  // Only a session that was claimed and loaded is handed to the controller.
  if (auto st = ctl.Resume(*session, path); !st) {
    printError(st.error().message(), io.err);
    return 1;
  }
  return 0;
}

// Closes the controller on every way out; declared after the signal subscription, so the
// controller is closed before the signal context is released.
struct CloseOnExit {
  std::shared_ptr<RunController> ctl;
  // Runs on every return after the controller is built, including the early returns from
  // resumeSession.
  ~CloseOnExit() {
    if (ctl) ctl->Close();
  }
};

}  // namespace

// Falls back to 80 when the size cannot be read or reports fewer than 1 column.
int terminalWidth(int fd) {
  auto size = platform::TerminalSize(fd);
  if (!size || size->cols < 1) return 80;
  return size->cols;
}

namespace {

// The controller the composition root builds, seen through what `run` asks of it.
class builtController final : public RunController {
 public:
  // Forwards each call unchanged to the controller that boot::Build returns.
  explicit builtController(std::shared_ptr<control::Controller> c) : c_(std::move(c)) {}
  base::Status ClaimSession(const std::string& path) override { return c_->ClaimSession(path); }
  base::Status Resume(std::shared_ptr<agent::Session> session, const std::string& path) override {
    return c_->Resume(std::move(session), path);
  }
  std::string SessionDir() const override { return c_->SessionDir(); }
  std::string SessionPath() const override { return c_->SessionPath(); }
  void SetSessionPath(const std::string& path) override { c_->SetSessionPath(path); }
  std::string Label() const override { return c_->Label(); }
  base::Status Run(const base::Context& ctx, const std::string& task) override {
    return c_->Run(ctx, task);
  }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<control::Controller> c_;
};

}  // namespace

// Only these four options are set; every other boot option keeps its default.
std::expected<std::shared_ptr<RunController>, base::Error> setup(const base::Context& ctx,
                                                                 const SetupOptions& opts) {
  boot::Options o;
  o.Model = opts.Model;
  o.MaxSteps = opts.MaxSteps;
  o.RequireKey = opts.RequireKey;
  o.Sink = opts.Sink;
  auto built = boot::Build(ctx, std::move(o));
  if (!built) return std::unexpected(built.error());
  return std::make_shared<builtController>(std::move(*built));
}

int runAgent(const std::vector<std::string>& args) {
  return runAgentWith(args, RunIO{std::cout, std::cerr, STDOUT_FILENO, setup});
}

int runAgentWith(const std::vector<std::string>& args, const RunIO& io) {
  FlagSet fs("run", io.err);
  RunFlags f;
  defineRunFlags(fs, f);
  // A flag error exits with 2 before any side effect.
  if (!fs.Parse(args)) return 2;
  // The directory changes before config::Load, so the configuration and the tools resolve from
  // --dir.
  if (int st = chdirTo(f.dir, io.err); st != 0) return st;
  std::optional<config::Config> cfg;
  // A load failure is ignored here: cfg stays empty, and no notification is sent at the end.
  if (auto loaded = config::Load()) cfg = std::move(*loaded);
  configureCLIThemeFromConfigForTTYOutput();

  std::string task = joinWords(fs.Args());
  // Standard input is read only when the words give no task.
  if (task.empty()) task = readStdin();
  if (task.empty()) {
    io.err << i18n::Active().UsageRunHint << "\n";
    return 2;
  }

  // The handler cancels ctx and returns true for every signal, so Run sees the cancellation
  // through ctx.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  platform::SignalSubscription signals = platform::SubscribeSignals([cancel](platform::Signal) {
    cancel();
    return true;
  });
  std::shared_ptr<metricsSink> metrics;
  auto sink = buildSink(io, f, cfg, metrics);

  ensureRegistries();
  auto built = io.build(
      ctx,
      SetupOptions{.Model = f.model, .MaxSteps = f.maxSteps, .RequireKey = true, .Sink = sink});
  if (!built) {
    printError(built.error().message(), io.err);
    return 1;
  }
  // Declared after signals, so it is destroyed first and Close runs before the subscription is
  // released.
  CloseOnExit closer{*built};
  RunController& ctl = **built;
  if (int st = resumeSession(io, f, ctl); st != 0) return st;
  // A new log path is made only when resuming left none and a sessions directory is configured.
  if (ctl.SessionPath().empty() && !ctl.SessionDir().empty()) {
    ctl.SetSessionPath(agent::NewSessionPath(ctl.SessionDir(), ctl.Label()));
  }

  base::Status result = ctl.Run(ctx, task);
  // Flushed first, so the run's output comes before the notification and any error lines.
  io.out.flush();
  if (cfg) {
    event::Event done;
    done.Kind = event::Kind::kTurnDone;
    if (!result) done.Err = result.error();
    // The completion event carries the run's error when the run failed.
    notify::SendEvent(notify::newNotificationSender(), cfg->Notifications, done);
  }
  if (metrics) {
    // A failed metrics write is reported but does not change the exit status.
    if (auto st = writeMetrics(f.metrics, metrics->metrics()); !st) {
      printError(st.error().message(), io.err);
    }
  }
  if (!result) {
    // The blank line keeps the error off the last line of partial output.
    io.err << "\n";
    printError(result.error().message(), io.err);
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::cli
