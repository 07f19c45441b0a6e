// A log is always either the previous complete file or the new complete file, whatever
// moment the saving process dies at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "agent/branch.h"
#include "agent/log_file.h"
#include "agent/log_lock.h"
#include "support/build_paths.h"
#include "support/temp_tree.h"

namespace tarnwick::agent {
namespace {

// The saver child with its progress pipe.
struct Saver {
  pid_t pid = -1;
  int out = -1;

  explicit Saver(const std::string& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const char* saver = TW_STORE_SAVER;  // resolved before fork: the child only execs
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      ::execl(saver, saver, log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
  }
  ~Saver() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  // Reads progress until c arrives; false when the child went away first.
  bool waitFor(char c) {
    char got;
    while (::read(out, &got, 1) == 1) {
      if (got == c) return true;
    }
    return false;
  }
  // Kills the child and reaps it; true when SIGKILL ended it.
  bool kill() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

TEST(LogCrash, KilledSaverLeavesACompleteOldOrNewLog) {
  testing::TempTree tmp;
  std::string log = tmp.path("sessions/log.jsonl");
  std::mt19937 rng(12345);
  int interrupted = 0;
  int inSidecar = 0;
  const int kRounds = 25;
  using Clock = std::chrono::steady_clock;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Saver saver(log);
    ASSERT_GT(saver.pid, 0);
    // One whole save first: it measures how long the log's and the sidecar's writes take
    // in this build.
    ASSERT_TRUE(saver.waitFor('s'));
    auto start = Clock::now();
    ASSERT_TRUE(saver.waitFor('b'));
    auto mid = Clock::now();
    ASSERT_TRUE(saver.waitFor('d'));
    using std::chrono::microseconds;
    auto logTook = std::chrono::duration_cast<microseconds>(mid - start);
    auto sidecarTook = std::chrono::duration_cast<microseconds>(Clock::now() - mid);
    // Then kill it at a random moment of the next log write, or, every other round, of
    // the next sidecar write.
    const bool sidecarRound = round % 2 == 1;
    ASSERT_TRUE(saver.waitFor(sidecarRound ? 'b' : 's'));
    auto took = sidecarRound ? sidecarTook : logTook;
    std::this_thread::sleep_for(microseconds(rng() % (took.count() + 1)));
    ASSERT_TRUE(saver.kill());

    auto loaded = LoadSession(log);
    ASSERT_TRUE(loaded) << loaded.error().message();
    auto messages = (*loaded)->Snapshot();
    ASSERT_TRUE(messages.size() == 1500 || messages.size() == 1000) << messages.size();
    const size_t size = messages.size() == 1500 ? 500 : 800;
    const char fillChar = messages.size() == 1500 ? 'a' : 'b';
    for (size_t i = 0; i < messages.size(); i += 97) {
      EXPECT_EQ(provider::ContentString(messages[i].Content),
                std::to_string(i) + ":" + std::string(size, fillChar));
    }
    // A kill in the middle of a write leaves its temporary file (the log's or the
    // sidecar's); it never ends in .jsonl, and the next claim of the log removes it, since
    // no live program holds it.
    const std::string sidecar = std::filesystem::path(BranchMetaPath(log)).filename();
    for (const auto& e : std::filesystem::directory_iterator(tmp.path("sessions"))) {
      std::string name = e.path().filename().string();
      if (name == "log.jsonl" || name == sidecar) continue;
      EXPECT_EQ(e.path().extension(), ".tmp") << name;
      ++interrupted;
      if (name.starts_with(".branch.")) ++inSidecar;
    }
    {
      auto claim = LogLock::Acquire(log);
      ASSERT_TRUE(claim) << claim.error().message();
      for (const auto& e : std::filesystem::directory_iterator(tmp.path("sessions"))) {
        std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "log.jsonl" || name == sidecar || name == "log.jsonl.lock")
            << "a leftover stays: " << name;
      }
    }
  }
  // The kills must have hit saves in progress, or the test proved nothing.
  EXPECT_GT(interrupted, 0);
  std::printf("kills that landed inside a write: %d of %d (%d in the sidecar's)\n", interrupted,
              kRounds, inSidecar);
}

}  // namespace
}  // namespace tarnwick::agent
