// The host: eager starts with their limits and records, phase B, add and remove, failure
// records, the lazy-start bookkeeping and closing.
#include "plugin/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/json.h"
#include "plugin/cache.h"
#include "plugin_test_util.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace tarnwick::plugin {
namespace {

using std::chrono::milliseconds;
using testutil::EverythingSpec;
using testutil::FilesystemSpec;
using testutil::FixtureSpec;
using testutil::LiveChildrenRunning;
using testutil::Names;
using testutil::ReadLines;
using testutil::StartGenerously;

// Polls until LiveChildrenRunning finds neither the fixture nor any @modelcontextprotocol server
// process, since children exit some time after their connections close.
bool NoChildLeft() {
  return tarnwick::testing::Eventually([] {
    return LiveChildrenRunning(testutil::kFixture).empty() &&
           LiveChildrenRunning("@modelcontextprotocol").empty();
  });
}

class HostTest : public testutil::PluginTest {
 protected:
  base::Context bg = base::Context::Background();
};

// With no specs, Start still returns a host with no tools and no error, and writes nothing at the
// cache location.
TEST_F(HostTest, EmptyStart) {
  StartResult r = Start(bg, {}, StartPolicy{});
  ASSERT_TRUE(r.host);
  EXPECT_TRUE(r.tools.empty());
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.host->Servers().empty());
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(CacheFile("")));
  r.host->Close();
}

// StartPolicy's second field is the start concurrency: 1 starts servers one after another, and 0
// lets all start at once. The third field, false here, is the flag that ends the start at the
// first failure, as the abort test uses it.
TEST_F(HostTest, ConcurrencyOneStartsOneAfterTheOther) {
  for (int concurrency : {1, 0}) {
    std::string log = tmp_.path("order-" + std::to_string(concurrency) + ".log");
    std::vector<Spec> specs;
    // Each holds its tools back long enough for a loaded machine to start all three at once.
    for (std::string name : {"c", "a", "b"}) {
      specs.push_back(
          FixtureSpec(name, "serve", {"--log", log, "--tag", name, "--delay-ms", "3000"}));
    }
    StartResult r = Start(bg, specs, StartPolicy{std::chrono::seconds(20), concurrency, false});
    ASSERT_TRUE(r.host);
    // Spec order, each server's tools sorted, whatever order they started in.
    EXPECT_EQ(Names(r.tools), (std::vector<std::string>{"mcp__c__echo", "mcp__c__t", "mcp__a__echo",
                                                        "mcp__a__t", "mcp__b__echo", "mcp__b__t"}));
    r.host->Close();
    std::vector<std::string> marks;
    for (const std::string& line : ReadLines(log)) {
      // A mark line reads "#<word> ...", and this keeps the word between '#' and the first space,
      // such as "start" or "end".
      if (line.starts_with("#")) marks.push_back(line.substr(1, line.find(' ') - 1));
    }
    // Each of the three servers writes one start mark and one end mark.
    ASSERT_EQ(marks.size(), 6u);
    // With concurrency 1, each server's end comes before the next start. With 0, the first three
    // marks are all starts, so all three were running before any finished its 3000 ms delay.
    if (concurrency == 1) {
      EXPECT_EQ(marks, (std::vector<std::string>{"start", "end", "start", "end", "start", "end"}));
    } else {
      EXPECT_EQ(std::vector<std::string>(marks.begin(), marks.begin() + 3),
                (std::vector<std::string>{"start", "start", "start"}));
    }
  }
}

// StartAvailable waits at least five seconds on the silent server. It keeps the server that
// answered and records the other as a failure with its transport word. No schema cache is written
// for the failed server, but its start time is still sampled.
TEST_F(HostTest, StartAvailableRecordsTheServerThatNeverAnswers) {
  // The other server is the fixture, which starts well within the bound even on a loaded
  // machine (node may not).
  std::vector<Spec> specs = {FixtureSpec("slow", "silent"), FixtureSpec("fs", "serve")};
  auto began = std::chrono::steady_clock::now();
  StartResult r = StartAvailable(bg, specs);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  ASSERT_TRUE(r.host);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Names(r.tools), (std::vector<std::string>{"mcp__fs__echo", "mcp__fs__t"}));
  auto failures = r.host->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Name, "slow");
  EXPECT_EQ(failures[0].Transport, "stdio");
  EXPECT_EQ(failures[0].Error, R"(start plugin "slow": context deadline exceeded)");
  EXPECT_EQ(r.host->ServerNames(), (std::vector<std::string>{"fs"}));
  r.host->Close();  // waits for the background writers
  // The stats file holds one sample for the one start, and this sample covers the whole wait.
  auto stats = base::ParseJson(tarnwick::testing::TempTree::read(CacheFile("slow.stats.json")));
  ASSERT_TRUE(stats);
  auto samples = (*stats)["samples_ms"].get<std::vector<int64_t>>();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_GE(samples[0], 5000);
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(CacheFile("slow.json")));
  EXPECT_TRUE(NoChildLeft());
}

// Start with a 3000 ms limit and unbounded concurrency keeps the quick server, and the slow
// server's sample is at least the limit.
TEST_F(HostTest, AShortLimitFailsOnlyTheSlowServer) {
  std::vector<Spec> specs = {FixtureSpec("quick", "serve"), FixtureSpec("slow", "silent")};
  // The silent server never answers, so the limit only has to leave the quick one time to
  // start on a loaded machine (an ASan build of the fixture takes about half a second).
  StartResult r = Start(bg, specs, StartPolicy{milliseconds(3000), 0, false});
  ASSERT_TRUE(r.host);
  EXPECT_EQ(r.tools.size(), 2u);
  auto failures = r.host->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Error, R"(start plugin "slow": context deadline exceeded)");
  r.host->Close();
  auto stats = base::ParseJson(tarnwick::testing::TempTree::read(CacheFile("slow.stats.json")));
  ASSERT_TRUE(stats);
  EXPECT_GE((*stats)["samples_ms"][0].get<int64_t>(), 3000);
  EXPECT_TRUE(NoChildLeft());
}

// With the third field true, Start returns no host and no tools. It keeps the crash's error,
// wrapped with "start plugin" and the name, and the client adds the child's stderr text to the
// EOF.
TEST_F(HostTest, AbortOnErrorKeepsTheFirstFailureAndClosesTheRest) {
  std::string log = tmp_.path("first.log");
  std::vector<Spec> specs = {FixtureSpec("first", "serve", {"--log", log}),
                             FixtureSpec("second", "crash"), FixtureSpec("third", "flood")};
  StartResult r = Start(bg, specs, StartPolicy{std::chrono::seconds(20), 0, true});
  EXPECT_FALSE(r.host);
  EXPECT_TRUE(r.tools.empty());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), R"(start plugin "second": plugin "second": read: EOF: stderr: boom)");
  EXPECT_TRUE(NoChildLeft());            // the first server's connection was closed
  EXPECT_EQ(ReadLines(log).size(), 5u);  // it was connected: 3 messages and 2 marks
}

// The host keeps one record per name: a later failure replaces the earlier one, the type is turned
// into its transport word, and runs of whitespace in the text become one space.
TEST_F(HostTest, FailureRecords) {
  auto host = NewHost();
  Spec a = FixtureSpec("a", "serve");
  a.Type = " HTTP ";
  host->RecordFailure(base::NewError("first\n\twhy"), a);
  host->RecordFailure(base::NewError("other"), FixtureSpec("b", "serve"));
  host->RecordFailure(base::NewError("second   try"), a);
  auto f = host->Failures();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Name, "a");
  EXPECT_EQ(f[0].Transport, "http");
  EXPECT_EQ(f[0].Error, "second try");
  EXPECT_EQ(f[1].Name, "b");
  // ClearFailure removes the record for that name only.
  host->ClearFailure("a");
  ASSERT_EQ(host->Failures().size(), 1u);

  // A successful Add drops the record of its name.
  host->RecordFailure(base::NewError("down"), FixtureSpec("b", "serve"));
  ASSERT_TRUE(host->Add(bg, FixtureSpec("b", "serve")));
  EXPECT_TRUE(host->Failures().empty());
  host->Close();
}

TEST_F(HostTest, FailureTextIsOneLineOfAtMost500Bytes) {
  // Longer text is cut to 500 bytes and "..." is added; text of exactly 500 bytes stays as it is.
  EXPECT_EQ(summarizeFailureError(base::NewError(std::string(600, 'x'))),
            std::string(500, 'x') + "...");
  EXPECT_EQ(summarizeFailureError(base::NewError(std::string(500, 'y'))), std::string(500, 'y'));
  // CR, LF, spaces and U+00A0 all count as whitespace: runs of them become one space, and both
  // ends are trimmed.
  EXPECT_EQ(summarizeFailureError(base::NewError("  a \r\n b\u00a0c  ")), "a b c");
}

// Add starts one server and returns its exposed tools. Names are matched exactly as given, so "My
// Server" is a different name.
TEST_F(HostTest, AddAndRemove) {
  auto host = NewHost();
  auto tools = host->Add(bg, FixtureSpec("my server", "serve"));
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(Names(*tools),
            (std::vector<std::string>{"mcp__my_server_809ef0__echo", "mcp__my_server_809ef0__t"}));
  EXPECT_TRUE(host->has("my server"));
  EXPECT_FALSE(host->has("My Server"));

  // A second Add under a connected name is refused before any process starts, as the single live
  // child shows.
  auto again = host->Add(bg, FixtureSpec("my server", "serve"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), R"(server "my server" is already connected)");
  EXPECT_EQ(LiveChildrenRunning(testutil::kFixture).size(), 1u);  // nothing started

  auto status = host->Servers();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Name, "my server");
  EXPECT_EQ(status[0].Transport, "stdio");
  EXPECT_EQ(status[0].Tools, 2);
  ASSERT_EQ(status[0].ToolList.size(), 2u);
  // ToolList holds raw tool names, not exposed ones.
  EXPECT_EQ(status[0].ToolList[0].Name, "echo");

  // Remove returns the removed server's tool prefix and true, or an empty prefix and false for an
  // unknown name.
  EXPECT_EQ(host->Remove("nobody"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(host->Remove("my server"),
            (std::pair<std::string, bool>{"mcp__my_server_809ef0__", true}));
  EXPECT_TRUE(host->Servers().empty());
  EXPECT_TRUE(NoChildLeft());
  // No start-up time or schema cache for servers added this way.
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(CacheFile("")));

  // ReadResource looks the server up by its spec name before anything else.
  auto unknown = host->ReadResource(bg, "nobody", "x://y");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(no MCP server named "nobody")");
  host->Close();
  // Once the host is closed, Add is refused.
  auto closed = host->Add(bg, FixtureSpec("late", "serve"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "plugin host is closed");
}

// Add's own bound, five seconds by default, ends the wait on a server that never answers. The
// error is the deadline error itself, no failure record is made, and the child is ended.
TEST_F(HostTest, AddOfAServerThatNeverAnswersEndsAtItsBound) {
  auto host = NewHost();
  auto began = std::chrono::steady_clock::now();
  auto tools = host->Add(bg, FixtureSpec("silent", "silent"));
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error(), base::ErrDeadlineExceeded());
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(host->Failures().empty());
  EXPECT_TRUE(NoChildLeft());
  // The name is free again.
  EXPECT_TRUE(host->Add(bg, FixtureSpec("silent", "serve")));
  host->Close();
}

// Errors from Add are not wrapped with the "start plugin" prefix that Start adds, and a failed Add
// records no failure.
TEST_F(HostTest, AddErrorsComeBackAsTheyAre) {
  auto host = NewHost();
  auto crash = host->Add(bg, FixtureSpec("crash", "crash"));
  ASSERT_FALSE(crash);
  EXPECT_EQ(crash.error().message(), R"(plugin "crash": read: EOF: stderr: boom)");
  // The fixture takes the --tools value as its tool list, so an empty value lists no tools.
  auto paged = host->Add(bg, FixtureSpec("bad list", "serve", {"--tools", ""}));
  EXPECT_TRUE(paged);  // an empty tool list is fine
  EXPECT_TRUE(host->Failures().empty());
  host->Close();
}

// The host counts deferred starts between beginDeferredSpawn and endDeferredSpawn and keeps the
// cancel callbacks registered for them.
TEST_F(HostTest, CloseTwiceAndDeferredBookkeeping) {
  auto host = NewHost();
  std::atomic<int> cancelled{0};
  host->registerDeferredCancel([&] { ++cancelled; });
  ASSERT_TRUE(host->beginDeferredSpawn());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    host->Close();
    closed = true;
  });
  // Close cancels at once, then waits for the start in flight.
  ASSERT_TRUE(tarnwick::testing::Eventually([&] { return cancelled.load() == 1; }));
  // closed stays false here because the spawn begun above has not yet ended.
  EXPECT_FALSE(closed.load());
  host->endDeferredSpawn();
  closer.join();
  EXPECT_TRUE(closed.load());
  host->Close();  // returns at once
  // A closed host refuses new deferred starts.
  EXPECT_FALSE(host->beginDeferredSpawn());
  host->registerDeferredCancel([&] { ++cancelled; });  // called before it returns
  EXPECT_EQ(cancelled.load(), 2);
}

// Close ends the children of eager starts, of phase B's second connections and of Add alike.
TEST_F(HostTest, CloseEndsEveryChildTheHostStarted) {
  std::vector<Spec> specs = {EverythingSpec(), FixtureSpec("f", "serve")};
  StartResult r = StartGenerously(bg, specs);
  ASSERT_TRUE(r.host);
  ASSERT_EQ(r.host->ServerNames().size(), 2u);
  r.host->StartPhaseB(bg, nullptr);  // second connections are children too
  ASSERT_TRUE(r.host->Add(bg, FixtureSpec("added", "serve")));
  r.host->Close();
  EXPECT_TRUE(NoChildLeft());
  // The lists stay readable, and calls on the closed connections fail.
  EXPECT_EQ(r.host->ServerNames().size(), 3u);
  EXPECT_TRUE(r.tools.back()->Execute(bg, "{}").Err);
}

// Phase B sends one kMCPSurfaceReady event per list it reports. The filesystem server reports
// neither list, and its prompt count stays 0, so only the everything server's two lists appear.
TEST_F(HostTest, PhaseBReportsEachListOnce) {
  std::string dir = tmp_.mkdir("files");
  StartResult r = StartGenerously(bg, {EverythingSpec(), FilesystemSpec(dir, "fs")});
  ASSERT_TRUE(r.host);
  ASSERT_EQ(r.host->ServerNames().size(), 2u);
  auto sink = std::make_shared<testsupport::RecordingSink>();
  r.host->StartPhaseB(bg, sink);
  ASSERT_TRUE(tarnwick::testing::Eventually([&] { return sink->Events().size() >= 2; },
                                            testutil::kGenerousLimit));
  // The fetches have reported; Close ends anything still running.
  r.host->Close();
  std::vector<std::string> texts;
  for (auto& e : sink->Events()) {
    EXPECT_EQ(e.Kind, event::Kind::kMCPSurfaceReady);
    EXPECT_EQ(e.Level, event::Level::kInfo);
    texts.push_back(e.Text);
  }
  // The two fetches run independently, so the texts are sorted before comparing.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"everything: prompts ready (4 items)",
                                             "everything: resources ready (7 items)"}));
  auto status = r.host->Servers();
  // Servers keeps spec order, so entry 0 is the everything server.
  EXPECT_EQ(status[0].Prompts, 4);
  EXPECT_EQ(status[0].Resources, 7);
  EXPECT_EQ(status[1].Prompts, 0);
  EXPECT_EQ(r.host->Prompts().size(), 4u);
  EXPECT_EQ(r.host->Resources().size(), 7u);
}

// Prompt Get and ReadResource work once phase B has listed the surfaces, and Remove takes the
// server's prompts and resources with it.
TEST_F(HostTest, PhaseBOnLiveHostAndRemove) {
  StartResult r = StartGenerously(bg, {EverythingSpec()});
  ASSERT_TRUE(r.host);
  auto sink = std::make_shared<testsupport::RecordingSink>();
  r.host->StartPhaseB(bg, sink);
  ASSERT_TRUE(tarnwick::testing::Eventually([&] { return sink->Events().size() == 2; },
                                            testutil::kGenerousLimit));
  auto prompts = r.host->Prompts();
  ASSERT_EQ(prompts.size(), 4u);
  auto args =
      std::find_if(prompts.begin(), prompts.end(), [](auto& p) { return p.Raw == "args-prompt"; });
  ASSERT_NE(args, prompts.end());
  auto text = args->Get(bg, {{"city", "Paris"}});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "What's weather in Paris?");
  auto doc =
      r.host->ReadResource(bg, "everything", "demo://resource/static/document/architecture.md");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_TRUE(doc->starts_with("# Everything Server"));

  EXPECT_TRUE(r.host->Remove("everything").second);
  EXPECT_TRUE(r.host->Prompts().empty());
  EXPECT_TRUE(r.host->Resources().empty());
  r.host->Close();
}

// On its first start, the shell wrapper creates the marker and runs the fixture. Each later start
// reads one line, writes "again" to stderr and exits 1, so both phase B connections fail.
TEST_F(HostTest, ASecondConnectionThatFailsLeavesTheServerConnected) {
  // The server answers its first start and fails every later one.
  std::string marker = tmp_.path("started-once");
  Spec spec;
  spec.Name = "once";
  spec.Command = "/bin/sh";
  spec.Args = {"-c", "if [ -e '" + marker +
                         "' ]; then read line; echo again >&2; exit 1; fi; : > '" + marker +
                         "'; exec " + testutil::kFixture + " serve --surfaces yes"};
  StartResult r = StartAvailable(bg, {spec});
  ASSERT_TRUE(r.host);
  ASSERT_EQ(r.host->ServerNames(), (std::vector<std::string>{"once"}));
  // Capture starts after the eager start, so only phase B's warnings are counted.
  testsupport::LogCapture logs;
  auto sink = std::make_shared<testsupport::RecordingSink>();
  r.host->StartPhaseB(bg, sink);
  ASSERT_TRUE(tarnwick::testing::Eventually([&] { return logs.Records().size() == 2; }));
  std::vector<std::string> messages;
  for (auto& rec : logs.Records()) {
    EXPECT_EQ(rec.level, base::log::Level::kWarn);
    EXPECT_EQ(testsupport::LogCapture::FieldOf(rec, "server"), "once");
    EXPECT_EQ(testsupport::LogCapture::FieldOf(rec, "err"),
              R"(plugin "once": read: EOF: stderr: again)");
    messages.push_back(rec.message);
  }
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"plugin: start auxiliary prompt client failed",
                                                "plugin: start auxiliary resource client failed"}));
  // Failed second connections send no event and leave the server connected but with no prompts.
  r.host->Close();
  EXPECT_TRUE(sink->Events().empty());
  EXPECT_EQ(r.host->ServerNames(), (std::vector<std::string>{"once"}));
  EXPECT_TRUE(r.host->Prompts().empty());
}

// Add also fetches prompts and resources in the background, but it sends no events.
TEST_F(HostTest, AddFetchesPromptsAndResourcesWithoutEvents) {
  auto host = NewHost();
  ASSERT_TRUE(host->Add(bg, FixtureSpec("s", "serve", {"--surfaces", "yes"})));
  ASSERT_TRUE(tarnwick::testing::Eventually(
      [&] { return host->Prompts().size() == 1 && host->Resources().size() == 1; }));
  Prompt p = host->Prompts()[0];
  // The prompt's exposed name needs no hash suffix, unlike "my prompt" in the client tests.
  EXPECT_EQ(p.Name, "mcp__s__p");
  EXPECT_EQ(p.Server, "s");
  ASSERT_EQ(p.Args.size(), 1u);
  EXPECT_TRUE(p.Args[0].Required);
  auto text = p.Get(bg, {{"x", "1"}});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "x is 1");
  auto res = host->ReadResource(bg, "s", "fx://r");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(*res, "resource text");
  auto status = host->Servers();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Prompts, 1);
  EXPECT_EQ(status[0].Resources, 1);
  host->Close();
}

TEST_F(HostTest, LimitsBoundLaterAddsAndFetches) {
  // The fixture holds its lists back for longer than the default 5 seconds: a host with
  // longer bounds still adds it and fetches its prompts and resources.
  auto patient = testutil::GenerousHost();
  ASSERT_TRUE(
      patient->Add(bg, FixtureSpec("s", "serve", {"--surfaces", "yes", "--delay-ms", "5500"})));
  ASSERT_TRUE(tarnwick::testing::Eventually(
      [&] { return patient->Prompts().size() == 1 && patient->Resources().size() == 1; },
      testutil::kGenerousLimit));
  patient->Close();

  // A second connection bounded far below the fixture's delay fails both fetches.
  auto hasty = NewHost();
  // Add gets 60 seconds, enough for the 1000 ms delay. Each auxiliary fetch gets 200 ms and so
  // times out, logging one warning each.
  hasty->SetLimits({.Add = std::chrono::seconds(60), .Auxiliary = milliseconds(200)});
  testsupport::LogCapture logs;
  ASSERT_TRUE(
      hasty->Add(bg, FixtureSpec("h", "serve", {"--surfaces", "yes", "--delay-ms", "1000"})));
  ASSERT_TRUE(tarnwick::testing::Eventually([&] { return logs.Records().size() == 2; }));
  for (auto& rec : logs.Records()) {
    EXPECT_EQ(rec.level, base::log::Level::kWarn);
    EXPECT_EQ(testsupport::LogCapture::FieldOf(rec, "server"), "h");
    std::string err = testsupport::LogCapture::FieldOf(rec, "err").value_or("");
    EXPECT_TRUE(err.ends_with("context deadline exceeded")) << rec.message << ": " << err;
  }
  EXPECT_TRUE(hasty->Prompts().empty());
  EXPECT_TRUE(hasty->Resources().empty());
  hasty->Close();
}

// Remove comes while both fetches wait on their delayed lists, and a fetch that finishes
// afterwards must add nothing for the removed server.
TEST_F(HostTest, AFetchForARemovedServerAddsNothing) {
  auto host = NewHost();
  // The lists are held back, so both fetches are still waiting at the Remove.
  std::string log = tmp_.path("s.log");
  ASSERT_TRUE(host->Add(
      bg, FixtureSpec("s", "serve", {"--surfaces", "yes", "--delay-ms", "300", "--log", log})));
  EXPECT_TRUE(host->Remove("s").second);
  // Both second connections have asked for their list...
  ASSERT_TRUE(tarnwick::testing::Eventually([&] {
    int asked = 0;
    for (const std::string& line : ReadLines(log)) {
      asked += line.find("\"prompts/list\"") != std::string::npos ||
               line.find("\"resources/list\"") != std::string::npos;
    }
    return asked == 2;
  }));
  // ...and a fetch closes its second connection only once it has decided what to add:
  // when no fixture runs any more, both have finished.
  ASSERT_TRUE(NoChildLeft());
  EXPECT_TRUE(host->Prompts().empty());
  EXPECT_TRUE(host->Resources().empty());
  host->Close();
}

// The schema cache is two-space-indented JSON with no final newline, beginning with version 1 and
// the spec fingerprint. It stores the capabilities and, for each tool, exactly name, description,
// read_only and schema. The tools are sorted by name, in the same order as the returned tools.
TEST_F(HostTest, CacheFilesFromARealStart) {
  StartResult r = StartGenerously(bg, {EverythingSpec()});
  ASSERT_TRUE(r.host);
  ASSERT_EQ(r.tools.size(), 13u);
  r.host->Close();
  std::string text = tarnwick::testing::TempTree::read(CacheFile("everything.json"));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"spec_hash\": \"")) << text.substr(0, 80);
  auto v = base::ParseJson(text);
  ASSERT_TRUE(v) << text.substr(0, 200);
  EXPECT_EQ((*v)["version"], 1);
  EXPECT_EQ((*v)["spec_hash"], SpecFingerprint(EverythingSpec()));
  EXPECT_EQ((*v)["capabilities"], (nlohmann::json{{"prompts", true}, {"resources", true}}));
  auto& tools = (*v)["tools"];
  ASSERT_EQ(tools.size(), 13u);
  std::vector<std::string> names;
  for (auto& t : tools) {
    std::vector<std::string> keys;
    for (auto& [k, _] : t.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    // Keys are sorted before comparing, since only the set of keys is fixed.
    EXPECT_EQ(keys, (std::vector<std::string>{"description", "name", "read_only", "schema"}));
    names.push_back("mcp__everything__" + t["name"].get<std::string>());
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names, Names(r.tools));
  // LoadCachedSchema reads the entry back when given the same fingerprint.
  auto loaded = LoadCachedSchema("everything", SpecFingerprint(EverythingSpec()));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Tools.size(), 13u);

  // Unlike the schema cache, the stats file is compact JSON, holding one sample for the one start.
  std::string stats = tarnwick::testing::TempTree::read(CacheFile("everything.stats.json"));
  EXPECT_TRUE(stats.starts_with(R"({"version":1,"samples_ms":[)")) << stats;
  auto s = base::ParseJson(stats);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["samples_ms"].size(), 1u);
}

}  // namespace
}  // namespace tarnwick::plugin
