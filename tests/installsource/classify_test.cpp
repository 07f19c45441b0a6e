// Source classification and naming, as tables of the cases that decide each rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/accessors.h"
#include "installsource/install_source.h"
#include "support/temp_tree.h"

namespace tarnwick::installsource {
namespace {

TEST(Classify, IsURL) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/a", true},  {"HTTPS://Example.com", true},
      {"http://127.0.0.1:8080", true},  {"http://[::1]:9/x", true},
      {"http:///nohost", false},        {"C:\\skills\\a.md", false},
      {"c:/skills/a.md", false},        {"server-filesystem", false},
      {"file:///etc/passwd", false},    {"ftp://example.com/a", false},
      {"https://exa mple.com/", false}, {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(isURL(in), want) << in;
}

TEST(Classify, MarkdownAndManifestURLs) {
  const struct {
    std::string in;
    bool md, manifest;
  } cases[] = {
      {"https://x.dev/a/SKILL.md", true, false},
      {"https://x.dev/a/guide.MD?raw=1#top", true, false},
      {"https://x.dev/a/skill.md.txt", false, false},
      {"https://x.dev/a%2Fb.md", true, false},
      {"https://x.dev/repo/.mcp.json", false, true},
      {"https://x.dev/repo/.MCP.JSON/", false, true},
      {"https://x.dev/repo/x.mcp.json", false, false},
      {"https://x.dev/", false, false},
      {"https://x.dev/%zz.md", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeMarkdownURL(c.in), c.md) << c.in;
    EXPECT_EQ(looksLikeMCPJSONURL(c.in), c.manifest) << c.in;
  }
}

TEST(Classify, RemoteMCPEndpoint) {
  const std::pair<std::string, bool> cases[] = {
      {"https://mcp.example.com/", true},
      {"https://mcp-tools.example.com/any", true},
      {"https://api.mcp.example.com/", true},
      {"https://docs-mcp.example.com/", true},
      {"https://example.com/v1/SSE", true},
      {"https://example.com/MCP", true},
      {"https://example.com/api", false},
      {"https://mcpserver.example.com/", false},
      {"https://%zz", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(looksLikeRemoteMCPEndpoint(in), want) << in;
}

TEST(Classify, RawGitHubBlobURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://github.com/o/r/blob/main/skills/pdf/SKILL.md?plain=1#L3",
       "https://raw.githubusercontent.com/o/r/main/skills/pdf/SKILL.md"},
      {"https://GitHub.com/o/r/raw/v1/SKILL.md",
       "https://raw.githubusercontent.com/o/r/v1/SKILL.md"},
      {"https://github.com/o/r/blob/main", "https://github.com/o/r/blob/main"},
      {"https://github.com/o/r/tree/main/skills", "https://github.com/o/r/tree/main/skills"},
      {"https://gitlab.com/o/r/blob/main/a.md", "https://gitlab.com/o/r/blob/main/a.md"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rawGitHubBlobURL(in), want) << in;
}

TEST(Classify, LooksLikePackage) {
  const std::pair<std::string, bool> cases[] = {
      {"server-filesystem", true},
      {"@scope/server", true},
      {"pkg.name_1", true},
      {"@scope", false},
      {"@scope/a/b", false},
      {"./x", false},
      {"/abs", false},
      {".hidden", false},
      {"pkg@1.2.3", false},
      {"my pkg", false},
      {"a\\b", false},
      {"a/b", false},
      {"", false},
      {"@/x", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(looksLikePackage(in), want) << in;
}

TEST(Classify, IsExecutable) {
  tarnwick::testing::TempTree t;
  std::string ps1 = t.write("run.PS1", "x");
  std::string plain = t.write("server", "x");
  std::string script = t.write("server.sh", "x");
  ::chmod(ps1.c_str(), 0644);
  ::chmod(plain.c_str(), 0644);
  ::chmod(script.c_str(), 0754);
  std::string dir = t.mkdir("tool.exe");
  std::string groupOnly = t.write("g", "x");
  ::chmod(groupOnly.c_str(), 0610);
  std::string link = t.path("link.exe");
  ASSERT_EQ(::symlink(script.c_str(), link.c_str()), 0);
  const std::pair<std::string, bool> cases[] = {
      {ps1, true}, {plain, false}, {script, true}, {dir, false}, {groupOnly, true}, {link, false},
  };
  for (const auto& [path, want] : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(isExecutable(path, st), want) << path;
  }
}

TEST(Naming, NameFromURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://x.dev/skills/PDF-Tools.md", "pdf-tools"},
      {"https://x.dev/skills/folder/", "folder"},
      {"https://x.dev/", "mcp"},
      {"https://x.dev", "mcp"},
      {"https://x.dev/a.tar.gz", "a.tar"},
      {"https://x.dev/%zz", "skill"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(nameFromURL(in), want) << in;
}

TEST(Naming, MCPNameFromURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:3000/mcp", "local-3000"},
      {"http://127.0.0.1/sse", "local"},
      {"http://[::1]:8080/", "local-8080"},
      {"https://mcp.alpha.com/", "alpha"},
      {"https://api.alpha.co.uk/", "alpha"},
      {"https://server.alpha.io/", "server"},
      {"https://a.b.example.com/", "example"},
      {"https://www.example.org/mcp", "example"},
      {"https://mcp-github.dev/", "github"},
      {"https://intranet/mcp", "intranet"},
      {"https://MCP_Tools/x", "tools"},
      {"file:///x", "mcp"},
      {"https://%zz", "mcp"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mcpNameFromURL(in), want) << in;
}

TEST(Naming, SanitizeName) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Server (beta)", "my-server-beta"},
      {"@scope/pkg", "scope-pkg"},
      {"a -b", "a--b"},
      {"a- b", "a-b"},
      {"..x..", "x"},
      {"\xC3\xA9\xC3\xA8", "mcp"},  // only non-ASCII letters
      {"caf\xC3\xA9 menu", "caf-menu"},
      {"  Tab\tName  ", "tab-name"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + "-b", std::string(63, 'a')},
      {"", "mcp"},
      {"@@x", "x"},
  };
  for (const auto& [in, want] : cases) {
    std::string got = sanitizeName(in);
    EXPECT_EQ(got, want) << in;
    EXPECT_TRUE(config::IsValidSkillName(got)) << got;
  }
}

TEST(Naming, SmallHelpers) {
  EXPECT_TRUE(cleanMap({}).empty());
  EXPECT_TRUE(cleanMap({{"  ", "v"}}).empty());
  EXPECT_EQ(cleanMap({{" A ", " v "}, {"", "x"}, {"B", ""}}), (StringMap{{"A", " v "}, {"B", ""}}));
  EXPECT_EQ(collapseSpaces("  one\n two\t\tthree  "), "one two three");
  EXPECT_EQ(collapseSpaces(" \n "), "");
  EXPECT_EQ(firstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  EXPECT_EQ(extensionOf("a/b.c/d"), "");
  EXPECT_EQ(extensionOf("a\\b.MD"), ".MD");
}

TEST(Words, Normalisers) {
  const struct {
    std::string in, kind, mode, transport;
  } cases[] = {
      {" MCP ", "mcp", "auto", "auto"},
      {"Skill", "skill", "auto", "auto"},
      {"copy", "auto", "copy", "auto"},
      {" LINK", "auto", "link", "auto"},
      {"register", "auto", "register", "auto"},
      {"streamable-http", "auto", "auto", "http"},
      {"streamable_http", "auto", "auto", "auto"},
      {"SSE", "auto", "auto", "sse"},
      {"stdio", "auto", "auto", "stdio"},
      {"http", "auto", "auto", "http"},
      {"", "auto", "auto", "auto"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeKind(c.in), c.kind) << c.in;
    EXPECT_EQ(normalizeMode(c.in), c.mode) << c.in;
    EXPECT_EQ(normalizeTransport(c.in), c.transport) << c.in;
  }
  const struct {
    std::string in, tier;
    bool known;
  } tiers[] = {
      {" EAGER ", "eager", true},         {"", "lazy", true},      {"lazy", "lazy", true},
      {"Background", "background", true}, {"warm", "lazy", false}, {"  ", "lazy", true},
  };
  for (const auto& c : tiers) {
    EXPECT_EQ(normalizeTier(c.in), std::make_pair(c.tier, c.known)) << c.in;
  }
}

}  // namespace
}  // namespace tarnwick::installsource
