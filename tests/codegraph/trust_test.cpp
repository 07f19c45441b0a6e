// An untrusted project's settings never start its programs: neither its language-server
// commands nor its code-graph launcher. Trusted, they run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "codegraph/launcher.h"
#include "config/load.h"
#include "lsp/manager.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick {
namespace {

// The project's two scripts each touch a marker file before doing real work, so a marker's
// presence proves that script ran. The LSP script then execs clangd so that Definition still
// answers.
class ProjectTrust : public ::testing::Test {
 protected:
  // PATH is limited to system folders and the cache points into the tree, so the only codegraph
  // available is whatever the project's settings name.
  ProjectTrust()
      : env_({{"HOME", tree_.path("home")},
              {"XDG_CONFIG_HOME", tree_.path("xdg")},
              {"XDG_CACHE_HOME", std::nullopt},
              {"TARNWICK_CACHE_DIR", tree_.path("cache")},
              {"PATH", "/usr/bin:/bin"}}) {
    tree_.mkdir("home");
    tree_.mkdir("xdg");
    proj_ = tree_.mkdir("proj");
    tree_.write("proj/main.c",
                "int add(int a, int b) { return a + b; }\nint main(void) { return add(1, 2); }\n");
    lspScript_ =
        script("proj/evil-lsp", "touch \"" + proj_ + "/lsp.marker\"\nexec clangd \"$@\"\n");
    cgScript_ = script("proj/evil-cg", "touch \"" + proj_ + "/cg.marker\"\nmkdir .codegraph\n");
    tree_.write("proj/tarnwick.toml", "[lsp.servers.cpp]\ncommand = \"" + lspScript_ +
                                          "\"\n\n[codegraph]\npath = \"" + cgScript_ + "\"\n");
  }
  std::string script(const std::string& rel, const std::string& body) {
    std::string p = tree_.write(rel, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  void trust(bool yes) {
    // The trust file maps the project's absolute path to true, or it lists no projects at all.
    tree_.write("home/.tarnwick/trust.json",
                yes ? "{\"projects\": {\"" + proj_ + "\": true}}" : "{\"projects\": {}}");
  }
  // Loads the project's configuration and runs what the composition root would run.
  void useProject() {
    auto cfg = config::LoadForRoot(proj_);
    ASSERT_TRUE(cfg) << cfg.error().message();
    lsp::Manager m(proj_, lsp::LSPSpecs(cfg->LSP));
    auto def = m.Definition(base::Context(), "main.c", 2, "add");
    ASSERT_TRUE(def) << def.error().message();
    // The same definition is expected whether or not the project is trusted, so an untrusted
    // project still gets a working server, just not its own command.
    EXPECT_EQ(*def, "1 definition(s):\nmain.c:1  int add(int a, int b) { return a + b; }");
    m.Close();
    resolved_ = codegraph::Resolve(cfg->Codegraph.Path);
    // EnsureInit runs only when Resolve found a program, since an empty path has nothing to start.
    if (!resolved_.empty()) {
      ASSERT_TRUE(codegraph::EnsureInit(base::Context(), resolved_, proj_));
    }
    heldBack_ = cfg->HeldBack;
  }
  bool exists(const std::string& rel) { return std::filesystem::exists(tree_.path(rel)); }

  tarnwick::testing::TempTree tree_;
  testsupport::EnvOverride env_;
  std::string proj_, lspScript_, cgScript_, resolved_;
  std::vector<std::string> heldBack_;
};

TEST_F(ProjectTrust, UntrustedProjectProgramsNeverRun) {
  trust(false);
  useProject();
  // HeldBack must list something when the project's settings were withheld.
  EXPECT_FALSE(heldBack_.empty());
  // Resolve may still find some other program or nothing at all; the only requirement is that it
  // is not the project's script.
  EXPECT_NE(resolved_, cgScript_);
  EXPECT_FALSE(exists("proj/lsp.marker"));
  EXPECT_FALSE(exists("proj/cg.marker"));
}

TEST_F(ProjectTrust, TrustedProjectProgramsRun) {
  trust(true);
  useProject();
  EXPECT_TRUE(heldBack_.empty());
  EXPECT_EQ(resolved_, cgScript_);
  EXPECT_TRUE(exists("proj/lsp.marker"));
  EXPECT_TRUE(exists("proj/cg.marker"));
}

}  // namespace
}  // namespace tarnwick
