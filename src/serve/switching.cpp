#include "serve/switching.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agent/log_file.h"
#include "agent/session.h"
#include "base/log.h"
#include "base/text.h"
#include "boot/build.h"
#include "config/effort.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/save.h"
#include "config/setters.h"
#include "control/controller.h"
#include "fileutil/path.h"
#include "serve/server.h"

namespace tarnwick::serve {

base::Status applyEffortEdit(config::Config& cfg, const config::ProviderEntry& entry,
                             std::string_view level) {
  if (!cfg.Provider(entry.Name)) {
    if (auto st = config::UpsertProvider(cfg, entry); !st) return st;
  }
  if (entry.Kind == "anthropic" && !level.empty() && entry.Thinking.empty()) {
    if (auto st = config::SetProviderThinking(cfg, entry.Name, "adaptive"); !st) return st;
  }
  return config::SetProviderEffort(cfg, entry.Name, level);
}

namespace {

// Binds the carried-over conversation (or only the log path) to the new controller. The
// old controller's claim on the log is given up first, since one process holds one claim
// per log; when the new controller cannot take it, the old one claims it back.
base::Status bindConversation(control::Controller& old, control::Controller& next,
                              std::vector<provider::Message> history, const std::string& path) {
  if (!path.empty()) {
    if (auto made = fileutil::MkdirAll(fileutil::DirName(path)); !made) return made;
  }
  old.ReleaseSessionClaim();
  if (history.empty()) {
    if (!path.empty()) next.SetSessionPath(path);
    return {};
  }
  auto bound = next.Resume(std::make_shared<agent::Session>(std::move(history)), path);
  if (!bound) {
    if (auto back = old.ClaimSession(path); !back) {
      base::log::Warn("serve: reclaim log after failed switch", {base::log::Err(back.error())});
    }
  }
  return bound;
}

}  // namespace

base::Status Server::switchModel(const base::Context& ctx, std::string_view ref) {
  auto lock = lockExclusive();
  std::shared_ptr<control::Controller> old = ctlLocked();
  if (old->Running()) {
    return base::Fail(base::NewError("cannot switch model while a turn is running"));
  }
  std::string path = old->SessionPath();
  if (auto saved = old->Snapshot(); !saved) {
    base::log::Warn("serve: snapshot before model switch", {base::log::Err(saved.error())});
  }
  std::vector<provider::Message> history = old->History();
  boot::Options o;
  o.Model = std::string(ref);
  o.Sink = broadcasterPtr();
  // The context outlives the request: the new controller's MCP servers and later
  // connections hang on it for the controller's whole life.
  auto built = boot::Build(base::WithoutCancel(ctx), std::move(o));
  if (!built) return base::Fail(base::Wrap("switch model", built.error()));
  std::shared_ptr<control::Controller> next = *built;
  if (path.empty() && !next->SessionDir().empty()) {
    path = agent::NewSessionPath(next->SessionDir(), next->Label());
  }
  if (auto bound = bindConversation(*old, *next, std::move(history), path); !bound) {
    next->Close();
    return base::Fail(base::Wrap("switch model", bound.error()));
  }
  next->EnableInteractiveApproval();
  installLocked(next, std::string(ref))->Close();
  return {};
}

base::Status Server::switchEffort(const base::Context& ctx, std::string_view level) {
  if (ctl()->Running()) {
    return base::Fail(base::NewError("cannot change effort while a turn is running"));
  }
  auto cfg = config::Load();
  if (!cfg) return base::Fail(base::Wrap("load config", cfg.error()));
  // The executor's model comes from the reference the controller was built with: its
  // label names the planner too when one is configured, and would not resolve.
  std::string ref = modelRef();
  if (ref.empty()) ref = cfg->DefaultModel;
  auto entry = cfg->ResolveModel(ref);
  if (!entry) {
    return base::Fail(
        base::NewError(fmt::format("cannot resolve current provider {}", base::GoQuote(ref))));
  }
  if (!config::EffortCapabilityForEntry(&*entry).Configurable) {
    return base::Fail(config::effortNotConfigurableError(&*entry));
  }
  auto normalized = config::NormalizeEffort(&*entry, level);
  if (!normalized) return base::Fail(normalized.error());
  std::string path = config::UserConfigPath();
  if (path.empty()) return base::Fail(base::NewError("no config file found"));
  config::Config edit = config::LoadForEdit(path);
  if (auto st = applyEffortEdit(edit, *entry, *normalized); !st) return st;
  if (auto st = config::SaveTo(edit, path); !st) return base::Fail(base::Wrap("save config", st.error()));
  return switchModel(ctx, entry->Name + "/" + entry->Model);
}

}  // namespace tarnwick::serve
