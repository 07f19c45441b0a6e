// The cc-switch import picker: /mcp import lists the servers cc-switch offers with the
// recommended ones ticked; Enter writes the ticked ones into the configuration and
// connects them in the background.
//
// Imported entries keep their literal environment and header values, as cc-switch holds
// them, so the file they are written to is made readable by its owner alone; the values
// are never drawn (the picker shows names and reason tags only).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "cli/chat/dialog_row.h"
#include "cli/chat/list_window.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "config/paths.h"
#include "control/controller.h"

namespace tarnwick::cli {

namespace {

// The file ImportMCPEntries writes: the one file MCP management saves into.
std::string importTarget() {
  std::string path = config::SourcePathForRoot(".");
  return path.empty() ? config::ProjectConfigPath(".") : path;
}

std::string joinReasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (size_t i = 0; i < reasons.size(); ++i) out += (i ? ", " : "") + reasons[i];
  return out;
}

}  // namespace

void chatTUI::openMCPImportPicker() {
  auto candidates = config::LoadCCSwitchMCPCandidates();
  if (!candidates) {
    notice("mcp import: " + candidates.error().message());
    return;
  }
  if (candidates->empty()) {
    notice("mcp import: no candidates found");
    return;
  }
  completion = completionState{};
  mcpImportPicker p;
  p.candidates = std::move(*candidates);
  for (const auto& c : p.candidates) p.checked.push_back(c.Recommended);
  mcpImport = std::move(p);
}

tui::Cmd chatTUI::handleMCPImportKey(const tui::KeyMsg& k) {
  if (!mcpImport) return nullptr;
  const std::string key = k.String();
  mcpImportPicker& p = *mcpImport;
  const int last = static_cast<int>(p.candidates.size()) - 1;
  if (key == "space") {
    if (p.cursor >= 0 && p.cursor <= last) p.checked[static_cast<size_t>(p.cursor)] = !p.checked[static_cast<size_t>(p.cursor)];
  } else if (key == "j" || key == "down") {
    p.cursor = std::min(p.cursor + 1, std::max(last, 0));
  } else if (key == "k" || key == "up") {
    p.cursor = std::max(p.cursor - 1, 0);
  } else if (key == "esc" || key == "ctrl+c") {
    mcpImport.reset();
  } else if (key == "enter") {
    return importMCPSelection();
  }
  return nullptr;
}

tui::Cmd chatTUI::importMCPSelection() {
  std::vector<config::PluginEntry> entries;
  for (size_t i = 0; i < mcpImport->candidates.size(); ++i) {
    if (mcpImport->checked[i]) entries.push_back(mcpImport->candidates[i].Entry);
  }
  mcpImport.reset();
  if (entries.empty()) {
    notice("mcp import: nothing selected");
    return nullptr;
  }
  std::string label = entries.size() == 1 ? entries[0].Name : fmt::format("{} MCP servers", entries.size());
  const std::string target = importTarget();
  return startMCPConnect(mcpConnectDoneMsg::origin::import, std::move(label),
                         [entries, target](control::Controller& c) {
                           mcpConnectDoneMsg m;
                           auto counts = c.ImportMCPEntries(entries);
                           // Written with literal values: the owner's alone, whatever
                           // came of the connections.
                           if (::chmod(target.c_str(), 0600) != 0 && counts) {
                             m.err = base::NewError(fmt::format("chmod {}: {}", target, std::strerror(errno)));
                             return m;
                           }
                           if (!counts) {
                             m.err = counts.error();
                             return m;
                           }
                           m.counts = {counts->Total,     counts->Added,  counts->Updated,
                                       counts->Connected, counts->Failed, counts->AlreadyConnected};
                           return m;
                         });
}

std::string renderMCPImportPicker(const mcpImportPicker& p, int width, int maxRows) {
  const std::string head = accent("Import MCP from cc-switch") + "\n" + dim("Space select · Enter import · Esc cancel") + "\n";
  std::vector<std::string> rows;
  for (size_t i = 0; i < p.candidates.size(); ++i) {
    const bool here = static_cast<int>(i) == p.cursor;
    std::string row = fmt::format("{} {} {} {}", here ? "›" : " ", p.checked[i] ? "[x]" : "[ ]",
                                  padRunes(p.candidates[i].Entry.Name, 34),
                                  dim(joinReasons(p.candidates[i].Reasons)));
    if (here && colorEnabled) row = "\33[7m" + row + "\33[0m";
    rows.push_back(std::move(row));
  }
  return fitList(static_cast<int>(rows.size()), p.cursor, p.listTop, maxRows, [&](int first, int count) {
           return renderDialogPanel(listBody(head, rows, first, count, ""), std::max(width, 10));
         }).text;
}

std::string chatTUI::renderMCPImport(int maxRows) const {
  if (!mcpImport) return dialogs->renderMCPImport();
  return renderMCPImportPicker(*mcpImport, width, maxRows);
}

}  // namespace tarnwick::cli
