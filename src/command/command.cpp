#include "command/command.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "base/text.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "frontmatter/frontmatter.h"
#include "instruction/instruction.h"
#include "skill/skill_file.h"

namespace tarnwick::command {
namespace {

// Command files are prompt templates; anything larger is refused rather than sent.
constexpr size_t kMaxCommandFileBytes = 1 << 20;

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::string commandName(const std::string& root, const std::string& path) {
  std::string rel = path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/'
                        ? path.substr(root.size() + 1)
                        : path.substr(path.rfind('/') + 1);
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  if (rel.ends_with(".md")) rel.resize(rel.size() - 3);
  for (char& c : rel) {
    if (c == '/') c = ':';
  }
  return rel;
}

std::string metaValue(const std::map<std::string, std::string>& meta, const char* key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

// Reads the command file at path from source: the path itself, or the real path it was
// admitted by.
std::expected<Command, base::Error> parseFile(const std::string& root, const std::string& path,
                                              const std::string& source) {
  auto content = fileutil::ReadRegularFile(source, kMaxCommandFileBytes);
  if (!content) return base::Fail(content.error());
  if (content->Truncated) {
    return base::Fail(base::NewError(
        fmt::format("read {}: file larger than {} bytes", path, kMaxCommandFileBytes)));
  }
  frontmatter::Document doc = frontmatter::Split(skill::dropBOM(content->Text));
  Command c;
  c.Name = commandName(root, path);
  c.Description = metaValue(doc.Meta, "description");
  c.ArgHint = metaValue(doc.Meta, "argument-hint");
  c.Body = std::string(base::TrimSpace(doc.Body));
  c.Source = path;
  return c;
}

struct Frame {
  std::string dir;
  std::vector<skill::DirEntry> entries;
  size_t next = 0;
};

// Where the files of a walk may come from: anywhere for the user's folders; for the
// project's, what its instruction documents may come from (inside the project tree unless
// it is trusted, links resolved).
struct Bound {
  bool project = false;
  std::string tree;
  bool trusted = false;
  // The path to read for path: itself, or for the project its real path, empty when it
  // may not be read.
  std::string admit(const std::string& path) const {
    return project ? instruction::AdmitProjectFile(path, tree, trusted) : path;
  }
};

// Walks root depth first in name order without recursion (there is no depth limit); every
// folder, links included, is entered once by its resolved path.
void walkCommands(const std::string& root, const Bound& bound, std::set<std::string>& visited,
                  std::map<std::string, Command>& byName, std::vector<std::string>& errors) {
  std::vector<Frame> stack;
  stack.push_back(Frame{root, skill::listDir(root)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    std::string path = fileutil::JoinPath(top.dir, top.entries[top.next++].name);
    struct stat st {};
    std::string source = bound.admit(path);
    if (source.empty() || ::stat(source.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (visited.insert(resolved(path)).second) stack.push_back(Frame{path, skill::listDir(path)});
      continue;
    }
    if (!S_ISREG(st.st_mode) || !skill::hasMarkdownExt(path)) continue;
    auto cmd = parseFile(root, path, source);
    if (!cmd) {
      errors.push_back(cmd.error().message());
      continue;
    }
    std::string name = cmd->Name;
    byName[name] = std::move(*cmd);
  }
}

}  // namespace

std::string Command::Render(const std::vector<std::string>& args) const {
  std::string out;
  out.reserve(Body.size());
  for (size_t i = 0; i < Body.size();) {
    if (Body[i] != '$' || i + 1 == Body.size()) {
      out += Body[i++];
      continue;
    }
    std::string_view rest = std::string_view(Body).substr(i + 1);
    if (rest.front() == '$') {
      out += '$';
      i += 2;
    } else if (rest.starts_with("ARGUMENTS")) {
      for (size_t k = 0; k < args.size(); ++k) {
        if (k) out += ' ';
        out += args[k];
      }
      i += 1 + 9;
    } else if (rest.front() >= '0' && rest.front() <= '9') {
      size_t n = rest.find_first_not_of("0123456789");
      if (n == std::string_view::npos) n = rest.size();
      unsigned long long pos = 0;
      bool overflow = false;
      for (char d : rest.substr(0, n)) {
        if (pos > (ULLONG_MAX - 9) / 10) overflow = true;
        if (!overflow) pos = pos * 10 + static_cast<unsigned>(d - '0');
      }
      if (!overflow && pos >= 1 && pos <= args.size()) out += args[pos - 1];
      i += 1 + n;
    } else {
      out += Body[i++];
    }
  }
  return out;
}

Loaded Load(const std::vector<std::string>& dirs, const ProjectDirs& project) {
  std::map<std::string, Command> byName;
  std::vector<std::string> errors;
  auto walk = [&](const std::string& dir, const Bound& bound) {
    auto abs = fileutil::AbsPath(dir);
    if (!abs || bound.admit(*abs).empty()) return;
    std::set<std::string> visited{resolved(*abs)};
    walkCommands(*abs, bound, visited, byName, errors);
  };
  for (const std::string& dir : dirs) walk(dir, Bound{});
  if (!project.Dirs.empty()) {
    Bound bound{true, instruction::ProjectTree(project.Root), project.Trusted};
    for (const std::string& dir : project.Dirs) walk(dir, bound);
  }
  Loaded out;
  for (auto& [name, cmd] : byName) out.Commands.push_back(std::move(cmd));
  if (!errors.empty()) {
    std::string joined;
    for (const std::string& e : errors) {
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    out.Err = base::NewError("command load: " + joined);
  }
  return out;
}

}  // namespace tarnwick::command
