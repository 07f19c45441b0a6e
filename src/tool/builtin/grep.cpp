// grep: lines matching a regular expression, in one file or under a directory, at most
// 200 of them, within a time limit. Two engines: ripgrep when the tool holds its path
// (bounded in time and in the size of its compiled pattern, and never left waiting on a
// special ignore file), else a built-in one that walks with the ignore-aware walker, judges
// files on several threads, reads files in their own encoding and passes over binary and
// special files.
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "base/threads.h"
#include "fileutil/credentials.h"
#include "fileutil/replace.h"
#include "proc/proc.h"
#include "tool/args.h"
#include "tool/builtin/file_text.h"
#include "tool/builtin/ignore_guard.h"
#include "tool/builtin/paths.h"
#include "tool/builtin/search.h"
#include "tool/builtin/text_stream.h"
#include "tool/builtin/walk.h"
#include "tool/builtin/walk_ignore.h"

namespace tarnwick::tool::builtin {
namespace {

constexpr size_t kMaxMatches = 200;
constexpr size_t kScanHeadSize = 8192;
constexpr size_t kMaxStderr = 64 * 1024;
// Lines between two looks at the call's context while one file is scanned.
constexpr size_t kLinesPerCheck = 4096;
// ripgrep's bounds on a compiled pattern: past them a pattern such as a{1000}{1000} is
// refused at once instead of being built for many seconds and gigabytes.
constexpr std::string_view kRegexSizeLimit = "10M";
constexpr std::string_view kDfaSizeLimit = "10M";
// ripgrep's own bound on the thread count it picks.
constexpr size_t kMaxRipgrepThreads = 12;

constexpr std::string_view kGrepSchema = R"json({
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

// Files up to this size are read whole to look for a plain pattern before any line is
// split; larger ones are scanned line by line.
constexpr size_t kMaxPrefilterFile = 4 << 20;
// The most threads that judge files for one built-in search.
constexpr unsigned kMaxSearchThreads = 8;

// The pattern's text when it is a plain string (no operator of the expression syntax),
// else empty: then a file without that text cannot match and is passed over unread by line.
std::string plainLiteral(const std::string& pattern) {
  if (pattern.find_first_of("\\.+*?()|[]{}^$") != std::string::npos) return "";
  return pattern;
}

// The text of an open file to scan, or nothing when it is binary, cannot be read, or
// cannot hold literal (when given).
std::unique_ptr<TextStream> openText(fileutil::RegularFile& f, std::string_view literal) {
  std::string head(kScanHeadSize, '\0');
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
  if (!literal.empty() && static_cast<size_t>(f.info().st_size) <= kMaxPrefilterFile) {
    // The bytes are the text here, so a plain pattern's absence settles the file.
    if (head.size() == kScanHeadSize && !readRest(f, head)) return nullptr;
    if (head.find(literal) == std::string::npos) return nullptr;
    return std::make_unique<TextStream>(std::move(head), nullptr);
  }
  return std::make_unique<TextStream>(std::move(head), &f);
}

// One search's pattern: the compiled expression and, for a plain pattern, its text; and
// the program's key files, which a search never reads.
struct Pattern {
  const RE2& re;
  std::string literal;
  const fileutil::CredentialFiles& secrets;
};

// Scans the lines of one file in order and calls onMatch(number, line) for each matching
// line; true when onMatch asked to stop (or ctx ended). Anything that is not a regular
// file (a FIFO, a device, a socket) is passed over without blocking.
template <class F>
bool scanFile(const base::Context& ctx, const std::string& path, const Pattern& pat, F onMatch) {
  auto f = fileutil::OpenRegularFile(path);
  if (!f || pat.secrets.Holds(f->info())) return false;
  auto text = openText(*f, pat.literal);
  if (!text) return false;
  LineReader lines(*text);
  std::string line;
  for (size_t num = 1;; ++num) {
    if (num % kLinesPerCheck == 0 && ctx.Err()) return true;
    auto got = lines.next(line);
    if (!got || !*got) return false;
    if (line.find('\0') != std::string::npos) return false;
    if (RE2::PartialMatch(line, pat.re) && onMatch(num, line)) return true;
  }
}

// Searches one file into m; true when the match limit was reached.
bool searchFile(const base::Context& ctx, const std::string& path, const Pattern& pat,
                Matches& m) {
  return scanFile(ctx, path, pat, [&](size_t num, const std::string& line) {
    return m.add(fmt::format("{}:{}:{}", path, num, line));
  });
}

// The files of a walk, judged by several threads while the walk goes on: each thread only
// tells whether a file has a matching line, and the caller then collects the lines of
// those files in walk order, so the result is the one a single thread gives and memory
// holds no more lines than the result.
class ParallelJudge {
 public:
  ParallelJudge(const base::Context& ctx, const Pattern& pat) : pat_(pat) {
    std::tie(ctx_, cancel_) = base::WithCancel(ctx);
    unsigned n = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxSearchThreads);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ParallelJudge() { stop(); }

  /// Adds the next file in walk order.
  void add(std::string path) {
    std::lock_guard lock(mu_);
    paths_.push_back(std::move(path));
    verdicts_.push_back(kPending);
    cv_.notify_one();
  }
  /// Called once the walk is over.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  /// The next file in walk order and whether it may match; waits for its verdict when
  /// wait is set. Empty when none is ready (or none is left).
  std::optional<std::pair<std::string, bool>> next(bool wait) {
    std::unique_lock lock(mu_);
    auto ready = [&] {
      return stopped_ || (taken_ < verdicts_.size() && verdicts_[taken_] != kPending) ||
             (closed_ && taken_ == verdicts_.size());
    };
    if (wait) done_.wait(lock, ready);
    if (stopped_ || taken_ == verdicts_.size() || verdicts_[taken_] == kPending) return {};
    std::pair<std::string, bool> out{std::move(paths_[taken_]), verdicts_[taken_] == kMatch};
    ++taken_;
    return out;
  }
  /// Ends the threads; files not judged yet are left.
  void stop() {
    cancel_();
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_all();
      done_.notify_all();
    }
    threads_.clear();
  }

 private:
  enum Verdict : char { kPending, kMatch, kNoMatch };
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || next_ < paths_.size() || closed_; });
      if (stopped_ || next_ == paths_.size()) return;
      size_t i = next_++;
      std::string path = paths_[i];
      lock.unlock();
      bool found = !ctx_.Err() && scanFile(ctx_, path, pat_, [](size_t, const std::string&) {
        return true;
      }) && !ctx_.Err();
      lock.lock();
      verdicts_[i] = found ? kMatch : kNoMatch;
      done_.notify_all();
    }
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  const Pattern& pat_;
  std::mutex mu_;
  std::condition_variable cv_;    // work to take
  std::condition_variable done_;  // a verdict came
  std::deque<std::string> paths_;
  std::deque<Verdict> verdicts_;
  size_t next_ = 0;   // the first file no thread took
  size_t taken_ = 0;  // the first file the caller did not take
  bool closed_ = false;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

void searchTree(const base::Context& ctx, const std::string& root, const Pattern& pat,
                Matches& m) {
  WalkIgnorer ig(root);
  ParallelJudge judge(ctx, pat);
  bool full = false;
  // Takes the files judged so far, in order, and collects the lines of those that match.
  auto drain = [&](bool wait) {
    while (!full) {
      auto f = judge.next(wait);
      if (!f) return;
      if (f->second && searchFile(ctx, f->first, pat, m)) full = true;
    }
  };
  walkDir(root,
          [&](const std::string& path, std::string_view name, bool isDir, const base::Error* err) {
            if (ctx.Err() || full) return WalkAction::kStop;
            if (err) return WalkAction::kSkipDir;
            if (isDir) {
              if (ig.skip(path, name, true)) return WalkAction::kSkipDir;
              ig.enter(path);
              return WalkAction::kContinue;
            }
            if (ig.skip(path, name, false)) return WalkAction::kContinue;
            judge.add(path);
            drain(false);
            return full ? WalkAction::kStop : WalkAction::kContinue;
          });
  judge.close();
  if (!ctx.Err()) drain(true);
  judge.stop();
}

// The error of a search that passed its time limit.
base::Error limitPassed(std::string_view engine, std::chrono::nanoseconds limit) {
  return base::NewError(fmt::format("{}: the search did not end within {}; search a smaller "
                                    "path or use a simpler pattern",
                                    engine, base::GoDuration(limit)));
}

std::expected<std::string, base::Error> searchBuiltin(const base::Context& ctx,
                                                      const std::string& pattern,
                                                      const std::string& path, bool isDir,
                                                      std::chrono::nanoseconds limit,
                                                      const fileutil::CredentialFiles& secrets) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return base::Fail(base::NewError("invalid pattern: " + re.error()));
  Pattern pat{re, plainLiteral(pattern), secrets};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  Matches m;
  if (isDir) {
    searchTree(limited, path, pat, m);
  } else {
    searchFile(limited, path, pat, m);
  }
  // The limit's timer may not have fired yet on a busy machine: the clock decides too.
  bool late = (limited.Err() || std::chrono::steady_clock::now() >= deadline) && !ctx.Err();
  cancel();
  if (late) return base::Fail(limitPassed("grep", limit));
  if (m.lines.empty()) return std::string("(no matches)");
  return m.text();
}

// Splits ripgrep's output into lines as it arrives; stops keeping lines after the limit or
// after a line longer than kMaxLine. Each line comes as path, NUL, "<line>:<text>" (so a
// path is told apart exactly); lines of the program's key files are dropped, the others
// kept as "<path>:<line>:<text>".
class RgLines {
 public:
  RgLines(Matches& m, const fileutil::CredentialFiles& secrets) : m_(m), secrets_(secrets) {}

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
    size_t nul = line.find('\0');
    if (nul == std::string_view::npos) return m_.add(line);
    std::string_view path = line.substr(0, nul);
    if (path != lastPath_) {
      lastPath_ = path;
      lastSecret_ = secrets_.HoldsPath(lastPath_);
    }
    if (lastSecret_) return false;
    return m_.add(fmt::format("{}:{}", path, line.substr(nul + 1)));
  }

  Matches& m_;
  const fileutil::CredentialFiles& secrets_;
  std::string lastPath_;
  bool lastSecret_ = false;
  std::string pending_;
  bool stopped_ = false;
};

// Watches the tree ripgrep walks for an ignore file it would block on, while ripgrep runs:
// the watch costs the search no time, and a find stops ripgrep through stopRun.
class IgnoreWatch {
 public:
  IgnoreWatch(const std::string& root, base::CancelFunc stopRun)
      : thread_([this, root, stopRun = std::move(stopRun)](std::stop_token st) {
          std::string p = specialIgnoreFileBelow(root, [&] { return st.stop_requested(); });
          if (p.empty()) return;
          found_ = std::move(p);
          stopRun();
        }) {}
  /// Ends the watch; the special file it found, or empty.
  std::string finish() {
    thread_.request_stop();
    thread_.join();
    return found_;
  }

 private:
  std::string found_;  // written by the watch thread before it ends
  std::jthread thread_;
};

base::Error blockingIgnoreFile(const std::string& file) {
  return base::NewError(fmt::format(
      "ripgrep: the ignore file {} is not a regular file; ripgrep would wait on it for good",
      file));
}

// The thread count ripgrep is told: the processors this process may run on, as ripgrep
// would pick, but never one. With one thread ripgrep walks with another walker, which also
// reads the ignore files of every folder it then skips (hidden and ignored folders, .git
// itself, the exclude file of a repository rooted at such a folder): a FIFO there would
// block the search on a one-core machine only. With more, it reads only the ignore files
// of the folders it searches, the ones specialIgnoreFileBelow looks at, on any machine.
size_t ripgrepThreads() {
  return std::clamp<size_t>(base::UsableProcessors(), 2, kMaxRipgrepThreads);
}

std::expected<std::string, base::Error> runRipgrep(const base::Context& ctx, const std::string& rg,
                                                   const std::string& pattern,
                                                   const std::string& path, bool isDir,
                                                   std::chrono::nanoseconds limit,
                                                   const fileutil::CredentialFiles& secrets) {
  if (isDir) {
    if (std::string p = specialIgnoreFileAbove(path); !p.empty()) {
      return base::Fail(blockingIgnoreFile(p));
    }
  }
  proc::Cmd c;
  c.Path = rg;
  c.Args = {"--no-heading",
            "--line-number",
            "--with-filename",
            "--null",
            "--color",
            "never",
            "--regex-size-limit",
            std::string(kRegexSizeLimit),
            "--dfa-size-limit",
            std::string(kDfaSizeLimit),
            "--threads",
            std::to_string(ripgrepThreads()),
            // A sort (from the user's ripgrep configuration) would bring the one-thread
            // walker back.
            "--sort",
            "none",
            "--regexp",
            pattern,
            "--",
            path};
  proc::HideWindow(c);
  auto job = proc::StartTracked(c);
  if (!job) return base::Fail(base::Wrap("ripgrep", job.error()));
  auto [limited, cancelLimit] = base::WithTimeout(ctx, limit);
  auto [runCtx, stopRun] = base::WithCancel(limited);
  std::optional<IgnoreWatch> watch;
  if (isDir) watch.emplace(path, stopRun);
  Matches m;
  RgLines lines(m, secrets);
  std::string errText;
  auto copied = c.Process->CopyOutput(runCtx, [&](proc::Stream s, std::string_view data) {
    if (s == proc::Stream::kStderr) {
      errText.append(data.substr(0, kMaxStderr - std::min(kMaxStderr, errText.size())));
    } else if (lines.feed(data)) {
      proc::KillTracked(c, *job);
    }
  });
  // Whatever ripgrep left running ends with it: the whole group goes, done or not.
  proc::KillTracked(c, *job);
  (void)c.Process->Wait(base::Context::Background());
  std::string blocking = watch ? watch->finish() : "";
  bool late = limited.Err() && !ctx.Err();
  stopRun();
  cancelLimit();
  if (copied) {
    lines.finish();
  } else if (!blocking.empty()) {
    return base::Fail(blockingIgnoreFile(blocking));
  } else if (late) {
    return base::Fail(limitPassed("ripgrep", limit));
  }
  if (!m.lines.empty()) return m.text();
  std::string_view msg = base::TrimSpace(errText);
  if (msg.empty()) return std::string("(no matches)");
  return base::Fail(base::NewError("ripgrep: " + base::SanitizeUTF8(msg)));
}

class Grep final : public Tool {
 public:
  Grep(std::string workDir, std::string rg, std::chrono::nanoseconds limit)
      : workDir_(std::move(workDir)), rg_(std::move(rg)), limit_(limit) {}
  std::string Name() const override { return "grep"; }
  GrepBinding binding() const { return {workDir_, rg_}; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kGrepSchema); }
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
    // Only a regular file or a directory is searched: a FIFO or a device named here would
    // block or never end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A missing path: ripgrep words its own error.
      if (!rg_.empty()) return runRipgrep(ctx, rg_, pattern, path, false, limit_, {});
      return base::Fail(base::Wrap("grep " + path, fileutil::PathError("stat", path, errno)));
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return base::Fail(
          base::NewError("grep " + path + ": not a regular file or directory; not searched"));
    }
    bool isDir = S_ISDIR(st.st_mode);
    const auto secrets = fileutil::CredentialFiles::Now();
    if (secrets.Holds(st)) return base::Fail(fileutil::CredentialsRefusal());
    if (!rg_.empty()) return runRipgrep(ctx, rg_, pattern, path, isDir, limit_, secrets);
    return searchBuiltin(ctx, pattern, path, isDir, limit_, secrets);
  }

  const std::string workDir_;
  const std::string rg_;
  const std::chrono::nanoseconds limit_;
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

std::shared_ptr<Tool> NewGrep(std::string workDir, std::string rgPath,
                              std::chrono::nanoseconds limit) {
  return std::make_shared<Grep>(std::move(workDir), std::move(rgPath), limit);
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
