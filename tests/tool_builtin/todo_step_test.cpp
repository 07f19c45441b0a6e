// todo_write and complete_step against a real ledger and real conversation snapshots.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "evidence/ledger.h"
#include "instruction/verify_check.h"
#include "tool/builtin/shell.h"
#include "tool/builtin/step_check.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using json = nlohmann::json;
using testing::Call;
using testing::Outcome;

json todos(std::vector<std::pair<std::string, std::string>> items) {
  json list = json::array();
  for (auto& [content, status] : items) {
    list.push_back(json{{"content", content}, {"status", status}});
  }
  return {{"todos", list}};
}

// Adds a receipt as the named tool call would leave it. ok marks success, and readOnly marks a
// call that wrote nothing. Contexts built earlier see later records, because the Ledger value is
// shared, not copied apart.
void record(const evidence::Ledger& l, std::string_view tool, const json& args, bool ok = true,
            bool readOnly = false) {
  l.Record(evidence::ReceiptFromToolCall(tool, args.dump(), ok, readOnly));
}

// complete_step arguments with a fixed result of "done".
json step(std::string s, json evidence) {
  return {{"step", std::move(s)}, {"result", "done"}, {"evidence", std::move(evidence)}};
}

json manual() { return json::array({{{"kind", "manual"}, {"summary", "looked"}}}); }

// The closing sentence that every accepted sign-off in these tests ends with.
const std::string kTail = " The host advanced the task list; continue with the next step.";

// An empty status and a blank-but-present content still count, and "d" counts as pending. Status
// and level are checked exactly, so "Completed" fails. Within an item, content is checked first,
// then level (0 or 1), then status. Only the first failing item is reported.
TEST(TodoWriteTest, ValidationAndCounts) {
  auto tw = NewTodoWrite();
  struct Case {
    const char* name;
    json args;
    std::string out;
    std::string err;
  } cases[] = {
      {"empty list",
       {{"todos", json::array()}},
       "Todos updated: 0 total — 0 completed, 0 in progress, 0 pending.",
       ""},
      {"no key", json::object(), "Todos updated: 0 total — 0 completed, 0 in progress, 0 pending.",
       ""},
      {"counts",
       todos({{"a", "completed"},
              {"b", "in_progress"},
              {"c", "pending"},
              {"d", ""},
              {" ", "pending"}}),
       "Todos updated: 5 total — 1 completed, 1 in progress, 3 pending.", ""},
      {"level 2",
       {{"todos", {{{"content", "a"}, {"status", "pending"}, {"level", 2}}}}},
       "",
       "todo 1: invalid level 2 (want 0 phase | 1 sub-step)"},
      {"level -1",
       {{"todos", {{{"content", "a"}, {"status", "pending"}}, {{"content", "b"}, {"level", -1}}}}},
       "",
       "todo 2: invalid level -1 (want 0 phase | 1 sub-step)"},
      {"status done", todos({{"a", "done"}}), "",
       "todo 1: invalid status \"done\" (want pending|in_progress|completed)"},
      {"status Completed", todos({{"a", "pending"}, {"b", "Completed"}}), "",
       "todo 2: invalid status \"Completed\" (want pending|in_progress|completed)"},
      {"content first",
       {{"todos", {{{"content", ""}, {"status", "bad"}, {"level", 9}}}}},
       "",
       "todo 1: content is required"},
      {"level before status",
       {{"todos", {{{"content", "x"}, {"status", "bad"}, {"level", 9}}}}},
       "",
       "todo 1: invalid level 9 (want 0 phase | 1 sub-step)"},
      {"first failing item only", todos({{"a", "x"}, {"", "pending"}}), "",
       "todo 1: invalid status \"x\" (want pending|in_progress|completed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome s = Call(*tw, base::Context(), c.args);
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(s.err, c.err);
  }
  EXPECT_TRUE(Call(*tw, base::Context(), {{"todos", "x"}}).err.starts_with("invalid args: "));
}

// The first list of a turn is accepted even with completed items. Later lists are compared with
// the one recorded. Two unmatched newly completed items are reported as a count, and one is named
// by number and content. A sign-off receipt for "Y" lets the same list through.
TEST(TodoWriteTest, NewCompletionsNeedASignOffInTheTurn) {
  auto tw = NewTodoWrite();
  evidence::Ledger ledger = evidence::NewLedger();
  base::Context ctx = evidence::WithLedger(base::Context(), ledger);
  const std::string suffix =
      "; sign each finished item off with complete_step first, then re-send this todo_write";

  // The first list of a turn may already hold completed items.
  json first = todos({{"Write X", "completed"}, {"Y", "pending"}, {"Z", "pending"}});
  EXPECT_EQ(Call(*tw, ctx, first).err, "");
  // Records the accepted list, so the next calls have a previous list to compare against.
  record(ledger, "todo_write", first, true, true);

  json twoDone = todos({{"Write X", "completed"}, {"Y", "completed"}, {"Z", "completed"}});
  EXPECT_EQ(Call(*tw, ctx, twoDone).err,
            "2 todos are newly completed but have no matching successful complete_step receipts "
            "in this turn" +
                suffix);
  json oneDone = todos({{"Write X", "completed"}, {"Y", "completed"}, {"Z", "pending"}});
  EXPECT_EQ(Call(*tw, ctx, oneDone).err,
            "todo 2 \"Y\" is newly completed but has no matching successful complete_step "
            "receipt in this turn" +
                suffix);

  record(ledger, "complete_step", step("Y", manual()), true, true);
  EXPECT_EQ(Call(*tw, ctx, oneDone).out,
            "Todos updated: 3 total — 2 completed, 0 in progress, 1 pending.");
  // Without a ledger nothing is refused.
  EXPECT_EQ(Call(*tw, base::Context(), twoDone).err, "");
}

// Checks run in order: step, result, evidence present, kind, summary. Whitespace-only strings
// count as missing, and kind is matched exactly, so "Verification" fails. Errors number evidence
// items from 1.
TEST(CompleteStepTest, ValidationInOrder) {
  auto cs = NewCompleteStep();
  struct Case {
    json args;
    std::string err;
  } cases[] = {
      {{{"step", " "}, {"result", "r"}, {"evidence", manual()}},
       "step is required — name the plan step you are completing"},
      {{{"step", "s"}, {"result", "\t"}, {"evidence", manual()}},
       "result is required — state what is now true after finishing this step"},
      {{{"step", "s"}, {"result", "r"}},
       "at least one evidence item is required — don't mark a step complete without showing "
       "why it's done (run a check, cite the diff, or confirm manually)"},
      {step("s",
            {{{"kind", "manual"}, {"summary", "x"}}, {{"kind", "Verification"}, {"summary", "x"}}}),
       "evidence 2: invalid kind \"Verification\" (want verification|diff|files|manual)"},
      {step("s", {{{"kind", "manual"}, {"summary", " "}}}),
       "evidence 1: summary is required — the evidence is the summary, not just its kind"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(*cs, base::Context(), c.args).err, c.err) << c.args;
  // A numeric step fails JSON decoding before any field check runs.
  EXPECT_TRUE(Call(*cs, base::Context(), {{"step", 1}}).err.starts_with("invalid args: "));
}

// With no ledger in the context, the result lists the evidence kinds and has no host-evidence
// part.
TEST(CompleteStepTest, WithoutLedgerEveryWellFormedCallPasses) {
  auto cs = NewCompleteStep();
  json ev = {{{"kind", "verification"}, {"summary", "ran"}, {"command", "make"}},
             {{"kind", "manual"}, {"summary", "looked"}}};
  EXPECT_EQ(Call(*cs, base::Context(), step("Ship it", ev)).out,
            "Step \"Ship it\" signed off with 2 evidence item(s) [verification, manual]." + kTail);
}

/// A conversation in which one call ran per entry: {tool, args, result}.
std::vector<provider::Message> conversation(
    std::vector<std::tuple<std::string, json, std::string>> calls) {
  std::vector<provider::Message> msgs;
  int n = 0;
  for (auto& [name, args, result] : calls) {
    // IDs c1, c2, ... pair each assistant tool call with the tool message that holds its result.
    std::string id = "c" + std::to_string(++n);
    provider::Message a;
    a.Role = provider::kRoleAssistant;
    a.ToolCalls.push_back({id, name, args.dump()});
    msgs.push_back(a);
    provider::Message r;
    r.Role = provider::kRoleTool;
    r.ToolCallID = id;
    r.Content = provider::Content(result);
    msgs.push_back(r);
  }
  return msgs;
}

TEST(CompleteStepTest, EvidenceAgainstLedgerAndConversation) {
  auto cs = NewCompleteStep();
  evidence::Ledger ledger = evidence::NewLedger();
  record(ledger, "read_file", {{"path", "src/a.go"}}, true, true);
  // The ledger holds a successful read of src/a.go, a write of src/b.go, a failed "make lint",
  // cmd1 to cmd6, and finally a 100-character command.
  record(ledger, "write_file", {{"path", "src/b.go"}, {"content", "x"}});
  record(ledger, "bash", {{"command", "make lint"}}, false);
  for (int i = 1; i <= 6; ++i) record(ledger, "bash", {{"command", "cmd" + std::to_string(i)}});
  record(ledger, "bash", {{"command", std::string(100, 'x')}});
  // An earlier turn read src/c.go and ran "make test"; a failed call proves nothing.
  auto msgs = conversation({{"read_file", {{"path", "src/c.go"}}, "1→package c"},
                            {"bash", {{"command", "make test"}}, "ok"},
                            {"bash", {{"command", "make bench"}}, "error: command exited"}});
  base::Context ctx =
      evidence::WithSessionMessages(evidence::WithLedger(base::Context(), ledger), msgs);
  // Commands over 80 characters are shown in hints cut to 80 and followed by an ellipsis. In
  // "never ran" this is the newest entry, listed before cmd6 down to cmd3, so older commands drop
  // out of the hint.
  const std::string longHint = "\"" + std::string(80, 'x') + "…\"";
  struct Case {
    const char* name;
    json evidence;
    std::string want;  // the result's host-evidence part, or the error
  } cases[] = {
      {"manual", manual(), " Host evidence: host-verified 0, manual/unverified 1."},
      {"files by a read",
       {{{"kind", "files"}, {"summary", "s"}, {"paths", {"src/a.go"}}}},
       " Host evidence: host-verified 1, manual/unverified 0."},
      {"diff of a read file",
       {{{"kind", "diff"}, {"summary", "s"}, {"paths", {"src/a.go"}}}},
       "evidence 1: diff paths have no matching successful writer receipt in this turn; files "
       "written this turn: [\"src/b.go\"] — cite one as it actually ran, or run the check now"},
      {"diff of a written file",
       {{{"kind", "diff"}, {"summary", "s"}, {"paths", {"src/b.go"}}}},
       " Host evidence: host-verified 1, manual/unverified 0."},
      {"diff without paths",
       {{{"kind", "diff"}, {"summary", "s"}}},
       "evidence 1: diff evidence requires paths for host verification — cite the files you "
       "changed"},
      {"files without paths",
       {{{"kind", "files"}, {"summary", "s"}, {"paths", json::array()}}},
       "evidence 1: files evidence requires paths for host verification — cite the files you "
       "touched"},
      {"files of an earlier turn",
       {{{"kind", "files"}, {"summary", "s"}, {"paths", {"src/c.go"}}}},
       " Host evidence: host-verified 1, manual/unverified 0."},
      {"files never touched",
       {{{"kind", "files"}, {"summary", "s"}, {"paths", {"src/z.go"}}}},
       "evidence 1: file paths have no matching successful read/write receipt in this turn; "
       "files touched this turn: [\"src/b.go\" \"src/a.go\"] — cite one as it actually ran, or "
       "run the check now"},
      {"files named by a command",
       {{{"kind", "files"}, {"summary", "s"}, {"paths", {"cmd3"}}}},
       " Host evidence: host-verified 1, manual/unverified 0."},
      {"verification without command",
       {{{"kind", "verification"}, {"summary", "s"}}},
       "evidence 1: verification command is required for host verification — cite the command "
       "you ran, or use kind \"manual\""},
      {"verification in the ledger",
       {{{"kind", "verification"}, {"summary", "s"}, {"command", " cmd2 "}}},
       " Host evidence: host-verified 1, manual/unverified 0."},
      {"non-zero exit",
       {{{"kind", "verification"}, {"summary", "s"}, {"command", "make lint"}}},
       "evidence 1: verification command \"make lint\" ran but exited non-zero, so it can't "
       "prove the step; if the non-zero exit is itself the expected proof (e.g. a file is "
       "gone), re-run it so it succeeds (append \"|| true\") and sign off again"},
      {"never ran",
       {{{"kind", "verification"}, {"summary", "s"}, {"command", "make bench"}}},
       "evidence 1: verification command \"make bench\" has no matching successful bash "
       "receipt in this turn; commands run this turn: [" +
           longHint +
           " \"cmd6\" \"cmd5\" \"cmd4\" \"cmd3\"] — cite one as it actually ran, or run the "
           "check now"},
      {"trailing dots",
       {{{"kind", "verification"}, {"summary", "s"}, {"command", "make test..."}}},
       " Host evidence: host-verified 1, manual/unverified 0."},
      {"trailing ellipsis",
       {{{"kind", "verification"}, {"summary", "s"}, {"command", "make test…"}}},
       " Host evidence: host-verified 1, manual/unverified 0."},
      {"tool call of an earlier turn",
       {{{"kind", "verification"}, {"summary", "s"}, {"command", "read_file src/c.go"}}},
       " Host evidence: host-verified 1, manual/unverified 0."},
      {"second item numbered",
       {{{"kind", "manual"}, {"summary", "s"}}, {{"kind", "diff"}, {"summary", "s"}}},
       "evidence 2: diff evidence requires paths for host verification — cite the files you "
       "changed"},
  };
  // A want that starts with a space means success, and the host-evidence sentence must appear
  // followed directly by kTail. Any other want is the exact error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome s = Call(*cs, ctx, step("s", c.evidence));
    if (c.want.starts_with(" ")) {
      EXPECT_EQ(s.err, "");
      EXPECT_NE(s.out.find(c.want + kTail), std::string::npos) << s.out;
    } else {
      EXPECT_EQ(s.err, c.want);
    }
  }
}

// The ledger is empty, but the earlier read of src/a.go still verifies both a command naming it
// and files evidence. Diff evidence needs a writer receipt. The error has no hint part, because
// receiptHint returns "" for an empty list.
TEST(CompleteStepTest, AnEarlierTurnsCallsProveWhatThisTurnsLedgerLacks) {
  auto cs = NewCompleteStep();
  auto msgs = conversation({{"read_file", {{"path", "src/a.go"}}, "1→package a"}});
  base::Context ctx = evidence::WithSessionMessages(
      evidence::WithLedger(base::Context(), evidence::NewLedger()), msgs);
  json command = {{{"kind", "verification"}, {"summary", "s"}, {"command", "read_file src/a.go"}}};
  json files = {{{"kind", "files"}, {"summary", "s"}, {"paths", {"src/a.go"}}}};
  json diff = {{{"kind", "diff"}, {"summary", "s"}, {"paths", {"src/a.go"}}}};
  EXPECT_EQ(Call(*cs, ctx, step("s", command)).err, "");
  EXPECT_EQ(Call(*cs, ctx, step("s", files)).err, "");
  EXPECT_EQ(Call(*cs, ctx, step("s", diff)).err,
            "evidence 1: diff paths have no matching successful writer receipt in this turn");
}

TEST(CompleteStepTest, StepMustMatchTheTurnsTodoList) {
  auto cs = NewCompleteStep();
  evidence::Ledger ledger = evidence::NewLedger();
  base::Context ctx = evidence::WithLedger(base::Context(), ledger);
  // Without a list any step passes and the result has no to-do part.
  EXPECT_EQ(Call(*cs, ctx, step("anything", manual())).out,
            "Step \"anything\" signed off with 1 evidence item(s) [manual]. Host evidence: "
            "host-verified 0, manual/unverified 1." +
                kTail);

  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 1; i <= 13; ++i) items.push_back({"Task " + std::to_string(i), "pending"});
  items[0].first = std::string(61, 'L');
  items[2].second = "blocked";  // recorded as the ledger saw it
  record(ledger, "todo_write", todos(items), true, true);

  // "2." and "task 5" resolve to items 2 and 5, and the result reports the matched number.
  EXPECT_NE(Call(*cs, ctx, step("2.", manual())).out.find(" Todo step: todo-matched 2."),
            std::string::npos);
  EXPECT_NE(Call(*cs, ctx, step("task 5", manual())).out.find(" Todo step: todo-matched 5."),
            std::string::npos);
  // A match is still refused when the item's status is outside the three accepted ones.
  EXPECT_EQ(Call(*cs, ctx, step("3", manual())).err,
            "step \"3\" matches todo 3 (\"Task 3\") but its status is \"blocked\"; complete_step "
            "requires pending, in_progress, or completed");
  // The expected inventory lists items 1 to 12, cuts content over 60 characters to 60 plus an
  // ellipsis, and counts the 13th as "… 1 more".
  std::string inventory = "1) \"" + std::string(60, 'L') + "…\"";
  for (int i = 2; i <= 12; ++i)
    inventory += ", " + std::to_string(i) + ") \"Task " + std::to_string(i) + "\"";
  inventory += ", … 1 more";
  EXPECT_EQ(Call(*cs, ctx, step("Deploy", manual())).err,
            "step \"Deploy\" has no matching todo_write item in this turn; cite a todo verbatim "
            "or by number: " +
                inventory);
  // An empty ledger yields the placeholder instead of an empty inventory.
  EXPECT_EQ(todoInventory(evidence::NewLedger()), "(no todos recorded this turn)");
}

TEST(CompleteStepTest, ProjectChecksAfterTheLatestWrite) {
  auto cs = NewCompleteStep();
  evidence::Ledger ledger = evidence::NewLedger();
  std::vector<instruction::VerifyCheck> checks = {{"go test ./...", "AGENTS.md", 12},
                                                  {"  ", "", 0}};
  base::Context ctx =
      instruction::WithChecks(evidence::WithLedger(base::Context(), ledger), checks);
  json diff = {{{"kind", "diff"}, {"summary", "s"}, {"paths", {"src/a.go"}}}};
  // The check runs before the edit of src/a.go, so it does not count. Diff evidence on that path
  // needs the check after the latest write to it.
  record(ledger, "bash", {{"command", "go test ./..."}});
  record(ledger, "edit_file", {{"path", "src/a.go"}, {"old_string", "a"}, {"new_string", "b"}});
  EXPECT_EQ(Call(*cs, ctx, step("s", diff)).err,
            "project check \"go test ./...\" from AGENTS.md:12 has no matching successful bash "
            "receipt after the latest matching write in this turn");
  // Verification or manual evidence names no write: no check is demanded.
  EXPECT_EQ(Call(*cs, ctx, step("s", manual())).err, "");
  // A later command that runs the check after a cd and with extra flags counts, and the same diff
  // evidence now passes.
  record(ledger, "bash", {{"command", "cd src && go test ./... -run X"}});
  EXPECT_EQ(Call(*cs, ctx, step("s", diff)).out,
            "Step \"s\" signed off with 1 evidence item(s) [diff]. Host evidence: host-verified "
            "1, manual/unverified 0. Project checks: project checks 2." +
                kTail);
}

TEST(StepCheckTest, SmallFunctions) {
  struct Source {
    instruction::VerifyCheck check;
    const char* want;
  } sources[] = {{{"x", " AGENTS.md ", 12}, "AGENTS.md:12"},
                 {{"x", "tarnwick.md", 0}, "tarnwick.md"},
                 {{"x", "", 0}, "project memory"},
                 {{"x", " ", 3}, "project memory:3"}};
  for (const Source& s : sources) EXPECT_EQ(checkSource(s.check), s.want);

  EXPECT_EQ(receiptHint("commands run this turn", {}), "");
  // Hint entries are quoted, space-separated, cut at 80 characters with an ellipsis, and have
  // inner quotes escaped.
  EXPECT_EQ(receiptHint("l", {std::string(81, 'a'), std::string(80, 'b'), "q\"x"}),
            "; l: [\"" + std::string(80, 'a') + "…\" \"" + std::string(80, 'b') +
                "\" \"q\\\"x\"] — cite one as it actually ran, or run the check now");

  struct Word {
    const char* command;
    const char* want;
  } words[] = {{"  go test ./...", "go"}, {"make\tall", "make"}, {"ls\nx", "ls"}, {"", ""}};
  for (const Word& w : words) EXPECT_EQ(firstWord(w.command), w.want) << w.command;

  struct Extract {
    const char* name;
    const char* args;
    const char* want;
  } extracts[] = {
      {"bash", R"({"command":"  make  "})", "make"},
      {"bash", "not json", ""},
      {"read_file", R"({"path":"src/a.go"})", "read_file src/a.go"},
      {"read_file", R"({"path":""})", "read_file"},
      {"grep", R"({"pattern":"x"})", "grep"},
      {"grep", "[", "grep"},
  };
  for (const Extract& e : extracts) EXPECT_EQ(extractCommandFromCall(e.name, e.args), e.want);
}

TEST(StepCheckTest, SessionCommandsByFirstWordAndFailures) {
  // A command proves itself when its first word names a tool whose call in the conversation
  // succeeded. "bash" is never matched that way, and the make call does not count because its
  // result starts with "blocked:".
  auto msgs = conversation({{"grep", {{"pattern", "TODO"}}, "a.go:1: TODO"},
                            {"bash", {{"command", "make"}}, "blocked: denied"}});
  struct Case {
    const char* command;
    bool want;
  } cases[] = {
      {"grep -rn TODO .", true},  // first word names a successful tool
      {"bash -c make", false},    // "bash" never stands for the tool
      {"make", false},            // its call was blocked
      {"...", false},
      {"grep", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verifyCommandFromSession(&msgs, c.command), c.want) << c.command;
  // Null messages mean there is no conversation to check, so nothing matches.
  EXPECT_FALSE(verifyCommandFromSession(nullptr, "grep"));
}

}  // namespace
}  // namespace tarnwick::tool::builtin
