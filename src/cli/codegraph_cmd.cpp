/*
 * Routes the codegraph subcommand words to status, install or usage. Both status and install first
 * load the configuration for the current directory, and a failed load returns 1 with the bare
 * message. Install then builds an HTTP client over the configured proxy and passes the installer a
 * callback that writes each progress line to out. Exit status is 0 on success, 1 when loading,
 * building the client or installing fails, and 2 for an unknown subcommand.
 */
#include "cli/codegraph_cmd.h"

#include <fmt/format.h>

#include <iostream>

#include "base/text.h"
#include "codegraph/launcher.h"
#include "config/load.h"
#include "netclient/netclient.h"

namespace tarnwick::cli {

namespace {

// Pads the label to 13 columns, the length of "auto_install:", so every value starts in the same
// column.
void statusLine(std::ostream& out, std::string_view label, std::string_view value) {
  out << fmt::format("{:<13} {}\n", label, value);
}

}  // namespace

void codegraphUsage(std::ostream& out) {
  out << "tarnwick codegraph — manage the CodeGraph code-intelligence runtime\n"
         "\n"
         "Usage:\n"
         "  tarnwick codegraph install   download + cache the runtime for this platform\n"
         "  tarnwick codegraph status    show config, cache dir, and resolved launcher\n"
         "\n"
         "CodeGraph is fetched automatically on first use (unless [codegraph].auto_install\n"
         "is false); this command installs it explicitly or reports where it resolves from.\n";
}

int codegraphStatus(std::ostream& out, std::ostream& err) {
  auto cfg = config::LoadForRoot(".");
  if (!cfg) {
    err << cfg.error().message() << "\n";
    return 1;
  }
  std::string launcher = codegraph::Resolve(cfg->Codegraph.Path);
  // When Resolve returns an empty string, the "resolved:" line shows this install hint instead of
  // a blank value.
  if (launcher.empty()) launcher = "(not installed — run `tarnwick codegraph install`)";
  statusLine(out, "enabled:", cfg->Codegraph.Enabled ? "true" : "false");
  statusLine(out, "auto_install:", cfg->Codegraph.AutoInstall ? "true" : "false");
  statusLine(out, "startup:", "background");
  statusLine(out, "version:", codegraph::kVersion);
  statusLine(out, "cache:", codegraph::CacheDir());
  statusLine(out, "resolved:", launcher);
  return 0;
}

int codegraphInstall(std::ostream& out, std::ostream& err, const codegraph::InstallSource& source) {
  auto cfg = config::LoadForRoot(".");
  if (!cfg) {
    err << cfg.error().message() << "\n";
    return 1;
  }
  auto client = netclient::NewHTTPClient({}, {}, {}, {}, cfg->NetworkProxySpec());
  if (!client) {
    err << client.error().message() << "\n";
    return 1;
  }
  // Each progress line is flushed at once, so it appears while the install is still running rather
  // than when it ends.
  auto path = codegraph::InstallWithClient(
      base::Context::Background(), *client,
      [&out](std::string_view line) { out << line << "\n"
                                          << std::flush; }, source);
  if (!path) {
    err << path.error().message() << "\n";
    return 1;
  }
  out << "codegraph ready: " << *path << "\n";
  return 0;
}

int codegraphCommand(const std::vector<std::string>& args) {
  const std::string first = args.empty() ? std::string() : args[0];
  if (first == "-h" || first == "help" || first == "--help") {
    codegraphUsage(std::cout);
    return 0;
  }
  if (args.empty() || first == "status") return codegraphStatus(std::cout, std::cerr);
  if (first == "install") return codegraphInstall(std::cout, std::cerr);
  // An unknown word is quoted on stderr, then usage goes to stdout and the status is 2.
  std::cerr << "unknown codegraph subcommand " << base::GoQuote(first) << "\n\n";
  codegraphUsage(std::cout);
  return 2;
}

}  // namespace tarnwick::cli
