// delete_symbol: removes one top-level declaration of a Go file, with its doc comment,
// found in the file's syntax tree rather than by text, and answers with the diff.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "diff/diff.h"
#include "goparse/goparse.h"
#include "tool/args.h"
#include "tool/builtin/builtin.h"
#include "tool/builtin/builtin_internal.h"
#include "tool/builtin/writer.h"

namespace tarnwick::tool::builtin {
namespace {

constexpr std::string_view kDeleteSymbolSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Path to the source file"},
    "name": {"type": "string", "description": "Name of the symbol to delete"},
    "kind": {"type": "string", "description": "Optional kind filter: func, method, type, interface, const, var"},
    "parent": {"type": "string", "description": "Optional parent struct name for method disambiguation"}
  },
  "required": ["path", "name"]
})json";

/// One declaration that a call may mean.
struct SymbolMatch {
  std::string name;
  std::string kind;    // func, method, type, interface, const or var
  std::string parent;  // a method's receiver base type
  int line = 0;
  int start = 0;
  int docStart = -1;  // -1: no doc comment
  int end = 0;
  std::vector<std::string> siblings;   // all names of one const or var entry
  std::vector<std::string> repeaters;  // constants after it that repeat its values
};

struct SymbolArgs {
  std::string path, name, kind, parent;
};

std::expected<SymbolArgs, base::Error> parseSymbolArgs(std::string_view args) {
  ArgReader r(args);
  SymbolArgs a;
  r.Path("path", a.path);
  r.String("name", a.name);
  r.String("kind", a.kind);
  r.String("parent", a.parent);
  if (r.Err()) return base::Fail(invalidArgs(r.Err()));
  if (a.path.empty()) return base::Fail(fail("path is required"));
  if (a.name.empty()) return base::Fail(fail("name is required"));
  return a;
}

// The lower-case extension of the path's last element ("" when it has no dot).
std::string extensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// The receiver's base type name when it is T or *T; generic and other receivers have none.
std::string receiverParent(const goparse::Expr* t) {
  if (!t) return "";
  if (t->kind == goparse::Node::Star) t = t->x;
  return t && t->kind == goparse::Node::Ident ? std::string(t->name) : "";
}

int docPos(const goparse::File& f, int doc) {
  const goparse::CommentGroup* g = f.Doc(doc);
  return g ? g->Pos() : -1;
}

// An entry's own doc comment; for the only entry of an unparenthesised
// declaration, the declaration's.
int specDoc(int specDocIndex, const goparse::GenDecl& d) {
  if (specDocIndex != goparse::kNoDoc) return specDocIndex;
  return d.parenthesized ? goparse::kNoDoc : d.doc;
}

void collectFunc(const goparse::File& f, const goparse::FuncDecl& fn,
                 std::vector<SymbolMatch>& out) {
  SymbolMatch m;
  m.name = fn.name;
  m.kind = fn.recvCount > 0 ? "method" : "func";
  if (fn.recvCount > 0) m.parent = receiverParent(fn.recvType);
  m.start = fn.pos;
  m.end = fn.end;
  m.line = f.Line(fn.pos);
  m.docStart = docPos(f, fn.doc);
  out.push_back(std::move(m));
}

void collectGen(const goparse::File& f, const goparse::GenDecl& d, std::vector<SymbolMatch>& out) {
  for (const auto& ts : d.types) {
    SymbolMatch m;
    m.name = ts.name;
    m.kind = ts.IsInterface() ? "interface" : "type";
    m.start = ts.namePos;
    m.end = ts.TypeEnd();
    m.line = f.Line(m.start);
    m.docStart = docPos(f, specDoc(ts.doc, d));
    out.push_back(std::move(m));
  }
  for (size_t k = 0; k < d.values.size(); ++k) {
    const auto& vs = d.values[k];
    std::vector<std::string> names(vs.names.begin(), vs.names.end());
    std::vector<std::string> repeaters;
    if (d.keyword == goparse::Tok::Const && vs.values > 0) {
      for (size_t j = k + 1; j < d.values.size() && d.values[j].values == 0; ++j) {
        repeaters.insert(repeaters.end(), d.values[j].names.begin(), d.values[j].names.end());
      }
    }
    for (size_t i = 0; i < vs.names.size(); ++i) {
      SymbolMatch m;
      m.name = vs.names[i];
      m.kind = d.keyword == goparse::Tok::Const ? "const" : "var";
      m.start = vs.namePos[i];
      m.end = vs.end;
      m.line = f.Line(m.start);
      m.docStart = docPos(f, specDoc(vs.doc, d));
      m.siblings = names;
      m.repeaters = repeaters;
      out.push_back(std::move(m));
    }
  }
}

// Every top-level declaration that delete_symbol can remove, in source order.
std::vector<SymbolMatch> collectSymbols(const goparse::File& f) {
  std::vector<SymbolMatch> out;
  for (const auto& d : f.decls) {
    if (d.isFunc) {
      collectFunc(f, d.func, out);
    } else if (d.gen.keyword != goparse::Tok::Import) {
      collectGen(f, d.gen, out);
    }
  }
  return out;
}

template <class Pred>
void keepIf(std::vector<SymbolMatch>& v, Pred pred) {
  std::erase_if(v, [&](const SymbolMatch& m) { return !pred(m); });
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string multipleMatches(const std::string& name, const std::vector<SymbolMatch>& found) {
  std::string msg = fmt::format("Multiple matches for {} — disambiguate with kind/parent:\n",
                                base::GoQuote(name));
  for (const auto& m : found) {
    msg += fmt::format("  line {}: {} {}", m.line, m.kind, m.name);
    if (!m.parent.empty()) msg += fmt::format(" (on {})", m.parent);
    msg += "\n";
  }
  return msg;
}

// The one declaration the arguments name in the parsed file.
std::expected<SymbolMatch, base::Error> findSymbol(const goparse::File& f, const SymbolArgs& a,
                                                   const std::string& path) {
  auto found = collectSymbols(f);
  keepIf(found, [&](const SymbolMatch& m) { return m.name == a.name; });
  if (found.empty()) {
    return base::Fail(fail(fmt::format("symbol {} not found in {}", base::GoQuote(a.name), path)));
  }
  if (!a.kind.empty()) {
    keepIf(found, [&](const SymbolMatch& m) { return m.kind == a.kind; });
    if (found.empty()) {
      return base::Fail(fail(fmt::format("symbol {} with kind {} not found", base::GoQuote(a.name),
                                         base::GoQuote(a.kind))));
    }
  }
  if (!a.parent.empty()) {
    keepIf(found, [&](const SymbolMatch& m) { return m.parent == a.parent; });
    if (found.empty()) {
      return base::Fail(
          fail(fmt::format("symbol {} (kind={} parent={}) not found", base::GoQuote(a.name),
                           base::GoQuote(a.kind), base::GoQuote(a.parent))));
    }
  }
  if (found.size() > 1) return base::Fail(fail(multipleMatches(a.name, found)));
  SymbolMatch& m = found.front();
  if (m.siblings.size() >= 2) {
    std::string joined = joinNames(m.siblings);
    return base::Fail(fail(fmt::format(
        "{} {} is declared in a multi-name {} spec with {}; delete_symbol refuses to remove it "
        "because that would also delete sibling symbols",
        m.kind, base::GoQuote(m.name), m.kind, joined)));
  }
  // In a const block, specifications without values repeat the last ones written; cutting
  // the entry they repeat would change them, or leave the first without a value.
  if (!m.repeaters.empty()) {
    return base::Fail(fail(fmt::format(
        "const {} gives the implicit value of {}; delete_symbol refuses to remove it because "
        "that would change or break those constants",
        base::GoQuote(m.name), joinNames(m.repeaters))));
  }
  return std::move(m);
}

// text without the whole lines from the declaration's doc comment (or its start) to the
// line that ends it, that line's break included.
std::string deleteLines(std::string_view text, const SymbolMatch& m) {
  size_t from = static_cast<size_t>(m.docStart >= 0 ? m.docStart : m.start);
  size_t to = std::min(static_cast<size_t>(m.end), text.size());
  size_t nl = from == 0 ? std::string_view::npos : text.rfind('\n', from - 1);
  from = nl == std::string_view::npos ? 0 : nl + 1;
  size_t after = text.find('\n', to);
  to = after == std::string_view::npos ? text.size() : after + 1;
  return std::string(text.substr(0, from)) + std::string(text.substr(to));
}

class DeleteSymbol final : public Writer {
 public:
  using Writer::Writer;
  std::string Name() const override { return "delete_symbol"; }
  std::string Description() const override {
    return "Delete a named symbol (function, method, type, interface, const, var) from a Go "
           "source file using AST parsing. For non-Go files, use delete_range with manual "
           "anchors.";
  }
  std::string Schema() const override { return std::string(kDeleteSymbolSchema); }

 protected:
  // Confined in both modes. The cut is made on the very bytes that were parsed, undecoded,
  // so a byte-order mark and CRLF line ends stay as they were.
  std::expected<Plan, base::Error> plan(std::string_view args, Mode mode) const override {
    auto a = parseSymbolArgs(args);
    if (!a) return base::Fail(a.error());
    auto where = place(a->path, Mode::kExecute);
    if (!where) return base::Fail(where.error());
    std::string ext = extensionOf(*where);
    if (ext != ".go") {
      if (mode == Mode::kPreview) return base::Fail(fail("delete_symbol only supports Go files"));
      return base::Fail(fail(fmt::format(
          "delete_symbol only supports Go files — use delete_range for {} files", ext)));
    }
    auto parsed = parseGo(*where);
    if (!parsed) return base::Fail(parsed.error());
    auto m = findSymbol(*parsed, *a, *where);
    if (!m) return base::Fail(m.error());
    Plan p;
    p.Path = std::move(*where);
    p.NewText = deleteLines(parsed->src, *m);
    p.OldText = std::move(parsed->src);
    p.Kind = encoding::Kind::UTF8;  // written back byte for byte
    if (mode == Mode::kExecute) {
      p.Result = diff::Build(p.Path, p.OldText, p.NewText, p.ChangeKind).Diff;
    }
    return p;
  }

 private:
  static std::expected<goparse::File, base::Error> parseGo(const std::string& path) {
    auto bytes = readWholeFile(path);
    if (!bytes) return base::Fail(base::Wrap("parse " + path, bytes.error()));
    auto f = goparse::ParseSource(path, std::move(*bytes));
    if (!f) return base::Fail(base::Wrap("parse " + path, f.error()));
    return f;
  }
};

}  // namespace

std::shared_ptr<Tool> NewDeleteSymbol(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<DeleteSymbol>(std::move(roots), std::move(workDir));
}

}  // namespace tarnwick::tool::builtin
