// Sessions: new and cleared conversations with their files and hooks, resumed logs with
// their checkpoint numbering, and the cold-resume trim of stale tool results.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/branch.h"
#include "agent/log_file.h"
#include "agent/log_lock.h"
#include "agent/subagent_store.h"
#include "base/store_time.h"
#include "checkpoint/checkpoint.h"
#include "control/branch_tree.h"
#include "controller_history/history_util.h"
#include "support/log_capture.h"

namespace tarnwick::control {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::TempTree;
using testing::ControllerFixture;
using testing::Infos;
using testing::Lines;
using testing::Turn;

// Every scripted provider call answers "ok" whatever its index or request, so a test can run any
// number of turns without scripting each one.
testsupport::ScriptFn alwaysOk() {
  return [](int, const provider::Request&) { return testing::Answer("ok"); };
}

// These are the three files one turn leaves behind for a log: the log itself, its branch metadata
// file and the first checkpoint, turn-0.json in the log's checkpoint folder. Tests expect all
// three after a turn and none of them after ClearSession.
std::vector<std::string> conversationFiles(const std::string& log) {
  return {log, agent::BranchMetaPath(log), checkpoint::ckptDir(log) + "/turn-0.json"};
}

// NewSession leaves every file of the previous conversation in place and moves to a fresh path in
// the same session folder. ClearSession then deletes only the current conversation's files,
// sparing the earlier log, a subagent run file and an unrelated archive file.
TEST(NewSession, KeepsTheOldFilesClearSessionDeletesOnlyTheCurrentOnes) {
  ControllerFixture f(alwaysOk());
  f.opts.SystemPrompt = "sys";
  f.Build();
  const std::string first = f.LogPath("conv");
  f.ctl->SetSessionPath(first);
  ASSERT_TRUE(Turn(f, "hello").has_value());
  for (const auto& p : conversationFiles(first)) ASSERT_TRUE(TempTree::exists(p)) << p;
  // The tree's write takes a path relative to its root, so the subagent folder under the session
  // dir is made relative before "/run.jsonl" is appended.
  const std::string subagent = f.tree.write(std::filesystem::path(agent::SubagentDir(f.sessionDir))
                                                    .lexically_relative(f.tree.root())
                                                    .string() +
                                                "/run.jsonl",
                                            "{}\n");
  const std::string archive = f.tree.write("archive/conv-1.jsonl", "{}\n");

  ASSERT_TRUE(f.ctl->NewSession().has_value());
  for (const auto& p : conversationFiles(first)) EXPECT_TRUE(TempTree::exists(p)) << p;
  const std::string second = f.ctl->SessionPath();
  EXPECT_NE(second, first);
  EXPECT_EQ(std::filesystem::path(second).parent_path(), f.sessionDir);
  EXPECT_EQ(Lines(f.ctl->History()), std::vector<std::string>{"system: sys"});
  EXPECT_TRUE(f.ctl->Checkpoints().empty());
  // The new log is only created when its first content is written, so right after NewSession its
  // path does not exist yet.
  EXPECT_FALSE(TempTree::exists(second)) << "written with the first content only";

  ASSERT_TRUE(Turn(f, "second conversation").has_value());
  for (const auto& p : conversationFiles(second)) ASSERT_TRUE(TempTree::exists(p)) << p;
  ASSERT_TRUE(f.ctl->ClearSession().has_value());
  for (const auto& p : conversationFiles(second)) EXPECT_FALSE(TempTree::exists(p)) << p;
  // The whole checkpoint folder is removed, not just the turn-0.json checked above.
  EXPECT_FALSE(TempTree::exists(checkpoint::ckptDir(second)));
  EXPECT_TRUE(TempTree::exists(first));
  EXPECT_TRUE(TempTree::exists(subagent));
  EXPECT_TRUE(TempTree::exists(archive));
  // Like NewSession, ClearSession also moves on to a fresh path and resets history to the system
  // prompt.
  EXPECT_NE(f.ctl->SessionPath(), second);
  EXPECT_EQ(Lines(f.ctl->History()), std::vector<std::string>{"system: sys"});
}

// A log that was never written can be cleared without error. A directory at the log path cannot be
// removed as a file, so ClearSession fails with the remove error and keeps both the session path
// and the directory's contents.
TEST(ClearSession, UnwrittenLogIsFineAnUnremovableOneStopsEverything) {
  ControllerFixture f(alwaysOk());
  f.opts.SessionPath = f.LogPath("never");
  f.Build();
  EXPECT_TRUE(f.ctl->ClearSession().has_value());

  // A folder where the log should be cannot be removed as a file.
  const std::string odd = f.LogPath("odd");
  // Writing a file inside sessions/odd.jsonl turns odd.jsonl into a directory.
  f.tree.write("sessions/odd.jsonl/keep", "x");
  f.ctl->SetSessionPath(odd);
  auto st = f.ctl->ClearSession();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "remove " + odd + ": is a directory");
  EXPECT_EQ(f.ctl->SessionPath(), odd);
  EXPECT_TRUE(TempTree::exists(odd + "/keep"));
}

TEST(Sessions, NewAndClearAreRefusedWhileATurnRuns) {
  testsupport::ScriptedCall held;
  held.holdOpen = true;
  // The second scripted call is held open, so the turn started for "two" keeps running until
  // Cancel.
  ControllerFixture f({testing::Answer("ok"), held});
  f.Build();
  const std::string log = f.LogPath("conv");
  f.ctl->SetSessionPath(log);
  ASSERT_TRUE(Turn(f, "one").has_value());
  // SendWithRaw starts the turn without waiting for it, so Running reports true while NewSession
  // and ClearSession are tried.
  f.ctl->SendWithRaw("two", "two");
  ASSERT_TRUE(f.ctl->Running());
  auto n = f.ctl->NewSession();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "cannot start a new session while a turn is running");
  auto c = f.ctl->ClearSession();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "cannot clear while a turn is running");
  EXPECT_EQ(f.ctl->SessionPath(), log);
  for (const auto& p : conversationFiles(log)) EXPECT_TRUE(TempTree::exists(p)) << p;
  // Cancel and the wait for kTurnDone let the held turn finish, and the session path is still the
  // same log afterwards.
  f.ctl->Cancel();
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  EXPECT_EQ(f.ctl->SessionPath(), log);
}

TEST(Sessions, SessionStartRunsOncePerSessionAndAfterAResumeAtTheNextTurn) {
  ControllerFixture f(alwaysOk());
  const std::string record = f.tree.path("hooks.txt");
  // Both hooks append a word to hooks.txt, so the file's content records how often and in what
  // order they ran.
  f.SetHooks(R"({"SessionStart":[{"command":"echo start >> )" + record +
             R"("}],"SessionEnd":[{"command":"echo end >> )" + record + R"("}]})");
  f.Build();
  const std::string log = f.LogPath("conv");
  f.ctl->SetSessionPath(log);
  ASSERT_TRUE(Turn(f, "one").has_value());
  // SessionStart runs at the first turn, not at SetSessionPath.
  EXPECT_EQ(TempTree::read(record), "start\n");
  ASSERT_TRUE(f.ctl->NewSession().has_value());
  // NewSession runs SessionEnd for the old session and SessionStart for the new one at once, so
  // the next turn adds nothing.
  EXPECT_EQ(TempTree::read(record), "start\nend\nstart\n");
  ASSERT_TRUE(Turn(f, "two").has_value());
  EXPECT_EQ(TempTree::read(record), "start\nend\nstart\n");

  testing::ResumeInNewController(f, log);
  EXPECT_EQ(TempTree::read(record), "start\nend\nstart\n") << "resuming runs no hook";
  ASSERT_TRUE(Turn(f, "three").has_value());
  // After a resume, the hook waits for the first turn and then runs once.
  EXPECT_EQ(TempTree::read(record), "start\nend\nstart\nstart\n");
}

// Five turns make checkpoints 0 to 4. After a resume in a new controller, the next turn must get
// number 5 and write turn-5.json, continuing the log's numbering instead of starting again at 0.
TEST(Resume, ContinuesTheCheckpointNumberingOfTheLog) {
  ControllerFixture f(alwaysOk());
  f.Build();
  const std::string log = f.LogPath("conv");
  f.ctl->SetSessionPath(log);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Turn(f, "turn " + std::to_string(i)).has_value());
  testing::ResumeInNewController(f, log);
  ASSERT_EQ(f.ctl->Checkpoints().size(), 5u);
  ASSERT_TRUE(Turn(f, "after resume").has_value());
  auto cps = f.ctl->Checkpoints();
  ASSERT_EQ(cps.size(), 6u);
  EXPECT_EQ(cps.back().Turn, 5);
  EXPECT_EQ(cps.back().Prompt, "after resume");
  EXPECT_TRUE(TempTree::exists(checkpoint::ckptDir(log) + "/turn-5.json"));
}

// A log whose older part holds two tool results of at least 1,024 bytes and one below.
std::vector<provider::Message> staleConversation() {
  using testing::Call;
  using testing::Msg;
  using testing::ToolResult;
  // The positions matter to the cold-resume tests. Results at 3 (1,024 bytes) and 5 (2,000 bytes)
  // are expected to be elided, the one at 7 (1,023 bytes) is under the size floor, and the one at
  // 9, after the 6,000-byte assistant message, is expected to be kept as part of the recent
  // history.
  return {Msg("system", "sys"),
          Msg("user", "look"),
          Call("c1", "read_file", "{}"),
          ToolResult("c1", "read_file", std::string(1024, '1')),
          Call("c2", "grep", "{}"),
          ToolResult("c2", "grep", std::string(2000, '2')),
          Call("c3", "ls", "{}"),
          ToolResult("c3", "ls", std::string(1023, '3')),
          Msg("assistant", std::string(6000, 'a')),
          ToolResult("c6", "big", std::string(5000, '6')),
          Msg("user", "end")};
}

// Writes the branch metadata sidecar with created_at and updated_at both set to age seconds before
// now. A negative age puts both times in the future.
void writeSidecar(const std::string& log, std::chrono::seconds age) {
  base::StoreTime t = base::NowUTC();
  t.unix -= age.count();
  std::string when = base::FormatRFC3339Nano(t);
  std::ofstream(agent::BranchMetaPath(log))
      << "{\"id\":\"conv\",\"created_at\":\"" << when << "\",\"updated_at\":\"" << when << "\"}\n";
}

TEST(ColdResume, PrunesOnlyAfterTheIdleLimitAndOnlyWithASidecar) {
  const std::string elided1 =
      "[elided tool result — read_file, 1024 bytes dropped to save context; re-run the tool if "
      "the data is needed again]";
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> age;  // none: no sidecar
    std::vector<std::string> notices;
  };
  // 23h59m stays under the default 24h limit, and a missing sidecar or a future update time never
  // prunes. For 400 years the notice reports 2562047h47m0s, less than the time that actually
  // passed, so the reported idle time has a ceiling. 26h5m prunes the two large older results.
  const std::vector<Case> cases = {
      {"a minute short", 23h + 59min, {}},
      {"no sidecar", std::nullopt, {}},
      {"updated in the future", -2h, {}},
      {"updated centuries ago",
       std::chrono::hours(24 * 365 * 400),
       {"resumed after 2562047h47m0s idle (provider cache expired) — elided 2 stale tool results "
        "to cheapen the cold restart"}},
      {"cold",
       26h + 5min,
       {"resumed after 26h5m0s idle (provider cache expired) — elided 2 stale tool results to "
        "cheapen the cold restart"}},
  };
  for (const auto& c : cases) {
    ControllerFixture f(alwaysOk());
    f.agentOpts.ContextWindow = 4000;
    f.Build();
    const std::string log = f.LogPath("conv");
    // Each case starts from a fresh log holding the same messages, so the sidecar alone decides
    // whether pruning happens.
    ASSERT_TRUE(agent::SaveMessages(staleConversation(), log).has_value());
    if (c.age) writeSidecar(log, *c.age);
    auto s = agent::LoadSession(log);
    ASSERT_TRUE(s.has_value());
    f.ctl->Resume(*s, log);
    EXPECT_EQ(f.ctl->SessionPath(), log) << c.name;
    EXPECT_EQ(Infos(*f.sink), c.notices) << c.name;
    auto history = f.ctl->History();
    auto onDisk = agent::LoadSession(log);
    ASSERT_TRUE(onDisk.has_value());
    // Without a notice, both the history in memory and the log reloaded from disk must equal the
    // original messages.
    if (c.notices.empty()) {
      EXPECT_EQ(history, staleConversation()) << c.name;
      EXPECT_EQ((*onDisk)->Snapshot(), staleConversation()) << c.name;
      continue;
    }
    // The elided text names the tool and the number of bytes dropped.
    EXPECT_EQ(*history[3].Content.Text(), elided1);
    EXPECT_TRUE(history[5].Content.Text()->starts_with("[elided tool result — grep, 2000 bytes"));
    EXPECT_EQ(history[7], staleConversation()[7]) << "below 1,024 bytes";
    EXPECT_EQ(history[9], staleConversation()[9]) << "the recent part is kept";
    EXPECT_EQ((*onDisk)->Snapshot(), history) << "saved after pruning";
  }
}

// The idle limit is process-wide state. The test checks the 24h default first and restores it
// right after Resume, before the later assertions, so a failed assertion cannot leave the 1h limit
// set for other tests.
TEST(ColdResume, TheIdleLimitIsASetting) {
  ASSERT_EQ(ColdResumeIdleLimit(), 24h);
  SetColdResumeIdleLimit(1h);
  ControllerFixture f(alwaysOk());
  f.agentOpts.ContextWindow = 4000;
  f.Build();
  const std::string log = f.LogPath("conv");
  ASSERT_TRUE(agent::SaveMessages(staleConversation(), log).has_value());
  writeSidecar(log, 2h);
  auto s = agent::LoadSession(log);
  ASSERT_TRUE(s.has_value());
  f.ctl->Resume(*s, log);
  SetColdResumeIdleLimit(24h);
  ASSERT_EQ(Infos(*f.sink).size(), 1u);
  EXPECT_TRUE(Infos(*f.sink)[0].starts_with("resumed after 2h0m0s idle"));
}

// Resume gets a session built in memory while a directory stands at the log path. Rewriting the
// log after pruning fails, and that failure is only logged as "controller: post-prune snapshot"
// with an err field; the notice is still sent and the history stays pruned.
TEST(ColdResume, AFailedSaveAfterPruningIsOnlyLogged) {
  ControllerFixture f(alwaysOk());
  f.agentOpts.ContextWindow = 4000;
  f.Build();
  // A folder stands where the log should be rewritten.
  const std::string log = f.LogPath("odd");
  f.tree.write("sessions/odd.jsonl/keep", "x");
  writeSidecar(log, 30h);
  testsupport::LogCapture logs;
  f.ctl->Resume(std::make_shared<agent::Session>(staleConversation()), log);
  EXPECT_EQ(Infos(*f.sink).size(), 1u);
  bool logged = false;
  for (const auto& r : logs.Records()) {
    logged |= r.message == "controller: post-prune snapshot" &&
              testsupport::LogCapture::FieldOf(r, "err").has_value();
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(f.ctl->History()[3].Content.Text()->starts_with("[elided tool result"));
}

// With an empty SessionDir there is no folder to pick new names in, so NewSession and ClearSession
// keep the same log path. ClearSession still deletes that log and its checkpoint folder.
TEST(Sessions, WithoutASessionFolderTheLogPathStays) {
  ControllerFixture f(alwaysOk());
  f.Build();
  ControllerOptions o = f.opts;
  o.SessionDir = "";
  o.SessionPath = f.tree.path("solo.jsonl");
  o.SystemPrompt = "sys";
  // A second controller is built straight from the copied options and driven through RunTurn
  // rather than the fixture.
  auto c = control::New(o);
  ASSERT_TRUE(c->RunTurn(base::Context::Background(), "hi").has_value());
  ASSERT_TRUE(TempTree::exists(o.SessionPath));
  ASSERT_TRUE(c->NewSession().has_value());
  EXPECT_EQ(c->SessionPath(), o.SessionPath);
  EXPECT_EQ(Lines(c->History()), std::vector<std::string>{"system: sys"});
  ASSERT_TRUE(c->ClearSession().has_value());
  EXPECT_EQ(c->SessionPath(), o.SessionPath);
  EXPECT_FALSE(TempTree::exists(o.SessionPath));
  EXPECT_FALSE(TempTree::exists(checkpoint::ckptDir(o.SessionPath)));
}

// The controller claims the log it writes: a new conversation, a switch and a resume move
// the claim, a log another program has open is not switched to, and Close lets go.
TEST(LogClaim, FollowsTheConversationAndEndsWithClose) {
  ControllerFixture f(alwaysOk());
  f.Build();
  const std::string first = f.LogPath("conv");
  f.ctl->SetSessionPath(first);
  ASSERT_TRUE(Turn(f, "hello").has_value());
  // While the controller holds the log, another Acquire fails with LogBusyError.
  auto held = agent::LogLock::Acquire(first);
  ASSERT_FALSE(held);
  EXPECT_NE(base::As<agent::LogBusyError>(held.error()), nullptr);

  ASSERT_TRUE(f.ctl->NewSession().has_value());
  const std::string second = f.ctl->SessionPath();
  // The claim is kept in a file named after the log plus ".lock", and that file is removed when
  // the claim is released.
  EXPECT_FALSE(TempTree::exists(first + ".lock")) << "the first log's claim is released";
  // The new log is claimed at once, even before its first turn writes it.
  EXPECT_FALSE(agent::LogLock::Acquire(second));
  ASSERT_TRUE(Turn(f, "second conversation").has_value());

  {
    // The other claim lives only inside this block. Leaving the block lets go of it, which is why
    // the same switch succeeds afterwards.
    auto other = agent::LogLock::Acquire(first);  // another program opens the first log
    ASSERT_TRUE(other);
    auto refused = f.ctl->SwitchBranch("conv");
    ASSERT_FALSE(refused);
    // The refusal names the busy log and the process id of the program that holds it.
    EXPECT_NE(refused.error().message().find("conversation " + first +
                                             " is open in another tarnwick (pid "),
              std::string::npos)
        << refused.error().message();
    EXPECT_EQ(f.ctl->SessionPath(), second);
    EXPECT_FALSE(agent::LogLock::Acquire(second)) << "the current claim is kept";
  }
  ASSERT_TRUE(f.ctl->SwitchBranch("conv").has_value());
  EXPECT_EQ(f.ctl->SessionPath(), first);
  EXPECT_FALSE(agent::LogLock::Acquire(first));
  EXPECT_TRUE(agent::LogLock::Acquire(second)) << "released by the switch";

  auto loaded = agent::LoadSession(second);
  ASSERT_TRUE(loaded);
  // A resume moves the claim the same way a switch does.
  ASSERT_TRUE(f.ctl->Resume(*loaded, second).has_value());
  EXPECT_FALSE(agent::LogLock::Acquire(second));
  EXPECT_TRUE(agent::LogLock::Acquire(first)) << "released by the resume";

  // Close releases the claim on the current log and deletes its lock file.
  f.ctl->Close();
  EXPECT_FALSE(TempTree::exists(second + ".lock"));
  EXPECT_TRUE(agent::LogLock::Acquire(second)) << "released by Close";
}

}  // namespace
}  // namespace tarnwick::control
