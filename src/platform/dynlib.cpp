#include "platform/dynlib.h"

#include <dlfcn.h>

#include <string>

namespace tarnwick::platform {

base::Status LoadDynamicLibrary(const char* soname, std::string_view what,
                                std::span<const DynamicSymbol> symbols) {
  std::string prefix = "cannot load " + std::string(what) + ": ";
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return base::Fail(base::NewError(prefix + (why ? why : soname)));
  }
  for (const DynamicSymbol& s : symbols) {
    *s.slot = ::dlsym(handle, s.name);
    if (!*s.slot) {
      ::dlclose(handle);
      return base::Fail(base::NewError(prefix + soname + " lacks " + s.name));
    }
  }
  return {};
}

}  // namespace tarnwick::platform
