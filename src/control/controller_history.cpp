// Moving through a conversation's history: rewinding code and conversation to a turn,
// forks and branches into new logs, switching logs, summaries at a turn boundary and the
// branch tree. Every failure is shown as a warning and returned. Turns are numbered from 0
// inside; every text for the user counts them from 1, as the rewind dialog and /rewind do.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "agent/agent.h"
#include "agent/branch.h"
#include "agent/log_file.h"
#include "base/log.h"
#include "base/text.h"
#include "control/branch_tree.h"
#include "control/control_internal.h"
#include "control/controller.h"

namespace tarnwick::control {

// Shows the error as a warning and hands it back, so every failure path in this file both warns
// and returns.
base::Error Controller::rewindFail(base::Error err) const {
  warning(err.message());
  return err;
}

// The boundary of turn, when the controller still knows it; the running flag beside it.
Controller::turnState Controller::turnStateOf(int64_t turn) const {
  // Takes running, the turn's boundary and the checkpoint store in one lock, so the three agree
  // with each other.
  std::lock_guard lock(mu_);
  turnState s;
  s.running = running_;
  if (auto it = cpBound_.find(turn); it != cpBound_.end()) s.boundary = it->second;
  s.cp = cp_;
  return s;
}

base::Status Controller::Rewind(int64_t turn, int scope) {
  if (!executor_) return base::Fail(rewindFail(errorf("checkpoints unavailable")));
  turnState st = turnStateOf(turn);
  if (!st.cp) return base::Fail(rewindFail(errorf("checkpoints unavailable")));
  if (st.running) return base::Fail(rewindFail(errorf("cannot rewind while a turn is running")));
  // Scope 0 is code, 1 is conversation and 2 is both. The code is restored first, so a
  // conversation failure under scope 2 leaves the code already rewound.
  if (scope == 0 || scope == 2) {
    checkpoint::RestoreResult r = st.cp->RestoreCode(turn);
    if (r.Err) return base::Fail(rewindFail(base::Wrap("rewind code", r.Err)));
    notice(fmt::format("rewound code to turn {} — {} file(s) restored, {} removed", turn + 1,
                       r.Restored.size(), r.Removed.size()));
  }
  if (scope == 1 || scope == 2) {
    if (auto done = rewindConversation(turn, st.boundary); !done) return done;
  }
  return {};
}

// The boundary is the message count at the start of the turn. Fewer messages than that means
// compaction removed them. For example, with a boundary of 7, messages 0 to 6 are kept, and the
// boundaries of this turn and every later one are erased because those turns no longer exist.
base::Status Controller::rewindConversation(int64_t turn, std::optional<int64_t> boundary) {
  if (!boundary) {
    return base::Fail(rewindFail(errorf(
        fmt::format("conversation rewind unavailable for turn {} (resumed session)", turn + 1))));
  }
  auto session = executor_->Session();
  std::vector<provider::Message> messages = session->Snapshot();
  if (static_cast<int64_t>(messages.size()) < *boundary) {
    return base::Fail(rewindFail(errorf(fmt::format(
        "conversation rewind unavailable for turn {}: the conversation was compacted past this "
        "point",
        turn + 1))));
  }
  messages.resize(static_cast<size_t>(*boundary));
  session->Replace(std::move(messages));
  {
    std::lock_guard lock(mu_);
    cpTurn_ = turn;
    cpBound_.erase(cpBound_.lower_bound(turn), cpBound_.end());
  }
  saveAfterRewind();
  notice(fmt::format("rewound conversation to turn {}", turn + 1));
  return {};
}

// Writes the log directly only for an existing file whose conversation has no content; any other
// case goes through snapshot.
void Controller::saveAfterRewind() {
  // A conversation cut back to its system message has no content, which snapshot does not
  // save; the log on disk must still lose the turns, or a resume would bring them back.
  base::Status st;
  std::string path = SessionPath();
  auto session = executor_->Session();
  std::error_code ec;
  if (session && !session->HasContent() && !path.empty() && std::filesystem::exists(path, ec)) {
    st = agent::Save(*session, path);
  } else {
    st = snapshot(false);
  }
  if (!st) base::log::Warn("controller: snapshot after rewind", {base::log::Err(st.error())});
}

std::expected<std::string, base::Error> Controller::ForkNamed(int64_t turn, std::string_view name) {
  return forkNamed(turn, name, true);
}

std::expected<std::string, base::Error> Controller::Fork(int64_t turn) {
  return forkNamed(turn, "", true);
}

// The parent log is snapshotted first so that its file on disk matches the fork point; a failure
// there is only logged. The new log records its parent, the turn and the cut index. Only the
// copied messages go into it.
std::expected<std::string, base::Error> Controller::forkNamed(int64_t turn, std::string_view name,
                                                              bool switchTo) {
  if (!executor_) return base::Fail(rewindFail(errorf("checkpoints unavailable")));
  if (sessionDir_.empty()) {
    return base::Fail(rewindFail(errorf("fork needs session persistence, which is disabled")));
  }
  turnState st = turnStateOf(turn);
  if (st.running) return base::Fail(rewindFail(errorf("cannot fork while a turn is running")));
  if (!st.boundary) {
    return base::Fail(
        rewindFail(errorf(fmt::format("fork unavailable for turn {} (resumed session)", turn + 1))));
  }
  if (auto saved = snapshot(false); !saved) {
    base::log::Warn("controller: pre-fork snapshot", {base::log::Err(saved.error())});
  }
  std::vector<provider::Message> messages = executor_->Session()->Snapshot();
  // Clamps the boundary to the range from 0 to the message count. For example, a boundary of 12
  // over 9 messages copies all 9.
  messages.resize(
      std::min(messages.size(), static_cast<size_t>(std::max<int64_t>(*st.boundary, 0))));
  agent::BranchMeta meta;
  meta.Name = std::string(base::TrimSpace(name));
  meta.ParentID = agent::BranchID(SessionPath());
  meta.ForkTurn = turn;
  meta.ForkMessageIndex = static_cast<int64_t>(messages.size());
  auto path = startBranchLog(std::move(messages), meta, switchTo);
  if (!path) return base::Fail(rewindFail(path.error()));
  notice(fmt::format("forked conversation at turn {} into a new session", turn));
  return path;
}

std::expected<std::string, base::Error> Controller::Branch(std::string_view name) {
  if (!executor_) return base::Fail(rewindFail(errorf("branch unavailable")));
  if (sessionDir_.empty()) {
    return base::Fail(rewindFail(errorf("branch needs session persistence, which is disabled")));
  }
  if (Running()) return base::Fail(rewindFail(errorf("cannot branch while a turn is running")));
  auto session = executor_->Session();
  // Unlike a fork, a branch copies the whole conversation, and ForkTurn -1 marks that it was not
  // cut at a turn. Here a failed snapshot aborts the branch.
  if (!session->HasContent()) return base::Fail(rewindFail(errorf("nothing to branch yet")));
  if (auto saved = snapshot(false); !saved) return base::Fail(rewindFail(saved.error()));
  std::vector<provider::Message> messages = session->Snapshot();
  agent::BranchMeta meta;
  meta.Name = std::string(base::TrimSpace(name));
  meta.ParentID = agent::BranchID(SessionPath());
  meta.ForkTurn = -1;
  meta.ForkMessageIndex = static_cast<int64_t>(messages.size());
  auto path = startBranchLog(std::move(messages), meta, true);
  if (!path) return base::Fail(rewindFail(path.error()));
  notice(fmt::format("created branch {}", agent::BranchID(*path)));
  return path;
}

// When switching, the new path is claimed before anything is written, and the previous log is
// reclaimed if either save fails. The executor's session, sessionPath_ and the checkpoints move to
// the new log only after both saves succeed. Without switchTo the log is written and nothing else
// changes.
std::expected<std::string, base::Error> Controller::startBranchLog(
    std::vector<provider::Message> messages, const agent::BranchMeta& meta, bool switchTo) {
  auto conversation = std::make_shared<agent::Session>(std::move(messages));
  std::string path = agent::NewSessionPath(sessionDir_, label_);
  const std::string previous = SessionPath();
  if (switchTo) {
    if (auto st = claimLogToWrite(path); !st) return base::Fail(st.error());
  }
  base::Status saved = agent::Save(*conversation, path);
  if (saved) saved = agent::SaveBranchMeta(path, meta);
  if (!saved) {
    if (switchTo) claimOrRelease(previous);
    return base::Fail(saved.error());
  }
  if (switchTo) {
    executor_->SetSession(std::move(conversation));
    {
      std::lock_guard lock(mu_);
      sessionPath_ = path;
    }
    rebindCheckpoints(path);
  }
  return path;
}

std::expected<std::vector<agent::BranchInfo>, base::Error> Controller::Branches() {
  if (sessionDir_.empty()) return base::Fail(errorf("session persistence is disabled"));
  // Snapshots first so that the current log appears in the listing with its latest content.
  if (auto st = snapshot(false); !st) return base::Fail(st.error());
  return agent::ListBranches(sessionDir_);
}

std::expected<agent::BranchInfo, base::Error> Controller::SwitchBranch(std::string_view target) {
  std::string_view wanted = base::TrimSpace(target);
  if (wanted.empty()) return base::Fail(rewindFail(errorf("usage: /switch <branch id|name>")));
  if (Running()) {
    return base::Fail(rewindFail(errorf("cannot switch branches while a turn is running")));
  }
  auto list = Branches();
  if (!list) return base::Fail(rewindFail(list.error()));
  // The target is matched by branch id or name in the freshly listed set.
  auto found = resolveBranch(*list, wanted);
  if (!found) return base::Fail(rewindFail(found.error()));
  // Claimed before it is read: what is loaded is then what no other program still writes.
  const std::string previous = SessionPath();
  if (auto st = ClaimSession(found->Path); !st) return base::Fail(rewindFail(st.error()));
  auto conversation = agent::LoadSession(found->Path);
  if (!conversation) {
    claimOrRelease(previous);
    return base::Fail(rewindFail(conversation.error()));
  }
  // Without an executor only the path and checkpoints move to the branch.
  if (executor_) executor_->SetSession(*conversation);
  {
    std::lock_guard lock(mu_);
    sessionPath_ = found->Path;
  }
  rebindCheckpoints(found->Path);
  notice(fmt::format("switched to branch {}", branchDisplayName(*found)));
  return found;
}

base::Status Controller::SummarizeFrom(const base::Context& ctx, int64_t turn) {
  return summarizeAt(ctx, turn, true);
}

base::Status Controller::SummarizeUpTo(const base::Context& ctx, int64_t turn) {
  return summarizeAt(ctx, turn, false);
}

base::Status Controller::summarizeAt(const base::Context& ctx, int64_t turn, bool from) {
  if (!executor_) return base::Fail(rewindFail(errorf("checkpoints unavailable")));
  turnState st = turnStateOf(turn);
  if (st.running) {
    return base::Fail(rewindFail(errorf("cannot summarize while a turn is running")));
  }
  if (!st.boundary) {
    return base::Fail(rewindFail(
        errorf(fmt::format("summarize unavailable for turn {} (resumed session)", turn + 1))));
  }
  // Summarizes the messages from or up to the turn's boundary, as chosen by from.
  base::Status done = from ? executor_->SummarizeFrom(ctx, *st.boundary)
                           : executor_->SummarizeUpTo(ctx, *st.boundary);
  if (!done) return base::Fail(rewindFail(done.error()));
  {
    // Folded messages move every boundary: none of them is valid any more.
    std::lock_guard lock(mu_);
    cpBound_.clear();
  }
  if (auto saved = snapshot(false); !saved) {
    base::log::Warn("controller: post-summarize snapshot", {base::log::Err(saved.error())});
  }
  return {};
}

std::string Controller::BranchTreeText() {
  auto list = Branches();
  if (!list) return "branches: " + list.error().message();
  // The current log's branch id is passed so the tree can mark where the session stands.
  return FormatBranchTree(*list, agent::BranchID(SessionPath()));
}

}  // namespace tarnwick::control
