/*
 * Handles the interactive key prompts. LineReader buffers raw reads from a descriptor and hands
 * out lines; ask and askSecret write a prompt and read one answer through it; configureKeys turns
 * provider entries into "NAME=value" lines. providersWithMissingKeys finds the providers of
 * configured model references whose key variable is empty. promptMissingKeys chains it with the
 * key step and appendEnv, which writes through config::writeEnvFile. Prompts should share
 * stdinReader, because a LineReader keeps the bytes it read past the current line in its own
 * buffer.
 */
#include "cli/keys.h"

#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "base/env.h"
#include "base/text.h"
#include "cli/dispatch.h"
#include "cli/menu.h"
#include "cli/render/style.h"
#include "config/migrate.h"
#include "config/paths.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "platform/terminal.h"

namespace tarnwick::cli {

namespace {

constexpr size_t kMaxLine = size_t{64} << 10;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool isSet(std::string_view name) { return !base::env::Get(name).empty(); }

}  // namespace

// Complete lines come from buf_ first, and more is read only when no line feed is buffered. At end
// of input a last line without a line feed is still returned once, but a buffer over 64 KiB with
// no line feed is dropped and input counts as ended.
std::optional<std::string> LineReader::next() {
  for (;;) {
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    if (buf_.size() > kMaxLine) done_ = true;  // an over-long line ends the input
    if (done_) {
      if (buf_.empty() || buf_.size() > kMaxLine) {
        buf_.clear();
        return std::nullopt;
      }
      return std::exchange(buf_, {});
    }
    char chunk[4096];
    auto n = platform::ReadSome(fd_, chunk, sizeof chunk);
    // A read error and a zero-byte read both end input; continue goes back to hand out what is
    // already buffered.
    if (!n || *n == 0) {
      done_ = true;
      continue;
    }
    buf_.append(chunk, *n);
  }
}

LineReader& stdinReader() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

// The streams are flushed first because the text goes to the raw descriptor and would otherwise
// overtake output still buffered there. Write failures are ignored.
void writeOut(int fd, std::string_view text) {
  if (fd == STDOUT_FILENO) std::cout.flush();
  if (fd == STDERR_FILENO) std::cerr.flush();
  (void)platform::WriteAll(fd, text);
}

// ask(in, out, "Name", "x") writes "Name [x]: "; an answer of only spaces returns "x", like an
// empty line or end of input.
std::string ask(LineReader& in, int out, std::string_view prompt, std::string_view def) {
  std::string p(prompt);
  p += def.empty() ? ": " : " [" + std::string(def) + "]: ";
  writeOut(out, p);
  auto line = in.next();
  if (!line) return std::string(def);
  std::string t = trimmed(*line);
  return t.empty() ? std::string(def) : t;
}

// When tcgetattr fails, the line is read with echo on. The extra line feed takes the place of the
// one the user typed, which was not echoed.
std::string askSecret(LineReader& in, int out, std::string_view prompt) {
  if (!platform::IsTerminal(in.fd())) return ask(in, out, prompt);
  TerminalModeGuard guard(in.fd());
  struct termios quiet {};
  const bool quieted = ::tcgetattr(in.fd(), &quiet) == 0;
  if (quieted) {
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(in.fd(), TCSANOW, &quiet);
  }
  std::string answer = ask(in, out, prompt);
  guard.Restore();
  writeOut(out, "\n");
  return answer;
}

// asked removes duplicate variable names across entries, so providers sharing a variable are asked
// once. For a variable that is already set, any answer but "y"/"Y" keeps it, including the "y/N"
// default returned on empty input; an empty secret after "y" keeps it too. A kept value is still
// emitted so that it reaches the key file.
std::vector<std::string> configureKeys(const std::vector<config::ProviderEntry>& entries,
                                       LineReader& in, int out, std::string_view keyFile) {
  const i18n::Messages& m = i18n::Active();
  writeOut(out, "\n" + std::string(m.EnterAPIKeysHeader) + "\n");
  std::vector<std::string> lines;
  std::set<std::string> asked;
  for (const config::ProviderEntry& e : entries) {
    const std::string& name = e.APIKeyEnv;
    if (name.empty() || !asked.insert(name).second) continue;
    if (std::string current = base::env::Get(name); !current.empty()) {
      std::string again = ask(in, out, "  " + i18n::Format(m.APIKeyResetPromptFmt, name), "y/N");
      if (again == "y" || again == "Y") {
        if (std::string v = askSecret(in, out, "  " + name); !v.empty()) {
          lines.push_back(name + "=" + v);
          continue;
        }
      }
      writeOut(out, "  " + green("✓") + " " +
                        i18n::Format(m.APIKeyAlreadySetFmt, name, displayPath(keyFile)) + "\n");
      lines.push_back(name + "=" + current);
      continue;
    }
    if (std::string v = askSecret(in, out, "  " + name); !v.empty()) {
      lines.push_back(name + "=" + v);
    }
  }
  return lines;
}

// The classifier counts only when AutoPlan, trimmed and lowercased, is not "off". Subagent models
// are taken in sorted key order, so the result does not depend on the container's iteration order.
// Unresolved references, entries without a variable and variables already set are skipped.
std::vector<config::ProviderEntry> providersWithMissingKeys(const config::Config* cfg) {
  std::vector<config::ProviderEntry> out;
  if (!cfg) return out;
  std::vector<std::string> refs = {cfg->DefaultModel, cfg->Agent.PlannerModel,
                                   cfg->Agent.SubagentModel};
  if (base::ToLower(base::TrimSpace(cfg->Agent.AutoPlan)) != "off") {
    refs.push_back(cfg->Agent.AutoPlanClassifier);
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : cfg->Agent.SubagentModels) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const std::string& k : keys) refs.push_back(cfg->Agent.SubagentModels.at(k));
  std::set<std::string> seen;
  for (const std::string& ref : refs) {
    if (base::TrimSpace(ref).empty()) continue;
    auto e = cfg->ResolveModel(ref);
    if (!e || e->APIKeyEnv.empty() || isSet(e->APIKeyEnv)) continue;
    if (!seen.insert(e->APIKeyEnv).second) continue;
    out.push_back(*e);
  }
  return out;
}

// Returns 0 also when nothing is missing or every answer was empty; only a failed write gives 1.
int promptMissingKeys(const config::Config& cfg) {
  auto missing = providersWithMissingKeys(&cfg);
  if (missing.empty()) return 0;
  const i18n::Messages& m = i18n::Active();
  writeOut(STDOUT_FILENO, "\n" + dim("  " + std::string(m.MissingKeyIntro)) + "\n");
  // The target is chosen before prompting, so the fallback warning comes before the questions and
  // the "already set" lines can show this path.
  const std::string target = envTargetWithWarning();
  auto lines = configureKeys(missing, stdinReader(), STDOUT_FILENO, target);
  if (lines.empty()) return 0;
  if (auto st = appendEnv(target, lines); !st) {
    writeOut(STDERR_FILENO, std::string(m.WriteEnvErr) + " " + st.error().message() + "\n");
    return 1;
  }
  writeOut(STDOUT_FILENO,
           green("✓") + " " + i18n::Format(m.WroteFileFmt, displayPath(target)) + "\n");
  return 0;
}

base::Status appendEnv(const std::string& path, const std::vector<std::string>& lines) {
  // The working directory's .env may come with a cloned project; a link there could
  // send the keys anywhere.
  if (config::UserCredentialsPath().empty() && (path == ".env" || path == "./.env")) {
    struct stat st {};
    // lstat reports the link itself rather than the file it points to.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return base::Fail(
          base::NewError("./.env is a symbolic link; not writing API keys through it"));
    }
  }
  return config::writeEnvFile(path, lines);
}

std::string defaultConfigTarget() {
  std::string p = config::UserConfigPath();
  return p.empty() ? "tarnwick.toml" : p;
}

std::string defaultEnvTarget() {
  std::string p = config::UserCredentialsPath();
  return p.empty() ? ".env" : p;
}

std::string envTargetWithWarning() {
  std::string p = defaultEnvTarget();
  // The warning appears only when the key file falls back to the working directory's .env.
  if (config::UserCredentialsPath().empty()) {
    writeOut(STDERR_FILENO, std::string(i18n::Active().EnvFallbackWarning) + "\n");
  }
  return p;
}

}  // namespace tarnwick::cli
