// Danger labels read the words the way the reusable prefix does, so that no destructive
// command is ever approved "always" as a prefix that also covers worse commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "permission/bash.h"
#include "permission/policy.h"

namespace tarnwick::permission {
namespace {

TEST(DangerWordsTest, SpacingQuotingAndWrappersKeepTheLabel) {
  struct Case {
    std::string command, label;
  };
  const std::vector<Case> cases = {
      {"rm  -rf build", "recursive delete"},
      {"rm\t-rf build", "recursive delete"},
      {"chmod  777 f", "world-writable"},
      {"git  reset --hard", "hard reset"},
      {"git\treset  --hard HEAD", "hard reset"},
      {"dd\tif=/dev/zero of=x", "raw device write"},
      {"chown\troot f", "ownership change"},
      {"sudo\tls", "superuser"},
      {">  /dev/sda", "device overwrite"},
      // Read as bash reads the words.
      {"'rm' -rf build", "recursive delete"},
      {"\\rm -rf build", "recursive delete"},
      {"/bin/rm -rf build", "recursive delete"},
      {"nice rm -rf build", "recursive delete"},
      {"cd a && rm -rf build", "recursive delete"},
      {"env FOO=1 git reset --hard", "hard reset"},
      // Still no label.
      {"rm build", ""},
      {"echo rm -rf build", ""},
      {"git reset --soft", ""},
      {"echo x > /dev/sda", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(BashDangerWarning(c.command), c.label);
  }
}

TEST(DangerWordsTest, LabelledCommandsAreApprovedOnlyLiterally) {
  struct Case {
    std::string command, worse;  // worse: what a derived prefix rule would have let through
  };
  const std::vector<Case> cases = {
      {"rm  -rf build", "rm -rf /home/user"},
      {"rm\t-rf build", "rm -rf /home/user"},
      {"chmod  777 f", "chmod 777 /etc/passwd"},
      {"git  reset --hard", "git reset --hard origin/main"},
      {"dd\tif=/dev/zero of=x", "dd if=/dev/zero of=/dev/sda"},
      {"chown\troot f", "chown root /etc/shadow"},
      {"sudo\tls", "sudo rm -rf /"},
      {"/bin/rm -rf build", "/bin/rm -rf /home/user"},
      {"nice rm -rf build", "nice rm -rf /home/user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(BashCommandPrefix(c.command), "");
    const std::string rule = RememberRuleForScope("bash", c.command);
    EXPECT_EQ(rule, "Bash=" + c.command);
    EXPECT_EQ(SessionGrantRuleForScope("bash", c.command), rule);
    EXPECT_TRUE(RuleMatchesString(rule, "bash", c.command));
    EXPECT_FALSE(RuleMatchesString(rule, "bash", c.worse));
  }
}

}  // namespace
}  // namespace tarnwick::permission
