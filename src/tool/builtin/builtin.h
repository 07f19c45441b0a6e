// The built-in tools through which the model reads and changes files. Each tool is an
// immutable value: its fields are fixed at construction, so one instance serves any number
// of concurrent calls. An empty workDir resolves relative paths against the process's
// working directory; empty roots leave writes unconfined (roots are real paths, as
// realRoots gives them).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tool/tool.h"

namespace tarnwick::tool::builtin {

std::shared_ptr<Tool> NewReadFile(std::string workDir = "");
std::shared_ptr<Tool> NewWriteFile(std::vector<std::string> roots = {}, std::string workDir = "");
std::shared_ptr<Tool> NewEditFile(std::vector<std::string> roots = {}, std::string workDir = "");
std::shared_ptr<Tool> NewMultiEdit(std::vector<std::string> roots = {}, std::string workDir = "");
std::shared_ptr<Tool> NewDeleteRange(std::vector<std::string> roots = {}, std::string workDir = "");
std::shared_ptr<Tool> NewNotebookEdit(std::vector<std::string> roots = {},
                                      std::string workDir = "");
std::shared_ptr<Tool> NewDeleteSymbol(std::vector<std::string> roots = {},
                                      std::string workDir = "");

/// Files the unbound instance of every built-in tool in the process-wide catalogue
/// (tool::RegisterBuiltin). Called once, from start-up code, before other threads run.
void RegisterBuiltins();

}  // namespace tarnwick::tool::builtin
