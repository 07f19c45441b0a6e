// grep: lines matching a regular expression, in one file or under a directory, at most
// 200 of them. Two engines: ripgrep when the tool holds its path, else a built-in one that
// walks with the ignore-aware walker, reads files in their own encoding and passes over
// binary and special files.
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "fileutil/replace.h"
#include "proc/proc.h"
#include "tool/args.h"
#include "tool/builtin/file_text.h"
#include "tool/builtin/paths.h"
#include "tool/builtin/search.h"
#include "tool/builtin/text_stream.h"
#include "tool/builtin/walk.h"
#include "tool/builtin/walk_ignore.h"

namespace tarnwick::tool::builtin {
namespace {

constexpr size_t kMaxMatches = 200;
constexpr size_t kHeadSize = 8192;
constexpr size_t kMaxStderr = 64 * 1024;

constexpr std::string_view kSchema = R"json({
  "type": "object",
  "properties": {
    "pattern": {"type": "string", "description": "Regular expression (RE2 syntax)"},
    "path": {"type": "string", "description": "File or directory to search (default \".\")"}
  },
  "required": ["pattern"]
})json";

// Matches collected by either engine; full once kMaxMatches lines are in.
struct Matches {
  std::vector<std::string> lines;
  bool truncated = false;

  // Adds one line (invalid UTF-8 replaced, so the result is always valid text); true when
  // the limit is reached with it.
  bool add(std::string_view line) {
    lines.push_back(base::SanitizeUTF8(line));
    if (lines.size() >= kMaxMatches) truncated = true;
    return truncated;
  }

  std::string text() const {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines[i];
    }
    if (truncated) out += fmt::format("\n... (truncated at {} matches)", kMaxMatches);
    return out;
  }
};

// The text of an open file to scan, or nothing when it is binary or cannot be read.
std::unique_ptr<TextStream> openText(fileutil::RegularFile& f) {
  std::string head(kHeadSize, '\0');
  auto n = f.ReadFull(head.data(), head.size());
  head.resize(n ? *n : 0);
  bool marked = encoding::DetectQuick(head) != encoding::Kind::UTF8;
  if (!marked && head.find('\0') != std::string::npos) return nullptr;
  encoding::Kind kind = encoding::Detect(head);
  if (kind == encoding::Kind::UTF16LE || kind == encoding::Kind::UTF16BE) {
    if (!readRest(f, head)) return nullptr;
    return std::make_unique<TextStream>(encoding::Decode(head, kind), nullptr);
  }
  if (kind == encoding::Kind::GB18030) {
    return std::make_unique<TextStream>(std::move(head), &f, encoding::Decoder(kind));
  }
  return std::make_unique<TextStream>(std::move(head), &f);
}

// Searches one file; true when the match limit was reached. Anything that is not a
// regular file (a FIFO, a device, a socket) is passed over without blocking.
bool searchFile(const std::string& path, const RE2& re, Matches& m) {
  auto f = fileutil::OpenRegularFile(path);
  if (!f) return false;
  auto text = openText(*f);
  if (!text) return false;
  LineReader lines(*text);
  std::string line;
  for (size_t num = 1;; ++num) {
    auto got = lines.next(line);
    if (!got || !*got) return false;
    if (line.find('\0') != std::string::npos) return false;
    if (RE2::PartialMatch(line, re) && m.add(fmt::format("{}:{}:{}", path, num, line))) {
      return true;
    }
  }
}

void searchTree(const base::Context& ctx, const std::string& root, const RE2& re, Matches& m) {
  WalkIgnorer ig(root);
  walkDir(root,
          [&](const std::string& path, std::string_view name, bool isDir, const base::Error* err) {
            if (ctx.Err()) return WalkAction::kStop;
            if (err) return WalkAction::kSkipDir;
            if (isDir) {
              if (ig.skip(path, name, true)) return WalkAction::kSkipDir;
              ig.enter(path);
              return WalkAction::kContinue;
            }
            if (ig.skip(path, name, false)) return WalkAction::kContinue;
            return searchFile(path, re, m) ? WalkAction::kStop : WalkAction::kContinue;
          });
}

std::expected<std::string, base::Error> searchBuiltin(const base::Context& ctx,
                                                      const std::string& pattern,
                                                      const std::string& path) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return base::Fail(base::NewError("invalid pattern: " + re.error()));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Wrap("grep " + path, fileutil::PathError("stat", path, errno)));
  }
  Matches m;
  if (S_ISDIR(st.st_mode)) {
    searchTree(ctx, path, re, m);
  } else {
    searchFile(path, re, m);
  }
  if (m.lines.empty()) return std::string("(no matches)");
  return m.text();
}

// Splits ripgrep's output into lines as it arrives; stops keeping lines after the limit or
// after a line longer than kMaxLine.
class RgLines {
 public:
  explicit RgLines(Matches& m) : m_(m) {}

  // Takes a piece of output; true when the child should be killed (limit reached).
  bool feed(std::string_view data) {
    if (stopped_) return false;
    pending_ += data;
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (keep(std::string_view(pending_).substr(start, nl - start))) {
        stopped_ = true;
        return true;
      }
    }
    pending_.erase(0, start);
    if (pending_.size() >= kMaxLine) stopped_ = true;
    return false;
  }

  void finish() {
    if (!stopped_ && !pending_.empty()) keep(pending_);
  }

 private:
  bool keep(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return m_.add(line);
  }

  Matches& m_;
  std::string pending_;
  bool stopped_ = false;
};

std::expected<std::string, base::Error> runRipgrep(const base::Context& ctx, const std::string& rg,
                                                   const std::string& pattern,
                                                   const std::string& path) {
  proc::Cmd c;
  c.Path = rg;
  c.Args = {"--no-heading",
            "--line-number",
            "--with-filename",
            "--color",
            "never",
            "--regexp",
            pattern,
            "--",
            path};
  proc::HideWindow(c);
  auto job = proc::StartTracked(c);
  if (!job) return base::Fail(base::Wrap("ripgrep", job.error()));
  Matches m;
  RgLines lines(m);
  std::string errText;
  auto copied = c.Process->CopyOutput(ctx, [&](proc::Stream s, std::string_view data) {
    if (s == proc::Stream::kStderr) {
      errText.append(data.substr(0, kMaxStderr - std::min(kMaxStderr, errText.size())));
    } else if (lines.feed(data)) {
      proc::KillTracked(c, *job);
    }
  });
  if (copied) {
    lines.finish();
  } else {
    proc::KillTracked(c, *job);  // the call's context ended
  }
  (void)c.Process->Wait(base::Context::Background());
  if (!m.lines.empty()) return m.text();
  std::string_view msg = base::TrimSpace(errText);
  if (msg.empty()) return std::string("(no matches)");
  return base::Fail(base::NewError("ripgrep: " + base::SanitizeUTF8(msg)));
}

class Grep final : public Tool {
 public:
  Grep(std::string workDir, std::string rg) : workDir_(std::move(workDir)), rg_(std::move(rg)) {}
  std::string Name() const override { return "grep"; }
  GrepBinding binding() const { return {workDir_, rg_}; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }
  std::string Description() const override {
    if (!rg_.empty()) {
      return "Search for a regular expression in a file, or recursively under a directory — "
             "ripgrep-backed, so it honors .gitignore. Returns matching lines as "
             "path:line:text, capped at 200 matches.";
    }
    return "Search for a regular expression in a file, or recursively under a directory "
           "(skips hidden files and files matched by .gitignore). Returns matching lines as "
           "path:line:text, capped at 200 matches.";
  }

  Result Execute(const base::Context& ctx, std::string_view args) override {
    return ResultOf(run(ctx, args));
  }

 private:
  std::expected<std::string, base::Error> run(const base::Context& ctx,
                                              std::string_view args) const {
    ArgReader r(args);
    std::string pattern, path;
    r.String("pattern", pattern);
    r.Path("path", path);
    if (r.Err()) return base::Fail(invalidArgs(r.Err()));
    if (pattern.empty()) return base::Fail(base::NewError("pattern is required"));
    path = resolveIn(workDir_, path.empty() ? "." : path);
    if (!rg_.empty()) return runRipgrep(ctx, rg_, pattern, path);
    return searchBuiltin(ctx, pattern, path);
  }

  const std::string workDir_;
  const std::string rg_;
};

std::string lookupRipgrep(std::string_view rgPath) {
  if (rgPath.empty()) {
    auto found = proc::LookPath("rg");
    return found ? *found : "";
  }
  std::string p(rgPath);
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? p : "";
}

}  // namespace

std::shared_ptr<Tool> NewGrep(std::string workDir, std::string rgPath) {
  return std::make_shared<Grep>(std::move(workDir), std::move(rgPath));
}

std::optional<GrepBinding> grepBindingOf(const Tool& t) {
  const auto* g = dynamic_cast<const Grep*>(&t);
  if (!g) return std::nullopt;
  return g->binding();
}

std::string ResolveSearch(std::string_view engine, std::string_view rgPath, std::ostream* warn) {
  std::string e = base::ToLower(base::TrimSpace(engine));
  if (e == "native") return "";
  std::string found = lookupRipgrep(rgPath);
  if (e == "rg" && found.empty() && warn) {
    *warn << "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the "
             "native search engine\n";
  }
  return found;
}

}  // namespace tarnwick::tool::builtin
