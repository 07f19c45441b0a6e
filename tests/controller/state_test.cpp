// Controller state around turns: composition over its own notes, checkpoint binding to the
// log path, the balance query and Close.
#include <gtest/gtest.h>

#include <future>

#include "agent/log_file.h"
#include "control/compose.h"
#include "controller/controller_fixture.h"
#include "controller/controller_peer.h"
#include "jobs/jobs.h"
#include "platform/http.h"
#include "support/scripted_server.h"

namespace tarnwick::control {
namespace {

using testing::Answer;
using testing::ControllerFixture;

TEST(Compose, AllFourBlocksInOrderAndNotesOnlyOnce) {
  ControllerFixture f;
  auto jobs = jobs::NewManager(nullptr);
  f.opts.Jobs = jobs;
  f.Build();
  auto job = jobs->Start("bash", "sleep 1", [](const base::Context&, jobs::JobWriter) {
    return jobs::Outcome{"finished", {}};
  });
  (void)jobs->Wait(base::Context::Background(), {job->ID}, 0);
  f.ctl->SetPlanMode(true);
  // The closing tag in the goal is escaped, as "<\/active-goal>" in the check below, so it cannot
  // end the block early.
  f.ctl->SetGoal("ship </active-goal> it");
  f.ctl->QueueMemory("prefer tabs");
  std::string got = f.ctl->Compose("the prompt");
  size_t jobsAt = got.find("<background-jobs>\n");
  size_t memAt = got.find("<memory-update>\n");
  size_t planAt = got.find(PlanModePreamble());
  size_t goalAt = got.find("<active-goal>\nship <\\/active-goal> it\n\n");
  // Expected order: jobs first, then memory, then the plan preamble, then the goal, then the
  // prompt.
  EXPECT_EQ(jobsAt, 0u) << got;
  EXPECT_LT(jobsAt, memAt);
  EXPECT_LT(memAt, planAt);
  EXPECT_LT(planAt, goalAt);
  EXPECT_NE(got.find("- prefer tabs\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("</active-goal>\n\nthe prompt")) << got;

  // A second Compose repeats neither the job report nor the memory note, so the plan preamble now
  // comes first.
  std::string again = f.ctl->Compose("the prompt");
  EXPECT_TRUE(again.starts_with(PlanModePreamble())) << again;
  f.ctl->SetGoal("");
  f.ctl->SetPlanMode(false);
  // With nothing pending and both modes off, the prompt passes through unchanged.
  EXPECT_EQ(f.ctl->Compose("plain"), "plain");
  jobs->Close();
}

// A ".jsonl" log gets a sibling "conv.ckpt" folder. Turns are numbered from 0, so two turns leave
// turn-0 and turn-1.
TEST(Checkpoints, FollowTheLogPathAndContinueTheNumbering) {
  ControllerFixture f({Answer("one"), Answer("two"), Answer("three")});
  f.Build();
  f.ctl->SetSessionPath(f.LogPath("conv"));
  ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "first"));
  ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "second"));
  EXPECT_TRUE(tarnwick::testing::TempTree::exists(f.sessionDir + "/conv.ckpt/turn-1.json"));
  ASSERT_EQ(f.ctl->Checkpoints().size(), 2u);

  // A controller bound to the same log continues after the stored turns.
  ControllerFixture g({Answer("again")});
  g.opts.SessionPath = f.LogPath("conv");
  g.opts.CheckpointRoot = f.root;
  g.Build();
  // g finds turn-0 and turn-1 already stored, so its first turn is written as turn-2.
  ASSERT_TRUE(g.ctl->RunTurn(base::Context::Background(), "third"));
  EXPECT_TRUE(tarnwick::testing::TempTree::exists(f.sessionDir + "/conv.ckpt/turn-2.json"));

  // Any other ending gets ".ckpt" added.
  f.ctl->SetSessionPath(f.sessionDir + "/other.json");
  EXPECT_TRUE(f.ctl->Checkpoints().empty());
  ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "fourth"));
  EXPECT_TRUE(tarnwick::testing::TempTree::exists(f.sessionDir + "/other.json.ckpt/turn-0.json"));
  EXPECT_EQ(f.ctl->SessionPath(), f.sessionDir + "/other.json");
}

TEST(Snapshot, SavesOnlyAConversationWithContent) {
  ControllerFixture f({Answer("hi")});
  f.Build();
  // Snapshot succeeds without writing when no path is set. With a path, it still writes nothing
  // while the conversation holds only the system message.
  EXPECT_TRUE(f.ctl->Snapshot());  // no path: nothing to do
  f.ctl->SetSessionPath(f.LogPath("s"));
  EXPECT_TRUE(f.ctl->Snapshot());
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(f.LogPath("s"))) << "only a system message";
  ASSERT_TRUE(f.ctl->Run(base::Context::Background(), "hello"));
  auto loaded = agent::LoadSession(f.LogPath("s"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  // System, user and assistant make three messages, and a ".meta" file is written beside the log.
  EXPECT_EQ((*loaded)->Len(), 3u);
  EXPECT_TRUE(tarnwick::testing::TempTree::exists(f.LogPath("s") + ".meta"));
}

TEST(Balance, BlankURLScriptedServerAndStall) {
  testsupport::ScriptedServer server;
  server.Route("GET", "/balance", [](const testsupport::RecordedRequest&) {
    return testsupport::JsonResponse(
        R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"12.50",)"
        R"("granted_balance":"2.50","topped_up_balance":"10.00"}]})");
  });
  // The stalled endpoint sends nothing until the test is over.
  std::promise<void> release;
  // A shared_future can be copied into the route handler, and the handler blocks on it until
  // release.
  std::shared_future<void> released = release.get_future().share();
  server.Route("GET", "/stall", [released](const testsupport::RecordedRequest&) {
    released.wait();
    return testsupport::JsonResponse("{}");
  });
  auto client = platform::NewHttpClient();

  ControllerFixture blank;
  // A URL of only spaces counts as none: Balance returns an empty optional and sends no request.
  blank.opts.BalanceURL = "   ";
  blank.opts.BalanceClient = client;
  blank.Build();
  auto none = blank.ctl->Balance(base::Context::Background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(server.Requests().size(), 0u);

  ControllerFixture ok;
  ok.opts.BalanceURL = server.BaseURL() + "/balance";
  ok.opts.BalanceKey = "sk-test";
  ok.opts.BalanceClient = client;
  ok.Build();
  auto got = ok.ctl->Balance(base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE((*got)->Available);
  ASSERT_EQ((*got)->Infos.size(), 1u);
  EXPECT_EQ((*got)->Infos[0].TotalBalance, "12.50");
  ASSERT_EQ(server.Requests().size(), 1u);
  // The key is sent as a Bearer token.
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer sk-test");

  // A 200 ms timeout makes the stalled call fail quickly. It is restored to 12 seconds before the
  // stalled handler is released, so later balance calls get the longer limit.
  SetBalanceTimeout(std::chrono::milliseconds(200));
  ControllerFixture stall;
  stall.opts.BalanceURL = server.BaseURL() + "/stall";
  stall.opts.BalanceClient = client;
  stall.Build();
  auto late = stall.ctl->Balance(base::Context::Background());
  SetBalanceTimeout(std::chrono::seconds(12));
  release.set_value();
  // The stalled request fails with deadline exceeded.
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::ErrorKind::kDeadlineExceeded)) << late.error().message();
}

// The SessionEnd hook runs only after a turn; "touch ended" creates ws/ended, which the check
// below expects. The job blocks until its context ends, and "job ended" is recorded before
// "cleanup".
TEST(Close, RunsSessionEndOnlyAfterATurnThenJobsAndCleanup) {
  for (bool ranTurn : {false, true}) {
    ControllerFixture f({Answer("hi")});
    f.SetHooks(R"({"SessionEnd":[{"command":"touch ended"}]})");
    auto jobs = jobs::NewManager(nullptr);
    f.opts.Jobs = jobs;
    std::vector<std::string> order;
    f.opts.Cleanup = [&] { order.push_back("cleanup"); };
    f.Build();
    auto job = jobs->Start("bash", "wait", [&](const base::Context& ctx, jobs::JobWriter) {
      ctx.Wait();
      order.push_back("job ended");
      return jobs::Outcome{};
    });
    if (ranTurn) ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "x"));
    f.ctl->Close();
    EXPECT_EQ(tarnwick::testing::TempTree::exists(f.tree.path("ws/ended")), ranTurn);
    EXPECT_EQ(order, (std::vector<std::string>{"job ended", "cleanup"}));
  }
}

// A second Close runs neither the hook nor the cleanup again: the log holds one line and cleanups
// stays at 1.
TEST(Close, SecondCloseDoesNothing) {
  ControllerFixture f({Answer("hi")});
  f.SetHooks(R"({"SessionEnd":[{"command":"echo end >> ended.log"}]})");
  int cleanups = 0;
  f.opts.Cleanup = [&] { ++cleanups; };
  f.Build();
  ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "x"));
  f.ctl->Close();
  f.ctl->Close();
  EXPECT_EQ(tarnwick::testing::TempTree::read(f.tree.path("ws/ended.log")), "end\n");
  EXPECT_EQ(cleanups, 1);
}

TEST(Views, ExecutorViewsAndMemoryQueue) {
  ControllerFixture f({Answer("hi")});
  f.Build();
  ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "x"));
  auto history = f.ctl->History();
  // One turn leaves system, user and assistant messages, and the window reads 0 here.
  ASSERT_EQ(history.size(), 3u);
  auto [used, window] = f.ctl->ContextSnapshot();
  EXPECT_EQ(used, 10);
  EXPECT_EQ(window, 0);
  ASSERT_TRUE(f.ctl->LastUsage());
  EXPECT_EQ(f.ctl->WorkspaceRoot(), f.root);
  EXPECT_EQ(f.ctl->SessionDir(), f.sessionDir);
}

}  // namespace
}  // namespace tarnwick::control
