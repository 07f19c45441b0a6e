// /skills and /skill on the chat screen: list, show, create, the searched folders, and
// switching skills on and off. A switch is written to the user's config.toml once, with
// every change applied to one loaded copy, and takes effect through the background
// rebuild of the controller on the same model, conversation, session file and approval
// mode.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/chat/args.h"
#include "cli/chat/dialog_row.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/view_helpers.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/save.h"
#include "config/setters.h"
#include "control/controller.h"
#include "i18n/format.h"
#include "style/width.h"

namespace tarnwick::cli {

namespace {

constexpr std::string_view kNoSkillsFound =
    "no skills found. Add SKILL.md / <name>.md under .tarnwick/skills (project) or ~/.tarnwick/skills "
    "(global); .agents/.agent/.claude skills dirs also work. Invoke with /<name> or run_skill.";

// The current working directory, or "." when it cannot be read. It serves as the project root of
// the skill store.
std::string workingDir() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return ec ? std::string(".") : cwd;
}

// Joins with line feeds, then drops trailing line feeds, so a last empty line leaves no break at
// the end.
std::string joinSkillLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

// Zero or negative widths fall back to 80 columns.
int listingWidth(int w) { return w <= 0 ? 80 : w; }

using controllerBuild = decltype(chatTUI::buildController);

// The rebuild of a skill refresh: the carried conversation gets the new controller's system
// prompt, whose skills index follows the changed skill set (a model switch carries the old
// prompt as it is).
controllerBuild withFreshSystemPrompt(controllerBuild inner) {
  return [inner = std::move(inner)](const std::string& ref, const std::vector<provider::Message>& conversation,
                                    const std::string& sessionPath, const std::string& approvalMode)
             -> std::expected<std::shared_ptr<control::Controller>, base::Error> {
    auto built = inner(ref, conversation, sessionPath, approvalMode);
    // A failed build is passed on untouched.
    if (!built) return built;
    const std::shared_ptr<control::Controller>& c = *built;
    std::vector<provider::Message> history = c->History();
    // The history stays as built when it does not start with a system message, or when the new
    // controller has no system prompt.
    if (history.empty() || history.front().Role != provider::kRoleSystem || c->SystemPrompt().empty()) return built;
    history.front().Content = c->SystemPrompt();
    // The edited history is resumed under the controller's own session path. If resuming fails,
    // the new controller is closed and the caller receives the error instead of it.
    if (auto st = c->Resume(std::make_shared<agent::Session>(std::move(history)), c->SessionPath()); !st) {
      c->Close();
      return std::unexpected(st.error());
    }
    return built;
  };
}

}  // namespace

void chatTUI::runSkillSubcommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  // The subcommand is lowercased, while the argument keeps its case for skill names and paths.
  const std::string sub = words.size() > 1 ? base::ToLower(words[1]) : std::string();
  const std::string arg = words.size() > 2 ? words[2] : std::string();
  if (sub.empty() || sub == "manage" || sub == "picker") {
    openSkillPicker();
  } else if (sub == "list" || sub == "ls") {
    skillList();
  } else if (sub == "show" || sub == "cat") {
    arg.empty() ? notice("usage: /skills show <name>") : skillShow(arg);
  } else if (sub == "new" || sub == "init") {
    // "--global" is looked for only from the fourth word on, after the name. std::min keeps the
    // start inside words when fewer are given, for example "/skills new foo --global" finds it at
    // words[3].
    const bool global = std::find(words.begin() + std::min<size_t>(3, words.size()), words.end(), "--global") != words.end();
    arg.empty() ? notice("usage: /skills new <name> [--global]") : skillNew(arg, global);
  } else if (sub == "paths") {
    skillPaths();
  } else if (sub == "enable" || sub == "disable") {
    if (arg.empty()) {
      notice("usage: /skills " + sub + " <name>");
    } else {
      // A single switch goes through the same batch path as several, as a one-entry map.
      skillSaveEnabledChanges({{arg, sub == "enable"}});
    }
  } else {
    // The hint is added only when RunSkill, given "/" plus the unknown word, returns a true second
    // member, which happens only with a controller.
    const std::string hint = ctrl && ctrl->RunSkill("/" + words[1]).second ? " (to run it, type /" + words[1] + ")" : "";
    notice("unknown /skills subcommand " + words[1] + hint +
           " — try: /skills, /skills manage, /skills show <name>, /skills enable <name>, /skills disable <name>, "
           "/skills new <name>, /skills paths");
  }
}

// With a controller, AllSkills is used, whose entries the listing and show mark as disabled or
// not. Without one, the skills member is used.
std::vector<skill::Skill> chatTUI::fullSkillList() const { return ctrl ? ctrl->AllSkills() : skills; }

std::set<std::string> chatTUI::disabledSkillNames() const {
  std::set<std::string> out;
  if (!ctrl) return out;
  for (const skill::Skill& s : ctrl->DisabledSkills()) out.insert(s.Name);
  return out;
}

// A new store is built on each call. MaxDepth stays 3 when the config does not load; otherwise the
// custom and excluded paths and the normalized depth come from it. Anything the store writes to
// Stderr is dropped.
std::shared_ptr<skill::Store> chatTUI::skillStore() {
  skill::StoreOptions o;
  o.HomeDir = config::HomeDir();
  o.ProjectRoot = workingDir();
  o.MaxDepth = 3;
  if (auto cfg = config::Load()) {
    o.CustomPaths = cfg->SkillCustomPaths();
    o.ExcludedPaths = cfg->SkillExcludedPaths();
    o.MaxDepth = skill::normalizeMaxDepth(static_cast<int>(cfg->SkillMaxDepth()));
  }
  o.Stderr = [](std::string_view) {};
  return skill::New(std::move(o));
}

void chatTUI::skillList() {
  const std::vector<skill::Skill> all = fullSkillList();
  if (all.empty()) {
    notice(kNoSkillsFound);
    return;
  }
  commitLine(renderSkillList(transcriptWidth(), sortedSkills(all), disabledSkillNames()));
}

void chatTUI::skillShow(const std::string& name) {
  for (const skill::Skill& s : fullSkillList()) {
    if (s.Name != name) continue;
    commitLine(renderSkillShow(transcriptWidth(), ctrl && !ctrl->SkillEnabled(s.Name), s));
    return;
  }
  notice("unknown skill: " + name);
}

void chatTUI::skillNew(const std::string& name, bool global) {
  auto store = skillStore();
  // Falls back to global scope when the store has no project scope, even without --global.
  const bool useGlobal = global || !store->HasProjectScope();
  auto path = store->Create(name, useGlobal ? skill::kScopeGlobal : skill::kScopeProject);
  if (!path) {
    notice("skill new: " + path.error().message());
    return;
  }
  notice(i18n::Format("created skill %q at %s — edit it, then /new (or restart) to pick it up", name, *path));
}

void chatTUI::skillPaths() { commitLine(renderSkillPaths(transcriptWidth(), skillStore()->Roots())); }

void chatTUI::skillSaveEnabledChanges(const std::map<std::string, bool>& changes) {
  if (changes.empty()) return;
  if (!buildController || !ctrl) {
    notice("skill toggle unavailable in this session");
    return;
  }
  // A turn in progress blocks the change, whether the screen's state or the controller reports it.
  if (state == 1 || ctrl->Running()) {
    notice("cannot change skills while a turn is running");
    return;
  }
  // Maps each known skill's SkillNameKey to its real name. A typed name is matched by its key, and
  // the config is then written with the skill's own name.
  std::map<std::string, std::string> byKey;
  for (const skill::Skill& s : fullSkillList()) byKey.emplace(config::SkillNameKey(s.Name), s.Name);
  const std::string path = config::UserConfigPath();
  config::Config cfg = config::LoadForEdit(path);
  for (const auto& [name, on] : changes) {
    const std::string verb = on ? "enable" : "disable";
    const auto it = byKey.find(config::SkillNameKey(name));
    // The first unknown name, or a skill whose key is empty, ends the whole batch before the save,
    // so the config file is left unchanged. A failing SetSkillEnabled does the same.
    if (it == byKey.end() || it->first.empty()) {
      notice("skill " + verb + ": unknown skill: " + name);
      return;
    }
    if (auto st = config::SetSkillEnabled(cfg, it->second, on); !st) {
      notice("skill " + verb + ": " + st.error().message());
      return;
    }
  }
  // All changes go into the file in one write. The refresh is scheduled only after that write
  // succeeds.
  if (auto st = config::SaveTo(cfg, path); !st) {
    notice("skill toggle: " + st.error().message());
    return;
  }
  std::string text;
  // One change names its skill and direction, for example "disabled skill foo — refreshing
  // session"; several give only a count.
  if (changes.size() == 1) {
    const auto& [name, on] = *changes.begin();
    text = std::string(on ? "enabled skill " : "disabled skill ") + name + " — refreshing session";
  } else {
    text = i18n::Format("updated %d skills — refreshing session", static_cast<int>(changes.size()));
  }
  scheduleSkillSessionRefresh("skill toggle", text);
}

bool chatTUI::scheduleSkillSessionRefresh(std::string_view reason, std::string_view noticeText) {
  if (!buildController) {
    notice("skill refresh unavailable in this session");
    return false;
  }
  // Without a controller there is no conversation to carry, so nothing is scheduled and no notice
  // is shown.
  if (!ctrl) return false;
  if (state == 1 || ctrl->Running()) {
    notice("cannot refresh skills while a turn is running");
    return false;
  }
  // The history and session path are taken before the snapshot. A failed snapshot is only logged,
  // and the refresh still goes ahead.
  std::vector<provider::Message> conversation = ctrl->History();
  std::string sessionPath = ctrl->SessionPath();
  if (auto st = ctrl->Snapshot(); !st) {
    base::log::Warn(std::string(reason) + ": snapshot failed", {base::log::Err(st.error())});
  }
  if (!noticeText.empty()) notice(noticeText);
  // The model stays; scheduleModelSwitch carries the approval mode in use now and takes
  // the rebuild function it finds, here the one that renews the system prompt.
  const controllerBuild plain = buildController;
  buildController = withFreshSystemPrompt(plain);
  scheduleModelSwitch(modelRef, std::move(conversation), std::move(sessionPath));
  // The plain build function is restored right away, so later model switches keep the carried
  // prompt unchanged.
  buildController = plain;
  return true;
}

// ---- listings ----

std::string chatTUI::renderSkillList(int w, const std::vector<skill::Skill>& list, const std::set<std::string>& disabled) {
  w = listingWidth(w);
  std::vector<std::string> lines{viewHeader("skills (%d)", static_cast<int>(list.size()))};
  for (const skill::Skill& s : list) {
    const std::string label = "/" + s.Name;
    const std::string tag = viewMeta("(" + s.Scope + ")");
    std::string suffix;
    if (s.RunAs == skill::kRunAsSubagent) suffix += "  " + viewStatus("subagent");
    if (disabled.contains(s.Name)) suffix += "  " + viewMeta("disabled");
    // The description gets what is left after the 18-wide label column, the tag, the suffix, and 5
    // columns of indent and spaces. For example, w=80, a short label, "(project)" (9) and no
    // suffix leave 80−18−9−0−5=48 columns, never fewer than 1.
    const int cut = w - std::max(18, style::Width(label)) - style::Width(tag) - style::Width(suffix) - 5;
    lines.push_back("  " + padRunes(label, 18) + " " + tag + "  " +
                    viewCompactText(s.Description, std::max(1, cut)) + suffix);
  }
  lines.push_back(viewHint(
      compactEnd("invoke: /<name> [args] · manage: /skills manage · author: /skills new <name>", std::max(1, w - 2))));
  return joinSkillLines(lines);
}

std::string chatTUI::renderSkillShow(int w, bool disabled, const skill::Skill& s) {
  w = listingWidth(w);
  // The name is cut to w−7 columns, the width of "skill: ".
  std::vector<std::string> lines{viewHeader("skill: %s", compactEnd(s.Name, std::max(1, w - 7)))};
  lines.push_back("  " + viewMeta(s.Scope) + (s.RunAs == skill::kRunAsSubagent ? "  " + viewStatus("subagent") : ""));
  if (disabled) lines.push_back("  " + viewMeta("disabled"));
  if (!base::TrimSpace(s.Description).empty()) {
    lines.push_back("  " + viewCompactText(s.Description, std::max(1, w - 2)));
  }
  if (!base::TrimSpace(s.Path).empty()) lines.push_back("  " + viewMeta(viewCompactPath(s.Path, std::max(1, w - 2))));
  std::string out = joinSkillLines(lines);
  // The body preview is limited to 80, and the count of lines left out is shown as a trailing
  // "more" row.
  const auto [preview, more] = viewBodyPreview(s.Body, 80);
  if (!base::TrimSpace(preview).empty()) out += "\n\n" + viewProtectLines(preview, w);
  if (more > 0) out += (out.empty() ? "" : "\n") + viewMore(more, "lines");
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string chatTUI::renderSkillPaths(int w, const std::vector<skill::Root>& roots) {
  w = listingWidth(w);
  std::vector<std::string> lines{viewHeader("skill paths")};
  for (const skill::Root& r : roots) {
    const std::string status = padRunes(r.Status, 13);
    // Priority is shown 1-based in a two-wide field, and only the OK status gets status styling.
    // The path gets w−29 columns: indent, number and dot, the 8-wide scope, the 13-wide status and
    // the spaces between them.
    lines.push_back(fmt::format("  {:2d}. {} {} {}", r.Priority + 1, viewMeta(padRunes(r.Scope, 8)),
                                r.Status == skill::kPathOK ? viewStatus(status) : viewMeta(status),
                                viewCompactPath(r.Dir, std::max(1, w - 29))));
  }
  lines.push_back(viewHint(compactEnd(
      "priority: project > custom > global > builtin · configure [skills] paths in tarnwick.toml", std::max(1, w - 2))));
  return joinSkillLines(lines);
}

}  // namespace tarnwick::cli
