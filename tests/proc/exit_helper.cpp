// A small program for the exit tests: it sets up the signal layer and adopts orphans as
// the program does, starts a tracked child tree whose command lines carry the marker given
// (one of them a `setsid` daemon whose parent has ended, so it is an orphan of ours) and
// whose every process holds the FIFO given open as descriptor 9, says
// "ready <pid of the child>", and then ends the way it was asked to: "return" and "exit"
// after a line on standard input, "wait" by a stop signal, "subscribe" by returning once
// its subscriber took a stop signal over.
// "reap" runs rounds of a tracked shell that leaves an orphan behind and exits with the
// round's number, checks that the orphan came back to it, says "round <status seen>
// <orphan pid>" for each once the orphan has ended, then "done", and returns after a line
// on standard input (it exits with 5 when an orphan went elsewhere). "reap-hidden" does
// the same while ended children of its own, not yet waited for, stand before each orphan;
// after the line it waits for them and exits with 6 unless each status is success.
// "loops" starts a tracked shell that opens FIFO as descriptor 9 and starts COUNT loops,
// each in a session of its own, that start and kill a long sleep over and over; the shell
// then waits for them ("waits") or ends at once ("leaves", so the loops are orphans of
// ours). It says "ready" and ends the way END asks, as above.
// Usage: proc_exit_helper return|exit|wait|subscribe MARKER FIFO
//        proc_exit_helper loops return|exit|wait FIFO COUNT waits|leaves
//        proc_exit_helper reap|reap-hidden ROUNDS
//        proc_exit_helper write-to-exited
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/signals.h"
#include "proc/proc.h"
#include "support/tree_watch.h"

namespace {

using namespace tarnwick;

/// Writes to the standard input of a child that has ended: without the signal layer a
/// broken pipe would end this program; with it the write fails and we say how.
int writeToExited() {
  proc::Cmd c;
  c.Path = "true";
  c.Stdin = proc::Stdio::kPipe;
  if (!proc::Start(c) || !c.Process->Wait(base::Context())) return 2;
  auto wrote = c.Process->WriteStdin(base::Context(), "data for nobody\n");
  std::printf("%s\n", wrote ? "written" : ("write failed: " + wrote.error().message()).c_str());
  return 0;
}

/// Waits for a line (or the end) of standard input. Each byte is waited for in poll first:
/// ThreadSanitizer holds back a signal handler while its thread sits in read, but runs it
/// at once in poll, and the orphans' SIGCHLD must be handled while we wait here.
bool awaitGo() {
  char byte = 0;
  while (byte != '\n') {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, -1) < 0 && errno != EINTR) return false;
    ssize_t n = ::read(0, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  return true;
}

[[noreturn]] void exitFromDeepInside() { std::exit(3); }

/// Blocks until a stop signal ends the program by its default action: the thread blocks
/// where the sanitizer builds still run signal handlers.
[[noreturn]] void awaitEndingSignal() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  for (;;) cv.wait(lock);
}

/// Ends as how asks once the tree stands: after a line for "return" and "exit", by a
/// signal for "wait".
int endAs(std::string_view how) {
  if (how == "wait") awaitEndingSignal();
  if (!awaitGo()) return 4;
  if (how == "exit") exitFromDeepInside();
  return how == "return" ? 0 : 2;
}

/// The loops that keep forking: see the usage above.
int runLoops(std::string_view how, const std::string& fifo, const std::string& count,
             std::string_view root) {
  proc::Cmd c = proc::Shell("exec 9>\"$0\"; " + testing::ForkingLoops(std::stoi(count)) +
                            (root == "waits" ? "; wait" : "; exit 0"));
  c.Args.push_back(fifo);
  c.Stdout = c.Stderr = proc::Stdio::kNull;
  if (!proc::StartTracked(c)) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  return endAs(how);
}

/// The parent of pid, or -1 when it has no /proc entry.
int parentOf(const std::string& pid) {
  std::FILE* f = std::fopen(("/proc/" + pid + "/stat").c_str(), "r");
  if (!f) return -1;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* close = std::strrchr(buf, ')');
  char state = 0;
  int ppid = -1;
  if (n == 0 || !close || std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

/// Each round's shell exits with the round's number at once; its orphan says its pid and
/// ends on a line written to the shell's input, which it keeps as descriptor 3.
/// The state letter of pid's /proc entry, 0 when it has none.
char stateOf(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* close = std::strrchr(buf, ')');
  char state = 0;
  if (n == 0 || !close || std::sscanf(close + 1, " %c", &state) != 1) return 0;
  return state;
}

/// A child of our own that has ended and is left unwaited: a zombie.
bool startEndedChild(std::vector<proc::Cmd>& kept) {
  proc::Cmd& c = kept.emplace_back();
  c.Path = "true";
  c.Stdout = c.Stderr = proc::Stdio::kNull;
  if (!proc::Start(c)) return false;
  for (long spins = 0; spins < 100000000; ++spins) {
    if (stateOf(static_cast<pid_t>(c.Process->Pid())) == 'Z') return true;
    sched_yield();
  }
  return false;
}

int reapRounds(int rounds, bool hidden) {
  std::vector<proc::Cmd> ownEnded;
  for (int i = 1; i <= rounds; ++i) {
    proc::Cmd c =
        proc::Shell("exec 3<&0; setsid sh -c 'echo $$; read x <&3' & exit " + std::to_string(i));
    c.Stdin = proc::Stdio::kPipe;
    c.Stderr = proc::Stdio::kInherit;
    if (!proc::StartTracked(c)) return 2;
    auto status = c.Process->Wait(base::Context());
    std::string pid;
    char ch;
    while (c.Process->Read(base::Context(), proc::Stream::kStdout, &ch, 1).value_or(0) == 1 &&
           ch != '\n') {
      pid += ch;
    }
    // Its shell has ended: the orphan is ours now.
    if (parentOf(pid) != ::getpid()) return 5;
    if (hidden && !startEndedChild(ownEnded)) return 2;
    if (!c.Process->WriteStdin(base::Context(), "end\n")) return 2;
    // The orphan has ended once it closed its copy of our output pipe.
    while (c.Process->Read(base::Context(), proc::Stream::kStdout, &ch, 1).value_or(0) == 1) {
    }
    std::printf("round %s %s\n", status ? status->String().c_str() : "none", pid.c_str());
  }
  std::printf("done\n");
  std::fflush(stdout);
  if (!awaitGo()) return 4;
  for (proc::Cmd& c : ownEnded) {
    auto status = c.Process->Wait(base::Context());
    if (!status || !status->Success()) return 6;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!platform::InitSignals() || !proc::AdoptOrphans()) return 2;
  std::string_view how = argc > 1 ? argv[1] : "";
  if (how == "write-to-exited") return writeToExited();
  if ((how == "reap" || how == "reap-hidden") && argc == 3) {
    return reapRounds(std::stoi(argv[2]), how == "reap-hidden");
  }
  if (how == "loops" && argc == 6) return runLoops(argv[2], argv[3], argv[4], argv[5]);
  if (argc != 4) return 2;
  std::string marker = argv[2];

  std::mutex mu;
  std::condition_variable cv;
  std::string caught;
  platform::SignalSubscription sub;
  if (how == "subscribe") {
    sub = platform::SubscribeSignals([&](platform::Signal s) {
      std::lock_guard lock(mu);
      caught = platform::SignalName(s);
      cv.notify_all();
      return true;
    });
  }

  proc::Cmd c = proc::Shell("exec 9>\"$1\"; setsid sh -c 'sleep 4103." + marker +
                            " &'; sleep 4101." + marker + " & sleep 4102." + marker + " & wait");
  c.Args.insert(c.Args.end(), {"tw-exit-" + marker, argv[3]});  // the shell's $0 and $1
  c.Stdout = c.Stderr = proc::Stdio::kNull;
  if (!proc::StartTracked(c)) return 2;
  std::printf("ready %lld\n", static_cast<long long>(c.Process->Pid()));
  std::fflush(stdout);

  if (how == "subscribe" || how == "wait") {
    // A "wait" ends only by a signal's default action; the thread blocks where the
    // sanitizer builds still run signal handlers.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !caught.empty(); });
    std::printf("caught %s\n", caught.c_str());
    return 0;
  }
  if (!awaitGo()) return 4;
  if (how == "return") return 0;
  if (how == "exit") exitFromDeepInside();
  return 2;
}
