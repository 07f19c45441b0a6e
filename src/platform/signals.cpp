// Signals on POSIX systems: a self-pipe written by the handler (the only thing it does,
// so it is async-signal-safe: no allocation, no lock) and one detached thread that reads
// it and does everything else.
#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/raise_default.h"
#include "proc/proc.h"

namespace tarnwick::platform {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the self-pipe; -1 until the layer is set up. Lock-free, so the
// handler may read it.
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int sig) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(sig);
  // Non-blocking: when the pipe is full, requests are already waiting to be read.
  [[maybe_unused]] ssize_t n = ::write(wakeFd.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

struct Subscribers {
  std::mutex mu;  // guards handlers and nextId
  std::map<uint64_t, SignalHandler> handlers;
  uint64_t nextId = 1;
  std::mutex running;  // held by the signal thread while handlers run
  std::atomic<std::thread::id> thread{};
};

// Never destroyed: the signal thread may run while static objects are torn down.
Subscribers& subscribers() {
  static auto* s = new Subscribers();
  return *s;
}

Signal fromNumber(int sig) {
  if (sig == SIGTERM) return Signal::kTerminate;
  if (sig == SIGHUP) return Signal::kHangUp;
  return Signal::kInterrupt;
}

/// Nobody took the signal over: the tracked children go first, then the program ends
/// with the signal's own status.
[[noreturn]] void endWith(int sig) {
  proc::KillAllTracked();
  RaiseWithDefaultAction(sig);
  ::_exit(128 + sig);  // not reached: the default action of a stop signal ends the process
}

void deliver(int sig) {
  Subscribers& s = subscribers();
  bool taken = false;
  {
    std::lock_guard running(s.running);
    std::vector<SignalHandler> handlers;
    {
      std::lock_guard lock(s.mu);
      for (auto it = s.handlers.rbegin(); it != s.handlers.rend(); ++it) {
        handlers.push_back(it->second);
      }
    }
    for (const SignalHandler& h : handlers) {
      try {
        taken = h(fromNumber(sig)) || taken;
      } catch (...) {
        // A failing subscriber does not keep the others, or the default, from acting.
      }
    }
  }
  if (!taken) endWith(sig);
}

void readRequests(int fd) {
  subscribers().thread = std::this_thread::get_id();
  // Stop signals go to the other threads: a sanitizer build runs a handler only once its
  // thread leaves a blocking call, and this one spends its life in one.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : kStopSignals) sigaddset(&stops, sig);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  while (true) {
    unsigned char byte = 0;
    ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (byte == SIGCHLD) {
      proc::ReapOrphans();
      continue;
    }
    deliver(byte);
  }
}

base::Status install() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return base::Fail(base::NewError(std::string("ignore SIGPIPE: ") + std::strerror(errno)));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Fail(base::NewError(std::string("signal pipe: ") + std::strerror(errno)));
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  wakeFd = fds[1];
  std::thread(readRequests, fds[0]).detach();

  struct sigaction catcher {};
  catcher.sa_handler = onStopSignal;
  catcher.sa_flags = SA_RESTART;
  sigemptyset(&catcher.sa_mask);
  for (int sig : kStopSignals) sigaddset(&catcher.sa_mask, sig);
  for (int sig : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &catcher, nullptr) != 0) {
      return base::Fail(
          base::NewError("catch signal " + std::to_string(sig) + ": " + std::strerror(errno)));
    }
  }
  // An ended child wakes the thread too, which collects the orphans handed to us. Caught
  // even when it was ignored at start: ignoring it would let the system reap our own
  // children before their Process could wait for them.
  catcher.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  if (::sigaction(SIGCHLD, &catcher, nullptr) != 0) {
    return base::Fail(base::NewError(std::string("catch SIGCHLD: ") + std::strerror(errno)));
  }
  return {};
}

}  // namespace

std::string_view SignalName(Signal s) {
  switch (s) {
    case Signal::kInterrupt:
      return "interrupt";
    case Signal::kTerminate:
      return "terminate";
    case Signal::kHangUp:
      return "hang-up";
  }
  return "signal";
}

base::Status InitSignals() {
  static std::once_flag once;
  static base::Status result;
  std::call_once(once, [] { result = install(); });
  return result;
}

SignalSubscription SubscribeSignals(SignalHandler handler) {
  Subscribers& s = subscribers();
  std::lock_guard lock(s.mu);
  uint64_t id = s.nextId++;
  s.handlers.emplace(id, std::move(handler));
  return SignalSubscription(id);
}

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& other) noexcept {
  if (this != &other) {
    Cancel();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void SignalSubscription::Cancel() {
  if (id_ == 0) return;
  Subscribers& s = subscribers();
  SignalHandler gone;  // destroyed outside the lock
  {
    std::lock_guard lock(s.mu);
    auto it = s.handlers.find(std::exchange(id_, 0));
    if (it == s.handlers.end()) return;
    gone = std::move(it->second);
    s.handlers.erase(it);
  }
  // A handler may be running right now with a copy; wait for it unless we are it.
  if (s.thread.load() != std::this_thread::get_id()) {
    s.running.lock();
    s.running.unlock();
  }
}

}  // namespace tarnwick::platform
