// The fingerprint of a model call's stable prompt front (system prompt and tool schemas,
// plus the log's rewrite version), compared call by call so that a usage event can say
// why the provider's prompt cache missed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "event/event.h"
#include "provider/message.h"

namespace tarnwick::agent {

struct PrefixShape {
  std::string SystemHash;
  std::string ToolsHash;
  std::string PrefixHash;
  int64_t LogRewriteVersion = 0;
  int64_t ToolSchemaTokens = 0;
};

/// SHA-256 of already encoded JSON, its first 8 bytes as 16 lowercase hex digits.
std::string shortHashJSON(std::string_view encoded);
/// shortHash of a text value: the digest is taken over its quoted JSON form.
std::string shortHash(std::string_view text);

/// A copy sorted by Name, then Description, then the bytes of Parameters.
std::vector<provider::ToolSchema> normalizeToolSchemas(std::vector<provider::ToolSchema> schemas);
/// The JSON of a schema list: [{"name","description","parameters"}...], parameters
/// embedded as an encoder embeds raw JSON (compacted, HTML-safe); "null" when absent.
std::string encodeToolSchemas(const std::vector<provider::ToolSchema>& schemas);

PrefixShape CaptureShape(std::string_view systemPrompt,
                         const std::vector<provider::ToolSchema>& tools, int64_t rewriteVersion);
/// Reasons, in order and each once: "system", "tools", "log_rewrite". Hashes of a
/// previous shape that was never captured (empty) give no reason.
event::CacheDiagnostics CompareShape(const PrefixShape& previous, const provider::Usage* usage,
                                     const PrefixShape& current);

/// The turn loop's tracker: captures before each call, compares after each completed one
/// with the last completed one (the first call compares with itself). Turn thread only.
/// The system prompt and tool schemas rarely change between calls, so a capture of the
/// same texts as the one before reuses its hashes instead of encoding them again.
class ShapeTracker final : public PrefixTracker {
 public:
  void Capture(std::string_view systemPrompt, const std::vector<provider::ToolSchema>& tools,
               int64_t rewriteVersion) override;
  std::shared_ptr<const event::CacheDiagnostics> Complete(const provider::Usage* usage) override;

  bool HaveLast() const { return haveLast_; }
  const PrefixShape& Last() const { return last_; }

 private:
  PrefixShape current_;
  std::string capturedSystem_;  // the inputs current_ was computed from
  std::vector<provider::ToolSchema> capturedTools_;
  bool captured_ = false;
  PrefixShape last_;
  bool haveLast_ = false;
};

}  // namespace tarnwick::agent
