// The JSON form of one agent event on the serve mode's event stream: toWire converts an
// Event into the wire record, EncodeWire writes it as one compact, HTML-safe object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "event/event.h"

namespace tarnwick::serve {

struct wireProfile {
  std::string model;
  std::string effort;
};

struct wireTool {
  std::string id;
  std::string name;
  std::string args;
  std::string output;
  std::string err;
  bool readOnly = false;
  bool truncated = false;
  int64_t durationMs = 0;
  bool partial = false;
  std::string parentId;
  std::optional<wireProfile> profile;
};

struct wireCacheDiagnostics {
  std::string prefixHash;
  bool prefixChanged = false;
  std::vector<std::string> prefixChangeReasons;
  std::string systemHash;
  std::string toolsHash;
  int64_t logRewriteVersion = 0;
  int64_t toolSchemaTokens = 0;
  int64_t cacheMissTokens = 0;
  int64_t cacheHitTokens = 0;
};

struct wireUsage {
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t totalTokens = 0;
  int64_t cacheHitTokens = 0;
  int64_t cacheMissTokens = 0;
  int64_t reasoningTokens = 0;
  std::optional<wireCacheDiagnostics> cacheDiagnostics;
  int64_t sessionCacheHitTokens = 0;
  int64_t sessionCacheMissTokens = 0;
  double cost = 0;
  std::optional<std::string> currency;  // set whenever the event carries a pricing
  double costUsd = 0;
};

/// An approval request with the rules a grant for the session and a remembered grant
/// would store, so the page shows what a choice really allows.
struct wireApproval {
  std::string id;
  std::string tool;
  std::string subject;
  std::string sessionRule;
  std::string saveRule;
};

struct wireAskOption {
  std::string label;
  std::string description;
};

struct wireAskQuestion {
  std::string id;
  std::string header;
  std::string prompt;
  std::vector<wireAskOption> options;
  bool multi = false;
};

struct wireAsk {
  std::string id;
  std::vector<wireAskQuestion> questions;
};

struct wireCompaction {
  std::string trigger;
  int64_t messages = 0;
  std::string summary;
  std::string archive;
};

/// One event as the browser sees it; absent parts are left out of the encoding.
struct wireEvent {
  std::string kind;
  std::string text;
  std::string reasoning;
  std::string level;
  std::optional<wireTool> tool;
  std::optional<wireUsage> usage;
  std::optional<wireApproval> approval;
  std::optional<wireAsk> ask;
  std::optional<wireCompaction> compaction;
  std::string err;
};

/// The wire record of e; shares nothing with e.
wireEvent toWire(const event::Event& e);

/// One compact JSON object, keys in wire order, "<", ">" and "&" escaped; never holds a
/// line break, so it fits one "data: " line.
std::string EncodeWire(const wireEvent& w);

}  // namespace tarnwick::serve
