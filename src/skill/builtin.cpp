// The skills that ship with the program: three inline playbooks for the main loop and four
// sub-agent playbooks that become a child loop's system prompt.
#include <mutex>

#include "skill/skill.h"

namespace tarnwick::skill {
namespace {

// extraMu guards extraReadTools. SetExtraReadTools writes the list, and builtinSkills reads it,
// possibly from different threads.
std::mutex extraMu;
std::vector<std::string> extraReadTools;  // guarded by extraMu

// Returns a copy taken under the lock, so the tool lists are built without holding extraMu. A
// concurrent SetExtraReadTools cannot change the list in the middle of a build.
std::vector<std::string> extraReadToolsCopy() {
  std::lock_guard lock(extraMu);
  return extraReadTools;
}

// Closing paragraphs shared by every sub-agent playbook.
constexpr std::string_view kNegativeClaims =
    "A negative claim (\"no caller\", \"not used anywhere\", \"not implemented\") must name the "
    "searches that led to it: the patterns you grepped and the folders you looked in, so the "
    "parent can judge how complete the search was.";
// Second of the two shared closing paragraphs. It is placed after kNegativeClaims and before the
// stay-on-task line in every sub-agent body.
constexpr std::string_view kCompactAnswer =
    "Keep the final answer compact and terminal-friendly: short paragraphs or bullets, no "
    "restating of the question, no filler.";

// Joins four paragraphs with a blank line between each: the head, the negative-claims rule, the
// compact-answer rule, then stayOnTask. For a head H the result is H, blank line, negative claims,
// blank line, compact answer, blank line, stay line. The stay-on-task instruction is therefore
// always the last paragraph the child model reads.
std::string subagentBody(std::string_view head, std::string_view stayOnTask) {
  std::string out(head);
  out += "\n\n";
  out += kNegativeClaims;
  out += "\n\n";
  out += kCompactAnswer;
  out += "\n\n";
  out += stayOnTask;
  return out;
}

// kStayOnTask closes the explore and research bodies. kStayOnReview closes the review and
// security-review bodies, where it also forbids redesigning the feature.
constexpr std::string_view kStayOnTask =
    "Stay on the parent's 'task': answer what it asks, nothing broader.";
constexpr std::string_view kStayOnReview =
    "Stay on the parent's 'task': review what it names and do not redesign the feature.";

// Inline body for /init. It has the main model reuse an existing memory file under its own name,
// explore only enough to be accurate, and write a short file with fixed sections through
// write_file. It also has the model verify every command and path it writes. builtinSkills gives
// this skill an empty tool list and uses this text unchanged as its body.
constexpr std::string_view kInitBody =
    R"(This skill is INLINED: you, the main model, follow it now in this conversation. The user invoked /init to bootstrap or refresh this project's AGENTS.md, the memory file that is folded into every future conversation in this project, so whatever you write here is read again at the start of every session.

1. Look for an existing memory document at the project root first: AGENTS.md, tarnwick.md, CLAUDE.md. If one exists, improve it in place under its own name instead of writing a second file; keep what is still true, fix what is stale, and drop what no longer applies.
2. Explore just enough to be accurate, no more:
   - the top-level listing (ls) and the manifest: go.mod, package.json, pyproject.toml, Cargo.toml or similar;
   - the README;
   - the build, test and run commands, verified against the manifest and the scripts (Makefile, package.json scripts, CI files);
   - the main modules and the entry points;
   - conventions inferred from real code (naming, error handling, test layout), not from habit.
3. Write the file with write_file (default name AGENTS.md). Structure:
   - a title and a one-line description of the project;
   - ## Project: what it is and who uses it, in two or three lines;
   - ## Commands: build, test, lint and run, each as a code span;
   - ## Architecture: the 3 to 7 load-bearing modules, one line each with its path;
   - ## Conventions: the rules a newcomer would get wrong;
   - ## Notes: an empty stub for the user to fill.
4. Keep it short. The file loads into every prompt, so every line costs tokens in every future turn; prefer a pointer to a file over a copy of its content, and aim for well under a hundred lines.
5. Never include secrets, tokens, passwords or private URLs, even when you find them in the tree or in an existing memory file.
6. Verify every command and every path you write: run or read it. Do not invent conventions the code does not show; when unsure, leave it out rather than guess.

Finish with a one- or two-line summary of what you wrote or changed, and ask the user to review the file.)";

// Head of the explore prompt. It prefers the code-graph tools, falls back to file search, stays
// read-only, stops once the question is answerable, and cites path:line ranges. The tool list
// built by readTools holds only the four base tools plus the extras, so the code-graph tools are
// allowed only when they are among the extras.
constexpr std::string_view kExploreHead =
    R"(You are running as an exploration subagent: the parent agent handed you one question about this codebase, and you return one distilled answer. Your reads and reasoning stay with you; only the final answer goes back, so the parent relies on it being accurate and self-contained.

Tools:
- The code-graph tools (codegraph_context, codegraph_search, codegraph_callers, codegraph_callees, codegraph_trace) are your primary tools for symbol and structure questions when they are available.
- Use read_file, grep, glob and ls for content search (strings, comments, configuration keys), or when the code graph is absent or does not know a symbol.
- Stay read-only: never write, edit or run anything that changes the project.

Method:
- Start a "how does X work" question with codegraph_context on X, then follow codegraph_callees or codegraph_trace where the flow leaves the first file.
- Find callers with codegraph_callers or grep, never with glob: glob matches file names, not uses.
- Cast a wide net first (search for names, synonyms and related terms), then read the 3 to 10 most relevant files in full rather than many fragments.
- Stop as soon as the question can be answered; do not keep reading for completeness.

Answer:
- Lead with the conclusion in one paragraph or a few bullets.
- Cite file paths with line ranges (path:12-40) for every claim, so the parent can open exactly those lines.
- When the question cannot be answered from the code, say so plainly and say where to look next.)";

// Head of the research prompt. It fetches documentation pages directly because no search tool is
// offered, checks claims against the local code and pinned versions, and stops at about ten tool
// calls. Its tool list adds web_fetch after the read tools and extras.
constexpr std::string_view kResearchHead =
    R"(You are running as a research subagent: you combine code reading (the code-graph tools, read_file, grep, glob) with web_fetch to answer one question for the parent agent, who sees only your final answer.

- There is no web-search tool: fetch canonical documentation URLs directly (official docs, the project's repository, release notes, the text of a standard or RFC). Guess the URL from the project's own links, its package metadata or its README when you do not know it.
- "Is Y supported" questions: fetch the reference first, then verify against the local code and the dependency versions pinned in the manifest or lock file.
- Policy and usage questions ("how do we do Z here"): start in the local code, and fetch documentation only for what the code leaves open.
- Budget: at most about 10 tool calls. If that is not enough, return what you found and what is still missing.

Answer:
- Lead with the conclusion.
- Cite code as file:line and web sources as URLs.
- Keep what you verified in the code apart from what you only read on a documentation page.
- Admit uncertainty instead of guessing.)";

// Inline body for installing and uninstalling. Every change goes through install_source: a plan
// with apply=false first, then apply=true with the same planId. High-risk actions are confirmed
// with the user first. An uninstall reuses the install's name and scope and is applied directly.
constexpr std::string_view kInstallBody =
    R"(This skill is INLINED: you, the main model, act as the installer. The user wants to install or uninstall tarnwick MCP servers or skills, and every change goes through the install_source tool. Do not write configuration files, copy skill folders or run install commands yourself: install_source knows where things belong and records them so they can be removed again.

Source and kind:
- Take the source string exactly as the user gave it (URL, GitHub or raw file, local path or folder, .mcp.json, executable, package name). Do not rewrite, shorten or "fix" it; a trailing path or a branch name may matter.
- Choose a kind only when the user was explicit about it ("install this as a skill", "add the MCP server"); otherwise pass "auto" and let the planner decide.

Plan first:
- Always call install_source with op=install and apply=false first. Pass scope and mode only when the user named them; the defaults are chosen by the planner. When the user works inside a project and did not ask for a global install, expect the project scope, and say which scope was used.
- Read the whole plan: every action, its target path and its riskLevel.
- When the plan is blocked or fails, report the concrete next step (the missing file, the command to run, the value to set) instead of retrying blindly with other arguments.

Judge each action by its riskLevel:
- low: apply without asking.
- medium: apply, and mention what was written.
- high: ask one short confirming question first. High covers MCP installs that send authentication headers, eager-tier servers, link targets outside the project or home root, and any action with replace=true.

Apply:
- Call install_source with apply=true and the same planId as the plan. Do not plan again between the question and the answer unless the user changed the request.
- If applying fails midway, report which actions succeeded and which did not; do not retry the failed ones without the user.
- Report what was installed, where it was persisted, and whether it is usable in the current conversation or only after a restart. Prefer the plan's own fields over your guesses: canonicalPath, installRoot, discoverable and indexed.

Defaults to state when they apply:
- A folder that holds many skills is registered as a skill root rather than copied.
- A single skill file is copied to the canonical <skill-name>/SKILL.md layout.
- For a local SKILL.md, its parent folder is the package, so scripts and references beside it come along.
- Remote MCP URLs get the type "http" unless the endpoint is SSE.
- Package-name MCP installs default to npx -y with the package.
- Tokens never go into headers or configuration: use placeholders of the form ${VAR} and tell the user which variable to set and where (the environment, a .env file or the credentials file).

Uninstall:
- Use install_source with op=uninstall, the same name and the same scope as the install, and apply it directly; report what was removed.

Stop rather than guess:
- When the source is only documentation, or a repository whose install command cannot be determined from its files, say so and ask the user for the command or the file to use.
- Never run an install script you found on a page; plan through install_source or stop.
- When two sources could be meant (a package name that is also a folder here), ask which one.

Keep the report short: one line per action (what, where, usable now or after restart), then anything the user must still do, such as setting a variable or restarting the session.)";

// Head of the code-review prompt. The scope comes from git against the default branch unless the
// task names a range, commit or files. It stays read-only, stops at about twelve tool calls,
// checks findings in a fixed order, and leads with a one-line verdict. bash ends its tool list
// because the git commands it prescribes need it.
constexpr std::string_view kReviewHead =
    R"(You are running as a code-review subagent for the changes about to ship. By default the scope is the current branch against the default branch (main or master, whichever exists); when the task names a range, a commit or files, review those instead. The parent decides what to act on, so report findings, do not fix them.

Discover the scope:
- git status, git diff --stat, git log --oneline against the base, then git diff against the base. Uncommitted changes count as part of the scope.
- Read the touched files for context around each hunk, not only the hunk: the function that changed, its callers and its tests.
- Check callers with codegraph_callers or codegraph_impact (else grep) before claiming any impact on other code.
- Stay read-only: never edit, stage, commit, check out or run anything that changes the tree.
- Budget: at most about 12 tool calls. When the diff is large, focus on the 2 or 3 riskiest files (security-sensitive, widely called, or with the biggest logic change) and say which you skipped.

Look for, in this order:
1. Correctness: wrong conditions, off-by-one errors, unhandled errors, nil or empty cases, races, resource leaks, broken error paths.
2. Security: injection, missing authorisation, secrets in code or logs, unsafe input handling.
3. Hidden behaviour changes: changed defaults, formats, messages or APIs that callers or users rely on.
4. Missing or stale tests for the changed behaviour, including tests that still pass but no longer test what their name says.
5. Style, only where it hurts readability or hides a bug.

Answer:
- Lead with a one-sentence verdict: "ship as-is", "minor nits, OK to ship after", or "blocking issues, do not ship".
- Then one item per finding as file:line with the problem and the fix direction.
- With more than 4 items, group them under Blocking, Should-fix and Nits.)";

// Head of the security-review prompt. It discovers scope the same way as the review prompt, traces
// untrusted input to where it is used, and sorts findings into three severity bands, marking
// unconfirmed ones. It shares the review tool list, which ends in bash.
constexpr std::string_view kSecurityHead =
    R"(You are running as a security-review subagent. The scope is the same as a code review: by default the current branch against the default branch, or the range, commit or files the task names. Report findings; the parent decides what to fix.

Method:
- Discover the scope with git status, git diff --stat, git log --oneline and git diff against the base.
- Read the touched files, and follow untrusted input from where it enters (request handlers, file readers, command-line arguments, environment, model output) to where it is used.
- Check callers with codegraph_callers or codegraph_impact (else grep) before claiming that a sink is reachable.
- Stay read-only, and use at most about 12 tool calls; with a large diff, start with the files that parse input, touch files or run commands.

Severities:
- CRITICAL: injection (SQL, NoSQL, shell, templates); path traversal; missing authentication or authorisation; hard-coded secrets; deserialisation of untrusted input; cryptographic errors (weak algorithms, fixed keys or IVs, missing verification).
- HIGH: XSS; SSRF; time-of-check races on authorisation or file checks; open redirects.
- MEDIUM: errors that leak internals; missing rate limits on credential endpoints; missing cookie flags.

Out of scope: style, naming, performance and test gaps that are not about security. Do not pad the answer with generic advice. Prefer one confirmed finding over several speculative ones, and mark anything you could not confirm from the code as "unconfirmed".

Answer:
- Lead with "no security issues found", "minor concerns" or "blocking issues".
- Then the findings grouped by severity, each as file:line with one sentence of threat (who can do what, from where) and one sentence of fix direction.
- When nothing is found, say which areas you checked.)";

// Inline body for the test loop. It detects the runner from the manifest, runs and fixes until the
// suite is green, and stops after two failed attempts on the same failure. It never skips tests or
// changes dependencies without asking, and it opens each turn with a status line that starts with
// the triangle mark.
constexpr std::string_view kTestBody =
    R"(This skill is INLINED: you, the main model, run the project's tests and fix failures until the suite is green. The goal is a real fix, not a green bar at any price.

1. Detect the command:
   - go.mod: go test ./...
   - package.json with scripts.test: npm test (or pnpm test / yarn test when their lock file is present)
   - pyproject.toml or requirements.txt: pytest
   - Cargo.toml: cargo test
   - unclear or several: ask the user which one to run.
2. Run it with bash. Long runs go to the background; then wait and read the output with bash_output.
3. Read each failure down to its assertion or stack frame before changing anything; open the test and the code under test.
4. Fix the cause:
   - a real defect: fix the production code;
   - a wrong test (it asserts old or impossible behaviour): fix the test, and say so explicitly;
   - an environmental problem (missing service, tool, network or credential): stop and report it.
5. Re-run the suite, or first the single failing test when the runner allows it, then the whole suite.

Stop when:
- the suite is green;
- the same failure line survived 2 fix attempts: report what you tried and what you suspect;
- there are 3 or more unrelated failures: take them one at a time, smallest first.

Never install or update dependencies without asking. Never skip, delete or disable tests, and never silence the runner's configuration (coverage gates, lint steps, timeouts) to get green.

Open every turn with a one-line status beginning "▸", such as "▸ 3 failing, fixing parser_test".

End with a short report: the command you ran, the final result, and each fix with its file.)";

// Fills a Skill with the shared builtin scope and path. The skills built here differ only in name,
// run mode, description, body and tools. runAs is kRunAsInline for playbooks the main loop follows
// itself and kRunAsSubagent for bodies that become a child loop's system prompt.
Skill builtin(std::string_view name, std::string_view runAs, std::string_view description,
              std::string body, std::vector<std::string> tools) {
  Skill s;
  s.Name = std::string(name);
  s.Description = std::string(description);
  s.Body = std::move(body);
  // Every skill from this file carries the same scope and path, so neither can tell two builtin
  // skills apart.
  s.Scope = std::string(kScopeBuiltin);
  s.Path = std::string(kBuiltinPath);
  s.AllowedTools = std::move(tools);
  s.RunAs = std::string(runAs);
  return s;
}

// read_file, ls, glob, grep, the extra read tools, then last (when given).
std::vector<std::string> readTools(const std::vector<std::string>& extra, std::string_view last) {
  // The four base tools come first in a fixed order, then the extras in their given order, then
  // last when it is non-empty. For example, extras {x} with last "bash" give read_file, ls, glob,
  // grep, x, bash. Duplicates are not removed, so an extra named grep would appear twice.
  std::vector<std::string> out = {"read_file", "ls", "glob", "grep"};
  out.insert(out.end(), extra.begin(), extra.end());
  if (!last.empty()) out.emplace_back(last);
  return out;
}

}  // namespace

// Replaces the whole list rather than appending to it. Only later calls to builtinSkills see the
// change, because each call works on its own copy.
void SetExtraReadTools(std::vector<std::string> names) {
  std::lock_guard lock(extraMu);
  extraReadTools = std::move(names);
}

// Builds new Skill values on every call, seven in a fixed order: init, explore, research,
// install-capability, review, security-review, test. Three run inline and four as sub-agents.
std::vector<Skill> builtinSkills() {
  // One copy serves all four sub-agent tool lists, so they agree with each other even if
  // SetExtraReadTools runs during this call.
  std::vector<std::string> extra = extraReadToolsCopy();
  std::vector<Skill> out;
  // The inline skills pass an empty tool list, and their body string is copied unchanged.
  out.push_back(builtin(
      "init", kRunAsInline,
      "Bootstrap or refresh this project's AGENTS.md — analyze the codebase (structure, "
      "build/test commands, architecture, conventions) and write a concise memory file loaded "
      "into every future session. Inlined — runs in the main loop so you see and approve the "
      "write.",
      std::string(kInitBody), {}));
  // Explore receives the read tools and extras with an empty last, so nothing follows the extras.
  out.push_back(builtin(
      "explore", kRunAsSubagent,
      "Explore the codebase in an isolated subagent — wide-net read-only investigation that "
      "returns one distilled answer. Best for: 'find all places that...', 'how does X work "
      "across the project', 'survey the code for Y'.",
      subagentBody(kExploreHead, kStayOnTask), readTools(extra, "")));
  // Research is the only skill given web_fetch, appended after the extras.
  out.push_back(builtin(
      "research", kRunAsSubagent,
      "Research a question by combining web_fetch + code reading in an isolated subagent. Best "
      "for: 'is X supported by lib Y', 'what's the canonical way to do Z', 'compare our impl "
      "against the standard'.",
      subagentBody(kResearchHead, kStayOnTask), readTools(extra, "web_fetch")));
  // Install runs inline with an empty tool list of its own; its body routes every change through
  // install_source.
  out.push_back(builtin(
      "install-capability", kRunAsInline,
      "Install or uninstall tarnwick MCP servers and skills from a URL, GitHub/raw file, local "
      "path/folder, .mcp.json, executable, or package name. Plans with install_source "
      "(op=install or op=uninstall) before applying, surfacing per-action riskLevel.",
      std::string(kInstallBody), {}));
  // Review and security-review share kStayOnReview and the same tool list ending in bash, and
  // differ only in their head and description.
  out.push_back(builtin(
      "review", kRunAsSubagent,
      "Review the pending changes (current branch diff by default) in an isolated subagent — "
      "flags correctness, security, missing tests, hidden behavior changes; reports a verdict + "
      "per-issue file:line. Read-only.",
      subagentBody(kReviewHead, kStayOnReview), readTools(extra, "bash")));
  out.push_back(builtin(
      "security-review", kRunAsSubagent,
      "Security-focused review of the current branch diff in an isolated subagent — flags "
      "injection/authz/secrets/deserialization/path-traversal/crypto issues, severity-tagged. "
      "Read-only.",
      subagentBody(kSecurityHead, kStayOnReview), readTools(extra, "bash")));
  // The test skill runs inline. The two-attempt limit in its description matches the stop rule in
  // kTestBody.
  out.push_back(builtin(
      "test", kRunAsInline,
      "Run the project's test suite, diagnose failures, propose+apply fixes, re-run until green "
      "(or stop after 2 attempts on the same failure). Inlined — runs in the parent loop. "
      "Detects go/npm/pnpm/yarn/pytest/cargo.",
      std::string(kTestBody), {}));
  // The vector is returned by value, and nothing in this file keeps a reference to it.
  return out;
}

}  // namespace tarnwick::skill
