/*
 * Builds the text of an MCP status listing. renderMCPStatus groups prompts and resources by server
 * name and writes the reported servers, each followed by its prompt and resource lists. It then
 * adds servers known only through prompts or resources, and finally the failures. Every writer
 * appends newline-terminated lines to one shared string, and the final trailing line feeds are
 * removed. Each public writer treats a width below 1 as 80.
 */
#include "cli/render/mcp_status.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "cli/render/box.h"
#include "cli/render/view_helpers.h"

namespace tarnwick::cli {

namespace {

// Lists show at most six items; writeItemList summarises the rest in one "more" line.
constexpr size_t kListedItems = 6;
constexpr std::string_view kItemIndent = "      ";

int effectiveWidth(int width) { return width < 1 ? 80 : width; }

// "1 tool", "0 tools", "2 tools".
std::string countOf(long long n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

std::string transportOrUnknown(std::string_view transport) {
  return transport.empty() ? std::string("unknown") : std::string(transport);
}

void appendLine(std::string& out, std::string_view line) {
  out.append(line);
  out += '\n';
}

// A trimmed name is preferred, then the description; the MIME type follows in brackets, or stands
// alone when there is no text. Example: empty name, description "Logs" and type "text/plain" give
// "Logs [text/plain]".
std::string resourceDescription(const plugin::Resource& r) {
  std::string text(base::TrimSpace(r.Name));
  if (text.empty()) text = base::TrimSpace(r.Description);
  if (r.MimeType.empty()) return text;
  if (text.empty()) return r.MimeType;
  return text + " [" + r.MimeType + "]";
}

template <class Item, class Groups>
const std::vector<Item>& groupOf(const Groups& groups, const std::string& name) {
  // A static empty vector lets servers with no entries still receive a reference.
  static const std::vector<Item> kNone;
  auto it = groups.find(name);
  return it == groups.end() ? kNone : it->second;
}

// Subhead, the first six items and a "more" line for the rest.
template <class Item, class Write>
void writeItemList(std::string& out, std::string_view noun, const std::vector<Item>& items,
                   Write write) {
  appendLine(out, viewSubhead("    " + std::string(noun)));
  const size_t shown = std::min(items.size(), kListedItems);
  for (size_t i = 0; i < shown; ++i) write(items[i]);
  if (items.size() > kListedItems) {
    appendLine(out, "    " + viewMore(static_cast<int>(items.size() - kListedItems), noun));
  }
}

}  // namespace

// The set keeps the names sorted and unique, so a server with both prompts and resources is listed
// once.
std::vector<std::string> extraMCPServers(const std::set<std::string>& listed,
                                         const mcpPromptGroups& prompts,
                                         const mcpResourceGroups& resources) {
  std::set<std::string> extra;
  for (const auto& [name, _] : prompts) {
    if (!listed.contains(name)) extra.insert(name);
  }
  for (const auto& [name, _] : resources) {
    if (!listed.contains(name)) extra.insert(name);
  }
  return {extra.begin(), extra.end()};
}

std::string renderMCPStatus(int width, const std::vector<plugin::ServerStatus>& servers,
                            const std::vector<plugin::Prompt>& prompts,
                            const std::vector<plugin::Resource>& resources,
                            const std::vector<plugin::Failure>& failures) {
  width = effectiveWidth(width);
  std::string out;
  appendLine(out, viewHeader("MCP servers (%d)", static_cast<int>(servers.size())));
  mcpPromptGroups promptGroups;
  for (const plugin::Prompt& p : prompts) promptGroups[p.Server].push_back(p);
  mcpResourceGroups resourceGroups;
  for (const plugin::Resource& r : resources) resourceGroups[r.Server].push_back(r);

  std::set<std::string> listed;
  for (const plugin::ServerStatus& s : servers) {
    // Each reported name is recorded so the extra pass below skips it.
    listed.insert(s.Name);
    writeMCPServer(out, width, s.Name, s.Transport, s.Tools,
                   groupOf<plugin::Prompt>(promptGroups, s.Name),
                   groupOf<plugin::Resource>(resourceGroups, s.Name));
  }
  for (const std::string& name : extraMCPServers(listed, promptGroups, resourceGroups)) {
    // Servers that appear only through prompts or resources show transport "unknown" and 0 tools.
    writeMCPServer(out, width, name, "", 0, groupOf<plugin::Prompt>(promptGroups, name),
                   groupOf<plugin::Resource>(resourceGroups, name));
  }
  for (const plugin::Failure& f : failures) writeMCPFailure(out, width, f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void writeMCPServer(std::string& out, int width, std::string_view name, std::string_view transport,
                    int tools, const std::vector<plugin::Prompt>& prompts,
                    const std::vector<plugin::Resource>& resources) {
  width = effectiveWidth(width);
  const std::string meta =
      fmt::format("({})  {} · {} · {}", transportOrUnknown(transport), countOf(tools, "tool"),
                  countOf(static_cast<long long>(prompts.size()), "prompt"),
                  countOf(static_cast<long long>(resources.size()), "resource"));
  // The name gets the width left after meta and 7 columns for the four-blank indent, the mark and
  // two separating blanks. Example: width 80 with meta 40 wide leaves 33.
  const std::string cut = viewCompactText(name, width - visibleWidth(meta) - 7);
  appendLine(out, fmt::format("    {} {} {}", accent("✓"), bold(cut), dim(meta)));
  if (!prompts.empty()) writeMCPPromptList(out, width, prompts);
  if (!resources.empty()) writeMCPResourceList(out, width, resources);
}

void writeMCPFailure(std::string& out, int width, const plugin::Failure& failure) {
  width = effectiveWidth(width);
  const std::string meta =
      fmt::format("({})  {}", transportOrUnknown(failure.Transport), oneLineText(failure.Error));
  const std::string cut = viewCompactText(failure.Name, width - visibleWidth(meta) - 7);
  // The meta text is one line already; cutting it must keep its two-blank gap.
  const std::string metaCut = compactEnd(meta, std::max(width - visibleWidth(cut) - 10, 1));
  appendLine(out, fmt::format("    {} {} {}", yellow("!"), bold(cut), dim(metaCut)));
}

void writeMCPPromptList(std::string& out, int width, const std::vector<plugin::Prompt>& prompts) {
  writeItemList(out, "prompts", prompts, [&](const plugin::Prompt& p) {
    writeMCPItem(out, width, kItemIndent, "/" + p.Name, p.Description);
  });
}

void writeMCPResourceList(std::string& out, int width,
                          const std::vector<plugin::Resource>& resources) {
  writeItemList(out, "resources", resources, [&](const plugin::Resource& r) {
    writeMCPItem(out, width, kItemIndent, "@" + r.Server + ":" + r.URI, resourceDescription(r));
  });
}

void writeMCPItem(std::string& out, int width, std::string_view indent, std::string_view label,
                  std::string_view description) {
  const std::string oneLabel = oneLineText(label);
  const std::string oneDescription = oneLineText(description);
  // The label and description share the room left after the indent, which is at least 1.
  const int room = std::max(effectiveWidth(width) - visibleWidth(indent), 1);
  std::string line(indent);
  // With no description, or a room of 29 or fewer columns, only the label is drawn, cut in the
  // middle.
  if (oneDescription.empty() || room <= 29) {
    line += compactMiddle(oneLabel, room);
    appendLine(out, line);
    return;
  }
  // The description takes half the room up to 40 columns, and the label takes the rest minus a
  // two-blank gap. Example: room 74 gives description 37 and label 35.
  int descriptionWidth = std::min(room / 2, 40);
  int labelWidth = room - descriptionWidth - 2;
  // When the label's share would be 17 or less, the label is fixed at 16 columns. Example: room 32
  // gives description 16, so the label becomes 16 and the description 14.
  if (room - descriptionWidth <= 17) {
    labelWidth = 16;
    descriptionWidth = room - 18;
  }
  line += compactMiddle(oneLabel, labelWidth);
  // A description narrower than 12 columns is left out entirely.
  if (descriptionWidth >= 12) line += "  " + dim(compactEnd(oneDescription, descriptionWidth));
  appendLine(out, line);
}

}  // namespace tarnwick::cli
