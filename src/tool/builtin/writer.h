// The common frame of the file-writing tools: where a call writes (resolved, and confined
// to the write roots when it is really run: written beneath a descriptor of the root, so a
// link changed after the check cannot carry it out), and the one computation of the new
// text that serves both Preview and Execute, so that the previewed change is the one written.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diff/change.h"
#include "tool/builtin/file_text.h"
#include "tool/tool.h"

namespace tarnwick::tool::builtin {

/// What a call of a writer will do to one file.
struct Plan {
  std::string Path;  // resolved
  std::string OldText;
  std::string NewText;
  encoding::Kind Kind = encoding::Kind::UTF8;  // the encoding to write in
  std::string ChangeKind = diff::kKindModify;
  std::string Result;       // the call's result text once the write succeeds
  bool Write = true;        // false: nothing to write, Result stands as it is
  bool MakeParent = false;  // create the missing folders above Path first (0755)
};

/// Whether a computation runs for Execute (confined) or for Preview (not confined).
enum class Mode { kPreview, kExecute };

class Writer : public Tool, public Previewer {
 public:
  bool ReadOnly() const override { return false; }
  Result Execute(const base::Context& ctx, std::string_view args) final;
  std::expected<diff::Change, base::Error> Preview(std::string_view args) final;

  Writer(std::vector<std::string> roots, std::string workDir)
      : roots_(std::move(roots)), workDir_(std::move(workDir)) {}

  const std::vector<std::string>& roots() const { return roots_; }
  const std::string& workDir() const { return workDir_; }

 protected:
  /// The change a call makes; Execute writes it, Preview describes it.
  virtual std::expected<Plan, base::Error> plan(std::string_view args, Mode mode) const = 0;

  /// path resolved against the work directory; in kExecute also confined to the roots.
  std::expected<std::string, base::Error> place(std::string_view path, Mode mode) const;

  /// A plan for an edit of the existing text file at path (placed as by place): its text
  /// and encoding read, NewText still equal to OldText. Read failures as "read <path>: ...".
  std::expected<Plan, base::Error> loadText(std::string_view path, Mode mode) const;

  const std::vector<std::string> roots_;
  const std::string workDir_;

 private:
  /// Writes p beneath the root holding its real path (creating its folders there first
  /// when asked); a path that leads out is refused as confine refuses it.
  base::Status writeConfined(const Plan& p) const;
};

}  // namespace tarnwick::tool::builtin
