// Guarded, synchronous and one-shot turns, and the body of one turn: hooks, checkpoint
// boundaries, image parts and the autosave while a turn runs.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "controller/controller_fixture.h"
#include "provider/message.h"

namespace tarnwick::control {
namespace {

using testing::Answer;
using testing::ControllerFixture;
using testsupport::ScriptedCall;
using testsupport::ToolAnswer;

/// A tool that reports when it started and then waits until it is released or its call is
/// cancelled.
struct Gate {
  // Fulfilled by the tool body when it starts. Calling set_value on a promise a second time throws
  // std::future_error, so one Gate can back only one tool call.
  std::promise<void> entered;
  std::shared_future<void> enteredF = entered.get_future().share();
  std::promise<void> release;
  // Shared so each run's helper thread can hold its own copy and keep waiting on it even after the
  // tool has returned.
  std::shared_future<void> releaseF = release.get_future().share();

  // The returned function captures this, so the Gate must outlive every run of the tool. The tests
  // declare it before the fixture so that it is destroyed after the fixture.
  testsupport::ExecFn fn() {
    return [this](const base::Context& ctx, std::string_view) -> tool::Result {
      entered.set_value();
      // A one-slot channel lets Recv wait on the release and on ctx's cancellation at the same
      // time. With capacity 1, TrySend never blocks the helper thread.
      base::Channel<int> done(1);
      // The thread is detached so a cancelled call can return at once. It stays alive until
      // release is set, which is why tests set release even after the turn has ended.
      std::thread([f = releaseF, done]() mutable {
        f.wait();
        done.TrySend(1);
      }).detach();
      // Recv fails when ctx is cancelled before the release. The tool then returns that error with
      // empty output, which is how Cancel reaches a turn parked in this tool.
      if (auto r = done.Recv(ctx); !r) return {"", r.error()};
      return {"released", {}};
    };
  }
  // A 30 second bound makes a turn that never reaches the tool fail the test instead of hanging
  // it.
  bool waitEntered() {
    return enteredF.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
};

// Arguments default to an empty JSON object, which suits tools that take no parameters.
provider::ToolCall call(std::string id, std::string name, std::string args = "{}") {
  return provider::ToolCall{std::move(id), std::move(name), std::move(args)};
}

TEST(GuardedTurn, OneTurnDoneAfterRunningClearedAndReentrantSinkNeverDeadlocks) {
  ControllerFixture f({Answer("hello")});
  f.Build();
  std::atomic<int> runningAtDone{-1};
  // Locking per event and returning when the controller is gone means events emitted during or
  // after its destruction are ignored instead of keeping it alive.
  std::weak_ptr<Controller> weak = f.ctl;  // the sink must not own its controller
  // The getters run inside the emit on the emitting thread. If that re-entry stalled, the turn
  // would never reach turn-done and the WaitKind below would fail.
  f.sink->OnEmit([&, weak](const event::Event& e) {
    auto ctl = weak.lock();
    if (!ctl) return;
    // Every emit reads controller state from the emitting thread.
    bool running = ctl->Running();
    (void)ctl->Goal();
    (void)ctl->PlanMode();
    (void)ctl->GoalStatus();
    // Stores 1 or 0 for Running() as seen at turn-done. The initial -1 means the hook has not yet
    // seen the turn's end.
    if (e.Kind == event::Kind::kTurnDone) runningAtDone = running ? 1 : 0;
  });
  // SendWithRaw starts the guarded turn and returns before the turn ends, so the test waits on the
  // sink for the outcome.
  f.ctl->SendWithRaw("hi", "hi");
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  // The hook runs after the sink recorded the event: wait until it has handled the turn's
  // end, so runningAtDone is read once set and is not written after the test is over.
  ASSERT_TRUE(
      f.sink->WaitUntil([&](const testing::EventList&) { return runningAtDone.load() != -1; }));
  // Zero proves Running() was already false when turn-done was emitted, not merely afterwards.
  EXPECT_EQ(runningAtDone.load(), 0);
  auto done = f.sink->OfKind(event::Kind::kTurnDone);
  // Exactly one turn-done is expected for the single line sent.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].Err) << done[0].Err.message();
  EXPECT_FALSE(f.ctl->Running());
}

TEST(GuardedTurn, LinesDuringATurnAreDroppedAndRunTurnRefused) {
  Gate gate;
  // The first model call asks for the "wait" tool and the second gives the final answer. The turn
  // stays inside the tool until the gate is released.
  ControllerFixture f({ToolAnswer({call("1", "wait")}), Answer("done")});
  f.AddFake("wait", false, gate.fn());
  f.Build();
  f.ctl->SendWithRaw("first", "first");
  ASSERT_TRUE(gate.waitEntered());
  EXPECT_TRUE(f.ctl->Running());
  // The event count taken here lets the next check prove that the dropped line emitted nothing at
  // all.
  size_t before = f.sink->Events().size();
  f.ctl->SendWithRaw("second", "second");
  EXPECT_EQ(f.sink->Events().size(), before) << "a dropped line emits nothing";
  // RunTurn is the synchronous entry. Instead of silently dropping, it refuses with an error while
  // another turn runs.
  auto st = f.ctl->RunTurn(base::Context::Background(), "third");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "turn already running");
  gate.release.set_value();
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  // The two calls are the tool request and the final answer. Neither rejected line caused a call
  // of its own.
  EXPECT_EQ(f.prov->CallCount(), 2u);
  // Every history message is checked, so neither rejected text reached the conversation in any
  // role.
  for (const auto& m : f.ctl->History()) {
    std::string text = provider::ContentString(m.Content);
    EXPECT_EQ(text.find("second"), std::string::npos);
    EXPECT_EQ(text.find("third"), std::string::npos);
  }
}

TEST(RunTurn, CancelEndsItWithTheContextsError) {
  Gate gate;
  ControllerFixture f({ToolAnswer({call("1", "wait")}), Answer("never")});
  f.AddFake("wait", false, gate.fn());
  f.Build();
  // RunTurn blocks until the turn ends, so it runs on another thread while this one waits for the
  // tool to start and then cancels.
  std::future<base::Status> result = std::async(
      std::launch::async, [&] { return f.ctl->RunTurn(base::Context::Background(), "go"); });
  ASSERT_TRUE(gate.waitEntered());
  EXPECT_TRUE(f.ctl->Running());
  // Cancel cancels the context the tool waits on, so Recv in the Gate fails and the turn unwinds
  // with that error.
  f.ctl->Cancel();
  auto st = result.get();
  ASSERT_FALSE(st);
  // The returned status carries the context's kCanceled kind rather than a generic failure.
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kCanceled)) << st.error().message();
  EXPECT_FALSE(f.ctl->Running());
  // Only the guarded, asynchronous path emits turn-done. RunTurn reports through its return value
  // alone.
  EXPECT_TRUE(f.sink->OfKind(event::Kind::kTurnDone).empty()) << "RunTurn emits no turn-done";
  // Lets the detached helper thread finish; the tool itself has already returned.
  gate.release.set_value();
}

/// A runner that throws what it is told once, then runs the agent.
class ThrowingRunner : public agent::Runner {
 public:
  // std::exchange clears the thrower before calling it, so only the first Run throws and every
  // later Run goes straight to next.
  std::function<void()> thrower;
  // Assigned after Build, because the fixture's agent exists only then.
  std::shared_ptr<agent::Runner> next;
  base::Status Run(const base::Context& ctx, const agent::Input& in) override {
    if (auto t = std::exchange(thrower, nullptr)) t();
    return next->Run(ctx, in);
  }
};

TEST(GuardedTurn, CrashBecomesInternalErrorAndTheNextTurnRuns) {
  // Each case pairs a thrown value with the turn-done message. A std::exception keeps its what()
  // text after "internal error: ", and any other thrown value becomes "unknown exception".
  struct Case {
    std::function<void()> thrower;
    std::string want;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "internal error: boom"},
      {[] { throw 42; }, "internal error: unknown exception"},
  };
  // Each case gets a fresh fixture so its runner starts with the thrower armed and the provider
  // script unused.
  for (auto& c : cases) {
    ControllerFixture f({Answer("after")});
    auto runner = std::make_shared<ThrowingRunner>();
    runner->thrower = c.thrower;
    // The runner has to be in opts before Build. Its next can only be filled once Build has
    // created the agent.
    f.opts.Runner = runner;
    f.Build();
    runner->next = f.agent;
    f.ctl->SendWithRaw("one", "one");
    ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
    auto done = f.sink->OfKind(event::Kind::kTurnDone);
    ASSERT_TRUE(done[0].Err);
    EXPECT_EQ(done[0].Err.message(), c.want);
    EXPECT_FALSE(f.ctl->Running());
    f.ctl->SendWithRaw("two", "two");
    // Waits for the second turn-done, the count argument being 2.
    ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone, 2));
    EXPECT_FALSE(f.sink->OfKind(event::Kind::kTurnDone)[1].Err);
    // One provider call in total: the crashing turn never reached the agent, and the second turn
    // used the single scripted answer.
    EXPECT_EQ(f.prov->CallCount(), 1u);
  }
}

TEST(RunTurn, CrashesPassToTheCallerAndLeaveNothingRunning) {
  ControllerFixture f({Answer("after")});
  auto runner = std::make_shared<ThrowingRunner>();
  runner->thrower = [] { throw std::runtime_error("boom"); };
  f.opts.Runner = runner;
  f.Build();
  runner->next = f.agent;
  // On the synchronous path the exception propagates to the caller instead of becoming an error
  // event. Running is still cleared afterwards.
  EXPECT_THROW((void)f.ctl->RunTurn(base::Context::Background(), "x"), std::runtime_error);
  EXPECT_FALSE(f.ctl->Running());
  // Re-arming the thrower shows that Run, the one-shot path, propagates crashes in the same way.
  runner->thrower = [] { throw std::runtime_error("again"); };
  EXPECT_THROW((void)f.ctl->Run(base::Context::Background(), "x"), std::runtime_error);
  // With the thrower spent, a new RunTurn succeeds, so the crash left no turn marked as running.
  EXPECT_TRUE(f.ctl->RunTurn(base::Context::Background(), "y").has_value());
}

TEST(OneShotRun, NoRunningFlagNoComposition) {
  // Starts true, so the check fails unless the probe tool actually ran and saw false.
  std::atomic<bool> runningSeen{true};
  ControllerFixture f({ToolAnswer({call("1", "probe")}), Answer("ok")});
  // Filled in after Build; the tool dereferences it only while Run is executing.
  std::shared_ptr<Controller>* ctlp = nullptr;
  f.AddFake("probe", true, [&](const base::Context&, std::string_view) -> tool::Result {
    runningSeen = (*ctlp)->Running();
    return {"seen", {}};
  });
  f.Build();
  ctlp = &f.ctl;
  // Queued memory is composed into a turn's prompt. Run must send the task untouched, with no
  // memory block.
  f.ctl->QueueMemory("a note");
  ASSERT_TRUE(f.ctl->Run(base::Context::Background(), "raw task"));
  EXPECT_FALSE(runningSeen.load());
  auto req = f.prov->Requests().at(0);
  // The last message of the first request is exactly the raw task text.
  EXPECT_EQ(provider::ContentString(req.Messages.back().Content), "raw task");
}

// ---- The body of one turn ---------------------------------------------------------------

TEST(TurnBody, SessionStartOnceBeforeTheFirstTurn) {
  std::vector<bool> startedAtCall;
  ControllerFixture* fp = nullptr;
  // The provider is given as a function that records, at every model call, whether the
  // SessionStart hook had already written its log in the workspace.
  ControllerFixture f([&](int i, const provider::Request&) -> ScriptedCall {
    startedAtCall.push_back(tarnwick::testing::TempTree::exists(fp->tree.path("ws/start.log")));
    return Answer("turn " + std::to_string(i));
  });
  fp = &f;
  // The hook appends one line each time it runs. A single "started\n" after two turns shows it ran
  // once.
  f.SetHooks(R"({"SessionStart":[{"command":"echo started >> start.log"}]})");
  f.Build();
  ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "a"));
  ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "b"));
  // True at the first call too, so the hook ran before the first model request.
  EXPECT_EQ(startedAtCall, (std::vector<bool>{true, true}));
  EXPECT_EQ(f.tree.read(f.tree.path("ws/start.log")), "started\n");
}

TEST(TurnBody, PromptSubmitSeesTheComposedPromptAndTurnOne_StopSeesTheLastAnswer) {
  ControllerFixture f({Answer("the final answer")});
  // Both hooks copy their standard input JSON to files in the workspace, so the test can read
  // exactly what each hook received.
  f.SetHooks(R"({"UserPromptSubmit":[{"command":"cat > submit.json"}],
                 "Stop":[{"command":"cat > stop.json"}]})");
  f.Build();
  f.ctl->QueueMemory("use tabs");
  ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "do it"));
  // The composed prompt: the memory block first and the typed text last.
  std::string sent = testing::LastUserText(f.prov->Requests().at(0));
  EXPECT_TRUE(sent.starts_with("<memory-update>\n")) << sent;
  EXPECT_TRUE(sent.ends_with("do it")) << sent;
  auto submit = nlohmann::json::parse(f.tree.read(f.tree.path("ws/submit.json")));
  // The hook receives the composed prompt, not the typed one, and turns are numbered from 1.
  EXPECT_EQ(submit["prompt"], sent);
  EXPECT_EQ(submit["turn"], 1);
  auto stop = nlohmann::json::parse(f.tree.read(f.tree.path("ws/stop.json")));
  EXPECT_EQ(stop["lastAssistantText"], "the final answer");
  EXPECT_EQ(stop["turn"], 1);
}

TEST(TurnBody, BlockingPromptHookStopsTheTurnAfterTheBoundary) {
  ControllerFixture f({Answer("never")});
  // The submit hook writes to stderr and exits with status 2. The turn then ends without a model
  // call, and the Stop hook never creates its file.
  f.SetHooks(R"({"UserPromptSubmit":[{"command":"echo no >&2; exit 2"}],
                 "Stop":[{"command":"touch stopped"}]})");
  f.Build();
  f.ctl->SetSessionPath(f.LogPath("s1"));
  f.ctl->SendWithRaw("blocked prompt", "blocked prompt");
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  // A blocked turn still ends without an error.
  EXPECT_FALSE(f.sink->OfKind(event::Kind::kTurnDone)[0].Err);
  EXPECT_EQ(f.prov->CallCount(), 0u);
  EXPECT_EQ(f.ctl->History().size(), 1u) << "only the system message";
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(f.tree.path("ws/stopped")));
  // The checkpoint for stored turn 0 exists even though the prompt was blocked, so the boundary is
  // written before the hook runs.
  EXPECT_TRUE(tarnwick::testing::TempTree::exists(f.sessionDir + "/s1.ckpt/turn-0.json"));
  // With nothing added to the history, no session log is written.
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(f.LogPath("s1"))) << "nothing new to save";
}

TEST(TurnBody, FileChangesLeaveTheTurnsCheckpoint) {
  ControllerFixture f(
      {ToolAnswer(
           {call("1", "edit_file", R"({"path":"a.txt","old_string":"old","new_string":"new"})"),
            call("2", "write_file", R"({"path":"b.txt","content":"b\n"})")}),
       Answer("edited")});
  f.tree.write("ws/a.txt", "old\n");
  f.AddFileTools();
  f.Build();
  f.ctl->SetSessionPath(f.LogPath("s1"));
  f.ctl->QueueMemory("a note");  // so the composed prompt differs from the typed one
  ASSERT_TRUE(f.ctl->RunTurn(base::Context::Background(), "p"));
  EXPECT_EQ(f.tree.read(f.tree.path("ws/a.txt")), "new\n");
  std::string composed = testing::LastUserText(f.prov->Requests().at(0));
  ASSERT_TRUE(composed.starts_with("<memory-update>")) << composed;
  // The checkpoint holds each touched file's content from before the turn. b.txt did not exist, so
  // its content is null, which a rewind turns into removing the file.
  std::string got = f.tree.read(f.sessionDir + "/s1.ckpt/turn-0.json");
  // The time field varies, so the check matches the fixed text before and after it.
  const std::string head = "{\"turn\":0,\"time\":\"";
  // msgIndex 1 is the user message's position, right after the system message at index 0.
  const std::string tail = "\",\"prompt\":" + base::JsonQuote(composed) +
                           ",\"msgIndex\":1,\"files\":[{\"path\":\"" + f.root +
                           "/a.txt\",\"content\":\"old\\n\",\"encoding\":0},{\"path\":\"" + f.root +
                           "/b.txt\",\"content\":null}]}";
  EXPECT_TRUE(got.starts_with(head)) << got;
  EXPECT_TRUE(got.ends_with(tail)) << got;
  // The log was saved after the turn, with its branch sidecar.
  EXPECT_TRUE(tarnwick::testing::TempTree::exists(f.LogPath("s1")));
  EXPECT_TRUE(tarnwick::testing::TempTree::exists(f.LogPath("s1") + ".meta"));
}

TEST(TurnBody, ImagePartsFollowTheComposedText) {
  ControllerFixture f({Answer("a cat")});
  f.Build();
  f.ctl->SetPlanMode(false);
  // The third field carries the image and is only set for image_url parts.
  provider::ContentPart text{"text", "what is this", std::nullopt};
  provider::ContentPart image{"image_url", "",
                              provider::ImageURL{"data:image/png;base64,AAAA", ""}};
  // The raw text is what the user typed. The request must carry the text part first and the image
  // part second, unchanged.
  f.ctl->SendPartsWithRaw({text, image}, "what is this");
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  auto msgs = f.prov->Requests().at(0).Messages;
  const auto* parts = msgs.back().Content.Parts();
  ASSERT_NE(parts, nullptr);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].Type, "text");
  EXPECT_EQ((*parts)[0].Text, "what is this");
  EXPECT_EQ((*parts)[1].Type, "image_url");
  ASSERT_TRUE((*parts)[1].ImageURL);
  EXPECT_EQ((*parts)[1].ImageURL->URL, "data:image/png;base64,AAAA");
}

TEST(TurnBody, AutosaveWritesTheLogWhileASlowTurnRuns) {
  // A 10 ms interval makes an autosave fall inside the tool's wait. It is set back to a long
  // interval once the turn is over.
  SetAutosaveInterval(std::chrono::milliseconds(10));
  ControllerFixture* fp = nullptr;
  // Written on the tool's thread and read only after turn-done, which comes after the tool has
  // returned.
  bool savedMidTurn = false;
  ControllerFixture f({ToolAnswer({call("1", "slow")}), Answer("done")});
  fp = &f;
  f.AddFake("slow", false, [&](const base::Context& ctx, std::string_view) -> tool::Result {
    // Waits on the log file itself, with a generous bound.
    for (int i = 0; i < 3000 && !savedMidTurn; ++i) {
      std::string log = tarnwick::testing::TempTree::read(fp->LogPath("s1"));
      savedMidTurn = log.find("slow please") != std::string::npos;
      // Waiting through ctx lets a cancelled turn stop polling early.
      if (!savedMidTurn) (void)ctx.WaitFor(std::chrono::milliseconds(10));
    }
    return {"ok", {}};
  });
  f.Build();
  f.ctl->SetSessionPath(f.LogPath("s1"));
  f.ctl->SendWithRaw("slow please", "slow please");
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  SetAutosaveInterval(std::chrono::seconds(30));
  EXPECT_TRUE(savedMidTurn);
  EXPECT_TRUE(tarnwick::testing::TempTree::exists(f.LogPath("s1") + ".meta"));
}

}  // namespace
}  // namespace tarnwick::control
