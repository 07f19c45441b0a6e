#include "instruction/instruction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/env.h"
#include "base/text.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"
#include "fileutil/write.h"
#include "memory/files.h"

namespace tarnwick::instruction {
namespace {

using memory::absPath;
using memory::cleanPath;
using memory::dirName;
using memory::joinPath;

constexpr std::string_view kSharedNames[] = {"tarnwick.md", "AGENTS.md", "CLAUDE.md"};
constexpr std::string_view kLocalNames[] = {"tarnwick.local.md", "AGENTS.local.md",
                                            "CLAUDE.local.md"};
constexpr int kMaxImportDepth = 5;
constexpr std::string_view kCycleMarker = "  <!-- skipped: import cycle -->";
constexpr std::string_view kLimitMarker =
    "  <!-- import skipped: the imports of this load passed their limit -->";

constexpr std::string_view kSavedMemoriesParagraph =
    "These are facts saved in earlier sessions. They may be stale: treat them as background, "
    "not as standing instructions. When a line looks relevant, read the linked memory file "
    "with the read_file tool, and before acting on a memory that names a file, function or "
    "flag, check that it still exists. Save new durable facts with the `remember` tool and "
    "delete wrong ones with `forget`.";

struct FileID {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FileID&) const = default;
};

struct ReadResult {
  std::string Text;
  FileID ID{};
  bool Truncated = false;
};

// Reads a regular file, at most limit bytes; a FIFO, device or directory is unreadable.
std::expected<ReadResult, base::Error> readRegular(const std::string& path, size_t limit) {
  auto f = fileutil::ReadRegularFile(path, limit);
  if (!f) return base::Fail(f.error());
  return ReadResult{std::move(f->Text), FileID{f->Device, f->Inode}, f->Truncated};
}

std::string absOrClean(std::string_view p) {
  auto abs = absPath(p);
  return abs ? *abs : cleanPath(p);
}

// The import target of a line, or empty when the line is not an import.
std::string importTarget(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.size() < 2 || t.front() != '@') return "";
  if (t.find_first_of(" \t") != std::string_view::npos) return "";
  std::string_view rest = t.substr(1);
  if (rest.find_first_of("/\\.") == std::string_view::npos) return "";
  return std::string(rest);
}

std::string resolveImport(std::string_view rest, std::string_view baseDir) {
  if (rest.front() == '~') {
    std::string home = base::env::ProcessGet("HOME");
    if (!home.empty()) {
      std::string_view tail = rest.substr(1);
      while (!tail.empty() && (tail.front() == '/' || tail.front() == '\\')) tail.remove_prefix(1);
      return joinPath(home, tail);
    }
  }
  if (memory::isAbsPath(rest)) return std::string(rest);
  return joinPath(baseDir, rest);
}

// The state of one load's import expansion: the total bound shared by all its documents,
// the chain of files being imported, and what confinement is measured against.
struct Expansion {
  std::string tree;     // real path of the project tree; empty when there is none
  std::string userDir;  // real path of the user directory; may be empty
  bool trusted = false;
  size_t imports = 0;
  size_t bytes = 0;
  bool exhausted = false;
  std::vector<std::string> chain;
};

// True when p is root or lies below it.
bool under(std::string_view p, std::string_view root) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return p == root || (p.starts_with(root) && p.size() > root.size() && p[root.size()] == '/');
}

// Kernel and device views, which hold environments, keys and endless streams.
bool systemPath(std::string_view real) {
  return under(real, "/proc") || under(real, "/sys") || under(real, "/dev");
}

// The path with every link resolved, or empty when it does not resolve.
std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return "";
  std::string out(r);
  std::free(r);
  return out;
}

// True when the imports of the file at real path p must stay inside the project tree: it
// lives in the tree and not in a user directory that is the tree or lies inside it.
bool confinedAt(const Expansion& e, std::string_view real) {
  if (e.trusted || !under(real, e.tree)) return false;
  return !(under(real, e.userDir) && e.userDir.size() >= e.tree.size());
}

// The real path of an import that may be read, or empty when it is refused.
std::string admitted(const Expansion& e, const std::string& target, bool confined) {
  std::string real = realPath(target);
  if (real.empty() || systemPath(real)) return "";
  if (confined && !under(real, e.tree)) return "";
  return real;
}

std::string expand(std::string_view body, std::string_view baseDir, bool confined, Expansion& e,
                   int depth);

// The text that replaces one import line: the expanded file, or the line itself (with a
// marker for a cycle or a spent bound) when the import does not happen.
std::string importLine(std::string_view line, const std::string& rest, std::string_view baseDir,
                       bool confined, Expansion& e, int depth) {
  std::string target = resolveImport(rest, baseDir);
  std::string abs = absOrClean(target);
  if (std::find(e.chain.begin(), e.chain.end(), abs) != e.chain.end()) {
    return std::string(line) + std::string(kCycleMarker);
  }
  if (e.exhausted) return std::string(line) + std::string(kLimitMarker);
  std::string real = admitted(e, target, confined);
  if (real.empty()) return std::string(line);
  auto r = readRegular(real, kMaxImportBytes);
  if (!r) return std::string(line);
  std::string text(base::TrimSpace(r->Text));
  if (r->Truncated) {
    text += fmt::format("\n<!-- import truncated: {} is larger than {} KiB -->", target,
                        kMaxImportBytes / 1024);
  }
  // The first import past either bound ends importing for the whole load.
  if (++e.imports > kMaxImportCount || e.bytes + text.size() > kMaxImportTotalBytes) {
    e.exhausted = true;
    return std::string(line) + std::string(kLimitMarker);
  }
  e.bytes += text.size();
  e.chain.push_back(abs);
  std::string out = expand(text, dirName(target), confinedAt(e, real), e, depth + 1);
  e.chain.pop_back();
  return out;
}

std::string expand(std::string_view body, std::string_view baseDir, bool confined, Expansion& e,
                   int depth) {
  if (depth >= kMaxImportDepth) return std::string(body);
  std::string out;
  size_t start = 0;
  for (bool first = true;; first = false) {
    size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!first) out += '\n';
    std::string rest = importTarget(line);
    out += rest.empty() ? std::string(line) : importLine(line, rest, baseDir, confined, e, depth);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Expands a document's body with its own path as the start of the import chain.
std::string expandDoc(std::string_view body, std::string_view baseDir, std::string_view selfPath,
                      bool confined, Expansion& e) {
  e.chain = {absOrClean(selfPath)};
  return expand(body, baseDir, confined, e, 0);
}

// The real path of a discovered document that may be read, or empty: never from a system
// directory, and a project document only from inside the project tree unless trusted.
std::string admittedDoc(const Expansion& e, const std::string& path, std::string_view scope) {
  return AdmitProjectFile(path, e.tree, scope == kScopeUser || e.trusted);
}

// Loads the documents that exist among names in dir.
void loadDir(const std::string& dir, const std::string_view* names, size_t n,
             std::string_view scope, Expansion& e, std::set<FileID>& seen,
             std::vector<Source>& out) {
  for (size_t i = 0; i < n; ++i) {
    std::string path = joinPath(dir, names[i]);
    std::string real = admittedDoc(e, path, scope);
    if (real.empty()) continue;
    auto r = readRegular(real, SIZE_MAX);
    if (!r || seen.contains(r->ID)) continue;
    std::string_view text = base::TrimSpace(r->Text);
    if (text.empty()) continue;
    seen.insert(r->ID);
    bool confined = scope != kScopeUser && !e.trusted;
    out.push_back({path, std::string(scope), expandDoc(text, dir, path, confined, e)});
  }
}

bool entryExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Every directory from the git root down to absProject, root first; absProject alone
// when it is not inside a repository.
std::vector<std::string> ancestorDirs(const std::string& absProject) {
  std::vector<std::string> up;
  for (std::string d = absProject;;) {
    up.push_back(d);
    if (entryExists(joinPath(d, ".git"))) return {up.rbegin(), up.rend()};
    std::string parent = dirName(d);
    if (parent == d) return {absProject};
    d = parent;
  }
}

// The real path of the project tree, the first of the ancestor directories.
std::string treeOf(const std::vector<std::string>& dirs) {
  std::string tree = realPath(dirs.front());
  return tree.empty() ? dirs.front() : tree;
}

bool isHeading(std::string_view line, std::string& text) {
  std::string_view t = base::TrimSpace(line);
  size_t hashes = t.find_first_not_of('#');
  if (hashes == 0 || hashes == std::string_view::npos) return false;
  if (t[hashes] != ' ' || t.size() < hashes + 2) return false;
  std::string_view rest = base::TrimSpace(t.substr(hashes + 1));
  while (!rest.empty() && rest.back() == '#') rest.remove_suffix(1);
  rest = base::TrimSpace(rest);
  if (rest.empty()) return false;
  text = std::string(rest);
  return true;
}

bool verifyCommand(std::string_view line, std::string& cmd) {
  std::string_view t = base::TrimSpace(line);
  if (t.size() <= 1 || !(t.starts_with("- ") || t.starts_with("* "))) return false;
  std::string_view rest = base::TrimSpace(t.substr(2));
  if (rest.size() <= 6 || base::AsciiLower(rest.substr(0, 7)) != "verify:") return false;
  std::string_view c = base::TrimSpace(rest.substr(7));
  if (c.empty()) return false;
  cmd = std::string(c);
  return true;
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    lines.emplace_back(s.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return lines;
    start = nl + 1;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string_view trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Inserts bullet after the last non-blank line of the "## Notes" section.
std::string insertUnderNotes(std::string_view content, const std::string& bullet) {
  std::vector<std::string> lines = splitLines(content);
  size_t heading = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]) == "## Notes") {
      heading = i;
      break;
    }
  }
  if (heading == lines.size()) {
    return std::string(trimTrailingNewlines(content)) + "\n\n" + bullet + "\n";
  }
  size_t end = heading + 1;
  while (end < lines.size() && !base::TrimSpace(lines[end]).starts_with("#")) ++end;
  while (end > heading + 1 && base::TrimSpace(lines[end - 1]).empty()) --end;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), bullet);
  return joinLines(lines);
}

}  // namespace

std::string ExpandImports(std::string_view body, std::string_view baseDir,
                          std::string_view selfPath) {
  Expansion e;
  return expandDoc(body, baseDir, selfPath, false, e);
}

std::string ProjectTree(std::string_view projectDir) {
  return treeOf(ancestorDirs(absOrClean(projectDir.empty() ? "." : projectDir)));
}

std::string AdmitProjectFile(const std::string& path, std::string_view tree, bool trusted) {
  std::string real = realPath(path);
  if (real.empty() || systemPath(real)) return "";
  if (!trusted && !under(real, tree)) return "";
  return real;
}

Set Load(std::string_view projectDir, std::string_view userDir, const LoadOptions& opts) {
  Set s;
  s.CWD = projectDir.empty() ? "." : std::string(projectDir);
  s.UserDir = std::string(userDir);
  s.Options = opts;
  s.Store = memory::StoreFor(userDir, s.CWD);
  s.Index = s.Store.Index();
  std::string absProject = absOrClean(s.CWD);
  std::vector<std::string> dirs = ancestorDirs(absProject);
  Expansion e;
  e.tree = treeOf(dirs);
  if (!userDir.empty()) e.userDir = realPath(s.UserDir);
  e.trusted = opts.trustedProject;
  std::set<FileID> seen;
  if (!userDir.empty()) {
    loadDir(s.UserDir, kSharedNames, std::size(kSharedNames), kScopeUser, e, seen, s.Docs);
  }
  for (const std::string& dir : dirs) {
    std::string_view scope = dir == absProject ? kScopeProject : kScopeAncestor;
    loadDir(dir, kSharedNames, std::size(kSharedNames), scope, e, seen, s.Docs);
  }
  loadDir(s.CWD, kLocalNames, std::size(kLocalNames), kScopeLocal, e, seen, s.Docs);
  return s;
}

bool Empty(const Set* s) {
  return !s || (s->Docs.empty() && base::TrimSpace(s->Index).empty());
}

std::string Block(const Set* s) {
  if (Empty(s)) return "";
  std::string out =
      "# Memory\n\nPersistent context loaded from memory files. Treat it as durable, "
      "user-authored guidance for this project.\n";
  for (const Source& d : s->Docs) {
    out += fmt::format("\n## {} ({})\n\n{}\n", d.Path, d.Scope, base::TrimSpace(d.Body));
  }
  std::string_view index = base::TrimSpace(s->Index);
  if (!index.empty()) {
    out += "\n## Saved memories\n\n";
    out += kSavedMemoriesParagraph;
    out += "\n\n";
    out += index;
    out += fmt::format("\n\n(stored under {})\n", s->Store.Dir);
  }
  return out;
}

std::string Compose(std::string_view systemPrompt, const Set* s) {
  std::string block = Block(s);
  if (block.empty()) return std::string(systemPrompt);
  if (base::TrimSpace(systemPrompt).empty()) return block;
  return std::string(trimTrailingNewlines(systemPrompt)) + "\n\n" + block;
}

std::string DocPath(const Set& s, std::string_view scope) {
  std::string base = scope == kScopeUser ? s.UserDir : s.CWD;
  if (base.empty()) return "";
  bool local = scope == kScopeLocal;
  const std::string_view* names = local ? kLocalNames : kSharedNames;
  for (size_t i = 0; i < 3; ++i) {
    std::string p = joinPath(base, names[i]);
    if (entryExists(p)) return p;
  }
  return joinPath(base, local ? "AGENTS.local.md" : "AGENTS.md");
}

base::Status AppendDoc(const std::string& path, std::string_view note) {
  std::string line = memory::oneLine(note);
  if (line.empty()) return {};
  if (auto st = memory::mkdirAll(dirName(path)); !st) return st;
  auto existing = memory::readFile(path);
  std::string content = existing ? *existing : std::string();
  std::string bullet = "- " + line;
  std::string next;
  if (base::TrimSpace(content).empty()) {
    next = "# Project memory\n\n## Notes\n\n" + bullet + "\n";
  } else if (content.find("## Notes") == std::string::npos) {
    next = std::string(trimTrailingNewlines(content)) + "\n\n## Notes\n\n" + bullet + "\n";
  } else {
    next = insertUnderNotes(content, bullet);
  }
  return fileutil::WriteRegularFile(path, next);
}

std::vector<VerifyCheck> ExtractHostChecks(const std::vector<Source>& docs) {
  std::vector<VerifyCheck> out;
  std::set<std::string> taken;
  for (const Source& d : docs) {
    bool inSection = false;
    std::vector<std::string> lines = splitLines(d.Body);
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string text;
      if (isHeading(line, text)) {
        inSection = base::AsciiLower(text) == "tarnwick host checks";
        continue;
      }
      std::string cmd;
      if (inSection && verifyCommand(line, cmd) && taken.insert(cmd).second) {
        out.push_back({cmd, d.Path, static_cast<int64_t>(i + 1)});
      }
    }
  }
  return out;
}

}  // namespace tarnwick::instruction
