// The program's front door: the dispatcher that picks the catalogue language, runs the
// one-time legacy migration, sets up the colour theme and hands the arguments to one
// subcommand, and the small terminal and directory helpers the subcommands share.
//
// Exit statuses: 0 success (help, version and init too), 1 a runtime failure, 2 a usage
// error. Every diagnostic is one line on standard error: the catalogue's "error:", a
// blank and the message.
#pragma once

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::cli {

/// Whether word asks for the version line alone ("version", "-v", "--version").
bool IsVersionWord(std::string_view word);

/// Runs the command line: args without the program name; the result is the exit status.
int Run(const std::vector<std::string>& args, std::string_view version);

/// Fills the process-wide registries (providers, built-in tools) that a controller needs.
/// main hands the function over; subcommands that build a controller call
/// ensureRegistries, which runs it once. Words that build nothing never pay for it.
void SetRegistrar(std::function<void()> fill);
void ensureRegistries();

/// The legacy migration runs for these first words only ("" stands for no arguments).
bool shouldMigrateLegacyConfigForCLI(std::string_view first);
/// MigrateLegacyIfNeeded; a failure is one "warning: config migration failed: ..." line.
void migrateLegacyConfigForCLI();

/// Theme set-up from the working directory's configuration: with the terminal probe,
/// without it, or with it only when standard output is a terminal.
void configureCLIThemeFromConfig();
void configureCLIThemeFromConfigNoProbe();
void configureCLIThemeFromConfigForTTYOutput();

/// Changes the working directory; "" does nothing. A failure writes "error: <reason>" and
/// gives 2; success gives 0.
int chdirTo(const std::string& dir, std::ostream& err);
int chdirTo(const std::string& dir);
/// Whether the descriptor is a terminal.
bool isTTY(int fd);
/// Standard input and standard output are both terminals.
bool isInteractive();
/// Standard input read to its end and trimmed; "" without reading when it is a character
/// device (a terminal, /dev/null) or cannot be examined. Reads at most kStdinLimit bytes.
std::string readStdin();
inline constexpr size_t kStdinLimit = size_t{64} << 20;

/// The catalogue's usage text on standard output.
void usage();
/// One diagnostic line on standard error: the catalogue's "error:", a blank, message.
void printError(std::string_view message, std::ostream& err);
void printError(std::string_view message);

/// path with the home directory shown as "~", only where the home directory ends: the
/// path is the home itself or continues with "/". Unchanged otherwise, and when the home
/// directory is unknown.
std::string displayPath(std::string_view path);
/// The same against a given home directory.
std::string displayPathFor(std::string_view path, std::string_view home);

}  // namespace tarnwick::cli
