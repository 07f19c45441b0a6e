// The built-in catalogue and its binding: to a workspace (Tools), to confinement settings
// alone (the Confine functions), and the set a session without a workspace registers.
#include "tool/builtin/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/temp_tree.h"
#include "tool/builtin/search.h"
#include "tool/builtin/shell.h"
#include "tool/builtin/web.h"
#include "tool/builtin/writer.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::TempTree;
using testing::Call;
using testing::EnsureBuiltins;

// The expected name, ReadOnly flag, and whether the tool is a Previewer.
struct Row {
  const char* name;
  bool readOnly;
  bool preview;
};

// Every built-in, in name order.
const std::vector<Row> kCatalogue = {
    {"bash", false, false},        {"bash_output", true, false},   {"complete_step", true, false},
    {"delete_range", false, true}, {"delete_symbol", false, true}, {"edit_file", false, true},
    {"glob", true, false},         {"grep", true, false},          {"kill_shell", false, false},
    {"ls", true, false},           {"multi_edit", false, true},    {"notebook_edit", false, true},
    {"read_file", true, false},    {"todo_write", true, false},    {"wait", true, false},
    {"web_fetch", true, false},    {"web_search", true, false},    {"write_file", false, true},
};

// The six Writer tools in the order ConfineWriters returns them, which is not name order.
const std::vector<std::string> kWriters = {"write_file",    "edit_file",    "multi_edit",
                                           "notebook_edit", "delete_range", "delete_symbol"};

std::vector<std::string> names(const std::vector<std::shared_ptr<Tool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Name());
  return out;
}

// Returns the first tool with that name, or nullptr.
std::shared_ptr<Tool> named(const std::vector<std::shared_ptr<Tool>>& tools,
                            std::string_view name) {
  for (const auto& t : tools) {
    if (t->Name() == name) return t;
  }
  return nullptr;
}

// Resolves links, so a root reached through the link compares equal to its real directory.
// canonical throws if the path does not exist.
std::string real(const std::string& p) { return std::filesystem::canonical(p).string(); }

// Fails if t is not a Writer. The ASSERT leaves only this helper; the calling test continues.
void expectWriter(const Tool& t, const std::vector<std::string>& roots, const std::string& dir) {
  const auto* w = dynamic_cast<const Writer*>(&t);
  ASSERT_NE(w, nullptr) << t.Name();
  EXPECT_EQ(w->roots(), roots) << t.Name();
  EXPECT_EQ(w->workDir(), dir) << t.Name();
}

void expectProxy(const netclient::ProxySpec* p, const netclient::ProxySpec& want) {
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Mode, want.Mode);
  EXPECT_EQ(p->URL, want.URL);
  EXPECT_EQ(p->Username, want.Username);
}

// A workspace whose directory is reached through a link, with settings in every field.
struct LinkedWorkspace {
  // t must come first: members are initialised in declaration order, and realDir and link are made
  // inside t.
  TempTree t;
  std::string realDir = t.mkdir("real");
  std::string link = t.path("w");
  Workspace ws;

  // Every field gets a value other than its default, so each test can see which ones reach which
  // tool.
  LinkedWorkspace() {
    std::filesystem::create_directory_symlink(realDir, link);
    ws.WorkDir = link;
    ws.Sandbox = {.Mode = "enforce", .WriteRoots = {"/srv/out"}, .Network = true};
    ws.BashTimeout = std::chrono::seconds(90);
    ws.RgPath = "/opt/rg/bin/rg";
    ws.Proxy.Mode = "custom";
    ws.Proxy.URL = "http://proxy.test:3128";
    ws.Proxy.Username = "u";
  }
};

// Builtins() must match kCatalogue position by position, and LookupBuiltin must return the very
// same instance.
TEST(CatalogueTest, HoldsTheEighteenToolsOnceEach) {
  EnsureBuiltins();
  auto all = Builtins();
  ASSERT_EQ(all.size(), kCatalogue.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const Row& row = kCatalogue[i];
    EXPECT_EQ(all[i]->Name(), row.name);
    EXPECT_EQ(all[i]->ReadOnly(), row.readOnly) << row.name;
    EXPECT_EQ(dynamic_cast<Previewer*>(all[i].get()) != nullptr, row.preview) << row.name;
    EXPECT_EQ(LookupBuiltin(row.name), all[i]);
  }
  // The catalogue's own instances are unbound.
  const BashOptions* bash = bashOptionsOf(*LookupBuiltin("bash"));
  ASSERT_NE(bash, nullptr);
  EXPECT_TRUE(bash->Shell.Path.empty());
  EXPECT_EQ(bash->Timeout.count(), 0);
  expectWriter(*LookupBuiltin("write_file"), {}, "");
  // EXPECT_DEATH runs the call in a child process. The anchored pattern requires the message to
  // match exactly, including the tool it names.
  EXPECT_DEATH(RegisterBuiltin(NewBash()), "^tool: duplicate built-in bash\n$");
  EXPECT_DEATH(RegisterBuiltins(), "^tool: duplicate built-in read_file\n$");
}

TEST(WorkspaceTest, AllToolsBoundWhenNothingIsEnabled) {
  EnsureBuiltins();
  LinkedWorkspace f;
  auto tools = f.ws.Tools({});
  std::vector<std::string> want;
  for (const auto& row : kCatalogue) want.push_back(row.name);
  ASSERT_EQ(names(tools), want);
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]->ReadOnly(), kCatalogue[i].readOnly) << kCatalogue[i].name;
  }

  const BashOptions* bash = bashOptionsOf(*named(tools, "bash"));
  ASSERT_NE(bash, nullptr);
  EXPECT_EQ(bash->Sandbox.Mode, "enforce");
  EXPECT_EQ(bash->Sandbox.WriteRoots, std::vector<std::string>{"/srv/out"});
  EXPECT_TRUE(bash->Sandbox.Network);
  EXPECT_EQ(bash->Timeout, std::chrono::seconds(90));
  EXPECT_TRUE(bash->Shell.Path.empty()) << "the shell is resolved on every call";
  EXPECT_EQ(bash->WorkDir, f.link);

  expectProxy(webSearchProxyOf(*named(tools, "web_search")), f.ws.Proxy);
  expectProxy(webFetchProxyOf(*named(tools, "web_fetch")), f.ws.Proxy);
  auto grep = grepBindingOf(*named(tools, "grep"));
  ASSERT_TRUE(grep);
  EXPECT_EQ(grep->WorkDir, f.link);
  EXPECT_EQ(grep->RgPath, "/opt/rg/bin/rg");
  // No write roots: the work directory alone, as its real path.
  for (const auto& w : kWriters) expectWriter(*named(tools, w), {real(f.link)}, f.link);
  // Tools that take no workspace settings are shared with the catalogue. read_file, ls and glob
  // get new instances bound to the directory.
  for (const char* plain : {"bash_output", "kill_shell", "wait", "todo_write", "complete_step"}) {
    EXPECT_EQ(named(tools, plain), LookupBuiltin(plain)) << plain;
  }
  for (const char* dirBound : {"read_file", "ls", "glob"}) {
    EXPECT_NE(named(tools, dirBound), LookupBuiltin(dirBound)) << dirBound;
  }
}

// Duplicates and unknown names are dropped, and the result follows catalogue order, so bash comes
// before grep even though grep is listed first. Unknown names alone give an empty set.
TEST(WorkspaceTest, EnabledListIsASetInCatalogueOrder) {
  EnsureBuiltins();
  LinkedWorkspace f;
  auto tools = f.ws.Tools({"grep", "bash", "no_such_tool", "grep"});
  ASSERT_EQ(names(tools), (std::vector<std::string>{"bash", "grep"}));
  const BashOptions* bash = bashOptionsOf(*tools[0]);
  ASSERT_NE(bash, nullptr);
  EXPECT_EQ(bash->WorkDir, f.link);
  EXPECT_EQ(bash->Timeout, std::chrono::seconds(90));
  auto grep = grepBindingOf(*tools[1]);
  ASSERT_TRUE(grep);
  EXPECT_EQ(grep->WorkDir, f.link);
  EXPECT_EQ(grep->RgPath, f.ws.RgPath);
  EXPECT_TRUE(Workspace{}.Tools({"no_such_tool"}).empty());
}

// The given roots replace the work directory as write roots. The missing one becomes the real path
// of the temp root plus "/missing/deeper". The work directory itself stays the link.
TEST(WorkspaceTest, GivenWriteRootsReplaceTheWorkDirectory) {
  EnsureBuiltins();
  LinkedWorkspace f;
  std::string other = f.t.mkdir("other");
  f.ws.WriteRoots = {other, f.t.path("missing/deeper")};
  auto tools = f.ws.Tools({"edit_file"});
  ASSERT_EQ(tools.size(), 1u);
  expectWriter(*tools[0], {real(other), real(f.t.root()) + "/missing/deeper"}, f.link);
}

// "sub/a.txt" is joined to the link path: the reply names the link, while the file lands in
// realDir. "../escape.txt" leaves the root, fails with an error starting "path ", and creates
// nothing.
TEST(WorkspaceTest, RelativeWritePathLandsUnderTheWorkDirectory) {
  EnsureBuiltins();
  LinkedWorkspace f;
  auto writer = named(f.ws.Tools({}), "write_file");
  auto o = Call(*writer, {{"path", "sub/a.txt"}, {"content", "hello"}});
  ASSERT_TRUE(o.ok()) << o.err;
  EXPECT_EQ(o.out, "wrote 5 bytes to " + f.link + "/sub/a.txt");
  EXPECT_EQ(TempTree::read(f.realDir + "/sub/a.txt"), "hello");

  o = Call(*writer, {{"path", "../escape.txt"}, {"content", "x"}});
  EXPECT_EQ(o.err.rfind("path ", 0), 0u) << o.err;
  EXPECT_FALSE(TempTree::exists(f.t.path("escape.txt")));
}

// The roots are turned into real paths and the work directory is empty. An empty root list gives
// writers with no roots.
TEST(ConfineToolsTest, WritersInTheirOrderWithRealRootsAndNoWorkDirectory) {
  TempTree t;
  std::string dir = t.mkdir("real");
  std::filesystem::create_directory_symlink(dir, t.path("link"));
  auto writers = ConfineWriters({t.path("link")});
  ASSERT_EQ(names(writers), kWriters);
  for (const auto& w : writers) expectWriter(*w, {real(dir)}, "");
  for (const auto& w : ConfineWriters({})) expectWriter(*w, {}, "");
}

// Unlike Tools, ConfineBash resolves the shell when it is made. A nullopt cap gives a zero
// Timeout, and seven seconds stays seven seconds.
TEST(ConfineToolsTest, BashSearchAndFetchHoldWhatTheyAreGiven) {
  sandbox::Spec sb{.Mode = "enforce", .WriteRoots = {"/a"}, .Network = false};
  sandbox::Shell shell = sandbox::ResolveShell();
  ASSERT_FALSE(shell.Path.empty()) << "bash is on PATH here";
  struct Case {
    std::optional<std::chrono::nanoseconds> cap;
    std::chrono::nanoseconds want;
  };
  for (const Case& c : {Case{std::nullopt, std::chrono::nanoseconds(0)},
                        Case{std::chrono::seconds(7), std::chrono::seconds(7)}}) {
    auto bash = ConfineBash(sb, c.cap);
    const BashOptions* o = bashOptionsOf(*bash);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Shell, shell) << "resolved once, when made";
    EXPECT_EQ(o->Sandbox.Mode, "enforce");
    EXPECT_EQ(o->Sandbox.WriteRoots, sb.WriteRoots);
    EXPECT_FALSE(o->Sandbox.Network);
    EXPECT_EQ(o->Timeout, c.want);
    EXPECT_EQ(o->WorkDir, "");
  }

  // Only the rg path is set; there is no work directory.
  auto grep = grepBindingOf(*ConfineSearch("/usr/local/bin/rg"));
  ASSERT_TRUE(grep);
  EXPECT_EQ(grep->WorkDir, "");
  EXPECT_EQ(grep->RgPath, "/usr/local/bin/rg");

  netclient::ProxySpec proxy;
  proxy.Mode = "env";
  auto fetch = ConfineWebFetch(proxy);
  EXPECT_EQ(fetch->Name(), "web_fetch");
  expectProxy(webFetchProxyOf(*fetch), proxy);
}

// Registration keeps the list's order. The second "grep" is dropped, and the unknown name is
// warned about with its tab escaped. grep, write_file and bash are confined by confine's settings,
// while read_file stays the catalogue instance.
TEST(WithoutWorkspaceTest, EnabledNamesInListOrderThenConfinedInPlace) {
  EnsureBuiltins();
  TempTree t;
  std::string roots = t.mkdir("roots");
  Workspace confine;
  // Never applied: grep and bash both end up with an empty WorkDir.
  confine.WorkDir = "/not/used";
  confine.WriteRoots = {roots};
  confine.BashTimeout = std::chrono::seconds(3);
  confine.RgPath = "/bin/rg-here";
  auto reg = NewRegistry();
  std::ostringstream warn;
  AddWithoutWorkspace(*reg, {"grep", "bad\tname", "write_file", "bash", "grep", "read_file"},
                      confine, warn);
  EXPECT_EQ(warn.str(), "warning: unknown built-in tool \"bad\\tname\"\n");
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"grep", "write_file", "bash", "read_file"}));

  auto grep = grepBindingOf(*reg->Get("grep"));
  ASSERT_TRUE(grep);
  EXPECT_EQ(grep->WorkDir, "");
  EXPECT_EQ(grep->RgPath, "/bin/rg-here");
  expectWriter(*reg->Get("write_file"), {real(roots)}, "");
  const BashOptions* bash = bashOptionsOf(*reg->Get("bash"));
  ASSERT_NE(bash, nullptr);
  EXPECT_FALSE(bash->Shell.Path.empty());
  EXPECT_EQ(bash->Timeout, std::chrono::seconds(3));
  EXPECT_EQ(bash->WorkDir, "");
  EXPECT_EQ(reg->Get("read_file"), LookupBuiltin("read_file"));
  for (const char* left : {"edit_file", "delete_symbol", "web_fetch"}) {
    EXPECT_EQ(reg->Get(left), nullptr) << left << " was not enabled";
  }
}

// An empty list registers every built-in in catalogue order. web_fetch, the writers and bash are
// confined replacements, while web_search stays the catalogue instance.
TEST(WithoutWorkspaceTest, EmptyListTakesTheCatalogueWithConfinedReplacements) {
  EnsureBuiltins();
  Workspace confine;
  confine.Proxy.Mode = "off";
  auto reg = NewRegistry();
  std::ostringstream warn;
  AddWithoutWorkspace(*reg, {}, confine, warn);
  EXPECT_EQ(warn.str(), "");
  EXPECT_EQ(reg->Names(), names(Builtins()));
  expectProxy(webFetchProxyOf(*reg->Get("web_fetch")), confine.Proxy);
  EXPECT_NE(reg->Get("web_fetch"), LookupBuiltin("web_fetch"));
  EXPECT_EQ(reg->Get("web_search"), LookupBuiltin("web_search"));
  for (const auto& w : kWriters) EXPECT_NE(reg->Get(w), LookupBuiltin(w)) << w;
  EXPECT_FALSE(bashOptionsOf(*reg->Get("bash"))->Shell.Path.empty());
}

}  // namespace
}  // namespace tarnwick::tool::builtin
