// The final readiness audit over real turns: files really written, project checks really
// run through /bin/sh, and the verdict read off the turn's evidence.
#include <gtest/gtest.h>

#include "agent/readiness.h"
#include "real_tools.h"

namespace tarnwick::agent {
namespace {

using namespace testing_fakes;
using testsupport::ScriptedCall;
using testsupport::TextAnswer;
using testsupport::ToolAnswer;

constexpr std::string_view kCheckScript = "test -f ok || { echo 'not ok'; exit 1; }\n";
const std::string kMissingCheck = R"(run "sh check.sh" from AGENTS.md:12 after the latest write)";

std::string RetryText(const std::string& failure) {
  return "Host final-answer readiness check failed. Before giving a final answer, address the "
         "missing host-observable receipts: " +
         failure + ". Run the required tool calls, then answer when readiness is satisfied.";
}

AgentOptions WithChecks(std::vector<instruction::VerifyCheck> checks) {
  AgentOptions o;
  o.ProjectChecks = std::move(checks);
  return o;
}

std::vector<std::string> UserTexts(const Harness& h) {
  std::vector<std::string> out;
  for (const auto& m : h.Messages()) {
    if (m.Role == provider::kRoleUser) out.push_back(provider::ContentString(m.Content));
  }
  return out;
}

struct AuditWant {
  std::string result;
  bool recovered;
  int64_t missing;
  int64_t todos;
};

void ExpectAudits(const RecordingSink& sink, const std::vector<AuditWant>& want) {
  auto got = sink.Audits();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Result, want[i].result);
    EXPECT_EQ(got[i].Recovered, want[i].recovered);
    EXPECT_EQ(got[i].MissingProjectChecks, want[i].missing);
    EXPECT_EQ(got[i].CommandMismatchMissing, want[i].missing);
    EXPECT_EQ(got[i].IncompleteTodos, want[i].todos);
  }
}

TEST(ReadinessTurnTest, UnrunProjectCheckBlocksTwiceThenEndsTheTurn) {
  Workspace ws;
  ws.dir.write("check.sh", kCheckScript);
  Harness h({ToolAnswer({Write("c1", "src/a.txt")}), TextAnswer("done"),
             // A tool call between the failures does not reset their count.
             ToolAnswer({Read("c2", "src/a.txt")}), TextAnswer("done"), TextAnswer("done"),
             TextAnswer("never asked")},
            WithChecks({{"  sh check.sh  ", "AGENTS.md", 12}}));
  ws.AddTools(h);

  auto st = h.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "final-answer readiness failed 3 times: " + kMissingCheck);
  EXPECT_EQ(ws.dir.read(ws.dir.path("src/a.txt")), "x\n");
  EXPECT_EQ(h.prov->CallCount(), 5u);
  ExpectAudits(*h.sink, {{"blocked", false, 1, 0}, {"blocked", false, 1, 0},
                         {"errored", false, 1, 0}});
  auto notices = h.sink->Notices();
  EXPECT_EQ(std::count(notices.begin(), notices.end(),
                       "final-answer readiness blocked: " + kMissingCheck),
            2);
  EXPECT_EQ(UserTexts(h), (std::vector<std::string>{"do it", RetryText(kMissingCheck),
                                                     RetryText(kMissingCheck)}));
}

TEST(ReadinessTurnTest, CheckRunSuccessfullyAfterTheLatestWriteRecovers) {
  Workspace ws;
  ws.dir.write("check.sh", kCheckScript);
  Harness h({ToolAnswer({Write("c1", "src/a.txt")}),
             // The check fails: a failed run is no evidence.
             ToolAnswer({Bash("c2", "sh check.sh")}), TextAnswer("done"),
             // It passes, but another write follows: only runs after the latest write count.
             ToolAnswer({Write("c3", "ok")}), ToolAnswer({Bash("c4", "sh check.sh")}),
             ToolAnswer({Write("c5", "src/b.txt")}), TextAnswer("done"),
             // Chained after a cd and with an extra argument it still covers the check.
             ToolAnswer({Bash("c6", "cd . && sh check.sh --quiet")}), TextAnswer("all good")},
            WithChecks({{"sh check.sh", "AGENTS.md", 12}}));
  ws.AddTools(h);

  ASSERT_TRUE(h.Run());
  auto results = h.ToolResults();
  ASSERT_EQ(results.size(), 6u);
  EXPECT_TRUE(results[1].starts_with("error: exit status 1")) << results[1];
  EXPECT_EQ(results[3], "");
  ExpectAudits(*h.sink, {{"blocked", false, 1, 0}, {"blocked", false, 1, 0},
                         {"allowed", true, 0, 0}});
  auto msgs = h.Messages();
  EXPECT_EQ(provider::ContentString(msgs.back().Content), "all good");
}

// Turns whose verdict is decided without a retry: each answers once with "done" after its
// tool calls, and either stands (with or without an audit) or is blocked once.
struct VerdictCase {
  std::string name;
  std::vector<provider::ToolCall> calls;  // one answer each, in order
  std::vector<instruction::VerifyCheck> checks;
  bool planMode;
  std::vector<AuditWant> audits;  // the audits of the whole turn
  std::string failure;            // the first blocked answer's failure, if any
};

TEST(ReadinessTurnTest, VerdictTable) {
  const std::vector<VerdictCase> cases = {
      {"reads only, no task list", {Read("r", "check.sh")}, {}, false, {}, ""},
      {"write without checks or task list", {Write("w", "a.txt")}, {}, false, {}, ""},
      {"write with a finished task list",
       {Todos("t", {{"build", "completed"}}), Write("w", "a.txt")},
       {},
       false,
       {{"allowed", false, 0, 0}},
       ""},
      {"unfinished task list without a write",
       {Todos("t", {{"plan", "completed"}, {"  run them ", ""}, {"", "in_progress"}})},
       {},
       false,
       // Once the list is finished and nothing was written, the verdict no longer
       // applies: the answer stands without an "allowed" audit.
       {{"blocked", false, 0, 2}},
       "latest successful todo_write still has incomplete items: run them: pending, todo 3: "
       "in_progress"},
      {"plan mode ignores an unfinished task list",
       {Todos("t", {{"plan", "pending"}})},
       {},
       true,
       {},
       ""},
      {"task list and checks both missing, blank commands skipped",
       {Todos("t", {{"fix", "in_progress"}}), Write("w", "a.txt")},
       {{"sh check.sh", "", 0}, {"   ", "AGENTS.md", 3}, {"make lint", " docs/RULES.md ", 7}},
       false,
       {{"blocked", false, 2, 1}, {"allowed", true, 0, 0}},
       "latest successful todo_write still has incomplete items: fix: in_progress; run \"sh "
       "check.sh\" from project memory after the latest write; run \"make lint\" from "
       "docs/RULES.md:7 after the latest write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.dir.write("check.sh", "exit 0\n");
    std::vector<ScriptedCall> script;
    for (const auto& call : c.calls) script.push_back(ToolAnswer({call}));
    script.push_back(TextAnswer("done"));
    // A blocked answer is followed by the repair: finish the list and run the checks.
    script.push_back(ToolAnswer({Todos("t2", {{"all", "completed"}})}));
    script.push_back(ToolAnswer({Bash("b1", "sh check.sh")}));
    script.push_back(ToolAnswer({Bash("b2", "true; make lint || true")}));
    script.push_back(TextAnswer("done"));
    Harness h(std::move(script), WithChecks(c.checks));
    ws.AddTools(h);
    h.agent->SetPlanMode(c.planMode);

    ASSERT_TRUE(h.Run());
    ExpectAudits(*h.sink, c.audits);
    auto notices = h.sink->Notices();
    if (c.failure.empty()) {
      EXPECT_EQ(h.prov->CallCount(), c.calls.size() + 1);
    } else {
      ASSERT_FALSE(notices.empty());
      EXPECT_EQ(notices.front(), "final-answer readiness blocked: " + c.failure);
    }
  }
}

TEST(ReadinessTextTest, SourcesAndIncompleteItems) {
  EXPECT_EQ(finalReadinessCheckSource({"go test", "AGENTS.md", 12}), "AGENTS.md:12");
  EXPECT_EQ(finalReadinessCheckSource({"go test", "  ", 0}), "project memory");
  EXPECT_EQ(finalReadinessCheckSource({"go test", "", 4}), "project memory:4");
  EXPECT_EQ(finalReadinessCheckSource({"go test", " CLAUDE.md ", -1}), "CLAUDE.md");
  EXPECT_EQ(finalReadinessIncompleteTodos({{true, 2, "run them", "", ""}}),
            "latest successful todo_write still has incomplete items: run them: pending");
}

}  // namespace
}  // namespace tarnwick::agent
