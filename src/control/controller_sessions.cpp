// Sessions: starting a new conversation, clearing the current one with its files, and
// resuming a saved one, with the cold-resume trim of stale tool results.
#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>

#include "agent/agent.h"
#include "agent/branch.h"
#include "agent/compaction.h"
#include "agent/log_file.h"
#include "agent/store_fs.h"
#include "base/log.h"
#include "checkpoint/checkpoint.h"
#include "control/branch_tree.h"
#include "control/controller.h"
#include "fileutil/replace.h"
#include "hook/runner.h"

namespace tarnwick::control {

namespace {

// Idle time, in nanoseconds, after which resuming a session prunes stale tool results. It defaults
// to 24 hours. It is atomic so the setter and the reader may run on different threads.
std::atomic<int64_t> coldResumeIdleNs{std::chrono::nanoseconds(std::chrono::hours(24)).count()};

// Removes one file; a missing one is fine.
base::Status removeFile(const std::string& path) {
  // ENOENT counts as success, so removing an already missing file is not an error.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Fail(fileutil::PathError("remove", path, errno));
}

// now - t, saturated as Go's time.Since is: a sidecar may carry any instant.
std::chrono::nanoseconds since(const base::StoreTime& t) {
  using ns = std::chrono::nanoseconds;
  // The largest whole-seconds count whose nanosecond value still fits in int64, minus one second
  // of headroom for the nanosecond part added below. That is roughly 9.22e18 / 1e9, about 9.22e9
  // seconds, or some 292 years.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  base::StoreTime now = base::NowUTC();
  int64_t secs = now.unix - t.unix;
  if (secs > kMaxSeconds) return ns::max();
  if (secs < -kMaxSeconds) return ns::min();
  // The nanosecond difference may be negative, and it borrows from the seconds. For example, now =
  // 10 s + 200 ms and t = 9 s + 900 ms give 1 s − 700 ms = 300 ms.
  return std::chrono::seconds(secs) + ns(now.nsec - t.nsec);
}

}  // namespace

void SetColdResumeIdleLimit(std::chrono::nanoseconds d) { coldResumeIdleNs.store(d.count()); }
std::chrono::nanoseconds ColdResumeIdleLimit() {
  return std::chrono::nanoseconds(coldResumeIdleNs.load());
}

base::Status Controller::NewSession() {
  if (!executor_) return {};
  // Replacing the conversation under a running turn would lose what the turn adds.
  if (Running())
    return base::Fail(base::NewError("cannot start a new session while a turn is running"));
  // Passing false saves the current conversation without marking it as recent activity. A save
  // failure aborts, leaving the old session in place.
  if (auto st = snapshot(false); !st) return st;
  startFreshSession();
  return {};
}

// Unlike NewSession, this deletes the current log, its branch metadata and its checkpoint
// directory instead of saving them. If any deletion fails, the session is not replaced.
base::Status Controller::ClearSession() {
  if (!executor_) return {};
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (running_) return base::Fail(base::NewError("cannot clear while a turn is running"));
    path = sessionPath_;
  }
  if (auto st = removeSessionArtifacts(path); !st) return st;
  startFreshSession();
  return {};
}

base::Status Controller::ClaimSession(const std::string& path) {
  if (!executor_ || path.empty()) return {};
  std::lock_guard lock(logLockMu_);
  // Re-claiming the log already held is a no-op. A failed Acquire leaves the previous lock in
  // place.
  if (logLock_.Held() && logLock_.LogPath() == path) return {};
  auto claimed = agent::LogLock::Acquire(path);
  if (!claimed) return base::Fail(claimed.error());
  logLock_ = std::move(*claimed);
  return {};
}

void Controller::ReleaseSessionClaim() {
  std::lock_guard lock(logLockMu_);
  logLock_.Release();
}

base::Status Controller::claimLogToWrite(const std::string& path) {
  if (executor_ && !path.empty()) {
    // Creates the log's directory first, so the lock can be taken on a file that does not exist
    // yet.
    if (auto st = agent::MkdirAll(agent::DirOf(path)); !st) return st;
  }
  return ClaimSession(path);
}

void Controller::claimOrRelease(const std::string& path) {
  // On failure the lock is released, so the controller never keeps a claim on a log it is no
  // longer writing.
  if (auto st = claimLogToWrite(path); !st) {
    base::log::Warn("controller: claim conversation log",
                    {{"path", path}, base::log::Err(st.error())});
    std::lock_guard lock(logLockMu_);
    logLock_.Release();
  }
}

void Controller::startFreshSession() {
  // The hooks get a context that is never cancelled: the session boundary is not part of
  // any turn.
  if (hooks_) hooks_->SessionEnd(base::Context::Background());
  std::string path;
  {
    std::lock_guard lock(mu_);
    // Without a session directory, the path stays the same, so the fresh session writes to the old
    // log path.
    if (!sessionDir_.empty()) sessionPath_ = agent::NewSessionPath(sessionDir_, label_);
    path = sessionPath_;
  }
  // The claim, the new session and the checkpoint rebinding all follow the path chosen above. The
  // claim is taken before the new session is installed.
  claimOrRelease(path);
  executor_->SetSession(agent::NewSession(systemPrompt_));
  rebindCheckpoints(path);
  {
    std::lock_guard lock(mu_);
    // Set so maybeSessionStart does not fire SessionStart again for this session. SessionStart is
    // called directly below instead.
    startedOnce_ = true;
  }
  if (hooks_) hooks_->SessionStart(base::Context::Background());
}

// Deletes in order: the log, the branch metadata, then the checkpoint directory. It stops at the
// first failure, and missing items are not errors.
base::Status Controller::removeSessionArtifacts(const std::string& path) {
  if (path.empty()) return {};
  if (auto st = removeFile(path); !st) return st;
  if (auto st = removeFile(agent::BranchMetaPath(path)); !st) return st;
  std::string dir = checkpoint::ckptDir(path);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(fileutil::PathError("remove", dir, ec.value()));
  }
  return {};
}

base::Status Controller::Resume(std::shared_ptr<agent::Session> conversation,
                                const std::string& path) {
  // Claiming first means a log held elsewhere aborts the resume before anything changes. A null
  // conversation keeps the current session but still adopts the path.
  if (auto st = ClaimSession(path); !st) return st;
  if (executor_ && conversation) executor_->SetSession(std::move(conversation));
  {
    std::lock_guard lock(mu_);
    sessionPath_ = path;
  }
  rebindCheckpoints(path);
  maybeColdResumePrune(path);
  return {};
}

void Controller::maybeColdResumePrune(const std::string& path) {
  if (!executor_ || path.empty()) return;
  // Returns silently when the metadata cannot be loaded, is absent, or has no UpdatedAt. Example:
  // with the default 24-hour limit, a log last updated 30 hours ago is pruned, while one updated 3
  // hours ago is not.
  auto meta = agent::LoadBranchMeta(path);
  if (!meta || !*meta || (*meta)->UpdatedAt.IsZero()) return;
  std::chrono::nanoseconds idle = since((*meta)->UpdatedAt);
  if (idle < ColdResumeIdleLimit()) return;
  agent::PruneResult pruned = executor_->PruneStaleToolResults();
  if (pruned.Err || pruned.Count == 0) return;
  notice(coldResumeNotice(idle, pruned.Count));
  // Saves so the pruned history replaces the stale one on disk. A failure is only logged.
  if (auto st = snapshot(false); !st) {
    base::log::Warn("controller: post-prune snapshot", {base::log::Err(st.error())});
  }
}

}  // namespace tarnwick::control
