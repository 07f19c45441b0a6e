// glob and ls: which files exist. Neither reads ignore files; glob's recursive search
// leaves out the skipped folders, ls -R its own short list.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/text.h"
#include "fileutil/path.h"
#include "fileutil/replace.h"
#include "tool/args.h"
#include "tool/builtin/file_text.h"
#include "tool/builtin/glob_match.h"
#include "tool/builtin/paths.h"
#include "tool/builtin/search.h"
#include "tool/builtin/tables.h"
#include "tool/builtin/walk.h"
#include "tool/builtin/walk_ignore.h"

namespace tarnwick::tool::builtin {
namespace {

// Cap on the paths glob returns. The recursive walk stops on reaching it, and a flat expansion
// larger than this is cut to this many lines with a truncation note.
constexpr size_t kMaxGlobResults = 1000;
// An ls -R entry whose path below the listed folder holds more than 50 "/" is left out of the
// listing.
constexpr size_t kMaxListDepth = 50;  // separators in a path relative to the listed folder

// Folders the recursive listing neither shows nor enters.
constexpr std::array<std::string_view, 6> kListSkipped = {
    ".git", ".idea", ".vscode", ".DS_Store", "__pycache__", "node_modules"};

// glob takes a single argument, which run reads as a path and requires to be non-empty.
constexpr std::string_view kGlobSchema = R"json({
  "type": "object",
  "properties": {
    "pattern": {"type": "string", "description": "Glob pattern (supports ** for recursive matching)"}
  },
  "required": ["pattern"]
})json";

// Both arguments are optional. Empty args skip parsing entirely and list "." without recursion.
constexpr std::string_view kLsSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Directory path (default \".\")"},
    "recursive": {"type": "boolean", "description": "When true, recursively list all nested files (default false)"}
  }
})json";

// Wraps cause under "glob" and the Go-quoted pattern. Callers pass the resolved pattern, so the
// message shows that rather than the text the caller typed.
base::Error globError(std::string_view p, const base::Error& cause) {
  return base::Wrap("glob " + base::GoQuote(p), cause);
}

// Joins the first n paths with newlines, with no trailing newline. n must not exceed paths.size().
std::string joinLines(const std::vector<std::string>& paths, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += paths[i];
  }
  return out;
}

// An empty list gives "(no matches)". Otherwise at most kMaxGlobResults lines are kept; for
// example, 1500 expanded paths give the first 1000 plus the note.
std::string globResult(const std::vector<std::string>& paths, bool truncated) {
  if (paths.empty()) return "(no matches)";
  std::string out = joinLines(paths, std::min(paths.size(), kMaxGlobResults));
  if (truncated) out += fmt::format("\n... (truncated at {} results)", kMaxGlobResults);
  return out;
}

std::expected<std::string, base::Error> globRecursive(const base::Context& ctx,
                                                      const std::string& p) {
  size_t at = p.find("**");
  std::string prefix = p.substr(0, at);
  std::string_view suffix = std::string_view(p).substr(at + 2);
  std::string base = prefix.empty() ? "." : fileutil::CleanPath(prefix);
  struct stat st {};
  // A missing base is an error, but an existing non-directory simply gives no matches.
  if (::stat(base.c_str(), &st) != 0) {
    return base::Fail(globError(p, fileutil::PathError("stat", base, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return std::string("(no matches)");
  if (suffix.starts_with('/')) suffix.remove_prefix(1);
  std::vector<std::string> found;
  bool truncated = false;
  base::Error stopped;
  walkDir(base, [&](const std::string& path, std::string_view name, bool isDir,
                    const base::Error* err) {
    // Cancellation is checked at every entry. It ends the walk with the context's error, which
    // replaces any partial result.
    if (ctx.Done()) {
      stopped = ctx.Err();
      return WalkAction::kStop;
    }
    // Unreadable folders are skipped rather than failing the search.
    if (err) return WalkAction::kSkipDir;
    // The base folder itself is always entered, even when its name is one isSkippedDir would skip.
    if (isDir)
      return path != base && isSkippedDir(name) ? WalkAction::kSkipDir : WalkAction::kContinue;
    if (!suffix.empty()) {
      // Strips "base/" from the front of the path. For "/" only the leading slash goes, and for
      // "." the path is used as walkDir reports it.
      std::string rel = path.substr(base == "." ? 0 : base.size() + (base == "/" ? 0 : 1));
      if (!matchGlobSuffix(rel, suffix)) return WalkAction::kContinue;
    }
    found.push_back(path);
    // The walk stops at the 1000th file and marks the result truncated.
    if (found.size() >= kMaxGlobResults) {
      truncated = true;
      return WalkAction::kStop;
    }
    return WalkAction::kContinue;
  });
  if (stopped) return base::Fail(globError(p, stopped));
  // Sorting comes after the cap, so a capped result is the first files in walk order, sorted, not
  // the first files in sorted order.
  std::sort(found.begin(), found.end());
  return globResult(found, truncated);
}

class Glob final : public Tool {
 public:
  explicit Glob(std::string workDir) : workDir_(std::move(workDir)) {}
  std::string Name() const override { return "glob"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kGlobSchema); }
  std::string Description() const override {
    return "Find files matching a glob pattern (e.g. \"*.go\", \"internal/*/*.go\", "
           "\"**/*.test.ts\"). Supports shell metacharacters * ? [] and the recursive ** "
           "pattern.";
  }

  Result Execute(const base::Context& ctx, std::string_view args) override {
    return ResultOf(run(ctx, args));
  }

 private:
  std::expected<std::string, base::Error> run(const base::Context& ctx,
                                              std::string_view args) const {
    ArgReader r(args);
    std::string pattern;
    r.Path("pattern", pattern);
    if (r.Err()) return base::Fail(invalidArgs(r.Err()));
    if (pattern.empty()) return base::Fail(base::NewError("pattern is required"));
    // After resolving, a pattern containing "**" never reaches expandGlob.
    std::string p = resolveIn(workDir_, pattern);
    if (p.find("**") != std::string::npos) return globRecursive(ctx, p);
    auto matches = expandGlob(p);
    if (!matches) return base::Fail(globError(p, matches.error()));
    if (matches->empty() && pattern.find_first_of("/\\") == std::string::npos) {
      return globRecursive(ctx, fileutil::JoinPath(fileutil::JoinPath(workDir_, "**"), pattern));
    }
    // More matches than the cap mark the result truncated; exactly 1000 do not.
    return globResult(*matches, matches->size() > kMaxGlobResults);
  }

  const std::string workDir_;
};

// Lists one folder's entries in readDirSorted order: folders as "name/", everything else as
// "name<TAB>size", each line ending in a newline. lstat gives a link's own size, and a failed
// lstat prints -1.
std::expected<std::string, base::Error> listOne(const std::string& path) {
  auto entries = readDirSorted(path);
  if (!entries) return base::Fail(base::Wrap("ls " + path, entries.error()));
  if (entries->empty()) return std::string("(empty directory)");
  std::string out;
  for (const auto& e : *entries) {
    if (e.isDir) {
      out += e.name + "/\n";
      continue;
    }
    struct stat st {};
    long long size = ::lstat(joinEntry(path, e.name).c_str(), &st) == 0 ? st.st_size : -1;
    out += fmt::format("{}\t{}\n", e.name, size);
  }
  return out;
}

// Produces a depth-first listing below root, with paths relative to it. Unlike glob, any walk
// error stops the listing and fails the whole call. Folders named in kListSkipped are neither
// shown nor entered. A file whose lstat fails is shown without a size.
std::expected<std::string, base::Error> listRecursive(const std::string& root) {
  std::string out;
  base::Error failed;
  walkDir(root, [&](const std::string& path, std::string_view name, bool isDir,
                    const base::Error* err) {
    if (err) {
      failed = *err;
      return WalkAction::kStop;
    }
    // The root itself produces no line.
    if (path == root) return WalkAction::kContinue;
    if (isDir && std::find(kListSkipped.begin(), kListSkipped.end(), name) != kListSkipped.end()) {
      return WalkAction::kSkipDir;
    }
    std::string rel = relSlash(root, path);
    // Uses the full path when relSlash gives an empty string.
    if (rel.empty()) rel = path;
    if (std::count(rel.begin(), rel.end(), '/') > static_cast<long>(kMaxListDepth)) {
      return WalkAction::kSkipDir;
    }
    if (isDir) {
      out += rel + "/\n";
      return WalkAction::kContinue;
    }
    struct stat st {};
    out += rel;
    if (::lstat(path.c_str(), &st) == 0) out += fmt::format("\t{}", st.st_size);
    out += '\n';
    return WalkAction::kContinue;
  });
  if (failed) return base::Fail(base::Wrap("ls -R " + root, failed));
  if (out.empty()) return std::string("(empty directory tree)");
  return out;
}

class Ls final : public Tool {
 public:
  explicit Ls(std::string workDir) : workDir_(std::move(workDir)) {}
  std::string Name() const override { return "ls"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kLsSchema); }
  std::string Description() const override {
    return "List the entries of a directory. Directories are shown with a trailing slash; "
           "files show their byte size. Set recursive=true to list all nested files "
           "depth-first (skips .git/node_modules).";
  }

  // The context is not used, so a listing runs to the end once started.
  Result Execute(const base::Context&, std::string_view args) override {
    return ResultOf(run(args));
  }

 private:
  std::expected<std::string, base::Error> run(std::string_view args) const {
    std::string path = ".";
    bool recursive = false;
    if (!args.empty()) {
      ArgReader r(args);
      r.Path("path", path);
      r.Bool("recursive", recursive);
      if (r.Err()) return base::Fail(invalidArgs(r.Err()));
    }
    // An empty "path" argument means the working folder, the same as an absent one.
    path = resolveIn(workDir_, path.empty() ? "." : path);
    return recursive ? listRecursive(path) : listOne(path);
  }

  const std::string workDir_;
};

}  // namespace

// Each factory returns a tool bound to workDir, which resolves relative patterns and paths.
std::shared_ptr<Tool> NewGlob(std::string workDir) {
  return std::make_shared<Glob>(std::move(workDir));
}

std::shared_ptr<Tool> NewLs(std::string workDir) {
  return std::make_shared<Ls>(std::move(workDir));
}

}  // namespace tarnwick::tool::builtin
