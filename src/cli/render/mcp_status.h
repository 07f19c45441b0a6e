// The plain-text listing of MCP servers that the chat prints for /mcp: each connected
// server with its transport and counts, the prompts and resources it offers, servers known
// only through their prompts or resources, and the servers that failed to start.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/client.h"
#include "plugin/host.h"

namespace tarnwick::cli {

/// Prompts and resources grouped by their server, input order kept within each group.
using mcpPromptGroups = std::map<std::string, std::vector<plugin::Prompt>>;
using mcpResourceGroups = std::map<std::string, std::vector<plugin::Resource>>;

/// The listing at width cells (under 1: 80), without trailing line feeds.
std::string renderMCPStatus(int width, const std::vector<plugin::ServerStatus>& servers,
                            const std::vector<plugin::Prompt>& prompts,
                            const std::vector<plugin::Resource>& resources,
                            const std::vector<plugin::Failure>& failures);

/// Servers named by a prompt or resource group but not listed, in byte order.
std::vector<std::string> extraMCPServers(const std::set<std::string>& listed,
                                         const mcpPromptGroups& prompts,
                                         const mcpResourceGroups& resources);

/// One server line (mark, bold name cut to fit, faint meta), then its prompt and resource
/// lists when it has any.
void writeMCPServer(std::string& out, int width, std::string_view name, std::string_view transport,
                    int tools, const std::vector<plugin::Prompt>& prompts,
                    const std::vector<plugin::Resource>& resources);
/// One failed server: warn mark, bold name, faint transport and one-line error.
void writeMCPFailure(std::string& out, int width, const plugin::Failure& failure);
/// A "prompts" subhead, up to six prompts as "/name", and a "+N more prompts" line.
void writeMCPPromptList(std::string& out, int width, const std::vector<plugin::Prompt>& prompts);
/// The same for resources, each as "@server:uri" with its name or description and MIME type.
void writeMCPResourceList(std::string& out, int width,
                          const std::vector<plugin::Resource>& resources);
/// One item line: indent, the label cut in the middle and, when there is room, the
/// description cut at its end in the faint colour.
void writeMCPItem(std::string& out, int width, std::string_view indent, std::string_view label,
                  std::string_view description);

}  // namespace tarnwick::cli
