// notebook_edit: replaces, inserts or deletes one cell of a Jupyter notebook. Every value
// the edit does not touch is written back as it was spelled; the layout is normalised
// (one-space indent, sorted keys, HTML-sensitive characters escaped, final line feed).
#include <fmt/format.h>

#include "base/text.h"
#include "tool/args.h"
#include "tool/builtin/builtin.h"
#include "tool/builtin/builtin_internal.h"
#include "tool/builtin/raw_json.h"
#include "tool/builtin/writer.h"

namespace tarnwick::tool::builtin {
namespace {

using Members = std::vector<RawJson::Member>;

// Returned by Description(). It states how cell_number, cell_id and edit_mode combine, so it must
// stay in step with applyNotebookEdit and targetIndex.
constexpr std::string_view kNotebookEditDescription =
    "Edit one cell of a Jupyter notebook (.ipynb). Target a cell by 0-based cell_number (or "
    "cell_id). edit_mode: \"replace\" (default) swaps the cell's source; \"insert\" adds a new "
    "cell after cell_number (use -1 to prepend at the top), taking cell_type and new_source; "
    "\"delete\" removes the cell. cell_type is \"code\" or \"markdown\" (required for insert). "
    "Editing a code cell clears its outputs. Prefer this over edit_file for notebooks — it "
    "keeps the JSON valid.";

// Returned by Schema(). Only path is required here; cell_type for insert, the allowed edit_mode
// values and the index ranges are checked in parseNotebookArgs and applyNotebookEdit.
constexpr std::string_view kNotebookEditSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Path to the .ipynb notebook."},
    "cell_number": {"type": "integer", "description": "0-based index of the target cell. For insert, the new cell goes after this one (-1 prepends)."},
    "cell_id": {"type": "string", "description": "Target the cell by its id instead of cell_number (replace/delete)."},
    "new_source": {"type": "string", "description": "The cell's new source text (replace/insert)."},
    "cell_type": {"type": "string", "enum": ["code", "markdown"], "description": "Cell type for insert (and optional retype on replace)."},
    "edit_mode": {"type": "string", "enum": ["replace", "insert", "delete"], "description": "replace (default), insert, or delete."}
  },
  "required": ["path"]
})json";

// Parsed tool arguments, where an empty string means the argument was absent. CellNumber is the
// exception: insert treats absence as -1, and targetIndex falls back to a lone cell, so absent and
// 0 must stay distinct.
struct NotebookArgs {
  std::string Path;
  std::optional<int64_t> CellNumber;  // absent differs from 0
  std::string CellID;
  std::string NewSource;
  std::string CellType;
  std::string EditMode;
};

// ArgReader collects its errors, which are checked once after all reads. Then NewSource may be
// filled from an alias, path is required, and edit_mode is defaulted and validated.
std::expected<NotebookArgs, base::Error> parseNotebookArgs(std::string_view args) {
  ArgReader r(args);
  NotebookArgs a;
  r.Path("path", a.Path);
  // cell_number is read only when present and not null, so an explicit null leaves CellNumber
  // empty rather than 0.
  if (const nlohmann::json* v = r.Raw("cell_number"); v && !v->is_null()) {
    int64_t n = 0;
    r.Int("cell_number", n);
    a.CellNumber = n;
  }
  r.String("cell_id", a.CellID);
  r.String("new_source", a.NewSource);
  r.String("cell_type", a.CellType);
  r.String("edit_mode", a.EditMode);
  // Only reader errors are reported here; the path and edit_mode checks come after the alias
  // lookup.
  if (r.Err()) return base::Fail(invalidArgs(r.Err()));
  if (a.NewSource.empty()) {
    // Models often name the source after other tools' arguments; a mistyped one of these
    // is simply not used.
    ArgReader alt(args);
    for (const char* key : {"content", "source", "new_string"}) {
      std::string v;
      alt.String(key, v);
      if (!v.empty()) {
        a.NewSource = std::move(v);
        break;
      }
    }
  }
  if (a.Path.empty()) return base::Fail(fail("path is required"));
  // An absent edit_mode means replace; any other value must match one of the three words exactly.
  if (a.EditMode.empty()) a.EditMode = "replace";
  if (a.EditMode != "replace" && a.EditMode != "insert" && a.EditMode != "delete") {
    return base::Fail(fail("edit_mode must be replace, insert, or delete (got " +
                           base::GoQuote(a.EditMode) + ")"));
  }
  return a;
}

// The notebook split for editing. Cells are edited as member lists, the other top-level members
// stay in rest as original nodes of doc, and marshal joins them again. Nodes created while editing
// live in the same doc.
struct Notebook {
  RawJson doc;
  // rest still contains the original cells member; marshal replaces it through setMember.
  Members rest;                // every top-level key
  std::vector<Members> cells;  // a null cell reads as an empty one
};

std::expected<Notebook, base::Error> parseNotebook(std::string_view bytes) {
  auto doc = RawJson::Parse(bytes);
  if (!doc) return base::Fail(base::Wrap("not valid notebook JSON", doc.error()));
  Notebook nb{std::move(*doc), {}, {}};
  RawJson::Node root = nb.doc.Root();
  RawJson::Type t = nb.doc.TypeOf(root);
  if (t != RawJson::Type::kObject && t != RawJson::Type::kNull) {
    return base::Fail(fail("not valid notebook JSON: the document is not a JSON object"));
  }
  // A null root leaves rest empty, so it then fails the cells lookup just below.
  if (t == RawJson::Type::kObject) nb.rest = nb.doc.Members(root);
  const RawJson::Member* cells = findMember(nb.rest, "cells");
  if (!cells) return base::Fail(fail("no \"cells\" array — not a notebook"));
  RawJson::Type ct = nb.doc.TypeOf(cells->Value);
  // A null cells value gives zero cells, and marshal later writes an array in its place.
  if (ct == RawJson::Type::kNull) return nb;
  if (ct != RawJson::Type::kArray) {
    return base::Fail(fail("cells is not an array of objects: cells is not an array"));
  }
  for (RawJson::Node c : nb.doc.Items(cells->Value)) {
    RawJson::Type it = nb.doc.TypeOf(c);
    if (it != RawJson::Type::kObject && it != RawJson::Type::kNull) {
      return base::Fail(fail(fmt::format(
          "cells is not an array of objects: cell {} is not an object", nb.cells.size())));
    }
    // nb.cells.size() in the error above is the bad cell's position, since every earlier cell has
    // been pushed.
    nb.cells.push_back(it == RawJson::Type::kObject ? nb.doc.Members(c) : Members{});
  }
  return nb;
}

// The source text as a list of lines, each keeping its line feed.
RawJson::Node sourceLines(RawJson& doc, std::string_view text) {
  std::vector<RawJson::Node> lines;
  size_t from = 0;
  // Example: "a\nb" gives ["a\n", "b"]. A trailing line feed adds no empty last line, and empty
  // text gives an empty array.
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(doc.AddString(text.substr(from, end - from)));
    from = end;
  }
  return doc.AddArray(std::move(lines));
}

// Gives an empty string when cell_type is missing or is not a string.
std::string cellTypeOf(const RawJson& doc, const Members& cell) {
  const RawJson::Member* m = findMember(cell, "cell_type");
  return m ? doc.StringValue(m->Value).value_or("") : "";
}

// Outputs belong to code cells only: a code cell starts again without them, a markdown cell
// has none. Other cell types are left as they are.
void normalizeOutputs(RawJson& doc, Members& cell) {
  // Called after a replace, so it sees the new cell_type if one was given. A code cell's
  // execution_count becomes a null literal.
  std::string type = cellTypeOf(doc, cell);
  if (type == "markdown") {
    eraseMember(cell, "outputs");
    eraseMember(cell, "execution_count");
  } else if (type == "code") {
    setMember(cell, "outputs", doc.AddArray({}));
    setMember(cell, "execution_count", doc.AddScalar(RawJson::Type::kNull, "null"));
  }
}

// A fresh cell for insert. It holds cell_type, metadata and source, plus empty outputs and a null
// execution_count for code; no id member is set.
Members newCell(RawJson& doc, const std::string& type, std::string_view source) {
  Members cell;
  setMember(cell, "cell_type", doc.AddString(type));
  setMember(cell, "metadata", doc.AddObject({}));
  setMember(cell, "source", sourceLines(doc, source));
  if (type == "code") {
    setMember(cell, "outputs", doc.AddArray({}));
    setMember(cell, "execution_count", doc.AddScalar(RawJson::Type::kNull, "null"));
  }
  return cell;
}

// cell_id takes precedence over cell_number when both are given. Ids are compared as decoded
// strings, so a cell whose id is not a string never matches. With neither argument, a notebook of
// exactly one cell targets that cell; otherwise an error asks for cell_number.
std::expected<size_t, base::Error> targetIndex(const Notebook& nb, const NotebookArgs& a) {
  size_t count = nb.cells.size();
  if (!a.CellID.empty()) {
    for (size_t i = 0; i < count; ++i) {
      const RawJson::Member* id = findMember(nb.cells[i], "id");
      if (id && nb.doc.StringValue(id->Value) == a.CellID) return i;
    }
    return base::Fail(fail("no cell with id " + base::GoQuote(a.CellID)));
  }
  if (a.CellNumber) {
    int64_t n = *a.CellNumber;
    // The negative test runs first so that the unsigned cast only sees non-negative values; for
    // example, n = 3 in a three-cell notebook is out of range.
    if (n < 0 || static_cast<uint64_t>(n) >= count) {
      return base::Fail(
          fail(fmt::format("cell_number {} out of range (notebook has {} cells)", n, count)));
    }
    return static_cast<size_t>(n);
  }
  if (count == 1) return 0;
  return base::Fail(fail(fmt::format(
      "cell_number or cell_id is required for {} (notebook has {} cells; pass the 0-based "
      "cell_number)",
      a.EditMode, count)));
}

// What the edit did: the index of the cell affected (for delete, where the cell was) and the
// phrase that opens the tool's result text.
struct Applied {
  size_t index;
  std::string action;
};

// Insert is handled on its own because it takes an anchor rather than a target, and it ignores
// cell_id. Delete and replace share targetIndex.
std::expected<Applied, base::Error> applyNotebookEdit(Notebook& nb, const NotebookArgs& a) {
  if (a.EditMode == "insert") {
    if (a.CellType.empty()) return base::Fail(fail("cell_type is required for insert"));
    // An absent cell_number prepends. The new cell lands at anchor + 1, so anchor -1 gives index
    // 0, and anchor 2 in a three-cell notebook gives index 3, the end.
    int64_t anchor = a.CellNumber.value_or(-1);
    auto count = static_cast<int64_t>(nb.cells.size());
    if (anchor < -1 || anchor >= count) {
      return base::Fail(fail(fmt::format(
          "cell_number {} out of range for insert (notebook has {} cells; use -1 to prepend)",
          anchor, count)));
    }
    auto at = static_cast<size_t>(anchor + 1);
    nb.cells.insert(nb.cells.begin() + static_cast<long>(at),
                    newCell(nb.doc, a.CellType, a.NewSource));
    return Applied{at, "inserted " + a.CellType + " cell"};
  }
  auto target = targetIndex(nb, a);
  if (!target) return base::Fail(target.error());
  if (a.EditMode == "delete") {
    nb.cells.erase(nb.cells.begin() + static_cast<long>(*target));
    return Applied{*target, "deleted cell"};
  }
  // source is set and the type possibly changed before normalizeOutputs runs, so outputs follow
  // the new type. A code cell retyped to markdown loses outputs and execution_count.
  Members& cell = nb.cells[*target];
  setMember(cell, "source", sourceLines(nb.doc, a.NewSource));
  if (!a.CellType.empty()) setMember(cell, "cell_type", nb.doc.AddString(a.CellType));
  normalizeOutputs(nb.doc, cell);
  return Applied{*target, "replaced cell source"};
}

// Each cell becomes a new object node, and cells replaces the old top-level member. Indented sorts
// keys, so the member order in rest does not matter. marshal appends nodes to doc on every call.
std::string marshal(Notebook& nb) {
  std::vector<RawJson::Node> cells;
  for (auto& c : nb.cells) cells.push_back(nb.doc.AddObject(c));
  Members top = nb.rest;
  setMember(top, "cells", nb.doc.AddArray(std::move(cells)));
  // Indented ends at the last closing brace, so the final line feed is added here.
  return nb.doc.Indented(nb.doc.AddObject(std::move(top))) + "\n";
}

// The notebook tool. plan only computes the old and new file text into a Plan; it writes nothing
// itself.
class NotebookEdit final : public Writer {
 public:
  using Writer::Writer;
  std::string Name() const override { return "notebook_edit"; }
  std::string Description() const override { return std::string(kNotebookEditDescription); }
  std::string Schema() const override { return std::string(kNotebookEditSchema); }

 protected:
  // The steps run in this order and stop at the first error: parse arguments, place the path for
  // mode, read, parse, edit, serialise. OldText holds the bytes exactly as read.
  std::expected<Plan, base::Error> plan(std::string_view args, Mode mode) const override {
    auto a = parseNotebookArgs(args);
    if (!a) return base::Fail(a.error());
    auto where = place(a->Path, mode);
    if (!where) return base::Fail(where.error());
    auto bytes = readWholeFile(*where);
    if (!bytes) return base::Fail(readError(*where, bytes.error()));
    auto nb = parseNotebook(*bytes);
    if (!nb) return base::Fail(base::Wrap(*where, nb.error()));
    auto done = applyNotebookEdit(*nb, *a);
    if (!done) return base::Fail(done.error());
    Plan p;
    p.Path = *where;
    p.OldText = std::move(*bytes);
    p.NewText = marshal(*nb);
    // The result reports the index used and the cell count after the edit, e.g. "deleted cell in
    // nb.ipynb (cell 2; 4 cells total)".
    p.Result = fmt::format("{} in {} (cell {}; {} cells total)", done->action, p.Path, done->index,
                           nb->cells.size());
    return p;
  }
};

}  // namespace

// Hands the roots and working directory to the inherited Writer constructor.
std::shared_ptr<Tool> NewNotebookEdit(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<NotebookEdit>(std::move(roots), std::move(workDir));
}

}  // namespace tarnwick::tool::builtin
