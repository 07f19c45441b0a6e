// The program's structured logger: a message plus key/value fields, filtered by a
// process-wide minimum level and handed to one process-wide output.
//
// Never log a secret. Fields are written as given: keeping API keys, tokens, passwords
// and URLs with user-info out of messages and fields is the caller's job.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::base::log {

enum class Level { kDebug, kInfo, kWarn, kError };

/// One key/value pair; value is already rendered as text.
struct Field {
  std::string key;
  std::string value;
};

/// An error value logged as its message under the key "err".
Field Err(const base::Error& e);

struct Record {
  Level level;
  std::string message;
  std::vector<Field> fields;
  std::chrono::system_clock::time_point time;
};

/// Where records go. Write is called from any thread, concurrently: an output guards
/// its own state. It must not log itself.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(const Record& r) = 0;
};

/// Appends one Format line per record to a file, made with mode 0600 on first use and
/// never followed through a symbolic link. A file grown past maxBytes is moved aside to
/// path + ".1" (replacing the older one) before the next line, so the log stays bounded.
/// A record that cannot be written is dropped: there is nowhere left to report it.
class FileOutput final : public Output {
 public:
  explicit FileOutput(std::string path, size_t maxBytes = size_t{1} << 20);
  ~FileOutput() override;
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;
  void Write(const Record& r) override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  size_t maxBytes_;
  std::mutex mu_;  // guards fd_
  int fd_ = -1;
};

/// Replaces the output; null restores the default, one Format line per record on
/// standard error.
void SetOutput(std::shared_ptr<Output> out);
/// The output set by SetOutput; null while the default is in use.
std::shared_ptr<Output> CurrentOutput();

/// Records below min are dropped before they reach the output. The default is kInfo.
void SetLevel(Level min);
Level CurrentLevel();
/// Whether a record of this level would be written, for callers whose fields are costly.
bool Enabled(Level level);

void Debug(std::string_view msg, std::vector<Field> fields = {});
void Info(std::string_view msg, std::vector<Field> fields = {});
void Warn(std::string_view msg, std::vector<Field> fields = {});
void Error(std::string_view msg, std::vector<Field> fields = {});

/// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);

/// The default output's line, without the newline:
///   2026-12-14T12:00:00Z WARN config: .env variable ignored name=BASH_ENV
/// UTC time to the second, the level, the message, then key=value for each field in
/// order. A value (or key) that is empty or holds blanks, quotes, '=', control characters
/// or invalid UTF-8 is written Go-quoted; so is a message with control characters, so a
/// record always stays on one line and cannot inject terminal escapes.
std::string Format(const Record& r);

}  // namespace tarnwick::base::log
