// The standard input/output transport: an MCP server as a child process, one JSON-RPC
// message per line on its standard input and output, the tail of its standard error
// attached to every failure.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/rpc.h"
#include "plugin/server_entry.h"

namespace tarnwick::plugin {

/// Bytes the stdio transport keeps of a child's standard error.
inline constexpr size_t kStderrTailLimit = 16384;

/// The last `limit` bytes written to it (all of them when limit is 0 or less). Thread-safe.
class TailBuffer {
 public:
  explicit TailBuffer(long limit) : limit_(limit) {}
  /// Appends data, dropping the oldest bytes past the limit. Never fails.
  size_t Write(std::string_view data);
  /// The kept bytes with white space trimmed at both ends.
  std::string String() const;
  /// The kept bytes as they are.
  std::string Bytes() const;

 private:
  const long limit_;
  mutable std::mutex mu_;
  std::string buf_;
};

/// Sets name=value in a list of "NAME=value" entries: the first entry of that exact name is
/// replaced in place, later ones are dropped, else the entry is appended. Entries whose name
/// is empty never match.
std::vector<std::string> setEnvValue(const std::vector<std::string>& env, std::string_view name,
                                     std::string_view value);
/// The value of the last entry of that exact name; empty when there is none.
std::string envValue(const std::vector<std::string>& env, std::string_view name);
/// The program's environment snapshot with each entry of overrides set in turn. Names that
/// an environment cannot hold (empty, or containing "=" or NUL) are skipped.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& overrides);
/// Both lists split at ":", empty entries dropped, exact repeats dropped, joined with ":".
std::string mergePathLists(std::string_view first, std::string_view second);
/// The first folder of the environment's PATH (absolute entries only) that holds command as
/// an executable regular file; empty when none does.
std::string lookPathInEnv(std::string_view command, const std::vector<std::string>& env);
/// The usual folders of user-installed programs (from the environment's HOME) that exist.
std::vector<std::string> stdioFallbackFolders(const std::vector<std::string>& env);

/// The program a server is started with, and the environment it gets (PATH extended when
/// the program was found only in the fallback folders).
struct ResolvedProgram {
  std::string path;
  std::vector<std::string> env;
};
std::expected<ResolvedProgram, base::Error> resolveStdioExecutable(const Spec& spec,
                                                                   std::vector<std::string> env);

/// Starts the server's child process, bound to lifetime: when lifetime ends, the child's
/// whole process group is killed. A line of its output longer than kMessageLimit ends the
/// connection the same way: every waiting and later call fails with "plugin <name quoted>:
/// read: response exceeds 16 MiB". Answers whose id no call waits for are dropped and
/// logged.
std::expected<std::unique_ptr<Transport>, base::Error> newStdioTransport(
    const base::Context& lifetime, const Spec& spec);

}  // namespace tarnwick::plugin
