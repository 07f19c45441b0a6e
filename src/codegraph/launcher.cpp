/*
 * Finds the code-graph launcher and prepares a workspace for it. CacheDir builds the versioned
 * install folder from environment variables and the home directory. cached and Resolve probe
 * candidate folders through firstLauncherIn, which tries bin/codegraph before codegraph.
 * EnsureInit runs the launcher's init command for a root that has no index folder yet, keeps at
 * most kMaxInitOutput bytes of combined output for its error text, and kills the process tree when
 * the limit passes or the caller's context ends.
 */
#include "codegraph/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "base/env.h"
#include "base/text.h"
#include "config/paths.h"
#include "fileutil/path.h"
#include "proc/proc.h"

namespace tarnwick::codegraph {

namespace {

// Launcher names inside a folder, in order of preference.
constexpr std::array<std::string_view, 2> kLauncherNames = {"bin/codegraph", "codegraph"};

// The most output of an index run kept for its error text.
constexpr size_t kMaxInitOutput = 64 << 10;

// Anything stat can reach, following links, counts unless it is a folder; execute permission is
// not checked.
bool usable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string firstLauncherIn(const std::string& dir) {
  if (dir.empty()) return {};
  for (std::string_view name : kLauncherNames) {
    std::string p = dir + "/" + std::string(name);
    if (usable(p)) return p;
  }
  return {};
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Finds the running executable through /proc/self/exe, resolves it, and looks in a "codegraph"
// folder next to it; returns empty when the link cannot be read.
std::string besideProgram() {
  std::string exe;
  std::array<char, PATH_MAX> buf{};
  // readlink does not terminate the text, so one byte is kept free and only the returned length n
  // is used.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  exe.assign(buf.data(), static_cast<size_t>(n));
  if (char* real = ::realpath(exe.c_str(), nullptr)) {
    exe = real;
    ::free(real);
  }
  return firstLauncherIn(fileutil::DirName(exe) + "/codegraph");
}

}  // namespace

// XDG_CACHE_HOME counts only when absolute; otherwise HOME/.cache is used, and with no home
// either, MemoryUserDir becomes the base directly, without the "tarnwick" folder. For example,
// XDG_CACHE_HOME=/c gives /c/tarnwick/codegraph/v1.0.0.
std::string CacheDir() {
  // TARNWICK_CACHE_DIR is taken as given, with no absolute-path check.
  std::string base = base::env::ProcessGet("TARNWICK_CACHE_DIR");
  if (base.empty()) {
    std::string cache = base::env::ProcessGet("XDG_CACHE_HOME");
    if (!fileutil::IsAbsPath(cache)) {
      std::string home = config::HomeDir();
      cache = home.empty() ? "" : home + "/.cache";
    }
    base = cache.empty() ? config::MemoryUserDir() : fileutil::JoinPath(cache, "tarnwick");
  }
  if (base.empty()) return {};
  return fileutil::JoinPath(fileutil::JoinPath(base, "codegraph"), kVersion);
}

std::string cached() { return firstLauncherIn(CacheDir()); }

// Walks path once: "${NAME}" and "$NAME" (letters, digits, underscore) become the variable's
// value, or nothing when it is unset. A "$" not followed by a name character, a trailing "$", and
// everything from an unclosed "${" on are copied unchanged. For example, "$HOME/x" with HOME=/h
// gives "/h/x".
std::string expand(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size();) {
    if (path[i] != '$' || i + 1 >= path.size()) {
      out += path[i++];
      continue;
    }
    if (path[i + 1] == '{') {
      size_t close = path.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += path.substr(i);
        break;
      }
      out += base::env::Get(path.substr(i + 2, close - i - 2));
      i = close + 1;
      continue;
    }
    size_t j = i + 1;
    while (j < path.size() && isNameChar(path[j])) ++j;
    if (j == i + 1) {
      out += path[i++];
      continue;
    }
    out += base::env::Get(path.substr(i + 1, j - i - 1));
    i = j;
  }
  // Done after substitution, so a variable whose value begins with "~/" gets expanded too.
  if (out.starts_with("~/")) {
    std::string home = config::HomeDir();
    if (!home.empty()) out = fileutil::JoinPath(home, out.substr(2));
  }
  return out;
}

// The configured path wins only when it expands to something usable; otherwise the search moves on
// without error to the install folder, then PATH, then the program's own folder.
std::string Resolve(std::string_view configured) {
  if (!configured.empty()) {
    std::string p = expand(configured);
    if (usable(p)) return p;
  }
  if (std::string c = cached(); !c.empty()) return c;
  if (auto onPath = proc::LookPath("codegraph")) return *onPath;
  return besideProgram();
}

bool Initialized(std::string_view root) {
  if (root.empty()) return false;
  struct stat st {};
  std::string marker = std::string(root) + "/.codegraph";
  return ::stat(marker.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Status EnsureInit(const base::Context& ctx, const std::string& launcher,
                        const std::string& root, std::chrono::milliseconds limit) {
  if (root.empty() || Initialized(root)) return {};
  auto fail = [](const base::Error& err, std::string_view output) {
    return base::Fail(base::WithCause(
        "codegraph init: " + err.message() + ": " + std::string(base::TrimSpace(output)), err));
  };
  proc::Cmd cmd;
  cmd.Path = launcher;
  cmd.Args = {"init", root};
  cmd.Dir = root;
  cmd.StderrToStdout = true;
  proc::HideWindow(cmd);
  auto job = proc::StartTracked(cmd);
  if (!job) return fail(job.error(), "");
  // The limit starts once the process has started, so start-up time does not count against it.
  auto [runCtx, cancel] = base::WithTimeout(ctx, limit);
  std::string output;
  auto collect = [&output](proc::Stream, std::string_view data) {
    if (output.size() < kMaxInitOutput) {
      output.append(data.substr(0, kMaxInitOutput - output.size()));
    }
  };
  // Output is copied until the stream ends, and only then is the exit awaited, both under runCtx;
  // a copy error skips the wait and takes the same kill path as a timeout.
  base::Status copied = cmd.Process->CopyOutput(runCtx, collect);
  std::expected<proc::ExitStatus, base::Error> status =
      copied ? cmd.Process->Wait(runCtx) : std::unexpected(copied.error());
  // runCtx's error is read before cancel(), which would otherwise set one of its own; a deadline
  // or a cancelled caller is then preferred in the message.
  base::Error runErr = runCtx.Err();
  cancel();
  if (!status) {
    // Limit passed or caller gone: end the whole tree, then give it a little longer to
    // finish and close its output.
    proc::KillTracked(cmd, *job);
    // The grace context is detached from ctx so cleanup still runs after the caller has gone.
    auto [grace, stop] = base::WithTimeout(base::Context(), std::chrono::seconds(3));
    (void)cmd.Process->CopyOutput(grace, collect);
    (void)cmd.Process->Wait(grace);
    stop();
    return fail(runErr ? runErr : status.error(), output);
  }
  if (!status->Success()) return fail(base::NewError(status->String()), output);
  return {};
}

bool IndexableRoot(std::string_view path) {
  std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return false;
  auto abs = fileutil::AbsPath(trimmed);
  if (!abs) return false;
  // A path equal to its own parent, such as "/", is a volume root.
  return fileutil::DirName(*abs) != *abs;
}

const std::set<std::string>& ReadOnlyToolNames() {
  static const std::set<std::string> names = {
      "codegraph_callees", "codegraph_callers", "codegraph_context", "codegraph_explore",
      "codegraph_files",   "codegraph_impact",  "codegraph_node",    "codegraph_search",
      "codegraph_status",  "codegraph_trace"};
  return names;
}

}  // namespace tarnwick::codegraph
