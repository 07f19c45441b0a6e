// The checkpoint store: for one conversation log, what each turn's files held before the
// turn first changed them, so that code can be rewound. Every checkpoint is also kept as
// one JSON file in a folder beside the log, so a resumed conversation can still rewind.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/store_time.h"
#include "diff/change.h"

namespace tarnwick::checkpoint {

/// A file's content before the turn first changed it. Content is empty (nullopt) when the
/// turn created the file; Encoding is the on-disk encoding kind when it could be detected.
struct FileSnap {
  std::string Path;
  std::optional<std::string> Content;
  std::optional<int> Encoding;
};

/// One turn's record.
struct Checkpoint {
  int64_t Turn = 0;
  base::StoreTime Time;
  std::string Prompt;
  int64_t MsgIndex = 0;
  std::vector<FileSnap> Files;
};

/// The summary List gives for one checkpoint.
struct Meta {
  int64_t Turn = 0;
  base::StoreTime Time;
  std::string Prompt;
  std::vector<std::string> Paths;
};

/// The outcome of RestoreCode: the paths written back, the created paths deleted, and the
/// last failure met (empty when every path succeeded).
struct RestoreResult {
  std::vector<std::string> Restored;
  std::vector<std::string> Removed;
  base::Error Err;
};

/// The checkpoint folder of a conversation log: one trailing ".jsonl" replaced by ".ckpt"
/// (else ".ckpt" appended); empty for an empty log path.
std::string ckptDir(std::string_view logPath);

/// The compact JSON of a checkpoint, HTML-safe, without a final newline. Content that is
/// not valid UTF-8 is also kept exactly as "contentBase64".
std::string MarshalCheckpoint(const Checkpoint& c);
/// Decodes a checkpoint file; contentBase64, when present, gives the exact content.
std::expected<Checkpoint, base::Error> UnmarshalCheckpoint(std::string_view data);

/// path resolved against root (when relative) and cleaned; refused when root is set and
/// the result lies outside it.
std::expected<std::string, base::Error> safePath(std::string_view root, std::string_view path);

/// The store of one conversation log. Thread-safe: one mutex guards the checkpoints, and
/// file writes of one store never interleave. An empty dir keeps everything in memory.
class Store {
 public:
  /// A store over dir (loaded at once when not empty) confined to root (none when empty).
  Store(std::string dir, std::string root);

  /// Starts the checkpoint of a new turn, retiring the current one.
  void Begin(int64_t turn, std::string prompt, int64_t msgCount);
  /// Captures a file's prior content on its first change in the current turn.
  void Snapshot(const diff::Change& change);
  /// Turn number to message count; a later entry of the same turn wins.
  std::map<int64_t, int64_t> Bounds() const;
  /// One more than the largest turn held; 0 for an empty store.
  int64_t NextTurn() const;
  /// Every checkpoint's summary, by turn.
  std::vector<Meta> List() const;
  /// Writes back every file as it was before turn T first changed it. With a root, each
  /// path is resolved beneath a descriptor of it: a link leading out is refused for that
  /// path ("checkpoint path %q escapes workspace %q"), never followed.
  RestoreResult RestoreCode(int64_t turn) const;

 private:
  void load();
  void persist(const Checkpoint& c) const;
  std::vector<std::shared_ptr<Checkpoint>> all() const;
  base::Status restoreOne(const FileSnap& snap, RestoreResult& out) const;

  std::string dir_;
  std::string root_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Checkpoint>> done_;
  std::shared_ptr<Checkpoint> cur_;
  std::set<std::string> seen_;
};

}  // namespace tarnwick::checkpoint
