/*
 * Writes and reads conversation logs holding one JSON message per line. SaveMessages encodes into
 * a locked temporary file in the target's directory, syncs and closes it, and only then replaces
 * the target. JsonStream splits a buffer into successive JSON values by scanning quotes and
 * brackets without building them. MessageDecoder turns each value into a message and keeps its
 * first error, so later calls repeat it. NewSessionPath names new logs by UTC time to the
 * nanosecond plus a sanitised label.
 */
#include "agent/log_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "agent/log_lock.h"
#include "agent/log_reader.h"
#include "agent/store_fs.h"
#include "agent/store_time.h"
#include "base/json.h"
#include "base/text.h"
#include "fileutil/replace.h"
#include "fileutil/temp.h"

namespace tarnwick::agent {

namespace {

// Bytes that end a bare literal such as a number, true or null: white space, structural characters
// or a quote.
bool endsLiteral(char c) {
  return base::IsJsonSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' ||
         c == ':' || c == '"';
}

// The offending byte in single quotes, as a stream decoder reports it: '}' and '\n'.
std::string quoteChar(char c) {
  // Both quote characters are handled here; every other byte is quoted by GoQuote with its
  // surrounding double quotes removed.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  base::AppendRune(rune, static_cast<unsigned char>(c));
  std::string quoted = base::GoQuote(rune);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

base::Error syntaxError(char c, std::string_view context) {
  return base::NewError(fmt::format("invalid character {} {}", quoteChar(c), context));
}

// Writes the lines to the open temporary file; a failure is reported like an encoder's.
base::Status writeLines(int fd, const std::string& path,
                        const std::vector<provider::Message>& messages) {
  // 64 KiB: small lines gather into one piece per write, keeping writes few.
  constexpr size_t kPiece = 1 << 16;
  std::string chunk;
  auto flush = [&] {
    if (chunk.empty() || WriteAll(fd, chunk)) {
      chunk.clear();
      return true;
    }
    return false;
  };
  for (const provider::Message& m : messages) {
    std::string line = provider::MarshalMessage(m);
    if (line.size() >= kPiece) {
      // A large message goes out as it is: gathering it into the piece would hold a
      // second copy of it in memory.
      if (!flush() || !WriteAll(fd, line)) {
        return std::unexpected(fileutil::PathError("write", path, errno));
      }
      // The line feed after a large line starts the next piece instead of being written alone.
      chunk = "\n";
      continue;
    }
    chunk += line;
    chunk += '\n';
    if (chunk.size() >= kPiece && !flush()) {
      return std::unexpected(fileutil::PathError("write", path, errno));
    }
  }
  if (!chunk.empty() && !WriteAll(fd, chunk)) {
    return std::unexpected(fileutil::PathError("write", path, errno));
  }
  return {};
}

}  // namespace

std::string EncodeLog(const std::vector<provider::Message>& messages) {
  std::string out;
  for (const provider::Message& m : messages) {
    out += provider::MarshalMessage(m);
    out += '\n';
  }
  return out;
}

base::Status Save(const Session& session, const std::string& path) {
  if (path.empty()) return std::unexpected(base::NewError("empty session path"));
  // Written straight from the conversation: a copy would double a large answer's memory.
  return session.Read(
      [&](const std::vector<provider::Message>& messages) { return SaveMessages(messages, path); });
}

base::Status SaveMessages(const std::vector<provider::Message>& messages, const std::string& path) {
  if (path.empty()) return std::unexpected(base::NewError("empty session path"));
  std::string dir = DirOf(path);
  if (auto s = MkdirAll(dir); !s)
    return std::unexpected(base::Wrap("create session dir", s.error()));
  auto tmp = CreateLockedTemp(dir, ".session.", ".tmp");
  if (!tmp) return std::unexpected(base::Wrap("create session tmp", tmp.error()));
  // A second descriptor keeps the temporary file locked after the checked close, until
  // it is renamed: a listing removes only leftovers nobody holds.
  const int hold = ::dup(tmp->fd);
  // Removes the temporary file and drops the hold; callers close or have closed tmp->fd
  // themselves.
  auto discard = [&] {
    ::unlink(tmp->path.c_str());
    if (hold >= 0) ::close(hold);
  };
  base::Status written = writeLines(tmp->fd, tmp->path, messages);
  // Synced before the replace, so the target is not renamed onto data still unwritten.
  if (written && ::fsync(tmp->fd) != 0) {
    written = std::unexpected(fileutil::PathError("sync", tmp->path, errno));
  }
  if (!written) {
    ::close(tmp->fd);
    discard();
    return std::unexpected(base::Wrap("encode message", written.error()));
  }
  // A close error can report a deferred write failure, so it fails the save too.
  if (::close(tmp->fd) != 0) {
    int err = errno;
    discard();
    return std::unexpected(fileutil::PathError("close", tmp->path, err));
  }
  if (auto s = fileutil::ReplaceFile(tmp->path, path); !s) {
    discard();
    return s;
  }
  // After the replace the temporary path no longer names the file, so only the hold is closed.
  if (hold >= 0) ::close(hold);
  return {};
}

// Returns the offset just past the value that starts at start, a non-space byte. Strings, objects
// and arrays are bracket-counted with strings skipped; beyond control bytes in strings and the
// depth limit nothing is checked here. Example: for {"a":[1]} the depth goes 1 at {, 2 at [, 1 at
// ], and 0 at }, returning 9.
std::expected<size_t, base::Error> JsonStream::valueEnd(size_t start) const {
  const std::string_view d = data_;
  char first = d[start];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool inString = false;
    for (size_t i = start; i < d.size(); ++i) {
      char c = d[i];
      if (inString) {
        if (c == '\\') {
          // Skips the escaped byte so an escaped quote does not end the string.
          ++i;
        } else if (c == '"') {
          inString = false;
          // A top-level string ends at its closing quote.
          if (depth == 0) return i + 1;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          return std::unexpected(syntaxError(c, "in string literal"));
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        if (++depth > static_cast<int>(base::kMaxJsonDepth)) {
          return std::unexpected(base::JsonDepthError(c));
        }
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::unexpected(base::ErrUnexpectedEOF());
  }
  if (first == '}' || first == ']' || first == ',' || first == ':') {
    return std::unexpected(syntaxError(first, "looking for beginning of value"));
  }
  // Any other value, a number, true, false, null or a stray byte, runs to the next byte that ends
  // a literal; checking it is left to the decoder.
  size_t i = start;
  while (i < d.size() && !endsLiteral(d[i])) ++i;
  return i;
}

std::expected<std::optional<std::string_view>, base::Error> JsonStream::Next() {
  while (pos_ < data_.size() && base::IsJsonSpace(data_[pos_])) ++pos_;
  if (pos_ >= data_.size()) return std::optional<std::string_view>();
  auto end = valueEnd(pos_);
  if (!end) return std::unexpected(end.error());
  std::string_view value = data_.substr(pos_, *end - pos_);
  // A literal cut off by the end of the data is a truncation, not a syntax error.
  if (*end == data_.size() && value != "true" && value != "false" && value != "null" &&
      (std::string_view("true").starts_with(value) ||
       std::string_view("false").starts_with(value) ||
       std::string_view("null").starts_with(value))) {
    return std::unexpected(base::ErrUnexpectedEOF());
  }
  pos_ = *end;
  return std::optional<std::string_view>(value);
}

std::expected<std::optional<provider::Message>, base::Error> MessageDecoder::Next() {
  // After one failure every later call returns the same error without reading further.
  if (failed_) return std::unexpected(failed_);
  auto value = stream_.Next();
  if (!value) {
    failed_ = value.error();
    return std::unexpected(failed_);
  }
  if (!value->has_value()) return std::optional<provider::Message>();
  // A null value decodes to an empty message without calling the unmarshaller.
  if (**value == "null") return std::optional<provider::Message>(provider::Message{});
  auto m = provider::UnmarshalMessage(**value);
  if (!m) {
    failed_ = m.error();
    return std::unexpected(failed_);
  }
  return std::optional<provider::Message>(std::move(*m));
}

std::expected<std::shared_ptr<Session>, base::Error> LoadSession(const std::string& path) {
  auto data = ReadLogFile(path);
  if (!data) return std::unexpected(data.error());
  auto messages = DecodeLog(*data);
  if (!messages) {
    return std::unexpected(base::Wrap(fmt::format("decode {}", path), messages.error()));
  }
  return std::make_shared<Session>(std::move(*messages));
}

std::string NewSessionPath(std::string_view directory, std::string_view label) {
  // Slashes and backslashes become dashes so the name stays in one directory, e.g. label "a/b"
  // ends the name in "-a-b.jsonl"; an empty label becomes "session".
  std::string clean(label);
  for (char& c : clean) {
    if (c == '/' || c == '\\') c = '-';
  }
  if (clean.empty()) clean = "session";
  StoreTime now = NowUTC();
  std::time_t tt = static_cast<std::time_t>(now.unix);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string name =
      fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:09d}-{}.jsonl", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, now.nsec, clean);
  return JoinPath(directory, name);
}

std::string ContinueSessionPath(std::string_view current, std::string_view directory,
                                std::string_view label) {
  // An existing path is kept; otherwise a new one in directory, or "" when there is neither.
  if (!current.empty()) return std::string(current);
  if (!directory.empty()) return NewSessionPath(directory, label);
  return {};
}

}  // namespace tarnwick::agent
