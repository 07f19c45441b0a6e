// Thread safety of one client and of the host; these run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "plugin/client.h"
#include "plugin/host.h"
#include "plugin_test_util.h"

namespace tarnwick::plugin {
namespace {

using nlohmann::json;
using testutil::FixtureSpec;
using testutil::ReadLines;

class Concurrency : public testutil::PluginTest {
 protected:
  base::Context bg = base::Context::Background();
};

// Eight threads make 25 calls each through the one echo tool of a single stdio client. Afterwards,
// the fixture's log is read back to check the ids the server received.
TEST_F(Concurrency, EightThreadsShareOneClientOneRequestAtATime) {
  std::string log = tmp_.path("calls.log");
  auto client = start(bg, bg, FixtureSpec("f", "serve", {"--log", log}));
  ASSERT_TRUE(client) << client.error().message();
  auto tools = (*client)->listTools(bg);
  ASSERT_TRUE(tools);
  // Tools come sorted by exposed name, so echo is ahead of "t".
  std::shared_ptr<tool::Tool> echo = (*tools)[0];
  constexpr int kThreads = 8, kCalls = 25;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          std::string args = json{{"thread", t}, {"call", i}}.dump();
          tool::Result r = echo->Execute(bg, args);
          // Each caller gets the answer to its own request.
          if (!r.Err && r.Output == "called echo with " + args) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kCalls);
  (*client)->close();
  // The server saw ids 1, 2, 3 ... in order: one request in flight at a time, no gaps.
  int64_t last = 0;
  int calls = 0;
  for (const std::string& line : ReadLines(log)) {
    // Lines starting with '#' are the fixture's marks rather than messages, and messages without
    // an id are notifications.
    if (line.starts_with("#")) continue;
    auto msg = json::parse(line);
    if (!msg.contains("id")) continue;
    // The ids include initialize and tools/list, so only the tools/call count is compared with the
    // calls made.
    EXPECT_EQ(msg["id"].get<int64_t>(), last + 1);
    last = msg["id"].get<int64_t>();
    calls += msg["method"] == "tools/call";
  }
  EXPECT_EQ(calls, kThreads * kCalls);
}

// A reader keeps taking snapshots while four workers add and remove two names. For each name, an
// Add either wins and is followed by Remove, or meets the already-connected error.
TEST_F(Concurrency, AddRemoveAndServersAtOnce) {
  auto host = NewHost();
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop) {
      for (auto& s : host->Servers()) EXPECT_FALSE(s.Name.empty());
      (void)host->ServerNames();
      (void)host->Failures();
    }
  });
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        std::string name = "s" + std::to_string(w % 2);  // two workers race for each name
        for (int i = 0; i < 5; ++i) {
          auto tools = host->Add(bg, FixtureSpec(name, "serve"));
          if (tools) {
            EXPECT_EQ(tools->size(), 2u);
            host->Remove(name);
          } else {
            EXPECT_EQ(tools.error().message(), "server \"" + name + "\" is already connected");
          }
        }
      });
    }
  }
  stop = true;
  reader.join();
  host->Close();
  EXPECT_TRUE(host->Servers().empty());
  // Children may end after Close returns, so this polls until none is left.
  EXPECT_TRUE(tarnwick::testing::Eventually(
      [] { return testutil::LiveChildrenRunning(testutil::kFixture).empty(); }));
}

// Each fixture started with --surfaces yes lists two tools, giving 16. StartPhaseB with a null
// sink opens the second connections, which Close must also end.
TEST_F(Concurrency, StartEightServers) {
  std::vector<Spec> specs;
  for (int i = 0; i < 8; ++i)
    specs.push_back(FixtureSpec("f" + std::to_string(i), "serve", {"--surfaces", "yes"}));
  StartResult r = StartAvailable(bg, specs);
  ASSERT_TRUE(r.host);
  EXPECT_EQ(r.tools.size(), 16u);
  EXPECT_TRUE(r.host->Failures().empty());
  r.host->StartPhaseB(bg, nullptr);
  // A Remove racing the Close still closes each connection once.
  std::jthread remover([&] { r.host->Remove("f3"); });
  r.host->Close();
  remover.join();
  EXPECT_TRUE(tarnwick::testing::Eventually(
      [] { return testutil::LiveChildrenRunning(testutil::kFixture).empty(); }));
}

}  // namespace
}  // namespace tarnwick::plugin
