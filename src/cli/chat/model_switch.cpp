// /model, /provider and /effort on the chat screen, and the background rebuild that
// swaps in a controller built for another model or setting.
//
// The rebuild runs off the update loop with copies of what it needs: the rebuild
// function, the reference, the conversation, the session path, the controller being
// replaced and the approval mode in use when the switch was asked for, so a mode the user
// changed since the launch (Ctrl+Y) survives the rebuild. Its result comes back as a
// modelSwitchMsg, handled on the update loop.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/chat/args.h"
#include "cli/chat/dialog_row.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/view_helpers.h"
#include "config/effort.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/save.h"
#include "config/setters.h"
#include "control/controller.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"
#include "style/width.h"

namespace tarnwick::cli {

namespace {

// The models a provider offers: its chat models, else every model it lists.
std::vector<std::string> providerModels(const config::ProviderEntry& p) {
  // ChatModelList is read once. When it is empty, ModelList is used instead, so a provider with no
  // chat models still shows what it lists. The result is empty only when both lists are.
  std::vector<std::string> models = p.ChatModelList();
  return models.empty() ? p.ModelList() : models;
}

// The text before the first slash, so "p/m1" gives "p". A reference with no slash gives an empty
// string, which callers treat as no current provider.
std::string currentProviderOf(std::string_view ref) {
  const size_t slash = ref.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(ref.substr(0, slash));
}

// Joins with '|' and adds a bar only once out is non-empty, so {"low","high"} gives "low|high" and
// an empty list gives "".
std::string joinLevels(const std::vector<std::string>& levels) {
  std::string out;
  for (const std::string& l : levels) out += (out.empty() ? "" : "|") + l;
  return out;
}

// Trailing newlines are stripped after joining, so a last element ending in "\n" leaves no blank
// row at the bottom of the committed block.
std::string joinTrimmedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace

// References are built as provider/model for the chat models of configured providers, in
// configuration order. Unlike providerModels, this does not fall back to ModelList. A failed load
// gives an empty list instead of an error; showModels reports that error itself.
std::vector<std::string> chatTUI::modelRefs() {
  std::vector<std::string> refs;
  auto cfg = config::Load();
  if (!cfg) return refs;
  for (const config::ProviderEntry& p : cfg->Providers) {
    if (!p.Configured()) continue;
    for (const std::string& id : p.ChatModelList()) refs.push_back(p.Name + "/" + id);
  }
  return refs;
}

// Configured providers only, in configuration order; empty when the configuration fails to load.
std::vector<std::string> chatTUI::providerNames() {
  std::vector<std::string> names;
  auto cfg = config::Load();
  if (!cfg) return names;
  for (const config::ProviderEntry& p : cfg->Providers) {
    if (p.Configured()) names.push_back(p.Name);
  }
  return names;
}

// A width of zero or less falls back to 80 columns. Only an exact string match with current gets
// the active marker.
std::string chatTUI::renderModels(int w, const std::vector<std::string>& refs, std::string_view current) {
  if (w <= 0) w = 80;
  std::vector<std::string> lines{viewHeader(std::string(i18n::Active().ModelListHeader))};
  for (const std::string& ref : refs) {
    const std::string marker = ref == current ? "  " + viewStatus("active") : std::string();
    // Each reference is compacted to the room the two-column indent and the marker leave, at least
    // 1. For example, w=80 with a marker 10 columns wide leaves 68 columns.
    lines.push_back("  " + viewCompactText(ref, std::max(1, w - style::Width(marker) - 2)) + marker);
  }
  lines.push_back(viewHint(compactEnd("switch with /model <provider/model>", std::max(1, w - 2))));
  return joinTrimmedLines(lines);
}

// The configuration is loaded here only to report a failure. modelRefs loads it again to build the
// list.
void chatTUI::showModels() {
  if (auto cfg = config::Load(); !cfg) {
    notice("model: " + cfg.error().message());
    return;
  }
  commitLine(renderModels(transcriptWidth(), modelRefs(), modelRef));
}

// Writes ref as the default model into the user configuration file only, which is loaded for
// editing. An empty path skips this silently. Failure and success each end in a notice, and
// neither stops the caller.
void chatTUI::persistModel(const std::string& ref) {
  const std::string path = config::UserConfigPath();
  if (path.empty()) return;
  config::Config cfg = config::LoadForEdit(path);
  if (auto st = config::SetDefaultModel(cfg, ref); !st) {
    notice(i18n::Format("model: persist refused: %v (ref=%s)", st.error().message(), ref));
    return;
  }
  if (auto st = config::SaveTo(cfg, path); !st) {
    notice(i18n::Format("model: persist save failed: %v (ref=%s, path=%s)", st.error().message(), ref, path));
    return;
  }
  notice(i18n::Format("model: persisted (ref=%s, path=%s)", ref, path));
}

// Nothing runs here: modelSwitchPending is set and the command is stored in pendingModelSwitch.
// The lambda captures by value the builder, ref, conversation, session path, the old controller
// and its approval mode at scheduling time. The mode is empty when there is no controller.
void chatTUI::scheduleModelSwitch(const std::string& ref, std::vector<provider::Message> conversation,
                                  std::string sessionPath) {
  modelSwitchPending = true;
  pendingModelSwitch = [build = buildController, ref, conversation = std::move(conversation),
                        sessionPath = std::move(sessionPath), old = ctrl,
                        mode = ctrl ? ctrl->ToolApprovalMode() : std::string()](const base::Context&) -> tui::Msg {
    modelSwitchMsg out;
    // The ref is set first so that a failed build still reports which reference it was for.
    out.ref = ref;
    // One process holds one claim per conversation log: the old controller gives its claim
    // up so that the new one can take the same log, and takes it back when the rebuild fails.
    if (old && !sessionPath.empty()) old->ReleaseSessionClaim();
    auto built = build(ref, conversation, sessionPath, mode);
    if (!built) {
      // The claim is taken back under the same condition that released it. A failed reclaim is
      // only logged, and the message still carries the build error.
      if (old && !sessionPath.empty()) {
        if (auto back = old->ClaimSession(sessionPath); !back) {
          base::log::Warn("chat: reclaim log after failed switch", {base::log::Err(back.error())});
        }
      }
      out.err = built.error();
      return out;
    }
    const std::shared_ptr<control::Controller>& c = *built;
    // On success, the message carries both controllers plus the label, commands, skills and host
    // read from the new one, all read off the update loop.
    out.ctrl = c;
    out.oldCtrl = old;
    out.label = c->Label();
    out.commands = c->Commands();
    out.skills = c->Skills();
    out.host = c->Host();
    return out;
  };
}

// Handles "/model [ref]"; with no argument it lists the models. The checks run in this order: a
// builder exists, no turn is running, ref differs from modelRef. Only then does it persist and
// schedule. The ref is not validated here; SetDefaultModel or the builder report a bad one.
void chatTUI::runModelSubcommand(std::string_view line) {
  const auto& msg = i18n::Active();
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2) {
    showModels();
    return;
  }
  const std::string ref = words[1];
  if (!buildController) {
    notice(msg.ModelSwitchUnavailable);
    return;
  }
  if (ctrl && ctrl->Running()) {
    notice(msg.ModelSwitchBusy);
    return;
  }
  if (ref == modelRef) {
    notice(i18n::Format(msg.ModelAlreadyOnFmt, ref));
    return;
  }
  // Persisting comes first, and its failure is only a notice, so the switch is scheduled even when
  // the default could not be saved.
  persistModel(ref);
  std::vector<provider::Message> conversation;
  std::string sessionPath;
  if (ctrl) {
    conversation = ctrl->History();
    sessionPath = ctrl->SessionPath();
    // A snapshot failure is reported but does not stop the switch.
    if (auto st = ctrl->Snapshot(); !st) notice("model: snapshot failed: " + st.error().message());
  }
  notice(i18n::Format(msg.ModelSwitchingFmt, ref));
  scheduleModelSwitch(ref, std::move(conversation), std::move(sessionPath));
}

// Words after the first argument are ignored.
void chatTUI::runProviderCommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() >= 2) {
    switchToProvider(words[1]);
  } else {
    showProviders();
  }
}

// Each configured provider gets one row: the name padded to 16, then its single model id or a
// count, padded to 20, then the dimmed kind. The active marker goes to the provider named before
// the slash in modelRef; a modelRef with no slash marks none.
void chatTUI::showProviders() {
  auto cfg = config::Load();
  if (!cfg) {
    notice("provider: " + cfg.error().message());
    return;
  }
  const std::string current = currentProviderOf(modelRef);
  std::vector<std::string> lines{viewHeader(std::string(i18n::Active().ProviderListHeader))};
  for (const config::ProviderEntry& p : cfg->Providers) {
    if (!p.Configured()) continue;
    const std::vector<std::string> models = providerModels(p);
    // A provider with no models shows "0 models".
    const std::string column = models.size() == 1 ? models[0] : i18n::Format("%d models", static_cast<int>(models.size()));
    const std::string marker = !current.empty() && p.Name == current ? "  " + viewStatus("active") : std::string();
    lines.push_back("  " + padRunes(p.Name, 16) + "  " + padRunes(column, 20) + "  " +
                    dim(p.Kind) + marker);
  }
  lines.push_back(viewHint(compactEnd("switch with /provider <name>", std::max(transcriptWidth(), 1))));
  commitLine(joinTrimmedLines(lines));
}

// Matches only a configured provider with exactly this name. The single-model case is tested
// before the already-on case, so a one-model provider always goes through runModelSubcommand,
// which catches an identical ref. With several models nothing switches: they are listed for a
// /model command instead.
void chatTUI::switchToProvider(const std::string& name) {
  const auto& msg = i18n::Active();
  auto cfg = config::Load();
  if (!cfg) {
    notice("provider: " + cfg.error().message());
    return;
  }
  const config::ProviderEntry* found = nullptr;
  for (const config::ProviderEntry& p : cfg->Providers) {
    if (p.Name == name && p.Configured()) {
      found = &p;
      break;
    }
  }
  if (!found) {
    notice(i18n::Format(msg.ProviderUnknownFmt, name));
    return;
  }
  const std::vector<std::string> models = providerModels(*found);
  if (models.empty()) {
    notice(i18n::Format(msg.ProviderNoModelsFmt, name));
    return;
  }
  if (models.size() == 1) {
    runModelSubcommand("/model " + name + "/" + models[0]);
    return;
  }
  if (currentProviderOf(modelRef) == name) {
    notice(i18n::Format(msg.ProviderAlreadyOnFmt, name));
    return;
  }
  std::vector<std::string> lines{viewHeader(std::string(msg.ProviderPickLabel), name)};
  for (const std::string& id : models) lines.push_back("  " + id);
  lines.push_back(viewHint(compactEnd(i18n::Format("switch with /model %s/<model>", name), std::max(transcriptWidth(), 1))));
  commitLine(joinTrimmedLines(lines));
}

// Resolves modelRef, trimmed, or the configuration's default model when modelRef is blank. The
// given ref is returned when it has a slash and is not just the provider name. Otherwise the ref
// is rebuilt from the entry, so "p" resolving to entry p with Model "m1" gives "p/m1".
std::expected<std::pair<config::ProviderEntry, std::string>, base::Error> chatTUI::currentConfigProvider() const {
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(cfg.error());
  std::string ref(base::TrimSpace(modelRef));
  if (ref.empty()) ref = cfg->DefaultModel;
  std::optional<config::ProviderEntry> entry = cfg->ResolveModel(ref);
  if (!entry) return std::unexpected(base::NewError(i18n::Format("unknown model %q", ref)));
  if (ref != entry->Name && ref.find('/') != std::string::npos) return std::pair{*entry, ref};
  return std::pair{*entry, entry->Name + "/" + entry->Model};
}

// With no level, this reports the current, default and allowed levels. With one level, it
// validates it, writes it to the user configuration, and rebuilds the controller on the same ref
// so the setting takes effect. Any refusal returns nullptr; success returns the scheduled switch.
tui::Cmd chatTUI::runEffortCommand(std::string_view line) {
  auto current = currentConfigProvider();
  if (!current) {
    notice("effort: " + current.error().message());
    return nullptr;
  }
  const auto& [entry, ref] = *current;
  const config::EffortCapability capability = config::EffortCapabilityForEntry(&entry);
  if (!capability.Configurable) {
    notice(i18n::Format("effort is not configurable for %s", entry.Name));
    return nullptr;
  }
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2) {
    notice(i18n::Format("effort for %s: %s (default: %s; options: %s)", entry.Name, config::EffortDisplay(&entry),
                        capability.DefaultLevel, joinLevels(capability.Levels)));
    return nullptr;
  }
  if (words.size() > 2) {
    notice("usage: /effort " + joinLevels(capability.Levels));
    return nullptr;
  }
  // The normalized level may be empty, which is shown as "auto".
  auto level = config::NormalizeEffort(&entry, words[1]);
  if (!level) {
    notice(level.error().message());
    return nullptr;
  }
  if (!buildController) {
    notice("model switching is unavailable in this session");
    return nullptr;
  }
  if (ctrl && ctrl->Running()) {
    notice("finish or cancel the current turn before changing effort");
    return nullptr;
  }
  const std::string path = config::UserConfigPath();
  if (path.empty()) {
    notice("effort: cannot resolve user config directory");
    return nullptr;
  }
  config::Config user = config::LoadForEdit(path);
  // Reports the error and yields nullptr, so each failed step below returns at once.
  auto fail = [&](const base::Error& e) {
    notice("effort: " + e.message());
    return nullptr;
  };
  // The entry is copied into the user file when that file has no provider of this name, before any
  // of its settings are changed.
  if (!user.Provider(entry.Name)) {
    if (auto st = config::UpsertProvider(user, entry); !st) return fail(st.error());
  }
  // An anthropic entry with no thinking setting also gets thinking "adaptive" for a non-empty
  // level. An empty level leaves thinking untouched.
  if (entry.Kind == "anthropic" && !level->empty() && entry.Thinking.empty()) {
    if (auto st = config::SetProviderThinking(user, entry.Name, "adaptive"); !st) return fail(st.error());
  }
  if (auto st = config::SetProviderEffort(user, entry.Name, *level); !st) return fail(st.error());
  // All edits are written in one save, only after every setter has succeeded.
  if (auto st = config::SaveTo(user, path); !st) return fail(st.error());

  const std::string shown = level->empty() ? "auto" : *level;
  notice(i18n::Format("setting effort for %s to %s…", entry.Name, shown));
  std::vector<provider::Message> conversation;
  std::string sessionPath;
  if (ctrl) {
    conversation = ctrl->History();
    sessionPath = ctrl->SessionPath();
    if (auto st = ctrl->Snapshot(); !st) notice("effort: snapshot: " + st.error().message());
  }
  // The same ref is reused, so the ref==modelRef refusal in runModelSubcommand never applies here.
  scheduleModelSwitch(ref, std::move(conversation), std::move(sessionPath));
  // This notice is posted before the rebuild has run.
  notice(i18n::Format("effort for %s set to %s", entry.Name, shown));
  return pendingModelSwitch;
}

// effortLevel is cleared first, so it stays empty when the provider can't be resolved or its
// effort isn't configurable.
void chatTUI::refreshEffortStatus() {
  effortLevel.clear();
  auto current = currentConfigProvider();
  if (!current) return;
  const config::ProviderEntry& entry = current->first;
  if (config::EffortCapabilityForEntry(&entry).Configurable) effortLevel = config::EffortDisplay(&entry);
}

}  // namespace tarnwick::cli
