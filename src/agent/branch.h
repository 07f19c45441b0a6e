// Branch metadata beside each conversation log (the ".meta" sidecar) and the two listings
// of a sessions directory built on it: sessions by last activity, branches by creation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store_time.h"
#include "base/error.h"

namespace tarnwick::agent {

/// The sidecar record: the log's place in the tree of branches and its times. Scope,
/// WorkspaceRoot and the topic fields are only carried over, never set here.
struct BranchMeta {
  std::string ID;
  std::string Name;
  std::string ParentID;
  int64_t ForkTurn = 0;  // -1: a branch that copies the whole conversation
  int64_t ForkMessageIndex = 0;
  StoreTime CreatedAt;
  StoreTime UpdatedAt;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string TopicID;
  std::string TopicTitle;

  /// "project" when Scope is exactly that, else "global".
  std::string DefaultScope() const;
};

/// One entry of the branch listing.
struct BranchInfo {
  BranchMeta Meta;
  std::string Path;
  StoreTime ModTime;  // the log file's modification time, local
  std::string Preview;
  int64_t Turns = 0;
};

/// One entry of the session listing.
struct SessionInfo {
  std::string Path;
  StoreTime CreatedAt;
  StoreTime LastActivityAt;
  StoreTime ModTime;  // the same instant as LastActivityAt
  std::string Preview;
  int64_t Turns = 0;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string TopicID;
  std::string TopicTitle;
};

/// The last element of the log path without its extension; "" for "".
std::string BranchID(std::string_view logPath);
/// logPath + ".meta"; "" for "".
std::string BranchMetaPath(std::string_view logPath);

/// The sidecar of a log: nullopt when the path is empty or the sidecar is missing; read
/// errors unchanged; "decode branch meta <sidecar>: <cause>" for bad content. An empty
/// id is filled from the log path.
std::expected<std::optional<BranchMeta>, base::Error> LoadBranchMeta(const std::string& logPath);

/// The outcome of a sidecar write: the record as written (ids and times filled in once
/// that step was reached) and the error, empty on success.
struct SavedBranchMeta {
  BranchMeta Meta;
  base::Error Err;
};
/// Writes the sidecar whole through a ".branch.<digits>.tmp" file: empty id from the log
/// path, zero CreatedAt now, UpdatedAt now when touch is set or it is zero.
SavedBranchMeta saveBranchMeta(const std::string& logPath, BranchMeta meta, bool touch);
/// saveBranchMeta with touch set (new branches and forks).
base::Status SaveBranchMeta(const std::string& logPath, const BranchMeta& meta);
/// The existing sidecar, or a new one whose two times are the log's modification time
/// (now when the log cannot be examined).
std::expected<BranchMeta, base::Error> EnsureBranchMeta(const std::string& logPath);
/// EnsureBranchMeta, then UpdatedAt = now.
base::Status TouchBranchMeta(const std::string& logPath);

/// The logs of directory (files ending exactly in ".jsonl", no subdirectories) that have
/// a user message, newest activity first. A missing directory gives an empty list.
std::expected<std::vector<SessionInfo>, base::Error> ListSessions(const std::string& directory);
/// The same logs as branches, oldest first; logs with an unreadable sidecar are left out.
std::expected<std::vector<BranchInfo>, base::Error> ListBranches(const std::string& directory);

/// Preview of the first user message with text (80 code points at most, cut to 77 and
/// "…") and the number of user messages, reading until the first value that fails.
struct Preview {
  std::string Text;
  int64_t Turns = 0;
};
Preview previewSession(const std::string& logPath);

/// The sidecar bytes: two-space indented, HTML-safe JSON and a line feed.
std::string EncodeBranchMeta(const BranchMeta& meta);
/// A branch entry as one compact JSON object: the sidecar keys, then "Path", "ModTime",
/// "Preview" and "Turns".
std::string EncodeBranchInfo(const BranchInfo& info);

}  // namespace tarnwick::agent
