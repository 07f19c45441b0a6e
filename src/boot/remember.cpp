/*
 * Saves an "always allow" permission rule into a configuration file. rememberPermissionRule picks
 * the target file and reloads it for editing. It returns early when a listed rule already covers
 * the new one; otherwise it drops the rules the new one covers, adds it and saves. Failures are
 * logged and returned in Err with Saved left false. rememberPermissionRuleForProject adds whether
 * the saved rule must wait for the project to be trusted.
 */
#include "boot/remember.h"

#include "base/log.h"
#include "base/text.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/save.h"
#include "config/setters.h"
#include "config/trust.h"
#include "fileutil/path.h"
#include "permission/policy.h"

namespace tarnwick::boot {

std::string rememberPermissionConfigPath(std::string_view root) {
  if (!base::TrimSpace(root).empty()) return fileutil::JoinPath(root, "tarnwick.toml");
  // "." means the working directory; an empty answer falls back to the bare file name, which is
  // relative to it.
  std::string path = config::SourcePathForRoot(".");
  return path.empty() ? "tarnwick.toml" : path;
}

std::string coveredPermissionRule(const std::vector<std::string>& rules, std::string_view rule) {
  for (const std::string& existing : rules) {
    if (permission::RuleCoversString(existing, rule)) {
      // The covering rule is returned trimmed, for the caller to show.
      return std::string(base::TrimSpace(existing));
    }
  }
  return "";
}

std::vector<std::string> pruneCoveredPermissionRules(const std::vector<std::string>& rules,
                                                     std::string_view rule) {
  std::vector<std::string> kept;
  for (const std::string& existing : rules) {
    // Blank entries are dropped here, so the saved list never keeps them.
    if (base::TrimSpace(existing).empty()) continue;
    // The direction is the reverse of coveredPermissionRule: here the new rule covers the existing
    // one, which is then redundant.
    if (permission::RuleCoversString(rule, existing)) continue;
    kept.push_back(existing);
  }
  return kept;
}

control::RememberResult rememberPermissionRule(std::string_view root, std::string_view rule) {
  control::RememberResult r;
  r.Path = rememberPermissionConfigPath(root);
  config::Config cfg = config::LoadForEdit(r.Path);
  r.Rule = std::string(base::TrimSpace(rule));
  r.CoveredBy = coveredPermissionRule(cfg.Permissions.Allow, r.Rule);
  // When an existing rule covers it, nothing is written: Saved stays false and CoveredBy gives the
  // reason.
  if (!r.CoveredBy.empty()) return r;
  // Pruning happens before the add, so the file is written once, holding the new rule without the
  // ones it covers.
  cfg.Permissions.Allow = pruneCoveredPermissionRules(cfg.Permissions.Allow, r.Rule);
  if (auto st = config::AddPermissionRule(cfg, "allow", rule); !st) {
    base::log::Warn("persist permission rule",
                    {{"rule", std::string(rule)}, base::log::Err(st.error())});
    r.Err = st.error();
    return r;
  }
  // Only after a successful save is the rule reported as saved.
  if (auto st = config::SaveTo(cfg, r.Path); !st) {
    base::log::Warn("save config after permission rule", {base::log::Err(st.error())});
    r.Err = st.error();
    return r;
  }
  r.Saved = true;
  return r;
}

control::RememberResult rememberPermissionRuleForProject(std::string_view root,
                                                         std::string_view rule) {
  control::RememberResult r = rememberPermissionRule(root, rule);
  // Without a root the rule may land in the user's own file, which no trust gate holds.
  r.AwaitsTrust = r.Saved && !base::TrimSpace(root).empty() && !config::IsTrusted(root);
  return r;
}

}  // namespace tarnwick::boot
