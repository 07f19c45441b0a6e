// What the front ends share about slash commands besides running them: the completion
// items for the argument being typed, the listing texts of the management commands, and
// the argument parser of "/rewind".
//
// Everything here is a function of its arguments, apart from the configuration that the
// "/effort" items read, and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "checkpoint/checkpoint.h"
#include "config/config.h"
#include "skill/skill.h"

namespace tarnwick::hook {
struct ResolvedHook;
}
namespace tarnwick::instruction {
struct Set;
}
namespace tarnwick::plugin {
class Host;
}

namespace tarnwick::control {

/// One completion item: Insert replaces the argument being typed.
struct SlashItem {
  std::string Label;
  std::string Insert;
  std::string Hint;
  bool Descend = false;  // choosing it leads to a further argument
  bool operator==(const SlashItem&) const = default;
};

/// The live lists a front end fills for SlashArgItems.
struct SlashArgData {
  std::vector<skill::Skill> Skills;          // enabled
  std::vector<skill::Skill> DisabledSkills;  // disabled
  std::vector<std::string> ConnectedMCP;
  std::vector<std::string> ConfiguredMCP;
  std::vector<std::string> DisconnectedMCP;
  std::vector<std::string> Models;  // references offered for /model
  std::string CurrentModel;
  std::vector<std::string> Providers;
  std::string CurrentProvider;
};

/// The items as a JSON array of {"label","insert","hint","descend"} objects, in order,
/// with Go's HTML-safe escaping.
std::string SlashItemsJSON(const std::vector<SlashItem>& items);

/// The items for the argument being typed at the end of line, and the byte position where
/// that argument begins. A line without a blank or tab (the command word itself) gives no
/// items and position 0.
std::pair<std::vector<SlashItem>, size_t> SlashArgItems(std::string_view line,
                                                        const SlashArgData& data);

/// The items whose label starts with partial (ignoring letter case) and whose insertion
/// would change the line, in their order.
std::vector<SlashItem> filterSlash(std::vector<SlashItem> items, std::string_view line,
                                   size_t start, std::string_view partial);

/// The layered configuration as the listings receive it: loaded, or why it was not.
using LoadedConfig = std::expected<config::Config, base::Error>;

/// "models (active: <label>)", one "  provider/model" line per chat model of each provider
/// whose key variable is set, and the switching hint.
std::string modelListText(const LoadedConfig& cfg, std::string_view label);
/// The providers whose key variable is set, with their model counts; the one named by the
/// first word of label is marked active.
std::string providerListText(const LoadedConfig& cfg, std::string_view label);
/// How to switch to the provider name (nothing is switched).
std::string providerSwitchText(const LoadedConfig& cfg, std::string_view name);
/// The instruction documents of the memory set (may be absent).
std::string memoryListText(const instruction::Set* mem);
/// The enabled skills, sub-agent skills marked with " 🧬".
std::string skillListText(const std::vector<skill::Skill>& skills);
/// The active hooks in the runner's order.
std::string hookListText(const std::vector<hook::ResolvedHook>& hooks,
                         const std::vector<std::string>& warnings = {});
/// The connected servers and the start-up failures of the host (may be absent).
std::string mcpListText(const plugin::Host* host);

/// The rewind scopes: code, conversation, both.
enum class RewindScope : int { kCode = 0, kConversation = 1, kBoth = 2 };

struct RewindTarget {
  int64_t Turn = 0;
  RewindScope Scope = RewindScope::kBoth;
  bool operator==(const RewindTarget&) const = default;
};

/// Parses the argument of "/rewind" into a stored checkpoint turn and a scope. Turns are
/// typed as the user sees them, counted from 1 as "/branch" counts them, so N names the
/// stored turn N - 1 and N below 1 is refused; no words give the last checkpoint's stored
/// turn as it is. An optional scope word ("code", "conversation" or "both", any letter
/// case) follows the turn; the default is both.
std::expected<RewindTarget, base::Error> parseRewind(std::string_view args,
                                                     const std::vector<checkpoint::Meta>& cps);

}  // namespace tarnwick::control
