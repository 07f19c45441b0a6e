// The install_source tool's shared records and helpers: the tool object and the functions
// it is built with, the call's arguments, one planned step, the answer, the nine install
// error kinds, source classification and naming, guarded fetching, MCP server entries and
// skill entries. Planning, applying and the tool face build on these.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "netclient/netclient.h"
#include "platform/http.h"
#include "tool/builtin/web_guard.h"
#include "tool/tool.h"

namespace tarnwick::installsource {

using StringMap = config::StringMap;

// ---------------------------------------------------------------------------------------
// Records

struct action;

/// What connecting a server to the running session gave: how many tools it brought and
/// how to undo the connect (may be empty).
struct MCPConnectResult {
  int ToolCount = 0;
  std::function<void()> Disconnect;
};

/// Connects a server entry to the running session.
using MCPConnector =
    std::function<std::expected<MCPConnectResult, base::Error>(const config::PluginEntry&)>;
/// Disconnects a running server by name; true when one was running and its tools were removed.
using OnDisconnectFunc = std::function<bool(const std::string& name)>;
/// Approves the actions about to be applied; an error denies. It gets the tool call's
/// context, so that cancelling the turn ends a wait for the user.
using ApprovalFunc =
    std::function<base::Status(const base::Context& ctx, const std::vector<action>& actions)>;

/// The tool's arguments, keys in this order: op, source, kind, apply, scope, mode, name,
/// transport, command, args, env, headers, tier, replace, strict, planId.
struct request {
  std::string Op;
  std::string Source;
  std::string Kind;
  bool Apply = false;
  std::string Scope;
  std::string Mode;
  std::string Name;
  std::string Transport;
  std::string Command;
  std::vector<std::string> Args;
  StringMap Env;
  StringMap Headers;
  std::string Tier;
  bool Replace = false;
  std::optional<bool> Strict;  // absent counts as true
  std::string PlanID;

  /// The effective strictness: true unless "strict" was given as false.
  bool strict() const { return Strict.value_or(true); }
};

/// Decodes a call's JSON arguments with Go's rules (keys matched ignoring ASCII case, null
/// leaves the zero value, unknown keys ignored, a wrong type fails). The error is the
/// decoder's own; the caller words it ("install_source: invalid args: %w").
std::expected<request, base::Error> decodeRequest(std::string_view args);

/// A skill found in an install source.
struct skillCandidate {
  std::string Name;
  std::string Description;  // white space collapsed; may be empty when not strict
  std::string SourcePath;   // the skill file, the skill's folder (IsDir) or a download address
  std::string RootPath;     // the folder holding the skill; empty for downloads
  bool IsDir = false;       // a folder with SKILL.md, installed as a whole
  std::string Content;      // the skill file's text (CRLF and BOM removed)

  bool operator==(const skillCandidate&) const = default;
};

/// One planned install or removal step. The JSON keys follow the member order; all but the
/// first four are left out when empty. The three members after the JSON ones are internal:
/// never written, and cleared in every copy that leaves the tool (publicCopy).
struct action {
  std::string Kind;       // "skill" or "mcp"
  std::string Action;     // copy_skill, link_skill, register_skill_root, install_mcp_server,
                          // remove_skill, remove_skill_root, remove_mcp_server
  std::string Status;     // "", "planned", "done", "failed"
  std::string RiskLevel;  // "low", "medium", "high"
  std::vector<std::string> RiskReasons;
  std::string Name;
  std::string Source;
  std::string Target;
  std::string ConfigPath;
  std::string Scope;
  std::string Mode;
  std::string Transport;
  std::string URL;
  std::string Command;
  std::vector<std::string> Args;
  StringMap Env;
  StringMap Headers;
  std::vector<std::string> Skills;
  int SkillCount = 0;
  std::string Layout;  // "canonical_dir" or "registered_root"
  std::string InstallRoot;
  std::string CanonicalPath;
  bool Discoverable = false;
  bool Indexed = false;
  int ToolCount = 0;
  std::vector<std::string> Warnings;
  std::string Error;
  std::string Next;

  // Internal members.
  config::PluginEntry entry;         // the server entry to persist and connect
  skillCandidate skill;              // the skill to install
  std::function<void()> disconnect;  // undoes the connect made while applying

  /// A copy with the internal members cleared.
  action publicCopy() const;
};

/// Copies of actions with their internal members cleared.
std::vector<action> publicCopies(const std::vector<action>& actions);

/// Writes an action as a JSON object (internal members never).
void writeAction(base::JsonWriter& w, const action& a);
/// One action as compact JSON.
std::string actionJSON(const action& a);

/// The number of actions of each kind.
struct kindTally {
  int Skill = 0;
  int MCP = 0;
};

/// The tally of actions, and their one kind: "skill" or "mcp", "mixed" for both, empty for
/// none.
kindTally tallyKinds(const std::vector<action>& actions);
std::string kindOf(const std::vector<action>& actions);

/// The tool's answer.
struct response {
  bool OK = false;
  std::string Status;
  std::string Op;
  bool Applied = false;
  std::string Source;
  std::string Name;  // left out when empty
  std::string Kind;
  kindTally Kinds;  // always written
  std::string Scope;
  std::string Mode;
  std::string PlanID;                 // left out when empty
  std::vector<action> Actions;        // null when empty
  std::vector<std::string> Warnings;  // left out when empty
  std::string Next;                   // left out when empty
};

/// The answer as compact JSON.
std::string responseJSON(const response& r);

// ---------------------------------------------------------------------------------------
// Error kinds: the sentinels, in their order. An install error's message is the
// sentinel's, ": " and the detail; base::Is finds the sentinel through any wrapping.

const base::Error& ErrAuthRequired();       // "install_source: authentication required"
const base::Error& ErrCommandNotFound();    // "install_source: command or runtime not found"
const base::Error& ErrTargetExists();       // "install_source: target already exists"
const base::Error& ErrLinkEscapesRoots();   // "install_source: link target escapes skill roots"
const base::Error& ErrSourceNotReadable();  // "install_source: source is not readable"
const base::Error& ErrNoManifest();         // "install_source: no installable manifest"
const base::Error& ErrManifestInvalid();    // "install_source: manifest did not validate"
const base::Error& ErrKindMismatch();       // "install_source: kind does not match source"
const base::Error& ErrHostDenied();         // "install_source: host denied the install"

/// An install error: a sentinel and a detail.
class errKind final : public base::ErrorData {
 public:
  errKind(base::Error sentinel, std::string detail)
      : sentinel_(std::move(sentinel)), detail_(std::move(detail)) {}
  std::string message() const override { return sentinel_.message() + ": " + detail_; }
  std::vector<base::Error> causes() const override { return {sentinel_}; }
  const base::Error& sentinel() const { return sentinel_; }
  const std::string& detail() const { return detail_; }

 private:
  base::Error sentinel_;
  std::string detail_;
};

/// An install error of kind with the detail.
base::Error newErr(const base::Error& kind, std::string detail);
template <class... A>
base::Error newErr(const base::Error& kind, fmt::format_string<A...> format, A&&... values) {
  return newErr(kind, fmt::format(format, std::forward<A>(values)...));
}

/// An install error of kind ErrManifestInvalid with the detail.
inline base::Error invalidManifest(std::string detail) {
  return newErr(ErrManifestInvalid(), std::move(detail));
}

// ---------------------------------------------------------------------------------------
// Classification and naming

/// GitHub's web host and its raw-content host.
inline constexpr std::string_view kGitHubWebHost = "github.com";
inline constexpr std::string_view kGitHubRawHost = "raw.githubusercontent.com";

/// A URL read the way Go's url.Parse reads one: scheme lower-cased, host with its optional
/// port, the path decoded.
struct parsedURL {
  std::string Scheme;
  std::string Host;      // "host", "host:port", "[v6]:port"
  std::string Hostname;  // without port and brackets
  std::string Port;
  std::string Path;  // decoded
  std::string RawQuery;
  std::string Fragment;
};
std::optional<parsedURL> parseURL(std::string_view text);

bool isURL(std::string_view text);
bool looksLikeMarkdownURL(std::string_view text);
bool looksLikeMCPJSONURL(std::string_view text);
bool looksLikeRemoteMCPEndpoint(std::string_view text);
std::string rawGitHubBlobURL(std::string_view text);
bool looksLikePackage(std::string_view text);
/// Whether a local file can be run: a regular file with a Windows program extension or
/// an execute bit.
bool isExecutable(std::string_view path, const struct stat& info);
std::string nameFromURL(std::string_view text);
std::string mcpNameFromURL(std::string_view text);
std::string sanitizeName(std::string_view text);
/// Keys trimmed, blank keys dropped; an empty result is "no map" (empty).
StringMap cleanMap(const StringMap& m);
std::string collapseSpaces(std::string_view text);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
std::string normalizeKind(std::string_view text);
std::string normalizeMode(std::string_view text);
std::string normalizeTransport(std::string_view text);
/// The tier and whether it was recognised.
std::pair<std::string, bool> normalizeTier(std::string_view text);
/// The extension of a file name: from its last dot after the last slash or backslash.
std::string extensionOf(std::string_view name);

// ---------------------------------------------------------------------------------------
// Paths

/// Whether a symbolic link may point at path: relative paths yes, empty no, absolute ones
/// only at or below home or root ("/" separated, byte for byte).
bool isLinkTargetSafe(std::string_view path, std::string_view home, std::string_view root);

// ---------------------------------------------------------------------------------------
// Guarded fetching

/// The largest body fetchText accepts.
inline constexpr size_t kMaxFetchBytes = 2 * 1024 * 1024;

/// The web tools' address test, which the install guard applies too: loopback, private,
/// link-local, 0.0.0.0/8, shared address space; an IPv4 address in IPv6 form is judged as
/// IPv4.
using tool::builtin::blockedFetchIP;
using tool::builtin::WebNet;

/// A client whose every connection, of every request and redirect hop, is made by the
/// guard: the target's addresses are all resolved and judged before anything is sent, also
/// through a proxy, whose own address is judged too. Redirects are followed one hop at a
/// time (at most 10).
std::shared_ptr<platform::HttpClient> ssrfGuardClient(const netclient::ProxySpec& spec,
                                                      WebNet net = tool::builtin::DefaultWebNet());
/// The guard over a client: one that is already guarded keeps its proxy and network; any
/// other client (whose settings cannot be read) becomes a guarded direct client.
std::shared_ptr<platform::HttpClient> ssrfGuardClient(
    const std::shared_ptr<platform::HttpClient>& client);

/// The guard's dial: address is "host:port"; every address of host is resolved and judged,
/// then the first is connected. Returns the connected descriptor.
std::expected<int, base::Error> ssrfDial(const base::Context& ctx, const WebNet& net,
                                         std::string_view network, std::string_view address);

// ---------------------------------------------------------------------------------------
// MCP entries

/// What a .mcp.json manifest gave: the entries in name order, the warnings, and the error
/// that rejected it (the warnings gathered before it stay).
struct mcpManifest {
  std::vector<config::PluginEntry> entries;
  std::vector<std::string> warnings;
  base::Error err;
};
mcpManifest parseMCPJSON(std::string_view bytes);
mcpManifest readMCPJSON(const std::string& path);
base::Status validateMCPEntry(const config::PluginEntry& entry);
/// The risk level and the reasons with the risk's own appended.
std::pair<std::string, std::vector<std::string>> mcpActionRisk(std::vector<std::string> reasons,
                                                               const config::PluginEntry& entry);

// ---------------------------------------------------------------------------------------
// Skill entries

inline constexpr size_t kMaxSkillCandidates = 200;
inline constexpr int kMaxSkillScanDepth = 3;
inline constexpr uint64_t kMaxSkillDirBytes = 20'971'520;

std::expected<skillCandidate, base::Error> parseSkillContent(std::string_view text,
                                                             std::string_view fallbackName,
                                                             std::string_view sourcePath,
                                                             bool strict);
std::expected<skillCandidate, base::Error> readSkillFile(const std::string& path,
                                                         std::string_view fallbackName,
                                                         bool strict);
std::expected<std::vector<skillCandidate>, base::Error> scanSkillRoot(const std::string& dir,
                                                                      bool strict);
int pathDepth(std::string_view rel);
base::Status copyDir(const std::string& src, const std::string& dst);
base::Status writeNewFile(const std::string& path, std::string_view bytes);

// ---------------------------------------------------------------------------------------
// Planning, applying and the tool.

/// Where the repository host lives: its web host (recognised in repository addresses,
/// compared without port), the base address of raw file downloads and the root of its
/// contents API. Defaults are the public hosts; tests point them at a local server.
struct githubEndpoints {
  std::string WebHost = std::string(kGitHubWebHost);
  std::string RawBase = "https://" + std::string(kGitHubRawHost);
  std::string APIRoot = "https://api.github.com";
};
githubEndpoints currentGitHubEndpoints();
void setGitHubEndpoints(githubEndpoints e);

/// A repository (or a folder of one) named by a web address.
struct githubRepoSource {
  std::string Owner;
  std::string Repo;  // without a trailing ".git"
  std::string Ref;   // the ref after "tree"; may be empty
  std::string Path;  // a folder inside the repository, "/" separated; may be empty
  /// [Ref] when set, else "main" then "master".
  std::vector<std::string> branches() const;
};
std::optional<githubRepoSource> parseGitHubRepoSource(std::string_view source);

/// One entry of a contents listing.
struct githubContentEntry {
  std::string Name;
  std::string Path;
  std::string Type;  // "file", "dir" or anything else
  std::string DownloadURL;
};

/// Folders a repository scan never enters.
bool skipSkillRepoDir(std::string_view name);
/// Parts trimmed of "/", empty ones dropped, joined with "/".
std::string joinURLPath(std::initializer_list<std::string_view> parts);

/// What a planner gives: actions, warnings and the error that ended it (warnings may
/// come with an error).
struct planResult {
  std::vector<action> actions;
  std::vector<std::string> warnings;
  base::Error err;
};

/// "sha256:" and 32 hex digits digesting the request (after normalisation, without apply
/// and planId) and the actions (internal members cleared, sorted by kind, name, action,
/// source, target and config path).
std::string computePlanID(const std::vector<action>& actions, const request& req);

/// The advice shown for an install error, by the first kind it has.
std::string nextForError(const base::Error& err);

/// Replaceable seams: the working folder, the user's home folder, and file status without
/// following links (an error of kind kNotExist when nothing is there).
extern std::function<std::expected<std::string, base::Error>()> defaultCurrentDir;
extern std::function<std::expected<std::string, base::Error>()> defaultUserHomeDir;
extern std::function<std::expected<struct stat, base::Error>(const std::string&)> defaultLstat;

/// The install_source tool for the model: root made absolute (the working folder when
/// empty), home filled in, the client wrapped by the address guard.
std::shared_ptr<tool::Tool> NewTool(std::string root, std::string home,
                                    std::shared_ptr<platform::HttpClient> httpClient,
                                    MCPConnector connectMCP, OnDisconnectFunc onDisconnect,
                                    ApprovalFunc approval);

// ---------------------------------------------------------------------------------------
// The tool object

/// The install_source tool: the project root and home folder it works against, the
/// guarded HTTP client of every fetch, and the session functions (each may be empty).
/// Immutable after construction.
class installSourceTool {
 public:
  installSourceTool(std::string root, std::string home,
                    std::shared_ptr<platform::HttpClient> httpClient, MCPConnector connectMCP,
                    OnDisconnectFunc onDisconnect, ApprovalFunc approval)
      : root_(std::move(root)),
        home_(std::move(home)),
        httpClient_(std::move(httpClient)),
        connectMCP_(std::move(connectMCP)),
        onDisconnect_(std::move(onDisconnect)),
        approval_(std::move(approval)) {}

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }

  // Records and paths.
  /// Trims the source, makes an empty op "install", and normalises kind, scope, mode,
  /// transport and (when recognised) tier.
  void normalizeRequest(request& r) const;
  std::string configPath(std::string_view scope) const;
  std::string normalizeScope(std::string_view scope) const;
  std::string resolvePath(std::string_view text) const;

  // Guarded fetching.
  std::expected<std::string, base::Error> fetchText(const base::Context& ctx,
                                                    const std::string& url) const;

  // MCP entries.
  action mcpEntryAction(const std::string& source, const request& req,
                        config::PluginEntry entry) const;
  action remoteMCPAction(const std::string& url, const request& req) const;
  action localExecutableMCPAction(const std::string& path, const request& req) const;
  action packageMCPAction(const request& req) const;

  // Skill entries.
  action skillAction(std::string_view mode, const request& req, const skillCandidate& c) const;
  action skillRootAction(const std::string& root, const std::vector<std::string>& names,
                         const request& req) const;
  std::expected<std::string, base::Error> skillInstallRoot(std::string_view scope) const;
  std::expected<std::string, base::Error> skillCanonicalPath(std::string_view name,
                                                             std::string_view scope) const;
  std::expected<std::array<std::string, 3>, base::Error> skillConflictTargets(
      std::string_view name, std::string_view scope) const;
  base::Status verifySkill(std::string_view scope, std::string_view name, action& a) const;

  // ---- Planning, applying and the tool face (plan.cpp, apply.cpp, tool.cpp) ----
  // Planning, applying and the tool.

  // Planning (plan.cpp).
  planResult plan(const base::Context& ctx, const request& req) const;
  planResult planURL(const base::Context& ctx, const request& req) const;
  planResult planDownloadedURL(const base::Context& ctx, const std::string& url,
                               const request& req) const;
  /// Never fails; no actions when the source is no repository or nothing was found.
  planResult tryGitHubRepo(const base::Context& ctx, const request& req) const;
  planResult planGitHubSkillRepo(const base::Context& ctx, const std::string& ref,
                                 const request& req, const githubRepoSource& src) const;
  struct scanResult {
    std::vector<skillCandidate> candidates;
    std::vector<std::string> warnings;
    base::Error err;
  };
  scanResult scanGitHubSkills(const base::Context& ctx, const std::string& ref, const request& req,
                              const githubRepoSource& src) const;
  /// A skill candidate of one listed file, or a warning, or neither.
  struct fileCandidate {
    bool found = false;
    std::string warning;
    skillCandidate candidate;
  };
  fileCandidate githubSkillCandidate(const base::Context& ctx, const std::string& fallbackName,
                                     const request& req, const githubContentEntry& e) const;
  std::expected<std::vector<githubContentEntry>, base::Error> fetchGitHubContents(
      const base::Context& ctx, const std::string& ref, const std::string& path,
      const githubRepoSource& src) const;
  planResult planLocal(const std::string& path, const struct stat& info, const request& req) const;
  std::expected<std::vector<action>, base::Error> localSkillActions(const std::string& path,
                                                                    const struct stat& info,
                                                                    const request& req) const;

  // Applying (apply.cpp).
  base::Status apply(const base::Context& ctx, action& a, const request& req) const;
  base::Status applyCopySkill(action& a, const request& req) const;
  base::Status applyLinkSkill(action& a, const request& req) const;
  base::Status applySkillRoot(action& a) const;
  base::Status applyRemoveSkill(action& a) const;
  base::Status applyRemoveSkillRoot(action& a) const;
  base::Status applyInstallMCP(action& a, const request& req) const;
  base::Status applyRemoveMCP(action& a) const;
  base::Status restoreMCP(const config::PluginEntry& previous) const;
  base::Status rollbackMCPReplace(action& a, bool previousDisconnected, bool newConnected,
                                  const config::PluginEntry& previous) const;

  // The tool face (tool.cpp).
  std::expected<std::string, base::Error> Execute(const base::Context& ctx,
                                                  std::string_view args) const;
  /// Execute after planning: the planned, blocked or denied answer, or the applied one.
  std::expected<std::string, base::Error> answerPlan(const base::Context& ctx, planResult planned,
                                                     const request& req) const;
  std::string executeApply(const base::Context& ctx, std::vector<action> actions,
                           std::vector<std::string> warnings, const request& req,
                           const std::string& planID) const;
  std::string executeUninstall(const request& req) const;
  std::optional<std::string> resolveSkillPath(std::string_view name, std::string_view scope) const;
  std::optional<action> resolveRegisteredSkillRoot(std::string_view name, std::string_view scope,
                                                   const std::string& configPath,
                                                   const config::Config& cfg) const;

 private:
  std::string root_;
  std::string home_;
  std::shared_ptr<platform::HttpClient> httpClient_;
  MCPConnector connectMCP_;
  OnDisconnectFunc onDisconnect_;
  ApprovalFunc approval_;
};

}  // namespace tarnwick::installsource
