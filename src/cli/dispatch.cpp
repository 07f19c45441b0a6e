/*
 * Routes a command line to one subcommand. Run answers the version words before anything is
 * loaded; otherwise it detects the language, rewrites "--acp" to "acp", runs the legacy migration
 * for the words that need it, and detects the language again from the working directory's
 * configuration. With no arguments it sets up the theme and shows the welcome screen, which leads
 * into the chat loop. Otherwise it looks the first word up in kTable, whose row gives the theme
 * set-up to apply and the function that receives the remaining words. The function handed to
 * SetRegistrar is kept in a static and run at most once, through ensureRegistries.
 */
#include "cli/dispatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "cli/acp_cmd.h"
#include "cli/bot_cmd.h"
#include "cli/chat_cmd.h"
#include "cli/codegraph_cmd.h"
#include "cli/config_cmd.h"
#include "cli/doctor_cmd.h"
#include "cli/mcp_cmd.h"
#include "cli/review_cmd.h"
#include "cli/run_cmd.h"
#include "cli/serve_cmd.h"
#include "cli/setup.h"
#include "cli/welcome.h"
#include "cli/render/theme.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/migrate.h"
#include "config/paths.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "platform/terminal.h"

namespace tarnwick::cli {

namespace {

// A function-local static, so the stored function exists on first use whichever of SetRegistrar or
// ensureRegistries reaches it first. It stays empty until SetRegistrar is called.
std::function<void()>& registrar() {
  static std::function<void()> fill;
  return fill;
}

// Theme set-up of one dispatch row: none, without the terminal probe, or with the probe
// only when standard output is a terminal.
enum class Theme { kNone, kNoProbe, kTTY };

// word is the first argument (after the "--acp" rewrite), rest the words after it.
using Action = int (*)(std::string_view word, const std::vector<std::string>& rest,
                       std::string_view version);

// One dispatch entry: when word equals the first argument, Run applies theme and returns what
// action returns. Several rows share one action, as "chat"/"code" and the help spellings do.
struct Row {
  std::string_view word;
  Theme theme;
  Action action;
};

int initHint(std::string_view, const std::vector<std::string>&, std::string_view) {
  std::cout << i18n::Active().InitHint << "\n";
  return 0;
}

int help(std::string_view, const std::vector<std::string>&, std::string_view) {
  usage();
  return 0;
}

// Also called directly by Run for the version words, before language detection, with an empty
// rest.
int printVersion(std::string_view, const std::vector<std::string>&, std::string_view v) {
  std::cout << "tarnwick " << v << "\n";
  return 0;
}

int run(std::string_view, const std::vector<std::string>& rest, std::string_view) {
  return runAgent(rest);
}
int config(std::string_view, const std::vector<std::string>& rest, std::string_view) {
  return configCommand(rest);
}
int doctorWord(std::string_view, const std::vector<std::string>& rest, std::string_view v) {
  return doctorCommand(rest, v);
}
int reviewWord(std::string_view, const std::vector<std::string>& rest, std::string_view) {
  return reviewCommand(rest);
}
int codegraphWord(std::string_view, const std::vector<std::string>& rest, std::string_view) {
  return codegraphCommand(rest);
}
int mcpWord(std::string_view, const std::vector<std::string>& rest, std::string_view) {
  return mcpCommand(rest);
}
int acpWord(std::string_view, const std::vector<std::string>& rest, std::string_view v) {
  return acpCommand(rest, v);
}
int botWord(std::string_view, const std::vector<std::string>& rest, std::string_view v) {
  return botCommand(rest, v);
}
int serveWord(std::string_view, const std::vector<std::string>& rest, std::string_view) {
  return runServe(rest);
}
int setupWord(std::string_view, const std::vector<std::string>& rest, std::string_view) {
  return setupConfig(rest);
}
int chat(std::string_view, const std::vector<std::string>& rest, std::string_view) {
  return chatREPL(rest);
}

// Run searches this in order and the first equal word wins; a word absent here is an unknown
// command with status 2. Only "setup" probes the terminal, and only when standard output is one;
// the kNone rows set up no theme here.
constexpr Row kTable[] = {
    {"chat", Theme::kNone, chat},         {"code", Theme::kNone, chat},
    {"run", Theme::kNone, run},           {"serve", Theme::kNone, serveWord},
    {"acp", Theme::kNoProbe, acpWord},    {"bot", Theme::kNoProbe, botWord},
    {"mcp", Theme::kNoProbe, mcpWord},    {"setup", Theme::kTTY, setupWord},
    {"init", Theme::kNoProbe, initHint},  {"config", Theme::kNoProbe, config},
    {"doctor", Theme::kNoProbe, doctorWord},
    {"codegraph", Theme::kNoProbe, codegraphWord},
    {"review", Theme::kNoProbe, reviewWord},
    {"help", Theme::kNone, help},
    {"-h", Theme::kNone, help},           {"--help", Theme::kNone, help},
    {"version", Theme::kNone, printVersion},   {"-v", Theme::kNone, printVersion},
    {"--version", Theme::kNone, printVersion},
};

void applyTheme(Theme t) {
  switch (t) {
    case Theme::kNone:
      return;
    case Theme::kNoProbe:
      configureCLIThemeFromConfigNoProbe();
      return;
    case Theme::kTTY:
      configureCLIThemeFromConfigForTTYOutput();
      return;
  }
}

}  // namespace

void SetRegistrar(std::function<void()> fill) { registrar() = std::move(fill); }

// std::call_once runs the registrar at most once per process, even with concurrent callers. When
// no registrar was set yet, the flag is still spent, so a registrar set afterwards never runs.
void ensureRegistries() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (registrar()) registrar()();
  });
}

// Exact matches only: "" stands for an empty argument list. Words such as "help" and "review"
// never trigger the migration, and Run calls this after "--acp" has become "acp".
bool shouldMigrateLegacyConfigForCLI(std::string_view first) {
  static constexpr std::string_view kWords[] = {"",       "acp",    "bot",      "mcp",   "run",
                                                "chat",   "code",   "init",     "serve", "setup",
                                                "config", "doctor", "codegraph"};
  return std::ranges::find(kWords, first) != std::end(kWords);
}

void migrateLegacyConfigForCLI() {
  // The migration result itself is discarded; an error only produces a warning, and dispatch goes
  // on with whatever configuration exists.
  auto [result, err] = config::MigrateLegacyIfNeeded();
  (void)result;
  if (err) std::cerr << "warning: config migration failed: " << err.message() << "\n";
}

void configureCLIThemeFromConfig() {
  // When the configuration for "." does not load, the theme falls back to "auto" with an empty
  // style.
  auto cfg = config::LoadForRoot(".");
  if (!cfg) {
    configureCLIThemeWithStyle("auto", "");
    return;
  }
  configureCLIThemeWithStyle(cfg->UITheme(), config::normalizeThemeStyle(cfg->UI.ThemeStyle));
}

void configureCLIThemeFromConfigNoProbe() { withoutTerminalProbe(configureCLIThemeFromConfig); }

void configureCLIThemeFromConfigForTTYOutput() {
  if (isTTY(STDOUT_FILENO)) {
    configureCLIThemeFromConfig();
  } else {
    configureCLIThemeFromConfigNoProbe();
  }
}

// Returns an exit status so callers can return it directly. For example, chdirTo("/nope", err)
// writes the error prefix, "chdir /nope: " and strerror's text, then gives the usage-error status
// 2.
int chdirTo(const std::string& dir, std::ostream& err) {
  if (dir.empty()) return 0;
  if (::chdir(dir.c_str()) != 0) {
    printError("chdir " + dir + ": " + std::strerror(errno), err);
    return 2;
  }
  return 0;
}

int chdirTo(const std::string& dir) { return chdirTo(dir, std::cerr); }

bool isTTY(int fd) { return platform::IsTerminal(fd); }

bool isInteractive() { return isTTY(STDIN_FILENO) && isTTY(STDOUT_FILENO); }

std::string readStdin() {
  struct stat st {};
  // When fstat fails, or the input is a character device (a terminal or /dev/null), the result is
  // "" without reading, so a command started at an interactive prompt never blocks; pipes and
  // regular files are read.
  if (::fstat(STDIN_FILENO, &st) != 0 || S_ISCHR(st.st_mode)) return "";
  std::string data;
  char buf[65536];
  // Each read asks only for what still fits under kStdinLimit, so data never exceeds 64 MiB;
  // anything beyond that is left unread and is not part of the result.
  while (data.size() < kStdinLimit) {
    const size_t want = std::min(sizeof buf, kStdinLimit - data.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    // A read interrupted by a signal is retried rather than taken as end of input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input, or an error: keep what was read
    data.append(buf, static_cast<size_t>(n));
  }
  return std::string(base::TrimSpace(data));
}

void usage() { std::cout << i18n::Active().UsageBody; }

void printError(std::string_view message, std::ostream& err) {
  err << i18n::Active().ErrorPrefix << " " << message << "\n";
}

void printError(std::string_view message) { printError(message, std::cerr); }

// Trailing slashes of home are stripped first, except a lone "/". For example, home "/home/u/" and
// path "/home/u/src" give "~/src", while "/home/user" stays as it is because the character after
// the prefix is 's', not '/'.
std::string displayPathFor(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.ends_with('/')) home.remove_suffix(1);
  if (home.empty()) return std::string(path);
  if (path == home) return "~";
  // The root as home would turn every absolute path into "~..."; only the root itself
  // is shown as "~" then.
  if (home == "/") return std::string(path);
  if (path.starts_with(home) && path.size() > home.size() && path[home.size()] == '/') {
    return "~" + std::string(path.substr(home.size()));
  }
  return std::string(path);
}

std::string displayPath(std::string_view path) { return displayPathFor(path, config::HomeDir()); }

bool IsVersionWord(std::string_view word) {
  return word == "version" || word == "-v" || word == "--version";
}

// The version check comes before language detection and the config load, so "tarnwick -v" prints
// even when the configuration is broken.
int Run(const std::vector<std::string>& args, std::string_view version) {
  std::string first = args.empty() ? std::string() : args[0];
  // The version line is the same in every language and configuration: nothing to load.
  if (IsVersionWord(first)) return printVersion(first, {}, version);
  i18n::DetectLanguage();
  if (first == "--acp") first = "acp";
  if (shouldMigrateLegacyConfigForCLI(first)) migrateLegacyConfigForCLI();
  // Loaded after the migration, so the language comes from the configuration as migrated.
  if (auto cfg = config::LoadForRoot("."); cfg && !cfg->Language.empty()) {
    i18n::DetectLanguage(cfg->Language);
  }
  if (args.empty()) {
    configureCLIThemeFromConfigForTTYOutput();
    return welcome(version, [] { return chatREPL({}); });
  }
  // rest drops only the first word, and nothing before the subcommand is parsed here, so "tarnwick
  // -x chat" is the unknown command "-x".
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const Row& row : kTable) {
    if (row.word != first) continue;
    applyTheme(row.theme);
    return row.action(first, rest, version);
  }
  // An unknown word gives its message and a blank line on standard error, then the usage text on
  // standard output, then status 2.
  std::cerr << i18n::Format(i18n::Active().UnknownCommandFmt, first) << "\n\n";
  usage();
  return 2;
}

}  // namespace tarnwick::cli
