/*
 * Fingerprints the stable front of a model request. CaptureShape sorts and encodes the tool
 * schemas, then hashes the system prompt, the tools text and a JSON object holding both.
 * CompareShape names the parts that differ from an earlier shape and attaches the call's cache
 * token counts. ShapeTracker calls these around each model call: Capture before the request and
 * Complete after it. It caches the inputs of the last capture and keeps the last completed shape
 * as the baseline.
 */
#include "agent/prefix_shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/json.h"
#include "base/json_raw.h"
#include "base/sha256.h"

namespace tarnwick::agent {

std::string shortHashJSON(std::string_view encoded) { return base::Sha256Hex(encoded, 16); }

// Quoting first means a text hashes the same as that text would as a JSON string value.
std::string shortHash(std::string_view text) { return shortHashJSON(base::JsonQuote(text)); }

std::vector<provider::ToolSchema> normalizeToolSchemas(std::vector<provider::ToolSchema> schemas) {
  std::sort(schemas.begin(), schemas.end(),
            [](const provider::ToolSchema& a, const provider::ToolSchema& b) {
              // Comparing all three fields, not just Name, gives schemas with the same name a
              // fixed order. The hash therefore does not depend on the order in which the tools
              // were listed.
              return std::tie(a.Name, a.Description, a.Parameters) <
                     std::tie(b.Name, b.Description, b.Parameters);
            });
  return schemas;
}

std::string encodeToolSchemas(const std::vector<provider::ToolSchema>& schemas) {
  base::JsonWriter w;
  w.BeginArray();
  for (const provider::ToolSchema& s : schemas) {
    w.BeginObject().Key("name").String(s.Name).Key("description").String(s.Description);
    w.Key("parameters");
    // Parameters that are not valid JSON still count, byte for byte, as a text.
    if (s.Parameters.empty()) {
      // Empty parameters become null, so they are distinguished from a non-empty text.
      w.Null();
    } else if (base::ValidJson(s.Parameters)) {
      // Compacting makes JSON that differs only in whitespace hash the same.
      w.Raw(base::CompactRawJson(s.Parameters));
    } else {
      w.String(s.Parameters);
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

PrefixShape CaptureShape(std::string_view systemPrompt,
                         const std::vector<provider::ToolSchema>& tools, int64_t rewriteVersion) {
  std::string t = encodeToolSchemas(normalizeToolSchemas(tools));
  PrefixShape s;
  s.SystemHash = shortHash(systemPrompt);
  // The encoded array is hashed as a quoted text, the same way PrefixHash sees it inside the
  // object below.
  s.ToolsHash = shortHash(t);
  base::JsonWriter w;
  w.BeginObject().Key("system").String(systemPrompt).Key("tools").String(t).EndObject();
  s.PrefixHash = shortHashJSON(w.str());
  s.LogRewriteVersion = rewriteVersion;
  // A rough four-bytes-per-token estimate with integer division, e.g. a 2,003-byte encoding counts
  // as 500 tokens.
  s.ToolSchemaTokens = static_cast<int64_t>(t.size() / 4);
  return s;
}

event::CacheDiagnostics CompareShape(const PrefixShape& previous, const provider::Usage* usage,
                                     const PrefixShape& current) {
  event::CacheDiagnostics d;
  // An empty previous hash means nothing was captured yet. LogRewriteVersion has no such guard and
  // is always compared.
  if (!previous.SystemHash.empty() && previous.SystemHash != current.SystemHash) {
    d.PrefixChangeReasons.push_back("system");
  }
  if (!previous.ToolsHash.empty() && previous.ToolsHash != current.ToolsHash) {
    d.PrefixChangeReasons.push_back("tools");
  }
  if (previous.LogRewriteVersion != current.LogRewriteVersion) {
    d.PrefixChangeReasons.push_back("log_rewrite");
  }
  d.PrefixChanged = !d.PrefixChangeReasons.empty();
  d.PrefixHash = current.PrefixHash;
  d.SystemHash = current.SystemHash;
  d.ToolsHash = current.ToolsHash;
  d.LogRewriteVersion = current.LogRewriteVersion;
  d.ToolSchemaTokens = current.ToolSchemaTokens;
  // Without usage the cache token counts keep their defaults.
  if (usage) {
    d.CacheMissTokens = usage->CacheMissTokens;
    d.CacheHitTokens = usage->CacheHitTokens;
  }
  return d;
}

void ShapeTracker::Capture(std::string_view systemPrompt,
                           const std::vector<provider::ToolSchema>& tools, int64_t rewriteVersion) {
  // For the same inputs the hashes are kept and only the rewrite version, which is not part of
  // them, is updated.
  if (captured_ && systemPrompt == capturedSystem_ && tools == capturedTools_) {
    current_.LogRewriteVersion = rewriteVersion;
    return;
  }
  current_ = CaptureShape(systemPrompt, tools, rewriteVersion);
  capturedSystem_.assign(systemPrompt);
  capturedTools_ = tools;
  captured_ = true;
}

std::shared_ptr<const event::CacheDiagnostics> ShapeTracker::Complete(
    const provider::Usage* usage) {
  // Before any completed call, current_ is compared with itself, so the first diagnostics list no
  // reasons.
  const PrefixShape& previous = haveLast_ ? last_ : current_;
  auto diag =
      std::make_shared<const event::CacheDiagnostics>(CompareShape(previous, usage, current_));
  // The completed shape becomes the baseline for the next call's comparison.
  last_ = current_;
  haveLast_ = true;
  return diag;
}

}  // namespace tarnwick::agent
