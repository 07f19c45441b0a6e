/*
 * Checks the file layout derived from HOME and XDG_CONFIG_HOME. The user directory is an absolute,
 * cleaned XDG_CONFIG_HOME plus "tarnwick", else HOME/.config/tarnwick, and HOME counts only when
 * absolute. Paths under an unknown directory come back empty rather than relative. Workspace
 * slugs, root normalization, command-directory order and config-source choice are also covered,
 * with each EnvOverride restoring the variables at the end of its scope.
 */
#include "config/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fileutil/credentials.h"
#include "fileutil/path.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::config {
namespace {

using Env = std::optional<std::string_view>;

// nullopt leaves the variable unset, while "" sets it to the empty string, which the two rows
// treat differently.
struct UserDirCase {
  const char* name;
  Env home;
  Env xdg;
  const char* wantUserDir;
  const char* wantHome;
};

TEST(Paths, UserAndHomeDirectoriesFromTheEnvironment) {
  // A relative or empty XDG_CONFIG_HOME is ignored, a relative HOME gives an empty home, and with
  // neither usable the user directory is "".
  const UserDirCase cases[] = {
      {"xdg wins", "/h/u", "/x/cfg", "/x/cfg/tarnwick", "/h/u"},
      {"xdg cleaned", "/h/u", "/x//cfg/", "/x/cfg/tarnwick", "/h/u"},
      {"home fallback", "/h/u", std::nullopt, "/h/u/.config/tarnwick", "/h/u"},
      {"empty xdg falls back", "/h/u", "", "/h/u/.config/tarnwick", "/h/u"},
      {"relative xdg ignored", "/h/u", "rel/cfg", "/h/u/.config/tarnwick", "/h/u"},
      {"xdg without home", std::nullopt, "/x/cfg", "/x/cfg/tarnwick", ""},
      {"neither", std::nullopt, std::nullopt, "", ""},
      {"relative home is unknown", "rel/home", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EnvOverride env({{"HOME", c.home}, {"XDG_CONFIG_HOME", c.xdg}});
    EXPECT_EQ(MemoryUserDir(), c.wantUserDir);
    EXPECT_EQ(HomeDir(), c.wantHome);
    // The tools' guard finds the same credentials file, or the setup wizard's fallback.
    const std::string creds = UserCredentialsPath();
    EXPECT_EQ(fileutil::CredentialFilePaths(),
              std::vector<std::string>{creds.empty() ? std::string(".env") : creds});
  }
}

TEST(Paths, FilesUnderTheUserDirectory) {
  testsupport::EnvOverride env({{"HOME", "/h/u"}, {"XDG_CONFIG_HOME", "/x"}});
  EXPECT_EQ(UserConfigPath(), "/x/tarnwick/config.toml");
  EXPECT_EQ(UserCredentialsPath(), "/x/tarnwick/credentials");
  EXPECT_EQ(ArchiveDir(), "/x/tarnwick/archive");
  EXPECT_EQ(SessionDir(), "/x/tarnwick/sessions");
  EXPECT_EQ(CacheDir(), "/x/tarnwick/cache");
  // The project path is trimmed and slugged under projects/, and a blank path gives "" rather than
  // a directory.
  EXPECT_EQ(ProjectSessionDir("/home/u/p"), "/x/tarnwick/projects/-home-u-p/sessions");
  EXPECT_EQ(ProjectSessionDir("  /home/u/p  "), "/x/tarnwick/projects/-home-u-p/sessions");
  EXPECT_EQ(ProjectSessionDir("   "), "");
  EXPECT_EQ(legacyConfigPath(), "/h/u/.tarnwick/config.json");

  auto cwd = fileutil::AbsPath(".");
  ASSERT_TRUE(cwd);
  // A relative project path is first made absolute against the current directory, then slugged.
  EXPECT_EQ(ProjectSessionDir("sub"),
            "/x/tarnwick/projects/" + WorkspaceSlug(*cwd + "/sub") + "/sessions");
}

TEST(Paths, UnknownDirectoriesLeaveDependentPathsEmpty) {
  testsupport::EnvOverride env({{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
  for (const std::string& p : {UserConfigPath(), UserCredentialsPath(), ArchiveDir(), SessionDir(),
                               CacheDir(), ProjectSessionDir("/p"), legacyConfigPath()}) {
    EXPECT_EQ(p, "");
  }
  // With no home or user directory, only the root's own command directories remain.
  EXPECT_EQ(CommandDirsForRoot("/r"),
            (std::vector<std::string>{"/r/.claude/commands", "/r/.agent/commands",
                                      "/r/.agents/commands", "/r/.tarnwick/commands"}));
}

TEST(Paths, WorkspaceSlug) {
  // '/', '\\' and ':' each become '-', so "C:\\" yields "C--"; a relative path keeps no leading
  // dash.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/p", "-home-u-p"},
      {"C:\\Users\\u\\proj", "C--Users-u-proj"},
      {"rel/dir", "rel-dir"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WorkspaceSlug(in), want) << in;
}

TEST(Paths, RootsAndProjectFiles) {
  // Roots are cleaned lexically, with "" becoming "."; for "." and "" the project file is the bare
  // "tarnwick.toml", with no "./" prefix.
  EXPECT_EQ(ResolveRoot(""), ".");
  EXPECT_EQ(ResolveRoot("."), ".");
  EXPECT_EQ(ResolveRoot("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(ResolveRoot("./x/"), "x");
  EXPECT_EQ(ProjectConfigPath("."), "tarnwick.toml");
  EXPECT_EQ(ProjectConfigPath(""), "tarnwick.toml");
  EXPECT_EQ(ProjectConfigPath("/p/q/"), "/p/q/tarnwick.toml");
}

TEST(Paths, CommandDirectoriesInAscendingPriority) {
  testsupport::EnvOverride env({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}});
  // Lowest priority comes first: the home directories, then the user config directory, then the
  // root's, with the root's trailing slash cleaned off.
  EXPECT_EQ(CommandDirsForRoot("/r/"),
            (std::vector<std::string>{
                "/h/.claude/commands", "/h/.agent/commands", "/h/.agents/commands",
                "/h/.tarnwick/commands", "/x/tarnwick/commands", "/r/.claude/commands",
                "/r/.agent/commands", "/r/.agents/commands", "/r/.tarnwick/commands"}));
  EXPECT_EQ(CommandDirsForRoot(".").back(), ".tarnwick/commands");
}

TEST(Paths, SourcePathPrefersTheProjectFile) {
  tarnwick::testing::TempTree tree;
  testsupport::EnvOverride env({{"HOME", tree.path("home")}, {"XDG_CONFIG_HOME", tree.path("x")}});
  std::string root = tree.mkdir("p");
  // With no config file the result is ""; a user config.toml is used until the project's
  // tarnwick.toml appears and takes over.
  EXPECT_EQ(SourcePathForRoot(root), "");
  std::string user = tree.write("x/tarnwick/config.toml", "");
  EXPECT_EQ(SourcePathForRoot(root), user);
  std::string project = tree.write("p/tarnwick.toml", "");
  EXPECT_EQ(SourcePathForRoot(root), project);
}

}  // namespace
}  // namespace tarnwick::config
