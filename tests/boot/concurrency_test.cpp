// Build's background work against a running turn: a background server swaps its live tools
// into the registry while the agent streams, and approvals arrive from parallel calls.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/call_context.h"
#include "boot/build.h"
#include "boot/build_state.h"
#include "boot_fixture.h"
#include "platform/signals.h"
#include "plugin/host.h"
#include "plugin/plugin_test_util.h"
#include "provider/openai/openai.h"
#include "support/chat_script.h"
#include "support/proc_watch.h"
#include "support/recording_sink.h"
#include "support/scripted_server.h"
#include "tool/builtin/builtin.h"

namespace tarnwick::boot {
namespace {

using tarnwick::testing::Eventually;

// The fixture registers the providers once and sets the key variable. Build then writes a config
// that points at a scripted chat server and builds every part, sending events to a recording sink.
class ConcurrencyTest : public testutil::BootTest {
 protected:
  ConcurrencyTest() {
    testutil::RegisterOnce();
    env_.Set("TW_C_KEY", "sk");
  }
  Built Build(const std::string& plugins) {
    // The config names the scripted server's URL and the key variable; the plugins text is added
    // as given.
    WriteServerConfig(server.BaseURL(), "TW_C_KEY", plugins);
    Options o;
    o.WorkspaceRoot = project_;
    o.Sink = sink;
    o.Stderr = [](std::string_view) {};
    auto b = BuildParts(base::Context(), o);
    EXPECT_TRUE(b) << b.error().message();
    // On failure the test is marked failed and an empty Built comes back, so callers check
    // controller before using it.
    return b ? *b : Built{};
  }
  testsupport::ScriptedServer server;
  std::shared_ptr<testsupport::RecordingSink> sink = std::make_shared<testsupport::RecordingSink>();
};

TEST_F(ConcurrencyTest, BackgroundServersSwapTheirToolsInWhileATurnRuns) {
  // Two answers that take their time, so the starts finish while the turn streams.
  server.Enqueue(
      testsupport::ChatTurn().Delay(std::chrono::milliseconds(200)).Text("one").Response());
  // Three fixture servers, each started with a 100 ms delay, shorter than the 200 ms delay on the
  // chat answer.
  std::string plugins;
  for (std::string name : {"b1", "b2", "b3"}) {
    plugins += "\n[[plugins]]\nname = \"" + name + "\"\ncommand = \"" + plugin::testutil::kFixture +
               "\"\nargs = [\"serve\", \"--delay-ms\", \"100\"]\n";
  }
  Built b = Build(plugins);
  ASSERT_TRUE(b.controller);
  b.controller->SendWithRaw("hi", "hi");
  // The turn must end without error, and every server's t tool must still appear in the registry
  // afterwards.
  ASSERT_TRUE(Eventually([&] { return !sink->OfKind(event::Kind::kTurnDone).empty(); }));
  EXPECT_FALSE(sink->OfKind(event::Kind::kTurnDone)[0].Err);
  ASSERT_TRUE(Eventually([&] {
    for (std::string name : {"b1", "b2", "b3"}) {
      if (!b.registry->Get("mcp__" + name + "__t")) return false;
    }
    return true;
  }));
  // Closing the controller must stop every fixture child process.
  b.controller->Close();
  EXPECT_TRUE(Eventually(
      [] { return plugin::testutil::LiveChildrenRunning(plugin::testutil::kFixture).empty(); }));
}

TEST_F(ConcurrencyTest, ApprovalsFromParallelCalls) {
  Built b = Build("");
  ASSERT_TRUE(b.controller);
  b.controller->EnableInteractiveApproval();
  // The approval hook holds the controller only through a weak pointer wrapped in a shared_ptr.
  auto approve =
      installApproval(std::make_shared<std::weak_ptr<control::Controller>>(b.controller));
  installsource::action a = testutil::McpAction();
  constexpr int kCalls = 4;
  std::vector<std::future<base::Status>> answers;
  for (int i = 0; i < kCalls; ++i) {
    // Each of the four calls asks for approval on its own thread, with its own call id.
    answers.push_back(std::async(std::launch::async, [&, i] {
      base::Context call = agent::withCallContext(base::Context(), "call-" + std::to_string(i),
                                                  sink, std::make_shared<testutil::NoAsker>());
      return approve(call, {a});
    }));
  }
  // One request is outstanding at a time; answer each as it comes, alternately.
  for (int answered = 0; answered < kCalls; ++answered) {
    ASSERT_TRUE(Eventually([&] {
      return sink->OfKind(event::Kind::kApprovalRequest).size() > static_cast<size_t>(answered);
    }));
    auto req = sink->OfKind(event::Kind::kApprovalRequest)[answered].Approval;
    // Requests with even numbers are allowed and those with odd numbers denied, so calls 0 and 2
    // pass, 1 and 3 fail, and 4/2 = 2 succeed.
    b.controller->Approve(req.ID, answered % 2 == 0, false, false);
  }
  int allowed = 0;
  for (auto& f : answers) allowed += f.get() ? 1 : 0;
  EXPECT_EQ(allowed, kCalls / 2);
  b.controller->Close();
}

}  // namespace
}  // namespace tarnwick::boot
