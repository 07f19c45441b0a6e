// Skills: reusable Markdown playbooks that the model (or the user, as /<name>) invokes by
// name. A skill runs inline (its body is handed to the model as instructions) or as a
// sub-agent (an isolated child loop gets the body as its system prompt). The store finds
// skill files under an ordered set of roots, merges them with the built-in skills, hides
// disabled names and writes new skill files.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::skill {

/// Where a skill came from.
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeCustom = "custom";
inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kScopeBuiltin = "builtin";

/// How a skill runs.
inline constexpr std::string_view kRunAsInline = "inline";
inline constexpr std::string_view kRunAsSubagent = "subagent";

/// The state of a root folder.
inline constexpr std::string_view kPathOK = "ok";
inline constexpr std::string_view kPathMissing = "missing";
inline constexpr std::string_view kPathNotDirectory = "not-directory";
inline constexpr std::string_view kPathUnreadable = "unreadable";

/// The path of every built-in skill.
inline constexpr std::string_view kBuiltinPath = "(builtin)";

/// One skill; a plain value that callers own.
struct Skill {
  std::string Name;
  std::string Description;  // trimmed; may be empty
  std::string Body;         // trimmed, with a folder skill's references appended
  std::string Scope;        // one of the kScope* texts
  std::string Path;         // the file read, or "(builtin)"
  std::vector<std::string> AllowedTools;
  std::string RunAs = std::string(kRunAsInline);
  std::string Model;
  std::string Effort;

  bool operator==(const Skill&) const = default;
};

/// One root as reported to callers; a lower Priority wins a name clash.
struct Root {
  std::string Dir;
  std::string Scope;
  int Priority = 0;
  std::string Status;  // one of the kPath* texts

  bool operator==(const Root&) const = default;
};

/// Receives one complete warning line per call.
using WarningWriter = std::function<void(std::string_view line)>;

/// The record a store is built from.
struct StoreOptions {
  std::string HomeDir;  // empty: the user's home directory
  std::string ProjectRoot;
  std::vector<std::string> CustomPaths;
  std::vector<std::string> ExcludedPaths;
  std::vector<std::string> DisabledNames;
  int MaxDepth = 0;  // 0 means 3; clamped to 1..5
  bool DisableBuiltins = false;
  /// The user trusts the project. Otherwise its skills are confined as its instruction
  /// documents are: a project skill's files are read only when their real paths (links
  /// resolved) lie inside the project tree.
  bool TrustedProject = false;
  WarningWriter Stderr;  // empty: the process's standard error
};

/// Whether name is 1 to 64 letters, digits, ".", "_" or "-", beginning with a letter or
/// digit. Not trimmed.
bool IsValidName(std::string_view name);

/// Finds, reads and writes skills. Fixed after New; every List and Read walks the roots
/// again (no cache), so concurrent calls from several threads are safe. Warnings of
/// concurrent walks reach the writer one whole line at a time.
class Store {
 public:
  explicit Store(StoreOptions opts);

  /// The kept roots in priority order, with their current status.
  std::vector<Root> Roots() const;
  bool HasProjectScope() const { return !projectRoot_.empty(); }
  /// Every visible skill, by name in byte order.
  std::vector<Skill> List() const;
  /// The visible skill named exactly name.
  std::optional<Skill> Read(std::string_view name) const;
  /// Writes a new folder skill from the stub template; the path of its SKILL.md.
  std::expected<std::string, base::Error> Create(std::string_view name,
                                                 std::string_view scope) const;
  /// Writes a new folder skill with content; the path of its SKILL.md.
  std::expected<std::string, base::Error> CreateWithContent(std::string_view name,
                                                            std::string_view scope,
                                                            std::string_view content) const;

  const std::string& HomeDir() const { return homeDir_; }
  const std::string& ProjectRoot() const { return projectRoot_; }
  int MaxDepth() const { return maxDepth_; }

 private:
  using Visited = std::set<std::string>;
  void scanDir(const std::string& dir, std::string_view scope, int depth, Visited& visited,
               std::vector<Skill>& out) const;
  std::optional<Skill> readEntry(const std::string& dir, std::string_view scope,
                                 const std::string& name) const;
  std::optional<Skill> parse(const std::string& path, std::string_view defaultName,
                             std::string_view scope) const;
  bool disabledName(std::string_view name) const;
  /// The path to read for a file or folder found under a root of scope: itself, or for the
  /// project's its real path (links resolved); empty when it may not be read.
  std::string admit(const std::string& path, std::string_view scope) const;
  void warn(std::string_view line) const;

  std::string homeDir_;
  std::string projectRoot_;
  std::string projectTree_;  // what the project's files are confined to
  bool trustedProject_ = false;
  std::vector<std::string> customPaths_;
  std::set<std::string> excludedPaths_;
  std::set<std::string> disabled_;
  int maxDepth_ = 3;
  bool disableBuiltins_ = false;
  WarningWriter stderr_;
  std::shared_ptr<std::mutex> warnMu_ = std::make_shared<std::mutex>();
};

std::shared_ptr<Store> New(StoreOptions opts);

/// 0 becomes 3; below 1 becomes 1; above 5 becomes 5.
int normalizeMaxDepth(int depth);
/// Trimmed, "~" expanded against home, made absolute against base, cleaned; blanks dropped.
std::vector<std::string> resolveCustomPaths(const std::vector<std::string>& paths,
                                            std::string_view base, std::string_view home);
/// The status of a root folder.
std::string pathStatus(const std::string& dir);
/// Names never descended into: hidden ones and asset, script, reference and package folders.
bool shouldSkipScanDir(std::string_view name);
/// The file text of Create.
std::string stubBody(std::string_view name);

/// The seven skills that ship with the program, fresh on every call.
std::vector<Skill> builtinSkills();
/// Replaces the process-wide extra read tools that the read-only built-ins may use.
void SetExtraReadTools(std::vector<std::string> names);

}  // namespace tarnwick::skill
