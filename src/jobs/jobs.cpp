/*
 * Runs background work on detached threads and tracks each job's output, status and end for the
 * session. Start registers the job under the manager lock, reports its start, and launches run.
 * run calls the job function with a context derived from the manager's root and a writer that
 * feeds the job's bounded output buffer. finish then stores the final status, queues a line for
 * DrainCompletedNote, reports the end and closes the job's done context, which is what Wait blocks
 * on. A count of live job threads lets Close cancel the root and wait for all of them.
 */
#include "jobs/jobs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <exception>
#include <thread>

#include "base/json.h"

namespace tarnwick::jobs {

using base::Context;

namespace {

int64_t nowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// Waits until done or ctx ends; true when done ended.
bool waitDoneOr(const Context& done, const Context& ctx) {
  // Held through a shared pointer that fire captures, so the callbacks own the storage they touch,
  // whichever thread runs them.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto s = std::make_shared<Signal>();
  auto fire = [s] {
    std::lock_guard lock(s->mu);
    s->fired = true;
    s->cv.notify_all();
  };
  base::ScopedCallback onDone(done, fire);
  base::ScopedCallback onCtx(ctx, fire);
  std::unique_lock lock(s->mu);
  // The flag covers a callback that fires before the wait begins, and spurious wakeups.
  s->cv.wait(lock, [&] { return s->fired; });
  // When both contexts have ended, the job counts as done; false means only ctx ended.
  return done.Done();
}

std::string entryName(const Job& job) {
  // For example "bash-3" without a label, or "bash-3 (npm test)" with one.
  return job.Label.empty() ? job.ID : fmt::format("{} ({})", job.ID, job.Label);
}

/// Skips UTF-8 continuation bytes at the front of a cut, so kept text starts on a
/// character boundary.
size_t skipContinuation(std::string_view s, size_t at) {
  // A UTF-8 character has at most three continuation bytes (top bits 10) after its lead byte. A
  // cut that lands on the second byte of a three-byte character moves forward two.
  for (int i = 0; i < 3 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
       ++i) {
    ++at;
  }
  return at;
}

// Key under which WithManager stores the manager and FromContext finds it.
const base::ContextKey<std::shared_ptr<Manager>> kManagerKey{"jobs.manager"};

}  // namespace

std::string DroppedMarker(uint64_t bytes) {
  return fmt::format("[{} bytes of earlier output dropped]\n", bytes);
}

// ---------------------------------------------------------------------------------------
// Output buffer

void Job::Buffer::append(std::string_view s) {
  // A single write at least as large as the bound replaces everything. All bytes kept so far and
  // the head of s count as dropped. For example, with 100 bytes kept and a write of bound+10,
  // dropped grows by 110.
  if (s.size() >= kMaxKeptOutput) {
    dropped += (data.size() - start) + (s.size() - kMaxKeptOutput);
    data.assign(s.substr(s.size() - kMaxKeptOutput));
    start = 0;
  } else {
    // Otherwise the excess is trimmed from the front by moving start. With bound-5 kept and 20
    // appended, kept is bound+15, so start and dropped both grow by 15.
    data.append(s);
    size_t kept = data.size() - start;
    if (kept <= kMaxKeptOutput) return;
    dropped += kept - kMaxKeptOutput;
    start += kept - kMaxKeptOutput;
  }
  // Alignment may drop up to three more bytes. They are counted in dropped so that total() and
  // readOffset stay absolute positions.
  size_t aligned = skipContinuation(data, start);
  dropped += aligned - start;
  start = aligned;
  // Compact once the dead front is as large as the bound: memory stays under twice the
  // bound and each byte is moved at most once on average.
  if (start >= kMaxKeptOutput) {
    data.erase(0, start);
    start = 0;
  }
}

size_t JobWriter::Write(std::string_view data) const {
  // The job's lock guards the buffer, so writes from any thread, even after the job function
  // returned, interleave whole.
  std::lock_guard lock(job_->mu_);
  job_->buf_.append(data);
  return data.size();
}

Job::Job(std::string id, std::string kind, std::string label, int64_t startedAt,
         base::CancelFunc cancel)
    : ID(std::move(id)),
      Kind(std::move(kind)),
      Label(std::move(label)),
      startedAt_(startedAt),
      cancel_(std::move(cancel)) {
  // done_ hangs off a fresh root, not the job's context. It ends only when finish calls
  // closeDone_, not when the job is killed.
  std::tie(done_, closeDone_) = base::WithCancel(Context());
}

// ---------------------------------------------------------------------------------------
// Manager

struct Manager::Private {};

Manager::Manager(Private, std::shared_ptr<event::Sink> sink, TimeoutFunc timeout)
    : sink_(event::OrNop(std::move(sink))), timeout_(std::move(timeout)) {
  // root_ is the parent of every job context, so cancel_ (from Close or the destructor) cancels
  // every job.
  std::tie(root_, cancel_) = base::WithCancel(Context());
}

// Job threads hold the manager, so by now none is running.
Manager::~Manager() { cancel_(); }

std::shared_ptr<Manager> NewManager(std::shared_ptr<event::Sink> sink) {
  return NewManager(std::move(sink), [](const Context& parent, std::chrono::seconds timeout) {
    return base::WithTimeout(parent, timeout);
  });
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<event::Sink> sink, TimeoutFunc timeout) {
  // The constructor needs the complete Private type, which only this file has, so managers come
  // only from NewManager as shared pointers, as shared_from_this in Start requires.
  return std::make_shared<Manager>(Manager::Private{}, std::move(sink), std::move(timeout));
}

std::shared_ptr<Job> Manager::Start(const std::string& kind, const std::string& label, JobFunc fn) {
  std::shared_ptr<Job> job;
  Context ctx;
  {
    std::lock_guard lock(mu_);
    // One counter for all kinds: a first "bash" job then a first "agent" job give "bash-1" and
    // "agent-2".
    ++seq_;
    std::string id = fmt::format("{}-{}", kind, seq_);
    auto [jobCtx, cancel] = base::WithCancel(root_);
    ctx = jobCtx;
    job = std::make_shared<Job>(id, kind, label, nowUnixMillis(), cancel);
    // Registered before any thread exists, so Output, Kill and Wait find the returned id at once.
    jobs_.emplace(id, job);
    order_.push_back(id);
  }
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kInfo;
  e.Text = label.empty() ? fmt::format("background {} started: {}", kind, job->ID)
                         : fmt::format("background {} started: {} ({})", kind, job->ID, label);
  // Emitted outside the manager lock, as the lock rule in the header requires.
  sink_->Emit(e);
  {
    std::lock_guard lock(wgMu_);
    // Counted before the thread exists, so Close cannot see zero between Start and the thread's
    // first step.
    ++running_;
  }
  try {
    // The thread holds the manager through shared_from_this. It is detached and tracked only
    // through running_.
    std::thread([self = shared_from_this(), job, ctx, fn = std::move(fn)] {
      self->run(job, ctx, fn);
    }).detach();
  } catch (const std::exception& ex) {
    // No thread: the job ends at once as failed, reported like any other failure.
    finish(job, ctx, Outcome{"", base::NewError(std::string("start job: ") + ex.what())});
    // Undoes the count taken above and wakes Close if it is waiting.
    std::lock_guard lock(wgMu_);
    --running_;
    wgCv_.notify_all();
  }
  return job;
}

void Manager::run(const std::shared_ptr<Job>& job, Context ctx, JobFunc fn) {
  struct Leave {  // the thread leaves the count on every way out
    Manager* m;
    ~Leave() {
      std::lock_guard lock(m->wgMu_);
      --m->running_;
      m->wgCv_.notify_all();
    }
  } leave{this};
  Outcome outcome;
  try {
    // The writer shares ownership of the job, so output written after fn returns still lands in
    // the buffer.
    outcome = fn(ctx, JobWriter(job));
  } catch (const std::exception& ex) {
    // Exceptions become an error outcome, so the thread never carries one out.
    outcome.Err = base::NewError(std::string("job failed: ") + ex.what());
  } catch (...) {
    outcome.Err = base::NewError("job failed: unknown exception");
  }
  finish(job, ctx, std::move(outcome));
  job->cancel_();  // releases the job's context; anything the function left behind stops
}

void Manager::finish(const std::shared_ptr<Job>& job, const Context& ctx, Outcome outcome) {
  std::string_view decided;
  // A cancelled context decides "killed" whatever fn returned. This includes Close cancelling the
  // root, so a job that succeeds after Close still ends "killed".
  if (ctx.Done()) {
    decided = kKilled;
  } else if (!outcome.Err) {
    decided = kDone;
  } else {
    decided = kFailed;
    // The error message stands in as the result, so Wait and Output have something to show.
    if (outcome.Result.empty()) outcome.Result = outcome.Err.message();
  }
  // The final status is stored before the job is reported, so whoever reads the note or
  // the notice finds the job ended. A job that Kill marked stays "killed".
  Status final;
  {
    std::lock_guard lock(job->mu_);
    job->result_ = outcome.Result;
    // Kill is the only other writer of status_; a "killed" it stored is kept over the decision.
    if (job->status_ != kKilled) job->status_ = Status(decided);
    final = job->status_;
  }
  {
    std::lock_guard lock(mu_);
    // The line names the job by entryName and ends with its final status.
    completed_.push_back(entryName(*job) + " \xE2\x80\x94 " + final);
  }
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kInfo;
  if (final == kFailed) {
    e.Level = event::Level::kWarning;
    e.Text = fmt::format("background {} failed: {} \xE2\x80\x94 {}", job->Kind, job->ID,
                         outcome.Err.message());
  } else if (final == kKilled) {
    e.Text = fmt::format("background {} killed: {}", job->Kind, job->ID);
  } else {
    e.Text = fmt::format("background {} finished: {}", job->Kind, job->ID);
  }
  sink_->Emit(e);
  // Closed last, so a woken Wait reads the stored status and the notice has already gone out.
  job->closeDone_();
}

std::shared_ptr<Job> Manager::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

OutputRead Manager::Output(const std::string& id) {
  std::shared_ptr<Job> job = find(id);
  if (!job) return {};
  std::lock_guard lock(job->mu_);
  Job::Buffer& b = job->buf_;
  OutputRead r;
  r.Found = true;
  r.Status = job->status_;
  // Both counts are absolute. A reader behind the drop point gets a marker for the unread dropped
  // bytes plus all that is kept: with dropped 500 and readOffset 200, the marker says 300.
  // Otherwise the reader gets the kept bytes past readOffset.
  if (b.readOffset < b.dropped) {
    r.Text = DroppedMarker(b.dropped - b.readOffset);
    r.Text += b.kept();
  } else {
    r.Text = std::string(b.kept().substr(b.readOffset - b.dropped));
  }
  b.readOffset = b.total();
  // The result goes out once, and only on a call after the job ended that finds no new output. A
  // poller therefore gets the trailing output first and the result on the next call.
  if (r.Text.empty() && job->status_ != kRunning && !job->result_.empty() && !job->resultRead_) {
    job->resultRead_ = true;
    r.Text = job->result_;
  }
  return r;
}

bool Manager::Kill(const std::string& id) {
  std::shared_ptr<Job> job = find(id);
  if (!job) return false;
  {
    std::lock_guard lock(job->mu_);
    // Unknown, ended or already killed jobs give false. The status is stored before cancelling, so
    // finish keeps "killed".
    if (job->status_ != kRunning) return false;
    job->status_ = Status(kKilled);
  }
  job->cancel_();
  return true;
}

std::vector<std::shared_ptr<Job>> Manager::resolve(const std::vector<std::string>& ids) {
  std::vector<std::shared_ptr<Job>> out;
  std::lock_guard lock(mu_);
  // With explicit ids, unknown ones are skipped and ended jobs are included, in the order given.
  // With no ids, only running jobs are chosen, in start order.
  if (!ids.empty()) {
    for (const std::string& id : ids) {
      auto it = jobs_.find(id);
      if (it != jobs_.end()) out.push_back(it->second);
    }
    return out;
  }
  for (const std::string& id : order_) {
    // at() always finds the id: Start adds to order_ and jobs_ together, and nothing removes from
    // either.
    const auto& job = jobs_.at(id);
    // Manager lock first, then the job lock, as the header's rule requires.
    std::lock_guard jobLock(job->mu_);
    if (job->status_ == kRunning) out.push_back(job);
  }
  return out;
}

std::vector<Result> Manager::Wait(const Context& ctx, const std::vector<std::string>& ids,
                                  int64_t timeoutSeconds) {
  std::vector<std::shared_ptr<Job>> chosen = resolve(ids);
  if (chosen.empty()) return {};
  Context limit = ctx;
  base::CancelFunc stopTimer = [] {};
  if (timeoutSeconds > 0) {
    // limit ends when ctx does or when the time-out passes.
    std::tie(limit, stopTimer) = timeout_(ctx, std::chrono::seconds(timeoutSeconds));
  }
  for (const auto& job : chosen) {
    // Jobs already done return at once. The first wait that ends by limit stops all further
    // waiting.
    if (!waitDoneOr(job->done_, limit)) break;
  }
  stopTimer();
  std::vector<Result> results;
  for (const auto& job : chosen) {
    std::lock_guard lock(job->mu_);
    Result r{job->ID, job->Kind, job->Label, job->status_, job->result_};
    // A stored result replaces the output. Otherwise the whole kept output is reported with a
    // dropped marker, ignoring and not moving readOffset, unlike Output.
    if (r.Output.empty()) {
      if (job->buf_.dropped > 0) r.Output = DroppedMarker(job->buf_.dropped);
      r.Output += job->buf_.kept();
    }
    results.push_back(std::move(r));
  }
  return results;
}

std::vector<View> Manager::Running() {
  std::vector<View> out;
  std::lock_guard lock(mu_);
  for (const std::string& id : order_) {
    const auto& job = jobs_.at(id);
    std::lock_guard jobLock(job->mu_);
    if (job->status_ == kRunning) {
      out.push_back({job->ID, job->Kind, job->Label, job->status_, job->startedAt_});
    }
  }
  return out;
}

std::string Manager::DrainCompletedNote() {
  std::vector<std::string> entries;
  {
    std::lock_guard lock(mu_);
    // The swap empties the list under the lock; formatting happens outside it.
    entries.swap(completed_);
  }
  if (entries.empty()) return {};
  return fmt::format(
      "Background jobs finished since your last message: {}. Read their output with "
      "bash_output or wait if you still need it.",
      fmt::join(entries, "; "));
}

void Manager::Close() {
  // Cancelling the root ends every job context. Each thread then leaves the count through run's
  // Leave.
  cancel_();
  std::unique_lock lock(wgMu_);
  wgCv_.wait(lock, [&] { return running_ == 0; });
}

// ---------------------------------------------------------------------------------------
// JSON and contexts

namespace {

void writeView(base::JsonWriter& w, const View& v) {
  w.BeginObject();
  w.Key("id").String(v.ID);
  w.Key("kind").String(v.Kind);
  w.Key("label").String(v.Label);
  w.Key("status").String(v.Status);
  // Unix milliseconds, as View.StartedAt holds.
  w.Key("startedAt").Int(v.StartedAt);
  w.EndObject();
}

}  // namespace

std::string MarshalView(const View& v) {
  base::JsonWriter w;
  writeView(w, v);
  return w.Take();
}

std::string MarshalViews(const std::vector<View>& views) {
  base::JsonWriter w;
  w.BeginArray();
  for (const View& v : views) writeView(w, v);
  w.EndArray();
  return w.Take();
}

Context WithManager(const Context& ctx, std::shared_ptr<Manager> m) {
  return ctx.WithValue(kManagerKey, std::move(m));
}

std::shared_ptr<Manager> FromContext(const Context& ctx) {
  const auto* m = ctx.Value(kManagerKey);
  return m ? *m : nullptr;
}

}  // namespace tarnwick::jobs
