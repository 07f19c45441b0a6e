/*
 * Membership tests over the two fixed tables, each an exact, case-sensitive linear search of a
 * constant array.
 */
#include "tool/builtin/tables.h"

#include <algorithm>

namespace tarnwick::tool::builtin {

bool isSkippedDir(std::string_view name) {
  return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end();
}

bool isEvidenceKind(std::string_view kind) {
  return std::find(kEvidenceKinds.begin(), kEvidenceKinds.end(), kind) != kEvidenceKinds.end();
}

}  // namespace tarnwick::tool::builtin
