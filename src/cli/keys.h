// API keys on the command line: the line prompt every setup question uses, the key step
// that asks for each provider's key once, the check for keys the configured models still
// miss, and the dotenv key file they are written to. Keys never enter the TOML file.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tarnwick::cli {

/// Reads lines from a descriptor without reading past what a terminal hands over; lines up
/// to 64 KiB. After end of input, a read error or an over-long line it reads nothing more.
class LineReader {
 public:
  explicit LineReader(int fd = STDIN_FILENO) : fd_(fd) {}
  /// The next line without its line feed (and a CR before it); nothing when input ended.
  std::optional<std::string> next();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buf_;
  bool done_ = false;
};

/// The reader over standard input that every prompt of a run shares.
LineReader& stdinReader();

/// Writes "prompt [def]: " (or "prompt: " without a default) to out and reads one line:
/// its trimmed text, or def for an empty line, end of input or a read error.
std::string ask(LineReader& in, int out, std::string_view prompt, std::string_view def = {});
/// ask without a default for a secret: when the input is a terminal its echo is off while
/// the line is read (and put back also when the program is stopped meanwhile), and a line
/// feed follows the answer.
std::string askSecret(LineReader& in, int out, std::string_view prompt);

/// The key step: each entry's variable asked once, in order; returns "NAME=value" lines.
/// A value already in the environment that is kept is written too, and said so with the
/// display form of keyFile.
std::vector<std::string> configureKeys(const std::vector<config::ProviderEntry>& entries,
                                       LineReader& in, int out, std::string_view keyFile);

/// The providers of the models the configuration refers to whose key variable is unset,
/// each variable once, in reference order.
std::vector<config::ProviderEntry> providersWithMissingKeys(const config::Config* cfg);

/// Asks for the keys providersWithMissingKeys finds and writes them to the key file;
/// 0, or 1 when the key file cannot be written.
int promptMissingKeys(const config::Config& cfg);

/// Replaces the lines of the key file at path that assign one of the names in lines,
/// appends lines and sets each variable in this process. The fallback ./.env is refused
/// when it is a symbolic link.
base::Status appendEnv(const std::string& path, const std::vector<std::string>& lines);

/// Where setup writes: the per-user config.toml and credentials, or tarnwick.toml and .env
/// in the working directory when no user configuration directory is known.
std::string defaultConfigTarget();
std::string defaultEnvTarget();
/// The key file to write: defaultEnvTarget, after the warning line on standard error when
/// it is the working directory's .env.
std::string envTargetWithWarning();

/// Writes text to a descriptor whole.
void writeOut(int fd, std::string_view text);

}  // namespace tarnwick::cli
