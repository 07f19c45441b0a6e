/*
 * Resolves libarchive once, lazily, and hands out a pointer to the resolved table. The macro
 * expands to one symbol entry per listed function, mapping its "archive_" name to the matching
 * ArchiveApi field. The result of the first attempt, success or error, is kept in a function-local
 * static.
 */
#include "codegraph/archive_lib.h"

#include "platform/dynlib.h"

namespace tarnwick::codegraph {

std::expected<const ArchiveApi*, base::Error> Archive() {
  // A failed load is cached with everything else, so later calls return the same error without
  // retrying.
  static const std::expected<ArchiveApi, base::Error> loaded =
      []() -> std::expected<ArchiveApi, base::Error> {
    ArchiveApi api;
// read_new expands to {"archive_read_new", &api.read_new}.
#define TW_ARCHIVE_SYMBOL(name) {"archive_" #name, reinterpret_cast<void**>(&api.name)},
    const platform::DynamicSymbol symbols[] = {TW_ARCHIVE_FUNCTIONS(TW_ARCHIVE_SYMBOL)};
#undef TW_ARCHIVE_SYMBOL
    if (auto ok = platform::LoadDynamicLibrary("libarchive.so.13", "libarchive", symbols); !ok) {
      return std::unexpected(ok.error());
    }
    return api;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace tarnwick::codegraph
