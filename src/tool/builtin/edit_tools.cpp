// write_file, edit_file and multi_edit: whole-file writes and exact-text replacements that
// keep the file's encoding and tolerate LF edit strings against CRLF files.
#include <fmt/format.h>

#include "base/error.h"
#include "fileutil/credentials.h"
#include "tool/args.h"
#include "tool/builtin/builtin.h"
#include "tool/builtin/builtin_internal.h"
#include "tool/builtin/writer.h"

namespace tarnwick::tool::builtin {
namespace {

// Schema() returns these texts unchanged; each property name must match the key that the matching
// plan method reads through ArgReader, or the argument is silently left empty.
constexpr std::string_view kWriteSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "File path"},
    "content": {"type": "string", "description": "Full content to write"}
  },
  "required": ["path", "content"]
})json";

constexpr std::string_view kEditSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "File path"},
    "old_string": {"type": "string", "description": "Exact text to replace (must be unique in the file)"},
    "new_string": {"type": "string", "description": "Replacement text (may be empty to delete)"}
  },
  "required": ["path", "old_string", "new_string"]
})json";

// The item keys here must match the keys that decodeSteps looks up by hand, since edits is not
// read through the ordinary ArgReader calls.
constexpr std::string_view kMultiEditSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "File path"},
    "edits": {
      "type": "array",
      "minItems": 1,
      "description": "Ordered edits. Each step sees the file as left by the previous step.",
      "items": {
        "type": "object",
        "properties": {
          "old_string": {"type": "string", "description": "Exact text to find. Without replace_all, must match exactly once."},
          "new_string": {"type": "string", "description": "Replacement text (empty deletes)."},
          "replace_all": {"type": "boolean", "description": "Replace every occurrence instead of requiring uniqueness."}
        },
        "required": ["old_string", "new_string"]
      }
    }
  },
  "required": ["path", "edits"]
})json";

class WriteFile final : public Writer {
 public:
  using Writer::Writer;
  std::string Name() const override { return "write_file"; }
  std::string Description() const override {
    return "Write content to a file at the given path (overwriting existing content). Creates "
           "parent directories as needed.";
  }
  std::string Schema() const override { return std::string(kWriteSchema); }

 protected:
  // The old file is read only to show a diff, to keep its encoding and to notice a write that
  // changes nothing; content is always taken whole, never merged with the old text.
  std::expected<Plan, base::Error> plan(std::string_view args, Mode mode) const override {
    ArgReader r(args);
    std::string path, content;
    r.Path("path", path);
    r.String("content", content);
    if (r.Err()) return base::Fail(invalidArgs(r.Err()));
    if (path.empty()) return base::Fail(fail("path is required"));
    auto where = place(path, mode);
    if (!where) return base::Fail(where.error());
    Plan p;
    p.Path = *where;
    p.NewText = content;
    p.MakeParent = true;
    // Set before the read so that every success path has a message; only the no-change case below
    // replaces it.
    p.Result = fmt::format("wrote {} bytes to {}", content.size(), p.Path);
    auto old = readWholeFile(p.Path);
    if (!old) {
      // A file that cannot be read is written afresh as UTF-8; only the preview, which must
      // show the old text, needs it.
      // The program's credentials file is refused in both modes alike: a write the
      // preview could not show is not made either.
      if (fileutil::IsCredentialsRefusal(old.error())) return base::Fail(old.error());
      // A missing file in either mode, or any other read failure in execute mode, becomes a create
      // plan with no OldText.
      if (base::Is(old.error(), base::ErrorKind::kNotExist) || mode == Mode::kExecute) {
        p.ChangeKind = diff::kKindCreate;
        return p;
      }
      return base::Fail(readError(p.Path, old.error()));
    }
    // The detected kind stays in the plan so that the new content is encoded like the file it
    // replaces.
    p.Kind = encoding::Detect(*old);
    p.OldText = encoding::Decode(*old, p.Kind);
    // Compared as decoded text; equal text turns the write off and swaps in a no-change message.
    if (p.OldText == content) {
      p.Write = false;
      p.Result = p.Path + " already contains the exact content; no changes made";
    }
    return p;
  }
};

class EditFile final : public Writer {
 public:
  using Writer::Writer;
  std::string Name() const override { return "edit_file"; }
  std::string Description() const override {
    return "Replace an exact string in a file with another. old_string must occur exactly once; "
           "add surrounding context to disambiguate. Use for targeted edits instead of "
           "rewriting the whole file.";
  }
  std::string Schema() const override { return std::string(kEditSchema); }

 protected:
  std::expected<Plan, base::Error> plan(std::string_view args, Mode mode) const override {
    ArgReader r(args);
    std::string path, oldString, newString;
    r.Path("path", path);
    r.String("old_string", oldString);
    r.String("new_string", newString);
    if (r.Err()) return base::Fail(invalidArgs(r.Err()));
    if (path.empty()) return base::Fail(fail("path is required"));
    if (oldString.empty()) return base::Fail(fail("old_string is required"));
    auto p = loadText(path, mode);
    if (!p) return base::Fail(p.error());
    // If old_string is absent as given but the file uses CRLF, its CRLF form is tried: for a file
    // "a\r\nb" and old_string "a\nb", both strings are converted and "a\r\nb" is what gets counted
    // and replaced.
    MatchedEdit m = matchLineEndings(p->OldText, oldString, newString);
    // Counting must use m.Old, the form actually chosen, not the raw oldString.
    size_t n = countOccurrences(p->OldText, m.Old);
    if (n == 0) return base::Fail(fail("old_string not found in " + p->Path));
    if (n > 1) {
      return base::Fail(
          fail("old_string is not unique in " + p->Path + "; add more surrounding context"));
    }
    // The limit of 1 equals the count just checked, so exactly the one match is replaced.
    p->NewText = replaceOccurrences(p->OldText, m.Old, m.New, 1);
    p->Result = "edited " + p->Path;
    return p;
  }
};

// One entry of the edits list; replaceAll lifts the rule that oldString must match exactly once.
struct EditStep {
  std::string oldString;
  std::string newString;
  bool replaceAll = false;
};

// The edits list with the argument reader's key and type rules.
bool decodeSteps(ArgReader& r, std::vector<EditStep>& steps) {
  const nlohmann::json* list = r.Raw("edits");
  // An absent or null list decodes as no steps and is not an error here; plan reports the
  // emptiness itself.
  if (!list || list->is_null()) return true;
  if (!list->is_array()) {
    r.Mismatch("edits", *list, "[]builtin.editStep");
    return false;
  }
  for (const auto& item : *list) {
    EditStep s;
    // A null item is kept as a step with empty strings, which apply later rejects as a missing
    // old_string.
    if (!item.is_null() && !item.is_object()) {
      r.Mismatch("edits", item, "builtin.editStep");
      return false;
    }
    // A missing or null string key leaves the field empty rather than failing.
    for (auto [key, out] : {std::pair{"old_string", &s.oldString}, {"new_string", &s.newString}}) {
      const nlohmann::json* v = item.is_object() ? FindKey(item, key) : nullptr;
      if (!v || v->is_null()) continue;
      if (!v->is_string()) {
        // Mismatch stores the error in r; plan sees it through r.Err(), not through this return
        // value.
        r.Mismatch(std::string("edits.") + key, *v, "string");
        return false;
      }
      *out = v->get<std::string>();
    }
    if (const nlohmann::json* v = item.is_object() ? FindKey(item, "replace_all") : nullptr;
        v && !v->is_null()) {
      if (!v->is_boolean()) {
        r.Mismatch("edits.replace_all", *v, "bool");
        return false;
      }
      s.replaceAll = v->get<bool>();
    }
    steps.push_back(std::move(s));
  }
  return true;
}

class MultiEdit final : public Writer {
 public:
  using Writer::Writer;
  std::string Name() const override { return "multi_edit"; }
  std::string Description() const override {
    return "Apply a list of edits to a single file atomically: each edit runs against the "
           "result of the previous one, all in memory; the file is rewritten only if every "
           "edit succeeds. Cheaper and safer than chaining edit_file calls — a failure in step "
           "3 leaves the file untouched instead of half-edited.";
  }
  std::string Schema() const override { return std::string(kMultiEditSchema); }

 protected:
  std::expected<Plan, base::Error> plan(std::string_view args, Mode mode) const override {
    ArgReader r(args);
    std::string path;
    std::vector<EditStep> steps;
    r.Path("path", path);
    // The bool result is ignored because any decoding failure is already recorded in r.
    decodeSteps(r, steps);
    if (r.Err()) return base::Fail(invalidArgs(r.Err()));
    if (path.empty()) return base::Fail(fail("path is required"));
    if (steps.empty()) return base::Fail(fail("edits must not be empty"));
    auto p = loadText(path, mode);
    if (!p) return base::Fail(p.error());
    size_t total = 0;
    // Steps are numbered from 1 in error messages.
    for (size_t i = 0; i < steps.size(); ++i) {
      // Each step edits p->NewText as left by the steps before it, and the first failure returns
      // at once without a plan.
      auto n = apply(p->NewText, steps[i], i + 1);
      if (!n) return base::Fail(n.error());
      total += *n;
    }
    // For steps that made 1 and 3 replacements the message reads "2 edits applied (4 total
    // replacements)".
    p->Result = fmt::format("multi_edit {}: {} edits applied ({} total replacements)", p->Path,
                            steps.size(), total);
    return p;
  }

 private:
  // Applies one step to text; the number of replacements it made.
  static std::expected<size_t, base::Error> apply(std::string& text, const EditStep& s, size_t i) {
    if (s.oldString.empty())
      return base::Fail(fail(fmt::format("edit {}: old_string is required", i)));
    // The CRLF choice is made per step against the current text, so a step can match text that an
    // earlier step inserted.
    MatchedEdit m = matchLineEndings(text, s.oldString, s.newString);
    size_t n = countOccurrences(text, m.Old);
    if (n == 0) return base::Fail(fail(fmt::format("edit {}: old_string not found", i)));
    if (!s.replaceAll && n > 1) {
      return base::Fail(fail(fmt::format(
          "edit {}: old_string is not unique; add more surrounding context or set replace_all",
          i)));
    }
    // With replace_all and three matches, all three are replaced and 3 is returned; otherwise n is
    // 1 here.
    size_t done = s.replaceAll ? n : 1;
    text = replaceOccurrences(text, m.Old, m.New, static_cast<long>(done));
    return done;
  }
};

}  // namespace

// Each factory hands the roots and working directory to the shared Writer constructor.
std::shared_ptr<Tool> NewWriteFile(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<WriteFile>(std::move(roots), std::move(workDir));
}

std::shared_ptr<Tool> NewEditFile(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<EditFile>(std::move(roots), std::move(workDir));
}

std::shared_ptr<Tool> NewMultiEdit(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<MultiEdit>(std::move(roots), std::move(workDir));
}

}  // namespace tarnwick::tool::builtin
