/*
 * Keeps the set of connected MCP servers together with their prompts, resources and failed starts.
 * Start connects a list of specs on parallel threads, bounded by a channel used as a counting
 * semaphore, then adopts the clients that succeeded and records the failures. Add and Remove
 * change the set one server at a time. Prompts and resources arrive later from background fetches
 * over auxiliary connections. Close cancels those fetches through their stored cancel functions
 * and uses wait groups to wait for them, and for deferred spawns and cache writes, around closing
 * the clients. All shared lists and the closed_ flag are guarded by mu_.
 */
#include "plugin/host.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "base/text.h"
#include "plugin/cache.h"

namespace tarnwick::plugin {

namespace {

using base::Error;
using ToolList = std::vector<std::shared_ptr<tool::Tool>>;

// Bounds used by StartAvailable: each server gets 5 seconds, and at most 8 start at once.
constexpr auto kAvailableTimeout = std::chrono::seconds(5);
constexpr int kAvailableConcurrency = 8;

/// Runs fn on a thread of its own; whatever escapes it is logged, never thrown.
template <class Fn>
void runDetached(std::string_view what, Fn fn) {
  // The name is copied because the string_view may not outlive the thread. Catching everything
  // keeps an exception from leaving a detached thread, which would call std::terminate.
  std::thread([what = std::string(what), fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      base::log::Error("plugin: task failed", {{"task", what}, {"err", e.what()}});
    } catch (...) {
      base::log::Error("plugin: task failed", {{"task", what}});
    }
  }).detach();
}

/// The outcome of one server's eager start.
struct Outcome {
  std::shared_ptr<Client> client;
  ToolList tools;
  Error err;
};

// For a RemoteTool the cache stores the server's raw name rather than the exposed name; any other
// tool is stored under its Name().
CachedSchema cacheEntry(const Spec& spec, const Client& client, const ToolList& tools) {
  CachedSchema entry;
  entry.SpecHash = SpecFingerprint(spec);
  entry.Capabilities = {{"prompts", client.hasPrompts()}, {"resources", client.hasResources()}};
  for (const auto& t : tools) {
    auto* remote = dynamic_cast<const RemoteTool*>(t.get());
    entry.Tools.push_back(CachedTool{remote ? remote->rawName() : t->Name(), t->Description(),
                                     t->Schema(), t->ReadOnly()});
  }
  return entry;
}

}  // namespace

// ---- WaitGroup ------------------------------------------------------------------------

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  // Wakes every waiter once the count drops to zero or below.
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  // Returns at once if nothing is outstanding.
  cv_.wait(lock, [this] { return count_ <= 0; });
}

// ---- Host -----------------------------------------------------------------------------

std::shared_ptr<Host> NewHost() { return std::make_shared<Host>(); }

// Close returns at once after its first run, so destroying a host that was already closed does
// nothing more.
Host::~Host() { Close(); }

// The Locked suffix means the caller already holds mu_.
bool Host::hasLocked(std::string_view name) const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [&](const auto& c) { return c->name() == name; });
}

bool Host::connectedLocked(const std::shared_ptr<Client>& c) const {
  return std::find(clients_.begin(), clients_.end(), c) != clients_.end();
}

bool Host::closing() const {
  std::shared_lock lock(mu_);
  return closed_;
}

bool Host::has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return hasLocked(name);
}

void Host::SetLimits(const HostLimits& limits) {
  std::unique_lock lock(mu_);
  limits_ = limits;
}

void Host::StartPhaseB(const base::Context& ctx, std::shared_ptr<event::Sink> sink) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    // The client list is copied under a shared lock and the fetches are spawned after releasing
    // it, because spawnFetch takes mu_ exclusively.
    std::shared_lock lock(mu_);
    clients = clients_;
  }
  for (const auto& c : clients) {
    if (c->hasPrompts()) spawnFetch(ctx, c, sink, Surface::kPrompts);
    if (c->hasResources()) spawnFetch(ctx, c, sink, Surface::kResources);
  }
}

void Host::spawnFetch(const base::Context& ctx, std::shared_ptr<Client> client,
                      std::shared_ptr<event::Sink> sink, Surface what) {
  // The fetch runs under its own cancellable child of ctx, so Close can stop it through the cancel
  // function stored below.
  auto [fetchCtx, cancel] = base::WithCancel(ctx);
  uint64_t id = 0;
  {
    std::unique_lock lock(mu_);
    // After Close the fetch is neither registered nor counted. Checking closed_ and calling
    // fetchWG_.Add under the same lock means Close, which sets closed_ under this lock before
    // waiting, never misses a fetch that started.
    if (closed_) {
      lock.unlock();
      cancel();
      return;
    }
    id = ++nextFetch_;
    fetchCancels_.emplace(id, cancel);
    fetchWG_.Add();
  }
  auto self = shared_from_this();
  // Holding self keeps the host alive until the detached fetch finishes.
  runDetached("fetch", [self, id, fetchCtx, cancel, client = std::move(client),
                        sink = std::move(sink), what] {
    struct Finish {
      Host& h;
      uint64_t id;
      base::CancelFunc cancel;
      // This runs on every exit, including an exception from fetch. It cancels the context,
      // removes the id from fetchCancels_, and only then signals fetchWG_, so Close's Wait returns
      // after the entry is gone.
      ~Finish() {
        cancel();
        {
          std::unique_lock lock(h.mu_);
          h.fetchCancels_.erase(id);
        }
        h.fetchWG_.Done();
      }
    } finish{*self, id, cancel};
    self->fetch(fetchCtx, client, sink, what);
  });
}

void Host::fetch(const base::Context& ctx, const std::shared_ptr<Client>& client,
                 const std::shared_ptr<event::Sink>& sink, Surface what) {
  bool prompts = what == Surface::kPrompts;
  // A fetch that Close cut short failed for no reason of the server's: nothing to warn of.
  auto warn = [&](std::string_view message, const Error& err) {
    if (closing()) return;
    base::log::Warn(message, {{"server", client->name()}, base::log::Err(err)});
  };
  std::chrono::nanoseconds limit;
  {
    std::shared_lock lock(mu_);
    // The auxiliary connection's lifetime comes from limits_.Auxiliary.
    limit = limits_.Auxiliary;
  }
  auto aux = client->auxiliaryClient(ctx, limit);
  if (!aux) {
    warn(prompts ? "plugin: start auxiliary prompt client failed"
                 : "plugin: start auxiliary resource client failed",
         aux.error());
    return;
  }
  struct CloseAux {
    Client::Auxiliary& aux;
    // The auxiliary client is closed before its context is released, as Auxiliary requires, on
    // every return path.
    ~CloseAux() {
      aux.client->close();
      aux.release();
    }
  } closeAux{*aux};

  size_t count = 0;
  bool added = false;
  if (prompts) {
    auto list = aux->client->listPrompts(aux->ctx);
    if (!list) {
      warn("plugin: listPrompts failed", list.error());
      return;
    }
    for (Prompt& p : *list) p.client = client;  // later fetches of a prompt use the main one
    count = list->size();
    std::unique_lock lock(mu_);
    // Results are dropped if the host closed or the client was removed during the fetch, so
    // prompts erased by Remove do not come back.
    if (!closed_ && connectedLocked(client)) {
      prompts_.insert(prompts_.end(), list->begin(), list->end());
      added = true;
    }
  } else {
    auto list = aux->client->listResources(aux->ctx);
    if (!list) {
      warn("plugin: listResources failed", list.error());
      return;
    }
    count = list->size();
    std::unique_lock lock(mu_);
    if (!closed_ && connectedLocked(client)) {
      resources_.insert(resources_.end(), list->begin(), list->end());
      added = true;
    }
  }
  // An event is emitted only when items were kept and a sink was given; Add passes a null sink, so
  // its fetches emit nothing.
  if (added && sink) {
    event::Event e;
    e.Kind = event::Kind::kMCPSurfaceReady;
    // For example "files: prompts ready (3 items)".
    e.Text = fmt::format("{}: {} ready ({} items)", client->name(),
                         prompts ? "prompts" : "resources", count);
    sink->Emit(e);
  }
}

void Host::spawnStartupWriter(const Spec& spec, std::chrono::nanoseconds elapsed,
                              const std::shared_ptr<Client>& client, const ToolList& tools) {
  std::optional<CachedSchema> entry;
  // A cache entry is built only for a successful start, but the startup time is recorded for every
  // spec.
  if (client) entry = cacheEntry(spec, *client, tools);
  // The writer is counted before its thread starts, so Close's final bgWrites_.Wait covers it.
  bgWrites_.Add();
  auto self = shared_from_this();
  runDetached("startup writer", [self, name = spec.Name, elapsed, entry = std::move(entry)] {
    struct Done {
      Host& h;
      ~Done() { h.bgWrites_.Done(); }
    } done{*self};
    (void)RecordStartup(name, elapsed);
    if (entry) (void)SaveCachedSchema(name, *entry);
  });
}

void Host::superviseClient(const std::shared_ptr<Client>& client, const base::Context& lifetime) {
  // The callbacks hold only a weak pointer, so a client's supervisor does not keep the host alive.
  std::weak_ptr<Host> weak = weak_from_this();
  Spec spec = client->spec();
  std::string name = spec.Name;
  client->supervise(Supervisor{
      lifetime,
      [weak, spec = std::move(spec)](const Error& err) {
        auto host = weak.lock();
        // Losses reported after the host is gone or while it is closing are not recorded as
        // failures.
        if (!host || host->closing()) return;
        base::log::Warn("plugin: connection lost", {{"server", spec.Name}, base::log::Err(err)});
        host->RecordFailure(err, spec);
      },
      [weak, name = std::move(name)] {
        if (auto host = weak.lock()) host->ClearFailure(name);
      }});
}

void Host::Close() {
  std::vector<base::CancelFunc> cancels;
  {
    // A second Close returns here. The cancel functions are collected under the lock and called
    // after releasing it, because each fetch's cleanup takes mu_ and would otherwise block.
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    cancels = deferredCancels_;
    for (auto& [id, cancel] : fetchCancels_) cancels.push_back(cancel);
  }
  for (auto& cancel : cancels) cancel();
  // The order matters: first wait for deferred spawns and fetches to end, then close the clients,
  // and only then wait for the cache writes.
  deferredWG_.Wait();
  fetchWG_.Wait();
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::shared_lock lock(mu_);
    clients = clients_;
  }
  for (const auto& c : clients) c->close();
  bgWrites_.Wait();
}

std::expected<ToolList, Error> Host::Add(const base::Context& ctx, Spec spec) {
  std::chrono::nanoseconds limit;
  {
    std::unique_lock lock(mu_);
    limit = limits_.Add;
    // reserved_ holds names whose connection is still in progress, so two concurrent Adds of one
    // name cannot both connect. A duplicate name is reported before the closed check.
    if (hasLocked(spec.Name) || reserved_.contains(spec.Name)) {
      return base::Fail(
          base::NewError(fmt::format("server {} is already connected", base::GoQuote(spec.Name))));
    }
    if (closed_) return base::Fail(base::NewError("plugin host is closed"));
    reserved_.insert(spec.Name);
  }
  // The reservation is erased on every return; on success the client is already in clients_, so
  // hasLocked keeps rejecting the name.
  struct Release {
    Host& h;
    const std::string& name;
    ~Release() {
      std::unique_lock lock(h.mu_);
      h.reserved_.erase(name);
    }
  } release{*this, spec.Name};

  // callCtx bounds the handshake and listTools by limits_.Add, while start gets ctx as the
  // lifetime so the connection outlives that bound.
  auto [callCtx, cancelCall] = base::WithTimeout(ctx, limit);
  struct CancelCall {
    base::CancelFunc& f;
    ~CancelCall() { f(); }
  } cancelOnExit{cancelCall};

  auto client = start(ctx, callCtx, spec);
  if (!client) return base::Fail(client.error());
  auto tools = (*client)->listTools(callCtx);
  if (!tools) {
    (*client)->close();
    return base::Fail(base::Wrap("list tools", tools.error()));
  }
  (*client)->setToolCount(static_cast<int>(tools->size()));
  {
    std::unique_lock lock(mu_);
    // Close may have run while connecting; it would never see this client, so the client is closed
    // here.
    if (closed_) {
      lock.unlock();
      (*client)->close();
      return base::Fail(base::NewError("plugin host is closed"));
    }
    clients_.push_back(*client);
    // A successful Add clears any earlier failure recorded under the same name.
    std::erase_if(failures_, [&](const Failure& f) { return f.Name == spec.Name; });
  }
  superviseClient(*client, ctx);
  // These fetches run without a sink, so no ready event is emitted.
  if ((*client)->hasPrompts()) spawnFetch(ctx, *client, nullptr, Surface::kPrompts);
  if ((*client)->hasResources()) spawnFetch(ctx, *client, nullptr, Surface::kResources);
  return std::move(*tools);
}

std::pair<std::string, bool> Host::Remove(std::string_view name) {
  std::shared_ptr<Client> client;
  {
    std::unique_lock lock(mu_);
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const auto& c) { return c->name() == name; });
    // An unknown name yields an empty prefix and false.
    if (it == clients_.end()) return {"", false};
    client = *it;
    clients_.erase(it);
    std::erase_if(prompts_, [&](const Prompt& p) { return p.Server == name; });
    std::erase_if(resources_, [&](const Resource& r) { return r.Server == name; });
    std::erase_if(failures_, [&](const Failure& f) { return f.Name == name; });
  }
  // The client is closed outside the lock. A fetch still running for it finds it gone and drops
  // its results.
  client->close();
  return {ToolPrefix(name), true};
}

std::vector<ServerStatus> Host::Servers() const {
  std::shared_lock lock(mu_);
  std::vector<ServerStatus> out;
  for (const auto& c : clients_) {
    // The prompt and resource counts come from the fetched lists, so they stay 0 until the
    // background fetches finish.
    ServerStatus s{c->name(), c->transport(), c->toolCount(), 0, 0, c->tools()};
    s.Prompts = static_cast<int>(std::count_if(
        prompts_.begin(), prompts_.end(), [&](const Prompt& p) { return p.Server == s.Name; }));
    s.Resources =
        static_cast<int>(std::count_if(resources_.begin(), resources_.end(),
                                       [&](const Resource& r) { return r.Server == s.Name; }));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> Host::ServerNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : clients_) out.push_back(c->name());
  return out;
}

std::vector<Prompt> Host::Prompts() const {
  std::shared_lock lock(mu_);
  return prompts_;
}

std::vector<Resource> Host::Resources() const {
  std::shared_lock lock(mu_);
  return resources_;
}

std::expected<std::string, Error> Host::ReadResource(const base::Context& ctx,
                                                     std::string_view server,
                                                     std::string_view uri) {
  std::shared_ptr<Client> client;
  {
    std::shared_lock lock(mu_);
    for (const auto& c : clients_) {
      if (c->name() == server) {
        client = c;
        break;
      }
    }
  }
  if (!client) {
    return base::Fail(base::NewError(fmt::format("no MCP server named {}", base::GoQuote(server))));
  }
  // The first client with that name serves the read, and the call is made without holding mu_.
  return client->readResource(ctx, uri);
}

std::vector<Failure> Host::Failures() const {
  std::shared_lock lock(mu_);
  return failures_;
}

void Host::RecordFailure(const Error& err, const Spec& spec) {
  Failure f{spec.Name, transportWord(spec), summarizeFailureError(err)};
  std::unique_lock lock(mu_);
  // A newer failure replaces the existing one for the same server, so each name appears at most
  // once.
  for (Failure& existing : failures_) {
    if (existing.Name == f.Name) {
      existing = std::move(f);
      return;
    }
  }
  failures_.push_back(std::move(f));
}

void Host::ClearFailure(std::string_view name) {
  std::unique_lock lock(mu_);
  std::erase_if(failures_, [&](const Failure& f) { return f.Name == name; });
}

void Host::registerDeferredCancel(base::CancelFunc cancel) {
  {
    std::unique_lock lock(mu_);
    // Close has already collected the cancel list once closed_ is set, so a late registration is
    // cancelled at once.
    if (!closed_) {
      deferredCancels_.push_back(std::move(cancel));
      return;
    }
  }
  cancel();
}

bool Host::beginDeferredSpawn() {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  // Counting under the lock with the closed check means Close's deferredWG_.Wait covers every
  // spawn that began. A true return must be matched by endDeferredSpawn.
  deferredWG_.Add();
  return true;
}

void Host::endDeferredSpawn() { deferredWG_.Done(); }

// ---- Start ----------------------------------------------------------------------------

StartResult Start(const base::Context& ctx, const std::vector<Spec>& specs,
                  const StartPolicy& policy) {
  auto host = NewHost();
  // Empty specs give a host with no clients, tools or error.
  if (specs.empty()) return {host, {}, {}};
  size_t n = specs.size();
  // A Concurrency below 1 or above n means n slots: for example 0 with 3 specs gives 3, and 8 with
  // 3 specs gives 3.
  size_t slots = policy.Concurrency < 1 || static_cast<size_t>(policy.Concurrency) > n
                     ? n
                     : static_cast<size_t>(policy.Concurrency);
  base::Channel<int> pool(slots);  // a slot is taken by a send and given back by a receive
  std::vector<Outcome> outcomes(n);
  auto limit = policy.PerPluginTimeout;
  {
    // The jthreads join when this block ends, so every outcome is filled in before the loop below
    // reads it.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < n; ++i) {
      tasks.emplace_back([&, i] {
        (void)pool.Send(base::Context::Background(), 0);
        Outcome& out = outcomes[i];
        const Spec& spec = specs[i];
        // Without a positive PerPluginTimeout, callCtx is ctx itself and release does nothing.
        base::Context callCtx = ctx;
        base::CancelFunc release = [] {};
        if (limit > std::chrono::nanoseconds(0))
          std::tie(callCtx, release) = base::WithTimeout(ctx, limit);
        auto began = std::chrono::steady_clock::now();
        // ctx is the connection's lifetime; only the handshake and listTools are bounded by
        // callCtx.
        auto client = start(ctx, callCtx, spec);
        if (!client) {
          out.err =
              base::Wrap(fmt::format("start plugin {}", base::GoQuote(spec.Name)), client.error());
        } else if (auto tools = (*client)->listTools(callCtx); !tools) {
          (*client)->close();
          out.err = base::Wrap(fmt::format("list tools from {}", base::GoQuote(spec.Name)),
                               tools.error());
        } else {
          (*client)->setToolCount(static_cast<int>(tools->size()));
          out.client = *client;
          out.tools = std::move(*tools);
        }
        auto elapsed = std::chrono::steady_clock::now() - began;
        // When the deadline fired, a shorter measured time is raised to the bound, so 4.99s under
        // a 5s limit is recorded as 5s.
        if (limit > std::chrono::nanoseconds(0) &&
            base::Is(callCtx.Err(), base::ErrorKind::kDeadlineExceeded) && elapsed < limit) {
          elapsed = limit;
        }
        release();
        // The writer runs for every spec; on failure out.client is null, so only the startup time
        // is saved.
        host->spawnStartupWriter(spec,
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                                 out.client, out.tools);
        (void)pool.TryRecv();
      });
    }
  }
  StartResult result{host, {}, {}};
  Error first;
  // Outcomes are taken in spec order, so the returned tools follow the order of specs.
  for (size_t i = 0; i < n; ++i) {
    Outcome& out = outcomes[i];
    if (out.client) {
      host->clients_.push_back(out.client);
      host->superviseClient(out.client, ctx);
      result.tools.insert(result.tools.end(), out.tools.begin(), out.tools.end());
    } else if (policy.AbortOnError) {
      // Only the first error in spec order is kept; the clients adopted so far are closed by the
      // host->Close below.
      if (!first) first = out.err;
    } else {
      host->RecordFailure(out.err, specs[i]);
    }
  }
  if (policy.AbortOnError && first) {
    host->Close();
    // An aborted start returns no host, only the first error.
    return {nullptr, {}, first};
  }
  return result;
}

StartResult StartAvailable(const base::Context& ctx, const std::vector<Spec>& specs) {
  // Each failed server is recorded as a failure instead of aborting the whole start.
  return Start(ctx, specs,
               StartPolicy{kAvailableTimeout, kAvailableConcurrency, /*AbortOnError=*/false});
}

}  // namespace tarnwick::plugin
