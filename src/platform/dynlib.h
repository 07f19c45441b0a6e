// Shared libraries loaded on first use, for the heavy libraries that most runs of the
// program never need: linking them made every start pay for loading them and their own
// dependencies.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace tarnwick::platform {

/// One function to resolve: its symbol name and where its address goes.
struct DynamicSymbol {
  const char* name;
  void** slot;
};

/// Loads soname and fills every slot; the library stays loaded for the life of the
/// process. On failure no slot is to be used, and the error reads "cannot load <what>: "
/// and the loader's reason or the missing symbol.
base::Status LoadDynamicLibrary(const char* soname, std::string_view what,
                                std::span<const DynamicSymbol> symbols);

}  // namespace tarnwick::platform
