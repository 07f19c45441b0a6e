/*
 * Handles `config auto-plan`. With no value it prints the effective auto_plan mode. With one value
 * it writes that value to the user config, or to ./tarnwick.toml in the current directory when
 * --local is given. A local file that does not exist yet is created as a minimal file, and any
 * other target is loaded, edited and saved. Status 2 covers usage errors and values SetAutoPlan
 * rejects; status 1 covers load, path, stat and save failures.
 */
#include "cli/config_cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "base/text.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/save.h"
#include "config/setters.h"

namespace tarnwick::cli {

namespace {

int showAutoPlan() {
  auto cfg = config::LoadForRoot(".");
  if (!cfg) {
    printError(cfg.error().message());
    return 1;
  }
  std::cout << "auto_plan = " << base::GoQuote(cliAutoPlanMode(cfg->Agent.AutoPlan)) << "\n";
  return 0;
}

void reportSet(std::string_view stored, const std::string& path) {
  std::cout << "auto_plan = " << base::GoQuote(stored) << " (" << displayPath(path) << ")\n";
}

// A project file that does not exist yet gets the minimal file with the one setting.
int createProjectFile(const std::string& path, std::string_view value) {
  // The value is tried on a default config first, so a rejected value returns 2 before any file is
  // created.
  config::Config probe = config::Default();
  if (auto st = config::SetAutoPlan(probe, value); !st) {
    printError(st.error().message());
    return 2;
  }
  // The stored form returned by the saver is what gets reported, not the raw argument.
  auto [stored, err] = config::SaveMinimalProjectAutoPlan(path, value);
  if (err) {
    printError(err.message());
    return 1;
  }
  reportSet(stored, path);
  return 0;
}

int editFile(const std::string& path, std::string_view value) {
  config::Config cfg = config::LoadForEdit(path);
  if (auto st = config::SetAutoPlan(cfg, value); !st) {
    printError(st.error().message());
    return 2;
  }
  if (auto st = config::SaveTo(cfg, path); !st) {
    printError(st.error().message());
    return 1;
  }
  // Reports the value held in cfg after SetAutoPlan rather than the argument as typed.
  reportSet(cfg.Agent.AutoPlan, path);
  return 0;
}

}  // namespace

void configUsage() { std::cout << "Usage:\n  tarnwick config auto-plan [--local] [off|on]\n"; }

int configCommand(const std::vector<std::string>& args) {
  // Any other first word, or no words at all, prints usage and returns 2.
  if (!args.empty() && args[0] == "auto-plan") {
    return configAutoPlanCommand(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  configUsage();
  return 2;
}

int configAutoPlanCommand(const std::vector<std::string>& args) {
  FlagSet fs("config auto-plan", std::cerr);
  bool local = false;
  fs.Bool(&local, "local", false, "write ./tarnwick.toml instead of the user config");
  if (!fs.Parse(args)) return 2;
  const auto& rest = fs.Args();
  // At most one value is accepted; for example, "auto-plan on off" prints usage and returns 2.
  if (rest.size() > 1) {
    configUsage();
    return 2;
  }
  if (rest.empty()) return showAutoPlan();
  const std::string target = local ? std::string("tarnwick.toml") : config::UserConfigPath();
  if (target.empty()) {
    printError("cannot resolve config path");
    return 1;
  }
  // Only ENOENT leads to creating the file. Any other stat error returns 1, and an existing local
  // file goes to editFile. The user-config path skips this check entirely.
  if (local) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return createProjectFile(target, rest[0]);
      printError("stat " + target + ": " + std::strerror(errno));
      return 1;
    }
  }
  return editFile(target, rest[0]);
}

}  // namespace tarnwick::cli
