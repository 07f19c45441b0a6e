/*
 * Tests jobs::Manager, which runs each job function apart from the test thread and numbers the IDs
 * with one counter across kinds. It sends a notice when a job starts and when it ends, hands out
 * new output through Output, and reports jobs through Wait and Running. Close cancels running jobs
 * and waits for them. Gate lets the test order steps between its own thread and the job threads
 * without sleeping. The last tests run real shell commands through proc to check that Kill ends a
 * whole process tree and that output stays within the bound.
 */
#include "jobs/jobs.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proc/proc.h"
#include "support/proc_watch.h"

namespace tarnwick::jobs {
namespace {

using base::Context;
using event::Level;

/// Keeps every event, from any thread.
class RecordingSink final : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  // Every recorded event is expected to be a notice; any other kind fails the calling test.
  std::vector<std::pair<std::string, Level>> notices() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, Level>> out;
    for (const auto& e : events_) {
      EXPECT_EQ(e.Kind, event::Kind::kNotice);
      out.emplace_back(e.Text, e.Level);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<event::Event> events_;
};

/// A latch the test opens; job functions wait on it or on their own context. Copies share
/// the latch, so job functions hold their own copy and never outlive it.
class Gate {
 public:
  // The gate is a cancellable context: opening it cancels ctx_.
  Gate() { std::tie(ctx_, open_) = base::WithCancel(Context()); }
  void Open() { open_(); }
  /// Blocks until the gate opens or ctx ends; true when the gate opened.
  bool Pass(const Context& ctx) const {
    // both ends when the caller's ctx ends; the callback also ends it when the gate opens, for as
    // long as link lives.
    auto [both, stop] = base::WithCancel(ctx);
    base::ScopedCallback link(ctx_, [stop = stop] { stop(); });
    both.Wait();
    // Releases the derived context whether the gate or ctx ended the wait.
    stop();
    // Tells the two endings apart by asking only whether the gate itself has opened.
    return ctx_.Done();
  }

 private:
  Context ctx_;
  base::CancelFunc open_;
};

/// A job function that waits for its gate, then ends with the given outcome.
JobFunc gated(Gate gate, Outcome outcome) {
  // The job returns the same outcome whether the gate opened or its context was cancelled.
  return [gate, outcome](const Context& ctx, JobWriter) {
    gate.Pass(ctx);
    return outcome;
  };
}

// An Outcome is a result text and an error; an empty error means success.
Outcome ok(std::string result = "") { return {std::move(result), {}}; }

void waitEnded(Manager& m, const std::string& id) {
  // A time-out of 0 asks for no timer, so this blocks until the job is no longer running.
  auto r = m.Wait(Context(), {id}, 0);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_NE(r[0].Status, kRunning);
}

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<Manager> m_ = NewManager(sink_);
  // Closing cancels any gated job still waiting and waits for it, so no job thread outlives the
  // test.
  void TearDown() override { m_->Close(); }
};

// One counter serves every kind, so the IDs run 1, 2, 3 across bash and task. A notice adds the
// label in parentheses only when the label is not empty.
TEST_F(ManagerTest, IdsCountEveryKindAndStartsAreAnnounced) {
  Gate gate;
  auto first = m_->Start("bash", "npm test", gated(gate, ok()));
  auto second = m_->Start("task", "", gated(gate, ok()));
  auto third = m_->Start("bash", "make", gated(gate, ok()));
  EXPECT_EQ(first->ID, "bash-1");
  EXPECT_EQ(second->ID, "task-2");
  EXPECT_EQ(third->ID, "bash-3");
  EXPECT_EQ(second->Kind, "task");
  EXPECT_EQ(third->Label, "make");
  auto notices = sink_->notices();
  ASSERT_GE(notices.size(), 3u);
  EXPECT_EQ(notices[0], std::make_pair(std::string("background bash started: bash-1 (npm test)"),
                                       Level::kInfo));
  EXPECT_EQ(notices[1].first, "background task started: task-2");
  EXPECT_EQ(notices[2].first, "background bash started: bash-3 (make)");
  gate.Open();
}

// With an empty result the error message becomes the output text. A failed end is a warning
// notice.
TEST_F(ManagerTest, FailedJobKeepsErrorAsResultAndWarns) {
  auto job = m_->Start("bash", "npm test", [](const Context&, JobWriter) {
    return Outcome{"", base::NewError("exit status 1")};
  });
  waitEnded(*m_, job->ID);
  OutputRead r = m_->Output("bash-1");
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(r.Status, kFailed);
  EXPECT_EQ(r.Text, "exit status 1");
  EXPECT_EQ(sink_->notices().back(),
            std::make_pair(std::string("background bash failed: bash-1 \xE2\x80\x94 exit status 1"),
                           Level::kWarning));
  EXPECT_EQ(m_->DrainCompletedNote(),
            "Background jobs finished since your last message: bash-1 (npm test) \xE2\x80\x94 "
            "failed. Read their output with bash_output or wait if you still need it.");
}

// A non-empty result text wins over the error message.
TEST_F(ManagerTest, FailedJobKeepsItsOwnResultText) {
  auto job = m_->Start("bash", "", [](const Context&, JobWriter) {
    return Outcome{"tests: 3 failed", base::NewError("exit status 1")};
  });
  waitEnded(*m_, job->ID);
  EXPECT_EQ(m_->Output(job->ID).Text, "tests: 3 failed");
}

// Output hands out only the text written since the previous call while the job runs. Once the job
// ends it hands out the result once and then empty text. The wrote gates let the test read right
// after each write.
TEST_F(ManagerTest, OutputHandsOutEachPieceOnceThenTheResultOnce) {
  Gate wroteA, wroteB;  // opened by the job
  Gate next, last;      // opened by the test
  auto job = m_->Start("bash", "", [&](const Context& ctx, JobWriter out) {
    out.Write("a");
    wroteA.Open();
    next.Pass(ctx);
    out.Write("b");
    wroteB.Open();
    last.Pass(ctx);
    return ok("exit 0");
  });
  wroteA.Pass(Context());
  struct Expect {
    std::string text;
    std::string_view status;
  };
  auto check = [&](const Expect& e) {
    OutputRead r = m_->Output(job->ID);
    EXPECT_TRUE(r.Found);
    EXPECT_EQ(r.Text, e.text);
    EXPECT_EQ(r.Status, e.status);
  };
  check({"a", kRunning});
  check({"", kRunning});
  next.Open();
  wroteB.Pass(Context());
  check({"b", kRunning});
  last.Open();
  waitEnded(*m_, job->ID);
  check({"exit 0", kDone});
  check({"", kDone});
  check({"", kDone});

  // An unknown ID gives Found false with empty text and status.
  OutputRead unknown = m_->Output("bash-99");
  EXPECT_FALSE(unknown.Found);
  EXPECT_EQ(unknown.Text, "");
  EXPECT_EQ(unknown.Status, "");
}

TEST_F(ManagerTest, KillMarksRunningJobOnce) {
  auto done = m_->Start("bash", "", [](const Context&, JobWriter) { return ok(); });
  waitEnded(*m_, done->ID);
  // Kill refuses a job that already ended and an unknown ID.
  EXPECT_FALSE(m_->Kill(done->ID));
  EXPECT_FALSE(m_->Kill("bash-42"));

  // The function ignores the reason it stopped and even reports an error: still "killed".
  auto job = m_->Start("bash", "server", [](const Context& ctx, JobWriter) {
    ctx.Wait();
    return Outcome{"", base::NewError("signal: killed")};
  });
  // Kill marks the job killed before its function returns. That status stays even though the
  // function then reports an error, and a second Kill is refused.
  EXPECT_TRUE(m_->Kill(job->ID));
  EXPECT_EQ(m_->Output(job->ID).Status, kKilled);  // at once, before the function returned
  EXPECT_FALSE(m_->Kill(job->ID));
  waitEnded(*m_, job->ID);
  EXPECT_EQ(m_->Output(job->ID).Status, kKilled);
  // A killed end is an info notice, not a warning.
  EXPECT_EQ(sink_->notices().back(),
            std::make_pair(std::string("background bash killed: bash-2"), Level::kInfo));
  // bash-1 has an empty label, so no parentheses follow its ID in the note.
  EXPECT_EQ(m_->DrainCompletedNote(),
            "Background jobs finished since your last message: bash-1 \xE2\x80\x94 done; bash-2 "
            "(server) \xE2\x80\x94 killed. Read their output with bash_output or wait if you still "
            "need it.");
}

// The note lists ended jobs in order of ending, joined by semicolons. Taking it empties it, so the
// second call returns "".
TEST_F(ManagerTest, DrainCompletedNoteListsJobsOnceInOrderOfEnding) {
  EXPECT_EQ(m_->DrainCompletedNote(), "");
  auto bash = m_->Start("bash", "npm test", [](const Context&, JobWriter) { return ok(); });
  waitEnded(*m_, bash->ID);
  auto task = m_->Start("task", "", [](const Context&, JobWriter) {
    return Outcome{"", base::NewError("boom")};
  });
  waitEnded(*m_, task->ID);
  EXPECT_EQ(
      m_->DrainCompletedNote(),
      "Background jobs finished since your last message: bash-1 (npm test) \xE2\x80\x94 done; "
      "task-2 \xE2\x80\x94 failed. Read their output with bash_output or wait if you still "
      "need it.");
  EXPECT_EQ(m_->DrainCompletedNote(), "");
  // Results stay readable after the note was taken.
  EXPECT_EQ(m_->Output("task-2").Text, "boom");
}

TEST_F(ManagerTest, WaitChoosesJobsAndLeavesReadingStateAlone) {
  // With no IDs Wait covers the running jobs; with none running it returns at once and empty.
  EXPECT_TRUE(m_->Wait(Context(), {}, 0).empty());  // nothing running
  auto a = m_->Start("bash", "la", [](const Context&, JobWriter out) {
    out.Write("partial");
    return ok();
  });
  auto b = m_->Start("bash", "lb", [](const Context&, JobWriter) { return ok("result b"); });
  waitEnded(*m_, a->ID);
  waitEnded(*m_, b->ID);
  EXPECT_TRUE(m_->Wait(Context(), {"bash-7"}, 0).empty());  // unknown ids are skipped
  EXPECT_TRUE(m_->Wait(Context(), {}, 0).empty());          // none running any more

  // Unknown IDs are dropped, while order and duplicates follow the request: three entries.
  auto r = m_->Wait(Context(), {"bash-2", "nope", "bash-1", "bash-2"}, 0);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].ID, "bash-2");
  EXPECT_EQ(r[0].Output, "result b");
  EXPECT_EQ(r[1].ID, "bash-1");
  EXPECT_EQ(r[1].Kind, "bash");
  EXPECT_EQ(r[1].Label, "la");
  EXPECT_EQ(r[1].Status, kDone);
  // Output here is the result when one is set, otherwise every byte written.
  EXPECT_EQ(r[1].Output, "partial");  // no result: all output so far
  EXPECT_EQ(r[2].ID, "bash-2");

  // Wait handed nothing out: Output still sees the output and then the result.
  EXPECT_EQ(m_->Output("bash-1").Text, "partial");
  EXPECT_EQ(m_->Output("bash-2").Text, "result b");
}

// The injected timer factory records each duration asked, keeps the cancel so the firer thread can
// end the wait, and counts how often Wait stops the timer.
TEST(ManagerWaitTest, TimeOutStopsWaitingAndReportsJobsAsTheyStand) {
  // The time-out is a context the test ends, so no real second passes.
  std::mutex mu;
  std::vector<std::chrono::seconds> asked;
  base::CancelFunc fire;
  std::promise<void> timerStarted;
  int stopped = 0;
  auto timeout = [&](const Context& parent, std::chrono::seconds d) {
    auto [ctx, cancel] = base::WithCancel(parent);
    std::lock_guard lock(mu);
    asked.push_back(d);
    fire = cancel;
    timerStarted.set_value();
    return std::make_pair(ctx, base::CancelFunc([&, cancel = cancel] {
                            std::lock_guard l(mu);
                            ++stopped;
                            cancel();
                          }));
  };
  auto m = NewManager(nullptr, timeout);
  Gate wrote;
  auto job = m->Start("bash", "slow", [&](const Context& ctx, JobWriter out) {
    out.Write("so far");
    wrote.Open();
    // The job waits until m->Close cancels it at the end.
    ctx.Wait();
    return ok("late result");
  });
  wrote.Pass(Context());
  // The timer fires only after Wait has asked for it, so Wait is surely blocked on the job.
  std::thread firer([&] {
    timerStarted.get_future().wait();
    std::lock_guard lock(mu);
    fire();
  });
  auto r = m->Wait(Context(), {}, 1);
  firer.join();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ID, "bash-1");
  EXPECT_EQ(r[0].Status, kRunning);
  EXPECT_EQ(r[0].Output, "so far");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, std::vector<std::chrono::seconds>{std::chrono::seconds(1)});
    EXPECT_EQ(stopped, 1);  // the timer is stopped on return
  }
  // No time-out asked: no timer made.
  auto [ctx, cancel] = base::WithCancel(Context());
  cancel();
  // A time-out of 0 or below makes no timer, and the already cancelled ctx makes Wait return at
  // once with the job still running.
  EXPECT_EQ(m->Wait(ctx, {"bash-1"}, 0).at(0).Status, kRunning);
  EXPECT_EQ(m->Wait(ctx, {"bash-1"}, -5).at(0).Status, kRunning);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked.size(), 1u);
  }
  m->Close();
}

TEST_F(ManagerTest, WaitEndsWhenCallerIsCancelled) {
  Gate gate;
  m_->Start("bash", "", gated(gate, ok()));
  auto [ctx, cancel] = base::WithCancel(Context());
  // Cancelling from another thread ends the Wait while the gated job is still running.
  std::thread canceller([cancel = cancel] { cancel(); });
  auto r = m_->Wait(ctx, {}, 0);
  canceller.join();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Status, kRunning);
  gate.Open();
}

TEST_F(ManagerTest, RunningListsRunningJobsInStartOrder) {
  Gate gate;
  // StartedAt is in milliseconds since the epoch, so it is compared with this clock reading.
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  m_->Start("bash", "one", gated(gate, ok()));
  auto quick = m_->Start("bash", "quick", [](const Context&, JobWriter) { return ok(); });
  m_->Start("task", "three", gated(gate, ok()));
  waitEnded(*m_, quick->ID);
  // Only running jobs appear, in start order; the ended quick job is left out.
  std::vector<View> views = m_->Running();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].ID, "bash-1");
  EXPECT_EQ(views[1].ID, "task-3");
  EXPECT_EQ(views[1].Status, kRunning);
  EXPECT_GE(views[0].StartedAt, before);
  gate.Open();
}

TEST(ViewTest, JsonKeysInOrder) {
  View v{"bash-1", "bash", "a<b", "running", 1700000000123};
  EXPECT_EQ(MarshalView(v),
            "{\"id\":\"bash-1\",\"kind\":\"bash\",\"label\":\"a\\u003cb\",\"status\":\"running\","
            "\"startedAt\":1700000000123}");
  EXPECT_EQ(MarshalViews({}), "[]");
  EXPECT_EQ(MarshalViews({v, v}), "[" + MarshalView(v) + "," + MarshalView(v) + "]");
}

// Close cancels the job's context and waits for the function to return, so output written after
// the cancel is kept. The status is killed, with an info notice.
TEST(CloseTest, CancelsRunningJobsAndWaitsForThem) {
  auto sink = std::make_shared<RecordingSink>();
  auto m = NewManager(sink);
  auto job = m->Start("bash", "dev server", [](const Context& ctx, JobWriter out) {
    ctx.Wait();
    out.Write("cleaned up");  // the job's own shutdown work, which Close must wait for
    return ok();
  });
  m->Close();
  auto r = m->Wait(Context(), {job->ID}, 0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Status, kKilled);
  EXPECT_EQ(r[0].Output, "cleaned up");
  EXPECT_EQ(sink->notices().back(),
            std::make_pair(std::string("background bash killed: bash-1"), Level::kInfo));
}

// The sink holds only a weak pointer, because the manager holds the sink. When the end notice
// arrives, Output already reports done with the result, and the completed note is ready. The ID is
// the notice's last word, and start notices are skipped.
TEST(NoticeTest, WhoHearsOfTheEndFindsTheJobEnded) {
  // A front end may look the job up as soon as the notice arrives.
  std::weak_ptr<Manager> weak;
  std::mutex mu;
  std::vector<std::string> seen;
  auto sink = std::make_shared<event::FuncSink>([&](const event::Event& e) {
    if (e.Text.find("started") != std::string::npos) return;
    auto m = weak.lock();
    OutputRead r = m->Output(e.Text.substr(e.Text.rfind(' ') + 1));
    std::lock_guard lock(mu);
    seen.push_back(r.Status + ":" + r.Text + ":" + m->DrainCompletedNote().substr(0, 10));
  });
  auto m = NewManager(sink);
  weak = m;
  auto job = m->Start("bash", "", [](const Context&, JobWriter) { return ok("all good"); });
  waitEnded(*m, job->ID);
  m->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"done:all good:Background"});
}

TEST(ContextTest, CarriesTheManager) {
  auto m = NewManager(nullptr);
  Context ctx = WithManager(Context(), m);
  EXPECT_EQ(FromContext(ctx), m);
  EXPECT_EQ(FromContext(Context()), nullptr);
  // Setting a null manager reads back as null, as does a context without one.
  EXPECT_EQ(FromContext(WithManager(Context(), nullptr)), nullptr);
}

// After the first read, 2 + (bound - 1) + 3 = bound + 4 unread bytes were written. The buffer
// keeps bound bytes: (bound - 3) x's and END. Output reports the 4 bytes the reader missed. Wait
// reports all output, so it counts those 4 plus the 10 that were read, 14 in all.
TEST(OutputBoundTest, KeepsNewestOutputAndCountsWhatTheReaderMissed) {
  auto m = NewManager(nullptr);
  Gate wroteFirst, firstRead, wroteMore;
  auto job = m->Start("bash", "", [&](const Context& ctx, JobWriter out) {
    out.Write("0123456789");
    wroteFirst.Open();
    firstRead.Pass(ctx);
    out.Write("\xC3\xA9");  // "é", cut in the middle below
    std::string chunk(4096, 'x');
    for (size_t n = 0; n < kMaxKeptOutput - 1; n += chunk.size()) {
      out.Write(std::string_view(chunk).substr(0, std::min(chunk.size(), kMaxKeptOutput - 1 - n)));
    }
    out.Write("END");
    wroteMore.Open();
    return ok();
  });
  wroteFirst.Pass(Context());
  EXPECT_EQ(m->Output(job->ID).Text, "0123456789");
  firstRead.Open();
  wroteMore.Pass(Context());
  // Written: 10 + 2 + (bound - 1) + 3 bytes. The bound keeps the newest bytes; the cut
  // falls inside "é", so its second byte goes too. The reader had seen the first 10.
  OutputRead r = m->Output(job->ID);
  std::string kept = std::string(kMaxKeptOutput - 3, 'x') + "END";
  EXPECT_EQ(r.Text, DroppedMarker(4) + kept);
  EXPECT_EQ(DroppedMarker(4), "[4 bytes of earlier output dropped]\n");
  waitEnded(*m, job->ID);
  // Everything was handed out and there is no result, so Output now gives "".
  EXPECT_EQ(m->Output(job->ID).Text, "");
  auto w = m->Wait(Context(), {job->ID}, 0);
  EXPECT_EQ(w.at(0).Output, DroppedMarker(14) + kept);
  m->Close();
}

// The shape of a background shell command: a tracked child whose output goes to the job
// and whose whole tree ends when the job is killed.
Outcome runCommand(const Context& ctx, proc::Cmd cmd, JobWriter out,
                   std::promise<int64_t>* started) {
  // Stderr joins stdout, so both reach the job's output in one stream.
  cmd.StderrToStdout = true;
  auto job = proc::StartTracked(cmd);
  if (!job) return {"", job.error()};
  // The PID lets the test find the command's descendants.
  if (started) started->set_value(cmd.Process->Pid());
  auto copied =
      cmd.Process->CopyOutput(ctx, [&](proc::Stream, std::string_view s) { out.Write(s); });
  // When CopyOutput fails, the whole tracked tree is killed before the child is reaped.
  if (!copied) proc::KillTracked(cmd, *job);
  // A fresh Context, so the child is reaped even after the job's own context was cancelled.
  auto st = cmd.Process->Wait(Context());
  if (!st) return {"", st.error()};
  // A failed exit status becomes the error, described by its own text.
  if (!st->Success()) return {"", base::NewError(st->String())};
  return ok();
}

TEST(ShellJobTest, KillEndsTheCommandWithItsGrandchildren) {
  auto m = NewManager(nullptr);
  std::promise<int64_t> started;
  auto job = m->Start("bash", "sleepers", [&](const Context& ctx, JobWriter out) {
    return runCommand(ctx, proc::Shell("sleep 60 & sleep 60"), out, &started);
  });
  const int root = static_cast<int>(started.get_future().get());
  // Both background sleeps must be alive before the tree is recorded and the kill is issued.
  ASSERT_TRUE(testing::Eventually([&] { return testing::LiveDescendants(root).size() >= 2; }));
  std::vector<int> tree = testing::LiveDescendants(root);
  tree.push_back(root);
  EXPECT_TRUE(m->Kill(job->ID));
  auto r = m->Wait(Context(), {job->ID}, 0);
  EXPECT_EQ(r.at(0).Status, kKilled);
  for (int pid : tree) {
    EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessGone(pid); }))
        << pid << " survived";
  }
  m->Close();
}

// yes prints 16-byte lines, and head cuts at 104857600 bytes. The marker shows 104857600 -
// kMaxKeptOutput = 103809024, so the bound is 1048576 and the kept tail is whole lines.
TEST(ShellJobTest, HundredMegabytesOfOutputKeepOnlyTheBound) {
  auto m = NewManager(nullptr);
  constexpr uint64_t kTotal = 100ull << 20;  // 16-byte lines, so the bound falls on a line
  auto job = m->Start("bash", "chatty", [&](const Context& ctx, JobWriter out) {
    return runCommand(ctx, proc::Shell("yes 0123456789abcde | head -c " + std::to_string(kTotal)),
                      out, nullptr);
  });
  auto r = m->Wait(Context(), {job->ID}, 0);
  ASSERT_EQ(r.at(0).Status, kDone) << r.at(0).Output.substr(0, 200);
  std::string line = "0123456789abcde\n";
  std::string kept;
  for (size_t i = 0; i < kMaxKeptOutput / line.size(); ++i) kept += line;
  std::string marker = DroppedMarker(kTotal - kMaxKeptOutput);
  EXPECT_EQ(marker, "[103809024 bytes of earlier output dropped]\n");
  EXPECT_EQ(r[0].Output.size(), marker.size() + kMaxKeptOutput);
  EXPECT_TRUE(r[0].Output == marker + kept);
  // Output was never called before, so it reports the same dropped count and tail as Wait.
  OutputRead out = m->Output(job->ID);
  EXPECT_EQ(out.Text.size(), marker.size() + kMaxKeptOutput);
  EXPECT_TRUE(out.Text == marker + kept);
  m->Close();
}

}  // namespace
}  // namespace tarnwick::jobs
