// The editor-protocol server: Serve runs one connection to one editor, and the session
// service behind it keeps that connection's protocol sessions. Each session owns one
// controller obtained from a Factory, reports through an update sink, and is stored as a
// conversation log named after its id plus a metadata file beside it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/protocol.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "plugin/server_entry.h"

namespace tarnwick::control {
class Controller;
}

namespace tarnwick::acp {

/// What a session asks of the factory: its working directory (absolute), its MCP
/// servers and the event sink its controller reports through.
struct SessionParams {
  std::string Cwd;
  std::vector<plugin::Spec> MCPServers;
  std::shared_ptr<event::Sink> Sink;
};

/// Gives each protocol session its controller. Called from request tasks, possibly
/// several at once.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual std::expected<std::shared_ptr<control::Controller>, base::Error> NewSession(
      const base::Context& ctx, const SessionParams& params) = 0;
};

/// Optional second face of a Factory: the directory that holds the conversation logs.
class SessionDirProvider {
 public:
  virtual ~SessionDirProvider() = default;
  virtual std::string SessionDir() const = 0;
};

/// The name and version reported by "initialize".
struct AgentInfo {
  std::string Name;
  std::string Version;
};

/// Fills a buffer with random bytes; the system's cryptographic source by default.
using RandomSource = std::function<base::Status(unsigned char* buf, size_t n)>;

/// Runs the server on the descriptors in and out (owned by the caller) until end of input
/// (no error), a connection failure or the end of ctx (its error). Every handler has
/// ended and every live session is closed when it returns.
base::Status Serve(const base::Context& ctx, int in, int out, std::shared_ptr<Factory> factory,
                   std::string name, std::string version);
/// The same with the random source of new session ids given.
base::Status ServeWith(const base::Context& ctx, int in, int out,
                       std::shared_ptr<Factory> factory, AgentInfo info, RandomSource random);

// ---- the shared steps, named for their tests ----------------------------------------

/// A version-4 UUID in lowercase hexadecimal from 16 random bytes.
std::expected<std::string, base::Error> newSessionID(const RandomSource& random);

/// Letters, digits, "-", "_" and "." only, and neither "." nor "..".
bool isSafeSessionID(std::string_view id);
/// method + ": missing sessionId" for an id blank after trimming, method + ": invalid
/// sessionId" for one with white space at an end or unsafe; both -32602 RPC errors.
base::Status validateSessionID(std::string_view method, std::string_view id);

/// The session's working directory: the given one trimmed (absolute, cleaned); else the
/// stored record's cwd of sessionID in sessionDir (absolute, cleaned); else the process's
/// working directory.
std::expected<std::string, base::Error> resolveSessionCwd(std::string_view given,
                                                          std::optional<std::string> sessionID,
                                                          std::string_view sessionDir);

/// The MCP server entries of a session as specs started over standard input/output in
/// cwd; the first bad entry fails the whole list.
std::expected<std::vector<plugin::Spec>, base::Error> mcpSpecs(
    const std::vector<MCPServerSpec>& servers, const std::string& cwd);

}  // namespace tarnwick::acp
