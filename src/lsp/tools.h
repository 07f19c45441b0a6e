// The four read-only tools through which the model asks the language servers.
#pragma once

#include <memory>
#include <vector>

#include "lsp/manager.h"
#include "tool/tool.h"

namespace tarnwick::lsp {

/// lsp_definition, lsp_references, lsp_hover and lsp_diagnostics over one manager, in
/// that order.
std::vector<std::shared_ptr<tool::Tool>> Tools(std::shared_ptr<Manager> m);

}  // namespace tarnwick::lsp
