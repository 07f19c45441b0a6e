// The ignore-file pattern matcher: for patterns made only of plain characters, "*" and "?"
// it agrees with fnmatch(3) in pathname mode, and any pattern and path are matched in time
// linear in their lengths (libFuzzer's per-input limit for this target is 2 s).
#include <fnmatch.h>

#include <string>

#include "fuzz.h"
#include "tool/builtin/gitignore.h"

namespace tarnwick::fuzz {

void FuzzGitignore(std::string_view data) {
  // The pattern, a line feed, the path.
  size_t nl = data.find('\n');
  std::string pattern(data.substr(0, nl));
  std::string path(nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1));
  bool got = tool::builtin::wildMatch(pattern, path);
  bool simple = pattern.find_first_of("[\\") == std::string::npos &&
                pattern.find("**") == std::string::npos &&
                pattern.find('\0') == std::string::npos && path.find('\0') == std::string::npos;
  if (!simple) return;
  bool want = ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0;
  Check(got == want, "wildMatch(" + pattern + ", " + path + ") is " + (got ? "true" : "false") +
                         ", fnmatch says otherwise");
}

}  // namespace tarnwick::fuzz
