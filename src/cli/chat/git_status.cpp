/*
 * Reads the repository state for the status tag by running the git program several times under one
 * context. runGit builds the child's environment and turns a bounded run into output or an error.
 * loadGitStatus chains the runs from the top level through the branch, the line counts and the
 * untracked files, and the two parsers reduce diff and status output to counts. fetchGitStatus
 * puts one read inside the kGitStatusBudget timeout and falls back to the zero value, and
 * refreshGitStatus runs that as a background command. gitTag strips control characters from the
 * names and colours the repository with the mode colour before gitStatus::render assembles the
 * tag.
 */
#include "cli/chat/git_status.h"

#include <fmt/format.h>

#include <charconv>

#include "base/env.h"
#include "base/text.h"
#include "cli/render/diffview.h"
#include "proc/bounded_run.h"

namespace tarnwick::cli {
namespace {

// Set last in git's environment, replacing any inherited value: the C library's lookup
// takes the first entry of a name, so an earlier copy would win.
constexpr std::string_view kOptionalLocksKey = "GIT_OPTIONAL_LOCKS";
constexpr std::string_view kOptionalLocksEntry = "GIT_OPTIONAL_LOCKS=0";

// runGit is bounded by its context alone; this only keeps the run's own limit out of the way.
constexpr std::chrono::hours kNoLimit{24 * 365};
// After a kill, how long the pipes still get to drain.
constexpr std::chrono::milliseconds kPipeGrace{100};
// What one status read keeps of each run's output.
constexpr size_t kStatusOutputCap = 16 << 20;

// Trailing slashes are dropped but a lone root is kept: "/a/b//" gives "b", "///" shrinks to "/"
// and returns "/", and a path with no slash is returned whole.
std::string lastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A field counts only when from_chars consumes all of it: "12" parses, while "12x", "" or a value
// beyond int64 range fail. A leading minus is accepted, so callers check the sign.
bool parseCount(std::string_view field, int64_t& out) {
  if (field.empty()) return false;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

std::expected<std::string, base::Error> runGit(const base::Context& ctx, std::string_view dir,
                                               const std::vector<std::string>& args,
                                               size_t outputCap) {
  // The name must be followed by '=', so a longer variable name that merely starts with the same
  // letters is kept.
  std::vector<std::string> env = base::env::Environ();
  std::erase_if(env, [](const std::string& entry) {
    return entry.size() > kOptionalLocksKey.size() && entry.starts_with(kOptionalLocksKey) &&
           entry[kOptionalLocksKey.size()] == '=';
  });
  env.emplace_back(kOptionalLocksEntry);
  proc::Cmd cmd;
  cmd.Path = "git";
  cmd.Args = args;
  cmd.Dir = std::string(dir);
  cmd.Env = std::move(env);
  // Stdin is empty and only ctx ends the run early; output past outputCap is dropped while the
  // pipe is still read.
  proc::BoundedRun run = proc::RunBounded(ctx, std::move(cmd), "", outputCap, kNoLimit, kPipeGrace);
  if (run.StartErr) return std::unexpected(run.StartErr);
  // No exit status means the run was cut short; the context's own error, a timeout or a cancel, is
  // preferred so callers see why.
  if (!run.Status) {
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    return std::unexpected(base::NewError("git: did not end"));
  }
  // The error names only the subcommand, e.g. "git rev-parse: <status>", or "git : <status>" when
  // args is empty.
  if (!run.Status->Success()) {
    return std::unexpected(base::NewError(
        fmt::format("git {}: {}", args.empty() ? "" : args.front(), run.Status->String())));
  }
  return std::move(run.Stdout.data);
}

std::expected<gitStatus, base::Error> loadGitStatus(const base::Context& ctx,
                                                    std::string_view dir) {
  // This run uses dir, which is the current directory when empty; every later run uses the
  // resolved root as its directory.
  auto top = runGit(ctx, dir, {"rev-parse", "--show-toplevel"}, kStatusOutputCap);
  if (!top) return std::unexpected(top.error());
  const std::string root(base::TrimSpace(*top));
  if (root.empty()) return std::unexpected(base::NewError("empty git root"));

  gitStatus st;
  st.Repo = lastPathElement(root);
  // A run counts when it succeeds with something left after trimming.
  auto attempt = [&](std::vector<std::string> args) -> std::string {
    auto out = runGit(ctx, root, args, kStatusOutputCap);
    return out ? std::string(base::TrimSpace(*out)) : std::string();
  };
  // Fallbacks in order: a named branch; else a short commit hash, marked detached; else
  // symbolic-ref without --quiet; else the literal "HEAD", marked detached.
  if (std::string b = attempt({"symbolic-ref", "--quiet", "--short", "HEAD"}); !b.empty()) {
    st.Branch = std::move(b);
  } else if (b = attempt({"rev-parse", "--short", "HEAD"}); !b.empty()) {
    st.Branch = std::move(b);
    st.Detached = true;
  } else if (b = attempt({"symbolic-ref", "--short", "HEAD"}); !b.empty()) {
    st.Branch = std::move(b);
  } else {
    st.Branch = "HEAD";
    st.Detached = true;
  }
  // A failure here and in the status run below only leaves that count at zero; the read still
  // succeeds.
  if (auto diff = runGit(ctx, root, {"diff", "--numstat", "HEAD", "--"}, kStatusOutputCap)) {
    std::tie(st.Added, st.Removed) = parseGitNumstat(*diff);
  }
  if (auto status = runGit(ctx, root, {"status", "--porcelain=v1", "--untracked-files=normal"},
                           kStatusOutputCap)) {
    st.Untracked = countUntracked(*status);
  }
  return st;
}

// Each line's first two whitespace-separated fields are counts: "3\t1\tsrc/a.cpp" adds 3 and 1,
// while "-\t-\tlogo.png" or a line with fewer than two fields adds nothing.
std::pair<int64_t, int64_t> parseGitNumstat(std::string_view out) {
  int64_t added = 0;
  int64_t removed = 0;
  std::string_view rest = base::TrimSpace(out);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() < 2) continue;
    int64_t n = 0;
    // Binary files show "-" in both fields; sums saturate rather than wrap.
    if (fields[0] != "-" && parseCount(fields[0], n) && n > 0)
      added = n > INT64_MAX - added ? INT64_MAX : added + n;
    if (fields[1] != "-" && parseCount(fields[1], n) && n > 0)
      removed = n > INT64_MAX - removed ? INT64_MAX : removed + n;
  }
  return {added, removed};
}

int64_t countUntracked(std::string_view out) {
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  int64_t count = 0;
  while (true) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (line.size() > 2 && line.starts_with("?? ")) ++count;
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return count;
}

gitStatus fetchGitStatus(const base::Context& ctx) {
  // Every run of loadGitStatus shares this bounded context, so the budget covers all of them
  // together.
  auto [bounded, cancel] = base::WithTimeout(ctx, kGitStatusBudget);
  auto st = loadGitStatus(bounded, "");
  cancel();
  // A failed read, such as one outside any repository, becomes the zero value, for which gitTag
  // returns "".
  return st ? *st : gitStatus{};
}

tui::Cmd refreshGitStatus() {
  return [](const base::Context& ctx) -> tui::Msg { return gitStatusMsg{fetchGitStatus(ctx)}; };
}

// yolo wins over plan mode; any other mode, an empty one included, gets the third colour. Each
// colour is a hex value plus an xterm 256-colour index.
cliColor statusModeColor(std::string_view toolApprovalMode, bool planMode) {
  if (toolApprovalMode == "yolo") return {"#e5484d", 167};
  if (planMode) return {"#2563eb", 27};
  return {"#f59e0b", 214};
}

std::string gitStatus::render(std::string_view label, std::string_view branch) const {
  std::string out(label);
  out += dim("@");
  out += Detached ? yellow(branch) : green(branch);
  std::vector<std::string> parts;
  // Both line counts appear together once either is non-zero: Added 5 and Removed 0 render "+5
  // -0".
  if (Added > 0 || Removed > 0) {
    parts.push_back(green(fmt::format("+{}", Added)));
    parts.push_back(red(fmt::format("-{}", Removed)));
  }
  if (Untracked > 0) parts.push_back(yellow(fmt::format("?{}", Untracked)));
  if (!parts.empty()) {
    out += dim(" (");
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += ' ';
      out += parts[i];
    }
    out += dim(")");
  }
  return out;
}

std::string gitTag(const gitStatus& st, const cliColor& modeColor) {
  // The directory name is outside text: nothing but colours may reach the terminal.
  const std::string repo = stripUnsafeControls(base::TrimSpace(st.Repo));
  const std::string branch = stripUnsafeControls(base::TrimSpace(st.Branch));
  // Either name left empty after trimming and stripping removes the whole tag.
  if (repo.empty() || branch.empty()) return "";
  return st.render(sgr(fgSGR(modeColor.hex, modeColor.xterm), repo), branch);
}

}  // namespace tarnwick::cli
