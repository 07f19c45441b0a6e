// The install_source tool as the model sees it: a planning call answers with a plan and its
// id; an applying call re-plans, checks the reviewed id, asks the user through the approval
// function and applies; an uninstall removes a skill, a skill root or a server by name.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/env.h"
#include "base/sha256.h"
#include "base/text.h"
#include "config/accessors.h"
#include "config/load.h"
#include "fileutil/path.h"
#include "fileutil/replace.h"
#include "installsource/install_source.h"
#include "installsource/secrets.h"

namespace tarnwick::installsource {

// The three default hooks are non-const std::function globals that NewTool and resolveSkillPath
// call through. getcwd fails for a path longer than the 4096-byte buffer; on success the buffer is
// cut at its terminating null.
std::function<std::expected<std::string, base::Error>()> defaultCurrentDir =
    []() -> std::expected<std::string, base::Error> {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size()))
    return base::Fail(fileutil::PathError("getwd", ".", errno));
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
};

std::function<std::expected<std::string, base::Error>()> defaultUserHomeDir =
    []() -> std::expected<std::string, base::Error> {
  // HOME is used whenever it is set and non-empty. The password entry is consulted only otherwise,
  // and an empty pw_dir counts as none.
  std::string home = base::env::ProcessGet("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::string(pw->pw_dir);
  }
  return base::Fail(base::NewError("$HOME is not defined"));
};

// Does not follow a final symlink, so a link counts as present whether or not its target exists.
std::function<std::expected<struct stat, base::Error>(const std::string&)> defaultLstat =
    [](const std::string& path) -> std::expected<struct stat, base::Error> {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(fileutil::PathError("lstat", path, errno));
  return st;
};

namespace {

constexpr std::string_view kName = "install_source";

constexpr std::string_view kDescription =
    "Plan, install, or uninstall a tarnwick skill or MCP server from a URL, local file/folder, "
    ".mcp.json, executable, or package name. Two-phase: with apply=false (default) returns a "
    "deterministic plan with per-action risk level; with apply=true copies/registers skills or "
    "connects and persists MCP servers after validation. op='uninstall' removes a previously "
    "installed skill (by name) or MCP server (by name) from the active config and the live "
    "session.";

constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("op":{"type":"string","enum":["install","uninstall"],"description":"Operation: install (the default) plans or applies an install; uninstall removes a skill or MCP server by name."},)"
    R"("source":{"type":"string","description":"What to install: a URL, local file or folder, .mcp.json path, executable path or package name; ignored for uninstall (use name)."},)"
    R"("kind":{"type":"string","enum":["auto","skill","mcp"],"description":"What the source holds: a skill, an MCP server, or auto (the default) to detect it."},)"
    R"("apply":{"type":"boolean","description":"false (default) only plans and returns the actions with their risk; true performs the reviewed plan; ignored for uninstall."},)"
    R"("scope":{"type":"string","enum":["project","global"],"description":"Where to install: defaults to project when a workspace exists, otherwise global (the user's home)."},)"
    R"("mode":{"type":"string","enum":["auto","copy","link","register"],"description":"How to install skills: auto registers multi-skill roots and copies single skills into the <skill-name>/SKILL.md layout; copy copies; link makes symbolic links; register adds a skill root to the skill paths."},)"
    R"("name":{"type":"string","description":"Overrides the server or single skill name on install; required for uninstall, where it names what to remove."},)"
    R"("transport":{"type":"string","enum":["auto","stdio","http","sse"],"description":"MCP transport: URL sources default to http, package and executable sources to stdio."},)"
    R"("command":{"type":"string","description":"Overrides the command that starts a stdio MCP server."},)"
    R"("args":{"type":"array","items":{"type":"string"},"description":"Overrides the arguments of a stdio MCP server command."},)"
    R"("env":{"type":"object","additionalProperties":{"type":"string"},"description":"Environment variables of a stdio MCP server; write secrets as ${VAR} placeholders."},)"
    R"("headers":{"type":"object","additionalProperties":{"type":"string"},"description":"HTTP headers of a remote MCP server; prefer ${VAR} placeholders for secrets."},)"
    R"("tier":{"type":"string","enum":["lazy","background","eager"],"description":"Persisted start tier of an MCP server; defaults to lazy."},)"
    R"("replace":{"type":"boolean","description":"Allow replacing an existing MCP server entry of the same name; skills never overwrite existing files."},)"
    R"("strict":{"type":"boolean","description":"true (default) requires name and description front matter in skill files; false copies a file unchanged."},)"
    R"("planId":{"type":"string","description":"Echoed from a plan to confirm the same plan; required with apply=true."})"
    R"(},"required":[]})";

// These texts fill an answer's next field and tell the model what to do after each status.
constexpr std::string_view kNextPlanned =
    "Review the plan (especially each action's riskLevel). Call install_source again with "
    "apply=true and the same planId to install.";
constexpr std::string_view kNextBlocked =
    "No installable tarnwick skill or MCP server was detected. Ask the user for a direct "
    "SKILL.md, skill root, .mcp.json, MCP endpoint, or package name.";
constexpr std::string_view kNextDenied =
    "Ask the user to confirm, or run with a less risky plan (e.g. lower scope, fewer actions).";
constexpr std::string_view kNextDone = "Installed and verified.";
constexpr std::string_view kNextFailed =
    "No action succeeded. Fix the first failed action[] entry and retry install_source with "
    "apply=true.";
constexpr std::string_view kNextPartial =
    "Some actions succeeded; the failed ones are listed in actions[].status=failed. Re-plan "
    "those and retry.";
constexpr std::string_view kNextUninstallRetry = "Inspect the error, then retry op=uninstall.";
constexpr std::string_view kNextUninstallBlocked =
    "No installed skill or MCP server matched that name in the chosen scope.";

// Copies that may leave the tool: internal members cleared, and every env and header value
// that is more than ${VAR} references shown as "***".
std::vector<action> shownCopies(const std::vector<action>& actions) {
  std::vector<action> out = publicCopies(actions);
  for (action& a : out) {
    // Only the copies are masked; the actions being applied keep their real values.
    a.Env = maskValues(a.Env);
    a.Headers = maskValues(a.Headers);
  }
  return out;
}

// The answer skeleton every install and uninstall answer shares.
response answerFor(const request& req, const std::vector<action>& actions) {
  response r;
  r.Op = req.Op;
  r.Source = req.Source;
  r.Scope = req.Scope;
  r.Mode = req.Mode;
  r.Kind = kindOf(actions);
  r.Kinds = tallyKinds(actions);
  r.Actions = shownCopies(actions);
  return r;
}

// A server entry that would store a credential in clear is refused before anything is
// shown or applied.
base::Status refuseLiteralSecrets(const std::vector<action>& actions) {
  for (const action& a : actions) {
    if (a.Kind != "mcp") continue;
    // The parsed server entry is checked, and the first literal secret in any action fails the
    // whole plan.
    if (auto secret = findLiteralSecret(a.entry.Headers, a.entry.Env)) {
      return base::Fail(
          newErr(ErrManifestInvalid(),
                 "MCP server {}: {} {} holds a literal secret; write it as a ${{VAR}} "
                 "reference",
                 base::GoQuote(a.entry.Name), secret->where, base::GoQuote(secret->key)));
    }
  }
  return {};
}

// Fields joined with ":". Actions with equal keys keep their planned order through stable_sort.
std::string actionPlanKey(const action& a) {
  return a.Kind + ":" + a.Name + ":" + a.Action + ":" + a.Source + ":" + a.Target + ":" +
         a.ConfigPath;
}

void writeSortedMap(base::JsonWriter& w, std::string_view key, const StringMap& m) {
  if (m.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);  // a std::map iterates in key order
  w.EndObject();
}

/// The tool face the agent registers.
class installSourceToolFace final : public tool::Tool {
 public:
  explicit installSourceToolFace(std::shared_ptr<installSourceTool> t) : t_(std::move(t)) {}
  std::string Description() const override { return std::string(kDescription); }
  tool::Result Execute(const base::Context& ctx, std::string_view args) override {
    try {
      // Exceptions derived from std::exception become an error result prefixed with the tool name.
      return tool::ResultOf(t_->Execute(ctx, args));
    } catch (const std::exception& e) {
      return {"", base::NewError(std::string(kName) + ": internal error: " + e.what())};
    }
  }
  std::string Name() const override { return std::string(kName); }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kSchema); }

 private:
  std::shared_ptr<installSourceTool> t_;
};

}  // namespace

// Hashes the normalised request and the public copies of the actions, sorted by actionPlanKey.
// apply and planId are left out because they differ between the planning call and the applying
// call. answerPlan computes the id before any status is set, so both calls hash the same text.
std::string computePlanID(const std::vector<action>& actions, const request& req) {
  std::vector<action> sorted = publicCopies(actions);
  std::stable_sort(sorted.begin(), sorted.end(), [](const action& a, const action& b) {
    return actionPlanKey(a) < actionPlanKey(b);
  });
  base::JsonWriter w;
  w.BeginObject();
  w.Key("op").String(req.Op);
  w.Key("source").String(req.Source);
  w.Key("kind").String(req.Kind);
  w.Key("scope").String(req.Scope);
  w.Key("mode").String(req.Mode);
  w.Key("name").String(req.Name);
  w.Key("transport").String(req.Transport);
  w.Key("command").String(req.Command);
  if (!req.Args.empty()) {
    w.Key("args").BeginArray();
    for (const auto& a : req.Args) w.String(a);
    w.EndArray();
  }
  writeSortedMap(w, "env", req.Env);
  writeSortedMap(w, "headers", req.Headers);
  w.Key("tier").String(req.Tier);
  w.Key("replace").Bool(req.Replace);
  w.Key("strict").Bool(req.strict());
  w.Key("actions");
  if (sorted.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : sorted) writeAction(w, a);
    w.EndArray();
  }
  w.EndObject();
  const std::string& text = w.str();
  return "sha256:" + base::Sha256Hex(text, 32);
}

// Sentinels are tried in table order and the first that base::Is matches wins. An error matching
// none gets the generic line.
std::string nextForError(const base::Error& err) {
  static const std::pair<const base::Error& (*)(), std::string_view> kAdvice[] = {
      {ErrAuthRequired,
       "Authentication is required. Add the needed token as an environment variable or header "
       "placeholder, then retry."},
      {ErrCommandNotFound,
       "Install the missing local runtime or use an absolute command path, then retry."},
      {ErrTargetExists,
       "Choose another name, remove the existing entry, or retry MCP installs with replace=true."},
      {ErrLinkEscapesRoots,
       "The link target escapes the project/home root. Pick a source path inside the workspace "
       "or home directory."},
      {ErrHostDenied,
       "Host denied the install. Re-run without apply=true to revise the plan, or ask the user "
       "to confirm."},
      {ErrNoManifest,
       "No installable manifest was found at the source. Provide a direct SKILL.md, .mcp.json, "
       "executable, or package name."},
      {ErrManifestInvalid,
       "The manifest was found but did not validate. Check required fields (command/url/tier)."},
      {ErrSourceNotReadable, "The source could not be read. Check the URL/path and try again."},
  };
  for (const auto& [sentinel, advice] : kAdvice) {
    if (base::Is(err, sentinel())) return std::string(advice);
  }
  return "Inspect the error, fix the source or environment, then retry.";
}

std::shared_ptr<tool::Tool> NewTool(std::string root, std::string home,
                                    std::shared_ptr<platform::HttpClient> httpClient,
                                    MCPConnector connectMCP, OnDisconnectFunc onDisconnect,
                                    ApprovalFunc approval) {
  // An empty root falls back to the current directory, and any root is made absolute; an empty
  // home falls back to $HOME or the password entry. Either may stay empty when its lookup fails,
  // which makes normalizeScope pick global, or makes a global skill install fail.
  if (root.empty()) {
    if (auto wd = defaultCurrentDir()) root = *wd;
  }
  if (!root.empty()) {
    if (auto abs = fileutil::AbsPath(root)) root = *abs;
  }
  if (home.empty()) {
    if (auto h = defaultUserHomeDir()) home = *h;
  }
  auto t = std::make_shared<installSourceTool>(std::move(root), std::move(home),
                                               ssrfGuardClient(httpClient), std::move(connectMCP),
                                               std::move(onDisconnect), std::move(approval));
  return std::make_shared<installSourceToolFace>(std::move(t));
}

std::expected<std::string, base::Error> installSourceTool::Execute(const base::Context& ctx,
                                                                   std::string_view args) const {
  // Normalising before the checks lets an empty op default to install and a blank source count as
  // empty. Uninstall never reaches planning or the plan id.
  auto decoded = decodeRequest(args);
  if (!decoded) return base::Fail(base::Wrap("install_source: invalid args", decoded.error()));
  request req = std::move(*decoded);
  normalizeRequest(req);
  if (req.Op != "install" && req.Op != "uninstall") {
    return base::Fail(base::NewError(fmt::format(
        "install_source: op {} is not supported (want install|uninstall)", base::GoQuote(req.Op))));
  }
  if (req.Op == "install" && req.Source.empty()) {
    return base::Fail(base::NewError("install_source requires a non-empty source"));
  }
  if (req.Op == "uninstall" && base::TrimSpace(req.Name).empty()) {
    return base::Fail(base::NewError("install_source: op=uninstall requires a non-empty name"));
  }
  if (req.Op == "uninstall") return executeUninstall(req);

  return answerPlan(ctx, plan(ctx, req), req);
}

std::expected<std::string, base::Error> installSourceTool::answerPlan(const base::Context& ctx,
                                                                      planResult planned,
                                                                      const request& req) const {
  // A planning error or a literal secret ends the call as an error before any id or answer is
  // made.
  if (planned.err) return base::Fail(planned.err);
  if (auto st = refuseLiteralSecrets(planned.actions); !st) return base::Fail(st.error());
  std::string id = computePlanID(planned.actions, req);

  // No actions is answered as blocked with ok false, even on an applying call, and the answer
  // still carries the id.
  if (planned.actions.empty()) {
    response r = answerFor(req, {});
    r.Status = "blocked";
    r.PlanID = id;
    r.Warnings = std::move(planned.warnings);
    r.Next = std::string(kNextBlocked);
    return responseJSON(r);
  }
  if (!req.Apply) {
    // A planning call only marks each action planned and answers; nothing is changed.
    for (action& a : planned.actions) a.Status = "planned";
    response r = answerFor(req, planned.actions);
    r.OK = true;
    r.Status = "planned";
    r.PlanID = id;
    r.Warnings = std::move(planned.warnings);
    r.Next = std::string(kNextPlanned);
    return responseJSON(r);
  }
  // Applying needs the id of a plan the user reviewed, and the user's approval.
  if (req.PlanID.empty()) {
    return base::Fail(newErr(ErrHostDenied(),
                             "apply needs the planId of a reviewed plan; call install_source "
                             "without apply first"));
  }
  // The applying call re-plans from scratch, so any change in the request or in the planned
  // actions gives a different id, and the apply is refused.
  if (req.PlanID != id) {
    return base::Fail(newErr(ErrHostDenied(),
                             "planId mismatch (got {}, expected {}); re-plan and re-approve",
                             req.PlanID, id));
  }
  // A missing approval function counts as a denial. The approver sees the masked copies.
  base::Status approved =
      approval_ ? approval_(ctx, shownCopies(planned.actions))
                : base::Fail(base::NewError("no user is available to approve installs"));
  // A denial is returned as an answer with status denied, not as an error, with the reason added
  // to warnings.
  if (!approved) {
    response r = answerFor(req, planned.actions);
    r.Status = "denied";
    r.PlanID = id;
    r.Warnings = std::move(planned.warnings);
    r.Warnings.push_back("host approval was denied: " + approved.error().message());
    r.Next = std::string(kNextDenied);
    return responseJSON(r);
  }
  return executeApply(ctx, std::move(planned.actions), std::move(planned.warnings), req, id);
}

// Every action is tried even after one fails. A failed action keeps any Next it already had, and
// only successful actions add their warnings. For example, 3 actions with 2 done gives partial
// with ok false.
std::string installSourceTool::executeApply(const base::Context& ctx, std::vector<action> actions,
                                            std::vector<std::string> warnings, const request& req,
                                            const std::string& planID) const {
  size_t done = 0;
  for (action& a : actions) {
    if (auto st = apply(ctx, a, req); !st) {
      a.Status = "failed";
      a.Error = st.error().message();
      if (a.Next.empty()) a.Next = nextForError(st.error());
      continue;
    }
    a.Status = "done";
    ++done;
    warnings.insert(warnings.end(), a.Warnings.begin(), a.Warnings.end());
  }
  response r = answerFor(req, actions);
  r.Applied = true;
  r.PlanID = planID;
  r.Warnings = std::move(warnings);
  if (done == actions.size()) {
    r.OK = true;
    r.Status = "done";
    r.Next = std::string(kNextDone);
  } else if (done == 0) {
    r.Status = "failed";
    r.Next = std::string(kNextFailed);
  } else {
    r.Status = "partial";
    r.Next = std::string(kNextPartial);
  }
  return responseJSON(r);
}

// Builds at most one skill action, preferring an installed file or folder over a registered root
// that holds that name. It adds at most one server action, for the first plugin with that name in
// the config.
std::string installSourceTool::executeUninstall(const request& req) const {
  std::string cfgPath = configPath(req.Scope);
  config::Config cfg = config::LoadForEdit(cfgPath);
  std::vector<action> actions;
  if (auto path = resolveSkillPath(req.Name, req.Scope)) {
    action a;
    a.Kind = "skill";
    a.Action = "remove_skill";
    a.RiskLevel = "low";
    a.Name = req.Name;
    a.Target = *path;
    a.Scope = req.Scope;
    a.ConfigPath = cfgPath;
    actions.push_back(std::move(a));
  } else if (auto root = resolveRegisteredSkillRoot(req.Name, req.Scope, cfgPath, cfg)) {
    actions.push_back(std::move(*root));
  }
  for (const config::PluginEntry& p : cfg.Plugins) {
    if (p.Name != req.Name) continue;
    action a;
    a.Kind = "mcp";
    a.Action = "remove_mcp_server";
    a.RiskLevel = "medium";
    a.RiskReasons = {"disconnects a running server and drops its tools from the active session"};
    a.Name = req.Name;
    a.Target = p.URL;
    a.Scope = req.Scope;
    std::string transport = normalizeTransport(p.Type);
    a.Transport = transport == "sse" || transport == "http" ? transport : "stdio";
    a.ConfigPath = cfgPath;
    actions.push_back(std::move(a));
    break;
  }
  response r = answerFor(req, actions);
  r.Name = req.Name;
  r.Mode.clear();
  if (actions.empty()) {
    r.Status = "blocked";
    r.Next = std::string(kNextUninstallBlocked);
    return responseJSON(r);
  }
  // Removals run to their end even when the turn is cancelled, without approval: the
  // session's permission gate already asked.
  base::Context background = base::Context::Background();
  size_t done = 0;
  for (action& a : actions) {
    if (auto st = apply(background, a, req); !st) {
      a.Status = "failed";
      a.Error = st.error().message();
      a.Next = std::string(kNextUninstallRetry);
      continue;
    }
    a.Status = "done";
    ++done;
  }
  // The answer is rebuilt after applying so the shown actions carry their statuses and errors.
  r = answerFor(req, actions);
  r.Name = req.Name;
  r.Mode.clear();
  r.Applied = true;
  r.OK = done == actions.size();
  // For example, a skill removed but a server that failed gives partial; none done gives failed.
  r.Status = r.OK ? "done" : done > 0 ? "partial" : "failed";
  r.Next = r.OK ? "Removed." : std::string(kNextUninstallRetry);
  return responseJSON(r);
}

std::optional<std::string> installSourceTool::resolveSkillPath(std::string_view name,
                                                               std::string_view scope) const {
  if (!config::IsValidSkillName(name)) return std::nullopt;
  auto dir = skillInstallRoot(scope);
  if (!dir) return std::nullopt;
  std::string file = fileutil::JoinPath(*dir, std::string(name) + ".md");
  if (defaultLstat(file)) return file;
  std::string folder = fileutil::JoinPath(*dir, name);
  if (defaultLstat(fileutil::JoinPath(folder, "SKILL.md"))) return folder;
  return std::nullopt;
}

// Each configured path has its variables expanded, is resolved against home_ and root_, and is
// scanned without strict checks. A path that fails to scan is skipped, and the first root whose
// skills include name is chosen. Target keeps the entry as written in the config, not the resolved
// path.
std::optional<action> installSourceTool::resolveRegisteredSkillRoot(
    std::string_view name, std::string_view scope, const std::string& configPath,
    const config::Config& cfg) const {
  if (!config::IsValidSkillName(name)) return std::nullopt;
  for (const std::string& entry : cfg.Skills.Paths) {
    auto found = scanSkillRoot(resolvePath(config::ExpandVars(entry)), false);
    if (!found) continue;
    std::vector<std::string> names;
    for (const auto& c : *found) names.push_back(c.Name);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    std::sort(names.begin(), names.end());
    action a;
    a.Kind = "skill";
    a.Action = "remove_skill_root";
    a.RiskLevel = "medium";
    a.RiskReasons = {
        "removes a registered skill root from [skills].paths and may hide every skill in that "
        "folder"};
    a.Name = std::string(name);
    a.Target = entry;
    a.Scope = std::string(scope);
    a.ConfigPath = configPath;
    a.Skills = std::move(names);
    a.SkillCount = static_cast<int>(a.Skills.size());
    return a;
  }
  return std::nullopt;
}

}  // namespace tarnwick::installsource
