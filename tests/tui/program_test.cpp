// The program without a terminal: messages, commands, timers and endings, driven through a
// console of pipes and a clock the test moves.
#include "tui/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "proc/proc.h"
#include "support/log_capture.h"
#include "support/tui_fakes.h"
#include "tui/spinner.h"

namespace tarnwick::tui {
namespace {

using testing::FakeClock;
using testing::FakeConsole;
using testing::ScriptModel;

// A command that returns its string as the message, which the ScriptModel then logs.
Cmd say(std::string s) {
  return [s](const base::Context&) -> Msg { return s; };
}

// A program on a fake console and clock, run on a thread of its own.
struct Rig {
  explicit Rig(Duration frameInterval = ProgramOptions{}.frameInterval) {
    ProgramOptions opts;
    opts.console = console;
    opts.clock = clock;
    opts.frameInterval = frameInterval;
    program = std::make_unique<Program>(model, opts);
  }
  // Quits and joins a run that the test left going, since destroying a joinable std::thread
  // terminates the process.
  ~Rig() {
    if (thread.joinable()) {
      program->Quit();
      thread.join();
    }
  }
  void Start() {
    // Run happens on a thread of its own so the test can type, resize and move the clock while it
    // runs.
    thread = std::thread([this] { result = program->Run(); });
  }
  void Join() { thread.join(); }

  std::shared_ptr<ScriptModel> model = std::make_shared<ScriptModel>();
  std::shared_ptr<FakeConsole> console = std::make_shared<FakeConsole>(80, 24);
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<Program> program;
  std::thread thread;
  // The result starts as an error, so reading it without a finished Run shows a failure.
  std::expected<std::shared_ptr<Model>, base::Error> result = base::Fail(base::NewError("not run"));
};

TEST(CommandsTest, BatchLeavesOutAbsentCommands) {
  EXPECT_FALSE(Batch({}));
  // An empty batch, or one made only of absent commands, is itself no command.
  EXPECT_FALSE(Batch({nullptr, nullptr}));
  Cmd one = Batch({nullptr, say("A"), nullptr});
  ASSERT_TRUE(one);
  Msg m = one(base::Context::Background());
  ASSERT_TRUE(m.Is<std::string>()) << "a batch of one is that command";
  EXPECT_EQ(*m.As<std::string>(), "A");
  // Two remaining commands come back as a BatchMsg holding both.
  Msg two = Batch({say("A"), nullptr, say("B")})(base::Context::Background());
  ASSERT_TRUE(two.Is<BatchMsg>());
  EXPECT_EQ(two.As<BatchMsg>()->cmds.size(), 2u);
}

TEST(ProgramTest, BatchOfAnAbsentCommandAAndAnAbsentCommandRunsAOnly) {
  Rig rig;
  rig.model->init = [] { return Batch({nullptr, say("A"), nullptr}); };
  rig.model->onUpdate = [](const Msg& m) -> Cmd {
    if (m.Is<std::string>()) return Quit();
    return nullptr;
  };
  rig.Start();
  rig.Join();
  ASSERT_TRUE(rig.result.has_value()) << rig.result.error().message();
  std::vector<std::string> log = rig.model->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "A"), 1);
  EXPECT_EQ(log.front(), "size 80x24") << "the size comes first";
}

TEST(ProgramTest, SequencePrintsInOrderEvenWhenTheFirstIsSlow) {
  Rig rig;
  // The slow command blocks on this one-slot channel until the test sends into it.
  auto gate = std::make_shared<base::Channel<int>>(1);
  Cmd slow = [gate](const base::Context& ctx) -> Msg {
    (void)gate->Recv(ctx);
    return PrintlnMsg{"one"};
  };
  rig.model->init = [&] { return Sequence({slow, Println("two"), Println("three"), Quit()}); };
  rig.Start();
  ASSERT_TRUE(rig.model->WaitFor("size 80x24"));
  // Once the size has arrived, "two" is still not written: a sequence waits for "one" to finish.
  EXPECT_EQ(rig.console->Written().find("two"), std::string::npos);
  gate->TrySend(1);
  rig.Join();
  ASSERT_TRUE(rig.result.has_value());
  std::string w = rig.console->Written();
  size_t one = w.find("one"), two = w.find("two"), three = w.find("three");
  ASSERT_NE(one, std::string::npos);
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
}

TEST(ProgramTest, TickDeliversWhenTheClockPassesItsTime) {
  Rig rig;
  rig.model->init = [] {
    return Tick(std::chrono::milliseconds(100),
                [](TimePoint) -> Msg { return std::string("tick"); });
  };
  rig.Start();
  // The test waits until the timer is asleep, so the advance is not lost.
  ASSERT_TRUE(rig.clock->WaitForSleepers(1));
  long before = rig.clock->Rechecks();
  rig.clock->Advance(std::chrono::milliseconds(99));
  // Rechecks counts the times the timer woke up; at 99 ms it wakes, sees it is early and does not
  // deliver.
  ASSERT_TRUE(rig.clock->WaitForRecheck(before)) << "the timer looked at the time again";
  auto log = rig.model->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "tick"), 0) << "not before 100 ms";
  rig.clock->Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(rig.model->WaitFor("tick"));
}

// Identifies the sending thread and the message's number within that thread, so duplicates and
// losses can be counted.
struct Numbered {
  int thread;
  int seq;
};

TEST(ProgramTest, MessagesSentFromManyThreadsArriveOnceEach) {
  Rig rig;
  constexpr int kThreads = 8, kEach = 10000;
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kEach));
  rig.model->onUpdate = [&](const Msg& m) -> Cmd {
    if (const auto* n = m.As<Numbered>())
      ++seen[static_cast<size_t>(n->thread)][static_cast<size_t>(n->seq)];
    return nullptr;
  };
  rig.Start();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      // Send returns true while the program runs.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(rig.program->Send(Numbered{t, i}));
    });
  }
  for (auto& s : senders) s.join();
  // Quit comes only after every Send has returned, so all 80000 messages are already queued.
  rig.program->Quit();
  rig.Join();
  ASSERT_TRUE(rig.result.has_value());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i)
      ASSERT_EQ(seen[static_cast<size_t>(t)][static_cast<size_t>(i)], 1) << t << "/" << i;
  }
  // Views can lag updates but never outnumber them by more than one.
  EXPECT_LE(rig.model->Views(), rig.model->Updates() + 1) << "at most one view per update";
}

TEST(ProgramTest, SendAfterRunReturnedDoesNothing) {
  Rig rig;
  rig.model->init = [] { return Quit(); };
  rig.Start();
  rig.Join();
  int updates = rig.model->Updates();
  // Send after Run has returned reports false and never reaches Update.
  EXPECT_FALSE(rig.program->Send(std::string("late")));
  EXPECT_EQ(rig.model->Updates(), updates);
}

TEST(ProgramTest, QuitEndsACommandWaitingOnAChannel) {
  testsupport::LogCapture logs;
  Rig rig;
  // Nobody sends on this channel, so Recv returns only when Quit cancels the command's context.
  auto never = std::make_shared<base::Channel<int>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  rig.model->init = [&] {
    return [never, ended](const base::Context& ctx) -> Msg {
      (void)never->Recv(ctx);
      ended->store(true);
      return Msg();
    };
  };
  rig.Start();
  ASSERT_TRUE(rig.model->WaitFor("size 80x24"));
  rig.program->Quit();
  rig.Join();
  ASSERT_TRUE(rig.result.has_value());
  EXPECT_TRUE(ended->load()) << "the command ended before Run returned";
  // The command ended in time, so no warning about running commands is logged.
  for (const auto& r : logs.Records()) EXPECT_NE(r.message, "tui: commands still running at exit");
}

// The first frame is drawn for the terminal's real size: the model sees the size before
// its first View, so no frame is ever laid out for a terminal of no columns.
TEST(ProgramTest, TheFirstFrameComesAfterTheModelSawTheSize) {
  Rig rig;
  std::atomic<bool> sized{false}, viewBeforeSize{false}, viewAfterSize{false};
  rig.model->onUpdate = [&](const Msg& m) -> Cmd {
    if (!m.Is<WindowSizeMsg>()) return nullptr;
    sized = true;
    return Quit();  // the program draws its last state once more as it ends
  };
  rig.model->view = [&] {
    (sized ? viewAfterSize : viewBeforeSize) = true;
    return Frame{sized ? "sized" : "unsized", std::nullopt, false, MouseMode::kNone};
  };
  rig.Start();
  rig.Join();
  ASSERT_TRUE(rig.result.has_value());
  EXPECT_TRUE(viewAfterSize);
  EXPECT_FALSE(viewBeforeSize);
}

// Frames of a busy model come at most once per interval, but what the user types is drawn
// within a quarter of it, and a burst of keys takes one frame, not one per key.
TEST(ProgramTest, TypedKeysAreDrawnBeforeTheNextRegularFrame) {
  using std::chrono::steady_clock;
  // An interval of 8 s keeps regular frames away for the whole test, so anything drawn sooner was
  // drawn because of the keys.
  constexpr auto kInterval = std::chrono::seconds(8);
  Rig rig(kInterval);
  std::mutex mu;
  std::string last = "start";
  rig.model->onUpdate = [&](const Msg& m) -> Cmd {
    std::lock_guard lock(mu);
    last = ScriptModel::describe(m);
    return nullptr;
  };
  rig.model->view = [&] {
    std::lock_guard lock(mu);
    return Frame{"[" + last + "]", std::nullopt, false, MouseMode::kNone};
  };
  auto shown = [&](const std::string& text) {
    return rig.console->Written().find("[" + text + "]") != std::string::npos;
  };
  auto waitShown = [&](const std::string& text, std::chrono::seconds bound) {
    const auto end = steady_clock::now() + bound;
    while (!shown(text)) {
      if (steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  rig.Start();
  // Generous real-time bounds, since a loaded machine may be slow.
  ASSERT_TRUE(waitShown("size 80x24", std::chrono::seconds(60)));
  const auto firstFrameSeen = steady_clock::now();
  const int viewsBefore = rig.model->Views();
  ASSERT_TRUE(rig.program->Send(std::string("streamed")));
  // A message that is not a key is handled at once but need not be drawn before the next regular
  // frame.
  ASSERT_TRUE(rig.model->WaitFor("streamed"));
  // 41 keys arrive in a single read.
  rig.console->Type(std::string(40, 'k') + "z");
  ASSERT_TRUE(waitShown("key z", std::chrono::seconds(60)));
  EXPECT_LT(steady_clock::now() - firstFrameSeen, kInterval - std::chrono::seconds(1))
      << "the keys waited for the next regular frame";
  // Three views leave room for the streamed message and the frame the burst causes.
  EXPECT_LE(rig.model->Views() - viewsBefore, 3) << "one frame for the burst, not one per key";
}

TEST(ProgramTest, ACommandThatNeverEndsIsLeftAndCounted) {
  testsupport::LogCapture logs;
  auto release = std::make_shared<base::Channel<int>>(1);
  {
    ProgramOptions opts;
    auto console = std::make_shared<FakeConsole>(80, 24);
    opts.console = console;
    // After the 50 ms grace, Run returns while the first command is still blocked, and logs it
    // with a count of 1.
    opts.commandGrace = std::chrono::milliseconds(50);
    auto model = std::make_shared<ScriptModel>();
    model->init = [release] {
      return Batch({[release](const base::Context&) -> Msg {
                      (void)release->Recv(base::Context::Background());
                      return Msg();
                    },
                    Quit()});
    };
    // The program is destroyed at the end of this block, before the log records are read.
    Program p(model, opts);
    ASSERT_TRUE(p.Run().has_value());
  }
  bool counted = false;
  for (const auto& r : logs.Records()) {
    if (r.message == "tui: commands still running at exit") {
      counted = testsupport::LogCapture::FieldOf(r, "count") == "1";
    }
  }
  EXPECT_TRUE(counted);
  // Lets the abandoned command's thread finish.
  release->TrySend(1);
}

TEST(ProgramTest, ExceptionsEndRunWithAnErrorAndARestoredTerminal) {
  struct Case {
    const char* where;
    std::function<void(ScriptModel&)> arm;
  };
  // The same exception is thrown in three places: in Update, in View after the key was logged, and
  // in a command's body.
  const Case cases[] = {
      {"update",
       [](ScriptModel& m) {
         m.onUpdate = [](const Msg& msg) -> Cmd {
           if (msg.Is<KeyMsg>()) throw std::runtime_error("boom");
           return nullptr;
         };
       }},
      {"view",
       [](ScriptModel& m) {
         m.onUpdate = [](const Msg& msg) -> Cmd {
           if (msg.Is<KeyMsg>()) return say("explode");
           return nullptr;
         };
         m.view = [&m]() -> Frame {
           auto log = m.Log();
           if (std::find(log.begin(), log.end(), "key x") != log.end())
             throw std::runtime_error("boom");
           return Frame{"ok", std::nullopt, true, MouseMode::kCellMotion};
         };
       }},
      {"command",
       [](ScriptModel& m) {
         m.onUpdate = [](const Msg& msg) -> Cmd {
           if (!msg.Is<KeyMsg>()) return nullptr;
           return [](const base::Context&) -> Msg { throw std::runtime_error("boom"); };
         };
       }},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.arm(*rig.model);
    rig.Start();
    ASSERT_TRUE(rig.model->WaitFor("size 80x24"));
    rig.console->Type("x");
    rig.Join();
    ASSERT_FALSE(rig.result.has_value()) << c.where;
    EXPECT_NE(rig.result.error().message().find("boom"), std::string::npos) << c.where;
    std::string w = rig.console->Written();
    // The last bytes written turn bracketed paste off, pop the keyboard protocol mode and show the
    // cursor again.
    const std::string tail = "\x1b[?2004l\x1b[<u\x1b[?25h";
    ASSERT_GE(w.size(), tail.size());
    EXPECT_EQ(w.substr(w.size() - tail.size()), tail) << c.where;
    EXPECT_EQ(rig.console->Calls().back(), "restore") << c.where;
    rig.console->WithTerm([&](const testsupport::TermEmulator& t) {
      EXPECT_FALSE(t.AltScreen()) << c.where;
      EXPECT_FALSE(t.MouseAny()) << c.where;
      EXPECT_TRUE(t.CursorVisible()) << c.where;
      return 0;
    });
    // After a normal restore, no emergency restore bytes are left armed.
    EXPECT_EQ(rig.console->RestoreBytes(), "") << "the emergency restore is off after a normal one";
  }
}

TEST(ProgramTest, InputResizeAndLoneEscReachTheModel) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(rig.model->WaitFor("size 80x24"));
  // One read holds a key, a mouse press at cell 3;4, which becomes 2,3, and a paste whose CR LF
  // becomes a single newline.
  rig.console->Type("h\x1b[<0;3;4M\x1b[200~p\r\nq\x1b[201~");
  EXPECT_TRUE(rig.model->WaitFor("key h"));
  EXPECT_TRUE(rig.model->WaitFor("mouse press left 2,3"));
  EXPECT_TRUE(rig.model->WaitFor("paste p\nq"));
  rig.console->Type("\x1b");
  // The lone Esc reaches the model only after the program's pause timer flushes it.
  EXPECT_TRUE(rig.model->WaitFor("key esc")) << "a lone Esc after the pause";
  rig.console->Resize(60, 20);
  EXPECT_TRUE(rig.model->WaitFor("size 60x20"));
}

TEST(ProgramTest, ClipboardAndPrintlnWrites) {
  Rig rig;
  rig.model->onUpdate = [](const Msg& m) -> Cmd {
    if (m.Is<KeyMsg>()) return Sequence({SetClipboard("hello"), Println("printed line"), Quit()});
    return nullptr;
  };
  rig.model->view = [] { return Frame{"frame", std::nullopt, true, MouseMode::kNone}; };
  rig.Start();
  ASSERT_TRUE(rig.model->WaitFor("size 80x24"));
  rig.console->Type("c");
  rig.Join();
  std::string w = rig.console->Written();
  // OSC 52 carries "hello" in base64.
  EXPECT_NE(w.find("\x1b]52;c;aGVsbG8=\x07"), std::string::npos);
  // Println writes nothing while the frame is on the alternate screen.
  EXPECT_EQ(w.find("printed line"), std::string::npos) << "no printing on the alternate screen";
}

TEST(ProgramTest, ExecStepsAsideAndReportsTheExitStatus) {
  Rig rig;
  rig.model->onUpdate = [](const Msg& m) -> Cmd {
    if (const auto* k = m.As<KeyMsg>(); k && k->name == "e") {
      auto cmd = std::make_shared<proc::Cmd>(proc::Shell("exit 3"));
      return Exec(cmd, [](base::Error err) -> Msg { return "done: " + err.message(); });
    }
    if (const auto* s = m.As<std::string>(); s && s->rfind("done", 0) == 0) return Quit();
    return nullptr;
  };
  rig.Start();
  ASSERT_TRUE(rig.model->WaitFor("size 80x24"));
  rig.console->Type("e");
  rig.Join();
  ASSERT_TRUE(rig.result.has_value());
  EXPECT_TRUE(rig.model->WaitFor("done: exit status 3"));
  // The first restore and raw pair surround the child process; the final restore comes when Run
  // ends.
  EXPECT_EQ(rig.console->Calls(), (std::vector<std::string>{"raw", "restore", "raw", "restore"}));
}

TEST(ProgramTest, SuspendLeavesStopsAndComesBackWithASize) {
  Rig rig;
  rig.model->onUpdate = [](const Msg& m) -> Cmd {
    if (const auto* k = m.As<KeyMsg>(); k && k->name == "ctrl+z") return Suspend();
    return nullptr;
  };
  rig.model->view = [] { return Frame{"alt frame", std::nullopt, true, MouseMode::kNone}; };
  rig.Start();
  ASSERT_TRUE(rig.model->WaitFor("size 80x24"));
  rig.console->Type("\x1a");
  ASSERT_TRUE(rig.model->WaitFor("key ctrl+z"));
  // After continuing, the model is sent a second window size.
  EXPECT_TRUE(rig.model->WaitFor("size 80x24", 2)) << "a window size after continuing";
  rig.program->Quit();
  rig.Join();
  EXPECT_EQ(rig.console->Calls(),
            (std::vector<std::string>{"raw", "restore", "stop", "raw", "restore"}));
  std::string w = rig.console->Written();
  size_t leave = w.find("\x1b[?1049l");
  ASSERT_NE(leave, std::string::npos);
  // The frame is drawn again after the alternate screen was left for the stop.
  EXPECT_NE(w.find("alt frame", leave), std::string::npos) << "the frame is repainted";
}

TEST(SpinnerTest, TicksOfOtherSpinnersAndEarlierChainsChangeNothing) {
  Spinner a, b;
  EXPECT_NE(a.ID(), b.ID());
  std::string first = a.View();
  // A tick with another spinner's id is ignored.
  EXPECT_FALSE(a.Update(SpinnerTickMsg{b.ID(), 0, {}}));
  EXPECT_EQ(a.View(), first);
  EXPECT_TRUE(a.Update(SpinnerTickMsg{a.ID(), 0, {}}));
  EXPECT_NE(a.View(), first);
  std::string second = a.View();
  // The first tick moved the spinner on, so the same tick again belongs to the earlier chain and
  // is ignored.
  EXPECT_FALSE(a.Update(SpinnerTickMsg{a.ID(), 0, {}})) << "a tick of the earlier chain";
  EXPECT_EQ(a.View(), second);
  EXPECT_EQ(BrailleSpinner().frames.size(), 8u);
  EXPECT_EQ(BrailleSpinner().interval, std::chrono::milliseconds(100));
}

TEST(SpinnerTest, TickRunsOnTheProgramClock) {
  auto clock = std::make_shared<FakeClock>();
  // The context carries the fake clock, so Tick's sleep waits on that clock.
  auto [ctx, cancel] = base::WithCancel(WithClock(base::Context::Background(), clock));
  Spinner s;
  Msg got;
  std::thread t([&, ctx = ctx] { got = s.Tick()(ctx); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::milliseconds(100));
  t.join();
  ASSERT_TRUE(got.Is<SpinnerTickMsg>());
  EXPECT_EQ(got.As<SpinnerTickMsg>()->id, s.ID());
  // Cancels the context once the tick has been checked.
  cancel();
}

}  // namespace
}  // namespace tarnwick::tui
