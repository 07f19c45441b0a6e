/*
 * Runs the chat-bot gateway. Start launches each enabled adapter, one dispatch thread per adapter
 * and an idle sweep thread. A dispatch thread checks each inbound message against the allowlist,
 * then either handles a command at once or queues the message in sessions_ and starts a turn
 * thread for its session key. A turn thread runs turns on the session's controller until sessions_
 * has nothing merged left. Session states live in controllers_ under mu_, and Hold objects pin
 * them so the sweep closes only idle ones. Stop cancels and closes them all, and the destructor
 * joins every thread.
 */
#include "bot/gateway.h"

#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "boot/build.h"
#include "bot/render.h"

namespace tarnwick::bot {
namespace {

constexpr std::string_view kRefusal = "抱歉，您没有使用此 bot 的权限。";
constexpr std::string_view kCreateFailed = "内部错误：无法创建会话。";
constexpr std::array<std::string_view, 3> kPlatforms = {kPlatformQQ, kPlatformFeishu, kPlatformWeixin};
// Upper bound on the sweep period; sweepLoop uses half the idle expiry when that is shorter.
constexpr std::chrono::minutes kMaxSweepInterval{1};

// Shortens a session key for log fields; a key shorter than 8 characters is returned whole.
std::string shortKey(const std::string& key) { return key.substr(0, 8); }

// Group, guild and thread chats must also pass the per-platform group list; private chats only
// need the user list.
bool chatUsesGroupAllowlist(const ChatType& t) { return t == kChatGroup || t == kChatGuild || t == kChatThread; }

}  // namespace

// The target is copied under the shared lock and emitted outside it, so a slow render never blocks
// setTarget or clearTarget, and a target cleared meanwhile still gets this one event.
void sessionEventSink::Emit(const event::Event& e) {
  std::shared_ptr<event::Sink> target;
  {
    std::shared_lock lock(mu_);
    target = target_;
  }
  if (target) target->Emit(e);
}

void sessionEventSink::setTarget(std::shared_ptr<event::Sink> target) {
  std::unique_lock lock(mu_);
  target_ = std::move(target);
}

void sessionEventSink::clearTarget(const std::shared_ptr<event::Sink>& target) {
  std::unique_lock lock(mu_);
  // Comparing first keeps an ending turn from unbinding a newer turn's render sink that was bound
  // after it.
  if (target_ == target) target_.reset();
}

BotGateway::Hold::~Hold() {
  if (!g_ || !s_) return;
  std::lock_guard lock(g_->mu_);
  // Only turn holds refresh lastUsed, so commands never postpone idle expiry.
  --s_->holders;
  if (turn_) s_->lastUsed = g_->clock_->Now();
}

std::unique_ptr<BotGateway> NewGateway(GatewayConfig cfg, std::map<bot::Platform, std::shared_ptr<Adapter>> adapters,
                                       std::optional<Logger> logger) {
  // The caller's leading fields come first and component=bot_gateway follows; with no logger the
  // record carries only the component field.
  std::vector<base::log::Field> leading = logger ? logger->Leading() : std::vector<base::log::Field>{};
  leading.push_back({"component", "bot_gateway"});
  return std::make_unique<BotGateway>(std::move(cfg), std::move(adapters), Logger(std::move(leading)));
}

BotGateway::BotGateway(GatewayConfig cfg, std::map<bot::Platform, std::shared_ptr<Adapter>> adapters, Logger logger)
    : cfg_(std::move(cfg)),
      adapters_(std::move(adapters)),
      sessions_(cfg_.Debounce, cfg_.Clock),
      logger_(std::move(logger)),
      clock_(cfg_.Clock ? cfg_.Clock : base::SystemTimeSource()) {
  // Zero or negative values fall back to the defaults, so the sweep interval and merge window are
  // always positive.
  if (cfg_.Debounce <= base::TimeSource::Duration::zero()) cfg_.Debounce = kDefaultDebounce;
  if (cfg_.IdleExpiry <= base::TimeSource::Duration::zero()) cfg_.IdleExpiry = kDefaultIdleExpiry;
  for (std::string_view name : kPlatforms) {
    bot::Platform p(name);
    // Every known platform gets a user set, empty when the allowlist is disabled, so
    // checkAllowlist's lookup finds an entry for each of them.
    allowlist_[p];
    if (!cfg_.Allowlist.Enabled) continue;
    if (auto it = cfg_.Allowlist.Users.find(p); it != cfg_.Allowlist.Users.end()) {
      allowlist_[p].insert(it->second.begin(), it->second.end());
    }
    if (auto it = cfg_.Allowlist.Groups.find(p); it != cfg_.Allowlist.Groups.end()) {
      groupAllowlist_[p].insert(it->second.begin(), it->second.end());
    }
  }
}

BotGateway::~BotGateway() {
  Stop();
  // Ends the gateway context so the dispatch threads leave Recv and running turns are cancelled
  // before any join.
  if (cancelAll_) cancelAll_();
  // Dispatch threads are joined first because only they add turn threads.
  for (auto& t : dispatchTasks_) {
    if (t.joinable()) t.join();
  }
  // Dispatch tasks start turn tasks; with them gone the list only shrinks.
  std::list<turnTask> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(turnTasks_);
  }
  // Joining happens outside tasksMu_ on the swapped-out list.
  for (auto& t : tasks) t.thread.join();
  if (sweepTask_.joinable()) sweepTask_.join();
}

base::Status BotGateway::Start(const base::Context& ctx) {
  auto [gatewayCtx, cancel] = base::WithCancel(ctx);
  ctx_ = gatewayCtx;
  cancelAll_ = cancel;
  std::vector<std::pair<std::shared_ptr<Adapter>, bot::Platform>> started;
  for (const auto& [platform, adapter] : adapters_) {
    // A platform missing from Enabled counts as disabled.
    auto en = cfg_.Enabled.find(platform);
    if (en == cfg_.Enabled.end() || !en->second) {
      logger_.Info("platform disabled, skipping", {{"platform", platform}});
      continue;
    }
    logger_.Info("starting adapter", {{"platform", platform}});
    if (auto st = adapter->Start(ctx_); !st) {
      // The first failing adapter ends Start with its error, before any dispatch thread or sweep
      // thread exists.
      return base::Fail(base::Wrap(fmt::format("start adapter {}", platform), st.error()));
    }
    started.emplace_back(adapter, platform);
  }
  // Dispatch threads start only after every enabled adapter started successfully.
  for (auto& [adapter, platform] : started) {
    dispatchTasks_.emplace_back([this, a = adapter, p = platform] { dispatch(a, p); });
  }
  auto [sweepCtx, sweepCancel] = base::WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    cancelSweep_ = sweepCancel;
    // If Stop already ran, the sweep context is cancelled here, so the sweep thread started next
    // returns at once.
    if (stopped_) sweepCancel();
  }
  sweepTask_ = std::thread([this, c = sweepCtx] { sweepLoop(c); });
  return {};
}

void BotGateway::Stop() {
  std::vector<StatePtr> states;
  base::CancelFunc cancelSweep;
  {
    std::lock_guard lock(mu_);
    // A second Stop returns here, so adapters are stopped once.
    if (stopped_) return;
    stopped_ = true;
    for (auto& [key, st] : controllers_) {
      if (st->cancel) st->cancel();
      states.push_back(st);
    }
    // Emptying the map means the sweep and holdExisting find nothing; getOrCreateSession refuses
    // through stopped_.
    controllers_.clear();
    cancelSweep = cancelSweep_;
  }
  // Closing can run hooks and end children; it is done outside the lock so no event or
  // command waits behind it.
  for (auto& st : states) st->ctrl->Close();
  if (cancelSweep) cancelSweep();
  for (auto& [platform, adapter] : adapters_) {
    // Adapter stop errors are only logged; Stop reports nothing to its caller.
    if (auto st = adapter->Stop(); !st) logger_.Warn("error stopping adapter", {base::log::Err(st.error())});
  }
}

bool BotGateway::stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

void BotGateway::dispatch(std::shared_ptr<Adapter> adapter, bot::Platform platform) {
  auto queue = adapter->Messages();
  for (;;) {
    auto got = queue.Recv(ctx_);
    // An empty result or an empty message ends this dispatch thread, for example once ctx_ is
    // cancelled.
    if (!got || !*got) return;
    handleMessage(adapter, platform, std::move(**got));
  }
}

bool BotGateway::checkAllowlist(const bot::Platform& platform, const InboundMessage& msg) const {
  const AllowlistConfig& al = cfg_.Allowlist;
  // AllowAll admits everyone even when Enabled is false; otherwise a disabled allowlist refuses
  // everyone.
  if (al.AllowAll) return true;
  if (!al.Enabled) return false;
  auto users = allowlist_.find(platform);
  if (users == allowlist_.end() || !users->second.contains(msg.UserID)) return false;
  if (chatUsesGroupAllowlist(msg.ChatType)) {
    auto groups = groupAllowlist_.find(platform);
    // An empty group set lets any group pass. For example, with groups {"g1"}, a listed user
    // writing in group "g2" is refused.
    if (groups != groupAllowlist_.end() && !groups->second.empty() && !groups->second.contains(msg.ChatID)) {
      return false;
    }
  }
  return true;
}

void BotGateway::handleMessage(const std::shared_ptr<Adapter>& adapter, const bot::Platform& platform,
                               InboundMessage msg) {
  if (!checkAllowlist(platform, msg)) {
    logger_.Info("user not in allowlist", {{"platform", platform}, {"user", hashID(msg.UserID)}});
    reply(adapter, msg, std::string(kRefusal));
    return;
  }
  std::string key = BuildSessionKey(msg.Session());
  // Commands skip sessions_ and run on the dispatch thread, so they are handled even while a turn
  // of the same session is busy.
  if (IsSlashBypass(msg.Text)) {
    handleSlashCommand(ctx_, adapter, key, msg);
    return;
  }
  // The reaction is added before acquiring, so a message merged into a waiting batch is marked
  // too.
  addPendingReaction(adapter, platform, msg);
  auto acq = sessions_.TryAcquire(key, msg);
  if (acq.queued) {
    logger_.Debug("message merged to pending queue", {{"session", shortKey(key)}});
    return;
  }
  // When neither queued nor acquired, nothing further happens to the message.
  if (acq.acquired) startTurnTask(adapter, std::move(key), std::move(msg));
}

void BotGateway::addPendingReaction(const std::shared_ptr<Adapter>& adapter, const bot::Platform& platform,
                                    const InboundMessage& msg) {
  // A blank message id has nothing to react to; adapters PendingReactionOf does not resolve are
  // skipped, and a failure is only logged.
  if (base::TrimSpace(msg.MessageID).empty()) return;
  PendingReactionAdapter* r = PendingReactionOf(adapter);
  if (!r) return;
  if (auto st = r->AddPendingReaction(ctx_, msg.MessageID); !st) {
    logger_.Warn("pending reaction failed", {{"platform", platform}, base::log::Err(st.error())});
  }
}

void BotGateway::reply(const std::shared_ptr<Adapter>& adapter, const InboundMessage& msg, std::string text) {
  OutboundMessage out;
  out.ChatID = msg.ChatID;
  out.ChatType = msg.ChatType;
  out.Text = std::move(text);
  out.ReplyToMsgID = msg.MessageID;
  (void)adapter->Send(ctx_, out);
}

void BotGateway::startTurnTask(std::shared_ptr<Adapter> adapter, std::string key, InboundMessage msg) {
  std::lock_guard lock(tasksMu_);
  // Finished tasks are joined here, so a long-running gateway keeps no dead threads.
  for (auto it = turnTasks_.begin(); it != turnTasks_.end();) {
    // done is set as the thread's last act, so this join returns promptly.
    if (it->done->load()) {
      it->thread.join();
      it = turnTasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The done flag is shared with the thread and is set once runTurns returns.
  turnTasks_.push_back({std::thread([this, done, a = std::move(adapter), k = std::move(key), m = std::move(msg)] {
                          runTurns(a, k, m);
                          done->store(true);
                        }),
                        done});
}

void BotGateway::runTurns(const std::shared_ptr<Adapter>& adapter, const std::string& key, InboundMessage msg) {
  std::optional<InboundMessage> next = std::move(msg);
  // Each loop runs one turn, then Release hands over messages merged meanwhile; a turn thread
  // exists per session only while this loop has work.
  while (next) {
    if (stopped()) {
      // After Stop no further turn runs; the session slot is dropped instead of released.
      sessions_.ForceRelease(key);
      return;
    }
    runTurn(adapter, key, *next);
    next = sessions_.Release(key);
  }
}

void BotGateway::runTurn(const std::shared_ptr<Adapter>& adapter, const std::string& key, const InboundMessage& msg) {
  // In group chats the sender's name leads the prompt, for example "[alice] hi".
  std::string prompt = msg.ChatType == kChatGroup ? fmt::format("[{}] {}", msg.UserName, msg.Text) : msg.Text;
  // A turn hold keeps the state from the sweep during the turn and refreshes lastUsed when
  // released.
  Hold st = getOrCreateSession(key, msg);
  if (!st || !st->ctrl) {
    reply(adapter, msg, std::string(kCreateFailed));
    return;
  }
  (void)adapter->SendTyping(ctx_, msg.ChatID);
  StatePtr state = st.get();
  auto render = std::make_shared<RenderSink>(RenderSink::Params{
      ctx_, adapter, msg.ChatID, msg.ChatType, msg.MessageID,
      [this, state](const event::Ask& ask) {
        std::lock_guard lock(mu_);
        // Asks raised during the turn are recorded under mu_, so the answer command can find their
        // questions by id.
        state->pendingAsks[ask.ID] = ask.Questions;
      },
      clock_});
  st->sink->setTarget(render);
  auto [turnCtx, cancel] = base::WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    st->cancel = cancel;
    // The cancel lets Stop end this turn; running lets waiters on turnEnded_ see when RunTurn has
    // returned.
    ++st->running;
  }
  base::Status result = st->ctrl->RunTurn(turnCtx, prompt);
  {
    std::lock_guard lock(mu_);
    --st->running;
  }
  turnEnded_.notify_all();
  event::Event done;
  done.Kind = event::Kind::kTurnDone;
  if (!result) done.Err = result.error();
  // The done event goes straight to this turn's render sink with any error, not through the
  // session sink.
  render->Emit(done);
  if (!result) logger_.Warn("turn error", {{"session", shortKey(key)}, base::log::Err(result.error())});
  // Releases the turn context once the turn is over.
  cancel();
  st->sink->clearTarget(render);
}

BotGateway::Hold BotGateway::holdExisting(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = controllers_.find(key);
  if (it == controllers_.end()) return {};
  ++it->second->holders;
  // A command hold: releasing it does not count as use.
  return Hold(this, it->second, false);
}

BotGateway::Hold BotGateway::getOrCreateSession(const std::string& key, const InboundMessage& msg) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    if (auto it = controllers_.find(key); it != controllers_.end()) {
      ++it->second->holders;
      return Hold(this, it->second, true);
    }
  }
  auto sink = std::make_shared<sessionEventSink>();
  auto [model, workspace] = sessionOptionsForPlatform(msg.Platform);
  boot::Options opts;
  opts.Model = model;
  opts.MaxSteps = cfg_.MaxSteps;
  opts.RequireKey = true;
  opts.Sink = sink;
  opts.WorkspaceRoot = workspace;
  // The build runs outside mu_ because it can be slow; two threads may build for one key at once.
  auto built = boot::Build(ctx_, std::move(opts));
  if (!built) {
    logger_.Error("build controller failed", {base::log::Err(built.error())});
    return {};
  }
  std::shared_ptr<control::Controller> ctrl = *built;
  ctrl->EnableInteractiveApproval();
  auto state = std::make_shared<sessionState>();
  state->ctrl = ctrl;
  state->sink = sink;
  state->lastUsed = clock_->Now();
  StatePtr kept;
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      // Two turn tasks of one key can build at once after "/stop"; the first stored wins.
      kept = controllers_.try_emplace(key, state).first->second;
      ++kept->holders;
    }
  }
  // Our controller is closed when another one was stored first, or when Stop ran during the build
  // and kept is null.
  if (kept != state) ctrl->Close();
  if (!kept) return {};
  return Hold(this, kept, true);
}

std::pair<std::string, std::string> BotGateway::sessionOptionsForPlatform(const bot::Platform& platform) const {
  std::string model = cfg_.Model;
  std::string workspace = cfg_.WorkspaceRoot;
  if (auto it = cfg_.Channels.find(platform); it != cfg_.Channels.end()) {
    // Blank channel values keep the gateway's. For example, model "  " leaves cfg_.Model in place.
    std::string_view m = base::TrimSpace(it->second.Model);
    std::string_view w = base::TrimSpace(it->second.WorkspaceRoot);
    if (!m.empty()) model = std::string(m);
    if (!w.empty()) workspace = std::string(w);
  }
  return {model, workspace};
}

void BotGateway::sweepLoop(base::Context ctx) {
  // For example, an expiry of 30 minutes sweeps every minute, and one of 40 seconds every 20
  // seconds.
  auto interval = std::min<base::TimeSource::Duration>(kMaxSweepInterval, cfg_.IdleExpiry / 2);
  for (;;) {
    // SleepUntil returning false means ctx ended, which stops the loop.
    if (!clock_->SleepUntil(ctx, clock_->Now() + interval)) return;
    sweepIdle();
  }
}

void BotGateway::sweepIdle() {
  auto now = clock_->Now();
  std::vector<std::pair<std::string, StatePtr>> expired;
  {
    std::lock_guard lock(mu_);
    for (auto it = controllers_.begin(); it != controllers_.end();) {
      const StatePtr& st = it->second;
      // For example, with a 30-minute expiry, an unheld state whose last turn ended 31 minutes ago
      // is closed.
      if (st->holders == 0 && st->running == 0 && now - st->lastUsed > cfg_.IdleExpiry) {
        expired.emplace_back(it->first, st);
        it = controllers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [key, st] : expired) {
    // Closing happens outside mu_; the erased key makes the chat's next message build a new
    // controller.
    st->ctrl->Close();
    logger_.Info("session expired", {{"session", shortKey(key)}});
  }
}

}  // namespace tarnwick::bot
