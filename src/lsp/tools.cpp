/*
 * Exposes the manager's four queries as tools the model can call, all sharing one Manager through
 * shared_ptr. PosTool serves definition, references and hover. It reads file, line and symbol from
 * the JSON arguments, checks them, and calls the Manager member stored in its PosFunc. DiagTool
 * reads only the file and calls Diagnostics. Both turn the manager's result into a tool::Result
 * through toResult. Any std::exception is caught and returned as an error prefixed with the tool
 * name, so Execute never throws.
 */
#include "lsp/tools.h"

#include <functional>

#include "tool/args.h"

namespace tarnwick::lsp {

namespace {

// Its required fields match the checks in PosTool::Execute, and the symbol text is what locate
// searches for on the line.
constexpr const char* kPosSchema =
    R"({"type":"object","properties":{"file":{"type":"string","description":"Path to the source file, relative to the workspace root or absolute."},"line":{"type":"integer","description":"1-based line number the symbol appears on."},"symbol":{"type":"string","description":"The exact symbol text on that line, e.g. \"executeBatch\". Used to locate the column."}},"required":["file","line","symbol"]})";

constexpr const char* kDiagSchema =
    R"({"type":"object","properties":{"file":{"type":"string","description":"Path to the source file, relative to the workspace root or absolute."}},"required":["file"]})";

// A failure gives empty text plus the error; a success moves the text out and carries an empty
// error.
tool::Result toResult(std::expected<std::string, base::Error> r) {
  if (!r) return tool::Result{"", r.error()};
  return tool::Result{std::move(*r), {}};
}

using PosFunc = std::function<std::expected<std::string, base::Error>(
    Manager&, const base::Context&, const std::string&, int64_t, const std::string&)>;

class PosTool : public tool::Tool {
 public:
  PosTool(std::shared_ptr<Manager> m, std::string name, std::string desc, PosFunc fn)
      : m_(std::move(m)), name_(std::move(name)), desc_(std::move(desc)), fn_(std::move(fn)) {}
  std::string Description() const override { return desc_; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return kPosSchema; }
  tool::Result Execute(const base::Context& ctx, std::string_view args) override {
    try {
      tool::ArgReader r(args);
      std::string file, symbol;
      int64_t line = 0;
      r.Path("file", file);
      r.Int("line", line);
      r.String("symbol", symbol);
      if (r.Err()) return tool::Result{"", base::Wrap("invalid args", r.Err())};
      if (file.empty() || symbol.empty() || line < 1) {
        return tool::Result{"", base::NewError("file, line (>=1) and symbol are required")};
      }
      // fn_ is a Manager member pointer; std::function calls it on *m_ with the remaining
      // arguments.
      return toResult(fn_(*m_, ctx, file, line, symbol));
    } catch (const std::exception& e) {
      return tool::Result{"", base::NewError(name_ + ": " + e.what())};
    }
  }

 private:
  std::shared_ptr<Manager> m_;
  std::string name_;
  std::string desc_;
  PosFunc fn_;
};

class DiagTool : public tool::Tool {
 public:
  explicit DiagTool(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  std::string Description() const override {
    return "Report compiler/linter diagnostics (errors, warnings) for a file from its language "
           "server. Use after editing to check the change compiles.";
  }
  std::string Name() const override { return "lsp_diagnostics"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return kDiagSchema; }
  tool::Result Execute(const base::Context& ctx, std::string_view args) override {
    try {
      tool::ArgReader r(args);
      std::string file;
      r.Path("file", file);
      if (r.Err()) return tool::Result{"", base::Wrap("invalid args", r.Err())};
      if (file.empty()) return tool::Result{"", base::NewError("file is required")};
      return toResult(m_->Diagnostics(ctx, file));
    } catch (const std::exception& e) {
      return tool::Result{"", base::NewError(std::string("lsp_diagnostics: ") + e.what())};
    }
  }

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace

// Each tool holds its own copy of m, so the manager lives as long as any of them.
std::vector<std::shared_ptr<tool::Tool>> Tools(std::shared_ptr<Manager> m) {
  return {
      std::make_shared<PosTool>(
          m, "lsp_definition",
          "Jump to where a symbol is defined. Give the file, the 1-based line the symbol appears "
          "on, and the symbol text itself.",
          &Manager::Definition),
      std::make_shared<PosTool>(m, "lsp_references",
                                "List every reference to a symbol across the workspace. Give the "
                                "file, the 1-based line, and the symbol text.",
                                &Manager::References),
      std::make_shared<PosTool>(m, "lsp_hover",
                                "Show the type signature and documentation for a symbol. Give "
                                "the file, the 1-based line, and the symbol text.",
                                &Manager::Hover),
      std::make_shared<DiagTool>(m),
  };
}

}  // namespace tarnwick::lsp
