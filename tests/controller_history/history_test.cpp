// Rewind, fork, branches, switching and summaries on real logs, sidecars and checkpoint
// folders, with a scripted model whose tool calls change real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/branch.h"
#include "agent/log_file.h"
#include "base/text.h"
#include "checkpoint/checkpoint.h"
#include "control/branch_tree.h"
#include "controller_history/history_util.h"

namespace tarnwick::control {
namespace {

using tarnwick::testing::TempTree;
using testing::ControllerFixture;
using testing::Infos;
using testing::Lines;
using testing::Turn;
using testing::Warnings;
using testsupport::ScriptedCall;
using Strings = std::vector<std::string>;

// ASCII text as UTF-16LE with its byte-order mark.
std::string utf16le(std::string_view ascii) {
  // Writes the two-byte mark FF FE and then each character followed by a zero byte, so "ab"
  // becomes FF FE 61 00 62 00; only ASCII input maps to one UTF-16 code unit per byte like this.
  std::string out = "\xff\xfe";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Builds a single edit_file tool call whose arguments go through a JSON dump, so quotes or
// newlines in the strings arrive escaped.
ScriptedCall edit(std::string id, std::string path, std::string from, std::string to) {
  nlohmann::json args = {{"path", path}, {"old_string", from}, {"new_string", to}};
  return testsupport::ToolAnswer({{std::move(id), "edit_file", args.dump()}});
}

// The calls in order, then "ok" for every later one.
testsupport::ScriptFn script(std::vector<ScriptedCall> calls) {
  // The index is the number of the model call; with script({}) every call answers "ok", so each
  // Turn adds one user line and one "assistant: ok".
  return [calls = std::move(calls)](int i, const provider::Request&) {
    return i < static_cast<int>(calls.size()) ? calls[static_cast<size_t>(i)]
                                              : testing::Answer("ok");
  };
}

// Reads the metadata file kept beside a branch log; a missing or malformed file makes parse throw
// and fails the test.
nlohmann::json sidecar(const std::string& log) {
  return nlohmann::json::parse(TempTree::read(agent::BranchMetaPath(log)));
}

// Six scripted answers serve three turns: each turn takes one tool-call answer and then one
// closing text.
struct RewindScenario : ControllerFixture {
  // Kept as a member so the full rewind at the end can compare u16.txt with its very first bytes.
  const std::string u16Start = utf16le("one\ntwo\nthree\n");
  // The undecodable file from the turn list; it is compared back to these exact bytes after
  // rewinds.
  const std::string latin = "caf\xe9\n";
  // The log's file name "conv" is what later sidecars report as parent_id and what the branch tree
  // shows as the root.
  std::string log = LogPath("conv");

  // Turn 0 edits the UTF-16 file; turn 1 edits it again, edits the undecodable file and
  // creates b.txt; turn 2 edits the UTF-16 file once more.
  RewindScenario()
      : ControllerFixture(script({
            edit("e1", "u16.txt", "one", "ONE"),
            testing::Answer("t0 done"),
            testsupport::ToolAnswer({
                {"e2", "edit_file", R"({"path":"u16.txt","old_string":"two","new_string":"TWO"})"},
                {"e3", "edit_file",
                 R"({"path":"latin.txt","old_string":"caf","new_string":"tea"})"},
                {"w1", "write_file", R"({"path":"b.txt","content":"new\n"})"},
            }),
            testing::Answer("t1 done"),
            edit("e4", "u16.txt", "three", "THREE"),
            testing::Answer("t2 done"),
        })) {
    // Files written under "ws/" are the ones read back through root, so root is the workspace the
    // tools edit.
    tree.write("ws/u16.txt", u16Start);
    tree.write("ws/latin.txt", latin);
    // Needed before Build, or the scripted edit_file and write_file calls would have no tool to
    // reach.
    AddFileTools();
  }

  // A failed ASSERT here returns only from this helper, not from the calling test.
  void RunThreeTurns() {
    Build();
    ctl->SetSessionPath(log);
    // Turn "second" runs three tool calls in one model answer, so one checkpoint covers two edits
    // and a new file.
    for (std::string p : {"first", "second", "third"}) ASSERT_TRUE(Turn(*this, p).has_value());
    ASSERT_EQ(TempTree::read(root + "/u16.txt"), utf16le("ONE\nTWO\nTHREE\n"));
    // Only checks that the edit happened, not the bytes it produced.
    ASSERT_NE(TempTree::read(root + "/latin.txt"), latin);
    ASSERT_EQ(TempTree::read(root + "/b.txt"), "new\n");
  }
};

// Rewind's first argument is a zero-based turn index, reported one-based ("turn 2"); the second
// picks the scope: 0 code only, 2 code and conversation.
TEST(Rewind, ThreeTurnsWithRealFilesResumedFromDisk) {
  RewindScenario f;
  f.RunThreeTurns();
  testing::ResumeInNewController(f, f.log);
  f.sink->Clear();

  // Restoring to before turn index 1 undoes the second and third turns: u16.txt and latin.txt are
  // restored and b.txt, created in turn 1, is removed.
  ASSERT_TRUE(f.ctl->Rewind(1, 0).has_value());
  EXPECT_EQ(Infos(*f.sink), Strings{"rewound code to turn 2 — 2 file(s) restored, 1 removed"});
  EXPECT_EQ(TempTree::read(f.root + "/u16.txt"), utf16le("ONE\ntwo\nthree\n"));
  EXPECT_EQ(TempTree::read(f.root + "/latin.txt"), f.latin);
  EXPECT_FALSE(TempTree::exists(f.root + "/b.txt"));
  // The conversation is untouched by a code-only rewind.
  EXPECT_EQ(Lines(f.ctl->History()).back(), "assistant: t2 done") << "code only";

  f.sink->Clear();
  // The files already match, yet the count still reports 2 restored; only b.txt's removal drops to
  // 0 because it is already gone.
  ASSERT_TRUE(f.ctl->Rewind(1, 2).has_value());
  EXPECT_EQ(Infos(*f.sink), (Strings{"rewound code to turn 2 — 2 file(s) restored, 0 removed",
                                     "rewound conversation to turn 2"}));
  // The rewound log is rewritten on disk, so a load sees the same five messages the controller
  // holds.
  auto saved = agent::LoadSession(f.log);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(Lines((*saved)->Snapshot()),
            (Strings{"system: sys", "user: first", "assistant: call edit_file",
                     "tool: " + *f.ctl->History()[3].Content.Text(), "assistant: t0 done"}));
  EXPECT_EQ((*saved)->Snapshot(), f.ctl->History());

  // After the rewind the next turn reuses index 1; the old checkpoints for 1 and 2 remain listed
  // beside the new one.
  ASSERT_TRUE(Turn(f, "again").has_value());
  std::vector<int64_t> turns;
  for (const auto& cp : f.ctl->Checkpoints()) turns.push_back(cp.Turn);
  EXPECT_EQ(turns, (std::vector<int64_t>{0, 1, 1, 2})) << "the next turn is numbered 1 again";
  // turn-1.json on disk now holds the new prompt, so the new checkpoint replaced the file of the
  // old turn 1.
  EXPECT_NE(
      TempTree::read(checkpoint::ckptDir(f.log) + "/turn-1.json").find("\"prompt\":\"again\""),
      std::string::npos);

  f.sink->Clear();
  // Rewinding to index 0 restores the files to how the fixture wrote them before any turn.
  ASSERT_TRUE(f.ctl->Rewind(0, 2).has_value());
  EXPECT_EQ(Infos(*f.sink), (Strings{"rewound code to turn 1 — 2 file(s) restored, 0 removed",
                                     "rewound conversation to turn 1"}));
  EXPECT_EQ(TempTree::read(f.root + "/u16.txt"), f.u16Start);
  EXPECT_EQ(TempTree::read(f.root + "/latin.txt"), f.latin);
  // Resuming from disk proves the trimmed log, not just memory, was cut back to the system
  // message.
  testing::ResumeInNewController(f, f.log);
  EXPECT_EQ(Lines(f.ctl->History()), Strings{"system: sys"})
      << "a conversation rewound to its start stays there";
}

// The held second answer keeps the turn open, so Running() is true while every history operation
// is tried.
TEST(Rewind, RefusedWhileATurnRuns) {
  ScriptedCall held;
  held.holdOpen = true;
  ControllerFixture f({testing::Answer("ok"), held});
  f.Build();
  f.ctl->SetSessionPath(f.LogPath("conv"));
  ASSERT_TRUE(Turn(f, "one").has_value());
  // Starts the turn without waiting for it to finish, unlike Turn.
  f.ctl->SendWithRaw("two", "two");
  ASSERT_TRUE(f.ctl->Running());
  auto st = f.ctl->Rewind(0, 2);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cannot rewind while a turn is running");
  // Each operation fails and posts a warning; the returned error is discarded, and only the order
  // of the warnings is checked below.
  for (auto op : std::vector<std::function<base::Error()>>{
           [&] { return f.ctl->Fork(0).error(); },
           [&] { return f.ctl->Branch("b").error(); },
           [&] { return f.ctl->SwitchBranch("conv").error(); },
           [&] { return f.ctl->SummarizeFrom(base::Context::Background(), 0).error(); },
       }) {
    op();
  }
  EXPECT_EQ(Warnings(*f.sink),
            (Strings{"cannot rewind while a turn is running", "cannot fork while a turn is running",
                     "cannot branch while a turn is running",
                     "cannot switch branches while a turn is running",
                     "cannot summarize while a turn is running"}));
  // Cancelling ends the held turn; waiting for kTurnDone keeps History from being read mid-turn.
  f.ctl->Cancel();
  ASSERT_TRUE(f.sink->WaitKind(event::Kind::kTurnDone));
  // System, "one", "ok" and the cancelled "two" make four lines.
  EXPECT_EQ(Lines(f.ctl->History()).size(), 4u) << "the cancelled turn's prompt stays";
}

// Boundaries survive a resume from disk (the first test rewinds the conversation after one), so a
// summary is used here to void them.
TEST(Rewind, ResumedTurnWithoutBoundaryAndUnknownScope) {
  RewindScenario f;
  f.RunThreeTurns();
  testing::ResumeInNewController(f, f.log);
  const auto history = f.ctl->History();

  // A summary up to turn 0 folds nothing (only the system message lies before it) but
  // voids every boundary.
  ASSERT_TRUE(f.ctl->SummarizeUpTo(base::Context::Background(), 0).has_value());
  EXPECT_EQ(f.ctl->History(), history);
  f.sink->Clear();

  // An unknown scope such as 7 does nothing and posts no event; b.txt survives.
  ASSERT_TRUE(f.ctl->Rewind(1, 7).has_value());
  EXPECT_TRUE(f.sink->Events().empty());
  EXPECT_EQ(TempTree::read(f.root + "/b.txt"), "new\n");

  // Scope 2 rewinds code first; when the conversation step then fails, the restored files stay
  // restored and the history is unchanged.
  auto st = f.ctl->Rewind(1, 2);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "conversation rewind unavailable for turn 2 (resumed session)");
  EXPECT_EQ(Infos(*f.sink), Strings{"rewound code to turn 2 — 2 file(s) restored, 1 removed"});
  EXPECT_EQ(Warnings(*f.sink), Strings{st.error().message()});
  EXPECT_EQ(TempTree::read(f.root + "/latin.txt"), f.latin);
  EXPECT_EQ(f.ctl->History(), history);

  // Fork and SummarizeFrom refuse for the same reason, each naming the turn one-based.
  EXPECT_EQ(f.ctl->Fork(1).error().message(), "fork unavailable for turn 2 (resumed session)");
  EXPECT_EQ(f.ctl->SummarizeFrom(base::Context::Background(), 2).error().message(),
            "summarize unavailable for turn 3 (resumed session)");
}

// Three turns leave boundaries past the end of the two-message log written below.
TEST(Rewind, ConversationCompactedPastTheBoundary) {
  ControllerFixture f(script({}));
  f.Build();
  const std::string log = f.LogPath("conv");
  f.ctl->SetSessionPath(log);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Turn(f, "t" + std::to_string(i)).has_value());
  // The log on disk is shorter than the boundaries its checkpoints remember.
  ASSERT_TRUE(agent::SaveMessages({testing::Msg("system", "sys"), testing::Msg("user", "t0")}, log)
                  .has_value());
  testing::ResumeInNewController(f, log);
  // Scope 1 rewinds only the conversation, and here its remembered boundary lies beyond the log.
  auto st = f.ctl->Rewind(2, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "conversation rewind unavailable for turn 3: the conversation was compacted past this "
            "point");
}

// Five turns of "ok" make 11 lines; a conversation-only rewind to index 3 keeps the system message
// and three exchanges, 7 lines.
TEST(Fork, AfterARewindOnlyCodeReachesTheLaterTurns) {
  ControllerFixture f(script({}));
  f.Build();
  f.ctl->SetSessionPath(f.LogPath("conv"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Turn(f, "t" + std::to_string(i)).has_value());
  ASSERT_TRUE(f.ctl->Rewind(3, 1).has_value());
  EXPECT_EQ(Lines(f.ctl->History()).size(), 7u);
  f.sink->Clear();
  // Turn index 4 is no longer in the conversation, so forking there fails even though its
  // checkpoint remains.
  auto fork = f.ctl->ForkNamed(4, "x");
  ASSERT_FALSE(fork.has_value());
  EXPECT_EQ(fork.error().message(), "fork unavailable for turn 5 (resumed session)");
  EXPECT_EQ(Warnings(*f.sink), Strings{fork.error().message()});
  // The code checkpoint still works; the script changes no files, hence zero counts.
  ASSERT_TRUE(f.ctl->Rewind(4, 0).has_value());
  EXPECT_EQ(Infos(*f.sink), Strings{"rewound code to turn 5 — 0 file(s) restored, 0 removed"});
}

// Fork writes a new log in the session folder and switches the controller to it.
TEST(Fork, AtTurnZeroAndAtALaterTurnWithAName) {
  ControllerFixture f(script({}));
  f.Build();
  const std::string log = f.LogPath("conv");
  f.ctl->SetSessionPath(log);
  ASSERT_TRUE(Turn(f, "t0").has_value());
  ASSERT_TRUE(Turn(f, "t1").has_value());
  f.sink->Clear();

  auto zero = f.ctl->Fork(0);
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  EXPECT_EQ(Infos(*f.sink), Strings{"forked conversation at turn 0 into a new session"});
  EXPECT_EQ(f.ctl->SessionPath(), *zero);
  EXPECT_EQ(std::filesystem::path(*zero).parent_path(), f.sessionDir);
  EXPECT_EQ(Lines(f.ctl->History()), Strings{"system: sys"});
  EXPECT_TRUE(f.ctl->Checkpoints().empty());
  // At turn 0 the sidecar omits fork_turn and name; fork_message_index 1 counts the one kept
  // message.
  nlohmann::json meta = sidecar(*zero);
  EXPECT_FALSE(meta.contains("fork_turn"));
  EXPECT_FALSE(meta.contains("name"));
  EXPECT_EQ(meta["parent_id"], "conv");
  EXPECT_EQ(meta["fork_message_index"], 1);
  EXPECT_EQ(meta["id"], agent::BranchID(*zero));
  auto parent = agent::LoadSession(log);
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(Lines((*parent)->Snapshot()).size(), 5u) << "the parent log is left as it was";

  testing::ResumeInNewController(f, log);
  // The name is trimmed; fork_message_index 3 is system, "t0" and its answer.
  auto named = f.ctl->ForkNamed(1, "  fix it ");
  ASSERT_TRUE(named.has_value());
  meta = sidecar(*named);
  EXPECT_EQ(meta["name"], "fix it");
  EXPECT_EQ(meta["fork_turn"], 1);
  EXPECT_EQ(meta["fork_message_index"], 3);
  EXPECT_EQ(Lines(f.ctl->History()), (Strings{"system: sys", "user: t0", "assistant: ok"}));
  ASSERT_TRUE(Turn(f, "on the fork").has_value());
  // The first turn on the fork gets checkpoint 0 again, not 2.
  EXPECT_EQ(f.ctl->Checkpoints().front().Turn, 0) << "a fork counts its turns from 0";
}

// Branch copies the whole conversation rather than cutting it at a turn.
TEST(Branch, CopiesTheWholeConversation) {
  ControllerFixture f(script({}));
  f.Build();
  const std::string log = f.LogPath("conv");
  f.ctl->SetSessionPath(log);
  // Fails while no turn has run, and posts the error as a warning too.
  auto empty = f.ctl->Branch("x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "nothing to branch yet");
  EXPECT_EQ(Warnings(*f.sink), Strings{"nothing to branch yet"});

  ASSERT_TRUE(Turn(f, "t0").has_value());
  f.sink->Clear();
  auto b = f.ctl->Branch("  b1 ");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(Infos(*f.sink), Strings{"created branch " + agent::BranchID(*b)});
  nlohmann::json meta = sidecar(*b);
  EXPECT_EQ(meta["name"], "b1");
  EXPECT_EQ(meta["parent_id"], "conv");
  // -1 marks a copy of the whole log; fork_message_index 3 equals its full length.
  EXPECT_EQ(meta["fork_turn"], -1);
  EXPECT_EQ(meta["fork_message_index"], 3);
  EXPECT_EQ(f.ctl->SessionPath(), *b);
  auto copy = agent::LoadSession(*b);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ((*copy)->Snapshot(), f.ctl->History());
}

// b1 is named "first"; b2 is an unnamed branch taken from b1 after one more turn.
TEST(SwitchBranch, TargetsByIdNameAndPrefix) {
  ControllerFixture f(script({}));
  f.Build();
  f.ctl->SetSessionPath(f.LogPath("conv"));
  ASSERT_TRUE(Turn(f, "t0").has_value());
  auto b1 = f.ctl->Branch("first");
  ASSERT_TRUE(b1.has_value());
  ASSERT_TRUE(Turn(f, "on b1").has_value());
  auto b2 = f.ctl->Branch("");
  ASSERT_TRUE(b2.has_value());
  f.sink->Clear();

  struct Case {
    std::string target;
    std::string error;
  };
  // "20" is treated as a prefix shared by more than one branch id, so it is refused rather than
  // picking one.
  const std::vector<Case> failures = {
      {"  ", "usage: /switch <branch id|name>"},
      {"20", "branch \"20\" is ambiguous"},
      {"nope", "branch \"nope\" not found"},
  };
  for (const auto& c : failures) {
    auto got = f.ctl->SwitchBranch(c.target);
    ASSERT_FALSE(got.has_value()) << c.target;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_EQ(Warnings(*f.sink), (Strings{failures[0].error, failures[1].error, failures[2].error}));
  // Failed switches leave the current session on b2.
  EXPECT_EQ(f.ctl->SessionPath(), *b2);

  const std::string id1 = agent::BranchID(*b1);
  // The target is id1 with its last seven characters swapped for "SESSION" when id1 has no
  // capitals, and it must still resolve to b1.
  auto got = f.ctl->SwitchBranch(
      base::ToLower(id1) == id1 ? std::string(id1).replace(id1.size() - 7, 7, "SESSION") : id1);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Meta.ID, id1);
  EXPECT_EQ(f.ctl->SessionPath(), *b1);
  EXPECT_EQ(Lines(f.ctl->History()).back(), "assistant: ok");
  // b1's log has system, "t0", "ok", "on b1", "ok": the turn run there before b2 was taken.
  EXPECT_EQ(Lines(f.ctl->History()).size(), 5u);
  EXPECT_EQ(Infos(*f.sink), Strings{"switched to branch first (" + id1 + ")"});

  // The root has no name, so the notice shows only its id; "FIRST" then matches b1's name
  // regardless of case.
  ASSERT_TRUE(f.ctl->SwitchBranch("conv").has_value());
  EXPECT_EQ(Infos(*f.sink).back(), "switched to branch conv");
  ASSERT_TRUE(f.ctl->SwitchBranch("FIRST").has_value());
  EXPECT_EQ(f.ctl->SessionPath(), *b1);
}

// The first prompt is JSON text, and the tree titles that session "JSON payload: error" instead of
// showing the prompt.
TEST(BranchTree, RootWithTwoForksAndAGrandchild) {
  ControllerFixture f(script({}));
  f.Build();
  f.ctl->SetSessionPath(f.LogPath("conv"));
  ASSERT_TRUE(Turn(f, R"({"error": "boom"})").has_value());
  ASSERT_TRUE(Turn(f, "second prompt").has_value());
  // c1 forks conv before its second turn, keeping one turn; the tree lists it under conv.
  auto c1 = f.ctl->Fork(1);
  ASSERT_TRUE(c1.has_value());
  ASSERT_TRUE(f.ctl->SwitchBranch("conv").has_value());
  auto c2 = f.ctl->ForkNamed(1, "second");
  ASSERT_TRUE(c2.has_value());
  ASSERT_TRUE(Turn(f, "more").has_value());
  // Indices count c2's own checkpoints, where "more" is 0, so the grandchild keeps the exchange c2
  // copied and shows 1 turn.
  auto g = f.ctl->ForkNamed(0, "grand");
  ASSERT_TRUE(g.has_value());
  const std::string s1 = shortBranchID(agent::BranchID(*c1));
  const std::string s2 = shortBranchID(agent::BranchID(*c2));
  const std::string sg = shortBranchID(agent::BranchID(*g));
  EXPECT_EQ(f.ctl->BranchTreeText(),
            "branches:\n"
            "└─ conv  JSON payload: error  2 turns\n"
            "   ├─ " +
                s1 +
                "  JSON payload: error  1 turn\n"
                "   └─ " +
                s2 +
                "  second  2 turns\n"
                "      └─ " +
                sg + "  grand  1 turn  current");
  auto list = f.ctl->Branches();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 4u);
}

// A controller built from the same options but with an empty SessionDir reports persistence as
// disabled.
TEST(History, WithoutPersistenceOrExecutor) {
  ControllerFixture f(script({}));
  f.Build();
  ASSERT_TRUE(Turn(f, "t0").has_value());
  ControllerOptions o = f.opts;
  o.SessionDir = "";
  auto c = control::New(o);
  EXPECT_EQ(c->Branches().error().message(), "session persistence is disabled");
  EXPECT_EQ(c->BranchTreeText(), "branches: session persistence is disabled");
  // Listing branches and drawing the tree without persistence post no warnings.
  EXPECT_TRUE(Warnings(*f.sink).empty());
  EXPECT_EQ(c->Fork(0).error().message(), "fork needs session persistence, which is disabled");
  EXPECT_EQ(c->Branch("b").error().message(),
            "branch needs session persistence, which is disabled");
  EXPECT_EQ(c->SwitchBranch("x").error().message(), "session persistence is disabled");

  // Default options give no checkpoints and no branch support, yet starting or clearing a session
  // still succeeds.
  auto bare = control::New(ControllerOptions{});
  EXPECT_EQ(bare->Rewind(0, 2).error().message(), "checkpoints unavailable");
  EXPECT_EQ(bare->Fork(0).error().message(), "checkpoints unavailable");
  EXPECT_EQ(bare->Branch("b").error().message(), "branch unavailable");
  EXPECT_EQ(bare->SummarizeUpTo(base::Context::Background(), 0).error().message(),
            "checkpoints unavailable");
  EXPECT_TRUE(bare->NewSession().has_value());
  EXPECT_TRUE(bare->ClearSession().has_value());
}

// The third model call answers the summary request, after a0 and a1 answered the two turns.
TEST(Summarize, FromATurnFoldsTheLaterMessagesAndVoidsTheBoundaries) {
  ControllerFixture f(
      script({testing::Answer("a0"), testing::Answer("a1"), testing::Answer("the summary")}));
  f.Build();
  const std::string log = f.LogPath("conv");
  f.ctl->SetSessionPath(log);
  ASSERT_TRUE(Turn(f, "t0").has_value());
  ASSERT_TRUE(Turn(f, "t1").has_value());
  // Keeps system, "t0" and "a0", and folds everything from turn index 1 into one user message.
  ASSERT_TRUE(f.ctl->SummarizeFrom(base::Context::Background(), 1).has_value());
  auto lines = Lines(f.ctl->History());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3],
            "user: Summary of the later conversation (compacted from here on):\nthe summary");
  auto saved = agent::LoadSession(log);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)->Snapshot(), f.ctl->History());
  // The summary voids the conversation boundaries, while code checkpoints keep working.
  EXPECT_EQ(f.ctl->Rewind(0, 1).error().message(),
            "conversation rewind unavailable for turn 1 (resumed session)");
  ASSERT_TRUE(f.ctl->Rewind(0, 0).has_value()) << "code rewinds still work";
}

}  // namespace
}  // namespace tarnwick::control
