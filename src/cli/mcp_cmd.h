// `tarnwick mcp`: lists, adds, removes and imports the configured MCP servers without
// starting a chat. No subcommand starts or contacts a server; a change takes effect when
// the next session starts.
//
// Every change edits one file and leaves the configuration's other layers alone: add
// writes the file a save of the working directory would choose, remove the first file
// that declares the name (a server only .mcp.json declares is removed there). Only the
// listing reads the layered configuration.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::cli {

/// The arguments after "mcp"; the exit status (2 for a usage or parse error, 1 for a
/// configuration that cannot be loaded or saved or an import that fails).
int mcpCommand(const std::vector<std::string>& args);
/// The usage text on standard output.
void mcpUsage();

/// The code-graph row, then every configured server, then the servers an untrusted
/// project's files declare, marked as held back.
int mcpList();
/// The words after "add".
int mcpAddCLI(const std::vector<std::string>& words);
/// The words after "remove".
int mcpRemoveCLI(const std::vector<std::string>& words);
/// Imports the servers cc-switch enables for Codex; the file written is left mode 0600,
/// since imported entries may carry literal credentials.
int mcpImportCLI();

}  // namespace tarnwick::cli
