// Deny and ask rules for shell commands hold however the command is spelled; allow rules
// stay as strict as written. Each refused spelling is also run through a real bash, to show
// that it really runs the denied command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "permission/gate.h"
#include "permission/policy.h"
#include "proc/proc.h"
#include "support/temp_tree.h"

namespace tarnwick::permission {
namespace {

std::string encodedBashArgs(const std::string& command) {
  return base::JsonEncode(nlohmann::json{{"command", command}});
}

// Runs the command under bash in dir and waits for it and its background jobs.
void runBash(const std::string& dir, const std::string& command) {
  proc::Cmd cmd{.Path = "/bin/bash", .Args = {"-c", command + "\nwait"}, .Dir = dir};
  cmd.Stdout = cmd.Stderr = proc::Stdio::kNull;
  ASSERT_TRUE(proc::Start(cmd));
  ASSERT_TRUE(cmd.Process->Wait(base::Context::Background()));
}

CheckResult check(const Policy& policy, const std::string& command) {
  Gate gate(policy, nullptr);
  return gate.Check(base::Context::Background(), "bash", encodedBashArgs(command), false);
}

// With mode "allow" the deny list is all that stands between the model and the command.
// Every refused spelling really removes x when bash runs it; every allowed line keeps it.
TEST(DenyRulesTest, EverySpellingOfADeniedCommandIsRefused) {
  struct Case {
    std::string command;
    bool denied;
  };
  const Policy policy = New("allow", {}, {}, {"Bash(rm:*)"});
  const std::vector<Case> cases = {
      {" rm -rf x", true},
      {"rm\t-rf x", true},
      {"\\rm -rf x", true},
      {"'rm' -rf x", true},
      {"\"rm\" -rf x", true},
      {"r\"\"m -rf x", true},
      {"/bin/rm -rf x", true},
      {"command rm -rf x", true},
      {"env rm -rf x", true},
      {"nice rm -rf x", true},
      {"timeout 100 rm -rf x", true},
      {"time rm -rf x", true},
      {"exec rm -rf x", true},
      {"true; rm -rf x", true},
      {"true && rm -rf x", true},
      {"false || rm -rf x", true},
      {"true\nrm -rf x", true},
      {"echo x | xargs rm -rf", true},
      {"rm -rf x &", true},
      {"$(echo rm) -rf x", true},
      {"FOO=1 rm -rf x", true},
      {"env -i PATH=/usr/bin:/bin rm -rf x", true},
      {"nice -n 5 nohup stdbuf -oL rm -rf x", true},
      {"{ rm -rf x; }", true},
      {"(cd . && rm -rf x)", true},
      {"if true; then rm -rf x; fi", true},
      {"rm -rf x 2>/dev/null >/dev/null", true},
      {"bash -c 'rm -rf x'", true},
      {"sh -c \"cd . ; /bin/rm -rf x\"", true},
      {"find . -name x -exec rm -rf {} +", true},
      {"cat <<EOF\nbody\nEOF\nrm -rf x", true},
      {"c=rm; $c -rf x", true},
      {"eval 'rm -rf x'", true},
      {"echo 'rm -rf x' | bash", true},
      {"printf -v c rm; $c -rf x", true},
      {"echo rm -rf x | xargs env", true},
      {"printf 'rm -rf x' | xargs -0 sh -c", true},
      // Lines that do not run rm still run.
      {"ls -la", false},
      {"echo rm", false},
      {"echo rm -rf x", false},
      {"grep -n rm x", false},
      {"ls /bin/rm", false},
      {"command -v rm", false},
      {"printf '%s\\n' 'rm -rf x'", false},
      {"cat <<'EOF' > notes\nrm -rf x\nEOF", false},
      {"rmdir d", false},
      {"git --version && ls", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CheckResult r = check(policy, c.command);
    EXPECT_EQ(r.Allowed, !c.denied);
    EXPECT_EQ(r.Reason, c.denied ? kDeniedReason : "");
    testing::TempTree dir;
    dir.write("x", "keep\n");
    dir.mkdir("d");
    runBash(dir.root(), c.command);
    EXPECT_EQ(testing::TempTree::exists(dir.path("x")), !c.denied);
  }
}

// A line whose commands cannot be known is refused only where a shell deny rule exists.
TEST(DenyRulesTest, UncertainLinesAreRefusedOnlyUnderAShellDenyRule) {
  const std::vector<std::string> commands = {
      "eval \"$X\"", "source ./s.sh", "$CMD x", "ls $(pwd)", "r* x", "bash < s.sh",
  };
  const Policy guarded = New("allow", {}, {}, {"Bash(git push:*)"});
  const Policy unguarded = New("allow", {}, {}, {"web_fetch"});
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(check(guarded, command).Reason, kDeniedReason);
    EXPECT_TRUE(check(unguarded, command).Allowed);
  }
}

TEST(DenyRulesTest, RulesOfSeveralWordsAndLiteralRules) {
  struct Case {
    std::string rule, command;
    bool denied;
  };
  const std::vector<Case> cases = {
      {"Bash(git push:*)", "git  push --force", true},
      {"Bash(git push:*)", "'git' push origin", true},
      {"Bash(git push:*)", "/usr/bin/git push", true},
      {"Bash(git push:*)", "cd . && git push", true},
      {"Bash(git push:*)", "sudo -u me git push", true},
      {"Bash(git push:*)", "git $SUB origin", true},  // $SUB may well be "push"
      {"Bash(git push:*)", "git status", false},
      {"Bash(git push:*)", "git pushx", false},
      {"Bash(git push:*)", "echo git push", false},
      {"Bash(git push *)", "true; git push", true},
      {"Bash(sudo:*)", "sudo rm x", true},
      {"Bash(/bin/rm:*)", "rm x", true},
      {"Bash=rm -rf x", "rm  -rf x", true},
      {"Bash=rm -rf x", "ls; 'rm' -rf x", true},
      {"Bash=rm -rf x", "rm -rf y", false},
      {"Bash=rm -rf x", "rm -rf x y", false},
      {"Bash(*--force*)", "git push --for\"\"ce", true},
      {"Bash(*--force*)", "git push", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule + " / " + c.command);
    CheckResult r = check(New("allow", {}, {}, {c.rule}), c.command);
    EXPECT_EQ(r.Reason, c.denied ? kDeniedReason : "");
  }
}

// Ask rules protect in "allow" mode the way deny rules do: a spelled-out variant is asked.
TEST(DenyRulesTest, AskRulesHoldLikeDenyRules) {
  const Policy policy = New("allow", {}, {"Bash(git push:*)"}, {});
  for (const std::string command : {" git push", "true && git push", "env git push"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(policy.DecideSubject("bash", false, command), Decision::kAsk);
    EXPECT_EQ(check(policy, command).Reason, kNoApproverReason);
  }
  EXPECT_EQ(policy.DecideSubject("bash", false, "git status"), Decision::kAllow);
}

// Allow rules keep their strict form: a looser reading would let more through.
TEST(DenyRulesTest, AllowRulesLoosenNothing) {
  const Policy policy = New("ask", {"Bash(touch:*)"}, {}, {});
  EXPECT_EQ(policy.DecideSubject("bash", false, "touch a"), Decision::kAllow);
  for (const std::string command :
       {" touch a", "'touch' a", "true && touch a", "env touch a", "touch a; rm -rf x"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(policy.DecideSubject("bash", false, command), Decision::kAsk);
  }
}

}  // namespace
}  // namespace tarnwick::permission
