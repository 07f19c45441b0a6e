// bash_output, kill_shell and wait over a real job manager, with shell jobs started by the
// bash tool and jobs whose output the test writes itself.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "jobs/jobs.h"
#include "tool/builtin/shell.h"

namespace tarnwick::tool::builtin {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Output and error text of one tool call, compared together so a failed expectation shows both
// fields.
struct Said {
  std::string out;
  std::string err;
  bool operator==(const Said&) const = default;
};

// Prints both fields as JSON strings, so line feeds and quotes appear escaped in gtest failure
// messages.
std::ostream& operator<<(std::ostream& os, const Said& s) {
  return os << "{out: " << json(s.out).dump() << ", err: " << json(s.err).dump() << "}";
}

// Runs the tool once and flattens its result: the error becomes its message, or an empty string
// when the call succeeded.
Said call(Tool& t, const base::Context& ctx, std::string_view args) {
  Result r = t.Execute(ctx, args);
  return {r.Output, r.Err ? r.Err.message() : ""};
}

/// A manager whose wait time-outs last a few milliseconds; records the time-outs asked for.
struct Fixture {
  // Every time-out length the manager asked the hook for, in call order; the wait tests compare it
  // with timeout_seconds.
  std::vector<std::chrono::seconds> asked;
  // The hook records the requested length t but always returns a 20 ms deadline, so a wait on a
  // job that never ends returns almost at once instead of after t.
  std::shared_ptr<jobs::Manager> manager =
      jobs::NewManager(nullptr, [this](const base::Context& parent, std::chrono::seconds t) {
        asked.push_back(t);
        return base::WithTimeout(parent, 20ms);
      });
  // Tools reach the manager through this context; a default base::Context carries none, and the
  // "not available in this context" cases rely on that.
  base::Context ctx = jobs::WithManager(base::Context(), manager);
  // Closing at teardown ends jobs still running, such as feed jobs that wait on their context
  // until it is done.
  ~Fixture() { manager->Close(); }

  /// A job that writes what the test hands it and runs until it is killed.
  struct Feed {
    // Held by shared_ptr so the test can keep writing after feed has returned.
    std::shared_ptr<jobs::JobWriter> writer;
    std::string id;
  };
  // Starts a "bash" job and blocks until the job body hands over its writer through the promise,
  // so the returned writer can be used at once. The body then waits on its context and returns an
  // empty outcome only when it is killed or the manager closes.
  Feed feed(const std::string& label) {
    auto got = std::make_shared<std::promise<jobs::JobWriter>>();
    auto job = manager->Start("bash", label, [got](const base::Context& ctx, jobs::JobWriter w) {
      got->set_value(w);
      ctx.Wait();
      return jobs::Outcome{};
    });
    // get() blocks until the body has run set_value, so the writer is ready before the caller
    // writes.
    return {std::make_shared<jobs::JobWriter>(got->get_future().get()), job->ID};
  }
};

// The steps share one job and run in order. Each step writes its text, if any, then reads.
// bash_output returns only text added since the previous read, so any step without a write expects
// the none message.
TEST(BashOutputTest, ReadsEachBurstOnceAndFilters) {
  Fixture f;
  auto output = NewBashOutput();
  auto feed = f.feed("server");
  // The reply when the job has nothing new; the first job the manager starts is numbered bash-1.
  const std::string none = "[bash-1] running\n(no new output)";
  struct Step {
    const char* write;
    const char* args;
    Said want;
  } steps[] = {
      {"", R"j({"job_id":"bash-1"})j", {none, ""}},
      {"a\nb\n", R"j({"job_id":"bash-1"})j", {"[bash-1] running\na\nb\n", ""}},
      {"", R"j({"job_id":"bash-1"})j", {none, ""}},
      // A filter that matches nothing still consumes the text.
      {"x1\nx2\n", R"j({"job_id":"bash-1","filter":"^y"})j", {none, ""}},
      {"", R"j({"job_id":"bash-1"})j", {none, ""}},
      {"ok 1\r\nfail 2\nok 3",
       R"j({"job_id":"bash-1","filter":"^ok"})j",
       {"[bash-1] running\nok 1\r\nok 3", ""}},
      {"", R"j({"job_id":"bash-1","filter":"(?<word>ok)"})j", {none, ""}},
      {"ok\n", R"j({"job_id":"bash-1","filter":"(?<word>ok)"})j", {"[bash-1] running\nok", ""}},
      // An invalid filter is compiled only when there is new text.
      {"", R"j({"job_id":"bash-1","filter":"("})j", {none, ""}},
      {"more\n",
       R"j({"job_id":"bash-1","filter":"("})j",
       {"", "invalid filter regexp: missing ): ("}},
      {"", R"j({"job_id":"bash-9"})j", {"", "no background job \"bash-9\""}},
      {"", R"j({"job_id":""})j", {"", "job_id is required"}},
      {"", R"j({})j", {"", "job_id is required"}},
  };
  for (const Step& s : steps) {
    // Labels any failure with the args of the step.
    SCOPED_TRACE(s.args);
    // An empty write string is skipped, so that step reads no new text.
    if (*s.write) feed.writer->Write(s.write);
    EXPECT_EQ(call(*output, f.ctx, s.args), s.want);
  }
  // A job_id that is not a string fails argument decoding, before any job lookup.
  EXPECT_TRUE(call(*output, f.ctx, R"j({"job_id":7})j").err.starts_with("invalid args: "));
}

TEST(BashOutputTest, FailedShellJobGivesItsOutputThenItsFailureOnce) {
  Fixture f;
  auto bash = NewBash();
  auto output = NewBashOutput();
  ASSERT_EQ(call(*bash, f.ctx, R"j({"command":"echo out; exit 1","run_in_background":true})j").err,
            "");
  // Blocks until bash-1 has ended, so the first read already sees the status failed.
  f.manager->Wait(base::Context(), {"bash-1"}, 0);
  // Each read gives only what is new: first the captured stdout, then the failure message as one
  // more piece of text, then nothing.
  EXPECT_EQ(call(*output, f.ctx, R"j({"job_id":"bash-1"})j"), (Said{"[bash-1] failed\nout\n", ""}));
  EXPECT_EQ(call(*output, f.ctx, R"j({"job_id":"bash-1"})j"),
            (Said{"[bash-1] failed\nexit status 1", ""}));
  EXPECT_EQ(call(*output, f.ctx, R"j({"job_id":"bash-1"})j"),
            (Said{"[bash-1] failed\n(no new output)", ""}));
}

TEST(KillShellTest, KillsOnceThenReportsNotRunning) {
  Fixture f;
  auto bash = NewBash();
  auto kill = NewKillShell();
  ASSERT_EQ(call(*bash, f.ctx, R"j({"command":"sleep 60","run_in_background":true})j").err, "");
  EXPECT_EQ(call(*kill, f.ctx, R"j({"job_id":"bash-1"})j"),
            (Said{"Killed background job \"bash-1\".", ""}));
  EXPECT_EQ(call(*kill, f.ctx, R"j({"job_id":"bash-1"})j"),
            (Said{"Background job \"bash-1\" was not running (already finished or unknown).", ""}));
  // An id that was never issued gets the same not-running text as a finished job, and no error.
  EXPECT_EQ(call(*kill, f.ctx, R"j({"job_id":"task-7"})j").out,
            "Background job \"task-7\" was not running (already finished or unknown).");
  // The manager records a killed job with the status "killed".
  auto results = f.manager->Wait(base::Context(), {"bash-1"}, 0);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, "killed");
  EXPECT_EQ(call(*kill, f.ctx, R"j({"job_id":""})j").err, "job_id is required");
  // With no manager in the context the tool fails with this error, even though the job_id is
  // valid.
  EXPECT_EQ(call(*kill, base::Context(), R"j({"job_id":"bash-1"})j").err,
            "background jobs are not available in this context");
}

TEST(WaitTest, RecordsInOrderWithLabelsAndTimeOuts) {
  Fixture f;
  auto wait = NewWait();
  // Empty args and "{}" both mean every running job; with none started the reply says there is
  // nothing to wait for.
  EXPECT_EQ(call(*wait, f.ctx, ""), (Said{"No background jobs to wait for.", ""}));
  EXPECT_EQ(call(*wait, f.ctx, "{}"), (Said{"No background jobs to wait for.", ""}));
  EXPECT_EQ(call(*wait, base::Context(), "{}").err,
            "background jobs are not available in this context");
  // job_ids must be a JSON array; a single string fails decoding.
  EXPECT_TRUE(call(*wait, f.ctx, R"j({"job_ids":"bash-1"})j").err.starts_with("invalid args: "));

  // Two jobs that write once and end at once; they become bash-1 and bash-2 in start order. Each
  // record is headed by id, label and status, followed by the job's output, and records are joined
  // by two extra line feeds.
  for (auto [label, text] : {std::pair{"make", "made\n"}, std::pair{"test", "tested\n"}}) {
    f.manager->Start("bash", label,
                     [text = std::string(text)](const base::Context&, jobs::JobWriter w) {
                       w.Write(text);
                       return jobs::Outcome{};
                     });
  }
  // Both ended: the call returns at once, unknown ids skipped.
  EXPECT_EQ(call(*wait, f.ctx, R"j({"job_ids":["bash-1","bash-9","bash-2"]})j"),
            (Said{"[bash-1 (make)] done\nmade\n\n\n[bash-2 (test)] done\ntested\n", ""}));

  // An empty label leaves the parentheses out of the header, giving "[bash-3] running".
  auto feed = f.feed("");
  feed.writer->Write("partial\n");
  EXPECT_EQ(call(*wait, f.ctx, R"j({"job_ids":["bash-3"],"timeout_seconds":5})j"),
            (Said{"[bash-3] running\npartial\n", ""}));
  // Only the wait on a running job asked for a time-out; the earlier wait, whose jobs had ended,
  // recorded nothing.
  EXPECT_EQ(f.asked, std::vector<std::chrono::seconds>{5s});
  // Without ids: every job running now.
  EXPECT_EQ(call(*wait, f.ctx, R"j({"timeout_seconds":5})j").out, "[bash-3] running\npartial\n");
}

TEST(WaitTest, FailedShellJobShowsItsFailureAndCancellingEndsTheWait) {
  Fixture f;
  auto bash = NewBash();
  auto wait = NewWait();
  ASSERT_EQ(call(*bash, f.ctx, R"j({"command":"echo out; exit 1","run_in_background":true})j").err,
            "");
  // A shell job's label is its command, and the record of a failed one shows the exit status, not
  // the echoed text.
  EXPECT_EQ(call(*wait, f.ctx, R"j({"job_ids":["bash-1"]})j").out,
            "[bash-1 (echo out; exit 1)] failed\nexit status 1");

  ASSERT_EQ(call(*bash, f.ctx, R"j({"command":"sleep 60","run_in_background":true})j").err, "");
  // The 20 ms hook ends the wait early, so the sleeper is reported as still running.
  EXPECT_EQ(call(*wait, f.ctx, R"j({"job_ids":["bash-2"],"timeout_seconds":5})j").out,
            "[bash-2 (sleep 60)] running");
  EXPECT_EQ(f.asked, std::vector<std::chrono::seconds>{5s});
  // A context cancelled before the call: the wait over all running jobs still returns bash-2's
  // record.
  auto [ctx, cancel] = base::WithCancel(f.ctx);
  cancel();
  EXPECT_EQ(call(*wait, ctx, "{}").out, "[bash-2 (sleep 60)] running");
}

// filterLines keeps the lines that match and joins them with "\n". Lines are split only on "\n",
// so a carriage return stays in the kept line, and named groups are accepted in the expression.
TEST(FilterLinesTest, Table) {
  struct Case {
    const char* text;
    const char* expr;
    const char* want;
  } cases[] = {
      {"a\nb\nab", "a", "a\nab"}, {"a\nb\n", "^$", ""}, {"a\nb\n", ".*", "a\nb\n"},
      {"x\r\ny", "x", "x\r"},     {"none", "z", ""},    {"id=7\nid=x", "id=(?<n>\\d+)", "id=7"},
  };
  for (const Case& c : cases) {
    auto got = filterLines(c.text, c.expr);
    ASSERT_TRUE(got.has_value()) << c.expr;
    EXPECT_EQ(*got, c.want) << c.expr;
  }
  // An expression that does not compile yields an error, not an empty result.
  auto bad = filterLines("x", "[");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid filter regexp: "));
}

}  // namespace
}  // namespace tarnwick::tool::builtin
