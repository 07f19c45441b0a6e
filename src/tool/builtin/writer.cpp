#include "tool/builtin/writer.h"

#include "diff/diff.h"
#include "fileutil/beneath.h"
#include "fileutil/path.h"
#include "tool/builtin/paths.h"

namespace tarnwick::tool::builtin {
namespace {

// The write of a plan with no roots: anywhere the path leads.
base::Status writeUnconfined(const Plan& p) {
  if (p.MakeParent) {
    std::string dir = fileutil::DirName(p.Path);
    if (dir != "." && !dir.empty()) {
      if (auto st = fileutil::MkdirAll(dir); !st)
        return base::Fail(base::Wrap("mkdir " + dir, st.error()));
    }
  }
  if (auto st = writeFileEncoded(p.Path, p.NewText, p.Kind); !st)
    return base::Fail(base::Wrap("write " + p.Path, st.error()));
  return {};
}

}  // namespace

std::expected<std::string, base::Error> Writer::place(std::string_view path, Mode mode) const {
  // A ".." is applied where the kernel applies it (after a link, in the link's target), so
  // the file checked, read and written is the one the spelling reaches.
  std::string resolved =
      fileutil::HasDotDot(path)
          ? fileutil::PhysicalCleanPath(workDir_.empty() || fileutil::IsAbsPath(path)
                                            ? std::string(path)
                                            : workDir_ + "/" + std::string(path))
          : resolveIn(workDir_, path);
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

base::Status Writer::writeConfined(const Plan& p) const {
  // The real path is resolved again here and then only beneath a descriptor of its root:
  // a link changed since the check can move the write within the root, never out of it.
  auto c = confineTo(roots_, p.Path);
  if (!c) return base::Fail(c.error());
  auto under = fileutil::Beneath::Open(c->Root);
  if (!under && p.MakeParent && base::Is(under.error(), base::ErrorKind::kNotExist)) {
    // A configured root that is not there yet is made, as the folders below it are.
    if (auto st = fileutil::MkdirAll(c->Root); !st)
      return base::Fail(base::Wrap("mkdir " + c->Root, st.error()));
    under = fileutil::Beneath::Open(c->Root);
  }
  if (!under) return base::Fail(base::Wrap("write " + p.Path, under.error()));
  auto failed = [&](const std::string& op, const base::Error& err) {
    return base::Fail(fileutil::IsEscape(err) ? outsideError(roots_, p.Path) : base::Wrap(op, err));
  };
  if (p.MakeParent) {
    std::string dir = fileutil::DirName(p.Path);
    if (auto st = under->MkdirAll(fileutil::DirName(c->Rel), dir); !st)
      return failed("mkdir " + dir, st.error());
  }
  if (auto st = under->WriteFile(c->Rel, encoding::Encode(p.NewText, p.Kind), p.Path); !st)
    return failed("write " + p.Path, st.error());
  return {};
}

Result Writer::Execute(const base::Context&, std::string_view args) {
  auto p = plan(args, Mode::kExecute);
  if (!p) return {"", p.error()};
  if (p->Write) {
    auto st = roots_.empty() ? writeUnconfined(*p) : writeConfined(*p);
    if (!st) return {"", st.error()};
  }
  return {std::move(p->Result), {}};
}

std::expected<diff::Change, base::Error> Writer::Preview(std::string_view args) {
  auto p = plan(args, Mode::kPreview);
  if (!p) return base::Fail(p.error());
  return diff::Build(p->Path, p->OldText, p->NewText, p->ChangeKind);
}

}  // namespace tarnwick::tool::builtin
