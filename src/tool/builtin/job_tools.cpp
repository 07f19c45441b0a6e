// bash_output, kill_shell and wait: thin front ends of the session's job manager, which
// the agent puts into each call's context.
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "jobs/jobs.h"
#include "tool/args.h"
#include "tool/builtin/file_text.h"
#include "tool/builtin/shell.h"

namespace tarnwick::tool::builtin {
namespace {

constexpr std::string_view kNoManager = "background jobs are not available in this context";

constexpr std::string_view kOutputSchema = R"json({
  "type": "object",
  "properties": {
    "job_id": {"type": "string", "description": "The background job id (e.g. \"bash-1\") returned when it was started."},
    "filter": {"type": "string", "description": "Optional regular expression; only matching lines of the new output are returned."}
  },
  "required": ["job_id"]
})json";

constexpr std::string_view kKillSchema = R"json({
  "type": "object",
  "properties": {
    "job_id": {"type": "string", "description": "The background job id to terminate (e.g. \"bash-1\")."}
  },
  "required": ["job_id"]
})json";

constexpr std::string_view kWaitSchema = R"json({
  "type": "object",
  "properties": {
    "job_ids": {"type": "array", "items": {"type": "string"}, "description": "Background job ids to wait for. Omit to wait for every currently-running job."},
    "timeout_seconds": {"type": "integer", "minimum": 1, "description": "Optional maximum seconds to block before returning current progress. Omit to wait until the jobs finish."}
  }
})json";

/// Decodes the job_id argument and finds the manager; the first failure as an error.
std::expected<std::pair<std::string, std::shared_ptr<jobs::Manager>>, base::Error> jobTarget(
    const base::Context& ctx, ArgReader& r) {
  // r.Err() is first looked at here, after the caller's own reads (filter, for bash_output), so
  // those reads are judged by this check as well. Arguments are judged before the manager is
  // sought, so a bad call is reported as such even where no manager exists.
  std::string id;
  r.String("job_id", id);
  if (r.Err()) return base::Fail(invalidArgs(r.Err()));
  if (id.empty()) return base::Fail(base::NewError("job_id is required"));
  auto manager = jobs::FromContext(ctx);
  if (!manager) return base::Fail(base::NewError(std::string(kNoManager)));
  return std::make_pair(std::move(id), std::move(manager));
}

class BashOutputTool final : public Tool {
 public:
  std::string Description() const override {
    return "Read new output from a background job started with bash(run_in_background=true) or "
           "task(run_in_background=true). Returns the output produced since the last "
           "bash_output call for that job, plus its status (running/done/failed/killed). Does "
           "not block.";
  }
  std::string Name() const override { return "bash_output"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kOutputSchema); }

  Result Execute(const base::Context& ctx, std::string_view args) override {
    ArgReader r(args);
    std::string filter;
    r.String("filter", filter);
    auto target = jobTarget(ctx, r);
    if (!target) return {"", target.error()};
    auto& [id, manager] = *target;
    jobs::OutputRead read = manager->Output(id);
    if (!read.Found) return {"", base::NewError("no background job " + base::GoQuote(id))};
    std::string text = std::move(read.Text);
    // An invalid filter is only reported when there is output to filter: with no new output the
    // filter is never compiled.
    if (!filter.empty() && !text.empty()) {
      auto kept = filterLines(text, filter);
      if (!kept) return {"", kept.error()};
      text = std::move(*kept);
    }
    std::string out = fmt::format("[{}] {}", id, read.Status);
    // Output of only whitespace counts as none; the status line, as in "[bash-1] running", always
    // comes first.
    if (base::TrimSpace(text).empty()) return {out + "\n(no new output)", {}};
    return {out + "\n" + text, {}};
  }
};

class KillShellTool final : public Tool {
 public:
  std::string Description() const override {
    return "Terminate a running background job (bash or task) started with run_in_background. "
           "A no-op if the job has already finished or the id is unknown.";
  }
  std::string Name() const override { return "kill_shell"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kKillSchema); }

  Result Execute(const base::Context& ctx, std::string_view args) override {
    ArgReader r(args);
    auto target = jobTarget(ctx, r);
    if (!target) return {"", target.error()};
    auto& [id, manager] = *target;
    // Kill's result only picks the message: an unknown or finished id is not an error, so this
    // call fails only on bad arguments or a missing manager.
    if (manager->Kill(id)) return {"Killed background job " + base::GoQuote(id) + ".", {}};
    return {
        "Background job " + base::GoQuote(id) + " was not running (already finished or unknown).",
        {}};
  }
};

class WaitTool final : public Tool {
 public:
  std::string Description() const override {
    return "Block until background jobs finish, then return each job's status and final "
           "output/answer. Use to collect the result of a task(run_in_background) or "
           "bash(run_in_background) before continuing. Omit job_ids to wait for every running "
           "job.";
  }
  std::string Name() const override { return "wait"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kWaitSchema); }

  Result Execute(const base::Context& ctx, std::string_view args) override {
    std::vector<std::string> ids;
    int64_t timeout = 0;
    // Empty args are not decoded at all, which leaves ids empty and timeout at 0, the same values
    // an omitted job_ids and timeout_seconds leave.
    if (!args.empty()) {
      ArgReader r(args);
      r.Strings("job_ids", ids);
      r.Int("timeout_seconds", timeout);
      if (r.Err()) return {"", invalidArgs(r.Err())};
    }
    auto manager = jobs::FromContext(ctx);
    if (!manager) return {"", base::NewError(std::string(kNoManager))};
    std::vector<jobs::Result> results = manager->Wait(ctx, ids, timeout);
    if (results.empty()) return {"No background jobs to wait for.", {}};
    std::string out;
    for (const jobs::Result& res : results) {
      if (!out.empty()) out += "\n\n";
      // A job with a label is named as ID (label): for ID bash-1 labelled build the header reads
      // "[bash-1 (build)] " followed by its status, and results are parted by a blank line.
      std::string name = res.Label.empty() ? res.ID : fmt::format("{} ({})", res.ID, res.Label);
      out += fmt::format("[{}] {}", name, res.Status);
      // A job's output is added on its own lines only when it holds more than whitespace.
      if (!base::TrimSpace(res.Output).empty()) out += "\n" + res.Output;
    }
    return {out, {}};
  }
};

}  // namespace

std::expected<std::string, base::Error> filterLines(std::string_view text,
                                                    std::string_view expression) {
  std::string pattern(expression);
  // Named groups in the (?<name>...) spelling are written the way RE2 reads them.
  for (size_t at = pattern.find("(?<"); at != std::string::npos; at = pattern.find("(?<", at + 4)) {
    // Rewrites (?<name> to (?P<name> and leaves the lookbehinds (?<= and (?<! alone; for
    // "(?<id>\d+)" at 0 the next char 'i' adds the P, and the search resumes at 4, past the
    // inserted letter, so the same group is not rewritten twice.
    char next = at + 3 < pattern.size() ? pattern[at + 3] : '\0';
    if (next != '=' && next != '!') pattern.insert(at + 2, "P");
  }
  // Quiet keeps RE2 from logging a bad pattern; its error text goes back to the caller instead.
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) {
    return base::Fail(base::NewError("invalid filter regexp: " + re.error()));
  }
  std::string out;
  bool any = false;
  size_t start = 0;
  // The bound is <= so the piece after the last newline is always looked at: "a\nb" gives lines a
  // and b, and "a\n" gives a and an empty line, which a pattern like ^$ would keep as an empty
  // entry.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (RE2::PartialMatch(line, re)) {
      // Matches are joined by newlines with none at the end; no match gives an empty string, not
      // an error.
      if (any) out += '\n';
      out.append(line);
      any = true;
    }
    start = end + 1;
  }
  return out;
}

// Each factory returns a new tool holding no state; the job manager is found from each call's
// context.
std::shared_ptr<Tool> NewBashOutput() { return std::make_shared<BashOutputTool>(); }
std::shared_ptr<Tool> NewKillShell() { return std::make_shared<KillShellTool>(); }
std::shared_ptr<Tool> NewWait() { return std::make_shared<WaitTool>(); }

}  // namespace tarnwick::tool::builtin
