// The local diagnostic report: version and platform, where the configuration comes from,
// the providers (whether their keys are set, never the keys), the MCP servers, the
// code-graph tool, language servers, saved conversations, the sandbox, the proxy and the
// permission rules. Paths under the home directory are shown with "~" and server
// addresses are reduced to host and port, so the report names no user and no secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace tarnwick::doctor {

struct ConfigReport {
  std::string SourcePath;  // omitted when empty
  std::string UserPath;    // omitted when empty
  std::string DefaultModel;
};

struct ProviderReport {
  std::string Name;
  std::string Kind;
  std::string BaseURLHost;          // omitted when empty
  std::string Model;                // omitted when empty
  std::vector<std::string> Models;  // omitted when empty
  std::string APIKeyEnv;            // omitted when empty
  bool KeyPresent = false;
  bool IsDefault = false;
  int64_t ContextWindow = 0;  // omitted when 0
};

struct PluginReport {
  std::string Name;
  std::string Transport;
  bool AutoStart = true;
  std::string Target;  // omitted when empty
};

struct CodegraphReport {
  bool Enabled = false;
  bool AutoInstall = false;
  std::string Version;
  std::string CacheDir;  // omitted when empty
  bool Resolved = false;
  std::string Path;  // omitted when empty
};

struct LSPReport {
  bool Enabled = false;
  int64_t Servers = 0;
};

struct SessionsReport {
  std::string Dir;  // omitted when empty
  int64_t Count = 0;
  int64_t Bytes = 0;
  std::string Error;  // omitted when empty
};

struct SandboxReport {
  std::string Bash;
  bool Network = false;
  std::vector<std::string> WriteRoots;  // omitted when empty
  bool Available = false;
};

struct NetworkReport {
  std::string ProxyMode;
  std::string Proxy;
  bool NoProxy = false;
};

struct PermissionReport {
  std::string Mode;
  int64_t AllowRules = 0;
  int64_t AskRules = 0;
  int64_t DenyRules = 0;
};

/// The whole report; a plain value.
struct Report {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string CWD;  // omitted when empty
  ConfigReport Config;
  std::vector<ProviderReport> Providers;  // null when empty
  std::vector<PluginReport> Plugins;      // omitted when empty
  CodegraphReport Codegraph;
  LSPReport LSP;
  SessionsReport Sessions;
  SandboxReport Sandbox;
  NetworkReport Network;
  PermissionReport Permission;
  std::vector<std::string> Warnings;  // omitted when empty
};

/// Gathers the report. Without a configuration, loads the working directory's; a load
/// failure becomes the only warning and the defaults are reported instead.
Report Collect(std::string_view version, const config::Config* cfg = nullptr);

/// The aligned text form, every line ending with a newline.
std::string RenderText(const Report& r);

/// The JSON form: two-space indent, final newline, "<", ">" and "&" escaped, invalid UTF-8
/// as U+FFFD.
std::string RenderJSON(const Report& r);

/// The processor name as reported for the report: "x86_64" is "amd64", "aarch64" "arm64",
/// anything else as given.
std::string archName(std::string_view machine);

/// Count of saved conversations and total size of the ".jsonl" files below dir.
SessionsReport collectSessions(const std::string& dir);
/// The target shown for an MCP server: host (and port) of its URL, else the last path
/// element of its command, else empty.
std::string pluginTarget(const config::PluginEntry& p);
/// Host name, plus ":" and the port when the URL names one; empty when the URL does not
/// parse or has no host.
std::string hostOnly(std::string_view url);
/// The path with the home directory shown as "~" (home itself, or home followed by "/").
std::string redactHome(std::string_view path);
std::string redactHomeFor(std::string_view path, std::string_view home);
std::vector<std::string> redactHomeAll(const std::vector<std::string>& paths);
/// Free text (an error message) with every occurrence of the home directory that ends
/// there (followed by "/", ":", a blank, a quote or the end of the text) shown as "~".
std::string redactHomeInText(std::string_view text, std::string_view home);

}  // namespace tarnwick::doctor
