// The manager and tools against a real clangd.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lsp/manager.h"
#include "lsp/tools.h"
#include "support/temp_tree.h"

namespace tarnwick::lsp {
namespace {

// Runs the manager against a real clangd, so the test depends on that server being installed and
// can take seconds while it indexes.
TEST(Clangd, DefinitionAndDiagnosticsOfARealServer) {
  tarnwick::testing::TempTree tree;
  tree.write("main.c",
             "int add(int a, int b) { return a + b; }\nint main(void) { return add(1, 2); }\n");
  auto m = std::make_shared<Manager>(tree.root(), DefaultSpecs());
  auto tools = Tools(m);
  auto def = tools[0]->Execute(base::Context(), R"({"file":"main.c","line":2,"symbol":"add"})");
  ASSERT_FALSE(def.Err) << def.Err.message();
  EXPECT_EQ(def.Output, "1 definition(s):\nmain.c:1  int add(int a, int b) { return a + b; }");

  // With no error in the source, diagnostics come back as a single sentence rather than an empty
  // list.
  auto clean = tools[3]->Execute(base::Context(), R"({"file":"main.c"})");
  ASSERT_FALSE(clean.Err) << clean.Err.message();
  EXPECT_EQ(clean.Output, "no diagnostics for main.c");

  tree.write("main.c",
             "int add(int a, int b) { return a + b; }\nint main(void) { return add(1, "
             "undefined_name); }\n");
  std::string last;
  // Diagnostics for the rewritten file arrive on the server's own schedule, so the tool is polled
  // for up to 60 seconds until an error appears.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    auto r = tools[3]->Execute(base::Context(), R"({"file":"main.c"})");
    ASSERT_FALSE(r.Err) << r.Err.message();
    last = r.Output;
    if (last.find(" error [clang] ") != std::string::npos) break;
  }
  EXPECT_TRUE(last.starts_with("1 diagnostic(s) in main.c:\n2:")) << last;
  EXPECT_NE(last.find(" error [clang] "), std::string::npos) << last;

  // The extension, not the file's existence, picks the server, so an unknown extension fails
  // before any server starts.
  auto unknown = tools[3]->Execute(base::Context(), R"({"file":"x.unknownext"})");
  ASSERT_TRUE(unknown.Err);
  EXPECT_EQ(unknown.Err.message(), "no language server configured for .unknownext");
  m->Close();
}

}  // namespace
}  // namespace tarnwick::lsp
