// `tarnwick run`: its usage errors through the built program, and its steps around the
// controller in this process, with a stand-in controller that emits what a turn would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include "agent/log_file.h"
#include "agent/log_lock.h"
#include "cli/run_cmd.h"
#include "cli_cmd/binary.h"
#include "notify/notify.h"
#include "platform/signals.h"
#include "support/default_stop_signals.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::cli {
namespace {

const std::string kUsageHint = "usage: tarnwick run [--model NAME] <task>\n";

// With no task argument and nothing usable on stdin, the program must print the hint and exit with
// status 2 instead of waiting. A timedOut result would mean it hung.
TEST(RunUsage, NoTaskGivesTheHintAtOnce) {
  auto runner = newRunner();
  // Each case chooses how the child's stdin is prepared; bytes is read only for kBytes. The blank
  // pipe holds only whitespace, so once trimmed it gives no task.
  struct Case {
    const char* name;
    testsupport::StdinKind kind;
    std::string bytes;
  } cases[] = {
      {"null device", testsupport::StdinKind::kNull, ""},
      {"terminal", testsupport::StdinKind::kTerminal, ""},
      {"blank pipe", testsupport::StdinKind::kBytes, "  \n"},
  };
  // The same runner serves every case, so stdin is set afresh before each run.
  for (const Case& c : cases) {
    if (c.kind == testsupport::StdinKind::kBytes) {
      runner.SetStdinBytes(c.bytes);
    } else {
      runner.SetStdin(c.kind);
    }
    auto r = runner.Run({"run"});
    EXPECT_EQ(r.err, kUsageHint) << c.name;
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_FALSE(r.timedOut) << c.name;
  }
}

// An unknown flag must produce a flag-package style error line, then the usage for run, then exit
// status 2.
TEST(RunUsage, FlagErrorsListTheRunFlagsInOrder) {
  auto runner = newRunner();
  auto r = runner.Run({"run", "--bogus", "x"});
  EXPECT_EQ(r.status, 2);
  const auto lines = splitLines(r.err);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "flag provided but not defined: -bogus");
  EXPECT_EQ(lines[1], "Usage of run:");
  std::vector<std::string> names;
  // Every flag line starts with two spaces and a dash. The name runs from index 3 to the first
  // space or tab, so "  -max-steps int" gives "max-steps" and "  -c\tshorthand for --continue"
  // gives "c".
  for (const auto& l : lines) {
    if (l.starts_with("  -")) names.push_back(l.substr(3, l.find_first_of(" \t", 3) - 3));
  }
  // The comparison is exact, so the usage must list these flags, and no others, in this sorted
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "continue", "dir", "max-steps", "metrics",
                                             "model", "resume", "show-thinking"}));
  // A flag with no value keeps its description on the same line after a tab. A flag taking an int
  // puts its description on an indented line after a tab.
  EXPECT_NE(r.err.find("  -c\tshorthand for --continue\n"), std::string::npos);
  EXPECT_NE(r.err.find("  -max-steps int\n    \tmax tool-call rounds (0 = use config/default)\n"),
            std::string::npos);
  // -h also exits with status 2, and the usage text is the first thing on stderr.
  r = runner.Run({"run", "-h"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("Usage of run:\n")) << r.err;
}

// When --dir cannot be entered, the chdir errno text is printed and the status is 2, as for any
// other usage error.
TEST(RunUsage, AnUnusableDirIsAUsageError) {
  auto runner = newRunner();
  auto r = runner.Run({"run", "--dir", "/nonexistent", "x"});
  EXPECT_EQ(r.err, "error: chdir /nonexistent: No such file or directory\n");
  EXPECT_EQ(r.status, 2);
}

TEST(RunUsage, AnInterruptWhileWaitingForPipedInputEndsTheProgram) {
  // Nothing is running yet that the interrupt could cancel: it ends the program, whether
  // it arrives before the program reads its input or while it waits for it.
  auto runner = newRunner();
  // kKeptOpen leaves stdin open with no data and no end, so without the signal the child would
  // block on reading it.
  runner.SetStdin(testsupport::StdinKind::kKeptOpen);
  auto child = runner.Start({"run"});
  ASSERT_TRUE(child->Signal(SIGINT));
  auto r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  // The child is ended by SIGINT itself rather than exiting with a status, and it has written
  // nothing to stdout.
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.out, "");
}

// --- runAgent's own steps, around a stand-in controller -------------------------------

struct Script {
  // These are emitted in order, before any audit.
  std::vector<event::Event> events;
  // These are recorded through RecordReadinessAudit after all the events.
  std::vector<event::ReadinessAudit> audits;
  // An empty error lets Run succeed. A set error is returned by Run as its failure.
  base::Error result;
  // When true, result is ignored. Run fulfils running and sleeps until its context is cancelled.
  bool waitForCancel = false;
  base::Error claimErr;  // what every ClaimSession returns
};

// StandIn records each controller call as a string in log, so the tests can compare the order in
// which runAgentWith calls them.
class StandIn final : public RunController {
 public:
  // Emits reach the sink through the serialising wrapper, as the start-up code sets it up.
  StandIn(std::shared_ptr<event::Sink> sink, Script script, std::string sessionDir)
      : sink_(event::Sync(std::move(sink))),
        script_(std::move(script)),
        dir_(std::move(sessionDir)) {}
  // The claim is logged even when it fails, so the tests see the attempt ahead of the error path.
  base::Status ClaimSession(const std::string& path) override {
    log.push_back("claim " + path);
    if (script_.claimErr) return std::unexpected(script_.claimErr);
    return {};
  }
  // The session object is ignored. Only the path is kept, and SessionPath then returns it.
  base::Status Resume(std::shared_ptr<agent::Session>, const std::string& path) override {
    log.push_back("resume " + path);
    path_ = path;
    return {};
  }
  // An empty directory means there is no sessions directory, and runAgentWith then sets no session
  // path.
  std::string SessionDir() const override { return dir_; }
  std::string SessionPath() const override { return path_; }
  void SetSessionPath(const std::string& path) override {
    log.push_back("set path " + path);
    path_ = path;
  }
  // The label turns up in the names of new session logs, which ANewSessionGetsALogNamedForTheModel
  // checks for.
  std::string Label() const override { return "scripted"; }
  // Everything is emitted through the Sync-wrapped opts.Sink, so whatever runAgentWith attached to
  // that sink receives it. The metrics and notification tests depend on this.
  base::Status Run(const base::Context& ctx, const std::string& task) override {
    log.push_back("run " + task);
    for (const auto& e : script_.events) sink_->Emit(e);
    for (const auto& a : script_.audits) event::RecordReadinessAudit(sink_, a);
    if (script_.waitForCancel) {
      // This tells the signalling thread in StopSignalsCancelTheRun that Run has started, so the
      // signal lands while SleepFor is waiting.
      running.set_value();
      // A cancelled context makes SleepFor fail, and that error is returned as it is. The 30
      // seconds only bound a run that is never cancelled.
      if (auto st = base::SleepFor(ctx, std::chrono::seconds(30)); !st) return st;
      return std::unexpected(base::NewError("never cancelled"));
    }
    if (script_.result) return std::unexpected(script_.result);
    return {};
  }
  // Close is logged so the tests can check that it comes last, including after failures.
  void Close() override { log.push_back("close"); }

  std::vector<std::string> log;
  // This is public so the setup callback can take its future.
  std::promise<void> running;

 private:
  std::shared_ptr<event::Sink> sink_;
  Script script_;
  std::string dir_;
  std::string path_;
};

// runAgentWith runs in this process inside a temporary tree, with home and config pointing into
// the tree and notifications captured.
class RunSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config directory must exist so that tests can write config.toml into it. project becomes
    // the working directory, so relative metrics paths such as m.json end up under it.
    tree_.mkdir("home/.config/tarnwick");
    tree_.mkdir("project");
    // The old working directory is kept so TearDown can return to it.
    ASSERT_EQ(::getcwd(cwd_, sizeof cwd_), cwd_);
    ASSERT_EQ(::chdir(tree_.path("project").c_str()), 0);
    // The global sender factory is swapped for one that records into notifications_. TearDown
    // restores it so that other tests are unaffected.
    savedSender_ = notify::newNotificationSender;
    notify::newNotificationSender = [this] {
      return std::shared_ptr<notify::Sender>(std::make_shared<Recorder>(&notifications_));
    };
  }
  void TearDown() override {
    notify::newNotificationSender = savedSender_;
    ASSERT_EQ(::chdir(cwd_), 0);
  }

  struct Recorder final : notify::Sender {
    explicit Recorder(std::vector<std::string>* out) : out_(out) {}
    // Title and body are joined by one space, so the tests compare strings such as "tarnwick Turn
    // finished".
    base::Status Send(const notify::Message& m) override {
      out_->push_back(m.Title + " " + m.Body);
      return {};
    }
    std::vector<std::string>* out_;
  };

  // args leave out the "run" word, so they begin with flags or the task. The status returned is
  // the one from runAgentWith.
  int run(const std::vector<std::string>& args, Script script, std::string sessionDir = "") {
    // Both streams are cleared so that each call's output stands alone when a test runs twice.
    out_.str("");
    err_.str("");
    RunIO io{out_, err_, -1,
             [&](const base::Context&, const SetupOptions& opts)
                 -> std::expected<std::shared_ptr<RunController>, base::Error> {
               // The options are stored before the failure check, so they are recorded even when
               // setup fails.
               options_ = opts;
               if (failSetup_) return std::unexpected(base::NewError("no model"));
               // Each call builds a new controller, with its own copy of the script. controller_
               // holds the latest one, so the tests read the log of the most recent run.
               controller_ = std::make_shared<StandIn>(opts.Sink, script, sessionDir);
               return controller_;
             }};
    return runAgentWith(args, io);
  }

  event::Event usageEvent() {
    event::Event e;
    e.Kind = event::Kind::kUsage;
    // Every usage event carries the same tokens and prices, so the metrics grow with the number of
    // these events.
    e.Usage = std::make_shared<provider::Usage>(provider::Usage{
        .PromptTokens = 100, .CompletionTokens = 50, .CacheHitTokens = 40, .CacheMissTokens = 60});
    e.Pricing = std::make_shared<provider::Pricing>(
        provider::Pricing{.CacheHit = 0.5, .Input = 1, .Output = 2, .Currency = "¥"});
    return e;
  }
  event::Event textEvent(std::string text) {
    event::Event e;
    e.Kind = event::Kind::kText;
    e.Text = std::move(text);
    return e;
  }

  // tree_ is declared before env_ because env_'s initializer calls tree_.path, and members are
  // constructed in declaration order.
  testing::TempTree tree_;
  // TARNWICK_LANG is fixed to en so that messages can be compared word for word.
  testsupport::EnvOverride env_{{"HOME", tree_.path("home")},
                                {"XDG_CONFIG_HOME", tree_.path("home/.config")},
                                {"TARNWICK_LANG", "en"}};
  char cwd_[4096] = {};
  std::function<std::shared_ptr<notify::Sender>()> savedSender_;
  std::vector<std::string> notifications_;
  std::ostringstream out_, err_;
  SetupOptions options_;
  std::shared_ptr<StandIn> controller_;
  // Setting this makes the setup callback fail with "no model".
  bool failSetup_ = false;
};

TEST_F(RunSteps, BuildsWithTheFlagsRunsOnceAndWritesTheMetrics) {
  // The flags come before the task. The two words after them join into the task "list files".
  const int status = run({"--model", "m", "--max-steps=3", "--metrics", "m.json", "list", "files"},
                         Script{.events = {usageEvent(), textEvent("done\n"), usageEvent()}});
  EXPECT_EQ(status, 0) << err_.str();
  EXPECT_EQ(options_.Model, "m");
  EXPECT_EQ(options_.MaxSteps, 3);
  EXPECT_TRUE(options_.RequireKey);
  // No sessions directory is given, so no path is set and only run and close appear.
  EXPECT_EQ(controller_->log, (std::vector<std::string>{"run list files", "close"}));
  EXPECT_NE(out_.str().find("done"), std::string::npos) << out_.str();
  const std::string json = testing::TempTree::read(tree_.path("project/m.json"));
  EXPECT_FALSE(json.ends_with("\n"));
  // steps counts usage events, so it is 2 here. The text event does not count.
  EXPECT_NE(json.find("\"steps\": 2,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"currency\": \"¥\","), std::string::npos) << json;
  // 0.00036 equals 2 × (40×0.5 + 60×1 + 50×2) = 360, scaled by one millionth.
  EXPECT_NE(json.find("\"cost\": 0.00036,"), std::string::npos) << json;
  struct stat st {};
  ASSERT_EQ(::stat(tree_.path("project/m.json").c_str(), &st), 0);
  // Only the permission bits are compared, so the file type bits do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RunSteps, AFailedRunPrintsAnEmptyLineAndTheErrorAndStillWritesMetrics) {
  const int status =
      run({"--metrics=m.json", "x"},
          Script{.events = {usageEvent()}, .result = base::NewError("provider: 400 bad request")});
  EXPECT_EQ(status, 1);
  // The empty line comes first, then the error. The status is 1, and the metrics still count the
  // one usage event.
  EXPECT_EQ(err_.str(), "\nerror: provider: 400 bad request\n");
  EXPECT_NE(testing::TempTree::read(tree_.path("project/m.json")).find("\"steps\": 1,"),
            std::string::npos);
}

TEST_F(RunSteps, ASetupFailureIsOneErrorLineAndNoMetrics) {
  failSetup_ = true;
  // A failed setup means no run took place, so no metrics file is written.
  EXPECT_EQ(run({"--metrics=m.json", "x"}, Script{}), 1);
  EXPECT_EQ(err_.str(), "error: no model\n");
  EXPECT_FALSE(testing::TempTree::exists(tree_.path("project/m.json")));
}

TEST_F(RunSteps, AnUnwritableMetricsFileIsReportedWithoutChangingTheStatus) {
  // The missing directory makes the metrics write fail. That error is printed, but the run's
  // status stays 0.
  EXPECT_EQ(run({"--metrics=missing/m.json", "x"}, Script{}), 0);
  EXPECT_TRUE(err_.str().starts_with("error: ")) << err_.str();
}

// A notification fires only when enabled is true and turn_done is not false. Its text tells a
// finished turn from a failed one.
TEST_F(RunSteps, TheTurnEndNotificationFollowsTheConfiguration) {
  const struct {
    std::string toml;
    base::Error result;
    std::vector<std::string> want;
  } cases[] = {
      {"[notifications]\nenabled = true\n", {}, {"tarnwick Turn finished"}},
      {"[notifications]\nenabled = true\n", base::NewError("boom"), {"tarnwick Turn failed"}},
      {"[notifications]\nenabled = false\n", {}, {}},
      {"[notifications]\nenabled = true\nturn_done = false\n", {}, {}},
      {"[notifications\n", {}, {}},  // a configuration that does not load: no notification
  };
  for (const auto& c : cases) {
    // config.toml is rewritten for each case, and each run reads it again.
    tree_.write("home/.config/tarnwick/config.toml", c.toml);
    notifications_.clear();
    run({"task"}, Script{.events = {textEvent("ok")}, .result = c.result});
    EXPECT_EQ(notifications_, c.want) << c.toml;
  }
}

TEST_F(RunSteps, ReadinessAuditsPassThroughBothWrappers) {
  // Two audits, one blocked and one recovered, give checks 2, blocks 1 and recoveries 1.
  const std::vector<event::ReadinessAudit> audits = {
      {.Result = "blocked", .MissingProjectChecks = 1}, {.Result = "allowed", .Recovered = true}};
  // The counts must be the same with notifications off and on.
  for (const bool notifications : {false, true}) {
    tree_.write("home/.config/tarnwick/config.toml", std::string("[notifications]\nenabled = ") +
                                                         (notifications ? "true" : "false") + "\n");
    run({"--metrics=m.json", "x"}, Script{.audits = audits});
    const std::string json = testing::TempTree::read(tree_.path("project/m.json"));
    EXPECT_NE(json.find("\"readiness_checks\": 2,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"readiness_blocks\": 1,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"readiness_recoveries\": 1,"), std::string::npos) << json;
  }
}

// With no sessions directory, -c has nothing to pick. The message has no "error: " prefix, the
// status is 1, nothing is claimed, and Close still runs.
TEST_F(RunSteps, ContinueWithoutSavedSessionsFails) {
  EXPECT_EQ(run({"-c", "x"}, Script{}), 1);
  EXPECT_EQ(err_.str(), "no saved session to resume — start a new one with `tarnwick chat`\n");
  EXPECT_EQ(controller_->log, std::vector<std::string>{"close"});
}

// With both flags the named log is claimed and resumed, even though a sessions directory is given.
TEST_F(RunSteps, ResumeTakesPrecedenceOverContinue) {
  const std::string log = tree_.write("chosen.jsonl", "{\"role\":\"system\",\"content\":\"s\"}\n");
  EXPECT_EQ(run({"--resume", log, "-c", "x"}, Script{}, tree_.path("sessions")), 0) << err_.str();
  EXPECT_EQ(controller_->log,
            (std::vector<std::string>{"claim " + log, "resume " + log, "run x", "close"}));
}

TEST_F(RunSteps, ContinueResumesTheNewestSavedSession) {
  const std::string dir = tree_.mkdir("home/.config/tarnwick/sessions");
  tree_.write("home/.config/tarnwick/sessions/old.jsonl",
              "{\"role\":\"user\",\"content\":\"a\"}\n");
  const std::string newest = tree_.write("home/.config/tarnwick/sessions/new.jsonl",
                                         "{\"role\":\"user\",\"content\":\"b\"}\n");
  // times[0] leaves the access time at now through UTIME_NOW. times[1] sets old.jsonl's
  // modification time to 1000 seconds after the epoch, so new.jsonl is the newer file whatever
  // order they were written in.
  struct timespec times[2] = {{0, UTIME_NOW}, {1000, 0}};
  ::utimensat(AT_FDCWD, tree_.path("home/.config/tarnwick/sessions/old.jsonl").c_str(), times, 0);
  EXPECT_EQ(run({"--continue", "x"}, Script{}, dir), 0) << err_.str();
  ASSERT_GE(controller_->log.size(), 2u);
  EXPECT_EQ(controller_->log[0], "claim " + newest);
  EXPECT_EQ(controller_->log[1], "resume " + newest);
}

// Another program writing the chosen log: --continue starts a new conversation with a
// notice, --resume (a log the user named) stops.
TEST_F(RunSteps, ALogOpenInAnotherProgramIsNotResumed) {
  const std::string dir = tree_.mkdir("home/.config/tarnwick/sessions");
  const std::string log = tree_.write("home/.config/tarnwick/sessions/busy.jsonl",
                                      "{\"role\":\"user\",\"content\":\"a\"}\n");
  const std::string busy = "conversation " + log + " is open in another tarnwick (pid 4242)";
  Script script;
  // Every ClaimSession fails with this, so both runs below meet a busy log.
  script.claimErr = base::MakeError<agent::LogBusyError>(log, 4242);

  EXPECT_EQ(run({"-c", "x"}, script, dir), 0) << err_.str();
  EXPECT_EQ(err_.str(), busy + "; starting a new conversation\n");
  ASSERT_EQ(controller_->log.size(), 4u);
  EXPECT_EQ(controller_->log[0], "claim " + log);
  // The new conversation gets a fresh path inside the sessions directory, not the busy log's path.
  EXPECT_TRUE(controller_->log[1].starts_with("set path " + dir + "/")) << controller_->log[1];
  EXPECT_NE(controller_->log[1], "set path " + log);
  EXPECT_EQ(controller_->log[2], "run x");

  // --resume names this exact log, so a busy log is fatal: status 1, no resume and no run.
  EXPECT_EQ(run({"--resume", log, "x"}, script, dir), 1);
  EXPECT_EQ(err_.str(), "error: " + busy + "\n");
  EXPECT_EQ(controller_->log, (std::vector<std::string>{"claim " + log, "close"}));
}

// The claim succeeds, but the missing file fails before Resume is called, so only claim and close
// are logged.
TEST_F(RunSteps, AnUnreadableResumeLogFails) {
  EXPECT_EQ(run({"--resume", tree_.path("missing.jsonl"), "x"}, Script{}), 1);
  EXPECT_TRUE(err_.str().starts_with("error: ")) << err_.str();
  EXPECT_EQ(controller_->log,
            (std::vector<std::string>{"claim " + tree_.path("missing.jsonl"), "close"}));
}

TEST_F(RunSteps, ANewSessionGetsALogNamedForTheModel) {
  const std::string dir = tree_.mkdir("sessions");
  EXPECT_EQ(run({"x"}, Script{}, dir), 0);
  ASSERT_EQ(controller_->log.size(), 3u);
  EXPECT_TRUE(controller_->log[0].starts_with("set path " + dir + "/")) << controller_->log[0];
  // The log name for a new session contains the controller's Label.
  EXPECT_NE(controller_->log[0].find("scripted"), std::string::npos) << controller_->log[0];
  // Without a sessions directory nothing is set.
  EXPECT_EQ(run({"x"}, Script{}), 0);
  EXPECT_EQ(controller_->log, (std::vector<std::string>{"run x", "close"}));
}

// stdin is replaced by a pipe that holds the task. The saved descriptor puts the real stdin back
// after the run.
TEST_F(RunSteps, PipedInputIsTheTrimmedTask) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDIN_FILENO);
  // 21 is the length of the string without its terminating NUL.
  ASSERT_EQ(::write(fds[1], "  explain this code \n", 21), 21);
  ::close(fds[1]);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  // With no arguments the task comes from stdin. Trimming both ends leaves "explain this code".
  const int status = run({}, Script{});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(controller_->log[0], "run explain this code");
}

TEST_F(RunSteps, StopSignalsCancelTheRun) {
  // This must run first; otherwise SIGINT, SIGTERM or SIGHUP would take their default action and
  // end the test process.
  ASSERT_TRUE(platform::InitSignals());
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    std::promise<void>* running = nullptr;
    std::thread signaller;
    RunIO io{out_, err_, -1,
             [&](const base::Context&, const SetupOptions& opts)
                 -> std::expected<std::shared_ptr<RunController>, base::Error> {
               controller_ =
                   std::make_shared<StandIn>(opts.Sink, Script{.waitForCancel = true}, "");
               running = &controller_->running;
               // The thread waits until Run fulfils running, then signals its own process, so the
               // signal arrives during SleepFor.
               signaller = std::thread([f = running->get_future().share(), sig] {
                 f.wait();
                 ::kill(::getpid(), sig);
               });
               return controller_;
             }};
    err_.str("");
    const int status = runAgentWith({"wait"}, io);
    // The thread is joined before the next round, because assigning over or destroying a joinable
    // std::thread calls std::terminate.
    signaller.join();
    EXPECT_EQ(status, 1) << sig;
    // A cancelled run takes the same path as any failed run: an empty line, the error, and status
    // 1.
    EXPECT_EQ(err_.str(), "\nerror: context canceled\n") << sig;
    EXPECT_EQ(controller_->log.back(), "close");
  }
}

}  // namespace
}  // namespace tarnwick::cli
