// A small program for the exit tests: it sets up the signal layer as the program does,
// starts a tracked child tree whose command lines carry the marker given, says
// "ready <pid of the child>", and then ends the way it was asked to: "return" and "exit"
// after a line on standard input, "wait" by a stop signal, "subscribe" by returning once
// its subscriber took a stop signal over.
// Usage: proc_exit_helper return|exit|wait|subscribe MARKER
//        proc_exit_helper write-to-exited
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/signals.h"
#include "proc/proc.h"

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

/// Waits for a line (or the end) of standard input.
bool awaitGo() {
  char byte = 0;
  while (byte != '\n') {
    ssize_t n = ::read(0, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  return true;
}

[[noreturn]] void exitFromDeepInside() { std::exit(3); }

}  // namespace

int main(int argc, char** argv) {
  if (!platform::InitSignals()) return 2;
  std::string_view how = argc > 1 ? argv[1] : "";
  if (how == "write-to-exited") return writeToExited();
  if (argc != 3) return 2;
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

  proc::Cmd c = proc::Shell("sleep 4101." + marker + " & sleep 4102." + marker + " & wait");
  c.Args.push_back("tw-exit-" + marker);  // the shell's $0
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
