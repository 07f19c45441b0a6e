// Reasoning effort: the vocabularies of the official gateway ("high", "max"), of
// OpenAI-compatible services ("low" to "high"), of MiniMax ("adaptive", "disabled") and of
// Anthropic ("low" to "max" with "xhigh"), chosen per provider entry and model.
#include "config/effort.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/text.h"
#include "config/accessors.h"
#include "provider/openai/openai.h"

namespace tarnwick::config {

namespace {

// The only protocol words normalizeReasoningProtocol keeps. An explicit "none" turns effort off in
// both EffortCapabilityForEntry and NormalizeEffort.
constexpr std::string_view kProtocolZelk = "zelk";
constexpr std::string_view kProtocolOpenAI = "openai";
constexpr std::string_view kProtocolNone = "none";

/// One row of the per-model table.
struct ModelReasoningCapability {
  std::string Protocol;
  std::vector<std::string> Levels;
  std::string Default;
};

// Built once. Each of the provider's gateway thinking models is keyed by its lower-cased id and
// gets the gateway protocol with levels high and max, default high. Lookups trim and lower-case
// the entry's model so that they match these keys.
const std::map<std::string, ModelReasoningCapability>& modelCapabilities() {
  static const std::map<std::string, ModelReasoningCapability> table = [] {
    std::map<std::string, ModelReasoningCapability> t;
    for (const std::string& id : provider::openai::ZelkThinkingModels()) {
      t[base::ToLower(id)] = {std::string(kProtocolZelk), {"high", "max"}, "high"};
    }
    return t;
  }();
  return table;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string joinLevels(const std::vector<std::string>& levels) {
  return fmt::format("{}", fmt::join(levels, "|"));
}

// Takes levels by value and puts "auto" first. For example, capability({"high","max"}, "high")
// gives Levels auto, high, max with DefaultLevel high.
EffortCapability capability(std::vector<std::string> levels, std::string def) {
  levels.insert(levels.begin(), "auto");
  return {.Configurable = true, .Levels = std::move(levels), .DefaultLevel = std::move(def)};
}

EffortCapability zelkEffortCapability() { return capability({"high", "max"}, "high"); }
EffortCapability openAIEffortCapability() { return capability({"low", "medium", "high"}, "auto"); }

// A null entry, or a reasoning_protocol that is not one of the three known words, gives empty. The
// callers then fall back to the model table, the base URL and the kind.
std::string explicitReasoningProtocol(const ProviderEntry* entry) {
  return entry ? normalizeReasoningProtocol(entry->ReasoningProtocol) : std::string();
}

// Each level is trimmed and lower-cased. Blanks and "auto" are dropped, since capability adds
// "auto" itself, and duplicates are kept once in first-seen order. For example, [" High", "auto",
// "high", "max"] gives high, max.
std::vector<std::string> normalizedSupportedEfforts(const ProviderEntry* entry) {
  std::vector<std::string> out;
  if (!entry) return out;
  for (const std::string& raw : entry->SupportedEfforts) {
    std::string level = normalizeEffortLevel(raw);
    if (level.empty() || level == "auto" || contains(out, level)) continue;
    out.push_back(std::move(level));
  }
  return out;
}

/// default_effort when it is one of the supported levels, else the first of them.
std::string supportedDefault(const ProviderEntry& entry, const std::vector<std::string>& levels) {
  // Callers pass only a non-empty list, which front() needs. For example, with levels high, max
  // and default_effort "low", the result is "high".
  std::string def = normalizeEffortLevel(entry.DefaultEffort);
  return contains(levels, def) ? def : levels.front();
}

// Only openai-kind entries are looked up, by their Model trimmed and lower-cased. A null entry or
// a miss gives nullptr.
const ModelReasoningCapability* resolvedModelReasoningCapability(const ProviderEntry* entry) {
  if (!entry || entry->Kind != "openai") return nullptr;
  const auto& table = modelCapabilities();
  auto it = table.find(base::ToLower(base::TrimSpace(entry->Model)));
  return it == table.end() ? nullptr : &it->second;
}

bool isMiniMaxEntry(const ProviderEntry* entry) {
  return entry && entry->Kind == "openai" && provider::openai::IsMiniMax(entry->BaseURL);
}

bool isZelkEntry(const ProviderEntry* entry) {
  return entry && entry->Kind == "openai" && provider::openai::IsZelk(entry->BaseURL);
}

bool isAnthropicEntry(const ProviderEntry* entry) { return entry && entry->Kind == "anthropic"; }

base::Error usage(std::string_view levels) {
  return base::NewError(fmt::format("usage: /effort auto|{}", levels));
}

/// A typed level mapped through a table of accepted words, or the usage error.
std::expected<std::string, base::Error> mapLevel(
    std::string_view level,
    std::initializer_list<std::pair<std::string_view, std::string_view>> map,
    std::string_view usageLevels) {
  // The first exact match wins. The caller has already trimmed and lower-cased level, so the words
  // are compared in lower case.
  for (const auto& [from, to] : map) {
    if (level == from) return std::string(to);
  }
  return base::Fail(usage(usageLevels));
}

}  // namespace

std::string normalizeEffortLevel(std::string_view level) { return normalizeLower(level); }

// "auto" and "off" both mean automatic and are stored empty. For example, " OFF" gives "" and "
// Max" gives "max".
std::string normalizeStoredEffort(std::string_view level) {
  std::string l = normalizeEffortLevel(level);
  return l == "auto" || l == "off" ? std::string() : l;
}

std::string normalizeReasoningProtocol(std::string_view protocol) {
  std::string p = normalizeLower(protocol);
  if (p == kProtocolZelk || p == kProtocolOpenAI || p == kProtocolNone) return p;
  return {};
}

// The order is: explicit protocol, then the model table's row, then a gateway base URL. MiniMax
// and Anthropic entries get empty here even though they have effort levels.
std::string ReasoningProtocolForEntry(const ProviderEntry* entry) {
  if (std::string p = explicitReasoningProtocol(entry); !p.empty()) return p;
  if (const auto* row = resolvedModelReasoningCapability(entry)) return row->Protocol;
  if (isZelkEntry(entry)) return std::string(kProtocolZelk);
  return {};
}

EffortCapability EffortCapabilityForEntry(const ProviderEntry* entry) {
  std::string explicitProtocol = explicitReasoningProtocol(entry);
  // "none" beats everything, supported_efforts included. The default EffortCapability is not
  // configurable and has no levels.
  if (explicitProtocol == kProtocolNone) return {};
  // The entry's own levels come before an explicit gateway or openai protocol.
  if (auto levels = normalizedSupportedEfforts(entry); !levels.empty()) {
    std::string def = supportedDefault(*entry, levels);
    return capability(std::move(levels), std::move(def));
  }
  if (explicitProtocol == kProtocolZelk) return zelkEffortCapability();
  if (explicitProtocol == kProtocolOpenAI) return openAIEffortCapability();
  // The row's default is kept only when it is one of the row's levels; otherwise the default is
  // "auto".
  if (const auto* row = resolvedModelReasoningCapability(entry)) {
    std::string def = normalizeEffortLevel(row->Default);
    return capability(row->Levels, contains(row->Levels, def) ? def : "auto");
  }
  // At this point the explicit protocol is empty and no table row matched, so this tests only the
  // base URL.
  std::string protocol = ReasoningProtocolForEntry(entry);
  if (protocol == kProtocolZelk) return zelkEffortCapability();
  if (protocol == kProtocolOpenAI) return openAIEffortCapability();
  // MiniMax offers auto, adaptive and disabled, with default adaptive.
  if (isMiniMaxEntry(entry)) return capability({"adaptive", "disabled"}, "adaptive");
  if (isAnthropicEntry(entry)) {
    return capability({"low", "medium", "high", "xhigh", "max"}, "auto");
  }
  return {};
}

// Checks run in the same order as EffortCapabilityForEntry and map the typed word to its stored
// form. For example, on a gateway entry "medium" gives "high" and "xhigh" gives "max".
std::expected<std::string, base::Error> NormalizeEffort(const ProviderEntry* entry,
                                                        std::string_view typed) {
  std::string level = normalizeEffortLevel(typed);
  // Whitespace-only input trims to empty and gets the generic usage text.
  if (level.empty()) return base::Fail(base::NewError("usage: /effort auto|<level>"));
  // "auto" is stored empty. "off" is not caught here: it goes on to the vocabularies, and only the
  // MiniMax table accepts it.
  if (level == "auto") return std::string();
  if (explicitReasoningProtocol(entry) == kProtocolNone) {
    return base::Fail(effortNotConfigurableError(entry));
  }
  // With supported_efforts the level must be one of them exactly, with no mapping. Otherwise the
  // error lists them, for example "usage: /effort auto|high|max".
  if (auto levels = normalizedSupportedEfforts(entry); !levels.empty()) {
    if (contains(levels, level)) return level;
    return base::Fail(usage(joinLevels(levels)));
  }
  std::string protocol = ReasoningProtocolForEntry(entry);
  if (protocol == kProtocolZelk) {
    return mapLevel(
        level,
        {{"low", "high"}, {"medium", "high"}, {"high", "high"}, {"xhigh", "max"}, {"max", "max"}},
        "high|max");
  }
  if (protocol == kProtocolOpenAI) {
    return mapLevel(level, {{"low", "low"}, {"medium", "medium"}, {"high", "high"}},
                    "low|medium|high");
  }
  if (isMiniMaxEntry(entry)) {
    return mapLevel(level,
                    {{"low", "adaptive"},
                     {"medium", "adaptive"},
                     {"high", "adaptive"},
                     {"max", "disabled"},
                     {"xhigh", "disabled"},
                     {"off", "disabled"},
                     {"adaptive", "adaptive"},
                     {"disabled", "disabled"}},
                    "adaptive|disabled");
  }
  if (isAnthropicEntry(entry)) {
    return mapLevel(level,
                    {{"low", "low"},
                     {"medium", "medium"},
                     {"high", "high"},
                     {"xhigh", "xhigh"},
                     {"max", "max"}},
                    "low|medium|high|xhigh|max");
  }
  // Entries with no known vocabulary, such as an openai entry on an unknown host, reject every
  // level except "auto".
  return base::Fail(effortNotConfigurableError(entry));
}

// The stored effort comes first, with "auto" and "off" treated as unset. Next comes the default of
// supported_efforts. The protocol defaults, such as the gateway's "high", are not applied here.
std::string EffectiveEffort(const ProviderEntry* entry) {
  if (!entry) return {};
  if (std::string stored = normalizeStoredEffort(entry->Effort); !stored.empty()) return stored;
  if (auto levels = normalizedSupportedEfforts(entry); !levels.empty()) {
    return supportedDefault(*entry, levels);
  }
  return {};
}

// Only trims and lower-cases, so a stored "off" is displayed as "off".
std::string EffortDisplay(const ProviderEntry* entry) {
  if (!entry || base::TrimSpace(entry->Effort).empty()) return "auto";
  return normalizeEffortLevel(entry->Effort);
}

// Applying this twice gives the same entry, since each normaliser returns text it leaves unchanged
// on a second pass.
void normalizeProviderEffortFields(ProviderEntry& entry) {
  entry.Effort = normalizeStoredEffort(entry.Effort);
  entry.ReasoningProtocol = normalizeReasoningProtocol(entry.ReasoningProtocol);
  entry.DefaultEffort = normalizeEffortLevel(entry.DefaultEffort);
  entry.SupportedEfforts = normalizedSupportedEfforts(&entry);
}

// An entry with an empty Name is named "this model", as a null one is.
base::Error effortNotConfigurableError(const ProviderEntry* entry) {
  std::string_view name = entry && !entry->Name.empty() ? std::string_view(entry->Name)
                                                        : std::string_view("this model");
  return base::NewError(fmt::format("effort is not configurable for {}", name));
}

}  // namespace tarnwick::config
