/*
 * Checks how a Gate turns a Policy and one tool call's tool name, JSON arguments and read-only
 * flag into a CheckResult: allowed, refused with a reason, or handed to an Approver. UserApprover
 * sends each question on a one-slot requests channel and blocks on an unbuffered answers channel.
 * A User thread takes that question, records it in seen, and then answers or cancels the call's
 * context. Closing answers before a check makes any question fail at once, so a test can prove
 * that no one was asked. The later tests show that an "always" answer extends the gate's allow
 * list only through the SetOnRemember callback.
 */
#include "permission/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "permission/bash.h"

namespace tarnwick::permission {
namespace {

using namespace std::chrono_literals;

// What the user side receives for one question. The strings are copied out of the views so they
// outlive the Approve call.
struct Request {
  std::string tool, subject, args;
};

// Asks the way the session controller does: hands the request to the user side and waits
// for the answer or for the end of the context.
class UserApprover final : public Approver {
 public:
  // Counts the call, hands the request over, then waits for an answer. A failed Send or Recv, for
  // example after the context ends, is returned as the failure. An empty answer, which the closed
  // channel gives, becomes an error.
  std::expected<ApproveResult, base::Error> Approve(const base::Context& ctx, std::string_view tool,
                                                    std::string_view subject,
                                                    std::string_view args) override {
    ++calls;
    Request r{std::string(tool), std::string(subject), std::string(args)};
    if (auto sent = requests.Send(ctx, std::move(r)); !sent) return base::Fail(sent.error());
    auto answer = answers.Recv(ctx);
    if (!answer) return base::Fail(answer.error());
    if (!*answer) return base::Fail(base::NewError("the user interface went away"));
    return **answer;
  }

  // Atomic because Approve runs on the checking thread while the test reads the count.
  std::atomic<int> calls{0};
  // With one slot, Send finishes without waiting for the User thread. Capacity 0 on answers makes
  // every answer a handoff that Approve must receive.
  base::Channel<Request> requests{1};
  base::Channel<ApproveResult> answers{0};
};

// Plays the user for one request on its own thread: takes the request and gives the
// answer, or cancels the call's context instead when told to.
class User {
 public:
  // The thread starts as soon as the object is built, so it must exist before Check is called. It
  // waits up to 60 seconds for one request. With neither an answer nor cancelInstead, it only
  // records the request.
  User(std::shared_ptr<UserApprover> approver, std::optional<ApproveResult> answer,
       base::CancelFunc cancelInstead = nullptr)
      : thread_([=, this] {
          auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
          auto got = approver->requests.Recv(ctx);
          // The value is stored only when Recv succeeded and the channel was not closed.
          if (got && *got) seen = **got;
          if (cancelInstead) {
            // Cancelling here, while Approve is blocked on answers, makes that Recv fail with the
            // context's error.
            cancelInstead();
          } else if (answer) {
            (void)approver->answers.Send(ctx, *answer);
          }
          cancel();
        }) {}
  // Joining orders the thread's write to seen before any read by the test. Without it, the jthread
  // would only join in its destructor.
  void Wait() { thread_.join(); }

  std::optional<Request> seen;

 private:
  std::jthread thread_;
};

// kAlways also sets Remember, which asks the gate to keep allowing the tool later.
constexpr ApproveResult kYes{.Allow = true};
constexpr ApproveResult kNo{.Allow = false};
constexpr ApproveResult kAlways{.Allow = true, .Remember = true};

// The command is pasted into the JSON unescaped, so it suits only commands without double quotes
// or backslashes.
std::string bashArgs(const std::string& command) { return R"({"command":")" + command + "\"}"; }

TEST(GateTest, PrefixRuleAllowsWithoutAsking) {
  auto approver = std::make_shared<UserApprover>();
  // Any question would now fail the call at once, so the zero call count below shows that the
  // prefix rules alone allowed both commands.
  approver->answers.Close();  // any question would fail the call at once
  Gate gate(New("ask", {"Bash(git status:*)", "Bash(npm install:*)"}, {}, {}), approver);
  for (const char* command : {"git status --short", "npm install left-pad"}) {
    SCOPED_TRACE(command);
    CheckResult r = gate.Check(base::Context::Background(), "bash", bashArgs(command), false);
    EXPECT_TRUE(r.Allowed);
    EXPECT_EQ(r.Reason, "");
    EXPECT_FALSE(r.Err);
  }
  EXPECT_EQ(approver->calls, 0);
}

TEST(GateTest, ChainedCommandIsAskedAndDeclined) {
  auto approver = std::make_shared<UserApprover>();
  // The rule covers "git status", but the chained "rm x" is not covered, so the gate must ask.
  Gate gate(New("ask", {"Bash(git status:*)"}, {}, {}), approver);
  User user(approver, kNo);
  const std::string args = bashArgs("git status; rm x");
  CheckResult r = gate.Check(base::Context::Background(), "bash", args, false);
  user.Wait();
  ASSERT_TRUE(user.seen);
  EXPECT_EQ(user.seen->tool, "bash");
  // The user sees the whole command as the subject and the JSON arguments unchanged.
  EXPECT_EQ(user.seen->subject, "git status; rm x");
  EXPECT_EQ(user.seen->args, args);
  EXPECT_FALSE(r.Allowed);
  EXPECT_EQ(r.Reason,
            "the user declined this tool call — do not retry it; ask how they would like to "
            "proceed or choose another approach.");
  EXPECT_FALSE(r.Err);
}

TEST(GateTest, DenyRuleRefusesWithoutAsking) {
  auto approver = std::make_shared<UserApprover>();
  approver->answers.Close();
  // The deny rule wins even though mode is "allow" and the bare "Bash" rule is on the allow list.
  Gate gate(New("allow", {"Bash"}, {}, {"Bash(rm:*)"}), approver);
  CheckResult r = gate.Check(base::Context::Background(), "bash", bashArgs("rm -rf x"), false);
  EXPECT_FALSE(r.Allowed);
  EXPECT_EQ(r.Reason,
            "denied by permission policy — this tool/command is on the deny list. Do not retry "
            "it; choose another approach or stop and explain.");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(approver->calls, 0);
}

TEST(GateTest, CancelWhileAskingAbortsWithTheError) {
  auto approver = std::make_shared<UserApprover>();
  Gate gate(New("ask", {}, {}, {}), approver);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  User user(approver, std::nullopt, cancel);
  // For write_file, the subject shown to the user is the path key's value, here "a.txt".
  CheckResult r = gate.Check(ctx, "write_file", R"({"path":"a.txt","content":"x"})", false);
  user.Wait();
  ASSERT_TRUE(user.seen);
  EXPECT_EQ(user.seen->subject, "a.txt");
  EXPECT_FALSE(r.Allowed);
  EXPECT_EQ(r.Reason, "approval aborted");
  // The cancellation error is passed through in Err, unlike a decline, which leaves Err empty.
  EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled()));
  EXPECT_EQ(r.Err.message(), "context canceled");
}

TEST(GateTest, DecisionsWithAnApprover) {
  struct Case {
    std::string name;
    Policy policy;
    std::string tool, args;
    bool readOnly;
    std::optional<ApproveResult> answer;  // empty: the user must not be asked
    bool wantAllowed;
  };
  // A case with no answer closes answers, so an unexpected question would fail. The call count
  // must then be 0, and 1 when an answer is given.
  const std::vector<Case> cases = {
      {"read-only command", New("ask", {}, {}, {}), "bash", bashArgs("ls -la"), false, std::nullopt,
       true},
      {"pipe is asked", New("ask", {}, {}, {}), "bash", bashArgs("ls | wc -l"), false, kYes, true},
      {"read-only tool", New("ask", {}, {}, {}), "read_file", R"({"file_path":"a"})", true,
       std::nullopt, true},
      {"deny beats read-only", New("ask", {}, {}, {"Bash(ls:*)"}), "bash", bashArgs("ls -la"),
       false, std::nullopt, false},
      {"ask rule on a read-only tool", New("ask", {}, {"read_file"}, {}), "read_file",
       R"({"file_path":"a"})", true, kNo, false},
      {"writer asked in ask mode", New("ask", {}, {}, {}), "write_file", R"({"path":"a"})", false,
       kYes, true},
      {"allow mode", New("allow", {}, {}, {}), "write_file", R"({"path":"a"})", false, std::nullopt,
       true},
      {"deny mode, read-only", New("deny", {}, {}, {}), "grep", R"({"pattern":"x"})", true,
       std::nullopt, true},
      {"deny mode, writer", New("deny", {}, {}, {}), "write_file", R"({"path":"a"})", false,
       std::nullopt, false},
      {"bash arguments that are no object", New("ask", {}, {}, {}), "bash", "[\"ls\"]", false, kYes,
       true},
      {"sed that writes", New("ask", {}, {}, {}), "bash", bashArgs("sed -n 'w out' f"), false, kNo,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto approver = std::make_shared<UserApprover>();
    Gate gate(c.policy, approver);
    // Held in an optional because User starts its thread on construction. It is only built when a
    // question is expected.
    std::optional<User> user;
    if (c.answer) {
      user.emplace(approver, c.answer);
    } else {
      approver->answers.Close();
    }
    CheckResult r = gate.Check(base::Context::Background(), c.tool, c.args, c.readOnly);
    if (user) user->Wait();
    EXPECT_EQ(r.Allowed, c.wantAllowed);
    EXPECT_EQ(approver->calls, c.answer ? 1 : 0);
    // Every outcome keeps this rule: the reason is empty exactly when the call is allowed.
    EXPECT_EQ(r.Reason.empty(), r.Allowed);
  }
}

// The gate of the one-shot run, the planner and the sub-agents has nobody to ask: a call
// that needs approval is refused, never run unasked.
TEST(GateTest, NoApproverRefusesWhatItWouldAskAbout) {
  struct Case {
    std::string name;
    Policy policy;
    std::string tool, args;
    bool readOnly;
    std::string_view want;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"ask mode, writing command", New("ask", {}, {}, {}), "bash", bashArgs("rm -rf x"), false,
       kNoApproverReason},
      {"ask mode, writing tool", New("ask", {}, {}, {}), "write_file", R"({"path":"a"})", false,
       kNoApproverReason},
      {"ask rule in allow mode", New("allow", {}, {"web_fetch"}, {}), "web_fetch",
       R"({"url":"https://x"})", false, kNoApproverReason},
      {"chained command beyond a prefix rule", New("ask", {"Bash(make:*)"}, {}, {}), "bash",
       bashArgs("make; rm x"), false, kNoApproverReason},
      {"deny rule", New("allow", {}, {}, {"web_fetch"}), "web_fetch", R"({"url":"https://x"})",
       true, kDeniedReason},
      {"allow rule", New("ask", {"Bash(make:*)"}, {}, {}), "bash", bashArgs("make all"), false, ""},
      {"read-only command", New("ask", {}, {}, {}), "bash", bashArgs("ls -la"), false, ""},
      {"read-only tool", New("ask", {}, {}, {}), "read_file", R"({"file_path":"a"})", true, ""},
      {"allow mode", New("allow", {}, {}, {}), "write_file", R"({"path":"a"})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a null approver, every outcome that would have asked becomes kNoApproverReason. Deny
    // rules still give kDeniedReason.
    Gate gate(c.policy, nullptr);
    CheckResult r = gate.Check(base::Context::Background(), c.tool, c.args, c.readOnly);
    EXPECT_EQ(r.Allowed, c.want.empty());
    EXPECT_EQ(r.Reason, c.want);
    EXPECT_FALSE(r.Err);
  }
}

// The gate finds the arguments' keys as the tools do, so the command judged is the
// command that runs.
TEST(GateTest, JudgesTheArgumentsTheToolWillRead) {
  struct Case {
    std::string name;
    Policy policy;
    std::string tool, args;
    std::string_view want;
  };
  // Key lookup ignores case, and a later case variant of a key overrides an earlier one. Every
  // path-like key, such as command, path or file_path, adds a subject, and each subject is judged.
  // An allow needs every subject covered, while one denied subject refuses the call.
  const std::vector<Case> cases = {
      // Once judged as "ls" (read-only, allowed unasked) while the shell ran "rm -rf x".
      {"command key in another case", New("ask", {}, {}, {}), "bash",
       R"({"path":"ls","Command":"rm -rf x"})", kNoApproverReason},
      // Once an empty subject that no deny rule matched.
      {"upper-case key under a deny rule", New("allow", {}, {}, {"Bash(rm:*)"}), "bash",
       R"({"COMMAND":"rm -rf x"})", kDeniedReason},
      {"later case variant wins", New("allow", {}, {}, {"Bash(rm:*)"}), "bash",
       R"({"command":"ls","COMMAND":"rm -rf x"})", kDeniedReason},
      {"earlier variant overridden", New("allow", {}, {}, {"Bash(rm:*)"}), "bash",
       R"({"COMMAND":"rm -rf x","command":"ls"})", ""},
      {"edit rule through PATH", New("allow", {}, {}, {"Edit(secrets/*)"}), "write_file",
       R"({"PATH":"secrets/key","content":"x"})", kDeniedReason},
      {"edit rule through FILE_PATH", New("allow", {}, {}, {"Edit(secrets/*)"}), "edit_file",
       R"({"path":"src/a","FILE_PATH":"secrets/key"})", kDeniedReason},
      {"allowed edit only for the path that is written", New("ask", {"Edit(src/*)"}, {}, {}),
       "write_file", R"({"file_path":"src/a.go","FILE_PATH":"/etc/passwd"})", kNoApproverReason},
      {"allowed edit", New("ask", {"Edit(src/*)"}, {}, {}), "write_file",
       R"({"File_Path":"src/a.go"})", ""},
      // Arguments that name several subjects are judged against all of them, whichever
      // key the tool reads.
      {"allowed path beside a written one", New("ask", {"Edit(src/*)"}, {}, {}), "write_file",
       R"({"command":"src/x","path":"/etc/passwd"})", kNoApproverReason},
      {"keys in reverse order", New("ask", {"Edit(src/*)"}, {}, {}), "write_file",
       R"({"path":"/etc/passwd","command":"src/x"})", kNoApproverReason},
      {"deny through the second key", New("allow", {}, {}, {"Edit(/etc/*)"}), "write_file",
       R"({"file_path":"src/x","path":"/etc/passwd"})", kDeniedReason},
      {"bash, deny through the path", New("allow", {}, {}, {"Bash(rm:*)"}), "bash",
       R"({"command":"ls","path":"rm -rf x"})", kDeniedReason},
      {"bash, read-only command beside a path", New("ask", {}, {}, {}), "bash",
       R"({"command":"ls -la","path":"x"})", ""},
      {"every subject allowed", New("ask", {"Edit(src/*)"}, {}, {}), "write_file",
       R"({"file_path":"src/a","path":"src/b"})", ""},
      {"one subject allowed", New("ask", {"Edit(src/*)"}, {}, {}), "write_file",
       R"({"path":"src/a"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate(c.policy, nullptr);
    CheckResult r = gate.Check(base::Context::Background(), c.tool, c.args, false);
    EXPECT_EQ(r.Reason, c.want);
    EXPECT_EQ(r.Allowed, c.want.empty());
  }
}

// The user is shown every subject of such a call, and "always" stores no rule for the
// tool: neither the gate's own nor, from what was shown, one that allows more than that
// exact text.
TEST(GateTest, AlwaysForACallNamingSeveralSubjectsStoresNothingBroad) {
  // Two keys give two subjects: src/x, which the allow rule covers, and /etc/passwd, which it does
  // not.
  const std::string args = R"({"file_path":"src/x","path":"/etc/passwd","content":"x"})";
  auto approver = std::make_shared<UserApprover>();
  std::vector<std::string> remembered;
  auto gate = NewGate(New("ask", {"Edit(src/*)"}, {}, {}), approver);
  // Records each tool the gate stores. If this stays empty, nothing was remembered.
  gate->SetOnRemember([&](std::string_view tool) { remembered.emplace_back(tool); });
  User user(approver, kAlways);
  CheckResult first = gate->Check(base::Context::Background(), "write_file", args, false);
  user.Wait();
  EXPECT_TRUE(first.Allowed);
  ASSERT_TRUE(user.seen);
  // Several subjects are shown joined by newlines, in key order.
  EXPECT_EQ(user.seen->subject, "src/x\n/etc/passwd");
  EXPECT_TRUE(remembered.empty());
  EXPECT_EQ(gate->CurrentPolicy().Allow, New("", {"Edit(src/*)"}, {}, {}).Allow);

  // Because nothing was stored, the same call asks again and fails on the closed channel, which
  // raises calls to 2.
  approver->answers.Close();  // the same call is asked again
  CheckResult again = gate->Check(base::Context::Background(), "write_file", args, false);
  EXPECT_FALSE(again.Allowed);
  EXPECT_EQ(approver->calls, 2);

  // The rule a controller would store from what was shown allows no write anywhere.
  const std::string rule = RememberRuleForScope("write_file", user.seen->subject);
  EXPECT_EQ(rule, "write_file=src/x\n/etc/passwd");
  Policy withRule = New("ask", {rule}, {}, {});
  for (const char* other : {R"({"path":"/etc/passwd"})", R"({"path":"src/y"})",
                            R"({"file_path":"src/x","path":"/etc/passwd"})"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(withRule.Decide("write_file", false, other), Decision::kAsk);
  }
}

TEST(GateTest, RememberAllowsLaterCallsOfTheTool) {
  auto approver = std::make_shared<UserApprover>();
  std::vector<std::string> remembered;
  auto gate = NewGate(New("ask", {}, {}, {}), approver);
  gate->SetOnRemember([&](std::string_view tool) { remembered.emplace_back(tool); });
  User user(approver, kAlways);
  auto first =
      gate->Check(base::Context::Background(), "mcp__gh__create_issue", R"({"path":"a"})", false);
  user.Wait();
  EXPECT_TRUE(first.Allowed);
  // A single-subject "always" stores the bare tool name, so any later call of the tool is allowed
  // without a question.
  EXPECT_EQ(remembered, std::vector<std::string>{"mcp__gh__create_issue"});
  approver->answers.Close();
  auto second =
      gate->Check(base::Context::Background(), "mcp__gh__create_issue", R"({"path":"b"})", false);
  EXPECT_TRUE(second.Allowed);
  EXPECT_EQ(approver->calls, 1);
  EXPECT_EQ(gate->CurrentPolicy().Allow, std::vector<Rule>{Rule{"mcp__gh__create_issue"}});
}

TEST(GateTest, RememberWithoutCallbackKeepsAsking) {
  auto approver = std::make_shared<UserApprover>();
  // A Gate built without SetOnRemember still allows the approved call, but stores nothing.
  Gate gate(New("ask", {}, {}, {}), approver);
  User user(approver, kAlways);
  EXPECT_TRUE(
      gate.Check(base::Context::Background(), "write_file", R"({"path":"a"})", false).Allowed);
  user.Wait();
  approver->answers.Close();
  CheckResult again =
      gate.Check(base::Context::Background(), "write_file", R"({"path":"a"})", false);
  EXPECT_FALSE(again.Allowed);
  EXPECT_EQ(approver->calls, 2);
  EXPECT_TRUE(gate.CurrentPolicy().Allow.empty());
}

// An approver that answers at once, for many checks in parallel.
class AlwaysApprover final : public Approver {
 public:
  // Answers at once with kAlways, so many threads can check at the same time without a user
  // thread.
  std::expected<ApproveResult, base::Error> Approve(const base::Context&, std::string_view,
                                                    std::string_view, std::string_view) override {
    ++calls;
    return kAlways;
  }
  std::atomic<int> calls{0};
};

TEST(GateTest, ParallelChecksLoseNoRememberedTool) {
  auto approver = std::make_shared<AlwaysApprover>();
  auto gate = NewGate(New("ask", {}, {}, {}), approver);
  std::atomic<int> remembered{0};
  gate->SetOnRemember([&](std::string_view) { ++remembered; });
  // 8 threads each check all 16 tools, starting at different offsets. For example, thread 3 at i =
  // 14 checks tool_1.
  constexpr int kThreads = 8, kTools = 16;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kTools; ++i) {
          std::string tool = "tool_" + std::to_string((i + t) % kTools);
          EXPECT_TRUE(gate->Check(base::Context::Background(), tool, "{}", false).Allowed);
        }
      });
    }
  }
  // Every approval carried Remember, so the callback must have fired once per approval. Several
  // threads may ask about the same tool before it is stored.
  EXPECT_EQ(remembered.load(), approver->calls.load());
  int before = approver->calls;
  for (int i = 0; i < kTools; ++i) {
    std::string tool = "tool_" + std::to_string(i);
    EXPECT_TRUE(gate->Check(base::Context::Background(), tool, "{}", false).Allowed);
  }
  // A tool dropped by a racing update would be asked again and raise the count.
  EXPECT_EQ(approver->calls, before) << "a remembered tool was lost";
}

}  // namespace
}  // namespace tarnwick::permission
