// Step 21 of Build: MCP servers by tier, the code-graph server and the language servers.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "boot/build_state.h"
#include "boot/mcp.h"
#include "codegraph/install.h"
#include "codegraph/launcher.h"
#include "lsp/manager.h"
#include "lsp/tools.h"
#include "plugin/cache.h"

namespace tarnwick::boot {

namespace {

// Handed to plugin::Recommend with each eager server's name to decide whether that server moves to
// the lazy tier.
constexpr auto kDemotionBudget = std::chrono::seconds(5);
constexpr int kDemotionWindow = 0;  // the default window of three start-ups

}  // namespace

// Only auto-starting entries are considered. Each eager entry is asked for a recommendation: a
// demoted entry goes to the end of the lazy tier and its message is kept, so demotions stay in
// eager order. Example: eager [a, b] where only a is demoted gives eager [b], lazy [..., a] and
// demotions [a's message].
TieredSpecs configuredSpecs(const config::Config& cfg) {
  std::vector<config::PluginEntry> entries;
  for (const auto& p : cfg.Plugins) {
    if (p.ShouldAutoStart()) entries.push_back(p);
  }
  Tiers tiers = partitionByTier(entries);
  TieredSpecs out;
  std::vector<config::PluginEntry> eager;
  for (auto& e : tiers.eager) {
    plugin::Recommendation rec = plugin::Recommend(e.Name, kDemotionBudget, kDemotionWindow);
    if (rec.demote) {
      tiers.lazy.push_back(std::move(e));
      out.demotions.push_back(std::move(rec.message));
    } else {
      eager.push_back(std::move(e));
    }
  }
  out.eager = PluginSpecs(eager);
  out.lazy = PluginSpecs(tiers.lazy);
  out.background = PluginSpecs(tiers.background);
  return out;
}

namespace {

/// Installs the code-graph program off Build's thread, under a context that keeps ctx's
/// values but not its cancellation; a failing Build cancels it.
void startCodegraphInstall(BuildState& st, std::shared_ptr<platform::HttpClient> client) {
  // WithoutCancel lets the install outlive Build's context once Build succeeds. The fresh cancel
  // goes into the cleanup list, so only a failing Build stops it.
  auto [ctx, cancel] = base::WithCancel(base::WithoutCancel(st.ctx));
  st.cleanup.add(cancel);
  // The thread is detached and owns its own copies of the context, the client and the sink
  // pointer, so it does not depend on BuildState after Build returns.
  std::thread([ctx, client = std::move(client), sink = st.sink] {
    auto notify = [&](std::string text) {
      event::Event e;
      e.Kind = event::Kind::kNotice;
      e.Level = event::Level::kInfo;
      e.Text = std::move(text);
      sink->Emit(e);
    };
    // An exception escaping a std::thread function would call std::terminate. Catching it here
    // turns a crash into a log line.
    try {
      auto installed = codegraph::InstallWithClient(ctx, client, nullptr);
      if (!installed) {
        notify("codegraph: install failed (" + installed.error().message() +
               ") — using grep/glob; retries next session");
      } else {
        notify("codegraph: installed — symbol-graph tools available next session");
      }
    } catch (const std::exception& e) {
      base::log::Error("codegraph: install task failed", {{"err", e.what()}});
    }
  }).detach();
}

/// Step 5: the code-graph server joins the background tier when its launcher is found and
/// the root can be indexed; otherwise the notices say why not.
void addCodegraph(BuildState& st, std::vector<plugin::Spec>& background) {
  std::string launcher = codegraph::Resolve(st.cfg.Codegraph.Path);
  if (!launcher.empty()) {
    if (!codegraph::IndexableRoot(st.root)) {
      st.notice(event::Level::kWarning,
                "codegraph: project root is a filesystem root — skipped to avoid indexing the "
                "whole volume");
      return;
    }
    // This is read before EnsureInit, so the "preparing" notice below appears only for a root that
    // had not been initialised before this start-up.
    bool initialized = codegraph::Initialized(st.root);
    if (auto init = codegraph::EnsureInit(st.ctx, launcher, st.root); !init) {
      st.notice(event::Level::kWarning, "codegraph: init failed (" + init.error().message() +
                                            ") — symbol-graph tools disabled this session");
      return;
    }
    background.push_back(codegraphSpec(launcher, st.root));
    if (!initialized) {
      st.notice(event::Level::kInfo,
                "codegraph: preparing code-intelligence tools in the background — tools will "
                "appear when ready");
    }
    return;
  }
  // Without a launcher and without auto-install, the session just reports how to install manually.
  if (!st.cfg.Codegraph.AutoInstall) {
    st.notice(event::Level::kInfo,
              "codegraph: not installed — run `tarnwick codegraph install` to enable "
              "symbol-graph tools");
    return;
  }
  st.notice(event::Level::kInfo,
            "codegraph: fetching code-intelligence runtime in the background (one-time) — "
            "symbol-graph tools available next session");
  // The install client goes through the same proxy as the rest of the session. If it cannot be
  // made, the install is skipped with a notice, and Build goes on.
  auto client = netclient::NewHTTPClient({}, {}, {}, {}, st.proxy);
  if (!client) {
    st.notice(event::Level::kInfo, "codegraph: install skipped (" + client.error().message() + ")");
    return;
  }
  startCodegraphInstall(st, *client);
}

void startEager(BuildState& st, const std::vector<plugin::Spec>& eager) {
  if (eager.empty()) return;
  // The returned host replaces the empty one from setupMCP. With no eager specs that empty host
  // stays in place.
  plugin::StartResult r = plugin::StartAvailable(st.ctx, eager);
  st.host = r.host;
  for (auto& t : r.tools) st.reg->Add(std::move(t));
  // Phase B gets the sink, so anything it reports reaches the session's events.
  st.host->StartPhaseB(st.ctx, st.sink);
  if (auto text = MCPStartupNotice(st.host->Failures())) {
    st.notice(event::Level::kWarning, std::move(*text));
  }
}

void addLanguageServers(BuildState& st) {
  if (!st.cfg.LSP.Enabled) return;
  auto manager = std::make_shared<lsp::Manager>(st.root, lsp::LSPSpecs(st.cfg.LSP));
  for (auto& t : lsp::Tools(manager)) st.reg->Add(std::move(t));
  // Chains onto the previous close function: the MCP host closes first, then the manager.
  st.closeFn = [prev = st.closeFn, manager] {
    prev();
    manager->Close();
  };
}

}  // namespace

void setupMCP(BuildState& st) {
  st.host = plugin::NewHost();
  TieredSpecs specs = configuredSpecs(st.cfg);
  // The code-graph server is only ever added to the background tier.
  if (st.cfg.Codegraph.Enabled) addCodegraph(st, specs.background);
  // Extra plugins are appended after configuredSpecs has run, so they are never demoted.
  specs.eager.insert(specs.eager.end(), st.opts.ExtraPlugins.begin(), st.opts.ExtraPlugins.end());
  if (st.opts.Stderr) {
    // The writer is applied to every tier, including the extra plugins and the code-graph spec.
    for (auto* list : {&specs.eager, &specs.lazy, &specs.background}) {
      for (plugin::Spec& s : *list) s.Stderr = st.opts.Stderr;
    }
  }
  startEager(st, specs.eager);
  // From here on the host may hold children and background starts: a failing Build closes
  // it (which also waits for the background starts).
  st.cleanup.add([host = st.host] { host->Close(); });
  // Lazy and background tiers go through the same registration and differ only in the boolean
  // flag.
  registerToolsets(specs.lazy, false, st.host, st.reg, st.ctx);
  registerToolsets(specs.background, true, st.host, st.reg, st.ctx);
  if (st.cfg.Codegraph.Enabled) {
    // The prompt section and the extra read tools are added only if code-graph tools actually
    // ended up in the registry.
    if (auto names = codegraphToolNames(*st.reg); !names.empty()) {
      st.prompt += kCodegraphSection;
      skill::SetExtraReadTools(std::move(names));
    }
  }
  // Demotion notices follow any code-graph and eager-start notices already emitted.
  for (std::string& message : specs.demotions) st.notice(event::Level::kInfo, std::move(message));
  // Resets closeFn to close only the host; addLanguageServers may then chain the manager onto it.
  st.closeFn = [host = st.host] { host->Close(); };
  addLanguageServers(st);
  // With language servers, a failing Build also runs the chained close, which reaches the manager.
  if (st.cfg.LSP.Enabled) st.cleanup.add(st.closeFn);
}

}  // namespace tarnwick::boot
