// The chat model's update loop: the drain of queued agent events, the work after a turn,
// the status-line command, the prints of native scroll-back mode and the event sink.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "chat_events.h"
#include "cli/chat/loop.h"
#include "cli/chat/sink.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::cli {
namespace {

using chattest::ChatEvents;

// retryEvent builds a retry event carrying attempt n; the model's retryAttempt follows the last
// retry event it drained, which lets tests count drained events by their number.
event::Event retryEvent(int64_t n) {
  event::Event e;
  e.Kind = event::Kind::kRetry;
  e.RetryAttempt = n;
  return e;
}

// Every message the command yields, batches opened; commands that would wait on the
// event queue are run too, so the caller puts an event there first when it expects one.
void runLoopCmd(const tui::Cmd& cmd, std::vector<tui::Msg>& out) {
  // A null command adds nothing; batches are opened recursively, and any other message is pushed
  // even when empty, unlike LiveChat::run, which drops empty ones.
  if (!cmd) return;
  tui::Msg msg = cmd(base::Context::Background());
  if (const auto* batch = msg.As<tui::BatchMsg>()) {
    for (const tui::Cmd& c : batch->cmds) runLoopCmd(c, out);
    return;
  }
  out.push_back(std::move(msg));
}

// Loop points the model's event channel at a fresh eventQueue so tests can push events straight
// into it and watch the model drain them.
class Loop : public ChatEvents {
 protected:
  chatTUI& withQueue(bool native = false) {
    start(native);
    model->eventCh = queue.ch;
    return *model;
  }
  eventQueue queue;
};

// With 130 events queued, the first wait takes event 1 and its update drains 64 more, up to 65;
// the second wait takes 66 and its update drains the rest, up to 130.
TEST_F(Loop, ABurstOfOneHundredThirtyEventsTakesTwoUpdates) {
  chatTUI& m = withQueue();
  for (int i = 1; i <= 130; ++i) ASSERT_TRUE(queue.ch.TrySend(retryEvent(i)));
  // The wait of the start takes the first event; the update takes 64 more.
  tui::Msg first = m.waitForEvent()(base::Context::Background());
  ASSERT_TRUE(first.Is<agentEventMsg>());
  tui::Cmd next = m.Update(first);
  EXPECT_EQ(m.retryAttempt, 65);
  // 130 − 1 taken by the wait − 64 drained = 65 still queued.
  EXPECT_EQ(queue.ch.Size(), 65u);
  // The command is exactly one wait: it yields the next event itself, not a batch.
  tui::Msg second = next(base::Context::Background());
  ASSERT_TRUE(second.Is<agentEventMsg>());
  EXPECT_EQ(second.As<agentEventMsg>()->RetryAttempt, 66);
  next = m.Update(second);
  // 66 + 64 drained = 130, and the queue is empty.
  EXPECT_EQ(m.retryAttempt, 130);
  EXPECT_EQ(queue.ch.Size(), 0u);
  // A new event after the queue is empty shows that the command returned by the last update is
  // still a live wait on the queue.
  ASSERT_TRUE(queue.ch.TrySend(retryEvent(131)));
  tui::Msg third = next(base::Context::Background());
  ASSERT_TRUE(third.Is<agentEventMsg>());
  EXPECT_EQ(third.As<agentEventMsg>()->RetryAttempt, 131);
}

// A git fetch follows only a non-read-only tool result or a finished turn, and only when no
// status-line command is set; text events never trigger one.
TEST_F(Loop, GitIsFetchedAfterAWritingToolOrAFinishedTurnOnlyWithoutAStatusLine) {
  struct Case {
    const char* name;
    event::Kind kind;
    bool readOnly;
    std::string statusline;
    bool git;
  };
  const std::vector<Case> cases = {
      {"read-only result", event::Kind::kToolResult, true, "", false},
      {"writing result", event::Kind::kToolResult, false, "", true},
      {"writing result, status line", event::Kind::kToolResult, false, "true", false},
      {"turn done", event::Kind::kTurnDone, false, "", true},
      {"text", event::Kind::kText, false, "", false},
  };
  for (const Case& c : cases) {
    chatTUI& m = withQueue();
    m.statuslineCmd = c.statusline;
    // The event arrives second, inside the drain.
    event::Event ev = chattest::toolEvent(c.kind, "t1", "out", "write_file");
    ev.Tool.ReadOnly = c.readOnly;
    ASSERT_TRUE(queue.ch.TrySend(ev));
    // The turn-started event is handed in directly; its update drains the queued case event, and
    // the command it returns carries any git fetch alongside the next wait.
    tui::Cmd cmd = m.Update(agentEventMsg{chattest::textEvent(event::Kind::kTurnStarted)});
    ASSERT_TRUE(queue.ch.TrySend(retryEvent(1)));  // for the wait the command holds
    std::vector<tui::Msg> msgs;
    runLoopCmd(cmd, msgs);
    bool git = false;
    // git is true if any message from the opened command is a gitStatusMsg.
    for (const auto& msg : msgs) git = git || msg.Is<gitStatusMsg>();
    EXPECT_EQ(git, c.git) << c.name;
  }
}

// Init runs either the status-line command or a git fetch, never both: with "printf ok" set its
// message holds "ok", and with no command set a gitStatusMsg comes instead.
TEST_F(Loop, InitFetchesGitOnlyWithoutAStatusLineCommand) {
  for (bool withCmd : {false, true}) {
    chatTUI& m = start(false);
    if (withCmd) m.statuslineCmd = "printf ok";
    std::vector<tui::Msg> msgs;
    runLoopCmd(m.Init(), msgs);
    bool git = false, line = false;
    for (const auto& msg : msgs) {
      git = git || msg.Is<gitStatusMsg>();
      if (const auto* s = msg.As<statuslineMsg>()) line = s->out == "ok";
    }
    EXPECT_EQ(git, !withCmd);
    EXPECT_EQ(line, withCmd);
  }
}

// Only the first non-blank line is kept, with spaces trimmed from both ends; a command that fails
// with no output gives an empty string.
TEST(StatuslineCmd, ShowsTheFirstTrimmedLine) {
  EXPECT_EQ(runStatuslineCmd("printf '  line one  \\nsecond'", "{}"), "line one");
  EXPECT_EQ(runStatuslineCmd("printf '\\n\\n  only  \\n'", "{}"), "only");
  EXPECT_EQ(runStatuslineCmd("exit 3", "{}"), "");
}

// The command saves its standard input to a file and then prints "done", so the test can check
// both the shown output and the exact JSON the model wrote.
TEST_F(Loop, StatuslineInputHasItsKeysInOrderAndEndsInALineFeed) {
  tarnwick::testing::TempTree tree;
  chatTUI& m = start(false);
  m.label = "local/m";
  m.statuslineCmd = "cat > '" + tree.path("in") + "'; printf done";
  std::vector<tui::Msg> msgs;
  runLoopCmd(m.runStatusline(), msgs);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0].Is<statuslineMsg>());
  EXPECT_EQ(msgs[0].As<statuslineMsg>()->out, "done");
  const std::string in = tree.read(tree.path("in"));
  const std::string cwd = std::filesystem::current_path().string();
  // With no turn run, both context numbers are 0; the keys are in alphabetical order, cwd is the
  // process's working directory, and the input ends with a line feed.
  EXPECT_EQ(in, R"({"contextUsed":0,"contextWindow":0,"cwd":")" + cwd + R"(","model":"local/m"})" "\n");
}

// The shell writes its own pid ($$), which the test then uses as a process group id: kill(-group,
// 0) keeps succeeding while any member of the group is alive.
TEST(StatuslineCmd, ASlowCommandShowsWhatItPrintedAndLeavesNoProcess) {
  tarnwick::testing::TempTree tree;
  const std::string pidFile = tree.path("pid");
  // The command prints "x" and then sleeps for 30 seconds; the call returns what was printed
  // before it stopped waiting, and "late" never shows.
  EXPECT_EQ(runStatuslineCmd("printf x; echo $$ > '" + pidFile + "'; sleep 30; echo late", ""), "x");
  const pid_t group = std::stoi(tree.read(pidFile));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_NE(::kill(-group, 0), 0) << "the status-line command's group is still alive";
}

// chunkLines groups text into runs of n lines; n of 0 gives one line per chunk, and empty text
// gives a single empty chunk.
TEST(ChunkLines, Table) {
  struct Case {
    std::string text;
    int n;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc", 3, {"a\nb\nc"}},
      {"a\nb\nc\nd", 3, {"a\nb\nc", "d"}},
      {"a\nb\nc\nd\ne\nf", 2, {"a\nb", "c\nd", "e\nf"}},
      {"a\nb", 0, {"a", "b"}},
      {"", 5, {""}},
  };
  // For example, six lines with n = 2 give three chunks of two lines each.
  for (const Case& c : cases) EXPECT_EQ(chunkLines(c.text, c.n), c.want) << c.text << " / " << c.n;
}

// With a window height of 0 the chunk height is 100; at 30 rows with an 8-row bottom block it is
// 30 − 8 = 22.
TEST_F(Loop, NativeChunksFitAboveTheBottomBlock) {
  chatTUI& m = start(true);
  m.Update(tui::WindowSizeMsg{80, 0});
  EXPECT_EQ(m.scrollChunkHeight(), 100);
  // The textarea is configured and sized before the resize so that its four lines count as four
  // rows in bottomRows.
  configureChatTextarea(m.input);
  m.input.SetWidth(76);
  m.input.SetValue("a\nb\nc\nd");  // four rows, two rules and two status rows: 8
  m.Update(tui::WindowSizeMsg{80, 30});
  ASSERT_EQ(m.bottomRows(), 8);
  EXPECT_EQ(m.scrollChunkHeight(), 22);
}

// A failed switch keeps the old label and controller, clears both the pending flag and the stored
// switch command, and reports the error as a model notice.
TEST_F(Loop, AFailedRebuildKeepsTheControllerAndClearsThePendingFlag) {
  chatTUI& m = start(false);
  m.label = "old";
  m.modelSwitchPending = true;
  m.pendingModelSwitch = [](const base::Context&) -> tui::Msg { return {}; };
  modelSwitchMsg msg;
  msg.label = "new";
  msg.err = base::NewError("no key");
  m.Update(msg);
  EXPECT_FALSE(m.modelSwitchPending);
  EXPECT_FALSE(m.pendingModelSwitch);
  EXPECT_EQ(m.label, "old");
  EXPECT_EQ(m.transcript.back(), "  · model: no key");
}

// The first size message turns the banner and the replayed history into one transcript element and
// empties history; a later size only updates the width.
TEST_F(Loop, TheFirstWindowSizeCommitsTheBannerAndTheReplayAsOneElement) {
  for (bool native : {false, true}) {
    chatTUI m(chatTUI::options{.nativeScrollback = native});
    m.label = "model-x";
    m.missing = "no API key";
    m.history = {provider::Message{.Role = std::string(provider::kRoleUser), .Content = provider::Content("hello there")},
                 provider::Message{.Role = std::string(provider::kRoleAssistant), .Content = provider::Content("general kenobi")}};
    tui::Cmd cmd = m.Update(tui::WindowSizeMsg{80, 24});
    ASSERT_EQ(m.transcript.size(), 1u) << native;
    const std::string& shown = m.transcript[0];
    // Laid out at the transcript's width: the scrollbar takes a column in viewport mode.
    EXPECT_TRUE(shown.starts_with(chatTUI::renderTUIBanner("model-x", "no API key", native ? 80 : 79))) << shown;
    for (const char* part : {"tarnwick chat", "model-x", "! no API key", "│ › hello there", "general kenobi"}) {
      EXPECT_NE(shown.find(part), std::string::npos) << part << " in " << shown;
    }
    EXPECT_LT(shown.find("hello there"), shown.find("general kenobi"));
    EXPECT_FALSE(shown.ends_with('\n'));
    EXPECT_TRUE(m.history.empty()) << "the replay is drawn once";
    // Native scroll-back prints the element above the program.
    if (native) EXPECT_TRUE(cmd);

    m.Update(tui::WindowSizeMsg{70, 20});
    EXPECT_EQ(m.transcript.size(), 1u) << "a second size commits nothing";
    EXPECT_EQ(m.width, 70);
  }
}

// Both success and failure clear compactPending; only the failure leaves a notice, so the last
// transcript line comes from the failed pass.
TEST_F(Loop, TheEndOfACompactionLetsEnterSubmitAgain) {
  chatTUI& m = start(false);
  for (bool failed : {false, true}) {
    m.compactPending = true;
    compactDoneMsg done;
    if (failed) done.err = base::NewError("too short");
    m.Update(tui::Msg(done));
    EXPECT_FALSE(m.compactPending) << failed;
  }
  ASSERT_FALSE(m.transcript.empty());
  EXPECT_EQ(m.transcript.back(), "  · compaction failed: too short");
}

// clears counts ClearScreenMsg among the messages of the update's opened command.
TEST_F(Loop, ViewportScrollRepaintsTheScreen) {
  chatTUI& m = start(false);
  auto clears = [](const tui::Cmd& cmd) {
    std::vector<tui::Msg> msgs;
    runLoopCmd(cmd, msgs);
    return std::count_if(msgs.begin(), msgs.end(), [](const tui::Msg& x) { return x.Is<tui::ClearScreenMsg>(); });
  };
  // A notice that fits moves nothing; forty more lines scroll the followed view.
  EXPECT_EQ(clears(m.Update(agentEventMsg{chattest::textEvent(event::Kind::kNotice, "one")})), 0);
  // Forty lines overflow the 24-row view, which follows the bottom, so it scrolls and one
  // clear-screen repaint is issued.
  EXPECT_EQ(clears(m.Update(agentEventMsg{chattest::textEvent(event::Kind::kNotice, chattest::numberedLines(40))})), 1);
}

// The producer stalls once the queue holds kEventQueueCapacity events, so sent stays bounded until
// the screen starts draining.
TEST(EventSink, AProducerWaitsForTheScreenAndNeverOnceTheQueueIsClosed) {
  eventQueue q;
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 1; i <= 2000; ++i) {
      q.sink->Emit(retryEvent(i));
      ++sent;
    }
  });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (q.ch.Size() < kEventQueueCapacity && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  EXPECT_EQ(q.ch.Size(), kEventQueueCapacity);
  EXPECT_LE(sent.load(), 1024);
  // The screen drains: each update takes one event and up to 512 more.
  chatTUI m;
  m.eventCh = q.ch;
  m.Update(tui::WindowSizeMsg{80, 24});
  int64_t seen = 0;
  // Each wait and update frees room in the queue for the blocked producer; the loop ends when the
  // drained retry number reaches 2000.
  while (seen < 2000) {
    tui::Msg msg = m.waitForEvent()(base::Context::Background());
    ASSERT_TRUE(msg.Is<agentEventMsg>());
    m.Update(msg);
    seen = m.retryAttempt;
  }
  producer.join();
  EXPECT_EQ(sent.load(), 2000);

  // Full again, then closed: the waiting Emit returns and later ones do not wait.
  for (size_t i = 0; i < kEventQueueCapacity; ++i) q.sink->Emit(retryEvent(1));
  std::atomic<bool> done{false};
  std::thread blocked([&] {
    q.sink->Emit(retryEvent(2));
    q.sink->Emit(retryEvent(3));
    done = true;
  });
  q.sink->Close();
  blocked.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(q.ch.Size(), kEventQueueCapacity);
}

// The detector is swapped for a fixed answer and restored afterwards; newChatTUI turns on native
// scroll-back and shown reasoning only when it reports Termux.
TEST(NewChatTUI, TermuxChoosesNativeModeWithReasoningShown) {
  const auto saved = isTermuxTerminalFn;
  for (bool termux : {false, true}) {
    isTermuxTerminalFn = [termux] { return termux; };
    auto m = newChatTUI(nullptr, "no key", std::nullopt, 80);
    EXPECT_EQ(m->nativeScrollback, termux);
    EXPECT_EQ(m->showReasoning, termux);
    EXPECT_EQ(m->missing, "no key");
    EXPECT_TRUE(m->input.Focused());
    EXPECT_EQ(m->input.Height(), 1);
  }
  isTermuxTerminalFn = saved;
}

// Any of the three Termux variables, or a PREFIX under the Termux app's data path, counts as
// Termux; each case first clears all four variables.
TEST(IsTermuxTerminal, Variables) {
  struct Case {
    const char* var;
    const char* value;
    bool want;
  };
  const std::vector<Case> cases = {
      {"TERMUX_VERSION", "0.118", true},
      {"TERMUX_APP_PID", "42", true},
      {"TERMUX__PREFIX", "/x", true},
      {"PREFIX", "/data/data/com.termux/files/usr", true},
      {"PREFIX", "/usr/local", false},
  };
  for (const Case& c : cases) {
    testsupport::EnvOverride env;
    for (const char* v : {"TERMUX_VERSION", "TERMUX_APP_PID", "TERMUX__PREFIX", "PREFIX"}) env.Unset(v);
    env.Set(c.var, c.value);
    EXPECT_EQ(isTermuxTerminal(), c.want) << c.var << "=" << c.value;
  }
}

}  // namespace
}  // namespace tarnwick::cli
