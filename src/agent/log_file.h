// Conversation logs on disk: one JSON object per message and line, rewritten whole
// through a temporary file so that a reader always finds either the old or the new log.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session.h"
#include "agent/store_fs.h"
#include "base/error.h"
#include "provider/message.h"

namespace tarnwick::agent {

/// Writes the session's messages to path: directory created (0755), a ".session.<digits>.tmp"
/// file beside the log written, synced and closed, then moved over the log. The list is
/// copied under the session's read lock and written without it. On failure the log on
/// disk is untouched and the temporary file is removed.
base::Status Save(const Session& session, const std::string& path);
/// Save for a plain message list (legacy import, sub-agent transcripts).
base::Status SaveMessages(const std::vector<provider::Message>& messages, const std::string& path);

/// The log bytes of messages: one compact, HTML-safe JSON object and a line feed each.
std::string EncodeLog(const std::vector<provider::Message>& messages);

/// Reads a log strictly: any value that does not decode fails the whole load with
/// "decode <path>: <cause>"; open errors are returned unchanged. Rewrite version 0.
std::expected<std::shared_ptr<Session>, base::Error> LoadSession(const std::string& path);

/// The path of a new log in directory: "<UTC time>-<label>.jsonl", the time as
/// YYYYMMDD-HHMMSS.nnnnnnnnn, slashes and backslashes of the label replaced by "-", an
/// empty label read as "session". The bare file name when directory is empty.
std::string NewSessionPath(std::string_view directory, std::string_view label);
/// current when it is not empty; else a new path in directory when that is not empty;
/// else "".
std::string ContinueSessionPath(std::string_view current, std::string_view directory,
                                std::string_view label);

/// Splits a buffer the caller keeps alive into JSON values as a stream decoder does: any
/// white space between values, a clean end only between two values. The values are only
/// delimited here; their content is checked by whoever parses them.
class JsonStream {
 public:
  explicit JsonStream(std::string_view data) : data_(data) {}
  /// The next value's text; nullopt at a clean end; "unexpected EOF" for a value cut off
  /// by the end of the data, a syntax error where the delimiting sees one.
  std::expected<std::optional<std::string_view>, base::Error> Next();

 private:
  std::expected<size_t, base::Error> valueEnd(size_t start) const;
  std::string_view data_;
  size_t pos_ = 0;
};

/// Reads messages one after another from a log buffer. After an error it stays failed.
class MessageDecoder {
 public:
  explicit MessageDecoder(std::string_view data) : stream_(data) {}
  /// The next message; nullopt at a clean end; an error for a malformed or cut-off value.
  std::expected<std::optional<provider::Message>, base::Error> Next();

 private:
  JsonStream stream_;
  base::Error failed_;
};

}  // namespace tarnwick::agent
