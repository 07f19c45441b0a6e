// Construction, accessors, the checkpoint bookkeeping of every turn, the balance query,
// the memory queue and Close.
#include "control/controller.h"

#include <atomic>

#include "agent/agent.h"
#include "agent/branch.h"
#include "base/text.h"
#include "hook/runner.h"
#include "instruction/instruction.h"
#include "jobs/jobs.h"
#include "memory/queue.h"
#include "plugin/host.h"

namespace tarnwick::control {

namespace {

// Milliseconds are held in atomics so setters and readers on different threads do not race. The
// defaults are 30 s for autosave and 12 s for the balance fetch timeout.
std::atomic<int64_t> autosaveMs{30'000};
std::atomic<int64_t> balanceMs{12'000};

bool isNilSink(const std::shared_ptr<event::Sink>& s) { return !s; }

/// The executor's memory queue: forwards to the controller while it lives, so the agent
/// does not keep the controller alive (the controller owns the agent).
class MemoryQueueAdapter final : public memory::Queue {
 public:
  explicit MemoryQueueAdapter(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  void QueueMemory(std::string_view note) override {
    // Once the controller is gone, lock() yields null and the note is dropped.
    if (auto c = c_.lock()) c->QueueMemory(note);
  }

 private:
  std::weak_ptr<Controller> c_;
};

}  // namespace

void SetAutosaveInterval(std::chrono::milliseconds d) { autosaveMs.store(d.count()); }
std::chrono::milliseconds AutosaveInterval() {
  return std::chrono::milliseconds(autosaveMs.load());
}
void SetBalanceTimeout(std::chrono::milliseconds d) { balanceMs.store(d.count()); }
std::chrono::milliseconds BalanceTimeout() { return std::chrono::milliseconds(balanceMs.load()); }

struct Controller::Private {};

std::shared_ptr<Controller> New(ControllerOptions opts) {
  // weak_from_this yields nothing until make_shared has finished. That is why the hooks that need
  // it are installed in init and not in the constructor.
  auto c = std::make_shared<Controller>(Controller::Private{}, std::move(opts));
  c->init();
  return c;
}

Controller::Controller(Private, ControllerOptions o)
    : runner_(std::move(o.Runner)),
      executor_(std::move(o.Executor)),
      sink_(isNilSink(o.Sink) ? event::NopSink() : std::move(o.Sink)),
      policy_(std::move(o.Policy)),
      label_(std::move(o.Label)),
      systemPrompt_(std::move(o.SystemPrompt)),
      sessionDir_(std::move(o.SessionDir)),
      host_(std::move(o.Host)),
      commands_(std::move(o.Commands)),
      skills_(std::move(o.Skills)),
      allSkills_(std::move(o.AllSkills)),
      skillStore_(std::move(o.SkillStore)),
      allSkillStore_(std::move(o.AllSkillStore)),
      hooks_(std::move(o.Hooks)),
      mem_(std::move(o.Mem)),
      cleanup_(std::move(o.Cleanup)),
      autoPlan_(normalizeAutoPlan(o.AutoPlan)),
      classifier_(std::move(o.Classifier)),
      onRemember_(std::move(o.OnRemember)),
      balanceURL_(std::move(o.BalanceURL)),
      balanceKey_(std::move(o.BalanceKey)),
      balanceClient_(std::move(o.BalanceClient)),
      jobs_(std::move(o.Jobs)),
      reg_(std::move(o.Registry)),
      pluginCtx_(o.PluginCtx),
      cpRoot_(std::move(o.CheckpointRoot)),
      sessionPath_(std::move(o.SessionPath)) {}

Controller::~Controller() = default;

void Controller::init() {
  // The session path and the checkpoint store are set up before the executor check. A controller
  // without an executor therefore still has a checkpoint store.
  claimOrRelease(sessionPath_);
  rebindCheckpoints(sessionPath_);
  if (!executor_) return;
  std::weak_ptr<Controller> weak = weak_from_this();
  // The hook copies cp_ under mu_ and snapshots outside the lock, so the file work never holds
  // mu_. Capturing a weak pointer keeps the executor from keeping the controller alive.
  executor_->SetPreEditHook([weak](const diff::Change& change) {
    auto c = weak.lock();
    if (!c) return;
    std::shared_ptr<checkpoint::Store> cp;
    {
      std::lock_guard lock(c->mu_);
      cp = c->cp_;
    }
    if (cp) cp->Snapshot(change);
  });
  executor_->SetMemoryQueue(std::make_shared<MemoryQueueAdapter>(weak));
}

std::shared_ptr<plugin::Host> Controller::Host() const {
  std::lock_guard lock(mu_);
  return host_;
}

// ---- Views of the executor -----------------------------------------------------------

std::vector<provider::Message> Controller::History() const {
  if (!executor_) return {};
  // A null session yields an empty history.
  auto s = executor_->Session();
  return s ? s->Snapshot() : std::vector<provider::Message>{};
}

std::pair<int64_t, int64_t> Controller::ContextSnapshot() const {
  if (!executor_) return {0, 0};
  auto u = executor_->LastUsage();
  // Returns the prompt tokens of the last response, 0 before any response, paired with the context
  // window.
  return {u ? u->PromptTokens : 0, executor_->ContextWindow()};
}

double Controller::CompactRatio() const { return executor_ ? executor_->CompactRatio() : 0; }

std::shared_ptr<const provider::Usage> Controller::LastUsage() const {
  return executor_ ? executor_->LastUsage() : nullptr;
}

std::pair<int64_t, int64_t> Controller::SessionCache() const {
  return executor_ ? executor_->SessionCache() : std::pair<int64_t, int64_t>{0, 0};
}

std::vector<checkpoint::Meta> Controller::Checkpoints() const {
  std::shared_ptr<checkpoint::Store> cp;
  {
    std::lock_guard lock(mu_);
    cp = cp_;
  }
  return cp ? cp->List() : std::vector<checkpoint::Meta>{};
}

// ---- Session path and checkpoints ----------------------------------------------------

std::string Controller::SessionPath() const {
  std::lock_guard lock(mu_);
  return sessionPath_;
}

// The new path is claimed first, then stored under mu_. rebindCheckpoints takes mu_ itself, so it
// is called after the locked scope has closed.
void Controller::SetSessionPath(const std::string& path) {
  claimOrRelease(path);
  {
    std::lock_guard lock(mu_);
    sessionPath_ = path;
  }
  rebindCheckpoints(path);
}

bool Controller::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Controller::rebindCheckpoints(const std::string& logPath) {
  std::lock_guard lock(mu_);
  // The store loads its folder in its constructor: the one file work allowed under mu_.
  auto store = std::make_shared<checkpoint::Store>(checkpoint::ckptDir(logPath), cpRoot_);
  cp_ = store;
  // The turn counter and the bounds come from the store, so a resumed log continues its turn
  // numbering.
  cpTurn_ = store->NextTurn();
  cpBound_ = store->Bounds();
}

void Controller::beginCheckpoint(const std::string& composed) {
  std::shared_ptr<checkpoint::Store> cp;
  int64_t turn = 0;
  int64_t count = 0;
  {
    std::lock_guard lock(mu_);
    if (!cp_ || !executor_) return;
    cp = cp_;
    // The turn number is taken and its bound recorded under one lock, so turns starting at once
    // get distinct numbers. For example, with 6 messages and cpTurn_ 3, turn 3 is bounded at 6 and
    // cpTurn_ becomes 4. Begin then runs outside the lock.
    turn = cpTurn_++;
    count = messageCount();
    cpBound_[turn] = count;
  }
  cp->Begin(turn, composed, count);
}

int64_t Controller::messageCount() const {
  if (!executor_) return 0;
  auto s = executor_->Session();
  return s ? static_cast<int64_t>(s->Len()) : 0;
}

std::string Controller::parentSessionID() const { return agent::BranchID(SessionPath()); }

// ---- Events --------------------------------------------------------------------------

void Controller::emit(const event::Event& e) const { sink_->Emit(e); }

// notice and warning both emit kNotice events and differ only in that warning sets the warning
// level.
void Controller::notice(std::string_view text) const {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = std::string(text);
  emit(e);
}

void Controller::warning(std::string_view text) const {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kWarning;
  e.Text = std::string(text);
  emit(e);
}

// ---- Balance, compaction, close ------------------------------------------------------

std::expected<std::optional<billing::Balance>, base::Error> Controller::Balance(
    const base::Context& ctx) {
  // A blank URL means there is no balance source, so success with no value is returned and nothing
  // is fetched.
  if (base::TrimSpace(balanceURL_).empty()) return std::optional<billing::Balance>();
  auto [c, cancel] = base::WithTimeout(ctx, BalanceTimeout());
  auto r = billing::FetchWithClient(c, balanceClient_, balanceURL_, balanceKey_);
  // cancel releases the timeout context as soon as the fetch has returned.
  cancel();
  return r;
}

base::Status Controller::Compact(const base::Context& ctx, std::string_view focus) {
  // With no executor there is nothing to fold, and success is returned.
  if (!executor_) return {};
  // Folding the history under a running turn would lose what the turn adds meanwhile.
  if (Running()) return base::Fail(base::NewError("cannot compact while a turn is running"));
  return executor_->CompactNow(ctx, focus);
}

void Controller::Close() {
  bool started = false;
  {
    std::lock_guard lock(mu_);
    // closed_ makes a second Close return at once. The session-end hook fires only when
    // startedOnce_ was set. The hook, the jobs and the cleanup all run outside mu_.
    if (closed_) return;
    closed_ = true;
    started = startedOnce_;
  }
  if (started && hooks_) hooks_->SessionEnd(base::Context::Background());
  if (jobs_) jobs_->Close();
  if (cleanup_) cleanup_();
  // The log lock is released last, under its own mutex, after the hooks and cleanup have run.
  std::lock_guard lock(logLockMu_);
  logLock_.Release();
}

// ---- @-references --------------------------------------------------------------------

ResolvedRefs Controller::ResolveRefs(const base::Context& ctx, std::string_view prompt) const {
  // A new resolver is built for each call, over the checkpoint root and the host read under mu_.
  return RefResolver(cpRoot_, Host()).ResolveRefs(ctx, prompt);
}

bool Controller::HasRefs(std::string_view text) const {
  return RefResolver(cpRoot_, Host()).HasRefs(text);
}

std::pair<std::string, bool> Controller::FileRefLine(std::string_view line) const {
  return control::FileRefLine(line);
}

std::pair<std::string, bool> Controller::SlashPathLineRef(std::string_view line) const {
  return control::SlashPathLineRef(line, cpRoot_);
}

bool Controller::SlashPathLikeLine(std::string_view line) const {
  return control::SlashPathLikeLine(line);
}

// ---- Memory queue --------------------------------------------------------------------

void Controller::QueueMemory(std::string_view note) {
  std::lock_guard lock(mu_);
  // Notes are queued in arrival order under mu_, and the instruction set is then reloaded while
  // the lock is still held.
  pendingMemory_.emplace_back(note);
  refreshMemoryLocked();
}

void Controller::refreshMemoryLocked() {
  if (!mem_) return;
  // The set is rebuilt from the same folder, user folder and options, and it replaces mem_.
  // Holders of the old pointer keep the old set. When no set is loaded, nothing is reloaded.
  mem_ = std::make_shared<const instruction::Set>(instruction::Load(mem_->CWD, mem_->UserDir, mem_->Options));
}

}  // namespace tarnwick::control
