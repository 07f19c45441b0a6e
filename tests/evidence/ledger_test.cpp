#include "evidence/ledger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>

#include "evidence/path.h"

namespace tarnwick::evidence {
namespace {

// A path as the ledger stores it on this platform.
std::string native(std::string p) {
  // On the Windows path style the expected paths are respelled with backslashes, matching how the
  // ledger stores them; on other styles the text is unchanged.
  if (kNativePathStyle == PathStyle::kWindows) std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

class LedgerTest : public ::testing::Test {
 protected:
  // A successful, not read-only call by default; the receipt's index is the number of calls
  // recorded before it.
  void call(std::string_view tool, std::string_view args, bool ok = true, bool readOnly = false) {
    ledger_.Record(ReceiptFromToolCall(tool, args, ok, readOnly));
  }
  Ledger ledger_ = NewLedger();
};

TEST(ReceiptFromToolCall, ReadsFactsOffArguments) {
  // The command is trimmed of surrounding blanks and the newline, while Args keeps the raw
  // argument text; bash is neither a read nor a write.
  Receipt bash = ReceiptFromToolCall("bash", R"({"command":"  go test ./... \n"})", true, false);
  EXPECT_EQ(bash.Command, "go test ./...");
  EXPECT_EQ(bash.Args, R"({"command":"  go test ./... \n"})");
  EXPECT_FALSE(bash.Read || bash.Write);

  EXPECT_EQ(ReceiptFromToolCall("complete_step", R"({"step":" 2 "})", true, false).Step, "2");
  // A command that is not a string yields an empty Command rather than an error.
  EXPECT_EQ(ReceiptFromToolCall("bash", R"({"command":5})", true, false).Command, "");

  Receipt todo = ReceiptFromToolCall(
      "todo_write", R"({"todos":[{"content":" a ","status":" pending ","level":1}]})", true, true);
  EXPECT_EQ(todo.Todos, (std::vector<TodoItem>{TodoItem{"a", "pending", "", 1}}));
  EXPECT_TRUE(ReceiptFromToolCall("todo_write", R"({"todos":"x"})", true, true).Todos.empty());

  // Paths are gathered from path, file_path, notebook_path, paths and file_paths in that order,
  // trimmed, with the blank notebook_path dropped; the write flag follows the tool name even
  // though this call failed.
  Receipt edit = ReceiptFromToolCall(
      "edit_file",
      R"({"path":" a.go ","file_path":"b.go","notebook_path":"","paths":["c","d"],"file_paths":["e"]})",
      false, false);
  EXPECT_EQ(edit.Paths, (std::vector<std::string>{"a.go", "b.go", "c", "d", "e"}));
  EXPECT_TRUE(edit.Write);
  EXPECT_FALSE(edit.Read);
  EXPECT_FALSE(edit.Success);

  // One non-string element spoils the whole paths array, and arguments that are not an object give
  // no paths.
  EXPECT_TRUE(ReceiptFromToolCall("ls", R"({"paths":["a",3]})", true, false).Paths.empty());
  EXPECT_TRUE(ReceiptFromToolCall("ls", R"(["a"])", true, false).Paths.empty());
}

TEST(ReceiptFromToolCall, FlagsFollowToolNameAndReadOnly) {
  struct Case {
    const char* tool;
    const char* args;
    bool readOnly, wantRead, wantWrite;
  };
  // Write-named tools write whatever their arguments; read_file and grep read even with unusable
  // arguments; the other tool here reads only when read-only and given a path, and is never a
  // write.
  const Case cases[] = {
      {"write_file", "not json", false, false, true},
      {"notebook_edit", "{}", true, false, true},
      {"read_file", R"({"file_path":5})", false, true, false},
      {"grep", "{}", false, true, false},
      {"mcp__fs__read", R"({"path":"x.go"})", true, true, false},
      {"mcp__fs__read", "{}", true, false, false},
      {"mcp__fs__write", R"({"path":"x.go"})", false, false, false},
  };
  for (const Case& c : cases) {
    Receipt r = ReceiptFromToolCall(c.tool, c.args, true, c.readOnly);
    EXPECT_EQ(r.Read, c.wantRead) << c.tool << " " << c.args;
    EXPECT_EQ(r.Write, c.wantWrite) << c.tool << " " << c.args;
  }
}

// One turn: a plan, reads and writes, a failing and a passing verification, a sign-off,
// a late write and another command.
class TurnLedgerTest : public LedgerTest {
 protected:
  void SetUp() override {
    call(
        "todo_write",
        R"({"todos":[{"content":"Implement parser","status":"in_progress","activeForm":"Implementing parser"},)"
        R"({"content":"Run unit tests","status":"pending"}]})",
        true, true);                                                    // 0
    // Stored lowercased, so this read and the edit at 2 name the same path.
    call("read_file", R"({"file_path":"src/Parser.go"})", true, true);  // 1
    call("edit_file", R"({"path":"src/parser.go"})");                   // 2
    call("bash", R"({"command":"go test ./..."})", false);              // 3
    call("bash", R"({"command":"cd app && go test -v ./..."})");        // 4
    call("edit_file", R"({"path":"src/lexer.go"})", false);             // 5
    call("complete_step", R"({"step":"1"})");                           // 6
    call("write_file", R"({"file_path":"docs/README.md"})");            // 7
    call("bash", R"({"command":"go vet ./..."})");                      // 8
  }
};

TEST_F(TurnLedgerTest, CommandQueries) {
  // The query is trimmed, and the successful receipt 4, cd app && go test -v ./..., counts as a
  // success of go test ./..., so matching is looser than string equality; receipt 3 is its
  // failure.
  EXPECT_TRUE(ledger_.HasSuccessfulCommand(" go test ./... "));
  EXPECT_TRUE(ledger_.HasFailedCommand("go test ./..."));
  EXPECT_FALSE(ledger_.HasFailedCommand("go vet ./..."));
  EXPECT_FALSE(ledger_.HasSuccessfulCommand("  "));
  EXPECT_FALSE(ledger_.HasSuccessfulCommand("npm test"));

  // Only receipts with an index above the bound count: after 2 receipt 4 qualifies, after 7 only
  // go vet at 8 does, and no index exceeds INT64_MAX.
  EXPECT_TRUE(ledger_.HasSuccessfulCommandAfter("go test ./...", 2));
  EXPECT_FALSE(ledger_.HasSuccessfulCommandAfter("go test ./...", 7));
  EXPECT_TRUE(ledger_.HasSuccessfulCommandAfter("go vet ./...", 7));
  EXPECT_TRUE(ledger_.HasSuccessfulCommandAfter("go test ./...", -5));
  EXPECT_FALSE(ledger_.HasSuccessfulCommandAfter("go vet ./...", INT64_MAX));

  // Newest first, at most n entries, successful bash commands only; receipt 4 is listed in its
  // full recorded form.
  EXPECT_EQ(ledger_.SuccessfulCommands(10),
            (std::vector<std::string>{"go vet ./...", "cd app && go test -v ./..."}));
  EXPECT_EQ(ledger_.SuccessfulCommands(1), (std::vector<std::string>{"go vet ./..."}));
  EXPECT_TRUE(ledger_.SuccessfulCommands(0).empty());
  call("bash", R"({"command":"go vet ./..."})");
  // A repeated command appears once per receipt, not once per text.
  EXPECT_EQ(ledger_.SuccessfulCommands(2),
            (std::vector<std::string>{"go vet ./...", "go vet ./..."}));
}

TEST_F(TurnLedgerTest, WriteQueries) {
  // Receipt 7 is the last successful write; the later edit at 5 failed and 8 is a command.
  EXPECT_EQ(ledger_.LatestSuccessfulWriterIndex(), std::make_pair(int64_t{7}, true));
  EXPECT_EQ(ledger_.LatestSuccessfulWriteIndex({"SRC/parser.go"}),
            std::make_pair(int64_t{2}, true));
  // The only write of src/lexer.go failed, giving (-1, false), while a list of only blank paths
  // gives (0, false).
  EXPECT_EQ(ledger_.LatestSuccessfulWriteIndex({"src/lexer.go"}),
            std::make_pair(int64_t{-1}, false));
  EXPECT_EQ(ledger_.LatestSuccessfulWriteIndex({" ", ""}), std::make_pair(int64_t{0}, false));

  // Every listed path must have a successful write; the backslash spelling is normalized to the
  // same path.
  EXPECT_TRUE(ledger_.HasSuccessfulWrite({"src/parser.go", "docs\\README.md"}));
  EXPECT_FALSE(ledger_.HasSuccessfulWrite({"src/parser.go", "src/lexer.go"}));
  EXPECT_FALSE(ledger_.HasSuccessfulWrite({" "}));
  // A leading ./ is dropped, and a read counts as well as a write.
  EXPECT_TRUE(ledger_.HasSuccessfulReadOrWrite({"./src/parser.go"}));

  // Distinct normalized paths, newest first; the failed lexer edit is absent and the read at 1
  // merges with the edit at 2.
  EXPECT_EQ(ledger_.TouchedPaths(10, true),
            (std::vector<std::string>{native("docs/readme.md"), native("src/parser.go")}));
  EXPECT_EQ(ledger_.TouchedPaths(10, false),
            (std::vector<std::string>{native("docs/readme.md"), native("src/parser.go")}));
  EXPECT_TRUE(ledger_.TouchedPaths(0, false).empty());
  EXPECT_TRUE(ledger_.HasAnySuccessfulReceipt());
  EXPECT_TRUE(ledger_.HasSuccessfulTodoWrite());
}

TEST_F(TurnLedgerTest, TodoQueries) {
  // The incomplete items of the latest accepted list, each with its 1-based position and its
  // activeForm.
  auto [incomplete, found] = ledger_.IncompleteLatestTodos();
  EXPECT_TRUE(found);
  EXPECT_EQ(incomplete, (std::vector<TodoStepMatch>{
                            {true, 1, "Implement parser", "in_progress", "Implementing parser"},
                            {true, 2, "Run unit tests", "pending", ""}}));

  std::vector<Receipt> receipts = ledger_.Receipts();
  ASSERT_EQ(receipts.size(), 9u);
  // The sign-off at 6 was matched against the list when it was recorded and carries the matched
  // item.
  EXPECT_EQ(receipts[6].TodoStep,
            (TodoStepMatch{true, 1, "Implement parser", "in_progress", "Implementing parser"}));
  EXPECT_EQ(receipts[1].Paths, (std::vector<std::string>{native("src/parser.go")}));

  // Step text matches regardless of case and spacing; an unmatched step still reports true because
  // a list exists, while a blank step reports false.
  EXPECT_EQ(ledger_.MatchLatestTodoStep(" run UNIT tests "),
            std::make_pair(TodoStepMatch{true, 2, "Run unit tests", "pending", ""}, true));
  EXPECT_EQ(ledger_.MatchLatestTodoStep("deploy"), std::make_pair(TodoStepMatch{}, true));
  EXPECT_EQ(ledger_.MatchLatestTodoStep("  "), std::make_pair(TodoStepMatch{}, false));

  // An agent-advanced list becomes the latest accepted one.
  call("todo_write",
       TodoWriteArguments(
           {{"Implement parser", "completed", "", 0}, {"Run unit tests", "completed", "", 0}}),
       true, true);
  EXPECT_EQ(ledger_.IncompleteLatestTodos(), std::make_pair(std::vector<TodoStepMatch>{}, true));
  EXPECT_EQ(ledger_.LatestTodos().first.size(), 2u);
}

TEST_F(LedgerTest, StepSignOffCarriesMatchedItem) {
  call("complete_step", R"({"step":"1"})");  // no list yet: nothing to match
  call("todo_write", R"({"todos":[{"content":"a"},{"content":"b","status":"pending"}]})");
  call("complete_step", R"({"step":"2"})");
  call("complete_step", R"({"step":"3"})");         // matches nothing
  call("complete_step", R"({"step":"1"})", false);  // failed: not matched
  std::vector<Receipt> r = ledger_.Receipts();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_FALSE(r[0].TodoStep.has_value());
  EXPECT_EQ(r[2].TodoStep, (TodoStepMatch{true, 2, "b", "pending", ""}));
  EXPECT_FALSE(r[3].TodoStep.has_value());
  EXPECT_FALSE(r[4].TodoStep.has_value());
}

TEST_F(LedgerTest, ResetAndMissingLedger) {
  call("todo_write", R"({"todos":[{"content":"a"}]})");
  call("write_file", R"({"path":"a"})");
  // After Reset the live ledger reports (-1, false) for the writer index.
  ledger_.Reset();
  EXPECT_EQ(ledger_.Size(), 0u);
  EXPECT_EQ(ledger_.LatestSuccessfulWriterIndex(), std::make_pair(int64_t{-1}, false));
  EXPECT_EQ(ledger_.IncompleteLatestTodos(), std::make_pair(std::vector<TodoStepMatch>{}, false));
  EXPECT_FALSE(ledger_.HasAnySuccessfulReceipt());

  // A default-constructed ledger tests false and answers every query with an empty or false
  // result; its writer index is (0, false), unlike the reset ledger's (-1, false).
  Ledger missing;
  EXPECT_FALSE(missing);
  missing.Record(ReceiptFromToolCall("write_file", R"({"path":"a"})", true, false));
  missing.Reset();
  EXPECT_EQ(missing.Size(), 0u);
  EXPECT_EQ(missing.LatestSuccessfulWriterIndex(), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(missing.LatestSuccessfulWriteIndex({"a"}), std::make_pair(int64_t{0}, false));
  EXPECT_FALSE(missing.HasSuccessfulWrite({"a"}));
  EXPECT_FALSE(missing.HasSuccessfulCommand("make"));
  EXPECT_TRUE(missing.TouchedPaths(5, false).empty());
  EXPECT_EQ(missing.MatchLatestTodoStep("1"), std::make_pair(TodoStepMatch{}, false));
  EXPECT_EQ(missing.UnverifiedCompletedTodos({{"a", "completed", "", 0}}),
            std::make_pair(std::vector<TodoStepMatch>{}, false));
}

TEST_F(LedgerTest, SpellingsOfOnePathAreOnePath) {
  // Case, a leading ./, backslashes, surrounding blanks and doubled slashes all collapse into one
  // touched path.
  call("read_file", R"({"file_path":"SRC/App.go"})");
  call("edit_file", R"({"path":"  ./src\\App.go "})");
  call("ls", R"({"path":"src//app.go"})");
  EXPECT_EQ(ledger_.TouchedPaths(10, false), (std::vector<std::string>{native("src/app.go")}));

  // One receipt's paths keep their argument order, so the newest single entry is b.go.
  call("multi_edit", R"({"file_paths":["b.go","c.go"]})");
  EXPECT_EQ(ledger_.TouchedPaths(1, false), (std::vector<std::string>{"b.go"}));
  EXPECT_EQ(ledger_.TouchedPaths(2, true), (std::vector<std::string>{"b.go", "c.go"}));
}

TEST_F(LedgerTest, BashMentioningPaths) {
  // The command text is compared with case and separator spelling ignored, and only successful
  // commands count.
  call("bash", R"({"command":"cat SRC\\A.GO"})");
  call("bash", R"({"command":"cat src/c.go"})", false);
  EXPECT_TRUE(ledger_.HasSuccessfulBashMentioningPaths({"src/a.go"}));
  EXPECT_TRUE(ledger_.HasSuccessfulBashMentioningPaths({"./src\\a.go", " "}));
  // Every non-blank path must be mentioned, but the mentions may come from different successful
  // commands, as the later wc call shows.
  EXPECT_FALSE(ledger_.HasSuccessfulBashMentioningPaths({"src/a.go", "src/b.go"}));
  EXPECT_FALSE(ledger_.HasSuccessfulBashMentioningPaths({"src/c.go"}));
  EXPECT_FALSE(ledger_.HasSuccessfulBashMentioningPaths({" "}));
  call("bash", R"({"command":"wc -l src/B.go"})");
  EXPECT_TRUE(ledger_.HasSuccessfulBashMentioningPaths({"src/a.go", "src/b.go"}));
}

TEST_F(LedgerTest, ReadOnlyOutsideToolProvesReadsOnlyInLedger) {
  const char* args = R"({"path":"docs/x.md"})";
  // A read-only call of a tool outside the known names counts as a read in the ledger, yet the
  // session check does not take it as proof.
  call("mcp__fs__read_text", args, true, true);
  EXPECT_TRUE(ledger_.HasSuccessfulReadOrWrite({"docs/x.md"}));
  EXPECT_FALSE(ledger_.HasSuccessfulWrite({"docs/x.md"}));
  std::vector<provider::Message> session{
      {.Role = "assistant", .ToolCalls = {{"c1", "mcp__fs__read_text", args}}},
      {.Role = "tool", .Content = "text", .ToolCallID = "c1"}};
  EXPECT_FALSE(PathsProvenInSession(session, {"docs/x.md"}, false));
}

struct UnverifiedCase {
  const char* name;
  // Each pair is recorded as a successful, read-only call before the proposal is checked.
  std::vector<std::pair<const char*, const char*>> before;  // (tool, args), all successful
  std::vector<TodoItem> proposal;
  // The 1-based positions in the proposal expected to be reported.
  std::vector<int64_t> wantReported;
};

TEST(UnverifiedCompletedTodos, Table) {
  const char* accepted =
      R"({"todos":[{"content":"Write parser","status":"completed"},)"
      R"({"content":"Run tests","status":"in_progress","activeForm":"Running tests"}]})";
  const TodoItem parserDone{"Write parser", "completed", "", 0};
  const TodoItem testsDone{"Run tests", "completed", "Running tests", 0};
  // Only items newly completed in the proposal and lacking a matching sign-off are reported; the
  // status must be exactly completed, an item already completed in the accepted list is not
  // reported, and a sign-off recorded before the list still counts.
  const UnverifiedCase cases[] = {
      {"repeat of a completed list",
       {{"todo_write", accepted}},
       {parserDone, {"Run tests", "in_progress", "", 0}},
       {}},
      {"newly completed without sign-off",
       {{"todo_write", accepted}},
       {parserDone, testsDone},
       {2}},
      {"signed off by content",
       {{"todo_write", accepted}, {"complete_step", R"({"step":"run tests"})"}},
       {parserDone, testsDone},
       {}},
      {"signed off by active form, content reworded",
       {{"todo_write", accepted}, {"complete_step", R"({"step":"Running tests"})"}},
       {parserDone, {"Run all the tests", "completed", "Running tests", 0}},
       {}},
      {"signed off by position before the list",
       {{"complete_step", R"({"step":"2"})"}, {"todo_write", accepted}},
       {parserDone, testsDone},
       {}},
      {"capitalised status is not checked",
       {{"todo_write", accepted}},
       {parserDone, {"Run tests", "Completed", "", 0}},
       {}},
      {"blank proposal completes nothing", {{"todo_write", accepted}}, {}, {}},
  };
  for (const UnverifiedCase& c : cases) {
    Ledger ledger = NewLedger();
    for (auto [tool, args] : c.before) ledger.Record(ReceiptFromToolCall(tool, args, true, true));
    auto [reported, checked] = ledger.UnverifiedCompletedTodos(c.proposal);
    EXPECT_TRUE(checked) << c.name;
    std::vector<int64_t> indexes;
    for (const TodoStepMatch& m : reported) indexes.push_back(m.Index);
    EXPECT_EQ(indexes, c.wantReported) << c.name;
  }
}

// A sign-off alone is not an accepted list, so nothing is checked.
TEST_F(LedgerTest, UnverifiedNeedsAnAcceptedListOfThisTurn) {
  call("complete_step", R"({"step":"anything at all"})");
  EXPECT_EQ(ledger_.UnverifiedCompletedTodos({{"a", "completed", "", 0}}),
            std::make_pair(std::vector<TodoStepMatch>{}, false));
}

TEST_F(LedgerTest, UnverifiedReportsTrimmedItemAsCompleted) {
  call("todo_write", R"({"todos":[{"content":"a"},{"content":"b"}]})");
  call("complete_step", R"({"step":"2"})", false);  // a failed sign-off proves nothing
  auto [reported, checked] =
      ledger_.UnverifiedCompletedTodos({{"a", "", "", 0}, {" b ", " completed ", " Doing b ", 1}});
  EXPECT_TRUE(checked);
  EXPECT_EQ(reported, (std::vector<TodoStepMatch>{{true, 2, "b", "completed", "Doing b"}}));
}

// A sign-off recorded against one item must not sign off another item that now sits at
// the same position; a related rewording still falls back to the position.
TEST_F(LedgerTest, UnverifiedSignOffFollowsTheItemNotThePosition) {
  call("todo_write",
       R"({"todos":[{"content":"Add unit tests"},{"content":"Write documentation"}]})");
  call("complete_step", R"({"step":"1"})");
  // The sign-off for step 1 was matched to Add unit tests; Write documentation, now at position 1,
  // is still reported.
  auto moved = ledger_
                   .UnverifiedCompletedTodos({{"Write documentation", "completed", "", 0},
                                              {"Add unit tests", "pending", "", 0}})
                   .first;
  EXPECT_EQ(moved, (std::vector<TodoStepMatch>{{true, 1, "Write documentation", "completed", ""}}));

  // Add unit tests for parser contains the signed-off text, so the sign-off at position 1 covers
  // it and nothing is reported.
  auto reworded = ledger_
                      .UnverifiedCompletedTodos({{"Add unit tests for parser", "completed", "", 0},
                                                 {"Write documentation", "pending", "", 0}})
                      .first;
  EXPECT_TRUE(reworded.empty());
}

TEST(PathsProvenInSession, FailedAndRefusedCallsProveNothing) {
  using provider::Message;
  auto assistant = [](std::vector<provider::ToolCall> calls) {
    return Message{.Role = "assistant", .ToolCalls = std::move(calls)};
  };
  auto result = [](const char* id, provider::Content content) {
    return Message{.Role = "tool", .Content = std::move(content), .ToolCallID = id};
  };
  // c2's result starts with blocked:, c4's parts join to text starting with error:, c6's leading
  // blank keeps it from counting as failed, and c3 has no result at all.
  std::vector<Message> session{
      assistant({{"c1", "write_file", R"({"path":"a.go"})"},
                 {"c2", "edit_file", R"({"path":"b.go"})"},
                 {"c3", "edit_file", R"({"path":"c.go"})"}}),
      result("c1", "wrote a.go"),
      result("c2", "blocked: plan mode"),
      assistant({{"c4", "read_file", R"({"path":"d.go"})"},
                 {"c5", "read_file", R"({"path":"e.go"})"},
                 {"c6", "write_file", R"({"path":"g.go"})"}}),
      result("c4",
             std::vector<provider::ContentPart>{{"text", "error: ", {}}, {"text", "missing", {}}}),
      result("c5", "package e"),
      result("c6", " error: leading blank is not a failure"),
  };
  EXPECT_EQ(failedSessionCallIDs(session), (std::unordered_set<std::string>{"c2", "c4"}));
  struct Case {
    std::vector<std::string> paths;
    bool writesOnly, want;
  };
  // With writesOnly the read of e.go does not count; the failed read of d.go never counts; the
  // unanswered c3 still proves c.go; blank or empty path lists give false.
  const Case cases[] = {
      {{"A.GO"}, true, true},   {{"b.go"}, true, false},
      {{"c.go"}, true, true},   {{"a.go", "./c.go", " "}, true, true},
      {{"e.go"}, true, false},  {{"e.go"}, false, true},
      {{"d.go"}, false, false}, {{"g.go"}, true, true},
      {{" "}, false, false},    {{}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathsProvenInSession(session, c.paths, c.writesOnly), c.want)
        << fmt::format("{} writesOnly={}", fmt::join(c.paths, ","), c.writesOnly);
  }
}

TEST(LedgerContext, CarriesLedgerAndSnapshot) {
  base::Context bg;
  // A plain context carries no ledger and no message snapshot.
  EXPECT_FALSE(FromContext(bg));
  EXPECT_EQ(SessionMessagesFromContext(bg), nullptr);

  Ledger ledger = NewLedger();
  base::Context ctx =
      WithSessionMessages(WithLedger(bg, ledger), {{.Role = "user", .Content = "hi"}});
  FromContext(ctx).Record(ReceiptFromToolCall("write_file", R"({"path":"x"})", true, false));
  // The ledger taken from the context records into the same receipts the caller holds.
  EXPECT_TRUE(ledger.HasSuccessfulWrite({"x"}));  // the same receipts, not a copy
  const auto* messages = SessionMessagesFromContext(ctx);
  ASSERT_NE(messages, nullptr);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ(provider::ContentString((*messages)[0].Content), "hi");
}

// The read-only calls of one answer record and query from several threads at once.
TEST(LedgerConcurrency, ParallelRecordsAreAllKept) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  Ledger ledger = NewLedger();
  ledger.Record(ReceiptFromToolCall("todo_write", R"({"todos":[{"content":"a"}]})", true, true));
  // The latch holds every thread until all have arrived, so the records and queries overlap.
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          std::string cmd = fmt::format("job {} {}", t, i);
          ledger.Record(
              ReceiptFromToolCall("bash", fmt::format(R"({{"command":"{}"}})", cmd), true, true));
          ledger.Record(ReceiptFromToolCall(
              "read_file", fmt::format(R"({{"path":"f{}_{}"}})", t, i), true, true));
          EXPECT_TRUE(ledger.HasSuccessfulCommand(cmd));
          ledger.TouchedPaths(3, false);
          ledger.UnverifiedCompletedTodos({{"a", "completed", "", 0}});
          ledger.LatestSuccessfulWriterIndex();
        }
      });
    }
  }
  EXPECT_EQ(ledger.Size(), 1u + 2u * kThreads * kPerThread);
  std::vector<std::string> commands = ledger.SuccessfulCommands(INT64_MAX);
  std::set<std::string> distinct(commands.begin(), commands.end());
  EXPECT_EQ(commands.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(distinct.size(), commands.size());
  // Each thread reads its own path names, so all 480 touched paths are distinct.
  EXPECT_EQ(ledger.TouchedPaths(INT64_MAX, false).size(), size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace tarnwick::evidence
