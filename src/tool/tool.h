// The tool contract: everything the model can call, its optional preview face, progress
// reporting, the registry of one agent's tools and the process-wide built-in catalogue.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diff/change.h"
#include "provider/message.h"
#include "tool/output_limit.h"

namespace tarnwick::tool {

/// What one call returns: the result text and, for a failed call, the error. Both may be
/// set: a failed call's text is shown after its error.
struct Result {
  std::string Output;
  base::Error Err;
  /// Set when the tool cut Output itself with TruncationMarker.
  std::optional<OutputCut> Cut = std::nullopt;
};

/// The result of a computation that yields either the output text or the call's error.
inline Result ResultOf(std::expected<std::string, base::Error> out) {
  if (!out) return {"", std::move(out.error())};
  return {std::move(*out), {}};
}

/// Something the model can call. Implementations are safe for concurrent Execute calls
/// when they are ReadOnly (read-only calls of one answer run in parallel).
class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  virtual Result Execute(const base::Context& ctx, std::string_view args) = 0;
  virtual std::string Name() const = 0;
  virtual bool ReadOnly() const = 0;
  /// The JSON Schema of the arguments; empty means an object without declared properties.
  virtual std::string Schema() const = 0;
};

/// Optional second face of a file-changing tool: the change a call would make, unwritten.
class Previewer {
 public:
  virtual ~Previewer() = default;
  virtual std::expected<diff::Change, base::Error> Preview(std::string_view args) = 0;
};

using ProgressFunc = std::function<void(std::string_view line)>;

/// A context carrying fn; each line a running tool reports goes to it.
base::Context WithProgress(const base::Context& ctx, ProgressFunc fn);
/// The progress function ctx carries, or an empty function.
ProgressFunc ProgressFrom(const base::Context& ctx);

/// Files a built-in tool under its name; a duplicate stops the program with
/// "tool: duplicate built-in <name>". Start-up code only.
void RegisterBuiltin(std::shared_ptr<Tool> t);
/// Every built-in, ordered by name.
std::vector<std::shared_ptr<Tool>> Builtins();
std::shared_ptr<Tool> LookupBuiltin(std::string_view name);

/// The tools of one agent by name, in first-registration order, with canonical schemas.
/// Thread-safe.
class Registry {
 public:
  /// Adds or replaces (in place) a tool; its schema is canonicalised once here.
  void Add(std::shared_ptr<Tool> t);
  /// The tool of that name, or empty.
  std::shared_ptr<Tool> Get(std::string_view name) const;
  size_t Len() const;
  std::vector<std::string> Names() const;
  /// One schema per tool, ordered by name in byte order.
  std::vector<provider::ToolSchema> Schemas() const;
  /// Removes every tool whose name begins with prefix; returns how many.
  int RemovePrefix(std::string_view prefix);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Tool>, std::less<>> tools_;
  std::vector<std::string> order_;
  std::map<std::string, std::string, std::less<>> canon_;
};

std::shared_ptr<Registry> NewRegistry();

/// Splits "mcp__<server>__<tool>"; false unless both parts are non-empty.
struct MCPName {
  std::string Server;
  std::string Tool;
};
bool SplitMCPName(std::string_view name, MCPName& out);

/// The preview of a file-changing call: only for a present, writing tool with a Preview
/// that succeeds on a non-binary change.
bool PreviewChange(const std::shared_ptr<Tool>& t, std::string_view args, diff::Change& out);

}  // namespace tarnwick::tool
