// delete_range: deletes a block of whole lines named by two unique anchor lines, keeping
// the file's encoding, and answers with the diff of the change.
#include <fmt/format.h>

#include "diff/diff.h"
#include "tool/args.h"
#include "tool/builtin/builtin.h"
#include "tool/builtin/builtin_internal.h"
#include "tool/builtin/writer.h"

namespace tarnwick::tool::builtin {
namespace {

constexpr std::string_view kDeleteRangeSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "File path"},
    "start_anchor": {"type": "string", "description": "Exact text of the first line to delete (must be unique in the file)"},
    "end_anchor": {"type": "string", "description": "Exact text of the last line to delete (must be unique in the file)"},
    "inclusive": {"type": "boolean", "description": "Whether to include the anchor lines in the deletion (default true)"}
  },
  "required": ["path", "start_anchor", "end_anchor"]
})json";

// The text split at line feeds; a carriage return is dropped only where it ends a line
// before its line feed. A text ending in a line feed gives a final empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', from)) {
    size_t end = nl > from && text[nl - 1] == '\r' ? nl - 1 : nl;
    out.push_back(text.substr(from, end - from));
    from = nl + 1;
  }
  out.push_back(text.substr(from));
  return out;
}

// The index of the only line equal to anchor; -1 when none is, -2 when several are.
long findUniqueLine(const std::vector<std::string_view>& lines, std::string_view anchor) {
  long found = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != anchor) continue;
    if (found >= 0) return -2;
    found = static_cast<long>(i);
  }
  return found;
}

std::expected<long, base::Error> anchorLine(const std::vector<std::string_view>& lines,
                                            std::string_view anchor, std::string_view name,
                                            const std::string& path) {
  long i = findUniqueLine(lines, anchor);
  if (i == -1) return base::Fail(fail(fmt::format("{} not found in {}", name, path)));
  if (i == -2) {
    return base::Fail(
        fail(fmt::format("{} is not unique in {}; add more surrounding context", name, path)));
  }
  return i;
}

struct RangeArgs {
  std::string path, start, end;
  bool inclusive = true;
};

std::expected<RangeArgs, base::Error> parseRangeArgs(std::string_view args) {
  ArgReader r(args);
  RangeArgs a;
  r.Path("path", a.path);
  r.String("start_anchor", a.start);
  r.String("end_anchor", a.end);
  r.Bool("inclusive", a.inclusive);
  if (r.Err()) return base::Fail(invalidArgs(r.Err()));
  if (a.path.empty()) return base::Fail(fail("path is required"));
  if (a.start.empty()) return base::Fail(fail("start_anchor is required"));
  if (a.end.empty()) return base::Fail(fail("end_anchor is required"));
  return a;
}

// The text without the block (or only its inside); lines re-joined with CRLF when the
// text had any.
std::expected<std::string, base::Error> cut(std::string_view text, const RangeArgs& a,
                                            const std::string& path) {
  bool crlf = text.find("\r\n") != std::string_view::npos;
  std::vector<std::string_view> lines = splitLines(text);
  auto start = anchorLine(lines, a.start, "start_anchor", path);
  if (!start) return base::Fail(start.error());
  auto end = anchorLine(lines, a.end, "end_anchor", path);
  if (!end) return base::Fail(end.error());
  if (*end < *start) {
    return base::Fail(fail(fmt::format("start_anchor appears after end_anchor (lines {} and {})",
                                       *start + 1, *end + 1)));
  }
  if (!a.inclusive && *start == *end) {
    return base::Fail(fail(fmt::format(
        "start_anchor and end_anchor match the same line in {}; with inclusive=false there is "
        "nothing between them to delete",
        path)));
  }
  // Kept: [0, keepTo) and [resumeAt, size).
  size_t keepTo = static_cast<size_t>(a.inclusive ? *start : *start + 1);
  size_t resumeAt = static_cast<size_t>(a.inclusive ? *end + 1 : *end);
  std::string_view sep = crlf ? "\r\n" : "\n";
  std::string out;
  bool first = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i >= keepTo && i < resumeAt) continue;
    if (!first) out += sep;
    out += lines[i];
    first = false;
  }
  if (!out.empty() && text.ends_with(sep) && !out.ends_with(sep)) out += sep;
  return out;
}

class DeleteRange final : public Writer {
 public:
  using Writer::Writer;
  std::string Name() const override { return "delete_range"; }
  std::string Description() const override {
    return "Delete a contiguous text range from a file using exact start/end text anchors. "
           "Each anchor must match exactly one line. Returns unified diff on success. Use for "
           "large deletions — smaller changes should use edit_file.";
  }
  std::string Schema() const override { return std::string(kDeleteRangeSchema); }

 protected:
  // Confined in both modes: a preview of a path outside the roots fails too.
  std::expected<Plan, base::Error> plan(std::string_view args, Mode mode) const override {
    auto a = parseRangeArgs(args);
    if (!a) return base::Fail(a.error());
    auto p = loadText(a->path, Mode::kExecute);
    if (!p) return base::Fail(p.error());
    auto joined = cut(p->OldText, *a, p->Path);
    if (!joined) return base::Fail(joined.error());
    p->NewText = std::move(*joined);
    if (mode == Mode::kExecute) {
      p->Result = diff::Build(p->Path, p->OldText, p->NewText, p->ChangeKind).Diff;
    }
    return p;
  }
};

}  // namespace

std::shared_ptr<Tool> NewDeleteRange(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<DeleteRange>(std::move(roots), std::move(workDir));
}

}  // namespace tarnwick::tool::builtin
