// The metadata file of an editor-protocol session, kept beside its conversation log: the
// session's working directory, title and times. Where it lives, how it is read, written
// and listed, titles, and the removal of all of a session's files.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/protocol.h"
#include "base/error.h"
#include "base/store_time.h"
#include "provider/message.h"

namespace tarnwick::acp {

/// The stored record. Times made here are UTC; times read from a file keep their offset.
/// A zero time is unset.
struct acpSessionMeta {
  std::string sessionId;
  std::string cwd;
  std::string title;  ///< left out when empty
  base::StoreTime createdAt;
  base::StoreTime updatedAt;

  /// The listing entry: id, cwd and title copied, updatedAt when set, extra as "_meta"
  /// (null: none).
  SessionInfo info(const nlohmann::json& extra = nullptr) const;
};

/// RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string formatMetaTime(const base::StoreTime& t);

/// The file's bytes: the record indented by two spaces, then a line feed.
std::string encodeACPMeta(const acpSessionMeta& m);
/// Reads the file's bytes; unknown members are ignored, a member of the wrong type fails.
std::expected<acpSessionMeta, base::Error> decodeACPMeta(std::string_view data);

/// The transcript without its extension, then ".acp.json"; "" for "".
std::string acpMetaPath(std::string_view transcript);
/// The transcript without a final ".jsonl", then ".ckpt".
std::string checkpointPath(std::string_view transcript);
/// The transcript's base name without its extension.
std::string sessionIDFromTranscript(std::string_view transcript);
/// sessionDir joined with id + ".jsonl".
std::string transcriptPath(std::string_view sessionDir, std::string_view id);
/// True when path exists and is not a directory.
bool sessionFileExists(const std::string& path);

/// The record beside transcript: none when there is no metadata path or file; a read
/// failure, or "decode ACP session metadata <path>: <cause>".
std::expected<std::optional<acpSessionMeta>, base::Error> loadACPMeta(std::string_view transcript);

/// Writes m beside transcript (nothing when there is no metadata path), filling an empty
/// id from the transcript and unset times with now (updatedAt with createdAt). Goes
/// through a temporary ".acp-session.*.tmp" in the same directory and a replace, so the
/// file is only ever replaced whole; the temporary file never survives a failure.
base::Status saveACPMeta(std::string_view transcript, acpSessionMeta m);

/// The records of dir in directory order: a missing dir lists nothing; entries without a
/// transcript, unreadable ones and ones without a cwd are skipped; an empty id becomes
/// the file's base name.
std::expected<std::vector<acpSessionMeta>, base::Error> listACPMetas(const std::string& dir);

/// The record of a conversation being opened from its log: the stored one, or a fresh
/// one with times from the log's modification time; then gaps filled and a non-empty cwd
/// applied.
acpSessionMeta metadataForLoadedSession(std::string_view transcript, std::string_view sessionID,
                                        std::string_view cwd,
                                        const std::vector<provider::Message>& history);

/// The words of text joined by single spaces: at most 80 code points, else the first 77
/// followed by "...".
std::string previewTitle(std::string_view text);
/// previewTitle of the first user message that gives a non-empty one; "" otherwise.
std::string titleFromHistory(const std::vector<provider::Message>& messages);

/// Removes the transcript, its ".meta" sidecar, the metadata file, the checkpoint
/// directory and the session's sub-agent runs, in that order; what is already gone is
/// skipped, the first other failure stops the removal.
base::Status deleteSessionFiles(std::string_view transcript);

}  // namespace tarnwick::acp
