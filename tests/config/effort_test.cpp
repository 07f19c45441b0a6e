/*
 * Tests the reasoning-effort helpers: which levels an entry offers, which reasoning protocol it is
 * read under, how a typed level is mapped to a stored one or rejected with a usage message, and
 * how stored fields are normalized, resolved and shown. A table of entries drives most checks,
 * pairing each entry with its expected capability, protocol and typed-level outcomes. The cases
 * show that levels and protocols are trimmed and lowercased, that an explicit protocol overrides
 * what the host or kind would select, and that a null entry behaves like one with no capability.
 */
#include "config/effort.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/openai/openai.h"

namespace tarnwick::config {
namespace {

using Levels = std::vector<std::string>;

// Copies the gateway preset and only swaps the model, so every other preset field stays in play.
ProviderEntry gatewayEntry(std::string model) {
  ProviderEntry p = ZelkPreset();
  p.Model = std::move(model);
  return p;
}

// Builds an entry with only name, kind and URL set, leaving every effort field empty.
ProviderEntry entry(std::string name, std::string kind, std::string baseURL) {
  return ProviderEntry{
      .Name = std::move(name), .Kind = std::move(kind), .BaseURL = std::move(baseURL)};
}

/// The stored level, or the error text prefixed with "error: ".
std::string normalized(const ProviderEntry* e, std::string_view level) {
  auto r = NormalizeEffort(e, level);
  // Folding both outcomes into one string lets a case table compare them in a single column; an
  // accepted auto yields an empty string, which stays distinct from any error.
  return r ? *r : "error: " + r.error().message();
}

// Fields in order: whether effort is configurable, the offered levels with auto first, and the
// default level; kNone is the value-initialized capability expected when no rule applies.
const EffortCapability kGateway{true, {"auto", "high", "max"}, "high"};
const EffortCapability kOpenAI{true, {"auto", "low", "medium", "high"}, "auto"};
const EffortCapability kMiniMax{true, {"auto", "adaptive", "disabled"}, "adaptive"};
const EffortCapability kAnthropic{true, {"auto", "low", "medium", "high", "xhigh", "max"}, "auto"};
const EffortCapability kNone{};

struct EntryCase {
  std::string name;
  ProviderEntry entry;
  EffortCapability capability;
  std::string protocol;
  std::vector<std::pair<std::string, std::string>> typed;  // typed level -> stored or error
};

std::vector<EntryCase> entryCases() {
  ProviderEntry custom = entry("c", "openai", "https://llm.example.com/v1");
  // The blank, duplicate and mixed-case items collapse to auto, low, fast in first-seen order, and
  // with no DefaultEffort the first non-auto level, low, becomes the default.
  custom.SupportedEfforts = {" Low", "auto", "low", "fast", ""};
  ProviderEntry customDefault = custom;
  // Trimmed and lowercased to fast, which is offered, so it replaces low as the default.
  customDefault.DefaultEffort = " FAST ";
  ProviderEntry none = gatewayEntry("qwen/qwen3.6-35b");
  // An explicit none protocol removes the gateway capability even on the gateway host.
  none.ReasoningProtocol = "none";
  ProviderEntry capsKind = gatewayEntry("qwen/qwen3.6-35b");
  // Kind is compared as written, so "OpenAI" matches no rule and the entry has no capability.
  capsKind.Kind = "OpenAI";
  ProviderEntry capsKindOpenAI = capsKind;
  // An explicit protocol is trimmed and lowercased before use, giving the plain OpenAI levels.
  capsKindOpenAI.ReasoningProtocol = " OpenAI ";
  ProviderEntry explicitZelk = entry("z", "openai", "https://llm.example.com/v1");
  // An explicit zelk protocol selects the gateway levels on any host.
  explicitZelk.ReasoningProtocol = " ZELK ";
  ProviderEntry gatewayAsOpenAI = gatewayEntry("qwen/qwen3.6-35b");
  // An explicit openai protocol overrides the gateway host.
  gatewayAsOpenAI.ReasoningProtocol = "openai";
  ProviderEntry autoProtocol = entry("a", "openai", "https://llm.example.com/v1");
  // auto is treated as no protocol, so a plain host gets no capability.
  autoProtocol.ReasoningProtocol = "auto";
  ProviderEntry tableModelElsewhere = entry("t", "openai", "https://llm.example.com/v1");
  // The model is trimmed and lowercased before the table lookup, so it matches a gateway thinking
  // model on another host.
  tableModelElsewhere.Model = " QWEN/Qwen3.6-35B ";

  // Typed levels fold to the nearest offered one: the gateway offers high and max, so low and
  // medium become high and xhigh becomes max, and MiniMax maps high and medium to adaptive, off
  // and xhigh to disabled. auto stores an empty string, and a blank entry gets the generic
  // auto|<level> usage. A level matching nothing lists the offered levels in the usage text, and
  // an entry without capability names itself in the error, or says "this model" when unnamed.
  return {
      {"gateway thinking model",
       gatewayEntry("qwen/qwen3.6-35b"),
       kGateway,
       "zelk",
       {{"medium", "high"},
        {"xhigh", "max"},
        {"low", "high"},
        {" MAX ", "max"},
        {"auto", ""},
        {"off", "error: usage: /effort auto|high|max"},
        {"", "error: usage: /effort auto|<level>"},
        {"  ", "error: usage: /effort auto|<level>"}}},
      {"gateway model outside the table",
       gatewayEntry("korvath/korvath-lan-8b"),
       kGateway,
       "zelk",
       {{"high", "high"}, {"adaptive", "error: usage: /effort auto|high|max"}}},
      {"thinking model on another host",
       tableModelElsewhere,
       kGateway,
       "zelk",
       {{"medium", "high"}}},
      {"protocol none",
       none,
       kNone,
       "none",
       {{"high", "error: effort is not configurable for zelk"}, {"AUTO", ""}}},
      {"supported levels",
       custom,
       {true, {"auto", "low", "fast"}, "low"},
       "",
       {{"max", "error: usage: /effort auto|low|fast"}, {"FAST", "fast"}, {"low", "low"}}},
      {"supported levels with their default",
       customDefault,
       {true, {"auto", "low", "fast"}, "fast"},
       "",
       {{"medium", "error: usage: /effort auto|low|fast"}}},
      {"minimax host",
       entry("m", "openai", "https://api.minimax.io/v1"),
       kMiniMax,
       "",
       {{"high", "adaptive"},
        {"medium", "adaptive"},
        {"off", "disabled"},
        {"xhigh", "disabled"},
        {"Disabled", "disabled"},
        {"fast", "error: usage: /effort auto|adaptive|disabled"}}},
      {"host below minimax's domain",
       entry("m", "openai", "https://eu.minimax.io"),
       kMiniMax,
       "",
       {{"low", "adaptive"}}},
      {"anthropic",
       entry("a", "anthropic", "https://api.anthropic.example"),
       kAnthropic,
       "",
       {{"xhigh", "xhigh"},
        {"max", "max"},
        {"off", "error: usage: /effort auto|low|medium|high|xhigh|max"}}},
      {"kind in capitals matches no rule",
       capsKind,
       kNone,
       "",
       {{"high", "error: effort is not configurable for zelk"}, {"auto", ""}}},
      {"kind in capitals with an explicit protocol",
       capsKindOpenAI,
       kOpenAI,
       "openai",
       {{"medium", "medium"}, {"max", "error: usage: /effort auto|low|medium|high"}}},
      {"explicit zelk on another host", explicitZelk, kGateway, "zelk", {{"low", "high"}}},
      {"explicit openai on the gateway",
       gatewayAsOpenAI,
       kOpenAI,
       "openai",
       {{"high", "high"}, {"max", "error: usage: /effort auto|low|medium|high"}}},
      {"protocol auto counts as none given",
       autoProtocol,
       kNone,
       "",
       {{"high", "error: effort is not configurable for a"}}},
      {"unnamed plain entry",
       entry("", "openai", "https://llm.example.com"),
       kNone,
       "",
       {{"high", "error: effort is not configurable for this model"}}},
  };
}

TEST(Effort, CapabilityProtocolAndTypedLevelsPerEntry) {
  for (const auto& c : entryCases()) {
    SCOPED_TRACE(c.name);
    // Capability is compared as a whole, so offered levels, their order and the default must all
    // match.
    EXPECT_EQ(EffortCapabilityForEntry(&c.entry), c.capability);
    EXPECT_EQ(ReasoningProtocolForEntry(&c.entry), c.protocol);
    for (const auto& [typed, want] : c.typed) {
      EXPECT_EQ(normalized(&c.entry, typed), want) << "typed " << typed;
    }
  }
}

// A null entry behaves as one with no capability: auto is accepted, other levels are refused, and
// the display falls back to auto.
TEST(Effort, AbsentEntry) {
  EXPECT_EQ(EffortCapabilityForEntry(nullptr), kNone);
  EXPECT_EQ(ReasoningProtocolForEntry(nullptr), "");
  EXPECT_EQ(normalized(nullptr, "high"), "error: effort is not configurable for this model");
  EXPECT_EQ(normalized(nullptr, "auto"), "");
  EXPECT_EQ(normalized(nullptr, ""), "error: usage: /effort auto|<level>");
  EXPECT_EQ(EffectiveEffort(nullptr), "");
  EXPECT_EQ(EffortDisplay(nullptr), "auto");
}

TEST(Effort, EffectiveEffort) {
  struct Case {
    std::string effort;
    Levels supported;
    std::string defaultEffort;
    std::string want;
  };
  // A set Effort wins once trimmed and lowercased, even when unlisted; empty, OFF and auto fall
  // back to DefaultEffort when it is listed, otherwise to the first listed level. For example,
  // default max is unlisted in {low, fast}, so low results. With no usable levels, an unset Effort
  // gives an empty result.
  const std::vector<Case> cases = {
      {"", {"low", "fast"}, "fast", "fast"},
      {"OFF", {"low", "fast"}, "fast", "fast"},
      {" auto ", {"low", "fast"}, "fast", "fast"},
      {"", {"low", "fast"}, "max", "low"},
      {"", {"low", "fast"}, "", "low"},
      {"", {"auto", " "}, "auto", ""},
      {" High ", {"low", "fast"}, "fast", "high"},
      {"", {}, "high", ""},
      {"max", {}, "", "max"},
  };
  for (const auto& c : cases) {
    // A fresh entry per case keeps one case's fields from leaking into the next.
    ProviderEntry e = entry("p", "openai", "https://llm.example.com");
    e.Effort = c.effort;
    e.SupportedEfforts = c.supported;
    e.DefaultEffort = c.defaultEffort;
    EXPECT_EQ(EffectiveEffort(&e), c.want)
        << "effort " << c.effort << " default " << c.defaultEffort;
  }
}

TEST(Effort, Display) {
  for (const auto& [effort, want] : std::vector<std::pair<std::string, std::string>>{
           {" High ", "high"}, {"", "auto"}, {" \t", "auto"}, {"MAX", "max"}, {"off", "off"}}) {
    ProviderEntry e{.Effort = effort};
    EXPECT_EQ(EffortDisplay(&e), want) << effort;
  }
}

TEST(Effort, NormalizeProviderEffortFields) {
  ProviderEntry e{.Name = "p",
                  .Effort = " OFF ",
                  .ReasoningProtocol = " Zelk ",
                  .SupportedEfforts = {" Low", "auto", "low", "FAST", "", "fast"},
                  .DefaultEffort = " Fast "};
  // Normalizes in place: off is cleared, and supported levels are trimmed, lowercased, stripped of
  // blanks and auto, and deduplicated in first-seen order.
  normalizeProviderEffortFields(e);
  EXPECT_EQ(e.Effort, "");
  EXPECT_EQ(e.ReasoningProtocol, "zelk");
  EXPECT_EQ(e.SupportedEfforts, (Levels{"low", "fast"}));
  EXPECT_EQ(e.DefaultEffort, "fast");

  ProviderEntry unknown{.Effort = "Medium", .ReasoningProtocol = "auto"};
  // An unknown level is only lowercased, not rejected, while an auto protocol is cleared.
  normalizeProviderEffortFields(unknown);
  EXPECT_EQ(unknown.Effort, "medium");
  EXPECT_EQ(unknown.ReasoningProtocol, "");
}

TEST(Effort, EveryGatewayThinkingModelIsInTheTable) {
  for (const std::string& id : provider::openai::ZelkThinkingModels()) {
    ProviderEntry e = entry("p", "openai", "https://llm.example.com");
    e.Model = id;
    // The model id alone selects the gateway levels and zelk protocol, even on another host.
    EXPECT_EQ(EffortCapabilityForEntry(&e), kGateway) << id;
    EXPECT_EQ(ReasoningProtocolForEntry(&e), "zelk") << id;
  }
}

}  // namespace
}  // namespace tarnwick::config
