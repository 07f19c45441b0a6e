/*
 * Checks the permission policy case by case: how rule text becomes a Rule, how the subjects of a
 * tool call are pulled out of its JSON arguments, how a rule matches a tool name and subject or
 * covers another rule, and how a Policy combines its deny, ask and allow lists, the call's
 * read-only flag and its mode into one Decision. Most tests run a table of cases in a loop under
 * SCOPED_TRACE, so a failure names its input. Policies are built with New(mode, allow, ask, deny).
 * The JSON entry point Decide is compared with DecideSubjects and DecideSubject, which take
 * subjects already extracted.
 */
#include "permission/policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::permission {
namespace {

TEST(ParseRuleTest, Forms) {
  // Rule is compared as a whole, and in these cases its last field is true only for the '=' form,
  // false for the parenthesized and bare forms.
  struct Case {
    std::string text;
    std::optional<Rule> want;
  };
  // An '=' makes an '=' rule when a tool name stands before it and no '(' comes earlier, so
  // "Bash=echo (a)" is literal while "Bash(git commit -m a=b)" is parenthesized. The whole text
  // and the tool name are trimmed but the subject is not, so "  Bash = x( " keeps " x(". Text that
  // fits neither form, such as "=x" with no tool before '=' or "Bash(ls" with no ')', becomes a
  // bare rule named by the whole text; " =(x)" parses as tool "=" with subject "x"; "(x)" and
  // blank text give nullopt.
  const std::vector<Case> cases = {
      {"Bash=git status", Rule{"Bash", "git status", true}},
      {"Bash(git commit -m a=b)", Rule{"Bash", "git commit -m a=b", false}},
      {"Bash=", Rule{"Bash", "", true}},
      {"  Bash = x( ", Rule{"Bash", " x(", true}},
      {"Bash=echo (a)", Rule{"Bash", "echo (a)", true}},
      {"Bash( ls *)", Rule{"Bash", " ls *", false}},
      {"Bash()", Rule{"Bash", "", false}},
      {"Bash", Rule{"Bash", "", false}},
      {"mcp__github__search", Rule{"mcp__github__search", "", false}},
      {"Bash(ls", Rule{"Bash(ls", "", false}},
      {"=x", Rule{"=x", "", false}},
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"(x)", std::nullopt},
      {" =(x)", Rule{"=", "x", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRule(c.text), c.want);
  }
}

// ParseDecision trims and ignores case for the three mode words and turns any other text, the
// empty string included, into kAsk; String maps the three values back to lower-case words.
TEST(ParseDecisionTest, ModesAndTexts) {
  EXPECT_EQ(ParseDecision(" DENY "), Decision::kDeny);
  EXPECT_EQ(ParseDecision("Allow"), Decision::kAllow);
  EXPECT_EQ(ParseDecision("ask"), Decision::kAsk);
  EXPECT_EQ(ParseDecision("yes"), Decision::kAsk);
  EXPECT_EQ(ParseDecision(""), Decision::kAsk);
  EXPECT_EQ(String(Decision::kAllow), "allow");
  EXPECT_EQ(String(Decision::kAsk), "ask");
  EXPECT_EQ(String(Decision::kDeny), "deny");
  // A value outside the three enumerators still prints, as "unknown", instead of failing.
  EXPECT_EQ(String(static_cast<Decision>(7)), "unknown");
}

TEST(MatchGlobTest, Table) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  // From the rows: the pattern must cover the whole text, so "a*b*c" fails on "a-b-b-c-" because
  // nothing may follow the last 'c'. '*' matches any run of bytes, including '/', blanks and
  // nothing; '?' matches exactly one byte; matching is case-sensitive. '[' and '\' are ordinary
  // bytes, so "[ab]" fails on "a" and "\*" matches "\x" as a literal backslash then a wildcard. An
  // empty pattern matches only empty text.
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "any / text with blanks", true},
      {"**", "a/b", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"src/*", "src/a/b.py", true},
      {"src/*.py", "src/a/b.go", false},
      {"*.md", "README.MD", false},
      {"a*b*c", "a-b-b-c", true},
      {"a*b*c", "a-b-b-c-", false},
      {"git*", "git push; rm x", true},
      // A "*" in the text is matched by a wildcard like any other byte.
      {"a*b", "a*cb", true},
      {"curl*sh", "curl*x | sh", true},
      {"[ab]", "a", false},
      {"\\*", "\\x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.text);
    EXPECT_EQ(matchGlob(c.pattern, c.text), c.want);
  }
}

TEST(SubjectTest, KeysInOrder) {
  struct Case {
    std::string args, want;
  };
  // Subject gives "" when the arguments are not a JSON object or name no subject. Keys are found
  // without regard to case, and the last spelling present wins even when its value is not a
  // string, so {"command":"ls","Command":5,"path":"a"} has no usable command and falls to path,
  // giving "a". Empty and non-string values are passed over. command comes before path, file_path
  // before path, and path before pattern; url is not a subject key.
  const std::vector<Case> cases = {
      {"", ""},
      {"not json", ""},
      {"[1]", ""},
      {"\"ls\"", ""},
      {R"({"command":"ls -la"})", "ls -la"},
      {R"({"pattern":"main","path":"src"})", "src"},
      {R"({"path":"","pattern":"*.md"})", "*.md"},
      {R"({"command":5,"path":"a"})", "a"},
      {R"({"file_path":"a.go","path":"b"})", "a.go"},
      {R"({"url":"https://x"})", ""},
      // Duplicate keys: the last one, as the tool's own decoding sees it.
      {R"({"command":"ls","command":"rm -rf x"})", "rm -rf x"},
      // Invalid UTF-8 is replaced, not a reason to lose the subject.
      {"{\"command\":\"rm -rf x\xff\"}", "rm -rf x\xEF\xBF\xBD"},
      // Keys are found as the tools find them: ignoring case, the last variant winning.
      {R"({"path":"ls","Command":"rm -rf x"})", "rm -rf x"},
      {R"({"COMMAND":"rm -rf x"})", "rm -rf x"},
      {R"({"command":"ls","COMMAND":"rm -rf x"})", "rm -rf x"},
      {R"({"COMMAND":"rm -rf x","command":"ls"})", "ls"},
      {R"({"command":"a","COMMAND":"b","command":"c"})", "c"},
      {R"({"PATH":"secrets/k"})", "secrets/k"},
      {R"({"path":"src/a","FILE_PATH":"secrets/k"})", "secrets/k"},
      {R"({"File_Path":"src/a","file_path":"/etc/passwd"})", "/etc/passwd"},
      {R"({"Command":5,"command":"ls"})", "ls"},
      {R"({"command":"ls","Command":5,"path":"a"})", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Subject(c.args), c.want);
  }
}

TEST(SubjectsTest, DistinctValuesInKeyOrder) {
  struct Case {
    std::string args;
    std::vector<std::string> want;
  };
  // Subjects keeps each distinct non-empty string value of the subject keys in the order Subject
  // uses, so {"path":"/etc/passwd","command":"src/x"} still lists the command first, and one value
  // under two keys appears once.
  const std::vector<Case> cases = {
      {"", {}},
      {"[1]", {}},
      {R"({"url":"https://x"})", {}},
      {R"({"command":"ls -la"})", {"ls -la"}},
      {R"({"command":"src/x","path":"/etc/passwd"})", {"src/x", "/etc/passwd"}},
      {R"({"path":"/etc/passwd","command":"src/x"})", {"src/x", "/etc/passwd"}},
      {R"({"pattern":"main","path":"src"})", {"src", "main"}},
      {R"({"file_path":"a","path":"a"})", {"a"}},  // equal values are one subject
      {R"({"command":"","path":"a","pattern":5})", {"a"}},
      {R"({"PATH":"a","File_Path":"b","url":"c"})", {"b", "a"}},
      {R"({"command":"a","COMMAND":"b","path":"a"})", {"b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Subjects(c.args), c.want);
    // Subject must agree with the first element of Subjects, or be empty when Subjects is.
    EXPECT_EQ(Subject(c.args), c.want.empty() ? "" : c.want.front());
  }
}

// The rule's tool name reaches the call's through aliases: "Bash" and "bash" match tool "bash",
// and "Edit", "edit" and "file_mutation" match the file mutation tools. The call's tool is never
// read as an alias, so a call naming tool "Bash" is matched by no rule here.
TEST(RuleMatchesTest, ToolsAliasesAndSubjects) {
  struct Case {
    std::string rule, tool, subject;
    bool want;
  };
  // A ":*" rule takes its prefix as whole words followed by plain arguments: "git status" and "git
  // status --short" match, while extra or leading blanks, a longer word, and any ';', '&&', '$('
  // or escaped code after the prefix do not. A rule without ":*" is a glob over the whole subject,
  // so "Bash(git*)" matches "git push; rm x". An '=' rule needs the exact subject, and a rule with
  // a non-empty subject fails on a call that has none.
  const std::vector<Case> cases = {
      // Literal and bare forms.
      {"Bash=git status", "bash", "git status", true},
      {"Bash=git status", "bash", "git status --short", false},
      {"Bash=", "bash", "anything", true},
      {"Bash()", "bash", "anything", true},
      {"Bash", "bash", "", true},
      {"Bash(ls", "bash", "ls", false},
      {"=x", "bash", "x", false},
      // Aliases apply to the rule only.
      {"bash", "bash", "ls", true},
      {"BASH", "bash", "ls", false},
      {"Bash", "Bash", "ls", false},
      {"Edit(src/*)", "write_file", "src/a/b.py", true},
      {"edit", "notebook_edit", "n.ipynb", true},
      {"file_mutation", "delete_symbol", "a.go", true},
      {"Edit", "read_file", "a.go", false},
      {"Read(x)", "read_file", "x", false},
      {"read_file(*.go)", "read_file", "a.go", true},
      // A rule with a subject never matches a call without one.
      {"read_file(*)", "read_file", "", false},
      {"Bash=x", "bash", "", false},
      // Prefix rules.
      {"Bash(git status:*)", "bash", "git status", true},
      {"Bash(git status:*)", "bash", "git status --short", true},
      {"Bash(git status:*)", "bash", "git statusx", false},
      {"Bash(git status:*)", "bash", "git  status", false},
      {"Bash(git status:*)", "bash", " git status", false},
      {"Bash(git status:*)", "bash", "git status; rm x", false},
      {"Bash(git status:*)", "bash", "git status && rm x", false},
      {"Bash(git status:*)", "bash", "git status $(rm x)", false},
      {"Bash(git status *)", "bash", "git status -s", true},
      {"Bash(git status *)", "bash", "git status|sh", false},
      // Escapes that assemble code for bash to run are no plain arguments.
      {"Bash(git status:*)", "bash", "git status ${X:=\\$\\(rm\\ x\\)}${X@P}", false},
      {"Bash(printf -v:*)", "bash", "printf -v a[\\$\\(rm\\ x\\)] y", false},
      {"Bash(printf -v:*)", "bash", "printf -v a y", true},
      // Glob rules see the whole command, shell syntax included.
      {"Bash(git*)", "bash", "git push; rm x", true},
      {"Bash(:*)", "bash", ":x", true},
      {"web_fetch(https://docs.*)", "web_fetch", "https://docs.rs/x", true},
      {"web_fetch(https://docs.*)", "web_fetch", "http://docs.rs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule + " / " + c.tool + " / " + c.subject);
    EXPECT_EQ(RuleMatchesString(c.rule, c.tool, c.subject), c.want);
  }
}

// The order shown: a deny match wins over everything, then ask, then an allow rule or the
// read-only flag, and only when none applies does the mode decide. So read-only "grep" is allowed
// under a deny mode, but "web_fetch" in the deny list is denied though it is read-only.
TEST(DecideTest, OrderOfRulesReadOnlyAndMode) {
  Policy p = New("deny", {"Bash(git:*)", "read_file", "", "(x)"}, {"Bash(git push:*)"},
                 {"Bash(git push --force:*)", "web_fetch"});
  // ParseRule gives nullopt for "" and "(x)", which is why New keeps two allow rules out of four
  // texts.
  ASSERT_EQ(p.Allow.size(), 2u);  // the blank and '(x)' texts are dropped
  struct Case {
    std::string tool;
    bool readOnly;
    std::string subject;
    Decision want;
  };
  // "git push origin" matches both the allow prefix "git:*" and the ask prefix "git push:*", and
  // ask wins; "git push --force" also matches the deny rule, which wins over both.
  const std::vector<Case> cases = {
      {"bash", false, "git log", Decision::kAllow},
      {"bash", false, "git push origin", Decision::kAsk},
      {"bash", false, "git push --force", Decision::kDeny},
      {"bash", false, "make", Decision::kDeny},           // the mode
      {"grep", true, "x", Decision::kAllow},              // read-only beats the mode
      {"web_fetch", true, "https://x", Decision::kDeny},  // deny beats read-only
      {"read_file", true, "a", Decision::kAllow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.subject);
    EXPECT_EQ(p.DecideSubject(c.tool, c.readOnly, c.subject), c.want);
  }
  // Decide takes raw JSON arguments and extracts the subjects itself. Here the ask list beats the
  // read-only flag for read_file, and a call that is neither read-only nor matched by any rule
  // falls to the ask mode.
  Policy ask = New("ask", {}, {"read_file"}, {"Bash(ls:*)"});
  EXPECT_EQ(ask.Decide("read_file", true, R"({"file_path":"a"})"), Decision::kAsk);
  EXPECT_EQ(ask.Decide("bash", true, R"({"command":"ls -la"})"), Decision::kDeny);
  EXPECT_EQ(ask.Decide("write_file", false, R"({"path":"a"})"), Decision::kAsk);
  // The same rule in the allow and deny lists gives deny.
  Policy both = New("allow", {"Bash(rm:*)"}, {}, {"Bash(rm:*)"});
  EXPECT_EQ(both.Decide("bash", false, R"({"command":"rm x"})"), Decision::kDeny);
}

// A tool reads one key, and the policy cannot know which: a call naming several subjects
// is refused or asked when any of them calls for it, and allowed by a rule only when that
// rule allows every one of them.
TEST(DecideTest, CallsThatNameSeveralSubjects) {
  const Policy editSrc = New("ask", {"Edit(src/*)"}, {}, {});
  const Policy denyEtc = New("allow", {}, {}, {"Edit(/etc/*)"});
  const Policy askEtc = New("allow", {}, {"Edit(/etc/*)"}, {});
  // The path value is judged as a bash subject too, so "rm -rf x" under path is denied just as it
  // is under command.
  const Policy shell = New("ask", {"Bash(git status:*)"}, {}, {"Bash(rm:*)"});
  // Under the deny mode grep is allowed by its read-only flag alone, until some subject matches
  // secret*.
  const Policy denyGrep = New("deny", {}, {}, {"grep(secret*)"});
  struct Case {
    std::string name;
    Policy policy;
    std::string tool;
    bool readOnly;
    std::string args;
    Decision want;
  };
  const std::vector<Case> cases = {
      // Once judged as "src/x" alone and allowed, while the tool wrote /etc/passwd.
      {"allow rule, first key inside", editSrc, "write_file", false,
       R"({"command":"src/x","path":"/etc/passwd"})", Decision::kAsk},
      {"allow rule, keys in reverse order", editSrc, "write_file", false,
       R"({"path":"/etc/passwd","command":"src/x"})", Decision::kAsk},
      {"allow rule, values swapped", editSrc, "write_file", false,
       R"({"command":"/etc/passwd","path":"src/x"})", Decision::kAsk},
      {"allow rule, file_path before path", editSrc, "edit_file", false,
       R"({"file_path":"src/x","path":"/etc/passwd"})", Decision::kAsk},
      {"allow rule matching every subject", editSrc, "write_file", false,
       R"({"file_path":"src/a","path":"src/b"})", Decision::kAllow},
      {"bare allow rule", New("ask", {"Edit"}, {}, {}), "write_file", false,
       R"({"command":"src/x","path":"/etc/passwd"})", Decision::kAllow},
      {"deny through the second key", denyEtc, "write_file", false,
       R"({"command":"src/x","path":"/etc/passwd"})", Decision::kDeny},
      {"deny through the first key", denyEtc, "write_file", false,
       R"({"command":"/etc/passwd","path":"src/x"})", Decision::kDeny},
      {"ask through the second key", askEtc, "edit_file", false,
       R"({"file_path":"src/x","path":"/etc/passwd"})", Decision::kAsk},
      {"bash, allowed command beside a path", shell, "bash", false,
       R"({"command":"git status","path":"x"})", Decision::kAsk},
      {"bash, deny through the path", shell, "bash", false,
       R"({"command":"git status","path":"rm -rf x"})", Decision::kDeny},
      {"bash, deny through the command", shell, "bash", false,
       R"({"command":"rm -rf x","path":"git status"})", Decision::kDeny},
      {"read-only still allows", denyGrep, "grep", true, R"({"pattern":"main","path":"src"})",
       Decision::kAllow},
      // The pattern was once hidden behind the path.
      {"deny through the pattern", denyGrep, "grep", true,
       R"({"pattern":"secret_key","path":"src"})", Decision::kDeny},
      {"allow mode decides", New("allow", {}, {}, {}), "write_file", false,
       R"({"command":"src/x","path":"/etc/passwd"})", Decision::kAllow},
      {"deny mode decides", New("deny", {}, {}, {}), "write_file", false,
       R"({"command":"src/x","path":"/etc/passwd"})", Decision::kDeny},
      // One subject, or one value under several keys: decided as before.
      {"one subject inside", editSrc, "write_file", false, R"({"path":"src/a"})", Decision::kAllow},
      {"one subject outside", editSrc, "write_file", false, R"({"path":"/etc/passwd"})",
       Decision::kAsk},
      {"same value twice", editSrc, "write_file", false, R"({"file_path":"src/a","path":"src/a"})",
       Decision::kAllow},
      {"empty second value", editSrc, "write_file", false, R"({"command":"","path":"src/a"})",
       Decision::kAllow},
      {"no subject", editSrc, "write_file", false, R"({"content":"x"})", Decision::kAsk},
      {"bash, one command", shell, "bash", false, R"({"command":"git status -s"})",
       Decision::kAllow},
      {"bash, one denied command", shell, "bash", false, R"({"command":"rm -rf x"})",
       Decision::kDeny},
  };
  // Decide on the JSON and DecideSubjects on the extracted list must give the same result for
  // every row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.policy.Decide(c.tool, c.readOnly, c.args), c.want);
    std::vector<std::string> subjects = Subjects(c.args);
    EXPECT_EQ(c.policy.DecideSubjects(c.tool, c.readOnly, subjects), c.want);
    // With more than one subject, Subject returns only the first, so DecideSubject would judge
    // part of the call; it is checked only for calls with at most one subject.
    if (subjects.size() <= 1) {
      EXPECT_EQ(c.policy.DecideSubject(c.tool, c.readOnly, Subject(c.args)), c.want);
    }
  }
}

TEST(RuleCoversTest, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // RuleCoversString(a, b) is true here when a matches every call b matches. An alias covers the
  // tools it names but not the reverse, a bare rule covers any subject of its tool, and empty text
  // on either side covers nothing. "Bash=ls *.md" does not cover "Bash(ls *.md)", since the
  // literal matches one string and the glob many, while "Bash(*)" covers that literal.
  // "Bash(git:*)" does not cover "Bash=git status; rm x" because the prefix form refuses the ';'.
  const std::vector<Case> cases = {
      {"Bash", "Bash(rm x)", true},
      {"Bash(git status:*)", "Bash(git status *)", true},
      {"Bash(git:*)", "Bash(git status)", true},
      {"Bash(git:*)", "Bash(git status:*)", false},
      {"Bash(*)", "Bash(ls)", true},
      {"Bash(*)", "Bash(ls *.md)", false},
      {"Bash(ls *.md)", "Bash(ls *.md)", true},
      {"Bash(x)", "Bash", false},
      {"Edit", "edit_file(src/*)", true},
      {"edit_file", "Edit", false},
      {"Edit(src/*)", "write_file(src/a.py)", true},
      {"bash", "Bash(ls)", true},
      {"Bash(ls)", "read_file(ls)", false},
      {"", "Bash", false},
      {"Bash", "", false},
      // Literal rules.
      {"Bash(git status:*)", "Bash=git status --short", true},
      {"Bash(git:*)", "Bash=git status; rm x", false},
      {"Bash=ls", "Bash(ls)", true},
      {"Bash(ls)", "Bash=ls", true},
      {"Bash=ls *.md", "Bash(ls *.md)", false},
      {"Bash(*)", "Bash=ls *.md", true},
      // A literal command ending in ":*" is one command, not a prefix rule.
      {"Bash=ls:*", "Bash(ls:*)", false},
      {"Bash(ls:*)", "Bash=ls:*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " covers " + c.b);
    EXPECT_EQ(RuleCoversString(c.a, c.b), c.want);
  }
}

TEST(FileMutationToolTest, ExactNames) {
  for (const char* t : {"edit_file", "multi_edit", "write_file", "delete_range", "delete_symbol",
                        "notebook_edit"}) {
    EXPECT_TRUE(IsFileMutationTool(t)) << t;
  }
  // Only the exact lower-case tool names above count; the rule aliases "Edit", "edit" and
  // "file_mutation", other tools and empty text are all rejected.
  for (const char* t : {"Edit", "edit", "file_mutation", "read_file", "bash", ""}) {
    EXPECT_FALSE(IsFileMutationTool(t)) << t;
  }
}

}  // namespace
}  // namespace tarnwick::permission
