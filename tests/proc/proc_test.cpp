#include "proc/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/env.h"
#include "proc/bounded_run.h"
#include "read_line.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"

namespace tarnwick::proc {
namespace {

using base::Context;
using testing::Eventually;
using testing::LiveDescendants;
using testing::ProcessGone;
using testing::ReadProcStat;
using testutil::readLine;

struct Ran {
  std::string out;
  std::string err;
  ExitStatus status;
};

/// Copies a started child's output and waits for it.
Ran finish(Cmd& c) {
  Ran r;
  auto copied = c.Process->CopyOutput(Context(), [&](Stream s, std::string_view data) {
    (s == Stream::kStdout ? r.out : r.err) += data;
  });
  EXPECT_TRUE(copied.has_value());
  auto st = c.Process->Wait(Context());
  EXPECT_TRUE(st.has_value());
  if (st) r.status = *st;
  return r;
}

Ran run(Cmd c) {
  auto started = Start(c);
  if (!started) {
    ADD_FAILURE() << started.error().message();
    return {};
  }
  return finish(c);
}

TEST(StartTest, RunsProgramWithArgumentsAndSeparateStreams) {
  Cmd c;
  c.Path = "sh";  // looked up in PATH
  c.Args = {"-c", "printf 'out %s' \"$1\"; printf err >&2; exit 3", "sh", "a b;$(x)"};
  Ran r = run(c);
  EXPECT_EQ(r.out, "out a b;$(x)");  // arguments reach the program untouched
  EXPECT_EQ(r.err, "err");
  EXPECT_TRUE(r.status.Exited);
  EXPECT_EQ(r.status.Code, 3);
  EXPECT_EQ(r.status.String(), "exit status 3");
  EXPECT_FALSE(r.status.Success());
}

TEST(StartTest, StderrJoinsStdout) {
  Cmd c = Shell("printf a; printf b >&2; printf c");
  c.StderrToStdout = true;
  Ran r = run(c);
  EXPECT_EQ(r.out, "abc");
  EXPECT_EQ(r.err, "");
}

TEST(StartTest, StdinIsNullDeviceAndOnlyStandardStreamsAreInherited) {
  // A descriptor opened without close-on-exec by some other code must not leak either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Cmd holder = Shell("cat >/dev/null");  // holds a stdin pipe while the next child starts
  holder.Stdin = Stdio::kPipe;
  ASSERT_TRUE(Start(holder).has_value());

  Ran r = run(Shell("readlink /proc/self/fd/0; ls /proc/self/fd"));
  EXPECT_EQ(r.out, "/dev/null\n0\n1\n2\n3\n");  // 3 is ls's own listing of the directory
  ::close(leaky);
  holder.Process->CloseStdin();
  EXPECT_TRUE(finish(holder).status.Success());
}

TEST(StartTest, WritesStdinAndSeesEndOfFile) {
  Cmd c;
  c.Path = "cat";
  c.Stdin = Stdio::kPipe;
  ASSERT_TRUE(Start(c).has_value());
  std::string big(1 << 20, 'x');  // larger than a pipe buffer: the write must keep going
  std::thread writer([&] {
    EXPECT_TRUE(c.Process->WriteStdin(Context(), big).has_value());
    c.Process->CloseStdin();
  });
  Ran r = finish(c);
  writer.join();
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_TRUE(r.status.Success());
  auto again = c.Process->WriteStdin(Context(), "late");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), base::ErrorKind::kClosed));
}

TEST(StartTest, DirectoryAndEnvironment) {
  testing::TempTree tree;
  const std::string dir = tree.root();
  Cmd c = Shell("pwd; echo \"$ONLY\"; env | wc -l");
  c.Dir = dir;
  c.Env = std::vector<std::string>{"ONLY=yes"};
  Ran r = run(c);
  // dash adds PWD (and perhaps OLDPWD) of its own, but nothing of ours arrives.
  EXPECT_TRUE(r.out.starts_with(dir + "\nyes\n")) << r.out;
}

TEST(StartTest, StartFailuresAreReportedAndLeaveNoProcess) {
  struct Case {
    Cmd cmd;
    std::string message;
  };
  Cmd missing;
  missing.Path = "tarnwick-no-such-program";
  Cmd absent;
  absent.Path = "/nonexistent/prog";
  Cmd badDir = Shell("true");
  badDir.Dir = "/nonexistent-dir";
  testing::TempTree tree;
  const std::filesystem::path plainFile = tree.write("plain", "not a program\n");
  std::filesystem::permissions(
      plainFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Cmd notExecutable;
  notExecutable.Path = plainFile.string();
  const std::vector<Case> cases = {
      {missing, "exec: \"tarnwick-no-such-program\": executable file not found in $PATH"},
      {absent, "fork/exec /nonexistent/prog: no such file or directory"},
      {badDir, "chdir /nonexistent-dir: no such file or directory"},
      {notExecutable, "fork/exec " + plainFile.string() + ": permission denied"},
  };
  for (Case tc : cases) {
    for (bool tracked : {false, true}) {
      Cmd c = tc.cmd;
      std::string got;
      if (tracked) {
        auto job = StartTracked(c);
        ASSERT_FALSE(job.has_value());
        got = job.error().message();
      } else {
        auto s = Start(c);
        ASSERT_FALSE(s.has_value());
        got = s.error().message();
      }
      EXPECT_EQ(got, tc.message);
      EXPECT_FALSE(c.Process);
    }
  }
  Cmd c = missing;
  EXPECT_TRUE(base::Is(Start(c).error(), base::ErrorKind::kNotExist));
  c = notExecutable;
  EXPECT_TRUE(base::Is(Start(c).error(), base::ErrorKind::kPermission));
}

TEST(StartTest, LowPriorityRaisesNiceness) {
  Cmd c;
  c.Path = "nice";  // prints its own niceness
  HideWindow(c);    // must not disturb the other attributes
  LowPriority(c);
  Ran r = run(c);
  errno = 0;
  int ours = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(r.out, std::to_string(std::min(ours + 5, 19)) + "\n");
}

// The child shares our memory until its exec: it must start with default signal
// dispositions and an empty mask, and leave ours exactly as they were.
std::atomic<int> usr1Seen{0};
void onUsr1(int) { usr1Seen.fetch_add(1); }

TEST(StartTest, ChildGetsDefaultSignalsAndOursStayAsTheyWere) {
  struct sigaction handler {}, ignore {}, savedUsr1 {}, savedInt {};
  handler.sa_handler = onUsr1;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &savedUsr1), 0);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &savedInt), 0);
  sigset_t usr2, savedMask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &savedMask), 0);

  for (bool tracked : {false, true}) {
    SCOPED_TRACE(tracked ? "tracked" : "plain");
    Cmd c = Shell("grep -E '^(SigIgn|SigBlk|SigCgt)' /proc/self/status");
    const bool started = tracked ? StartTracked(c).has_value() : Start(c).has_value();
    ASSERT_TRUE(started);
    Ran r = finish(c);
    // sh itself may catch a signal or two, but it inherited nothing ignored or blocked.
    EXPECT_NE(r.out.find("SigIgn:\t0000000000000000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;

    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &onUsr1);
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigset_t mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGUSR2), 1);
    EXPECT_EQ(sigismember(&mask, SIGUSR1), 0);
  }
  const int before = usr1Seen.load();
  ::raise(SIGUSR1);
  EXPECT_EQ(usr1Seen.load(), before + 1);

  ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGINT, &savedInt, nullptr);
  ::sigaction(SIGUSR1, &savedUsr1, nullptr);
}

TEST(WaitTest, EndsWithContextAndReportsSignals) {
  Cmd c;
  c.Path = "sleep";
  c.Args = {"60"};
  ASSERT_TRUE(Start(c).has_value());
  auto [ctx, cancel] = base::WithCancel(Context());
  std::thread canceller([cancel = cancel] { cancel(); });
  auto st = c.Process->Wait(ctx);
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  EXPECT_FALSE(c.Process->Waited());

  auto [rctx, rcancel] = base::WithCancel(Context());
  rcancel();
  char buf[8];
  auto n = c.Process->Read(rctx, Stream::kStdout, buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), base::ErrCanceled()));

  KillTree(c);
  auto done = c.Process->Wait(Context());
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->Exited);
  EXPECT_EQ(done->Signal, SIGKILL);
  EXPECT_EQ(done->String(), "signal: killed");
  auto again = c.Process->Wait(Context());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Signal, SIGKILL);
  KillTree(c);  // after the wait: nothing to do, and no stray signal
}

// A reader that gets to run only after its context ended (a slow thread on a loaded
// machine) still delivers what the pipes held; with every writer gone that is the whole
// output and the copy succeeds. A writer left running keeps the copy from claiming an end,
// and cannot hold it with output written afterwards.
TEST(CopyOutputTest, WhatThePipesHoldIsDeliveredAfterTheContextEnded) {
  auto [ended, cancel] = base::WithCancel(Context());
  cancel();
  struct Case {
    std::string script;
    size_t want;
    bool complete;
  } cases[] = {
      {"head -c 50000 /dev/zero; head -c 3000 /dev/zero >&2", 53000, true},
      {"printf ab", 2, true},
      {"true", 0, true},
      {"printf early; (sleep 0.5; yes) & sleep 0", 5, false},
  };
  for (const Case& k : cases) {
    Cmd c;
    c.Path = "/bin/sh";
    c.Args = {"-c", k.script};
    c.Stdout = Stdio::kPipe;
    c.Stderr = Stdio::kPipe;
    auto job = StartTracked(c);
    ASSERT_TRUE(job.has_value()) << job.error().message();
    ASSERT_TRUE(c.Process->Wait(Context()).has_value());
    size_t got = 0;
    std::string head;
    auto copied = c.Process->CopyOutput(ended, [&](Stream, std::string_view data) {
      got += data.size();
      if (head.size() < 5) head += data.substr(0, 5 - head.size());
    });
    KillTracked(c, *job);
    EXPECT_EQ(copied.has_value(), k.complete) << k.script;
    if (k.complete) {
      EXPECT_EQ(got, k.want) << k.script;
    } else {
      EXPECT_EQ(head, "early") << k.script;
      EXPECT_LT(got, size_t{1} << 20) << "bounded by what was there: " << k.script;
    }
  }
}

// A run whose reader is never scheduled before the child ends keeps the child's output.
TEST(RunBoundedTest, TheOutputOfAFinishedChildIsKeptWithNoGrace) {
  Cmd c;
  c.Path = "/bin/sh";
  c.Args = {"-c", "head -c 40000 /dev/zero | tr '\\0' x"};
  BoundedRun r = RunBounded(Context(), std::move(c), "", 1 << 20, std::chrono::seconds(60),
                            std::chrono::nanoseconds(0));
  ASSERT_TRUE(r.Status.has_value());
  EXPECT_TRUE(r.Status->Success());
  EXPECT_EQ(r.Stdout.data, std::string(40000, 'x'));
}

TEST(TrackedTest, ChildLeadsItsOwnGroup) {
  Cmd c = Shell("echo ready; cat >/dev/null");
  c.Stdin = Stdio::kPipe;
  auto job = StartTracked(c);
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(*job);
  EXPECT_EQ(job->Id(), c.Process->Pid());
  EXPECT_EQ(readLine(c), "ready");
  EXPECT_EQ(ReadProcStat(static_cast<int>(c.Process->Pid())).pgrp, c.Process->Pid());
  EXPECT_NE(getpgrp(), c.Process->Pid());
  c.Process->CloseStdin();
  EXPECT_TRUE(finish(c).status.Success());
}

/// Starts script, waits until its process has `children` live descendants, and returns
/// the whole tree (the child first).
std::vector<int> startTree(Cmd& c, bool tracked, size_t children, Job* job = nullptr) {
  if (tracked) {
    auto j = StartTracked(c);
    EXPECT_TRUE(j.has_value());
    if (j && job) *job = *j;
  } else {
    EXPECT_TRUE(Start(c).has_value());
  }
  if (!c.Process) return {};
  int root = static_cast<int>(c.Process->Pid());
  EXPECT_TRUE(Eventually([&] { return LiveDescendants(root).size() >= children; }));
  std::vector<int> tree{root};
  for (int pid : LiveDescendants(root)) tree.push_back(pid);
  return tree;
}

void expectAllGone(const std::vector<int>& pids) {
  for (int pid : pids) {
    EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); })) << "process " << pid << " survived";
  }
}

/// The session id and controlling terminal (fields 6 and 7 of /proc/<pid>/stat).
std::pair<long, long> sessionAndTty(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0, tty = 0;
  fields >> state >> ppid >> pgrp >> session >> tty;
  return {session, tty};
}

TEST(HiddenTest, HiddenChildLeadsASessionOfItsOwnAndTrackedKillStillEndsItsTree) {
  for (bool tracked : {false, true}) {
    SCOPED_TRACE(tracked ? "tracked" : "plain");
    Cmd c = Shell("sleep 60 & sleep 60");
    HideWindow(c);
    Job job;
    std::vector<int> tree = startTree(c, tracked, 2, &job);
    ASSERT_EQ(tree.size(), 3u);
    int64_t pid = c.Process->Pid();
    auto [session, tty] = sessionAndTty(pid);
    EXPECT_EQ(session, pid);
    EXPECT_EQ(tty, 0) << "no controlling terminal";
    EXPECT_EQ(ReadProcStat(static_cast<int>(pid)).pgrp, pid);
    EXPECT_NE(getsid(0), pid);
    if (tracked) {
      EXPECT_EQ(job.Id(), pid);
      KillTracked(c, job);
    } else {
      KillTree(c);
    }
    ASSERT_TRUE(c.Process->Wait(Context()).has_value());
    expectAllGone(tree);
  }
}

TEST(KillTest, TrackedKillEndsChildAndGrandchildren) {
  Cmd c = Shell("sleep 60 & sleep 60");
  Job job;
  std::vector<int> tree = startTree(c, true, 2, &job);
  ASSERT_EQ(tree.size(), 3u);
  KillTracked(c, job);
  auto st = c.Process->Wait(Context());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Signal, SIGKILL);
  expectAllGone(tree);
}

TEST(KillTest, TrackedKillReachesDescendantsThatLeftTheGroup) {
  // setsid puts the second sleep in a session (and group) of its own.
  Cmd c = Shell("setsid sleep 60 & sleep 60");
  Job job;
  std::vector<int> tree = startTree(c, true, 2, &job);
  ASSERT_EQ(tree.size(), 3u);
  KillTracked(c, job);
  ASSERT_TRUE(c.Process->Wait(Context()).has_value());
  expectAllGone(tree);
}

TEST(KillTest, TrackedKillAfterTheChildEndedStillEndsItsGroup) {
  // The shell exits at once and its background sleep, orphaned, stays in the group.
  Cmd c = Shell("sleep 60 & echo $!");
  auto job = StartTracked(c);
  ASSERT_TRUE(job.has_value());
  int orphan = std::stoi(readLine(c));
  ASSERT_TRUE(c.Process->Wait(Context()).has_value());
  EXPECT_FALSE(ProcessGone(orphan));
  KillTracked(c, *job);
  expectAllGone({orphan});
}

TEST(KillTest, TreeKillOfPlainChildAndTrackedKillWithoutJob) {
  for (bool withTrackedKill : {false, true}) {
    Cmd c = Shell("sleep 60 & sleep 60");
    std::vector<int> tree = startTree(c, false, 2);
    ASSERT_EQ(tree.size(), 3u);
    if (withTrackedKill) {
      KillTracked(c, Job());
    } else {
      KillTree(c);
    }
    ASSERT_TRUE(c.Process->Wait(Context()).has_value());
    expectAllGone(tree);
  }
  Cmd never = Shell("true");
  KillTree(never);  // never started: nothing happens
  KillTracked(never, Job());
  EXPECT_FALSE(never.Process);
}

// Run as a separate process by ParentDeathTest: starts a tracked sleep, reports its pid
// and then waits to be killed.
TEST(ParentDeathHelper, StartTrackedAndBlock) {
  if (!base::env::Lookup("TW_PROC_TEST_HELPER")) GTEST_SKIP() << "only run as a helper process";
  Cmd c;
  c.Path = "sleep";
  c.Args = {"60"};
  c.Stdout = Stdio::kNull;
  c.Stderr = Stdio::kNull;
  // Started from a thread that ends at once: the child must outlive that thread.
  std::thread([&] { ASSERT_TRUE(StartTracked(c).has_value()); }).join();
  printf("%lld\n", static_cast<long long>(c.Process->Pid()));
  fflush(stdout);
  pause();
}

TEST(ParentDeathTest, TrackedChildDiesWithTheProgram) {
  Cmd helper;
  helper.Path = "/proc/self/exe";
  helper.Args = {"--gtest_filter=ParentDeathHelper.*"};
  helper.Env = std::vector<std::string>{"TW_PROC_TEST_HELPER=1"};
  ASSERT_TRUE(Start(helper).has_value());
  // gtest prints lines of its own; the pid is the line made only of digits.
  std::string text;
  int grandchild = 0;
  while (grandchild == 0) {
    char buf[256];
    auto n = helper.Process->Read(Context(), Stream::kStdout, buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u) << "helper ended early: " << text;
    text.append(buf, *n);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        grandchild = std::stoi(line);
      }
    }
  }
  EXPECT_FALSE(ProcessGone(grandchild));
  // The thread that started it has ended; the grandchild must still be there.
  EXPECT_EQ(ReadProcStat(grandchild).ppid, helper.Process->Pid());

  ::kill(static_cast<pid_t>(helper.Process->Pid()), SIGKILL);
  ASSERT_TRUE(helper.Process->Wait(Context()).has_value());
  expectAllGone({grandchild});
}

}  // namespace
}  // namespace tarnwick::proc
