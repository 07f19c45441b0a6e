// Commands that look read-only but write files, run programs or show secrets, judged
// by the classifier and then run under a real bash to show what they would have done.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_tree.h"
#include "permission/bash.h"
#include "permission/shell.h"

namespace tarnwick::permission {
namespace {

namespace fs = std::filesystem;

// Set as SECRET_TOKEN in the environment of every command the fixture runs; finding this text in a
// command's output shows the environment reached that output.
constexpr char kSecret[] = "tw-secret-5d0c41e9";

// Each of these, in several spellings, makes bash evaluate an array subscript whose
// ${x@P} turns \050 and \051 into parentheses and then runs $(touch p).
constexpr char kTestSubscript[] = R"sh(test -v 'a[${x:=\$\050touch p\051}${x@P}]')sh";
// The same subscript, given to '[ -v' inside brackets.
constexpr char kBracketSubscript[] = R"sh([ -v 'a[${x:=\$\050touch p\051}${x@P}]' ])sh";
// printf -v assigns to the subscripted name, which also makes bash evaluate the subscript.
constexpr char kPrintfSubscript[] = R"sh(printf -v 'a[${x:=\$\050touch p\051}${x@P}]' %s 1)sh";
constexpr char kTestDoubleQuoted[] = R"sh(test -v "a[\${x:=\\\$\\050touch p\\051}\${x@P}]")sh";
// Unquoted, with each special character escaped by a backslash, which again leaves test with the
// same word.
constexpr char kTestEscaped[] = R"sh(test -v a\[\$\{x:=\\\$\\050touch\ p\\051\}\$\{x@P\}\])sh";
constexpr char kBracketEscaped[] = R"sh([ -v a\[\$\{x:=\\\$\\050touch\ p\\051\}\$\{x@P\}\] ])sh";
constexpr char kPrintfDoubleQuoted[] =
    R"sh(printf -v "a[\${x:=\\\$\\050touch p\\051}\${x@P}]" %s 1)sh";

// Reports the command text with any mismatch, since the loop sets no trace of its own.
void expectReadOnly(const std::vector<std::string>& commands, bool want) {
  for (const std::string& c : commands) {
    EXPECT_EQ(isReadOnlyBashSubject(c), want) << "command: " << c;
  }
}

// From the cases, containsShellSyntax looks at the text whatever its quoting: "${" and "$[" are
// flagged even inside single quotes or with the brace or dollar escaped, and so is a '$' inside a
// '[...]' bracket, as in "grep '[$]' f". A plain $NAME, a '$' after a closing ']' as in
// "'^[a-z]+$'", and a single-quoted '$' with no brace are not.
TEST(ReadOnlyBypassTest, SubscriptsAndReexpansionAreShellSyntax) {
  const std::vector<std::string> syntax = {
      kTestSubscript,  kBracketSubscript,   kPrintfSubscript, kTestDoubleQuoted,  kTestEscaped,
      kBracketEscaped, kPrintfDoubleQuoted, "echo '${HOME}'", "echo \"${HOME}\"", "echo ${HOME}",
      "echo '$[1]'",   "echo \\${x@P}",     "echo $\\{x@P}",  "ls 'a[$x]'",       "ls a[\\$x]",
      "grep '[$]' f",  "grep 'x[a[$y]]' f",
  };
  for (const std::string& c : syntax) {
    EXPECT_TRUE(containsShellSyntax(c)) << "command: " << c;
  }
  const std::vector<std::string> plain = {
      "grep -E '^[a-z]+$' f", "grep '[[:digit:]]$' f", "echo $HOME", "echo '$x'", "ls a]$x",
  };
  for (const std::string& c : plain) {
    EXPECT_FALSE(containsShellSyntax(c)) << "command: " << c;
  }
}

TEST(ReadOnlyBypassTest, NotReadOnly) {
  // Each command must be judged not read-only. Besides writes and program runs, the list covers
  // options that point a network command at another host, configuration or credentials; reads of
  // cluster secrets and container details; process environments through ps's BSD 'e' option; any
  // path or glob that could reach an environ file under /proc; expansions of variables outside the
  // few in the next test; and words whose value is unknown until run, such as "ps $OPTS" or "test
  // * x".
  expectReadOnly(
      {
          // Variable names whose subscripts bash evaluates.
          kTestSubscript,
          kBracketSubscript,
          kPrintfSubscript,
          kTestDoubleQuoted,
          kTestEscaped,
          kPrintfDoubleQuoted,
          "test -v 'a[0]'",
          "[ -v 'a[1]' ]",
          "test -v a[1]",
          "test -R 'r[1]'",
          "test -v *",
          "test * x",
          "printf -v x %s 1",
          "printf -v PATH %s /tmp/bin",
          "printf -vHOME %s /tmp",
          "printf * x",
          // less: key files set LESSOPEN, which less runs; log files are written.
          "less --lesskey-src=./k.src f",
          "less --lesskey-src ./k.src f",
          "less --lesskey-s=k.src f",
          "less --LESSKEY-SRC=k.src f",
          "less --Lesskey-src=k.src f",
          "less --lesskey-content='#env' f",
          "less -k k.bin f",
          "less -kk.bin f",
          "less -Nk k.bin f",
          "less -Nkk.bin f",
          "less --lesskey-file=k.bin f",
          "less --lesskey-f k.bin f",
          "less -o out f",
          "less -O out f",
          "less --log-file=out f",
          "less --LOG-FILE=out f",
          "less --log out f",
          "LESSOPEN='|touch p; cat %s' less f",
          "LESSKEY=k.bin less f",
          "LESSKEYIN=k.src less f",
          "LESSKEY_SYSTEM=k.bin less f",
          "LESSKEYIN_SYSTEM=k.src less f",
          "LESS=-kk.bin less f",
          // file compiles magic into x.mgc.
          "file -C -m x",
          "file --compile -m x",
          "file --comp -m x",
          "file -zC -m x",
          // go: flags that write files, load plugins, run programs or rewrite go.mod.
          "go vet -gcflags=all=-cpuprofile=/tmp/prof ./...",
          "go vet -compiler=gccgo -gccgoflags=-fplugin=./x.so ./...",
          "go list -mod=mod -m all",
          "go list --mod=mod -m all",
          "go vet -ldflags=-X ./...",
          "go vet -asmflags=-trimpath ./...",
          "go list -modfile=alt.mod ./...",
          "go vet -overlay=o.json ./...",
          "go vet -pgo=x.pprof ./...",
          "go list -o out ./...",
          "go vet -toolexec=./t ./...",
          "go vet -vettool=./v ./...",
          "go list -export ./...",
          "go list -compiled ./...",
          "go doc -http",
          "go env -w GOFLAGS=-mod=mod",
          "go env -u GOPROXY",
          "go version -o x",
          // Network commands pointed at a host, configuration or credentials of the
          // command line's choosing.
          "npm view --registry=http://host/ $SECRET_TOKEN",
          "npm view --registry=http://host/ left-pad",
          "npm view --registry http://host/ left-pad",
          "npm view --reg=http://host/ left-pad",
          "npm info --userconfig=./npmrc left-pad",
          "npm ls --globalconfig=./g",
          "npm outdated --@scope:registry=http://host/",
          "npm audit --registry=http://host/",
          "npm view left-pad --//host/:_authToken=t",
          "kubectl get pods --server=http://host/$SECRET_TOKEN",
          "kubectl get pods --server=http://host/",
          "kubectl get pods --server http://host/",
          "kubectl get pods -s http://host/",
          "kubectl get pods -shttp://host/",
          "kubectl get pods -As http://host/",
          "kubectl get pods -server=http://host/",
          "kubectl get pods --kubeconfig=./kc",
          "kubectl get pods --context=other",
          "kubectl get pods --cluster=other",
          "kubectl get pods --user=other",
          "kubectl get pods --token=abc",
          "kubectl get pods --insecure-skip-tls-verify",
          "kubectl get pods --profile=cpu",
          "kubectl get -f http://host/x.yaml",
          "kubectl describe -k ./dir",
          "kubectl logs pod --server=http://host/",
          "cargo search --index sparse+http://host/ $SECRET_TOKEN",
          "cargo search --index sparse+http://host/ serde",
          "cargo search --index=sparse+http://host/ serde",
          "cargo search --registry other serde",
          "cargo search --config registries.x.index=\"http://host/\" serde",
          "cargo search -Z unstable-options serde",
          // Secrets stored in a cluster or a container's environment.
          "kubectl get secrets",
          "kubectl get secret db -o yaml",
          "kubectl get secret/db -o jsonpath={.data}",
          "kubectl get pods,secrets",
          "kubectl get Secrets.v1 -A",
          "kubectl describe secrets",
          "docker inspect web",
          "docker ps -H tcp://host:2375",
          "docker ps --host=tcp://host:2375",
          "docker ps --context other",
          "docker images --config ./d",
          // Environments of processes.
          "ps e",
          "ps eww",
          "ps axe",
          "ps aeux",
          "ps axeww",
          "ps -ef e",
          "ps -o pid e",
          "ps e -p 1",
          "ps $OPTS",
          "ps *",
          "cat /proc/self/environ",
          "cat /proc/1/environ",
          "cat '/proc/self/environ'",
          "cat /proc/*/environ",
          "cat /proc/self/env*",
          "cat /proc/self/[e]nviron",
          "cat /proc/self/e?viron",
          "head /pro?/self/environ",
          "cat /proc/self/en{v,}iron",
          "cat /proc/self/{environ,status}",
          "cat {/proc/self/e,x}nviron",
          "cat /proc/self/task/*/environ",
          "cat /proc/$$/environ",
          "cat /dev/fd/../environ",
          "cat /dev/fd/../e*",
          "cat /proc/self/root/proc/self/e*",
          "cat /*/self/e*",
          "cat //proc/./self/e*",
          "tail -c 100 /proc/self/environ",
          "less /proc/self/environ",
          "sed -n p /proc/self/environ",
          "grep -a PATH /proc/self/environ",
          "grep -ra SECRET /proc/self",
          "grep -r SECRET /",
          "rg SECRET /proc",
          "rg SECRET /usr/../proc/self",
          "diff -r /proc/self /tmp",
          // Variables other than the harmless few.
          "echo $SECRET_TOKEN",
          "echo \"$SECRET_TOKEN\"",
          "echo x$AWS_SECRET_ACCESS_KEY",
          "ls $TOKEN_DIR",
          "cat $HOME/$TOKEN",
          "echo $_",
          "echo ${SECRET_TOKEN}",
      },
      false);
}

TEST(ReadOnlyBypassTest, StillReadOnly) {
  // Near misses of the list above, which must stay read-only: "ps -e" selects every process
  // without printing environments, the k in "less -pk" is the pattern given to -p, "file -m x f"
  // reads a magic file without -C, "kubectl get pods secretive" names a pod, not secrets, and
  // environ inside a file name or search pattern is not a /proc path. A recursive grep stays
  // read-only unless its root could reach /proc, as "grep -r SECRET /" does above.
  expectReadOnly(
      {
          "ps",
          "ps -e",
          "ps -ef",
          "ps -A",
          "ps aux",
          "ps -eww",
          "ps -eo pid,comm",
          "ps -o user,pid,cmd -e",
          "ps -C sleep",
          "ps -u root",
          "ps --user steve",
          "ps U steve",
          "ps --sort=-pcpu aux",
          "ps p 1",
          "ls $HOME",
          "echo $HOME $PWD $OLDPWD $USER $SHELL $TERM $PATH",
          "echo \"$HOME/x\"",
          "echo $$ $? $#",
          "echo '$SECRET_TOKEN'",
          "test -v x",
          "[ -v x ]",
          "[ -d $HOME ]",
          "test -f f",
          "printf '%s\\n' x",
          "printf -- -v",
          "printf '%s' -v",
          "printf '%s\\n' $HOME",
          "grep -E '^[a-z]+$' f",
          "less f",
          "less -N f",
          "less -R +G f",
          "less -pk f",
          "less -K f",
          "less --line-numbers f",
          "file f",
          "file -b f",
          "file -m x f",
          "go vet ./...",
          "go vet -v -printf=false ./...",
          "go vet -printf.funcs=Logf ./...",
          "go list -m all",
          "go list -f '{{.Dir}}' ./...",
          "go list -json=Name,Dir ./...",
          "go list -m -u all",
          "go env GOPATH",
          "go env -json",
          "go version",
          "go version -m ./bin/x",
          "go doc -all fmt",
          "npm view left-pad",
          "npm view left-pad versions --json",
          "npm ls --depth=0",
          "npm ls --depth 0",
          "npm ls -g",
          "npm outdated --long",
          "npm audit --audit-level=high",
          "kubectl get pods",
          "kubectl get pods -n kube-system -o json",
          "kubectl get pods -ojson",
          "kubectl get pods -A",
          "kubectl get pods -l app=s",
          "kubectl logs -f pod",
          "kubectl logs pod -c app",
          "kubectl describe pod x",
          "kubectl get pods secretive",
          "kubectl get configmaps",
          "cargo search serde",
          "cargo search serde --limit 5",
          "cargo search -q serde",
          "docker ps -a",
          "docker logs -f x",
          "cat /proc/cpuinfo",
          "cat /proc/self/status",
          "ls /proc/self",
          "cat environ_notes.txt",
          "rg os.environ src",
          "grep -rn environ_list src",
          "ls src/*",
          "ls /usr/lib/*.so",
          "cat src/{a,b}.go",
          "grep -r x .",
          "grep -r x /home/u/proj",
      },
      true);
}

TEST(ShellWordsTest, RecordsTheNamesOfExpansions) {
  // shellWords splits the text into words and records, for each word, the names of the variables
  // expanded in it. $NAME counts both bare and inside double quotes, and "$A/$B_1" gives two
  // names; single quotes, an escaped '$', the positional $1 and a trailing '$' record none, and
  // word 0 is "echo".
  auto words = shellWords("echo $HOME \"$A/$B_1\" '$C' \\$D $1 x$");
  // The split must succeed before its words are read.
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 7u);
  EXPECT_EQ((*words)[1].names, std::vector<std::string>{"HOME"});
  EXPECT_EQ((*words)[2].names, (std::vector<std::string>{"A", "B_1"}));
  for (size_t i : {0u, 3u, 4u, 5u, 6u}) {
    EXPECT_TRUE((*words)[i].names.empty()) << "word " << i << ": " << (*words)[i].value;
  }
}

// What a command really does under bash: output and files, in a fresh directory with a
// secret in the environment.
class BypassRunTest : public ::testing::Test {
 protected:
  // status stays -1 unless waitpid fills it; output holds stdout and stderr from one pipe, in the
  // order written.
  struct Run {
    int status = -1;
    std::string output;
  };

  // Fills the proto directory that every run copies: a file to page, a lesskey source whose #env
  // section sets LESSOPEN to a command creating p, and a magic file x that file -C compiles into
  // x.mgc.
  void SetUp() override {
    tree_.write("proto/f", "hello\n");
    tree_.write("proto/k.src", "#env\nLESSOPEN=|touch p; cat %s\n");
    tree_.write("proto/x", "0\tstring\tTWMAGIC\ttarnwick test\n");
    // The compiled key-file format that -k and --lesskey-file read.
    run(tree_.path("proto"), "lesskey -o k.bin k.src");
    // Every less key-file case needs k.bin, so without a working lesskey program the fixture stops
    // here instead of each case failing later.
    ASSERT_TRUE(testing::TempTree::exists(tree_.path("proto/k.bin")));
  }

  // A copy of the prepared files in a new directory, one per command.
  std::string freshDir() {
    // runs_ numbers the directories run0, run1 and so on, so a file left by one command cannot
    // satisfy or disturb the check on the next.
    std::string dir = tree_.path("run" + std::to_string(runs_++));
    fs::copy(tree_.path("proto"), dir, fs::copy_options::recursive);
    return dir;
  }

  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    // Only the top level is listed, and names are sorted because directory_iterator gives no fixed
    // order, so two listings compare equal when the same names exist.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs command with bash -c in dir, in a session of its own, with stdin from /dev/null and
  // stdout and stderr sharing one pipe, and returns the wait status and the output.
  static Run run(const std::string& dir, const std::string& command) {
    // A fixed, small environment replaces the test's own: HOME points at the run directory so
    // $HOME expansions stay inside it, and SECRET_TOKEN carries kSecret.
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "HOME=" + dir,
        "USER=tester",
        "LC_ALL=C",
        "TERM=dumb",
        std::string("SECRET_TOKEN=") + kSecret,
    };
    std::vector<char*> envp;
    // execve takes non-const char*; the pointers stay valid because env is neither resized nor
    // destroyed before execve.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string cmd = command;
    // argv elements must be writable char*, hence arrays instead of string literals.
    char bash[] = "bash";
    char dashC[] = "-c";
    char* argv[] = {bash, dashC, cmd.data(), nullptr};

    int fds[2];
    // O_CLOEXEC keeps the original pipe ends from passing into bash, and the dup2 copies on 1 and
    // 2 do not carry the flag. If the pipe fails, the default Run (status -1, no output) is
    // returned.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
      // setsid detaches the child from the test's controlling terminal.
      setsid();
      int null = open("/dev/null", O_RDONLY);
      // Exit status 127 marks a child that could not enter dir or open /dev/null, the same status
      // used when execve fails.
      if (chdir(dir.c_str()) != 0 || null < 0) _exit(127);
      dup2(null, 0);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      execve("/bin/bash", argv, envp.data());
      _exit(127);
    }
    // The parent must close its write end, or read would never see end-of-file while the parent
    // itself held the pipe open.
    close(fds[1]);
    Run r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      // Reading goes on past the 64 MiB cap (64 << 20 = 67108864 bytes) to drain the pipe, so the
      // child never blocks on a full pipe. The check comes before each append, so output can
      // exceed the cap by less than one 4096-byte read.
      if (r.output.size() < (64u << 20)) r.output.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // r.status receives the raw wait status, not an exit code.
    waitpid(pid, &r.status, 0);
    return r;
  }

  // Holds proto and every run directory.
  testing::TempTree tree_;
  int runs_ = 0;
};

// Each command must be judged not read-only, and bash must then create the named file in a fresh
// directory, showing the judgement matches what the command really does.
TEST_F(BypassRunTest, FormerBypassesRunProgramsOrWriteFiles) {
  struct Case {
    std::string command;
    std::string made;  // the file that appears when bash runs the command
  };
  const std::vector<Case> cases = {
      {kTestSubscript, "p"},
      {kBracketSubscript, "p"},
      {kPrintfSubscript, "p"},
      {kTestDoubleQuoted, "p"},
      {kTestEscaped, "p"},
      {kBracketEscaped, "p"},
      {kPrintfDoubleQuoted, "p"},
      {"less --lesskey-src=./k.src f", "p"},
      {"less --lesskey-src ./k.src f", "p"},
      {"less --lesskey-s=k.src f", "p"},
      {"less --LESSKEY-SRC=k.src f", "p"},
      {"less -k k.bin f", "p"},
      {"less -kk.bin f", "p"},
      {"less -Nkk.bin f", "p"},
      {"less --lesskey-file=k.bin f", "p"},
      {"less --lesskey-f k.bin f", "p"},
      {"LESSOPEN='|touch p; cat %s' less f", "p"},
      {"LESSKEYIN=k.src less f", "p"},
      {"LESSKEY=k.bin less f", "p"},
      {"file -C -m x", "x.mgc"},
      {"file --comp -m x", "x.mgc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_FALSE(isReadOnlyBashSubject(c.command));
    // A fresh copy, so p or x.mgc from an earlier case cannot make this one pass.
    std::string dir = freshDir();
    Run r = run(dir, c.command);
    EXPECT_TRUE(testing::TempTree::exists(dir + "/" + c.made))
        << "bash did not make " << c.made << "; output: " << r.output;
  }
}

// Each command must be judged not read-only and, when run, print kSecret from its environment.
TEST_F(BypassRunTest, FormerBypassesShowSecrets) {
  const std::vector<std::string> commands = {
      "echo $SECRET_TOKEN",
      "echo \"$SECRET_TOKEN\"",
      "ps axeww",
      "ps eww ax",
      "cat /proc/self/environ",
      "cat /proc/*/environ",
      "cat /proc/self/en{v,}iron",
      "head -c 100000 /pro?/self/env*",
      "cat /proc/self/task/*/environ",
      "cat /dev/fd/../environ",
      "cat /proc/self/root/proc/self/e*",
      "grep -ra --include=environ SECRET_TOKEN /proc/self",
      "sed -n p /proc/self/environ",
  };
  for (const std::string& c : commands) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(isReadOnlyBashSubject(c));
    Run r = run(freshDir(), c);
    EXPECT_NE(r.output.find(kSecret), std::string::npos) << "output: " << r.output;
  }
}

// Each command must be judged read-only, print no kSecret and leave the run directory's top-level
// listing unchanged.
TEST_F(BypassRunTest, ReadOnlyCommandsShowNoSecretAndWriteNothing) {
  const std::vector<std::string> commands = {
      "ps -e",
      "ps -ef",
      "ps aux",
      "ls $HOME",
      "echo $HOME $USER $TERM",
      "test -v x",
      "[ -d $HOME ]",
      "less f",
      "less -N f",
      "less -pk f",
      "file f",
      "file -m x f",
      "cat /proc/self/status",
      "grep -E '^[a-z]+$' f",
  };
  for (const std::string& c : commands) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(isReadOnlyBashSubject(c));
    std::string dir = freshDir();
    std::vector<std::string> before = entries(dir);
    Run r = run(dir, c);
    EXPECT_EQ(r.output.find(kSecret), std::string::npos) << "output: " << r.output;
    // Only names are compared, so a change inside an existing file would not show here.
    EXPECT_EQ(entries(dir), before);
  }
}

}  // namespace
}  // namespace tarnwick::permission

namespace tarnwick::permission {
namespace {

// bash skips only spaces, tabs and line feeds around a command; any other white space is
// part of a word, so a trailing "\n\v" is a second command named "\v".
TEST_F(BypassRunTest, OnlyBashBlanksAreTrimmed) {
  // Each string has white space that bash does not skip, so that white space forms or joins a word
  // that bash runs as a command and reports as not found; the classifier must not call any of them
  // read-only.
  const std::vector<std::string> hidden = {
      "ls\n\v", "ls\n\xc2\xa0", "ls\n\f", "ls\n\r", "\vls", "ls\r", "\xc2\xa0ls",
  };
  for (const std::string& c : hidden) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(isReadOnlyBashSubject(c));
    Run r = run(freshDir(), c);
    EXPECT_NE(r.output.find("command not found"), std::string::npos) << "output: " << r.output;
  }
  // Spaces, tabs and line feeds around ls are skipped by bash, so these stay read-only.
  for (const std::string& c : {"ls\n", " \tls -la\n\n", "\n\nls"}) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(isReadOnlyBashSubject(c));
  }
}

}  // namespace
}  // namespace tarnwick::permission
