/*
 * Tests reading git status. loadGitStatus finds the top level, the branch or a detached hash, line
 * counts from a numstat diff against HEAD and the untracked entries from porcelain status. gitTag
 * draws these as name@branch (+added -removed ?untracked). runGit and fetchGitStatus bound each
 * run by an output cap and a deadline. Real repositories are built with the git helper. Fake git
 * scripts placed first on PATH record each run's arguments, directory and environment, or act out
 * failures, hangs and large output.
 */
#include "cli/chat/git_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"

namespace tarnwick::cli {
namespace {

using testing::TempTree;
using testsupport::EnvOverride;

// Reads in binary mode so that the NUL separators of a saved environment survive.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Keeps empty fields between separators but drops a trailing empty one: "a\0b\0" gives {a, b}, so
// a final newline or NUL adds no field.
std::vector<std::string> splitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Runs a shell command for a test's set-up; its standard output.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "popen: " << cmd;
    return out;
  }
  char buf[4096];
  // The output is read to EOF before pclose, so a command with large output is not left blocked. A
  // nonzero exit status fails the test and shows the output.
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(f), 0) << cmd << "\n" << out;
  return out;
}

// git for set-up, away from the machine's configuration.
std::string git(const std::string& dir, const std::string& args) {
  // The global config points at /dev/null and the system config is off, so the machine's settings
  // do not leak in. An identity and signing-off are passed per command because commits need them.
  // 2>&1 puts error text into the returned output.
  return sh("GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '" + dir +
            "' -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false " + args +
            " 2>&1");
}

// The git runs of the code under test see no configuration of the machine either.
class GitStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
  }
  void TearDown() override { colorEnabled = false; }

  // A repository "proj" with one commit of f.txt ("a\nb\n") and an empty folder "sub".
  std::string repo(bool commit = true) {
    std::string dir = tree_.mkdir("proj");
    tree_.mkdir("proj/sub");
    // -b main fixes the branch name, so the expectations do not depend on git's default branch.
    git(dir, "init -q -b main");
    if (commit) {
      tree_.write("proj/f.txt", "a\nb\n");
      git(dir, "add f.txt");
      git(dir, "commit -q -m first");
    }
    return dir;
  }

  // Puts an executable "git" with the given shell body first on PATH.
  void fakeGit(const std::string& body) {
    std::string path = tree_.write("bin/git", "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    // Each call prepends bin again. That first entry is always the same directory, so the most
    // recently written script is the one found.
    env_.Set("PATH", tree_.path("bin") + ":" + base::env::Get("PATH"));
  }

  TempTree tree_;
  // env_ is declared after tree_, so it is destroyed first and restores PATH and the git variables
  // before the tree is removed.
  EnvOverride env_{{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
};

TEST_F(GitStatus, RealRepositories) {
  struct Case {
    const char* name;
    bool commit;
    std::function<void(TempTree&, const std::string&)> change;
    gitStatus want;
    std::string tag;
  };
  // The fields of want are name, branch, detached flag, added, removed and untracked, in the order
  // the tag shows them.
  const Case cases[] = {
      {"changes and untracked files",
       true,
       [](TempTree& t, const std::string&) {
         // f.txt goes from a,b to a,x,y,z: b is removed and x, y and z are added, giving +3 -1.
         t.write("proj/f.txt", "a\nx\ny\nz\n");
         t.write("proj/u1.txt", "u");
         t.write("proj/u2.txt", "u");
       },
       {"proj", "main", false, 3, 1, 2},
       "proj@main (+3 -1 ?2)"},
      {"only removed lines",
       true,
       [](TempTree& t, const std::string&) { t.write("proj/f.txt", "a\n"); },
       {"proj", "main", false, 0, 1, 0},
       "proj@main (+0 -1)"},
      {"staged changes count against HEAD",
       true,
       [](TempTree& t, const std::string& dir) {
         // Going from a,b to a,b,c adds one line. It still counts after staging because the diff
         // is taken against HEAD.
         t.write("proj/f.txt", "a\nb\nc\n");
         git(dir, "add f.txt");
       },
       {"proj", "main", false, 1, 0, 0},
       "proj@main (+1 -0)"},
      {"a binary file adds nothing",
       true,
       [](TempTree& t, const std::string& dir) {
         // Binary changes appear as "-" counts in numstat and add nothing, so only f.txt's extra
         // line counts.
         t.write("proj/bin.dat", std::string("\0\1\2", 3));
         git(dir, "add bin.dat");
         git(dir, "commit -q -m bin");
         t.write("proj/bin.dat", std::string("\0\3", 2));
         t.write("proj/f.txt", "a\nb\nc\n");
       },
       {"proj", "main", false, 1, 0, 0},
       "proj@main (+1 -0)"},
      {"untracked file and folder",
       true,
       [](TempTree& t, const std::string&) {
         // With normal untracked mode git lists the folder d/ as one entry, so new.txt plus d/
         // give ?2.
         t.write("proj/new.txt", "n");
         t.write("proj/d/one.txt", "1");
         t.write("proj/d/two.txt", "2");
       },
       {"proj", "main", false, 0, 0, 2},
       "proj@main (?2)"},
      {"clean",
       true,
       [](TempTree&, const std::string&) {},
       {"proj", "main", false, 0, 0, 0},
       "proj@main"},
      {"fresh repository without commits",
       false,
       [](TempTree& t, const std::string&) { t.write("proj/new.txt", "n\nm\n"); },
       {"proj", "main", false, 0, 0, 1},
       "proj@main (?1)"},
  };
  // The fresh-repository case has no HEAD to diff, yet the read must still succeed with zero line
  // counts and the untracked file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's repository is removed so every case starts from an empty folder.
    std::filesystem::remove_all(tree_.path("proj"));
    std::string dir = repo(c.commit);
    c.change(tree_, dir);
    // Reading from proj/sub checks that the top level is found from a subfolder and that its base
    // name becomes the name.
    auto st = loadGitStatus(base::Context::Background(), tree_.path("proj/sub"));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(*st, c.want);
    // The mode colour only tints the name, so with colour off it leaves no trace in the tag.
    EXPECT_EQ(gitTag(*st, statusModeColor("ask", false)), c.tag);
  }
}

TEST_F(GitStatus, DetachedHeadShowsTheShortHashInTheWarningColour) {
  std::string dir = repo();
  // --detach leaves HEAD on the current commit with no branch.
  git(dir, "checkout -q --detach");
  std::string hash = sh("git -C '" + dir + "' rev-parse --short HEAD");
  // Strips the trailing newline of the command output.
  hash.erase(hash.find_last_not_of('\n') + 1);
  ASSERT_FALSE(hash.empty());

  auto st = loadGitStatus(base::Context::Background(), dir);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, (gitStatus{"proj", hash, true, 0, 0, 0}));
  EXPECT_EQ(gitTag(*st, statusModeColor("ask", false)), "proj@" + hash);

  colorEnabled = true;
  std::string tag = gitTag(*st, statusModeColor("yolo", false));
  // In yolo mode the name takes the red mode colour, and a detached hash is yellow where a branch
  // would be green.
  EXPECT_EQ(tag, sgr(fgSGR("#e5484d", 167), "proj") + dim("@") + yellow(hash));
  EXPECT_NE(yellow(hash), green(hash));
}

// Changes the working directory for one scope and restores it on destruction. refreshGitStatus
// takes no directory, so the test moves into one.
struct Chdir {
  explicit Chdir(const std::string& dir) : old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~Chdir() { std::filesystem::current_path(old); }
  std::filesystem::path old;
};

TEST_F(GitStatus, AFolderThatIsNoRepositoryGivesTheZeroStatusAndNoTag) {
  std::string plain = tree_.mkdir("plain");
  // Outside a repository the load fails instead of giving an empty status.
  EXPECT_FALSE(loadGitStatus(base::Context::Background(), plain).has_value());

  Chdir in(plain);
  // refreshGitStatus returns a command. Calling it with a context gives a message that must carry
  // the zero status and draw no tag.
  tui::Msg msg = refreshGitStatus()(base::Context::Background());
  ASSERT_TRUE(msg.Is<gitStatusMsg>());
  EXPECT_EQ(msg.As<gitStatusMsg>()->status, gitStatus{});
  EXPECT_EQ(gitTag(msg.As<gitStatusMsg>()->status, statusModeColor("", false)), "");
}

TEST_F(GitStatus, RunsSeenByAFakeGit) {
  // Records each run's arguments, directory and environment (as the kernel handed it over).
  std::string top = tree_.mkdir("proj");
  tree_.mkdir("proj/sub");
  std::string log = tree_.mkdir("log");
  // The script numbers its runs through a count file and logs each run's arguments, physical
  // working directory and /proc environment. It then answers the four expected commands, and any
  // other command exits 1.
  fakeGit(
      "n=$(cat " + log + "/count 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + log +
      "/count\n"
      "printf '%s' \"$*\" > " +
      log +
      "/$n.args\n"
      "pwd -P > " +
      log +
      "/$n.dir\n"
      "cat /proc/$$/environ > " +
      log +
      "/$n.env\n"
      "case \"$*\" in\n"
      "  'rev-parse --show-toplevel') echo '" +
      top +
      "' ;;\n"
      "  'symbolic-ref --quiet --short HEAD') echo main ;;\n"
      "  'diff --numstat HEAD --') printf '3\\t1\\tf.txt\\n-\\t-\\tbin\\n' ;;\n"
      "  'status --porcelain=v1 --untracked-files=normal') printf ' M f.txt\\n?? a\\n?? b\\n' ;;\n"
      "  *) exit 1 ;;\n"
      "esac\n");
  // An inherited value must not win over ours: git reads the first entry of a name.
  env_.Set("GIT_OPTIONAL_LOCKS", "1");
  // A marker variable checks that the rest of the environment still reaches git.
  env_.Set("TW_FAKE_GIT_MARK", "seen");

  auto st = loadGitStatus(base::Context::Background(), tree_.path("proj/sub"));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(*st, (gitStatus{"proj", "main", false, 3, 1, 2}));
  EXPECT_EQ(gitTag(*st, statusModeColor("ask", false)), "proj@main (+3 -1 ?2)");

  const std::vector<std::string> wantArgs = {
      "rev-parse --show-toplevel", "symbolic-ref --quiet --short HEAD", "diff --numstat HEAD --",
      "status --porcelain=v1 --untracked-files=normal"};
  // There must be exactly four runs, in the listed order.
  ASSERT_EQ(readFile(log + "/count"), "4\n");
  for (size_t i = 0; i < wantArgs.size(); ++i) {
    std::string n = std::to_string(i + 1);
    SCOPED_TRACE("run " + n);
    EXPECT_EQ(readFile(log + "/" + n + ".args"), wantArgs[i]);
    // The first run starts in the given folder to find the top level. The later runs start in the
    // top level it printed.
    EXPECT_EQ(readFile(log + "/" + n + ".dir"), (i == 0 ? tree_.path("proj/sub") : top) + "\n");
    std::vector<std::string> env = splitOn(readFile(log + "/" + n + ".env"), '\0');
    ASSERT_FALSE(env.empty());
    // The inherited entry is removed and GIT_OPTIONAL_LOCKS=0 is appended last, so exactly one
    // entry exists whichever entry git reads.
    EXPECT_EQ(env.back(), "GIT_OPTIONAL_LOCKS=0");
    EXPECT_EQ(
        std::count_if(env.begin(), env.end(),
                      [](const std::string& e) { return e.starts_with("GIT_OPTIONAL_LOCKS="); }),
        1);
    EXPECT_NE(std::find(env.begin(), env.end(), "TW_FAKE_GIT_MARK=seen"), env.end());
  }
}

TEST_F(GitStatus, BranchFallbacksAndAnEmptyTopLevel) {
  std::string top = tree_.mkdir("proj");
  // The script reads the mode file on each run, so rewriting the file changes git's answers
  // without a new script.
  std::string mode = tree_.write("mode", "hash");
  // "hash": only the short-hash run answers; "late": only the last branch run; "none": no
  // branch run; "blank": the top level is white space.
  fakeGit("m=$(cat " + mode +
          ")\n"
          "case \"$m:$*\" in\n"
          "  blank:rev-parse\\ --show-toplevel) printf ' \\n\\t\\n' ;;\n"
          "  *:rev-parse\\ --show-toplevel) echo '" +
          top +
          "' ;;\n"
          "  hash:rev-parse\\ --short\\ HEAD) echo ab12cd3 ;;\n"
          "  late:symbolic-ref\\ --short\\ HEAD) echo '  topic  ' ;;\n"
          "  *:symbolic-ref\\ --quiet\\ --short\\ HEAD) echo '   ' ;;\n"
          "  *) exit 1 ;;\n"
          "esac\n");
  struct Case {
    const char* mode;
    gitStatus want;
  };
  // Blank output counts as no answer. In hash mode, the --quiet symbolic-ref prints only blanks,
  // so the short hash is used and the status is detached. In late mode, the final symbolic-ref
  // answers and its value is trimmed. In none mode, the branch falls back to HEAD, detached.
  const Case cases[] = {
      {"hash", {"proj", "ab12cd3", true, 0, 0, 0}},
      {"late", {"proj", "topic", false, 0, 0, 0}},
      {"none", {"proj", "HEAD", true, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    tree_.write("mode", c.mode);
    auto st = loadGitStatus(base::Context::Background(), "");
    ASSERT_TRUE(st.has_value()) << c.mode;
    EXPECT_EQ(*st, c.want) << c.mode;
  }
  tree_.write("mode", "blank");
  auto st = loadGitStatus(base::Context::Background(), "");
  // A top level that is only white space is an error, not an empty name.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "empty git root");
}

TEST_F(GitStatus, RunGitNamesTheExitStatusAndReadsPastTheCap) {
  // 200 KB of output, more than a pipe holds: the child must not block on a full pipe.
  fakeGit(
      "case \"$1\" in\n"
      "  fail) echo partial; exit 3 ;;\n"
      "  big) head -c 200000 /dev/zero | tr '\\0' x; echo done >&2 ;;\n"
      "esac\n");
  // The failure message must name the exit status, even though some output was printed.
  auto failed = runGit(base::Context::Background(), "", {"fail"}, 1024);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("exit status 3"), std::string::npos)
      << failed.error().message();

  // A cap of 10 keeps only the first 10 bytes of output, yet the run must still finish without
  // blocking.
  auto big = runGit(base::Context::Background(), "", {"big"}, 10);
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(*big, "xxxxxxxxxx");
}

TEST_F(GitStatus, OneBudgetForTheWholeReadAndTheSleeperIsKilled) {
  std::string top = tree_.mkdir("proj");
  std::string log = tree_.mkdir("log");
  // The second run starts a child and waits for it; later runs must never start.
  fakeGit("n=$(cat " + log + "/count 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + log +
          "/count\n"
          "case $n in\n"
          "  1) echo '" +
          top +
          "' ;;\n"
          "  2) sleep 60 & echo $! >> " +
          log + "/pids; echo $$ >> " + log +
          "/pids; wait ;;\n"
          "  *) echo $n >> " +
          log +
          "/late; exit 1 ;;\n"
          "esac\n");
  // The read's own budget is short for a loaded machine, which may not even reach the
  // second run within it; the same single deadline is given here with room to spare, and
  // fetchGitStatus's own budget is checked below with a git that hangs at once.
  constexpr auto kBudget = std::chrono::seconds(5);
  auto start = std::chrono::steady_clock::now();
  // One deadline covers every run, and cancel releases it once the read returns.
  auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), kBudget);
  auto read = loadGitStatus(bounded, "");
  cancel();
  auto took = std::chrono::steady_clock::now() - start;
  // A failed read would become the zero status and fail the check below. So the expectation is
  // that the timed-out branch run falls back to HEAD, detached, with zero counts.
  gitStatus st = read ? *read : gitStatus{};

  // The read must last at least the budget, which shows the hanging run was waited on until the
  // deadline.
  EXPECT_GE(took, kBudget);
  EXPECT_LT(took, kBudget + std::chrono::seconds(20));  // the sleeper runs 60 s
  EXPECT_EQ(st, (gitStatus{"proj", "HEAD", true, 0, 0, 0}));
  // No run may start after the deadline, so the late file must not exist.
  EXPECT_FALSE(std::filesystem::exists(log + "/late"));
  std::vector<std::string> pids = splitOn(readFile(log + "/pids"), '\n');
  // The two pids are the sleeper and the fake git shell. Both must end, so the kill at the
  // deadline reaches the sleeper child and not only the direct git process.
  ASSERT_EQ(pids.size(), 2u);
  for (const std::string& pid : pids) {
    EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessGone(std::stoi(pid)); }))
        << "process " << pid << " still runs";
  }

  // A git that never answers: the whole read ends with its budget and is the zero value.
  fakeGit("sleep 60 & echo $! >> " + log + "/hung; wait\n");
  start = std::chrono::steady_clock::now();
  // fetchGitStatus applies its own kGitStatusBudget and turns the failed read into the zero
  // status.
  EXPECT_EQ(fetchGitStatus(base::Context::Background()), gitStatus{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGitStatusBudget + std::chrono::seconds(20));
  for (const std::string& pid : splitOn(readFile(log + "/hung"), '\n')) {
    EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessGone(std::stoi(pid)); }))
        << "process " << pid << " still runs";
  }
}

TEST(GitStatusParse, NumstatAndUntracked) {
  struct Numstat {
    const char* out;
    int64_t added, removed;
  };
  // Counts add up over lines. A non-number field counts 0 for its side, and so does an overflowing
  // number. Lines with fewer than two fields add nothing. Any run of blanks separates fields.
  const Numstat numstat[] = {
      {"", 0, 0},
      {"3\t1\tf.txt\n", 3, 1},
      {"3\t1\ta\n2\t5\tb\n\n", 5, 6},
      {"-\t-\tbin.dat\n4\t0\tf.txt\n", 4, 0},
      {"7\tx\tf.txt\n", 7, 0},
      {"y\t2\tf.txt\n", 0, 2},
      {"5\n\n9 \n", 0, 0},
      {"  1   2   spaced name\n", 1, 2},
      {"99999999999999999999\t1\thuge\n", 0, 1},
  };
  for (const Numstat& c : numstat) {
    EXPECT_EQ(parseGitNumstat(c.out), std::make_pair(c.added, c.removed)) << c.out;
  }
  struct Untracked {
    const char* out;
    int64_t want;
  };
  const Untracked untracked[] = {
      {"", 0},      {"?? a.txt\n M f.txt\n", 1}, {"??\n", 0},
      {"??a\n", 0}, {"?? a\n?? d/\n\n\n", 2},    {"A  staged\n?? x", 1},
  };
  for (const Untracked& c : untracked) EXPECT_EQ(countUntracked(c.out), c.want) << c.out;
}

TEST(GitStatusTag, ModeColourAndDrawing) {
  InitTheme();
  // yolo gets the same colour whatever the second argument is. For ask or an empty mode, the
  // second argument alone picks between two other colours.
  EXPECT_EQ(statusModeColor("yolo", false), (cliColor{"#e5484d", 167}));
  EXPECT_EQ(statusModeColor("yolo", true), (cliColor{"#e5484d", 167}));
  EXPECT_EQ(statusModeColor("ask", true), (cliColor{"#2563eb", 27}));
  EXPECT_EQ(statusModeColor("", true), (cliColor{"#2563eb", 27}));
  EXPECT_EQ(statusModeColor("ask", false), (cliColor{"#f59e0b", 214}));
  EXPECT_EQ(statusModeColor("", false), (cliColor{"#f59e0b", 214}));

  colorEnabled = false;
  const cliColor ask = statusModeColor("ask", false);
  // An empty or blank name or branch draws no tag at all.
  EXPECT_EQ(gitTag(gitStatus{}, ask), "");
  EXPECT_EQ(gitTag(gitStatus{" \t", "main"}, ask), "");
  EXPECT_EQ(gitTag(gitStatus{"proj", "  "}, ask), "");
  // A directory name is outside text: no escape but colour reaches the terminal.
  EXPECT_EQ(gitTag(gitStatus{"pr\x1b]52;c;aGk=\x07o\x1b[2Jj", "main", false, 0, 0, 1}, ask),
            "proj@main (?1)");

  colorEnabled = true;
  gitStatus st{"proj", "main", false, 3, 1, 2};
  // With colour on, the name uses the mode colour, separators and brackets are dim, the branch and
  // additions are green, removals red and untracked yellow, with plain spaces between the counts.
  EXPECT_EQ(gitTag(st, ask), sgr(fgSGR("#f59e0b", 214), "proj") + dim("@") + green("main") +
                                 dim(" (") + green("+3") + " " + red("-1") + " " + yellow("?2") +
                                 dim(")"));
  // Colour is turned off again because this plain TEST has no fixture to reset the shared flag.
  colorEnabled = false;
}

}  // namespace
}  // namespace tarnwick::cli
