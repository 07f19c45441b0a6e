// One connection to one MCP server: the handshake, its tools as agent tools, its prompts
// and resources, and second connections for background fetches.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/rpc.h"
#include "plugin/server_entry.h"
#include "tool/tool.h"

namespace tarnwick::plugin {

/// How long a second connection (and everything said over it) may take.
inline constexpr std::chrono::seconds kAuxiliaryTimeout{5};

/// One tool as the server listed it: the raw name (before any prefix cut) and description.
struct ToolInfo {
  std::string Name;
  std::string Description;
};

struct PromptArg {
  std::string Name;
  std::string Description;
  bool Required = false;
};

class Client;

/// An MCP prompt offered to the user under its exposed name.
struct Prompt {
  std::string Name;  ///< "mcp__<server>__<prompt>", both parts normalised
  std::string Server;
  std::string Raw;  ///< the server's own name
  std::string Description;
  std::vector<PromptArg> Args;
  std::shared_ptr<Client> client;  ///< the connection Get fetches through

  /// The prompt's text for these argument values (getPrompt on its connection).
  std::expected<std::string, base::Error> Get(const base::Context& ctx,
                                              const std::map<std::string, std::string>& args) const;
};

struct Resource {
  std::string Server;
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType;
};

/// How long a new connection made in place of a lost one may take for its handshake.
inline constexpr std::chrono::seconds kReconnectTimeout{5};

/// What the owner of a connection learns of its losses, and the lifetime of connections
/// made in place of a lost one. Set by the host for the connections it keeps.
struct Supervisor {
  base::Context lifetime;
  /// The connection ended on the server's side (or a new one could not be made): err says
  /// why. Called on the calling thread, once per lost connection.
  std::function<void(const base::Error& err)> lost;
  /// A new connection replaced a lost one.
  std::function<void()> restored;
};

/// One live connection, made only by start after a successful handshake. Thread-safe:
/// calls are serialised by the transport. Without a supervisor, a lost connection stays
/// lost and every later call fails with its error; with one, the next call makes a new
/// connection first.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::unique_ptr<Transport> t, Spec spec);

  const std::string& name() const { return spec_.Name; }
  const Spec& spec() const { return spec_; }
  /// The transport word shown to the user ("stdio", "http", "streamable-http" ...).
  const std::string& transport() const { return transport_; }
  bool hasPrompts() const { return hasPrompts_; }
  bool hasResources() const { return hasResources_; }
  int toolCount() const { return toolCount_.load(); }
  void setToolCount(int n) { toolCount_.store(n); }
  /// The tools listed by listTools, sorted by raw name.
  std::vector<ToolInfo> tools() const;

  std::expected<std::string, base::Error> call(const base::Context& ctx, std::string_view method,
                                               const nlohmann::json& params);
  base::Status notify(const base::Context& ctx, std::string_view method,
                      const nlohmann::json& params);
  /// Closes the transport; later closes do nothing, and every later call fails.
  void close();
  /// Reports losses to s and reconnects on the next call after one.
  void supervise(Supervisor s);

  /// The handshake: initialize, capabilities, then notifications/initialized.
  base::Status initialize(const base::Context& ctx);
  /// The server's tools as agent tools, sorted by exposed name.
  std::expected<std::vector<std::shared_ptr<tool::Tool>>, base::Error> listTools(
      const base::Context& ctx);
  std::expected<std::vector<Prompt>, base::Error> listPrompts(const base::Context& ctx);
  std::expected<std::string, base::Error> getPrompt(const base::Context& ctx, std::string_view raw,
                                                    const std::map<std::string, std::string>& args);
  std::expected<std::vector<Resource>, base::Error> listResources(const base::Context& ctx);
  std::expected<std::string, base::Error> readResource(const base::Context& ctx,
                                                       std::string_view uri);

  /// A second connection to the same server and the context it lives under, which ends limit
  /// from now (or with ctx). The caller closes the client, then calls release.
  struct Auxiliary {
    std::shared_ptr<Client> client;
    base::Context ctx;
    base::CancelFunc release;
  };
  std::expected<Auxiliary, base::Error> auxiliaryClient(const base::Context& ctx,
                                                        std::chrono::nanoseconds limit) const;

 private:
  /// The transport for the next call: the current one, or a new one when the current was
  /// lost and the connection is supervised.
  std::expected<std::shared_ptr<Transport>, base::Error> transportForCall(const base::Context& ctx);
  bool supervised() const;
  /// Reports t's loss to the supervisor once, unless the client was closed.
  void reportIfLost(const std::shared_ptr<Transport>& t, const base::Error& err);

  std::mutex reconnectMu_;  ///< one reconnect at a time; taken before tMu_
  mutable std::mutex tMu_;  ///< guards t_, closed_, supervisor_, reported_
  std::shared_ptr<Transport> t_;
  bool closed_ = false;
  std::optional<Supervisor> supervisor_;
  const Transport* reported_ = nullptr;  ///< the lost transport already reported
  const Spec spec_;
  const std::string transport_;
  bool hasPrompts_ = false;
  bool hasResources_ = false;
  std::atomic<int> toolCount_{0};
  mutable std::mutex toolsMu_;
  std::vector<ToolInfo> tools_;
};

/// The agent tool that stands for one tool of a connected server.
class RemoteTool final : public tool::Tool {
 public:
  RemoteTool(std::shared_ptr<Client> client, std::string name, std::string rawName,
             std::string desc, std::string schema, bool readOnly);

  std::string Description() const override { return desc_; }
  /// Calls tools/call with the decoded arguments ({} for an empty text or null), bounded
  /// by the server's CallTimeout: past it the call fails with "plugin <name quoted>:
  /// tools/call <raw name>: no answer within <bound>".
  tool::Result Execute(const base::Context& ctx, std::string_view args) override;
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return readOnly_; }
  std::string Schema() const override;

  const std::string& rawName() const { return rawName_; }
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
  std::string name_;
  std::string rawName_;
  std::string desc_;
  std::string schema_;
  bool readOnly_;
};

/// Opens the transport under lifetime (a stdio child lives until it ends) and performs the
/// handshake under callCtx. A failed handshake closes the transport.
std::expected<std::shared_ptr<Client>, base::Error> start(const base::Context& lifetime,
                                                          const base::Context& callCtx,
                                                          const Spec& spec);

/// The transport for the server entry's type word: stdio (empty or "stdio"), HTTP ("http",
/// "streamable-http", "streamable_http"); "sse" and anything else are refused.
std::expected<std::unique_ptr<Transport>, base::Error> newTransport(const base::Context& lifetime,
                                                                    const Spec& spec);

/// A tools/call result: the text items concatenated; with isError, the text together with
/// the error "plugin tool reported error: <text>".
tool::Result parseToolResult(std::string_view raw);

/// A copy sorted stably by Name in byte order.
std::vector<std::shared_ptr<tool::Tool>> sortToolsByName(
    std::vector<std::shared_ptr<tool::Tool>> tools);

}  // namespace tarnwick::plugin
