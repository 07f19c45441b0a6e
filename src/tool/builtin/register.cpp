#include "tool/builtin/builtin.h"

namespace tarnwick::tool::builtin {

void RegisterBuiltins() {
  RegisterBuiltin(NewReadFile());
  RegisterBuiltin(NewWriteFile());
  RegisterBuiltin(NewEditFile());
  RegisterBuiltin(NewMultiEdit());
  RegisterBuiltin(NewDeleteRange());
  RegisterBuiltin(NewNotebookEdit());
}

}  // namespace tarnwick::tool::builtin
