#include "outputstyle/outputstyle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::outputstyle {
namespace {

using tarnwick::testing::TempTree;
using testsupport::EnvOverride;

// Runs in a temporary working directory with a temporary home; restores both.
struct StylesFixture : ::testing::Test {
  TempTree tree;
  EnvOverride env{{"HOME", tree.path("home")}};
  std::string oldCwd;
  void SetUp() override {
    char buf[4096];
    ASSERT_TRUE(::getcwd(buf, sizeof buf));
    oldCwd = buf;
    ASSERT_EQ(::chdir(tree.mkdir("work").c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(oldCwd.c_str()), 0); }
};

TEST(OutputStyles, Builtins) {
  struct {
    std::string name, description;
    size_t bytes;
  } wants[] = {
      {"explanatory", "Explain non-obvious implementation choices as you go", 269},
      {"learning", "Collaborate and leave TODO(human) stubs for the user to complete", 356},
      {"concise", "Terse replies: minimal prose, code and bullets only", 206},
  };
  auto all = builtinStyles();
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(wants[i].name);
    EXPECT_EQ(all[i].Name, wants[i].name);
    EXPECT_EQ(all[i].Description, wants[i].description);
    EXPECT_TRUE(all[i].KeepCoding && all[i].Builtin && all[i].Path.empty());
    std::string title = wants[i].name;
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
    EXPECT_TRUE(all[i].Body.starts_with("Communication style — " + title + ":")) << all[i].Body;
    EXPECT_EQ(all[i].Body.find('\n'), std::string::npos) << "one paragraph";
    EXPECT_NEAR(static_cast<double>(all[i].Body.size()), wants[i].bytes, wants[i].bytes * 0.15);
  }
}

TEST_F(StylesFixture, DirsHomeFirstThenWorkingDirectoryRelative) {
  std::string h = tree.path("home");
  EXPECT_EQ(Dirs(),
            (std::vector<std::string>{h + "/.claude/output-styles", h + "/.agent/output-styles",
                                      h + "/.agents/output-styles", h + "/.tarnwick/output-styles",
                                      ".claude/output-styles", ".agent/output-styles",
                                      ".agents/output-styles", ".tarnwick/output-styles"}));
  EnvOverride noHome{{"HOME", std::nullopt}};
  EXPECT_EQ(Dirs().size(), 4u);
}

TEST_F(StylesFixture, ResolveOverridesAndApply) {
  // Built-in lookup ignores case and blanks; default and unknown names give no style.
  auto concise = Resolve(" Concise ", Dirs());
  ASSERT_TRUE(concise);
  EXPECT_TRUE(concise->Builtin);
  for (std::string_view none : {"", "default", " DEFAULT ", "nope"}) {
    EXPECT_FALSE(Resolve(none, Dirs())) << none;
  }

  // A working-directory file replaces the built-in; a higher folder's file with the
  // front-matter name Concise replaces that in turn.
  tree.write("work/.claude/output-styles/concise.md", "---\ndescription: mine\n---\nShort.\n");
  auto fromClaude = Resolve("concise", Dirs());
  ASSERT_TRUE(fromClaude);
  EXPECT_EQ(fromClaude->Body, "Short.");
  EXPECT_EQ(fromClaude->Path, ".claude/output-styles/concise.md");
  EXPECT_FALSE(fromClaude->Builtin);
  tree.write("work/.tarnwick/output-styles/terse.md", "---\nname: Concise\n---\nShorter.\n");
  auto top = Resolve("CONCISE", Dirs());
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Name, "Concise");
  EXPECT_EQ(top->Body, "Shorter.");
  EXPECT_TRUE(top->KeepCoding);

  tree.write("work/.tarnwick/output-styles/replace.md",
             "---\nkeep-coding-instructions: Off \n---\nOnly this.\n");
  tree.write("work/.tarnwick/output-styles/keep.md",
             "---\nkeep-coding-instructions: yes\n---\nAppended.\n");
  tree.write("work/.tarnwick/output-styles/empty.md", "---\nname: empty\n---\n  \n");
  tree.write("work/.tarnwick/output-styles/notes.MD", "upper-case extension");
  tree.write("work/.tarnwick/output-styles/sub/deep.md", "not read");
  tree.write("work/.tarnwick/output-styles/bom.md",
             "\xEF\xBB\xBF---\nname: other\n---\nwith mark\n");

  auto all = List(Dirs());
  std::vector<std::string> names;
  for (const OutputStyle& s : all) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Concise", "bom", "explanatory", "keep", "learning",
                                             "replace"}));

  auto replace = Resolve("replace", Dirs());
  ASSERT_TRUE(replace);
  EXPECT_FALSE(replace->KeepCoding);
  EXPECT_EQ(Apply("BASE", *replace), "Only this.");
  EXPECT_EQ(Apply("BASE", *Resolve("keep", Dirs())), "BASE\n\nAppended.");
  EXPECT_EQ(Apply("BASE", *top), "BASE\n\nShorter.");
  EXPECT_EQ(Apply(" \n", *top), "Shorter.");
  EXPECT_EQ(Apply("BASE", OutputStyle{.Name = "blank", .Body = "  "}), "BASE");

  auto bom = Resolve("bom", Dirs());
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->Body, "\xEF\xBB\xBF---\nname: other\n---\nwith mark");
}

TEST(OutputStyles, IsFalse) {
  for (std::string_view v : {"0", "no", " OFF ", "False"}) EXPECT_TRUE(isFalse(v)) << v;
  for (std::string_view v : {"", "yes", "1", "nope"}) EXPECT_FALSE(isFalse(v)) << v;
}

}  // namespace
}  // namespace tarnwick::outputstyle
