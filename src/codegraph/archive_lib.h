// libarchive, loaded on first use (platform/dynlib.h): only unpacking a downloaded
// code-graph release needs it, and linking it loaded its compression and XML libraries
// (with ICU) at every start of the program.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <expected>

#include "base/error.h"

namespace tarnwick::codegraph {

// The libarchive functions the installer calls, without their "archive_" prefix.
#define TW_ARCHIVE_FUNCTIONS(X)                                                                  \
  X(read_new)                                                                                    \
  X(read_free) X(read_support_filter_gzip) X(read_support_format_tar) X(read_support_format_zip) \
      X(read_open_memory) X(read_next_header) X(read_data) X(error_string) X(entry_pathname)     \
          X(entry_filetype) X(entry_hardlink) X(entry_symlink) X(entry_perm)

/// Pointers to the libarchive functions, all resolved from one loaded library.
struct ArchiveApi {
#define TW_ARCHIVE_FIELD(name) decltype(&::archive_##name) name = nullptr;
  TW_ARCHIVE_FUNCTIONS(TW_ARCHIVE_FIELD)
#undef TW_ARCHIVE_FIELD
};

/// The process's libarchive ("libarchive.so.13"), loaded by the first call; every call
/// returns that first answer. Safe from any thread.
std::expected<const ArchiveApi*, base::Error> Archive();

}  // namespace tarnwick::codegraph
