/*
 * Builds the tools through which the model reaches skills held in a Store: run_skill, read_skill,
 * install_skill and one dedicated tool per row of kSubagentTools. Each Execute reads its JSON
 * arguments with tool::ArgReader and looks the skill up through cleanSkillName and Store::Read. It
 * then either returns the skill text wrapped by renderInline or hands the skill, the trimmed task
 * and the run options to the injected SubagentRunner. Failures come back as a tool::Result with
 * empty text and an error. The two subagent-capable tools also implement agent::ProfileResolver,
 * so a run's model and effort can be learned before Execute, via profileForSkill, while
 * install_skill serialises a SkillFile with renderSkillFile and writes it through the store.
 */
#include "skill/tools.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>

#include "agent/interfaces.h"
#include "base/json.h"
#include "base/text.h"
#include "tool/args.h"

namespace tarnwick::skill {
namespace {

// Tool description shown to the model for run_skill; it steers the built-in subagent skills toward
// the dedicated tools built from kSubagentTools.
constexpr std::string_view kRunSkillDescription =
    "Invoke a playbook from the Skills index pinned in the system prompt. For the built-in "
    "subagent skills (explore / research / review / security_review), prefer the dedicated "
    "top-level tools of the same name — they're easier to pick and do the same thing. Pass "
    "`name` as the BARE identifier (e.g. 'explore'), NOT the `[🧬 subagent]` tag that follows "
    "it in the index. `[🧬 subagent]` skills spawn an isolated subagent — only the final "
    "distilled answer returns; supply `arguments` describing the concrete task since the "
    "subagent has no other context. Untagged skills are inlined: the body becomes a tool "
    "result you read and follow.";

// JSON Schema for run_skill; only name is required, and Execute reads all four properties as
// strings.
constexpr std::string_view kRunSkillSchema = R"({
  "type": "object",
  "properties": {
    "name": {"type": "string", "description": "Skill identifier as it appears in the pinned Skills index (e.g. 'explore', 'review'). Case-sensitive. Just the identifier, not the [🧬 subagent] tag."},
    "arguments": {"type": "string", "description": "Free-form arguments. For inline skills: appended as an 'Arguments:' line; the skill's own instructions decide how to use them. For subagent skills: REQUIRED — becomes the entire task the subagent receives."},
    "continue_from": {"type": "string", "description": "Resume a prior subagent run in place: the subagent retains its context; use in iterative loops (e.g. review -> fix -> review again) by passing only the 'sa_...' value from the prior result's 'Subagent reference: ...' line. Only valid for runAs=subagent skills."},
    "fork_from": {"type": "string", "description": "Optional subagent transcript reference to copy before running. Only valid for runAs=subagent skills; mutually exclusive with continue_from."}
  },
  "required": ["name"]
})";

// ReadSkillTool reports ReadOnly() as true, which is what the plan-mode remark in this text
// depends on.
constexpr std::string_view kReadSkillDescription =
    "Load an inline playbook from the Skills index into your context WITHOUT running anything "
    "— the skill body returns as a tool result you read and follow. Read-only, so it works in "
    "plan mode (unlike run_skill). Pass `name` as the BARE identifier (e.g. 'commit'), NOT the "
    "`[🧬 subagent]` tag. Subagent-tagged skills are rejected: use run_skill (or the dedicated "
    "tool) for those, since they execute work.";

// Schema for read_skill; it has no continue_from or fork_from because read_skill never starts a
// subagent.
constexpr std::string_view kReadSkillSchema = R"({
  "type": "object",
  "properties": {
    "name": {"type": "string", "description": "Inline skill identifier as it appears in the pinned Skills index. Just the identifier, not the [🧬 subagent] tag."},
    "arguments": {"type": "string", "description": "Optional free-form arguments, appended as an 'Arguments:' line; the skill's own instructions decide how to use them."}
  },
  "required": ["name"]
})";

// Shared by every SubagentSkillTool schema, into which Schema() inserts it JSON-quoted.
constexpr std::string_view kContinueFromDescription =
    "Resume a prior subagent run in place: the subagent retains its context from the previous "
    "run. Use in iterative loops (e.g. review -> fix -> review again): pass only the 'sa_...' "
    "value from the prior result's 'Subagent reference: ...' line.";
constexpr std::string_view kForkFromDescription =
    "Optional subagent transcript reference to copy before running. Mutually exclusive with "
    "continue_from.";

// One dedicated subagent tool: tool is the name exposed to the model, skill is the Store key it
// runs (the two differ for security_review), description is the tool description and
// taskDescription documents the required task argument.
struct SubagentToolRow {
  std::string_view tool;
  std::string_view skill;
  std::string_view description;
  std::string_view taskDescription;
};

// Rows become tools in BuiltinSubagentTools, in this order, only when the store holds the row's
// skill. The string_views point at literals with static storage, so copying a row into a tool
// keeps them valid.
constexpr SubagentToolRow kSubagentTools[] = {
    {"explore", "explore",
     "Run a focused read-only codebase investigation in an isolated subagent. Use for broad "
     "survey questions across many files — 'find all places that X', 'how does Y work across "
     "the project', 'audit Z'. Returns one distilled answer with file:line citations. Its reads "
     "+ reasoning never enter your context, unlike chained read_file.",
     "Concrete investigation question. The subagent has none of your context — write a "
     "self-contained prompt naming the symbol / pattern / behavior to survey."},
    {"research", "research",
     "Combine web_fetch + code reading in an isolated subagent. Use when the answer needs both "
     "an external reference and local verification — 'is X supported by lib Y', 'compare our "
     "impl against the standard'. Returns one synthesis citing code (file:line) and web (URL).",
     "Concrete research question. The subagent has none of your context — name the external "
     "thing to look up and the local code to compare against."},
    {"review", "review",
     "Review the pending changes (current branch diff) in an isolated subagent — flags "
     "correctness / security / missing-tests / hidden behavior per file:line. Read-only; you "
     "decide what to act on. Use before suggesting a PR-shaped change or after finishing a "
     "multi-step edit.",
     "What to focus the review on (e.g. 'focus on the auth changes' or 'general'). The "
     "subagent reads the diff itself."},
    {"security_review", "security-review",
     "Security-focused review of the current branch diff in an isolated subagent — injection / "
     "authz / secrets / deserialization / path-traversal / crypto, severity-tagged. Read-only. "
     "Use when shipping changes that touch auth, input parsing, file IO, or external requests.",
     "Optional scope hint (e.g. 'focus on token handling in internal/auth/') or 'full' for "
     "everything in the diff."},
};

// Schema for install_skill; Execute also accepts scope and runAs values outside the enums, falling
// back to defaults for them.
constexpr std::string_view kInstallSkillSchema = R"({
  "type": "object",
  "properties": {
    "name": {"type": "string", "description": "Identifier — letters/digits/_/-/., 1-64 chars, starts alphanumeric. Becomes the skill folder name under ~/.tarnwick/skills/<name>/SKILL.md."},
    "description": {"type": "string", "description": "≤120-char one-liner shown in the pinned Skills index — future agents read it to decide whether to invoke."},
    "body": {"type": "string", "description": "Markdown playbook. For subagent skills, write the subagent's persona/rules — it gets no context besides 'arguments' at runtime."},
    "scope": {"type": "string", "enum": ["project", "global"], "description": "Where to write. Defaults to project when a workspace exists, else global."},
    "runAs": {"type": "string", "enum": ["inline", "subagent"], "description": "inline (default) folds the body into the parent turn; subagent spawns an isolated child loop returning only its final answer (use for context-heavy work)."},
    "model": {"type": "string", "description": "Optional model override for runAs=subagent (a configured provider/model name). Ignored otherwise."},
    "effort": {"type": "string", "description": "Optional effort for runAs=subagent (e.g. high, max). Ignored otherwise."},
    "allowedTools": {"type": "array", "items": {"type": "string"}, "description": "Optional tool allowlist for runAs=subagent (e.g. ['read_file','grep'])."}
  },
  "required": ["name", "description", "body"]
})";

// Builds a failed result: empty text plus an error carrying message.
tool::Result fail(std::string message) { return {"", base::NewError(std::move(message))}; }
// Argument parse errors from ArgReader are reported with an 'invalid args' prefix around the
// reader's error.
tool::Result invalidArgs(const base::Error& err) { return {"", base::Wrap("invalid args", err)}; }

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A skill counts as a subagent only on an exact match with kRunAsSubagent; any other RunAs value
// is treated as inline.
bool isSubagent(const Skill& s) { return s.RunAs == kRunAsSubagent; }

// Go's strings.Join(strings.Fields(s), " ").
std::string collapseSpaces(std::string_view s) {
  // Example: "  fix\n  the   bug " becomes "fix the bug"; a blank input yields an empty string,
  // which install_skill then rejects.
  std::string out;
  for (std::string_view f : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// The skill a run_skill or read_skill call names, or the failure to return.
struct NamedSkill {
  // Holds the found skill; nullopt means failure is the result the caller must return unchanged.
  std::optional<Skill> skill;
  tool::Result failure;
};

// Shared by run_skill and read_skill; tool only labels the messages. The empty-name error quotes
// the raw input so the model sees which tag it passed, while the unknown-skill error quotes the
// cleaned name and lists every name from availableNames.
NamedSkill lookupNamed(const Store& store, std::string_view tool, const std::string& raw) {
  std::string name = cleanSkillName(raw);
  if (name.empty()) {
    return {std::nullopt, fail(fmt::format("{} requires a 'name' argument (got {}, which is just a "
                                           "marker/tag)",
                                           tool, base::GoQuote(raw)))};
  }
  auto s = store.Read(name);
  if (!s) {
    return {std::nullopt, fail(fmt::format("unknown skill {} — available: {}", base::GoQuote(name),
                                           availableNames(store)))};
  }
  return {std::move(s), {}};
}

// Runs any named skill: subagent skills go to runner_, inline skills return their rendered text.
// It also resolves the profile of a pending call from the same name argument.
class RunSkillTool final : public tool::Tool, public agent::ProfileResolver {
 public:
  RunSkillTool(std::shared_ptr<Store> store, SubagentRunner runner, skill::ProfileResolver profile)
      : store_(std::move(store)), runner_(std::move(runner)), profile_(std::move(profile)) {}

  std::string Description() const override { return std::string(kRunSkillDescription); }
  std::string Name() const override { return "run_skill"; }
  // Not read-only because a call may start a subagent run; read_skill is the read-only path.
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kRunSkillSchema); }

  tool::Result Execute(const base::Context& ctx, std::string_view args) override {
    tool::ArgReader r(args);
    std::string name, arguments, continueFrom, forkFrom;
    r.String("name", name);
    r.String("arguments", arguments);
    r.String("continue_from", continueFrom);
    r.String("fork_from", forkFrom);
    if (r.Err()) return invalidArgs(r.Err());
    NamedSkill found = lookupNamed(*store_, "run_skill", name);
    if (!found.skill) return found.failure;
    const Skill& s = *found.skill;
    // Both references are trimmed, so whitespace-only values count as absent in the inline check
    // below.
    SubagentRunOptions opts{trimmed(continueFrom), trimmed(forkFrom)};
    std::string task = trimmed(arguments);
    // The runner check comes first, so a session without a runner reports that rather than a
    // missing-task error, even when arguments are empty.
    if (isSubagent(s)) {
      if (!runner_) {
        return fail(
            fmt::format("run_skill: skill {} is runAs=subagent but no subagent runner is "
                        "configured in this session",
                        base::GoQuote(s.Name)));
      }
      // A subagent gets no context besides the task, so blank or whitespace-only arguments are
      // rejected.
      if (task.empty()) {
        return fail(
            fmt::format("run_skill: skill {} is a subagent and requires 'arguments' — the "
                        "subagent has no other context, so describe the concrete task",
                        base::GoQuote(s.Name)));
      }
      // The runner's result is returned as is; continue_from and fork_from pass through without
      // further checks here.
      return runner_(ctx, s, task, opts);
    }
    // Inline skills have no run to resume or copy, so either reference is an error rather than
    // being ignored.
    if (!opts.ContinueFrom.empty() || !opts.ForkFrom.empty()) {
      return fail("run_skill: continue_from/fork_from are only valid for runAs=subagent skills");
    }
    // Inline path: the trimmed arguments, possibly empty, are appended by Render, and the whole
    // text is wrapped in a skill-pin element.
    return {renderInline(task, s), {}};
  }

  // Parses only name; a parse error, a tag-only name, an unknown skill or an inline skill each
  // yields nullptr, so only subagent skills get a profile. The store is read again here, apart
  // from Execute.
  std::shared_ptr<const event::Profile> ResolveProfile(std::string_view args) override {
    tool::ArgReader r(args);
    std::string name;
    r.String("name", name);
    if (r.Err()) return nullptr;
    std::string clean = cleanSkillName(name);
    if (clean.empty()) return nullptr;
    auto s = store_->Read(clean);
    if (!s || !isSubagent(*s)) return nullptr;
    return profileForSkill(*s, profile_);
  }

 private:
  // Shared with the other skill tools built from the same store.
  std::shared_ptr<Store> store_;
  // May be empty; Execute checks it before use.
  SubagentRunner runner_;
  // May be empty; profileForSkill then falls back to the skill's own fields.
  skill::ProfileResolver profile_;
};

// Returns an inline skill's text without side effects; subagent skills are refused.
class ReadSkillTool final : public tool::Tool {
 public:
  explicit ReadSkillTool(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  std::string Description() const override { return std::string(kReadSkillDescription); }
  std::string Name() const override { return "read_skill"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kReadSkillSchema); }

  tool::Result Execute(const base::Context&, std::string_view args) override {
    tool::ArgReader r(args);
    std::string name, arguments;
    r.String("name", name);
    r.String("arguments", arguments);
    if (r.Err()) return invalidArgs(r.Err());
    NamedSkill found = lookupNamed(*store_, "read_skill", name);
    if (!found.skill) return found.failure;
    const Skill& s = *found.skill;
    // The subagent check follows the lookup, so unknown names still get the list of available
    // skills.
    if (isSubagent(s)) {
      return fail(
          fmt::format("read_skill: skill {} is a subagent and must be executed, not read — "
                      "use run_skill (or the dedicated {} tool)",
                      base::GoQuote(s.Name), s.Name));
    }
    // Same rendering as run_skill's inline path, so reading and running an inline skill yield
    // identical text.
    return {renderInline(trimmed(arguments), s), {}};
  }

 private:
  std::shared_ptr<Store> store_;
};

// One tool per kSubagentTools row; it takes a required task instead of a name and always runs the
// row's skill.
class SubagentSkillTool final : public tool::Tool, public agent::ProfileResolver {
 public:
  SubagentSkillTool(const SubagentToolRow& row, std::shared_ptr<Store> store, SubagentRunner runner,
                    skill::ProfileResolver profile)
      : row_(row),
        store_(std::move(store)),
        runner_(std::move(runner)),
        profile_(std::move(profile)) {}

  std::string Description() const override { return std::string(row_.description); }
  std::string Name() const override { return std::string(row_.tool); }
  bool ReadOnly() const override { return false; }
  // Doubled braces are fmt escapes for literal JSON braces; each {} receives a JsonQuote'd string,
  // so descriptions containing quotes stay valid JSON.
  std::string Schema() const override {
    return fmt::format(
        R"({{"type": "object", "properties": {{"task": {{"type": "string", "description": {}}}, )"
        R"("continue_from": {{"type": "string", "description": {}}}, )"
        R"("fork_from": {{"type": "string", "description": {}}}}}, "required": ["task"]}})",
        base::JsonQuote(row_.taskDescription), base::JsonQuote(kContinueFromDescription),
        base::JsonQuote(kForkFromDescription));
  }

  tool::Result Execute(const base::Context& ctx, std::string_view args) override {
    tool::ArgReader r(args);
    std::string task, continueFrom, forkFrom;
    r.String("task", task);
    r.String("continue_from", continueFrom);
    r.String("fork_from", forkFrom);
    if (r.Err()) return invalidArgs(r.Err());
    // Trimmed before the emptiness check, so a whitespace-only task is rejected before the store
    // is consulted.
    task = trimmed(task);
    if (task.empty()) {
      return fail(
          fmt::format("{} requires a non-empty 'task' argument — describe the concrete "
                      "question",
                      row_.tool));
    }
    // The skill is read on every call, not cached at construction, so a removal or a later
    // replacement in the store is seen here.
    auto s = store_->Read(row_.skill);
    if (!s) {
      return fail(fmt::format("{}: built-in skill {} is not registered", row_.tool,
                              base::GoQuote(row_.skill)));
    }
    // If the store now holds an inline skill under this name, the tool refuses and points to
    // run_skill.
    if (!isSubagent(*s)) {
      return fail(
          fmt::format("{}: skill {} is overridden as inline; invoke it via run_skill "
                      "instead",
                      row_.tool, base::GoQuote(s->Name)));
    }
    // Checked last, so argument and registration errors are reported even in a session without a
    // runner.
    if (!runner_) {
      return fail(fmt::format("{}: no subagent runner is configured in this session", row_.tool));
    }
    return runner_(ctx, *s, task, SubagentRunOptions{trimmed(continueFrom), trimmed(forkFrom)});
  }

  // Arguments are ignored: the profile depends only on the row's skill and is nullptr when that
  // skill is missing or inline.
  std::shared_ptr<const event::Profile> ResolveProfile(std::string_view) override {
    auto s = store_->Read(row_.skill);
    if (!s || !isSubagent(*s)) return nullptr;
    return profileForSkill(*s, profile_);
  }

 private:
  SubagentToolRow row_;
  std::shared_ptr<Store> store_;
  SubagentRunner runner_;
  skill::ProfileResolver profile_;
};

// Writes a new SKILL.md through the store and reports the written path and effective settings as
// JSON.
class InstallSkillTool final : public tool::Tool {
 public:
  InstallSkillTool(std::shared_ptr<Store> store, InstalledHook hook)
      : store_(std::move(store)), hook_(std::move(hook)) {}

  // The wording depends on whether the store has a project scope at the moment Description is
  // called.
  std::string Description() const override {
    std::string out =
        "Author and save a new skill — a reusable playbook future turns invoke via run_skill "
        "(or /<name>). Runnable immediately this turn; appears in the pinned Skills index on "
        "the next launch. ";
    if (store_->HasProjectScope()) {
      return out +
             "'project' (default) writes to <repo>/.tarnwick/skills/ (this workspace only); "
             "'global' writes to ~/.tarnwick/skills/ (every project).";
    }
    return out + "'global' (only option — no project workspace) writes to ~/.tarnwick/skills/.";
  }
  std::string Name() const override { return "install_skill"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kInstallSkillSchema); }

  tool::Result Execute(const base::Context&, std::string_view args) override {
    tool::ArgReader r(args);
    SkillFile f;
    std::string scope, runAs;
    r.String("name", f.Name);
    r.String("description", f.Description);
    r.String("body", f.Body);
    r.String("scope", scope);
    r.String("runAs", runAs);
    r.String("model", f.Model);
    r.String("effort", f.Effort);
    r.Strings("allowedTools", f.AllowedTools);
    if (r.Err()) return invalidArgs(r.Err());
    // Name is trimmed; the description is collapsed to single spaces so it stays on its one
    // front-matter line.
    f.Name = trimmed(f.Name);
    f.Description = collapseSpaces(f.Description);
    if (f.Name.empty()) return fail("install_skill requires a non-empty 'name'");
    if (f.Description.empty()) {
      return fail(
          "install_skill requires a non-empty 'description' — it is what appears in the "
          "Skills index");
    }
    // The body is only tested for non-blank content; renderSkillFile later strips its trailing
    // whitespace while leading whitespace is kept.
    if (base::TrimSpace(f.Body).empty()) {
      return fail("install_skill requires a non-empty 'body' — the playbook the skill executes");
    }
    // Any value not exactly equal to kScopeGlobal or kScopeProject, including an empty one, falls
    // back to project when a workspace exists, else global.
    scope = trimmed(scope);
    if (scope != kScopeGlobal && scope != kScopeProject) {
      scope = std::string(store_->HasProjectScope() ? kScopeProject : kScopeGlobal);
    }
    // Reached only when project scope was asked for explicitly, since the fallback above never
    // picks project without a workspace.
    if (scope == kScopeProject && !store_->HasProjectScope()) {
      return fail("install_skill: scope='project' requires a workspace — use scope='global'");
    }
    // Only a trimmed exact match of kRunAsSubagent gives a subagent skill; anything else,
    // including misspellings, installs inline.
    f.RunAs = std::string(trimmed(runAs) == kRunAsSubagent ? kRunAsSubagent : kRunAsInline);
    f.Model = trimmed(f.Model);
    f.Effort = trimmed(f.Effort);
    // renderSkillFile writes model, effort and allowedTools only for subagent skills, so for
    // inline ones they are dropped even though they were read and trimmed.
    auto path = store_->CreateWithContent(f.Name, scope, renderSkillFile(f));
    // Store errors pass through unwrapped; the hook runs only after a successful write.
    if (!path) return {"", path.error()};
    if (hook_) hook_(f.Name, *path, scope);
    // The result echoes the effective runAs and scope, so any defaults applied above are visible
    // to the model.
    base::JsonWriter w;
    w.BeginObject()
        .Key("name")
        .String(f.Name)
        .Key("note")
        .String("Callable now via run_skill({name}) or /" + f.Name +
                ". Appears in the pinned Skills index on the next launch.")
        .Key("ok")
        .Bool(true)
        .Key("path")
        .String(*path)
        .Key("runAs")
        .String(f.RunAs)
        .Key("scope")
        .String(scope)
        .EndObject();
    return {w.Take(), {}};
  }

 private:
  std::shared_ptr<Store> store_;
  InstalledHook hook_;
};

}  // namespace

// Trims, replaces every [...] segment with a space so tags glued to a name still split off, then
// returns the first whitespace-separated field starting with an ASCII letter or digit. Example:
// '[tag] explore' and 'explore[tag]' both give 'explore', '- explore' gives 'explore', and '[tag]'
// alone gives empty. The whole field is returned, so 'explore,' keeps its comma.
std::string cleanSkillName(std::string_view name) {
  // Quiet suppresses RE2's error logging; the static pattern is compiled once, on first use.
  static const RE2 bracketed(R"(\[[^\]]*\])", RE2::Quiet);
  std::string s(base::TrimSpace(name));
  RE2::GlobalReplace(&s, bracketed, " ");
  for (std::string_view piece : base::Fields(base::TrimSpace(s))) {
    unsigned char c = static_cast<unsigned char>(piece.front());
    // The c < 0x80 test limits matches to ASCII whatever the locale's isalnum accepts for high
    // bytes.
    if (std::isalnum(c) && c < 0x80) return std::string(piece);
  }
  return "";
}

// Joins in the order store.List returns; the placeholder stands in for an empty list so the
// unknown-skill message still names something after 'available:'.
std::string availableNames(const Store& store) {
  std::string out;
  for (const Skill& s : store.List()) {
    if (!out.empty()) out += ", ";
    out += s.Name;
  }
  return out.empty() ? "(none — no skills defined)" : out;
}

// Example: no resolver result, Model ' fast ' and a blank Effort give a profile with model 'fast'
// and empty effort; when both are blank the result is nullptr.
std::shared_ptr<const event::Profile> profileForSkill(const Skill& skill,
                                                      const ProfileResolver& resolver) {
  if (resolver) {
    // A resolver returning nullptr falls through to the skill's own fields rather than ending the
    // lookup.
    if (auto p = resolver(skill)) return p;
  }
  std::string model = trimmed(skill.Model);
  std::string effort = trimmed(skill.Effort);
  if (model.empty() && effort.empty()) return nullptr;
  return std::make_shared<const event::Profile>(event::Profile{model, effort});
}

// Example: Name 'commit', Description 'Write a commit', Scope 'project', Path 'p/SKILL.md' and
// args 'x' give the heading line, a '> Write a commit' line, '(scope: project · p/SKILL.md)', a
// blank line, the body, then a blank line and 'Arguments: x'. An empty description or empty args
// drops its line.
std::string Render(const Skill& skill, std::string_view args) {
  std::string out = "# Skill: " + skill.Name;
  if (!skill.Description.empty()) out += "\n> " + skill.Description;
  out += "\n(scope: " + skill.Scope + " · " + skill.Path + ")\n\n";
  out += skill.Body;
  if (!args.empty()) {
    out += "\n\nArguments: ";
    out += args;
  }
  return out;
}

std::string renderInline(std::string_view args, const Skill& skill) {
  // The name is GoQuote'd so it forms a quoted attribute value on the opening tag.
  return "<skill-pin name=" + base::GoQuote(skill.Name) + ">\n" + Render(skill, args) +
         "\n</skill-pin>";
}

// Writes a '---' front-matter block, then the body; values are inserted as is, which is why
// install_skill collapses the description onto one line first.
std::string renderSkillFile(const SkillFile& f) {
  std::string out = "---\nname: " + f.Name + "\ndescription: " + f.Description + "\n";
  if (f.RunAs == kRunAsSubagent) {
    out += "runAs: subagent\n";
    if (!f.Model.empty()) out += "model: " + f.Model + "\n";
    if (!f.Effort.empty()) out += "effort: " + f.Effort + "\n";
    // Blank entries are skipped and the rest trimmed: [' read_file', '', 'grep'] gives
    // 'allowed-tools: read_file, grep', and an all-blank list omits the line.
    std::string tools;
    for (const std::string& t : f.AllowedTools) {
      std::string_view name = base::TrimSpace(t);
      if (name.empty()) continue;
      if (!tools.empty()) tools += ", ";
      tools += name;
    }
    if (!tools.empty()) out += "allowed-tools: " + tools + "\n";
  }
  out += "---\n\n";
  std::string_view body = f.Body;
  // Trailing spaces, tabs and line breaks are cut and exactly one newline appended; an
  // all-whitespace body leaves only that newline after the front matter.
  size_t end = body.find_last_not_of(" \t\r\n");
  out += body.substr(0, end == std::string_view::npos ? 0 : end + 1);
  out += "\n";
  return out;
}

std::shared_ptr<tool::Tool> NewRunSkillTool(std::shared_ptr<Store> store, SubagentRunner runner,
                                            ProfileResolver profile) {
  return std::make_shared<RunSkillTool>(std::move(store), std::move(runner), std::move(profile));
}

std::shared_ptr<tool::Tool> NewReadSkillTool(std::shared_ptr<Store> store) {
  return std::make_shared<ReadSkillTool>(std::move(store));
}

std::shared_ptr<tool::Tool> NewInstallSkillTool(std::shared_ptr<Store> store,
                                                InstalledHook onInstalled) {
  return std::make_shared<InstallSkillTool>(std::move(store), std::move(onInstalled));
}

// Only the first resolver is used, and an empty vector means none; every tool shares the same
// store, runner and resolver.
std::vector<std::shared_ptr<tool::Tool>> BuiltinSubagentTools(
    std::shared_ptr<Store> store, SubagentRunner runner, std::vector<ProfileResolver> profiles) {
  ProfileResolver profile = profiles.empty() ? nullptr : profiles.front();
  std::vector<std::shared_ptr<tool::Tool>> out;
  for (const SubagentToolRow& row : kSubagentTools) {
    // Presence is checked once here: a skill added later gets no dedicated tool from this call,
    // while one removed later makes its tool fail in Execute.
    if (!store->Read(row.skill)) continue;
    out.push_back(std::make_shared<SubagentSkillTool>(row, store, runner, profile));
  }
  return out;
}

}  // namespace tarnwick::skill
