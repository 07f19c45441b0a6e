/*
 * Drives the language-server Manager and its tools against the scripted fake server, checking
 * which server a file extension picks, how user settings lay over the default server table, and
 * how results are formatted. Most tests write a script through FakeFiles, build a Manager over the
 * ws directory of a TempTree, query it, then read the fake server's log for the number of starts
 * and the requests it received. ClientTimings shorten the retry, request and initialize limits so
 * failures show up within milliseconds. Tools wrap a Manager held by shared_ptr and expose the
 * same queries as tools taking JSON arguments.
 */
#include "lsp/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "fake.h"
#include "lsp/tools.h"
#include "support/env_override.h"

namespace tarnwick::lsp {
namespace {

using nlohmann::json;
using testing::FakeFiles;
using testing::handshake;
using testing::steps;

json location(const std::string& path, int line) {
  return {{"uri", pathToURI(path)}, {"range", {{"start", {{"line", line}, {"character", 0}}}}}};
}

// Fixture with a workspace ws holding a.c and b.c, plus outside/o.c beyond the workspace so that
// absolute paths in results can be checked.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    tree_.mkdir("ws");
    tree_.write("ws/a.c", "int add(int a, int b);\nint main(void) { return add(1, 2); }\n");
    tree_.write("ws/b.c", "int x;\nint y = add(3, 4);\nint z = add(5, 6);\n");
    // The spaces around the source check that the quoted line is trimmed when a location is
    // printed.
    tree_.write("outside/o.c", "  int add(int a, int b) { return a + b; }  \n");
  }
  std::string ws() const { return tree_.path("ws"); }
  // Writes a script of the handshake followed by a serve table, so the fake server answers each
  // listed method with its result and any other request with null; the spec runs the given command
  // with the script and log paths as its two arguments, and its install hint "get it" appears in
  // not-found errors.
  ServerSpec fakeSpec(const json& serve, std::string command = testing::kFakeServer) {
    files_.writeScript(steps({handshake(), {{"serve", serve}}}));
    return ServerSpec{command, {files_.script(), files_.log()}, {}, "c", {".c"}, "get it"};
  }
  tarnwick::testing::TempTree tree_;
  // Declared after tree_ because members are built in declaration order and FakeFiles is built
  // from the tree.
  FakeFiles files_{tree_};
};

TEST_F(ManagerTest, ExtensionsChooseTheServer) {
  // PATH holds only the workspace directory, so none of the default server commands can be found.
  testsupport::EnvOverride env({{"PATH", tree_.path("ws")}});
  Manager m(ws(), DefaultSpecs());
  // The upper-case .TS extension still selects the TypeScript entry, as the error names that
  // entry's command.
  auto ts = m.Definition(base::Context(), "x.TS", 1, "a");
  ASSERT_FALSE(ts);
  EXPECT_EQ(
      ts.error().message(),
      "language server \"typescript-language-server\" not found on PATH. Install it: npm i -g "
      "typescript-language-server typescript");
  // A name without an extension leaves the extension in the message empty.
  auto none = m.Definition(base::Context(), "Makefile", 1, "a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no language server configured for ");
  // The dot in the directory name is not taken as the file's extension.
  auto dotted = m.Diagnostics(base::Context(), "dir.v1/Makefile");
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().message(), "no language server configured for ");
  auto specs = DefaultSpecs();
  // An entry whose command is empty counts as unconfigured, and the message names the entry's key.
  specs["go"].Command.clear();
  Manager m2(ws(), specs);
  auto go = m2.Hover(base::Context(), "a.go", 1, "x");
  ASSERT_FALSE(go);
  EXPECT_EQ(go.error().message(), "no language server configured for go files");
}

// Pins the size of the built-in table and checks that every entry comes with an empty environment
// and a non-empty install hint.
TEST(DefaultSpecsTable, FifteenLanguages) {
  auto specs = DefaultSpecs();
  EXPECT_EQ(specs.size(), 15u);
  EXPECT_EQ(specs["bash"].LanguageID, "shellscript");
  EXPECT_EQ(specs["typescript"].Extensions.size(), 6u);
  EXPECT_EQ(specs["cpp"].Command, "clangd");
  for (const auto& [key, s] : specs) {
    EXPECT_TRUE(s.Env.empty()) << key;
    EXPECT_FALSE(s.InstallHint.empty()) << key;
  }
}

// A configured field replaces the default only when it is set; empty strings and empty lists keep
// the default value.
TEST(LSPSpecs, OverridesLaidOverTheDefaultsKeyByKey) {
  const auto defaults = DefaultSpecs();
  const ServerSpec go = defaults.at("go");
  config::LSPConfig settings;
  settings.Servers["go"] = config::LSPServer{.Command = "my-gopls", .Env = {{"GOFLAGS", "-x"}}};
  settings.Servers["python"] = config::LSPServer{.Args = {"--stdio", "-v"}, .LanguageID = "py"};
  settings.Servers["gleam"] = config::LSPServer{.Command = "gleam", .Extensions = {".gleam"}};
  auto specs = LSPSpecs(settings);
  // Only gleam is a new key, hence exactly one entry more than the defaults.
  EXPECT_EQ(specs.size(), defaults.size() + 1);

  const ServerSpec& g = specs["go"];
  EXPECT_EQ(g.Command, "my-gopls");
  EXPECT_EQ(g.Args, go.Args) << "an empty list keeps the default";
  EXPECT_EQ(g.Env, (std::map<std::string, std::string>{{"GOFLAGS", "-x"}}));
  EXPECT_EQ(g.LanguageID, go.LanguageID);
  EXPECT_EQ(g.Extensions, go.Extensions);
  EXPECT_EQ(g.InstallHint, go.InstallHint);

  EXPECT_EQ(specs["python"].Command, defaults.at("python").Command);
  EXPECT_EQ(specs["python"].Args, (std::vector<std::string>{"--stdio", "-v"}));
  EXPECT_EQ(specs["python"].LanguageID, "py");

  // A new key starts from an empty spec and takes the key as its language id.
  const ServerSpec& gl = specs["gleam"];
  EXPECT_EQ(gl.Command, "gleam");
  EXPECT_EQ(gl.LanguageID, "gleam");
  EXPECT_EQ(gl.Extensions, (std::vector<std::string>{".gleam"}));
  EXPECT_TRUE(gl.Args.empty());
  EXPECT_TRUE(gl.InstallHint.empty());

  // An empty configuration reproduces the default table exactly.
  EXPECT_EQ(LSPSpecs(config::LSPConfig{}), defaults);
}

// Two threads query at once before any server exists; the Manager must start the fake server a
// single time and let both requests share it.
TEST_F(ManagerTest, ParallelQueriesStartOneServer) {
  Manager m(ws(),
            {{"c", fakeSpec({{"textDocument/definition", {location(tree_.path("ws/a.c"), 0)}}})}});
  auto one = std::async(std::launch::async,
                        [&] { return m.Definition(base::Context(), "a.c", 2, "add"); });
  auto two = std::async(std::launch::async,
                        [&] { return m.Definition(base::Context(), "b.c", 2, "add"); });
  auto r1 = one.get(), r2 = two.get();
  ASSERT_TRUE(r1) << r1.error().message();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(*r1, "1 definition(s):\na.c:1  int add(int a, int b);");
  EXPECT_EQ(files_.starts(), 1u);
  // After Close the Manager refuses queries rather than starting the server again.
  m.Close();
  auto after = m.Definition(base::Context(), "a.c", 2, "add");
  EXPECT_FALSE(after) << "no server starts after Close";
}

// A failed lookup is not remembered: each query searches PATH again, so a command that appears
// later is found.
TEST_F(ManagerTest, AMissingCommandIsTriedAgainOnTheNextQuery) {
  std::string bin = tree_.mkdir("bin");
  testsupport::EnvOverride env({{"PATH", bin}});
  Manager m(ws(), {{"c", fakeSpec(json::object(), "x")}});
  auto missing = m.Definition(base::Context(), "a.c", 2, "add");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "language server \"x\" not found on PATH. Install it: get it");
  // A file without the execute bit still fails the lookup.
  tree_.write("bin/x", "not executable");
  EXPECT_FALSE(m.Definition(base::Context(), "a.c", 2, "add"))
      << "a file without x bit is not a program";
  std::filesystem::remove(bin + "/x");
  // Linking the fake server under the name x makes the next query succeed.
  std::filesystem::create_symlink(testing::kFakeServer, bin + "/x");
  auto found = m.Definition(base::Context(), "a.c", 2, "add");
  ASSERT_TRUE(found) << found.error().message();
  // The serve table is empty, so the definition request gets null and the Manager reports that
  // nothing was found.
  EXPECT_EQ(*found, "no definition found");
  // Only the last query started a process; the failed lookups logged no start.
  EXPECT_EQ(files_.starts(), 1u);
}

// Reference results are sorted by path and then line, paths inside the workspace print relative to
// it, and paths outside it stay absolute.
TEST_F(ManagerTest, LocationsAreSortedAndOutsidePathsStayAbsolute) {
  std::string a = tree_.path("ws/a.c"), b = tree_.path("ws/b.c"), o = tree_.path("outside/o.c");
  Manager m(
      ws(),
      {{"c",
        fakeSpec({{"textDocument/references", {location(b, 2), location(a, 1), location(b, 1)}},
                  {"textDocument/definition", location(o, 0)},
                  {"textDocument/hover",
                   {{"contents", {{"kind", "plaintext"}, {"value", " int add(int, int) "}}}}}})}});
  auto refs = m.References(base::Context(), tree_.path("ws/a.c"), 2, "add");
  ASSERT_TRUE(refs) << refs.error().message();
  // The server sent b.c:3, a.c:2 and b.c:2 (one-based); the output lists them as a.c:2, b.c:2,
  // b.c:3.
  EXPECT_EQ(
      *refs,
      "3 reference(s):\na.c:2  int main(void) { return add(1, 2); }\nb.c:2  int y = add(3, 4);\n"
      "b.c:3  int z = add(5, 6);");
  auto def = m.Definition(base::Context(), "a.c", 2, "add");
  ASSERT_TRUE(def);
  EXPECT_EQ(*def, "1 definition(s):\n" + o + ":1  int add(int a, int b) { return a + b; }");
  // The hover text loses the spaces around it.
  EXPECT_EQ(m.Hover(base::Context(), "a.c", 2, "add").value_or("?"), "int add(int, int)");
  // A symbol absent from the given line yields the locate error, which names the symbol and the
  // one-based line.
  auto bad = m.Definition(base::Context(), "a.c", 2, "nothere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "symbol \"nothere\" not found on line 2");
  auto refs2 = std::move(refs);
  auto refsRequest = files_.withMethod("textDocument/references");
  ASSERT_EQ(refsRequest.size(), 1u);
  EXPECT_EQ(refsRequest[0]["params"]["position"], json({{"line", 1}, {"character", 24}}));
  // Reference requests always ask for the declaration as well.
  EXPECT_EQ(refsRequest[0]["params"]["context"], json({{"includeDeclaration", true}}));
}

// The script answers six references requests with error code -32801 and the message busy; with a
// 10ms retry wait, the references tool ends with the indexing notice as its output rather than as
// an error.
TEST_F(ManagerTest, IndexingServersGiveTheNotice) {
  json script = steps({handshake()});
  for (int i = 0; i < 6; ++i) {
    script.push_back({{"expect", "textDocument/references"}});
    script.push_back({{"reply_error", {-32801, "busy"}}});
  }
  files_.writeScript(script);
  ClientTimings t;
  t.retryWait = std::chrono::milliseconds(10);
  Manager m(
      ws(),
      {{"c",
        ServerSpec{testing::kFakeServer, {files_.script(), files_.log()}, {}, "c", {".c"}, ""}}},
      t);
  // The no-op deleter lets Tools hold the local Manager without ever deleting it.
  auto tools = Tools(std::shared_ptr<Manager>(&m, [](Manager*) {}));
  // tools[1] is lsp_references, following the tool order pinned in the naming test below.
  auto r = tools[1]->Execute(base::Context(), R"({"file":"a.c","line":2,"symbol":"add"})");
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Output, kIndexingNotice);
}

// A server that takes the handshake and then never answers: each position tool ends at the
// request limit with an error naming the server and the request. The call's own context is
// a generous watchdog, so a missing limit fails the test instead of hanging it.
TEST_F(ManagerTest, AServerThatNeverAnswersIsNamedWithTheRequest) {
  // The command silent-ls can be found on PATH only through this link to the fake server.
  std::filesystem::create_directories(tree_.path("bin"));
  std::filesystem::create_symlink(testing::kFakeServer, tree_.path("bin/silent-ls"));
  testsupport::EnvOverride env({{"PATH", tree_.path("bin")}});
  files_.writeScript(steps({handshake(), {{"hang", true}}}));
  ClientTimings t;
  // The 300ms request limit is the figure the expected messages name.
  t.request = std::chrono::milliseconds(300);
  Manager m(ws(), {{"c", ServerSpec{"silent-ls", {files_.script(), files_.log()}, {}, "c", {".c"}, ""}}},
            t);
  auto tools = Tools(std::shared_ptr<Manager>(&m, [](Manager*) {}));
  const std::vector<std::string> methods = {"textDocument/definition", "textDocument/references",
                                            "textDocument/hover"};
  // The tool index follows the method order: definition, references, hover.
  for (size_t i = 0; i < methods.size(); ++i) {
    auto [watchdog, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
    auto r = tools[i]->Execute(watchdog, R"({"file":"a.c","line":2,"symbol":"add"})");
    cancel();
    ASSERT_TRUE(r.Err) << methods[i];
    EXPECT_EQ(r.Err.message(),
              "language server \"silent-ls\" did not answer " + methods[i] + " within 300ms");
  }
  EXPECT_EQ(files_.starts(), 1u);  // the server is kept: it may answer the next request
}

// The script hangs at once, so initialize is never answered and the 200ms initialize limit ends
// the query.
TEST_F(ManagerTest, AHandshakeThatNeverEndsIsNamed) {
  files_.writeScript(json::array({{{"hang", true}}}));
  ClientTimings t;
  t.initialize = std::chrono::milliseconds(200);
  Manager m(ws(), {{"c", ServerSpec{testing::kFakeServer, {files_.script(), files_.log()}, {}, "c",
                                    {".c"}, ""}}},
            t);
  auto r = m.Definition(base::Context(), "a.c", 2, "add");
  ASSERT_FALSE(r);
  // The expected text quotes the command with GoQuote, so it matches however the fake server's
  // path is spelled.
  EXPECT_EQ(r.error().message(), "language server " + base::GoQuote(testing::kFakeServer) +
                                     " did not answer initialize within 200ms");
}

// A Manager over a nonexistent root with no servers is enough here, because every error below
// comes from metadata or argument checks, or from the missing server entry.
TEST(LspTools, NamesSchemasAndArgumentChecks) {
  auto m = std::make_shared<Manager>("/nonexistent", std::map<std::string, ServerSpec>{});
  auto tools = Tools(m);
  ASSERT_EQ(tools.size(), 4u);
  std::vector<std::string> names;
  for (auto& t : tools) {
    names.push_back(t->Name());
    EXPECT_TRUE(t->ReadOnly());
    EXPECT_TRUE(base::ValidJson(t->Schema()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"lsp_definition", "lsp_references", "lsp_hover",
                                             "lsp_diagnostics"}));
  // The position tools require file, line and symbol, while the diagnostics schema below requires
  // only file.
  EXPECT_EQ(json::parse(tools[0]->Schema())["required"], json({"file", "line", "symbol"}));
  EXPECT_EQ(
      tools[3]->Schema(),
      R"({"type":"object","properties":{"file":{"type":"string","description":"Path to the source file, relative to the workspace root or absolute."}},"required":["file"]})");
  struct Case {
    size_t tool;
    std::string args;
    std::string want;  // exact, or a prefix ending in "…"
  };
  // A zero line, a missing symbol and a missing file share one message; a string line or non-JSON
  // input gives a parse error whose tail is not pinned.
  std::vector<Case> cases = {
      {0, R"({"file":"a.c","line":0,"symbol":"x"})", "file, line (>=1) and symbol are required"},
      {0, R"({"file":"a.c","line":3})", "file, line (>=1) and symbol are required"},
      {1, R"({"line":3,"symbol":"x"})", "file, line (>=1) and symbol are required"},
      {2, R"({"file":"a.c","line":"3","symbol":"x"})", "invalid args: …"},
      {2, "not json", "invalid args: …"},
      {3, "{}", "file is required"},
      {3, R"({"file":7})", "invalid args: …"},
      {0, R"({"file":"a.zz","line":1,"symbol":"x"})", "no language server configured for .zz"},
  };
  for (const Case& c : cases) {
    auto r = tools[c.tool]->Execute(base::Context(), c.args);
    ASSERT_TRUE(r.Err) << c.args;
    if (c.want.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is taken from a string rather
      // than assumed to be one.
      std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(r.Err.message().starts_with(prefix)) << c.args << ": " << r.Err.message();
    } else {
      EXPECT_EQ(r.Err.message(), c.want) << c.args;
    }
  }
}

}  // namespace
}  // namespace tarnwick::lsp
