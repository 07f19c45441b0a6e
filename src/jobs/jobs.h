// Background jobs: work started by a tool call that outlives the call (a shell command run
// in the background, a sub-agent run in the background). Each job runs on its own thread,
// its output is collected, and its start and end are reported as notice events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/event.h"

namespace tarnwick::jobs {

/// How a job stands: "running", then exactly one of "done", "failed", "killed".
using Status = std::string;
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kKilled = "killed";

/// Most output bytes kept per job. A chatty command would otherwise fill memory; the
/// newest output is kept, and readers are told how many earlier bytes were dropped.
inline constexpr size_t kMaxKeptOutput = 1 << 20;

/// The line that stands in for output dropped before it was read.
std::string DroppedMarker(uint64_t bytes);

class Job;

/// The output writer handed to a job function. Cheap to copy; may be used from any thread,
/// also after the job function returned.
class JobWriter {
 public:
  explicit JobWriter(std::shared_ptr<Job> job) : job_(std::move(job)) {}
  /// Appends data to the job's output; returns its size.
  size_t Write(std::string_view data) const;

 private:
  std::shared_ptr<Job> job_;
};

/// What a job function returns: a result text and an error, both optional. An error makes
/// the job "failed" (unless it was killed) and stands in for an empty result.
struct Outcome {
  std::string Result;
  base::Error Err;
};

/// The work of a job. It should return soon after ctx ends.
using JobFunc = std::function<Outcome(const base::Context& ctx, JobWriter out)>;

/// One background job. ID, Kind and Label are fixed at start; the rest is read through
/// the Manager. Owned jointly by the manager and its writers.
class Job {
 public:
  Job(std::string id, std::string kind, std::string label, int64_t startedAt,
      base::CancelFunc cancel);

  const std::string ID;
  const std::string Kind;
  const std::string Label;

 private:
  friend class Manager;
  friend class JobWriter;

  /// The newest output, what was dropped before it, and how far Output has read.
  struct Buffer {
    std::string data;  // kept bytes are data[start, end)
    size_t start = 0;
    uint64_t dropped = 0;     // bytes discarded from the front, ever
    uint64_t readOffset = 0;  // absolute position up to which Output has handed out
    void append(std::string_view s);
    std::string_view kept() const { return std::string_view(data).substr(start); }
    uint64_t total() const { return dropped + (data.size() - start); }
  };

  mutable std::mutex mu_;  // guards the fields below
  Buffer buf_;
  Status status_{kRunning};
  std::string result_;
  bool resultRead_ = false;
  int64_t startedAt_;
  base::CancelFunc cancel_;
  // The done signal: a context that ends once the final status and result are stored.
  base::Context done_;
  base::CancelFunc closeDone_;
};

/// A finished or still-running job as Wait reports it.
struct Result {
  std::string ID;
  std::string Kind;
  std::string Label;
  jobs::Status Status;
  std::string Output;
};

/// A running job as front ends list it.
struct View {
  std::string ID;
  std::string Kind;
  std::string Label;
  jobs::Status Status;
  int64_t StartedAt = 0;  // Unix milliseconds
};

/// {"id":…,"kind":…,"label":…,"status":…,"startedAt":…}
std::string MarshalView(const View& v);
/// A JSON array of views.
std::string MarshalViews(const std::vector<View>& views);

/// What Output hands out.
struct OutputRead {
  std::string Text;
  jobs::Status Status;
  bool Found = false;
};

/// Makes the time-out context of Wait; replaceable so tests need not wait out real time.
using TimeoutFunc = std::function<std::pair<base::Context, base::CancelFunc>(
    const base::Context& parent, std::chrono::seconds timeout)>;

/// The jobs of one session. Thread-safe. When the manager's lock and a job's lock are
/// both held, the manager's is taken first; no lock is held while the sink or a job
/// function runs.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  struct Private;
  Manager(Private, std::shared_ptr<event::Sink> sink, TimeoutFunc timeout);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Starts fn on its own thread and returns at once. The id is kind-N, N counting every
  /// job this manager started.
  std::shared_ptr<Job> Start(const std::string& kind, const std::string& label, JobFunc fn);

  /// New output since the last call, then (once, after the job ended) its result.
  OutputRead Output(const std::string& id);

  /// Marks a running job killed and cancels its context; false for unknown or ended jobs.
  bool Kill(const std::string& id);

  /// Waits for the given jobs (every running job when ids is empty) until they end, the
  /// time-out (seconds, 0 or less for none) passes or ctx ends; reports them as they stand.
  std::vector<Result> Wait(const base::Context& ctx, const std::vector<std::string>& ids,
                           int64_t timeoutSeconds);

  /// Every running job, in start order.
  std::vector<View> Running();

  /// The note on jobs finished since the last call, for the model's next turn; empties it.
  std::string DrainCompletedNote();

  /// Cancels every job and waits until every job thread has returned.
  void Close();

 private:
  void run(const std::shared_ptr<Job>& job, base::Context ctx, JobFunc fn);
  void finish(const std::shared_ptr<Job>& job, const base::Context& ctx, Outcome outcome);
  std::shared_ptr<Job> find(const std::string& id);
  std::vector<std::shared_ptr<Job>> resolve(const std::vector<std::string>& ids);

  std::shared_ptr<event::Sink> sink_;
  TimeoutFunc timeout_;
  base::Context root_;
  base::CancelFunc cancel_;

  std::mutex wgMu_;  // the count of job threads still running
  std::condition_variable wgCv_;
  int64_t running_ = 0;

  std::mutex mu_;  // guards the fields below
  int64_t seq_ = 0;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::vector<std::string> order_;
  std::vector<std::string> completed_;
};

/// A manager whose notices go to sink (NopSink when absent).
std::shared_ptr<Manager> NewManager(std::shared_ptr<event::Sink> sink);
/// Same, with the time-out context of Wait made by timeout.
std::shared_ptr<Manager> NewManager(std::shared_ptr<event::Sink> sink, TimeoutFunc timeout);

/// A child context that carries m.
base::Context WithManager(const base::Context& ctx, std::shared_ptr<Manager> m);
/// The manager ctx carries, or none.
std::shared_ptr<Manager> FromContext(const base::Context& ctx);

}  // namespace tarnwick::jobs
