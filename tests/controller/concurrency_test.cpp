// Threads meeting in one controller: a running turn with parallel approvals, front-end
// threads reading state, composing, queueing notes and switching modes meanwhile; and the
// @-reference operations over the workspace root.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "controller/controller_fixture.h"
#include "controller/controller_peer.h"

namespace tarnwick::control {
namespace {

using testing::Answer;
using testing::ControllerFixture;
using testsupport::ToolAnswer;

// Six parallel calls each need an answer while another thread reads controller state, composes,
// queues notes and switches nothing. All six run, six requests appear, and the turn ends without
// error.
TEST(Concurrency, TurnApprovalsComposeAndModeSwitchesTogether) {
  std::vector<provider::ToolCall> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(provider::ToolCall{"r" + std::to_string(i), "read_file",
                                       "{\"path\":\"f" + std::to_string(i) + "\"}"});
  }
  ControllerFixture f({ToolAnswer(calls), Answer("read all")});
  auto reader = f.AddFake("read_file", true);
  f.opts.Policy = permission::New("ask", {}, {"read_file"}, {});
  f.Build();
  f.ctl->EnableInteractiveApproval();

  std::atomic<bool> stop{false};
  // Stands in for a front end and calls readers and writers in a tight loop until stop is set.
  std::thread frontEnd([&] {
    int n = 0;
    while (!stop.load()) {
      (void)f.ctl->Running();
      (void)f.ctl->PlanMode();
      (void)f.ctl->GoalStatus();
      (void)f.ctl->ToolApprovalMode();
      f.ctl->QueueMemory("note " + std::to_string(n++));
      (void)f.ctl->Compose("x");
      (void)f.ctl->History();
      (void)f.ctl->Checkpoints();
      std::this_thread::yield();
    }
  });
  f.ctl->SendWithRaw("read everything", "read everything");
  // Answer the requests one by one; the switch to "auto" after the first leaves the rest
  // waiting, since the ask rule matches them.
  for (size_t n = 1; n <= 6; ++n) {
    // The wait ends once the nth request has appeared or the last event is TurnDone, so a turn
    // that ends early cannot hang the loop.
    if (!f.sink->WaitUntil([&](const testing::EventList& es) {
          size_t asked = 0;
          for (const auto& e : es) asked += e.Kind == event::Kind::kApprovalRequest;
          return asked >= n || (!es.empty() && es.back().Kind == event::Kind::kTurnDone);
        })) {
      break;
    }
    auto asks = f.sink->OfKind(event::Kind::kApprovalRequest);
    // If the turn ended before the nth request appeared, there is nothing left to answer.
    if (asks.size() < n) break;
    if (n == 2) f.ctl->SetToolApprovalMode("auto");  // the ask rule keeps it waiting
    f.ctl->Approve(asks[n - 1].Approval.ID, true, false, false);
  }
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  // stop is set only after TurnDone, so the front-end thread runs through the whole turn, and it
  // is joined before the counts are checked.
  stop = true;
  frontEnd.join();
  EXPECT_EQ(reader->calls.load(), 6);
  EXPECT_EQ(f.sink->OfKind(event::Kind::kApprovalRequest).size(), 6u);
  EXPECT_FALSE(f.sink->OfKind(event::Kind::kTurnDone)[0].Err);
}

// Four parallel lookups match an ask rule. Switching to yolo releases the one waiting request, and
// the other three skip asking, so only one request event appears.
TEST(Concurrency, YoloDuringParallelWaitsReleasesThemAll) {
  std::vector<provider::ToolCall> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(provider::ToolCall{"w" + std::to_string(i), "lookup",
                                       "{\"path\":\"f" + std::to_string(i) + "\"}"});
  }
  ControllerFixture f({ToolAnswer(calls), Answer("done")});
  auto lookup = f.AddFake("lookup", true);
  f.opts.Policy = permission::New("ask", {}, {"lookup"}, {});
  f.Build();
  f.ctl->EnableInteractiveApproval();
  f.ctl->SendWithRaw("go", "go");
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kApprovalRequest));
  f.ctl->SetToolApprovalMode("yolo");
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  EXPECT_EQ(lookup->calls.load(), 4);
  EXPECT_EQ(f.sink->OfKind(event::Kind::kApprovalRequest).size(), 1u)
      << "the waiting request was released; the others pass the bypass test";
}

// References resolve against the workspace root: the file written under ws/ is read through
// "@src/app.go", and its text is placed in the content.
TEST(References, OverTheWorkspaceRoot) {
  ControllerFixture f;
  f.tree.write("ws/src/app.go", "package main\n");
  f.Build();
  EXPECT_TRUE(f.ctl->HasRefs("look at @src/app.go please"));
  EXPECT_FALSE(f.ctl->HasRefs("no references here"));
  auto r = f.ctl->ResolveRefs(base::Context::Background(), "see @src/app.go");
  std::string text = provider::ContentString(r.content);
  EXPECT_NE(text.find("package main"), std::string::npos) << text;
  EXPECT_TRUE(r.notices.empty());
  // The ":3" line suffix and the trailing words are dropped, and the path gains a leading "@".
  EXPECT_EQ(f.ctl->SlashPathLineRef("/src/app.go:3 explain"),
            (std::pair<std::string, bool>{"@/src/app.go", true}));
  EXPECT_TRUE(f.ctl->SlashPathLikeLine("/src/app.go"));
  // "/help" names no file, so it is not taken as a path.
  EXPECT_FALSE(f.ctl->SlashPathLikeLine("/help"));
  std::string abs = f.root + "/src/app.go";
  // The quotes around an absolute path are stripped before "@" is added.
  EXPECT_EQ(f.ctl->FileRefLine("'" + abs + "'"), (std::pair<std::string, bool>{"@" + abs, true}));
}

}  // namespace
}  // namespace tarnwick::control
