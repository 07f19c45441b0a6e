/*
 * Registers every built-in tool, each built by its factory with no arguments, so the search and
 * shell tools take their declared defaults: an empty workDir, which means the process's working
 * directory, and default BashOptions.
 */
#include "tool/builtin/builtin.h"
#include "tool/builtin/search.h"
#include "tool/builtin/web.h"
#include "tool/builtin/shell.h"

namespace tarnwick::tool::builtin {

void RegisterBuiltins() {
  RegisterBuiltin(NewReadFile());
  RegisterBuiltin(NewWriteFile());
  RegisterBuiltin(NewEditFile());
  RegisterBuiltin(NewMultiEdit());
  RegisterBuiltin(NewDeleteRange());
  RegisterBuiltin(NewNotebookEdit());
  RegisterBuiltin(NewDeleteSymbol());
  RegisterBuiltin(NewGlob());
  RegisterBuiltin(NewLs());
  RegisterBuiltin(NewGrep());
  RegisterBuiltin(NewWebFetch());
  RegisterBuiltin(NewWebSearch());
  RegisterBuiltin(NewBash());
  RegisterBuiltin(NewBashOutput());
  RegisterBuiltin(NewKillShell());
  RegisterBuiltin(NewWait());
  RegisterBuiltin(NewTodoWrite());
  RegisterBuiltin(NewCompleteStep());
}

}  // namespace tarnwick::tool::builtin
