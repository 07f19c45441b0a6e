#include "config/dotenv.h"

#include <array>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"
#include "fileutil/path.h"
#include "fileutil/read.h"

namespace tarnwick::config {

namespace {

// Longest line read; a longer one ends the file.
constexpr size_t kMaxLineBytes = 64 * 1024;
// A dotenv file is a handful of lines; reading stops here.
constexpr size_t kMaxDotEnvBytes = 4 << 20;

constexpr std::array<std::string_view, 10> kBlockedNames = {
    "BASH_ENV", "ENV",     "NODE_OPTIONS",   "PYTHONSTARTUP", "PYTHONPATH",
    "PERL5OPT", "RUBYOPT", "PROMPT_COMMAND", "SHELLOPTS",     "BASHOPTS"};

std::string_view trimQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// What one line asks for: a key and its value; an empty key for a line that sets nothing.
std::pair<std::string, std::string> parseLine(std::string_view raw) {
  std::string_view line = base::TrimSpace(raw);
  if (line.empty() || line.front() == '#') return {};
  if (line.starts_with("export ")) line.remove_prefix(7);
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string key(base::TrimSpace(line.substr(0, eq)));
  std::string value(trimQuotes(base::TrimSpace(line.substr(eq + 1))));
  // The environment cannot hold a NUL; a key cut at one would escape the filters below.
  if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return {};
  return {std::move(key), std::move(value)};
}

bool isProject(DotEnvSource source) {
  return source == DotEnvSource::kTrustedProject || source == DotEnvSource::kUntrustedProject;
}

// The names an untrusted project's .env asked for and did not get, in file order.
struct HeldBackNames {
  std::vector<std::string> names;
  VarNames seen;

  void add(std::string name) {
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
};

void applyLine(std::string_view raw, DotEnvSource source, const VarNames& named,
               HeldBackNames& heldBack) {
  auto [key, value] = parseLine(raw);
  if (key.empty()) return;
  if (source == DotEnvSource::kUntrustedProject && !named.contains(key)) {
    heldBack.add(std::move(key));
    return;
  }
  if (isProject(source) && projectDotEnvBlocked(key)) {
    base::log::Warn("config: .env variable ignored", {{"name", key}});
    return;
  }
  // The credentials file holds the program's keys: kept from children even where the
  // environment already gave the name its value.
  if (source == DotEnvSource::kCredentials) base::env::KeepFromChildren(key);
  bool programOnly =
      source == DotEnvSource::kCredentials || source == DotEnvSource::kUntrustedProject;
  base::env::SetIfAbsentFromFile(key, value, programOnly);
}

}  // namespace

bool projectDotEnvBlocked(std::string_view name) {
  for (std::string_view prefix : {"LD_", "GIT_", "XDG_", "TARNWICK_"}) {
    if (name.starts_with(prefix)) return true;
  }
  if (name == "HOME") return true;
  for (std::string_view b : kBlockedNames) {
    if (name == b) return true;
  }
  return false;
}

std::vector<std::string> loadDotEnvFile(const std::string& path, DotEnvSource source,
                                        const VarNames& named) {
  HeldBackNames heldBack;
  auto file = fileutil::ReadRegularFile(path, kMaxDotEnvBytes);
  if (!file) return {};
  std::string_view text = file->Text;
  if (file->Truncated) {
    // The last line read may be cut short: leave it out.
    size_t nl = text.rfind('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl + 1);
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (line.size() > kMaxLineBytes) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    applyLine(line, source, named, heldBack);
    start = end + 1;
  }
  return std::move(heldBack.names);
}

std::vector<std::string> loadDotEnvForRoot(std::string_view root, bool trusted,
                                           const VarNames& named) {
  auto heldBack = loadDotEnvFile(
      RootFile(ResolveRoot(root), ".env"),
      trusted ? DotEnvSource::kTrustedProject : DotEnvSource::kUntrustedProject, named);
  if (std::string creds = UserCredentialsPath(); !creds.empty()) {
    loadDotEnvFile(creds, DotEnvSource::kCredentials);
  }
  if (std::string home = HomeDir(); !home.empty()) {
    loadDotEnvFile(fileutil::JoinPath(home, ".env"));
  }
  return heldBack;
}

}  // namespace tarnwick::config
