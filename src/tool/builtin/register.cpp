#include "tool/builtin/builtin.h"
#include "tool/builtin/search.h"

namespace tarnwick::tool::builtin {

void RegisterBuiltins() {
  RegisterBuiltin(NewReadFile());
  RegisterBuiltin(NewWriteFile());
  RegisterBuiltin(NewEditFile());
  RegisterBuiltin(NewMultiEdit());
  RegisterBuiltin(NewDeleteRange());
  RegisterBuiltin(NewNotebookEdit());
  RegisterBuiltin(NewGlob());
  RegisterBuiltin(NewLs());
  RegisterBuiltin(NewGrep());
}

}  // namespace tarnwick::tool::builtin
