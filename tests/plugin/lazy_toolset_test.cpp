// Lazy and background tool sets: stand-in tools from a cache entry or one connect tool,
// starts on first use or in the background, the swap of live tools into the registry, and
// the answer of a stand-in in every start state.
#include "plugin/lazy_toolset.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "plugin/cache.h"
#include "plugin/client.h"
#include "plugin_test_util.h"

namespace tarnwick::plugin {
namespace {

using tarnwick::testing::Eventually;
using tarnwick::testing::TempTree;
using testutil::FixtureSpec;
using testutil::LiveChildrenRunning;
using testutil::Names;
using testutil::ReadLines;
using ToolList = std::vector<std::shared_ptr<tool::Tool>>;

// SpecHash is the fingerprint of the very spec under test, so the entry counts as current for that
// server.
CachedSchema Entry(const Spec& spec, std::vector<CachedTool> tools) {
  CachedSchema e;
  e.Version = 1;
  e.SpecHash = SpecFingerprint(spec);
  e.Tools = std::move(tools);
  return e;
}

// Every cached tool shares one description and one schema; the schema's key order differs from the
// serialised form the tests expect back.
CachedTool Cached(std::string name, bool readOnly = false) {
  return CachedTool{std::move(name), "cached description", R"({"type":"object","properties":{}})",
                    readOnly};
}

// Live tools are RemoteTool objects, so a failed cast marks a tool that is still lazy.
bool IsLive(const std::shared_ptr<tool::Tool>& t) {
  return dynamic_cast<const RemoteTool*>(t.get()) != nullptr;
}

/// Lines the fixture received that are an initialize request: one per start.
int Starts(const std::string& log) {
  int n = 0;
  for (const std::string& line : ReadLines(log)) {
    if (line.find(R"("method":"initialize")") != std::string::npos) ++n;
  }
  return n;
}

/// Lines the fixture received that are a tool call.
int Calls(const std::string& log) {
  int n = 0;
  for (const std::string& line : ReadLines(log)) {
    if (line.find(R"("method":"tools/call")") != std::string::npos) ++n;
  }
  return n;
}

class LazyToolsetTest : public testutil::PluginTest {
 protected:
  // Closes the host and waits until no fixture child process is left, so a test cannot leak a
  // server into the next one.
  ~LazyToolsetTest() override {
    host->Close();
    EXPECT_TRUE(Eventually([] { return LiveChildrenRunning(testutil::kFixture).empty(); }));
  }
  ToolList Build(const std::optional<CachedSchema>& cache, bool kick, const Spec& spec) {
    // Tools are added to the registry as built, since the swap to live tools replaces registry
    // entries.
    ToolList tools = LazyToolset(cache, host, reg, bg, kick, spec);
    for (auto& t : tools) reg->Add(t);
    return tools;
  }
  /// Neither file of the server exists: lazy and background starts write neither.
  void ExpectNoCacheWrites(const std::string& name) {
    EXPECT_FALSE(TempTree::exists(CacheFile(name + ".json")));
    EXPECT_FALSE(TempTree::exists(CacheFile(name + ".stats.json")));
  }

  base::Context bg = base::Context::Background();
  std::shared_ptr<Host> host = NewHost();
  std::shared_ptr<tool::Registry> reg = tool::NewRegistry();
};

// Without a cache entry, one connect tool takes the server's place and nothing starts at build
// time. Its first call returns an error and starts the server in the background; after that, the
// live tools take its registry slot and the old object reports itself as a tool the server lacks.
TEST_F(LazyToolsetTest, ConnectToolStandsInWithoutACacheEntry) {
  Spec spec = FixtureSpec("my srv", "serve");
  ToolList tools = Build(std::nullopt, false, spec);
  ASSERT_EQ(tools.size(), 1u);
  const auto& t = tools[0];
  std::string prefix = ToolPrefix("my srv");
  EXPECT_EQ(t->Name(), prefix + "connect");
  EXPECT_EQ(t->Description(),
            "Connect MCP server \"my srv\". Call this once to drive the handshake; the server's "
            "real tools become available on the next turn.");
  EXPECT_EQ(t->Schema(), R"({"type":"object"})");
  // 17 is the byte length of {"type":"object"}.
  EXPECT_EQ(t->Schema().size(), 17u);
  EXPECT_FALSE(t->ReadOnly());
  EXPECT_TRUE(LiveChildrenRunning(testutil::kFixture).empty()) << "built without a start";

  tool::Result r = t->Execute(bg, "{}");
  EXPECT_EQ(r.Output, "");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(),
            "MCP server \"my srv\" is initializing on first use — call again on the next turn for "
            "its real tools");
  // The live tools replace the connect tool once the background start is done.
  ASSERT_TRUE(Eventually([&] { return reg->Get(prefix + "t") != nullptr; }));
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{prefix + "echo", prefix + "t"}));
  EXPECT_TRUE(IsLive(reg->Get(prefix + "echo")));
  // The old connect tool now answers as a tool the server does not expose.
  r = t->Execute(bg, "{}");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(), "MCP server \"my srv\" did not expose tool \"" + prefix +
                                 "connect\" (the cached schema may be stale)");
  // The cache file name turns the space in "my srv" into a hyphen.
  ExpectNoCacheWrites("my-srv");
}

// Cached names are built as live names will be. StripRawPrefix is cut only from the front, and the
// read-only table is looked up by the raw, unstripped name; a true cached flag also makes a tool
// read-only.
TEST_F(LazyToolsetTest, CachedToolsAreNamedAsTheLiveToolsWillBe) {
  Spec spec = FixtureSpec("cg", "serve");
  spec.StripRawPrefix = "codegraph_";
  spec.ReadOnlyToolNames = {{"codegraph_context", true}, {"codegraph", true}};
  struct Case {
    std::string raw;
    bool cachedReadOnly;
    std::string name;
    bool readOnly;
  } cases[] = {
      {"codegraph_context", false, "mcp__cg__context", true},  // looked up unstripped
      {"codegraph_search", true, "mcp__cg__search", true},     // the cached flag holds
      {"codegraph_files", false, "mcp__cg__files", false},
      {"codegraph", false, "mcp__cg__codegraph", true},  // shorter than the prefix
      {"other_codegraph_x", false, "mcp__cg__other_codegraph_x", false},
      {"bad name!", false, toolName("cg", "bad name!"), false},  // normalised as live names are
  };
  std::vector<CachedTool> cached;
  for (const Case& c : cases) cached.push_back(Cached(c.raw, c.cachedReadOnly));
  ToolList tools = Build(Entry(spec, cached), false, spec);
  ASSERT_EQ(tools.size(), std::size(cases));
  for (size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(cases[i].raw);
    EXPECT_EQ(tools[i]->Name(), cases[i].name);
    EXPECT_EQ(tools[i]->ReadOnly(), cases[i].readOnly);
    EXPECT_EQ(tools[i]->Description(), "cached description");
    // The cached schema is re-serialised with its keys sorted.
    EXPECT_EQ(tools[i]->Schema(), R"({"properties":{},"type":"object"})");
  }
  EXPECT_TRUE(LiveChildrenRunning(testutil::kFixture).empty());
}

TEST_F(LazyToolsetTest, FirstCallStartsTheServerAndRunsTheLiveTool) {
  std::string log = tmp_.path("x.log");
  Spec spec = FixtureSpec("x", "serve", {"--log", log});
  ToolList tools = Build(Entry(spec, {Cached("echo", true), Cached("t")}), false, spec);
  ASSERT_EQ(Names(tools), (std::vector<std::string>{"mcp__x__echo", "mcp__x__t"}));
  EXPECT_TRUE(LiveChildrenRunning(testutil::kFixture).empty()) << "lazy: nothing until a call";

  // Calling the second cached tool starts the server and runs the live tool in one go.
  tool::Result r = tools[1]->Execute(bg, R"({"a":1})");
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Output, R"(called t with {"a":1})");
  EXPECT_TRUE(IsLive(reg->Get("mcp__x__t")));
  EXPECT_TRUE(IsLive(reg->Get("mcp__x__echo")));
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"mcp__x__echo", "mcp__x__t"}));
  // Another stand-in of the same server, still held by an old registry listing, reaches the
  // live tool without a second start.
  r = tools[0]->Execute(bg, "{}");
  EXPECT_EQ(r.Output, "called echo with {}");
  EXPECT_EQ(Starts(log), 1);
  host->Close();
  ExpectNoCacheWrites("x");
}

TEST_F(LazyToolsetTest, EmptyCachedListGivesNoToolsYetABackgroundServerStillStarts) {
  std::string lazyLog = tmp_.path("lazy.log");
  Spec lazy = FixtureSpec("lazy", "serve", {"--log", lazyLog});
  // An empty cached list builds no tools, and without a kick nothing ever starts, as the missing
  // log proves.
  EXPECT_TRUE(Build(Entry(lazy, {}), false, lazy).empty());

  Spec bgSpec = FixtureSpec("bg", "serve");
  EXPECT_TRUE(Build(Entry(bgSpec, {}), true, bgSpec).empty());
  // Two entries here are the background server's echo and t, since the lazy server added none.
  ASSERT_TRUE(Eventually([&] { return reg->Len() == 2; }));
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"mcp__bg__echo", "mcp__bg__t"}));
  host->Close();
  EXPECT_FALSE(TempTree::exists(lazyLog)) << "the lazy server never started";
  ExpectNoCacheWrites("bg");
}

// The server exposes t and fresh. "gone" keeps its lazy tool, which fails the same way on every
// call; fresh is appended after the cached names.
TEST_F(LazyToolsetTest, StaleCachedToolKeepsItsStandInAndNewLiveToolsAreAppended) {
  Spec spec = FixtureSpec("s", "serve", {"--tools", "t,fresh"});
  ToolList tools = Build(Entry(spec, {Cached("gone"), Cached("t")}), false, spec);
  for (int call = 0; call < 2; ++call) {
    tool::Result r = tools[0]->Execute(bg, "{}");
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(
        r.Err.message(),
        R"(MCP server "s" did not expose tool "mcp__s__gone" (the cached schema may be stale))");
  }
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"mcp__s__gone", "mcp__s__t", "mcp__s__fresh"}));
  EXPECT_FALSE(IsLive(reg->Get("mcp__s__gone")));
  EXPECT_TRUE(IsLive(reg->Get("mcp__s__t")));
  EXPECT_EQ(tools[1]->Execute(bg, "{}").Output, "called t with {}");
}

// With the handshake held for a second, a second tool called after initialize was seen gets the
// still-initializing error instead of waiting; the first call and later calls still succeed.
TEST_F(LazyToolsetTest, SecondToolWhileTheFirstStartRunsIsToldStillInitializing) {
  std::string log = tmp_.path("slow.log");
  // Held long enough for a loaded machine to ask the second tool meanwhile, well within
  // the start's own limit.
  Spec spec = FixtureSpec("slow", "serve", {"--log", log, "--delay-ms", "1000"});
  ToolList tools = Build(Entry(spec, {Cached("echo"), Cached("t")}), false, spec);
  auto first = std::async(std::launch::async, [&] { return tools[1]->Execute(bg, "{}"); });
  // The handshake is under way once the server has seen initialize; tools/list is held back.
  ASSERT_TRUE(Eventually([&] { return Starts(log) == 1; }));
  tool::Result second = tools[0]->Execute(bg, "{}");
  ASSERT_TRUE(second.Err);
  EXPECT_EQ(second.Err.message(),
            "MCP server \"slow\" is still initializing — call this tool again on the next turn");
  tool::Result r = first.get();
  EXPECT_EQ(r.Output, "called t with {}");
  EXPECT_EQ(tools[0]->Execute(bg, "{}").Output, "called echo with {}");
}

// Builds the shared start state by hand so its mutex can be probed. The fixture answers the
// handshake at once but delays tool calls, so the first call is still running after the swap.
TEST_F(LazyToolsetTest, FirstStartHoldsTheLockThroughItsFirstLiveCall) {
  std::string log = tmp_.path("held.log");
  // The server answers the handshake at once and holds its tool-call answers back.
  Spec spec = FixtureSpec("held", "serve", {"--log", log, "--call-delay-ms", "120000"});
  auto shared = std::make_shared<lazySpawn>();
  shared->spec = spec;
  shared->host = host;
  shared->reg = reg;
  shared->ctx = bg;
  lazyTool first(shared, "mcp__held__t", "", "", false, /*hasCache=*/true);
  auto [turn, cancelTurn] = base::WithCancel(bg);
  auto call = std::async(std::launch::async, [&] { return first.Execute(turn, "{}"); });
  ASSERT_TRUE(Eventually([&] { return Calls(log) == 1; }));
  // Started and swapped in, yet every other stand-in of the server still waits.
  EXPECT_TRUE(IsLive(reg->Get("mcp__held__t")));
  // try_lock probes the mutex and releases it at once if it was free.
  bool free = shared->mu.try_lock();
  if (free) shared->mu.unlock();
  EXPECT_FALSE(free) << "released before the first live call ended";
  // Cancelling the turn ends the delayed call as canceled, after which the mutex is free and the
  // state is kReady.
  cancelTurn();
  tool::Result r = call.get();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(base::Is(r.Err, base::ErrorKind::kCanceled)) << r.Err.message();
  ASSERT_TRUE(shared->mu.try_lock());
  EXPECT_EQ(shared->state, spawnState::kReady);
  shared->mu.unlock();
}

// The turn is cancelled mid-handshake; the start runs under another context, so the server still
// comes up once and no failure is recorded.
TEST_F(LazyToolsetTest, CancelledTurnDoesNotAbortTheStart) {
  std::string log = tmp_.path("c.log");
  Spec spec = FixtureSpec("c", "serve", {"--log", log, "--delay-ms", "300"});
  ToolList tools = Build(Entry(spec, {Cached("t")}), false, spec);
  auto [turn, cancelTurn] = base::WithCancel(bg);
  auto first = std::async(std::launch::async, [&] { return tools[0]->Execute(turn, "{}"); });
  ASSERT_TRUE(Eventually([&] { return Starts(log) == 1; }));
  cancelTurn();
  first.get();  // its live call ran under the cancelled turn; the start did not
  EXPECT_EQ(host->ServerNames(), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(host->Failures().empty());
  EXPECT_EQ(tools[0]->Execute(bg, "{}").Output, "called t with {}");
  EXPECT_EQ(Starts(log), 1);
}

// Closing the host while a silent server is starting must end the start within 4 seconds as
// canceled, and later calls repeat the same error without a new start.
TEST_F(LazyToolsetTest, ClosingHostAbortsAStartInFlight) {
  std::string log = tmp_.path("q.log");
  Spec spec = FixtureSpec("q", "silent", {"--log", log});
  ToolList tools = Build(Entry(spec, {Cached("t")}), false, spec);
  auto first = std::async(std::launch::async, [&] { return tools[0]->Execute(bg, "{}"); });
  ASSERT_TRUE(Eventually([&] { return Starts(log) == 1; }));
  auto began = std::chrono::steady_clock::now();
  host->Close();
  tool::Result r = first.get();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.message().starts_with("MCP server \"q\" failed to start: ")) << r.Err.message();
  EXPECT_TRUE(base::Is(r.Err, base::ErrorKind::kCanceled)) << r.Err.message();
  EXPECT_EQ(tools[0]->Execute(bg, "{}").Err.message(), r.Err.message());
  EXPECT_EQ(Starts(log), 1);
}

// A server that never answers fails only after at least five seconds. The text ends in the
// deadline error, one failure is recorded, and later calls return the same text.
TEST_F(LazyToolsetTest, NeverAnsweringServerFailsAfterTheBoundWithTheSameTextLater) {
  Spec spec = FixtureSpec("x", "silent");
  ToolList tools = Build(Entry(spec, {Cached("t")}), false, spec);
  auto began = std::chrono::steady_clock::now();
  tool::Result r = tools[0]->Execute(bg, "{}");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.message().starts_with("MCP server \"x\" failed to start: ")) << r.Err.message();
  EXPECT_TRUE(r.Err.message().ends_with("context deadline exceeded")) << r.Err.message();
  auto failures = host->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Name, "x");
  for (int call = 0; call < 2; ++call) {
    tool::Result again = tools[0]->Execute(bg, "{}");
    EXPECT_EQ(again.Err.message(), r.Err.message());
  }
  ExpectNoCacheWrites("x");
}

// The first call of the connect tool only starts the server and returns at once; once the crash is
// recorded, each later call reports that failure and the log still shows one start.
TEST_F(LazyToolsetTest, FailedConnectStartIsReportedAndNeverRetried) {
  std::string log = tmp_.path("crash.log");
  Spec spec = FixtureSpec("crash", "crash", {"--log", log});
  ToolList tools = Build(std::nullopt, false, spec);
  EXPECT_TRUE(tools[0]->Execute(bg, "{}").Err.message().find("initializing on first use") !=
              std::string::npos);
  ASSERT_TRUE(Eventually([&] { return !host->Failures().empty(); }));
  for (int call = 0; call < 2; ++call) {
    tool::Result r = tools[0]->Execute(bg, "{}");
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.message(),
              "MCP server \"crash\" failed to start: " + host->Failures()[0].Error);
  }
  EXPECT_EQ(Starts(log), 1);
  // A failed start leaves the connect tool in the registry, since no live tools came.
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"mcp__crash__connect"}));
}

// Host already closed: connect or cached, kicked or not, every build gives one tool whose call
// reports the closed host, and no child process is started.
TEST_F(LazyToolsetTest, ClosedHostFailsEveryKindOfStart) {
  host->Close();
  Spec spec = FixtureSpec("late", "serve");
  const std::string closed = "MCP server \"late\" failed to start: plugin host is closed";
  struct Case {
    std::string what;
    std::optional<CachedSchema> cache;
    bool kick;
  } cases[] = {
      {"connect tool", std::nullopt, false},
      {"kicked connect tool", std::nullopt, true},
      {"kicked cached tool", Entry(spec, {Cached("t")}), true},
      {"cached tool", Entry(spec, {Cached("t")}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolList tools = LazyToolset(c.cache, host, reg, bg, c.kick, spec);
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]->Execute(bg, "{}").Err.message(), closed);
  }
  EXPECT_TRUE(LiveChildrenRunning(testutil::kFixture).empty());
}

TEST_F(LazyToolsetTest, StateOutsideTheKnownOnesIsReported) {
  auto shared = std::make_shared<lazySpawn>();
  shared->spec.Name = "odd";
  shared->host = host;
  shared->reg = reg;
  // 7 lies outside the states the tests use, so Execute falls through to the unexpected-state
  // error.
  shared->state = static_cast<spawnState>(7);
  lazyTool t(shared, "mcp__odd__t", "", "", false, true);
  EXPECT_EQ(t.Execute(bg, "{}").Err.message(), R"(lazy plugin "odd" in unexpected state)");
}

}  // namespace
}  // namespace tarnwick::plugin
