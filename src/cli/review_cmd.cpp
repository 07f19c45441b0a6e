/*
 * Implements the review command. It parses flags and takes a diff from git: one commit, a base
 * branch, or the working tree with the staged index as fallback. An empty diff just prints a
 * message. Otherwise it loads config, resolves the model and provider, and picks a review skill,
 * using a project's own only when trusted or confirmed. It then runs the skill as a subagent
 * limited to the skill's allowed built-in tools, and prints the answer. Exit codes: 0 on success
 * or nothing to review, 1 on failure, 2 on bad flags.
 */
#include "cli/review_cmd.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "agent/agent.h"
#include "agent/permission_gate.h"
#include "agent/session.h"
#include "agent/subagent_runner.h"
#include "base/text.h"
#include "boot/build.h"
#include "boot/build_state.h"
#include "boot/core.h"
#include "cli/chat/git_status.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "config/load.h"
#include "config/trust.h"
#include "event/event.h"
#include "permission/gate.h"
#include "permission/policy.h"
#include "skill/skill.h"
#include "tool/tool.h"

namespace tarnwick::cli {

namespace {

struct ReviewFlags {
  std::string base;
  std::string commit;
  std::string model;
  std::string instructions;
};

void defineReviewFlags(FlagSet& fs, ReviewFlags& f) {
  fs.String(&f.base, "base", "",
            "base branch/commit to diff against (defaults to HEAD — reviews uncommitted "
            "working-tree changes)");
  fs.String(&f.commit, "commit", "",
            "review a specific commit (shows changes introduced by that commit)");
  fs.String(&f.model, "model", "", "provider name override (default: config default_model)");
  fs.String(&f.instructions, "instructions", "",
            "extra review instructions appended to the prompt");
}

// Runs in the current directory with a limit one above kReviewDiffLimit; buildReviewTask cuts
// anything longer than kReviewDiffLimit.
std::expected<std::string, base::Error> git(const std::vector<std::string>& args) {
  return runGit(base::Context::Background(), "", args, kReviewDiffLimit + 1);
}

// An empty string when the directory cannot be read; that empty root then flows into the trust
// check and the skill store.
std::string workingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Asks at the terminal whether the project's own review skill may run.
bool confirmProjectSkill(const skill::Skill& s) {
  // Any answer other than "y" or "Y" after trimming, including end of input, counts as no.
  std::cout << "run the project's review skill " << s.Path
            << " (tools: " << joinNames(s.AllowedTools) << ")? [y/N]: " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  const std::string_view a = base::TrimSpace(answer);
  return a == "y" || a == "Y";
}

skill::StoreOptions storeOptions(const std::string& root, bool trusted) {
  skill::StoreOptions so;
  so.ProjectRoot = root;
  so.TrustedProject = trusted;
  so.Stderr = [](std::string_view line) { std::cerr << line << "\n"; };
  return so;
}

// The review skill: a project's own only when the project is trusted or the user says
// so at the terminal; otherwise the one found without the project's folders.
std::optional<skill::Skill> reviewSkill(const std::string& root) {
  // A missing skill, one not from the project, or any skill in a trusted project is returned at
  // once. An untrusted project's skill needs an interactive yes. Otherwise the store is read again
  // with no root and no trust.
  const bool trusted = config::IsTrusted(root);
  auto found = skill::New(storeOptions(root, trusted))->Read("review");
  if (!found || found->Scope != skill::kScopeProject || trusted) return found;
  if (isInteractive() && confirmProjectSkill(*found)) return found;
  std::cerr << "warning: not running the project's review skill " << found->Path
            << " (project not trusted); using the built-in review skill\n";
  return skill::New(storeOptions("", false))->Read("review");
}

// The skill's allowed tools that are built-in, in the skill's order, each as the workspace
// binds it (bash under the configured sandbox, writers confined to the write roots).
std::shared_ptr<tool::Registry> reviewTools(const skill::Skill& s, const config::Config& cfg,
                                            const std::string& root) {
  auto warn = [](std::string_view text) { std::cerr << text; };
  auto ws = boot::NewWorkspace(cfg, root, cfg.NetworkProxySpec(), warn);
  std::map<std::string, std::shared_ptr<tool::Tool>, std::less<>> bound;
  // Indexed by name; emplace keeps the first tool when names repeat.
  for (auto& t : ws.Tools({})) bound.emplace(t->Name(), t);
  auto reg = tool::NewRegistry();
  // Names that are not built-in, or that the workspace does not bind, are skipped silently.
  for (const std::string& name : s.AllowedTools) {
    if (!tool::LookupBuiltin(name)) continue;
    if (auto it = bound.find(name); it != bound.end()) reg->Add(it->second);
  }
  return reg;
}

agent::AgentOptions reviewOptions(const config::Config& cfg, const config::ProviderEntry& e) {
  agent::AgentOptions o;
  // Caps the subagent's steps. Tool use passes through a gate built from the configured permission
  // mode and its allow, ask and deny lists.
  o.MaxSteps = 12;
  o.Temperature = cfg.Agent.Temperature;
  o.Pricing = boot::pricingOf(e);
  o.ContextWindow = e.ContextWindow;
  const auto& p = cfg.Permissions;
  o.Gate = agent::NewPermissionGate(
      permission::NewGate(permission::New(p.Mode, p.Allow, p.Ask, p.Deny), nullptr));
  return o;
}

// Prints the message and yields exit code 1.
int failWith(std::string_view message) {
  printError(message);
  return 1;
}

// Checks run in order: config, model reference (the flag, else the default), resolution,
// validation, provider, then skill. The first failure returns 1.
int runReview(const ReviewFlags& f, const std::string& diff) {
  auto cfg = config::LoadForRoot(".");
  if (!cfg) return failWith("failed to load config: " + cfg.error().message());
  const std::string ref = f.model.empty() ? cfg->DefaultModel : f.model;
  auto entry = cfg->ResolveModel(ref);
  if (!entry)
    return failWith(fmt::format("unknown model {} — check your config", base::GoQuote(ref)));
  if (auto valid = cfg->Validate(ref); !valid) return failWith(valid.error().message());
  auto prov = boot::NewProviderWithProxy(*entry, cfg->NetworkProxySpec());
  if (!prov) return failWith("failed to create provider: " + prov.error().message());
  const std::string root = workingDirectory();
  auto s = reviewSkill(root);
  if (!s) return failWith("built-in review skill not found");
  // Only skills meant to run as a subagent can drive the review.
  if (s->RunAs != skill::kRunAsSubagent) return failWith("review skill is not a subagent skill");
  // The session starts from the skill body, the task carries the diff, and progress events are
  // discarded.
  auto answer = agent::RunSubAgentWithSession(
      base::Context::Background(), *prov, reviewTools(*s, *cfg, root), agent::NewSession(s->Body),
      buildReviewTask(diff, f.instructions), reviewOptions(*cfg, *entry), event::NopSink());
  if (!answer) return failWith("review failed: " + answer.error().message());
  std::cout << *answer << std::flush;
  return 0;
}

}  // namespace

std::expected<std::string, base::Error> getReviewDiff(std::string_view base,
                                                      std::string_view commit) {
  // "C^..C" gives exactly the commit's own changes. "B...HEAD" diffs from the merge base of B and
  // HEAD. Without either, a failed or non-empty diff against HEAD is returned as it is, and only
  // an empty one falls back to the staged index.
  if (!commit.empty()) {
    return git({"diff", std::string(commit) + "^.." + std::string(commit)});
  }
  if (!base.empty()) return git({"diff", std::string(base) + "...HEAD"});
  auto out = git({"diff", "HEAD"});
  if (!out || !out->empty()) return out;
  return git({"diff", "--cached"});
}

// Instructions go after the opening sentence. A diff over the limit is cut at a character boundary
// at or below it, so no UTF-8 sequence is split, and a note says it was truncated.
std::string buildReviewTask(std::string_view diff, std::string_view instructions) {
  std::string task = "Review the following changes. ";
  if (!instructions.empty()) task += std::string(instructions) + " ";
  task += "The diff is:\n\n```diff\n";
  if (diff.size() <= kReviewDiffLimit) return task + std::string(diff) + "\n```";
  task += diff.substr(0, base::FloorRuneBoundary(diff, kReviewDiffLimit));
  return task + fmt::format("\n```\n\n(diff truncated at {} chars — focus on the changes shown)",
                            kReviewDiffLimit);
}

// Flag errors return 2 and git failures 1. An empty diff exits 0 before any config is loaded.
// Registries are set up only when a review will actually run.
int reviewCommand(const std::vector<std::string>& args) {
  FlagSet fs("review", std::cerr);
  ReviewFlags f;
  defineReviewFlags(fs, f);
  if (!fs.Parse(args)) return 2;
  auto diff = getReviewDiff(f.base, f.commit);
  if (!diff) return failWith(diff.error().message());
  if (diff->empty()) {
    std::cout << "No changes to review.\n";
    return 0;
  }
  ensureRegistries();
  return runReview(f, *diff);
}

}  // namespace tarnwick::cli
