// The sub-agent transcript store: each sub-agent run of a saved parent conversation keeps
// its own conversation log and a metadata file, so that a later call can continue the run
// with everything it has seen or copy it into a new run. The store makes references,
// prepares the session a run works on, checks that a run to be resumed still matches what
// would be started now, records outcomes, and keeps one prepared run per reference.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session.h"
#include "base/random.h"
#include "agent/store_time.h"
#include "base/error.h"
#include "tool/tool.h"

namespace tarnwick::agent {

/// What a sub-agent run is; passed by value to the prepare calls.
struct SubagentSpec {
  std::string Kind;  // "task" or "skill"
  std::string Name;  // "task", or the skill's name
  std::string WorkspaceRoot;
  std::string ParentSession;  // identifier of the parent conversation
  std::string ParentToolCallID;
  std::string SystemPrompt;  // only its hash is recorded
  std::shared_ptr<tool::Registry> Tools;  // may be absent
  std::string Model;
  std::string Effort;
};

using SubagentStatus = std::string;
inline constexpr std::string_view kSubagentRunning = "running";
inline constexpr std::string_view kSubagentCompleted = "completed";
inline constexpr std::string_view kSubagentFailed = "failed";

/// The content of a metadata file, fields in the order of the file's keys.
struct SubagentMeta {
  std::string Ref;
  StoreTime CreatedAt;
  StoreTime UpdatedAt;
  SubagentStatus Status;
  std::string Kind;
  std::string Name;
  std::string WorkspaceRoot;
  std::string ParentSession;     // left out of the file when empty
  std::string ParentToolCallID;  // left out of the file when empty
  std::string SystemPromptHash;
  std::optional<std::vector<std::string>> ToolScope;  // null without a registry
  std::string ToolSchemaHash;
  std::string Model;
  std::string Effort;
};

/// The metadata file's bytes: indented by two spaces, HTML-safe strings, one final newline.
std::string EncodeSubagentMeta(const SubagentMeta& m);
/// Reads a metadata file's JSON; unknown keys are ignored.
std::expected<SubagentMeta, base::Error> DecodeSubagentMeta(std::string_view json);

class SubagentStore;

/// One prepared run, owned by the caller until Release (also called by the destructor, so
/// no way out of a run leaves its reference held). An ephemeral run has no reference, no
/// metadata and no store.
class SubagentRun {
 public:
  SubagentRun() = default;
  ~SubagentRun() { Release(); }
  SubagentRun(const SubagentRun&) = delete;
  SubagentRun& operator=(const SubagentRun&) = delete;

  std::string Ref;
  std::shared_ptr<agent::Session> Session;
  SubagentMeta Meta;

  /// Frees the reference once; later calls do nothing.
  void Release();

 private:
  friend class SubagentStore;
  std::shared_ptr<SubagentStore> store_;
  std::function<void()> release_;
  std::mutex releaseMu_;
};

/// One entry of a listing.
struct SubagentArtifact {
  std::string Ref;
  std::string SessionPath;
  std::string MetaPath;
  SubagentMeta Meta;
};

using RunResult = std::expected<std::shared_ptr<SubagentRun>, base::Error>;

/// The store over one directory. Thread-safe: the lock guards only the set of references
/// in use, never a file operation.
class SubagentStore : public std::enable_shared_from_this<SubagentStore> {
 public:
  explicit SubagentStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }

  /// A new run under a new reference, on a session holding only the system prompt.
  /// Writes nothing.
  RunResult PrepareFresh(SubagentSpec spec);
  /// The run of ref on its saved transcript, after the owner and identity checks.
  RunResult PrepareContinue(std::string_view ref, SubagentSpec spec);
  /// A copy of ref's transcript under a new reference; the source is only read.
  RunResult PrepareFork(std::string_view ref, SubagentSpec spec);

  /// Writes the run's metadata as "running".
  base::Status MarkRunning(SubagentRun* run);
  /// Writes the transcript, then the metadata as "completed".
  base::Status SaveCompleted(SubagentRun* run);
  /// Writes the transcript (when there is a session) and the metadata as "failed", both
  /// even when the first fails; the failures joined.
  base::Status SaveFailed(SubagentRun* run);

  std::expected<SubagentMeta, base::Error> LoadMeta(std::string_view ref) const;

  std::string sessionPath(std::string_view ref) const;
  std::string metaPath(std::string_view ref) const;

 private:
  std::expected<std::function<void()>, base::Error> lock(const std::string& ref);
  base::Status saveMeta(const SubagentMeta& m) const;
  std::shared_ptr<SubagentRun> makeRun(std::string ref, std::shared_ptr<agent::Session> s,
                                       SubagentMeta meta, std::function<void()> release);
  /// A run under a new reference, marked running, over the given conversation.
  RunResult prepareNew(const SubagentSpec& spec, std::shared_ptr<agent::Session> s);
  /// The stored transcript of ref.
  std::expected<std::shared_ptr<agent::Session>, base::Error> loadTranscript(
      const std::string& ref) const;

  std::string dir_;
  std::mutex mu_;  // guards locked_
  std::set<std::string> locked_;
};

/// The directory of the sub-agent files of the conversation logs kept in logDir. Both the
/// store and the listings by parent use it, so that deleting a conversation finds the
/// transcripts of its sub-agents.
std::string SubagentDir(std::string_view logDir);

/// A store over dir; none when dir is blank.
std::shared_ptr<SubagentStore> NewSubagentStore(std::string dir);
/// A store over SubagentDir(logDir); none when logDir is blank.
std::shared_ptr<SubagentStore> NewSubagentStoreForLogDir(std::string_view logDir);

/// The calls of a possibly absent store, with the messages for a missing one.
RunResult PrepareFresh(const std::shared_ptr<SubagentStore>& s, SubagentSpec spec);
RunResult PrepareContinue(const std::shared_ptr<SubagentStore>& s, std::string_view ref,
                          SubagentSpec spec);
RunResult PrepareFork(const std::shared_ptr<SubagentStore>& s, std::string_view ref,
                      SubagentSpec spec);
base::Status MarkRunning(const std::shared_ptr<SubagentStore>& s, SubagentRun* run);
base::Status SaveCompleted(const std::shared_ptr<SubagentStore>& s, SubagentRun* run);
base::Status SaveFailed(const std::shared_ptr<SubagentStore>& s, SubagentRun* run);

/// A run without reference on a session holding only the system prompt; never saved.
std::shared_ptr<SubagentRun> EphemeralSubagentRun(std::string_view systemPrompt);

/// "Subagent reference: <ref>\n\nFinal answer:\n<answer>", or the bare answer without ref.
std::string FormatSubagentResult(std::string_view ref, std::string_view answer);

/// The runs under SubagentDir(root) whose metadata names parentSession.
std::expected<std::vector<SubagentArtifact>, base::Error> ListSubagentsByParent(
    std::string_view root, std::string_view parentSession);
/// Removes the transcript and metadata of every run that ListSubagentsByParent gives.
base::Status DeleteSubagentsByParent(std::string_view root, std::string_view parentSession);

// Internal pieces, exposed for tests.
bool validSubagentRef(std::string_view ref);
std::expected<std::string, base::Error> newRef();
std::string bytesHash(std::string_view data);
struct ToolIdentity {
  std::optional<std::vector<std::string>> Scope;
  std::string SchemaHash;
};
ToolIdentity toolIdentity(const std::shared_ptr<tool::Registry>& tools);
SubagentMeta metaFromSpec(std::string ref, SubagentStatus status, StoreTime created,
                          StoreTime updated, const SubagentSpec& spec);
base::Status validateMeta(const SubagentMeta& stored, const SubagentSpec& spec);
base::Status validateContinueOwner(const SubagentMeta& stored, const SubagentSpec& spec);

using base::cryptoRandom;

}  // namespace tarnwick::agent
