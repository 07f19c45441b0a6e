#include "tool/builtin/writer.h"

#include "diff/diff.h"
#include "fileutil/path.h"
#include "tool/builtin/paths.h"

namespace tarnwick::tool::builtin {

std::expected<std::string, base::Error> Writer::place(std::string_view path, Mode mode) const {
  std::string resolved = resolveIn(workDir_, path);
  if (mode == Mode::kExecute) {
    if (auto st = confine(roots_, resolved); !st) return base::Fail(st.error());
  }
  return resolved;
}

std::expected<Plan, base::Error> Writer::loadText(std::string_view path, Mode mode) const {
  auto where = place(path, mode);
  if (!where) return base::Fail(where.error());
  auto file = readFileEncoded(*where);
  if (!file) return base::Fail(readError(*where, file.error()));
  Plan p;
  p.Path = std::move(*where);
  p.NewText = file->Text;
  p.OldText = std::move(file->Text);
  p.Kind = file->Kind;
  return p;
}

Result Writer::Execute(const base::Context&, std::string_view args) {
  auto p = plan(args, Mode::kExecute);
  if (!p) return {"", p.error()};
  if (p->Write && p->MakeParent) {
    std::string dir = fileutil::DirName(p->Path);
    if (dir != "." && !dir.empty()) {
      if (auto st = fileutil::MkdirAll(dir); !st)
        return {"", base::Wrap("mkdir " + dir, st.error())};
    }
  }
  if (p->Write) {
    if (auto st = writeFileEncoded(p->Path, p->NewText, p->Kind); !st) {
      return {"", base::Wrap("write " + p->Path, st.error())};
    }
  }
  return {std::move(p->Result), {}};
}

std::expected<diff::Change, base::Error> Writer::Preview(std::string_view args) {
  auto p = plan(args, Mode::kPreview);
  if (!p) return base::Fail(p.error());
  return diff::Build(p->Path, p->OldText, p->NewText, p->ChangeKind);
}

}  // namespace tarnwick::tool::builtin
