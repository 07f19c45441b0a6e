// Remembered permission rules: an "always allow" answer saved into the allow list of the
// project's configuration file, unless a listed rule already covers it, with the rules the
// new one makes redundant dropped in the same write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control/controller.h"

namespace tarnwick::boot {

/// The file that receives remembered rules: <root>/tarnwick.toml for a non-blank root
/// (existing or not); else the file a save of the working directory would go to; else
/// "tarnwick.toml" in the working directory.
std::string rememberPermissionConfigPath(std::string_view root);

/// The first listed rule that covers rule, trimmed; empty when none does.
std::string coveredPermissionRule(const std::vector<std::string>& rules, std::string_view rule);

/// rules without blank entries and without the entries that rule covers, order kept.
std::vector<std::string> pruneCoveredPermissionRules(const std::vector<std::string>& rules,
                                                     std::string_view rule);

/// Saves rule into the allow list of rememberPermissionConfigPath(root), reloading the file
/// first. A file that exists but does not decode is never overwritten: the save's refusal
/// comes back in Err.
control::RememberResult rememberPermissionRule(std::string_view root, std::string_view rule);

/// rememberPermissionRule, marking a rule saved into the file of a project that is not
/// trusted (yet): the trust gate holds that file's allow list back until it is, so the
/// user is told when the rule takes effect. Checked at each save, so a project trusted
/// during the session counts as trusted.
control::RememberResult rememberPermissionRuleForProject(std::string_view root,
                                                         std::string_view rule);

}  // namespace tarnwick::boot
