/*
 * Runs the `mcp` subcommands, which list, add, remove and import MCP server declarations without
 * starting a session. mcpCommand picks a handler from the first word. The list handler reads the
 * layered configuration for the working directory and prints the code-graph row, the active
 * servers, then the held-back ones. Add and import write to the file saveTarget names. Remove
 * edits the TOML file that config::pluginTOMLSourcePath reports for the name; when it reports
 * none, it edits the working directory's .mcp.json.
 */
#include "cli/mcp_cmd.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

#include "base/text.h"
#include "cli/chat/mcp_add.h"
#include "cli/render/mcp_url.h"
#include "codegraph/launcher.h"
#include "config/auth_clear.h"
#include "config/ccswitch.h"
#include "config/load.h"
#include "config/mcp_json.h"
#include "config/paths.h"
#include "config/save.h"
#include "config/setters.h"
#include "config/trust.h"
#include "fileutil/read.h"

namespace tarnwick::cli {

namespace {

// Printed by mcpUsage for help and after every usage error; the add forms listed here are parsed
// by parseMCPAdd, not in this file.
constexpr std::string_view kUsage =
    "Manage MCP servers (persisted to tarnwick.toml).\n"
    "\n"
    "Usage:\n"
    "  tarnwick mcp list\n"
    "  tarnwick mcp add <name> <command> [args...]        stdio server\n"
    "  tarnwick mcp add <name> --http <url> [--header K=V] remote (Streamable HTTP)\n"
    "  tarnwick mcp add <name> --sse  <url>               remote (legacy SSE)\n"
    "  tarnwick mcp import                                import Codex-enabled servers from "
    "cc-switch\n"
    "  tarnwick mcp remove <name>\n"
    "\n"
    "Flags for add:\n"
    "  --http <url> | --sse <url>   remote transport (omit for a stdio command)\n"
    "  --env K=V                    set an environment variable (repeatable, stdio)\n"
    "  --header K=V                 set an HTTP header (repeatable, remote)\n"
    "\n"
    "Examples:\n"
    "  tarnwick mcp add fs npx -y @modelcontextprotocol/server-filesystem .\n"
    "  tarnwick mcp add docs --http https://mcp.example.com/mcp --header "
    "\"Authorization=Bearer ${DOCS_TOKEN}\"\n"
    "\n"
    "Changes take effect on the next session; inside a running chat, use /mcp add to\n"
    "connect a server live.\n";

// Appended to rows from HeldBackValues, which are servers the configuration loaded but did not
// activate.
constexpr std::string_view kHeldBackMark = " [held back: project not trusted]";
constexpr std::string_view kUntrustedNote =
    "note: this project is not trusted, so its MCP servers stay held back; run /hooks trust "
    "inside chat to load them";
// A declaration file holds a few servers; anything this large is not one.
constexpr size_t kMaxMCPJSONBytes = 16 << 20;
// Relative, so it always names the file in the process's current directory, matching the "." root
// that mcpList loads.
constexpr std::string_view kMCPJSONPath = ".mcp.json";

// Spelled-out booleans for the bracketed flags on the code-graph row.
std::string onOff(bool b) { return b ? "true" : "false"; }

// The code-graph server is always listed first, whether or not it is enabled; the row changes only
// on whether codegraph::Resolve finds a launcher.
void printCodegraphRow(const config::CodegraphConfig& cg) {
  const std::string suffix =
      fmt::format(" [enabled={} auto_install={}]", onOff(cg.Enabled), onOff(cg.AutoInstall));
  const std::string launcher = codegraph::Resolve(cg.Path);
  if (!launcher.empty()) {
    std::cout << fmt::format("{:<16} (stdio, built-in){}  {} serve --mcp\n", "codegraph", suffix,
                             launcher);
    return;
  }
  // This branch has no trailing newline, so the optional auto_install hint below can be appended
  // to the same line before it ends.
  std::cout << fmt::format("{:<16} (built-in, not installed){}  run `tarnwick codegraph install`",
                           "codegraph", suffix);
  if (cg.Enabled && cg.AutoInstall) std::cout << " (or let auto_install fetch it on next startup)";
  std::cout << "\n";
}

// Joins the command and its arguments with single blanks, then trims, so an empty Command does not
// leave a leading blank: Command "" with Args {"a"} gives " a", which trims to "a".
std::string commandLine(const config::PluginEntry& p) {
  std::string line = p.Command;
  for (const std::string& a : p.Args) line += " " + a;
  return std::string(base::TrimSpace(line));
}

// One server row; environment and header values are never shown.
void printPluginRow(const config::PluginEntry& p, std::string_view mark) {
  // An empty Type is treated as stdio, in both the label and the choice of branch below.
  const std::string type = p.Type.empty() ? "stdio" : p.Type;
  // Only an explicit false shows the marker; an unset or true AutoStart prints nothing.
  const std::string autoStart =
      p.AutoStart.has_value() && !*p.AutoStart ? " [auto_start=false]" : "";
  if (type == "stdio") {
    std::cout << fmt::format("{:<16} (stdio){}  {}{}\n", p.Name, autoStart, commandLine(p), mark);
  } else {
    // Remote rows show the URL as displayMCPURL renders it, in place of a command line.
    std::cout << fmt::format("{:<16} ({}){}  {}{}\n", p.Name, type, autoStart, displayMCPURL(p.URL),
                             mark);
  }
}

// The file a save of the working directory's configuration writes.
std::string saveTarget() {
  // When config::SourcePath is empty, a relative tarnwick.toml in the current directory is used.
  std::string path = config::SourcePath();
  return path.empty() ? "tarnwick.toml" : path;
}

// A path that isUserConfigPath rejects is taken as project-level, which is the case the trust note
// in mcpAddCLI covers.
bool isProjectFile(const std::string& path) { return !config::isUserConfigPath(path); }

// Removes the server named name from the .mcp.json of the working directory, rewriting
// only its "mcpServers" member; whether one was there.
std::expected<bool, base::Error> removeFromMCPJSON(std::string_view name) {
  const std::string path(kMCPJSONPath);
  auto file = fileutil::ReadRegularFile(path, kMaxMCPJSONBytes);
  if (!file) {
    // A missing file only means the name is not declared there, so the caller reports "no MCP
    // server named" instead of an I/O error.
    if (base::Is(file.error(), base::ErrorKind::kNotExist)) return false;
    return base::Fail(base::Wrap("mcp config " + path, file.error()));
  }
  // A read capped at kMaxMCPJSONBytes is refused rather than rewritten. Writing back a cut-off
  // document would lose the rest; 16 << 20 >> 20 prints as 16 MiB.
  if (file->Truncated) {
    return base::Fail(base::NewError(
        fmt::format("mcp config {}: larger than {} MiB", path, kMaxMCPJSONBytes >> 20)));
  }
  // A document that is literally null declares no servers, so it is treated like a missing file.
  if (base::TrimSpace(file->Text) == "null") return false;
  auto doc = config::parseMCPJSONDocument(file->Text);
  if (!doc) return base::Fail(base::Wrap("mcp config " + path, doc.error()));
  auto member = doc->find("mcpServers");
  // The mcpServers member is kept as raw text and parsed a second time on its own, so the other
  // top-level members are written back exactly as they were read.
  if (member == doc->end() || base::TrimSpace(member->second) == "null") return false;
  auto servers = config::parseMCPJSONDocument(member->second);
  if (!servers) return base::Fail(base::Wrap("mcp config " + path, servers.error()));
  // erase returning 0 means the name is absent; nothing is written in that case.
  if (servers->erase(std::string(name)) == 0) return false;
  // Only this member is re-encoded; every other member of doc keeps its original text.
  member->second = config::encodeMCPJSONObject(*servers);
  if (auto st = config::writeMCPJSON(path, *doc); !st) return base::Fail(st.error());
  return true;
}

// Removes the first [[plugins]] entry named name from the TOML file at path.
base::Status removeFromTOML(const std::string& path, std::string_view name) {
  // Loads just this one file for editing, and RefuseUndecoded stops before the save if the file
  // holds anything that could not be decoded.
  config::Config cfg = config::LoadForEdit(path);
  if (auto st = config::RefuseUndecoded(cfg, path); !st) return st;
  config::RemovePlugin(cfg, name);
  return config::SaveTo(cfg, path);
}

}  // namespace

void mcpUsage() { std::cout << kUsage; }

int mcpCommand(const std::vector<std::string>& args) {
  // No subcommand is a usage error: help goes to standard output and the exit status is 2.
  if (args.empty()) {
    mcpUsage();
    return 2;
  }
  const std::string& word = args[0];
  // The words after the subcommand, handed to add and remove; list and import ignore them.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Explicit help requests exit 0, unlike the usage errors above and below.
  if (word == "-h" || word == "help" || word == "--help") {
    mcpUsage();
    return 0;
  }
  if (word == "ls" || word == "list") return mcpList();
  if (word == "add") return mcpAddCLI(rest);
  if (word == "rm" || word == "remove") return mcpRemoveCLI(rest);
  if (word == "import") return mcpImportCLI();
  // The unknown word is quoted and followed by a blank line, then the full usage text.
  std::cerr << "unknown mcp subcommand " << base::GoQuote(word) << "\n\n";
  mcpUsage();
  return 2;
}

int mcpList() {
  // The listing is the only handler that reads the merged configuration; the edits below each
  // touch a single file.
  auto cfg = config::LoadForRoot(".");
  if (!cfg) {
    std::cerr << cfg.error().message() << "\n";
    return 1;
  }
  printCodegraphRow(cfg->Codegraph);
  for (const config::PluginEntry& p : cfg->Plugins) printPluginRow(p, "");
  // Two held-back groups follow the active plugins, each row carrying the same mark.
  for (const config::PluginEntry& p : cfg->HeldBackValues.Plugins) printPluginRow(p, kHeldBackMark);
  for (const config::PluginEntry& p : cfg->HeldBackValues.MCPServers) {
    printPluginRow(p, kHeldBackMark);
  }
  return 0;
}

int mcpAddCLI(const std::vector<std::string>& words) {
  config::PluginEntry entry;
  // Parsing fails before any file is read; a malformed add exits 2, while load or save problems
  // exit 1.
  if (auto st = parseMCPAdd(words, entry); !st) {
    std::cerr << st.error().message() << "\n";
    return 2;
  }
  const std::string path = saveTarget();
  config::Config cfg = config::LoadForEdit(path);
  // Each step runs only if the previous one succeeded, so a file with undecoded content is never
  // upserted or saved.
  base::Status st = config::RefuseUndecoded(cfg, path);
  if (st) st = config::UpsertPlugin(cfg, entry);
  if (st) st = config::SaveTo(cfg, path);
  if (!st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  std::cout << fmt::format(
      "added MCP server {} — loads on the next session (or run `/mcp add` inside chat to "
      "connect it live now)\n",
      base::GoQuote(entry.Name));
  // The trust note goes to standard error after the success line, and only when the written file
  // is a project-level one and "." is not trusted.
  if (isProjectFile(path) && !config::IsTrusted(".")) std::cerr << kUntrustedNote << "\n";
  return 0;
}

int mcpRemoveCLI(const std::vector<std::string>& words) {
  if (words.empty()) {
    std::cerr << "usage: tarnwick mcp remove <name>\n";
    return 2;
  }
  const std::string& name = words[0];
  // An empty path means no TOML file declares the name, so .mcp.json is the only place left to
  // look.
  const std::string path = config::pluginTOMLSourcePath(name);
  if (!path.empty()) {
    if (auto st = removeFromTOML(path, name); !st) {
      std::cerr << st.error().message() << "\n";
      return 1;
    }
  } else {
    auto removed = removeFromMCPJSON(name);
    if (!removed) {
      std::cerr << removed.error().message() << "\n";
      return 1;
    }
    // Success with false means neither file held the name; this is reported as a failure with
    // status 1.
    if (!*removed) {
      std::cerr << fmt::format("no MCP server named {} in config\n", base::GoQuote(name));
      return 1;
    }
  }
  std::cout << fmt::format("removed MCP server {}\n", base::GoQuote(name));
  return 0;
}

int mcpImportCLI() {
  auto counts = config::ImportCCSwitchMCP();
  if (!counts) {
    std::cerr << counts.error().message() << "\n";
    return 1;
  }
  // Imported entries keep their literal values, so the file is the user's alone.
  const std::string path = saveTarget();
  // The mode is set on the file saveTarget names. A chmod failure exits 1 even though the import
  // itself has already completed.
  if (::chmod(path.c_str(), 0600) != 0) {
    std::cerr << fmt::format("chmod {}: {}\n", path, std::strerror(errno));
    return 1;
  }
  std::cout << fmt::format(
      "imported {} MCP servers from cc-switch ({} added, {} updated) — servers load on the next "
      "session\n",
      counts->Read, counts->Added, counts->Updated);
  return 0;
}

}  // namespace tarnwick::cli
