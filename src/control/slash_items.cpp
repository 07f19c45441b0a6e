/*
 * Builds the argument completions for slash commands, the plain-text listings of the management
 * commands, and the parsed target of "/rewind". SlashArgItems splits the typed line at its last
 * blank or tab. It hands the command word, the earlier words and the partial argument to
 * candidates, which dispatches to one builder per command, and filterSlash then keeps the items
 * that match the partial. The listing functions read a loaded configuration or the lists they are
 * given, take their wording from i18n::Active(), and trim their text through finishListing.
 * parseRewind relies on a local atoi that reproduces Go's parse error texts.
 */
#include "control/slash_items.h"

#include <charconv>
#include <cstdint>
#include <set>

#include "base/env.h"
#include "base/json.h"
#include "base/text.h"
#include "config/effort.h"
#include "config/load.h"
#include "control/control_internal.h"
#include "hook/hook.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "instruction/instruction.h"
#include "plugin/host.h"

namespace tarnwick::control {

namespace {

using Items = std::vector<SlashItem>;

// Only these two characters end the command word, the same set SlashArgItems searches with
// find_last_of, so both splits agree.
bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Items whose insert is their label and that lead nowhere further.
Items plainItems(std::initializer_list<std::pair<std::string_view, std::string_view>> rows) {
  Items out;
  for (const auto& [label, hint] : rows) {
    // The label doubles as the insert and Descend stays false, so choosing the item ends
    // completion.
    out.push_back({std::string(label), std::string(label), std::string(hint), false});
  }
  return out;
}

Items themeArgItems() {
  struct Style {
    std::string_view name, shade, description;
  };
  static constexpr Style kStyles[] = {
      {"graphite", "dark", "warm clay accent"},
      {"ember", "dark", "hot orange accent"},
      {"aurora", "dark", "cool teal accent"},
      {"midnight", "dark", "quiet violet accent"},
      {"sandstone", "light", "default warm light accent"},
      {"porcelain", "light", "soft violet light accent"},
      {"linen", "light", "muted coral light accent"},
      {"glacier", "light", "cool blue accent"},
  };
  // The three mode words come first, then the named styles in table order, each hinted as shade
  // and description, e.g. "dark · warm clay accent".
  Items out = plainItems({{"auto", "mode · detect system or terminal background"},
                          {"light", "mode · force light shell"},
                          {"dark", "mode · force dark shell"}});
  for (const Style& s : kStyles) {
    std::string hint = std::string(s.shade) + " · " + std::string(s.description);
    out.push_back({std::string(s.name), std::string(s.name), hint, false});
  }
  return out;
}

// Each name with the hint given to the one equal to current.
Items currentMarkedItems(const std::vector<std::string>& names, std::string_view current) {
  const i18n::Messages& msgs = i18n::Active();
  Items out;
  for (const std::string& n : names) {
    // Only an exact, case-sensitive match with current gets the hint; every other name keeps an
    // empty hint.
    out.push_back({n, n, n == current ? std::string(msgs.ArgModelCurrent) : "", false});
  }
  return out;
}

Items effortArgItems(std::string_view currentModel) {
  const i18n::Messages& msgs = i18n::Active();
  std::optional<config::ProviderEntry> entry;
  // The configuration is read from "." only for a non-blank model; a blank model or a failed load
  // leaves entry empty, and the capability lookup then receives nullptr.
  if (!base::TrimSpace(currentModel).empty()) {
    if (auto cfg = config::LoadForRoot("."); cfg) entry = cfg->ResolveModel(currentModel);
  }
  const std::pair<std::string_view, std::string_view> hints[] = {
      {"auto", msgs.ArgEffortAuto},     {"low", msgs.ArgEffortLow},
      {"medium", msgs.ArgEffortMedium}, {"high", msgs.ArgEffortHigh},
      {"xhigh", msgs.ArgEffortXHigh},   {"max", msgs.ArgEffortMax},
  };
  Items out;
  for (const std::string& level :
       config::EffortCapabilityForEntry(entry ? &*entry : nullptr).Levels) {
    std::string hint;
    // A level missing from this table keeps an empty hint; the scan does not stop at the first
    // match.
    for (const auto& [name, text] : hints) {
      if (name == level) hint = std::string(text);
    }
    out.push_back({level, level, hint, false});
  }
  return out;
}

// Connected, then configured, then disconnected names, each once, blanks skipped.
std::vector<std::string> allMCPArgNames(const SlashArgData& data) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  // The list order sets priority: a name that is both connected and configured appears once, at
  // its connected position.
  for (const auto* list : {&data.ConnectedMCP, &data.ConfiguredMCP, &data.DisconnectedMCP}) {
    for (const std::string& n : *list) {
      // Names blank after trimming are skipped, but kept names are stored untrimmed; insert's
      // second member is false for a repeat.
      if (base::TrimSpace(n).empty() || !seen.insert(n).second) continue;
      out.push_back(n);
    }
  }
  return out;
}

Items namesWithHint(const std::vector<std::string>& names, std::string_view hint) {
  Items out;
  for (const std::string& n : names) out.push_back({n, n, std::string(hint), false});
  return out;
}

Items mcpArgItems(const std::vector<std::string_view>& words, std::string_view partial,
                  const SlashArgData& data) {
  const i18n::Messages& msgs = i18n::Active();
  // words includes the command itself, so a single word means the partial is the first argument
  // and the subcommands are offered. Those whose insert ends in a blank descend to a further
  // argument; "import" does not.
  if (words.size() == 1) {
    return {
        {"add", "add ", std::string(msgs.ArgMcpAdd), true},
        {"connect", "connect ", "connect a configured MCP server", true},
        {"show", "show ", "show MCP server details", true},
        {"tools", "tools ", "show MCP server tools", true},
        {"remove", "remove ", std::string(msgs.ArgMcpRemove), true},
        {"import", "import", "import Codex-enabled servers from cc-switch", false},
    };
  }
  std::string_view sub = words[1];
  if (sub == "add") {
    // The flags are offered at any position after "add", but only once the partial starts with
    // "-"; any other word after "add" gets nothing.
    if (!partial.starts_with("-")) return {};
    return {
        {"--http", "--http ", "Streamable HTTP URL", false},
        {"--sse", "--sse ", "legacy SSE URL", false},
        {"--env", "--env ", "KEY=VALUE (stdio)", false},
        {"--header", "--header ", "KEY=VALUE (remote)", false},
    };
  }
  // Server names complete only the word directly after the subcommand, never later ones.
  if (words.size() != 2) return {};
  if (sub == "show" || sub == "tools") return namesWithHint(allMCPArgNames(data), "");
  // "rm" is accepted here like "remove", although the subcommand list does not offer it.
  if (sub == "remove" || sub == "rm") return namesWithHint(data.ConnectedMCP, msgs.ArgMcpConnected);
  if (sub == "connect") return namesWithHint(data.DisconnectedMCP, "configured");
  return {};
}

Items skillItems(const std::vector<skill::Skill>& skills) {
  Items out;
  // Each skill's scope serves as its hint.
  for (const skill::Skill& s : skills) out.push_back({s.Name, s.Name, s.Scope, false});
  return out;
}

Items skillArgItems(const std::vector<std::string_view>& words, const SlashArgData& data) {
  const i18n::Messages& msgs = i18n::Active();
  // As for /mcp, a single word means the subcommand itself is being typed.
  if (words.size() == 1) {
    return {
        {"show", "show ", std::string(msgs.ArgSkillShow), true},
        {"enable", "enable ", "enable a disabled skill", true},
        {"disable", "disable ", "disable an enabled skill", true},
        {"new", "new ", std::string(msgs.ArgSkillNew), false},
        {"paths", "paths", std::string(msgs.ArgSkillPaths), false},
    };
  }
  if (words.size() != 2) return {};
  std::string_view sub = words[1];
  // "cat" is accepted like "show"; both list the enabled skills, as does "disable", while "enable"
  // lists the disabled ones.
  if (sub == "show" || sub == "cat" || sub == "disable") return skillItems(data.Skills);
  if (sub == "enable") return skillItems(data.DisabledSkills);
  return {};
}

Items candidates(std::string_view command, const std::vector<std::string_view>& words,
                 std::string_view partial, const SlashArgData& data) {
  const i18n::Messages& msgs = i18n::Active();
  if (command == "/mcp") return mcpArgItems(words, partial, data);
  if (command == "/skill" || command == "/skills") return skillArgItems(words, data);
  // Every command below completes only its first argument, that is, only when words holds just the
  // command word.
  if (words.size() != 1) return {};  // the other commands take one argument
  if (command == "/theme") return themeArgItems();
  if (command == "/hooks")
    return plainItems({{"list", msgs.ArgHooksList}, {"trust", msgs.ArgHooksTrust}});
  if (command == "/model") return currentMarkedItems(data.Models, data.CurrentModel);
  if (command == "/provider") return currentMarkedItems(data.Providers, data.CurrentProvider);
  if (command == "/effort") return effortArgItems(data.CurrentModel);
  if (command == "/language") {
    return plainItems(
        {{"auto", msgs.ArgLanguageAuto}, {"en", msgs.ArgLanguageEn}, {"zh", msgs.ArgLanguageZh}});
  }
  if (command == "/auto-plan") {
    return plainItems(
        {{"off", "manual plan mode only"}, {"on", "auto-enter plan mode for complex tasks"}});
  }
  // Unknown commands get no items, so SlashArgItems returns an empty list together with the
  // argument's position.
  return {};
}

// Joins lines with "\n" and drops the trailing newlines of the whole text.
std::string finishListing(std::string text) {
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

bool keySet(const config::ProviderEntry& p) {
  // A provider names the variable that holds its key; with no variable named, or with the variable
  // unset or empty, the provider counts as unusable and the listings skip it.
  if (p.APIKeyEnv.empty()) return false;
  auto v = base::env::Lookup(p.APIKeyEnv);
  return v && !v->empty();
}

// ChatModelList, else the models list, else the single model.
std::vector<std::string> providerModels(const config::ProviderEntry& p) {
  std::vector<std::string> chat = p.ChatModelList();
  // Thanks to these fallbacks, a provider configured with only Model still counts one model; with
  // none of the three it has zero, which providerSwitchText reports with its own message.
  if (!chat.empty()) return chat;
  if (!p.Models.empty()) return p.Models;
  if (!p.Model.empty()) return {p.Model};
  return {};
}

// Go's strconv.Atoi with its error texts: an optional sign, then decimal digits only.
std::expected<int64_t, base::Error> atoi(std::string_view word) {
  // Every error starts with Go's wording and the quoted input, e.g. "12x" fails as strconv.Atoi:
  // parsing "12x": invalid syntax.
  std::string prefix = "strconv.Atoi: parsing " + base::GoQuote(word) + ": ";
  std::string_view digits = word;
  bool negative = false;
  // At most one sign is stripped; from_chars on an unsigned type rejects any further sign, so
  // "+-5" is invalid syntax.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Invalid syntax covers an empty word or a bare sign, no leading digits, and trailing non-digits
  // such as "7a". An out-of-range result passes this check because from_chars has consumed all of
  // its digits, so it gets the range error below instead.
  if (digits.empty() || ptr != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return base::Fail(base::NewError(prefix + "invalid syntax"));
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // The magnitude may reach INT64_MAX, or one more when negative: "-9223372036854775808" parses to
  // INT64_MIN, while "9223372036854775808" is out of range.
  if (ec == std::errc::result_out_of_range || v > kMax + (negative ? 1 : 0)) {
    return base::Fail(base::NewError(prefix + "value out of range"));
  }
  // Negating in unsigned arithmetic maps 2^63 onto itself, and that value converts to INT64_MIN
  // without any signed overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

std::pair<std::vector<SlashItem>, size_t> SlashArgItems(std::string_view line,
                                                        const SlashArgData& data) {
  // Worked example: for "/mcp show fo" the last blank is at 9, so start is 10, partial is "fo",
  // words are ["/mcp", "show"] and command is "/mcp". A trailing blank gives an empty partial,
  // which matches every item.
  size_t last = line.find_last_of(" \t");
  if (last == std::string_view::npos) return {{}, 0};
  size_t start = last + 1;
  std::string_view partial = line.substr(start);
  std::vector<std::string_view> words = base::Fields(line.substr(0, start));
  // The command is the text up to the first blank or tab; a line that starts with a blank gives an
  // empty command, which matches no builder.
  size_t cmdEnd = 0;
  while (cmdEnd < line.size() && !isBlankOrTab(line[cmdEnd])) ++cmdEnd;
  std::string_view command = line.substr(0, cmdEnd);
  if (words.empty()) return {{}, start};  // only blanks before the argument
  return {filterSlash(candidates(command, words, partial, data), line, start, partial), start};
}

std::string SlashItemsJSON(const std::vector<SlashItem>& items) {
  std::string out = "[";
  for (const SlashItem& i : items) {
    // out holds only "[" until the first item is written, so a comma precedes every item but the
    // first.
    if (out.size() > 1) out += ",";
    // Escaping is left to JsonQuote, and the four keys always appear in this order.
    out += "{\"label\":" + base::JsonQuote(i.Label) + ",\"insert\":" + base::JsonQuote(i.Insert) +
           ",\"hint\":" + base::JsonQuote(i.Hint) +
           ",\"descend\":" + (i.Descend ? "true" : "false") + "}";
  }
  return out + "]";
}

std::vector<SlashItem> filterSlash(std::vector<SlashItem> items, std::string_view line,
                                   size_t start, std::string_view partial) {
  // Both sides are lowered, so letter case is ignored, and an empty partial keeps every item.
  const std::string want = base::ToLower(partial);
  std::vector<SlashItem> out;
  for (SlashItem& item : items) {
    if (!base::ToLower(item.Label).starts_with(want)) continue;
    std::string replaced = std::string(line.substr(0, start)) + item.Insert;
    // An item whose insert equals the argument already typed is dropped. With line "/theme dark",
    // the item "dark" would change nothing and is dropped, but "/mcp show" keeps "show" because
    // its insert "show " adds a blank.
    if (replaced == line) continue;
    out.push_back(std::move(item));
  }
  return out;
}

std::string modelListText(const LoadedConfig& cfg, std::string_view label) {
  // A failed load yields only the error message, prefixed with "model: ".
  if (!cfg) return "model: " + cfg.error().message();
  const i18n::Messages& msgs = i18n::Active();
  std::string out = i18n::Format(msgs.ListModelsHeaderFmt, label) + "\n";
  for (const config::ProviderEntry& p : cfg->Providers) {
    if (!keySet(p)) continue;
    // Only ChatModelList is listed here, without the fallbacks that providerModels applies in the
    // provider listings.
    for (const std::string& m : p.ChatModelList()) out += "  " + p.Name + "/" + m + "\n";
  }
  // The hint is appended without a newline, so it is always the last line.
  out += std::string(msgs.ListModelsHint);
  return finishListing(std::move(out));
}

std::string providerListText(const LoadedConfig& cfg, std::string_view label) {
  if (!cfg) return "provider: " + cfg.error().message();
  const i18n::Messages& msgs = i18n::Active();
  std::string out = std::string(msgs.ProviderListHeader) + "\n";
  // Only the first word of label is compared with provider names, and the comparison is exact.
  std::string_view active = firstWord(label);
  for (const config::ProviderEntry& p : cfg->Providers) {
    if (!keySet(p)) continue;
    // The count follows providerModels' fallbacks, not ChatModelList alone.
    out += "  " + p.Name + " — " + std::to_string(providerModels(p).size()) + " models" +
           (p.Name == active ? " (active)" : "") + "\n";
  }
  out += "switch with /provider <name>";
  return finishListing(std::move(out));
}

std::string providerSwitchText(const LoadedConfig& cfg, std::string_view name) {
  if (!cfg) return "provider: " + cfg.error().message();
  const i18n::Messages& msgs = i18n::Active();
  const config::ProviderEntry* found = nullptr;
  for (const config::ProviderEntry& p : cfg->Providers) {
    // The first provider with this name and a set key wins; a same-named provider without a key is
    // passed over.
    if (p.Name == name && keySet(p)) {
      found = &p;
      break;
    }
  }
  if (!found) return i18n::Format(msgs.ProviderUnknownFmt, name);
  std::vector<std::string> models = providerModels(*found);
  const std::string& n = found->Name;
  if (models.empty()) return i18n::Format(msgs.ProviderNoModelsFmt, n);
  // With exactly one model the text names the full switch command, e.g. provider p — model: m
  // (switch with /model p/m); with several models, each one is listed on its own line instead.
  if (models.size() == 1) {
    return "provider " + n + " — model: " + models[0] + " (switch with /model " + n + "/" +
           models[0] + ")";
  }
  std::string out = "provider " + n + " — " + std::to_string(models.size()) + " models:\n";
  for (const std::string& m : models) out += "  " + n + "/" + m + "\n";
  out += "switch with /model " + n + "/<model>";
  return finishListing(std::move(out));
}

std::string memoryListText(const instruction::Set* mem) {
  const i18n::Messages& msgs = i18n::Active();
  // A null set and a set without documents both give the none message.
  if (!mem || mem->Docs.empty()) return std::string(msgs.ListMemoryNone);
  std::string out = std::string(msgs.ListMemoryHeader) + "\n";
  for (const instruction::Source& d : mem->Docs) out += "  (" + d.Scope + ") " + d.Path + "\n";
  return finishListing(std::move(out));
}

std::string skillListText(const std::vector<skill::Skill>& skills) {
  const i18n::Messages& msgs = i18n::Active();
  if (skills.empty()) return std::string(msgs.ListSkillsNone);
  std::string out = i18n::Format(msgs.ListSkillsHeaderFmt, skills.size()) + "\n";
  for (const skill::Skill& s : skills) {
    // Skills that run as sub-agents are marked right after their name.
    std::string mark = s.RunAs == skill::kRunAsSubagent ? " 🧬" : "";
    out += "  /" + s.Name + mark + " — " + s.Description + "\n";
  }
  return finishListing(std::move(out));
}

std::string hookListText(const std::vector<hook::ResolvedHook>& hooks,
                         const std::vector<std::string>& warnings) {
  const i18n::Messages& msgs = i18n::Active();
  std::string out;
  // The header counts the hooks; with no hooks, the none line still comes before any warnings.
  if (hooks.empty()) {
    out = std::string(msgs.ListHooksNone) + "\n";
  } else {
    out = i18n::Format(msgs.ListHooksHeaderFmt, hooks.size()) + "\n";
  }
  for (const hook::ResolvedHook& h : hooks) {
    std::string match = h.Match.empty() ? "*" : h.Match;
    out += "  " + h.Event + " [" + h.Scope + "] " + match + " — " + h.Command + "\n";
  }
  // A blank line separates the warnings from the hooks, and warnings print even when no hook
  // exists.
  if (!warnings.empty()) out += "\n";
  for (const std::string& w : warnings) out += w + "\n";
  return finishListing(std::move(out));
}

std::string mcpListText(const plugin::Host* host) {
  const i18n::Messages& msgs = i18n::Active();
  // A null host is treated as one with no servers and no failures.
  std::vector<std::string> names = host ? host->ServerNames() : std::vector<std::string>{};
  std::vector<plugin::Failure> failures = host ? host->Failures() : std::vector<plugin::Failure>{};
  if (names.empty() && failures.empty()) return std::string(msgs.ListMcpNone);
  std::string out;
  if (!names.empty()) {
    out = std::string(msgs.ListMcpHeader) + "\n";
    for (const std::string& n : names) out += "  " + n + "\n";
  }
  if (!failures.empty()) {
    // The blank separator is added only when server names come before the failures.
    if (!out.empty()) out += "\n";
    out += "MCP startup failures:\n";
    for (const plugin::Failure& f : failures) {
      out += "  " + f.Name + " (" + f.Transport + "): " + f.Error + "\n";
    }
  }
  return finishListing(std::move(out));
}

std::expected<RewindTarget, base::Error> parseRewind(std::string_view args,
                                                     const std::vector<checkpoint::Meta>& cps) {
  std::vector<std::string_view> words = base::Fields(args);
  // With no words, the last checkpoint's stored turn is returned unchanged, not reduced by one; an
  // empty checkpoint list is an error.
  if (words.empty()) {
    if (cps.empty()) return base::Fail(base::NewError("no checkpoints available"));
    return RewindTarget{cps.back().Turn, RewindScope::kBoth};
  }
  // The typed turn counts from 1, so "/rewind 3 code" gives stored turn 2 with kCode.
  auto typed = atoi(words[0]);
  if (!typed) return base::Fail(base::Wrap("invalid turn", typed.error()));
  if (*typed < 1) return base::Fail(base::NewError("invalid turn: turns count from 1"));
  RewindTarget target{*typed - 1, RewindScope::kBoth};
  if (words.size() == 1) return target;
  // Only the second word is read, and any further words are ignored. The scope is lowered for
  // matching, but the error quotes the word as it was typed.
  std::string scope = base::ToLower(words[1]);
  if (scope == "both") return target;
  if (scope == "code") {
    target.Scope = RewindScope::kCode;
  } else if (scope == "conversation") {
    target.Scope = RewindScope::kConversation;
  } else {
    return base::Fail(base::NewError("unknown scope " + base::GoQuote(words[1])));
  }
  return target;
}

}  // namespace tarnwick::control
