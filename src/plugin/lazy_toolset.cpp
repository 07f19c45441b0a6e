#include "plugin/lazy_toolset.h"

#include <fmt/format.h>

#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "provider/schema.h"

namespace tarnwick::plugin {

namespace {

using base::Error;
using ToolList = std::vector<std::shared_ptr<tool::Tool>>;

// What Schema returns for the connect tool, which has no cached schema.
constexpr std::string_view kEmptySchema = R"({"type":"object"})";

tool::Result failWith(Error err) { return {"", std::move(err)}; }

Error failedToStart(const Spec& spec, const Error& cause) {
  return base::WithCause(
      fmt::format("MCP server {} failed to start: {}", base::GoQuote(spec.Name), cause.message()),
      cause);
}

Error notExposed(const Spec& spec, std::string_view name) {
  return base::NewError(
      fmt::format("MCP server {} did not expose tool {} (the cached schema may be stale)",
                  base::GoQuote(spec.Name), base::GoQuote(name)));
}

Error hostClosed() { return base::NewError("plugin host is closed"); }

}  // namespace

// ---- lazySpawn ------------------------------------------------------------------------

void lazySpawn::becomeReady(ToolList tools) {
  real.clear();
  for (auto& t : tools) real[t->Name()] = std::move(t);
  state = spawnState::kReady;
  trySwap();
}

void lazySpawn::becomeFailed(Error err) {
  state = spawnState::kFailed;
  spawnErr = std::move(err);
  // The failure also goes to the host's list, replacing any earlier failure of this server.
  host->RecordFailure(spawnErr, spec);
}

bool lazySpawn::spawnInBackground() {
  // Checked first, so a closed host never gets a thread. Each true here is matched by
  // endDeferredSpawn at the end of the thread, even when run throws.
  if (!host->beginDeferredSpawn()) return false;
  state = spawnState::kSpawning;
  std::thread([self = shared_from_this()] {
    try {
      self->run();
    } catch (const std::exception& e) {
      base::log::Error("plugin: lazy start failed",
                       {{"server", self->spec.Name}, {"err", e.what()}});
    }
    self->host->endDeferredSpawn();
  }).detach();
  return true;
}

void lazySpawn::kick() {
  std::lock_guard lock(mu);
  // Only an idle server is started. A second kick, or one after a call has already begun a start,
  // does nothing.
  if (state != spawnState::kIdle) return;
  if (!spawnInBackground()) {
    state = spawnState::kFailed;
    spawnErr = hostClosed();
  }
}

void lazySpawn::run() {
  auto tools = host->Add(ctx, spec);
  std::lock_guard lock(mu);
  if (!tools) {
    becomeFailed(tools.error());
    return;
  }
  becomeReady(std::move(*tools));
}

void lazySpawn::trySwap() {
  if (swapped || state != spawnState::kReady) return;
  // If the registry is gone, nothing is swapped, but swapped still becomes true, so no later
  // attempt is made.
  if (auto registry = reg.lock()) {
    // The connect-tool set removes everything under the server's prefix, including the connect
    // tool, before the live tools are added. A cached set has no prefix and removes nothing.
    if (!removePrefix.empty()) registry->RemovePrefix(removePrefix);
    for (const auto& [name, t] : real) registry->Add(t);
  }
  swapped = true;
}

// ---- lazyTool -------------------------------------------------------------------------

lazyTool::lazyTool(std::shared_ptr<lazySpawn> shared, std::string name, std::string desc,
                   std::string schema, bool readOnly, bool hasCache)
    : shared_(std::move(shared)),
      name_(std::move(name)),
      desc_(std::move(desc)),
      schema_(std::move(schema)),
      readOnly_(readOnly),
      hasCache_(hasCache) {}

std::string lazyTool::Schema() const {
  // A non-empty cached schema is returned in canonical form, computed on each call.
  if (schema_.empty()) return std::string(kEmptySchema);
  return provider::CanonicalizeSchema(schema_);
}

tool::Result lazyTool::callLive(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                                std::string_view args, bool keepLock) {
  auto it = shared_->real.find(name_);
  std::shared_ptr<tool::Tool> live = it == shared_->real.end() ? nullptr : it->second;
  // Unless the caller asks to keep the lock, it is released before the live call, so calls to this
  // server's other tools can run alongside.
  if (!keepLock) lock.unlock();
  // A cached name that the live server does not list gives the stale-schema error instead of a
  // call.
  if (!live) return failWith(notExposed(shared_->spec, name_));
  return live->Execute(ctx, args);
}

tool::Result lazyTool::startAndCall(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                                    std::string_view args) {
  lazySpawn& s = *shared_;
  s.state = spawnState::kSpawning;
  lock.unlock();
  // The start runs under the tool set's own context: a cancelled turn does not abort it,
  // a closing host does. Host::Add bounds the handshake, so this never blocks for long.
  auto tools = s.host->Add(s.ctx, s.spec);
  lock.lock();
  if (!tools) {
    s.becomeFailed(tools.error());
    return failWith(failedToStart(s.spec, s.spawnErr));
  }
  s.becomeReady(std::move(*tools));
  // The lock stays held through the first live call: other stand-ins of this server wait
  // for it and then find the server ready.
  return callLive(lock, ctx, args, /*keepLock=*/true);
}

tool::Result lazyTool::Execute(const base::Context& ctx, std::string_view args) {
  lazySpawn& s = *shared_;
  std::unique_lock lock(s.mu);
  if (s.state == spawnState::kReady && !s.swapped) s.trySwap();
  switch (s.state) {
    case spawnState::kIdle:
      // A cached tool starts the server within this call and returns the live result. The connect
      // tool only starts it in the background.
      if (hasCache_) return startAndCall(lock, ctx, args);
      if (s.spawnInBackground()) {
        return failWith(base::NewError(fmt::format(
            "MCP server {} is initializing on first use — call again on the next turn for its "
            "real tools",
            base::GoQuote(s.spec.Name))));
      }
      // The host is closed. The failure is kept on this set only and not recorded with the host.
      s.state = spawnState::kFailed;
      s.spawnErr = hostClosed();
      return failWith(failedToStart(s.spec, s.spawnErr));
    case spawnState::kSpawning:
      return failWith(base::NewError(
          fmt::format("MCP server {} is still initializing — call this tool again on the next turn",
                      base::GoQuote(s.spec.Name))));
    case spawnState::kReady:
      return callLive(lock, ctx, args, /*keepLock=*/false);
    case spawnState::kFailed:
      return failWith(failedToStart(s.spec, s.spawnErr));
  }
  return failWith(base::NewError(
      fmt::format("lazy plugin {} in unexpected state", base::GoQuote(s.spec.Name))));
}

// ---- LazyToolset ----------------------------------------------------------------------

std::vector<std::shared_ptr<tool::Tool>> LazyToolset(const std::optional<CachedSchema>& cache,
                                                     std::shared_ptr<Host> host,
                                                     std::shared_ptr<tool::Registry> reg,
                                                     const base::Context& ctx, bool kick,
                                                     Spec spec) {
  auto shared = std::make_shared<lazySpawn>();
  // The host's Close cancels this child context, ending a start that is running or has not yet
  // begun.
  auto [child, cancel] = base::WithCancel(ctx);
  host->registerDeferredCancel(std::move(cancel));
  shared->spec = std::move(spec);
  shared->host = std::move(host);
  shared->reg = reg;
  shared->ctx = child;

  ToolList out;
  const Spec& sp = shared->spec;
  if (cache) {
    for (const CachedTool& ct : cache->Tools) {
      // The read-only flag and the exposed name come from the server record, given the cached name
      // and flag.
      bool readOnly = sp.toolReadOnly(ct.Name, ct.ReadOnly);
      out.push_back(std::make_shared<lazyTool>(shared, sp.exposedToolName(ct.Name), ct.Description,
                                               ct.Schema, readOnly, /*hasCache=*/true));
    }
  } else {
    // Only this set gets a prefix, so the swap removes the connect tool once the real tools
    // arrive.
    shared->removePrefix = ToolPrefix(sp.Name);
    out.push_back(std::make_shared<lazyTool>(
        shared, shared->removePrefix + "connect",
        fmt::format("Connect MCP server {}. Call this once to drive the handshake; the server's "
                    "real tools become available on the next turn.",
                    base::GoQuote(sp.Name)),
        "", /*readOnly=*/false, /*hasCache=*/false));
  }
  // With kick, the background start begins now; otherwise the first call begins it.
  if (kick) shared->kick();
  return out;
}

}  // namespace tarnwick::plugin
