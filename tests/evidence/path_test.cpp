/*
 * Tests path normalization in both styles: text is trimmed and lowercased, including letters
 * outside ASCII, separators are unified to the style's own, doubled separators collapse, and . and
 * .. segments are resolved. A .. cannot climb above a root, leading .. segments of a relative path
 * remain, and an all-blank path becomes empty. Windows adds drive and UNC roots.
 */
#include "evidence/path.h"

#include <gtest/gtest.h>

namespace tarnwick::evidence {
namespace {

struct PathCase {
  const char* in;
  const char* want;
};

TEST(NormalizePath, PosixRules) {
  const PathCase cases[] = {
      {"SRC/App.go", "src/app.go"},
      {"  ./src\\App.go \t", "src/app.go"},
      {"src//app.go", "src/app.go"},
      {"a/b/../c/./d/", "a/c/d"},
      {"/../a", "/a"},
      {"../../x/..", "../.."},
      {"a/..", "."},
      {"./", "."},
      {"/", "/"},
      {"ÄBC/Déf", "äbc/déf"},
      {"   ", ""},
  };
  for (const PathCase& c : cases) EXPECT_EQ(normalizePath(c.in, PathStyle::kPosix), c.want) << c.in;
}

TEST(NormalizePath, WindowsRules) {
  const PathCase cases[] = {
      {"SRC/App.go", "src\\app.go"},
      {"  ./src\\App.go ", "src\\app.go"},
      {"C:\\Users\\A\\..\\B\\", "c:\\users\\b"},
      {"C:/x/../..", "c:\\"},
      {"C:x\\..\\..", "c:.."},
      {"C:\\..\\x", "c:\\x"},
      {"C:", "c:."},
      {"\\\\Server\\Share\\x\\..\\y", "\\\\server\\share\\y"},
      {"//server/share", "\\\\server\\share"},
      {"/../a", "\\a"},
      {"..\\a\\.\\b", "..\\a\\b"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(normalizePath(c.in, PathStyle::kWindows), c.want) << c.in;
  }
}

TEST(NormalizePaths, DropsBlanksKeepsOrder) {
  EXPECT_EQ(normalizePaths({"b", " ", "", "A"}, PathStyle::kPosix),
            (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace tarnwick::evidence
