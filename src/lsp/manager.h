// The language servers of one workspace: which server serves which file extension, at most
// one start per language at a time, servers kept running until the manager closes, and
// the four questions the language-server tools ask, answered as plain text.
#pragma once

#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lsp/client.h"

namespace tarnwick::config {
struct LSPConfig;
}

namespace tarnwick::lsp {

/// How to start one language server.
struct ServerSpec {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string LanguageID;
  std::vector<std::string> Extensions;  // each with its leading dot
  std::string InstallHint;

  bool operator==(const ServerSpec&) const = default;
};

/// The built-in table, keyed by language.
std::map<std::string, ServerSpec> DefaultSpecs();

/// The built-in table with each configured lsp.servers entry laid over the built-in server of
/// its key (an empty server for a new key): a field the entry leaves empty keeps the
/// built-in value, a given env map replaces the environment, and a server left without a
/// language id takes its key. Only entries that the loaded configuration kept count: an untrusted project's
/// entries were held back when it was loaded, so they never reach a manager.
std::map<std::string, ServerSpec> LSPSpecs(const config::LSPConfig& settings);

/// The error of a server program that is not installed.
class NotInstalledError : public base::ErrorData {
 public:
  NotInstalledError(std::string command, std::string hint)
      : command_(std::move(command)), hint_(std::move(hint)) {}
  std::string message() const override;

 private:
  std::string command_;
  std::string hint_;
};

/// The answer given in place of an error while a server is still indexing.
inline constexpr std::string_view kIndexingNotice =
    "the language server is still indexing this workspace — run the query again in a few "
    "seconds";

/// Owns the servers of one workspace. Thread-safe.
class Manager {
 public:
  Manager(std::string wsRoot, std::map<std::string, ServerSpec> specs, ClientTimings timings = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::expected<std::string, base::Error> Definition(const base::Context& ctx,
                                                     const std::string& file, int64_t line,
                                                     const std::string& symbol);
  std::expected<std::string, base::Error> References(const base::Context& ctx,
                                                     const std::string& file, int64_t line,
                                                     const std::string& symbol);
  std::expected<std::string, base::Error> Hover(const base::Context& ctx, const std::string& file,
                                                int64_t line, const std::string& symbol);
  std::expected<std::string, base::Error> Diagnostics(const base::Context& ctx,
                                                      const std::string& file);
  /// Stops every server; later queries that need a server fail.
  void Close();

 private:
  struct Prepared {
    std::shared_ptr<Client> client;
    std::string uri;
    Position pos;
  };
  struct Start {
    bool done = false;
  };
  std::string abs(const std::string& file) const;
  std::expected<std::shared_ptr<Client>, base::Error> resolve(const std::string& path);
  std::expected<std::shared_ptr<Client>, base::Error> spawn(const ServerSpec& spec);
  std::expected<Prepared, base::Error> prepare(const base::Context& ctx, const std::string& file,
                                               int64_t line, const std::string& symbol);
  std::string rel(const std::string& path) const;
  std::string formatLocations(std::string_view word, std::vector<Location> locs) const;

  base::Context root_;
  base::CancelFunc cancel_;
  std::string wsRoot_;
  std::map<std::string, ServerSpec> specs_;
  std::map<std::string, std::string> extIndex_;
  ClientTimings timings_;
  std::mutex mu_;
  std::condition_variable started_;
  std::map<std::string, std::shared_ptr<Client>> clients_;
  std::map<std::string, std::shared_ptr<Start>> starting_;
};

/// The source line (0-based) of a file, trimmed; empty when unreadable or out of range.
std::string readLine(const std::string& path, int64_t line);

}  // namespace tarnwick::lsp
