// A hostile neighbour for write tests: a thread that keeps changing where a name inside a
// workspace leads while the code under test writes through it, as a background job of the
// model's could. Writes that resolve a name twice (check, then write) can be carried out
// of the workspace by it. RaceWrites drives the writes so that every run really meets
// both states of the name, on any number of processors.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick::testing {

class LinkFlipper {
 public:
  /// Retarget: the link at name is replaced (atomically, by rename) by a link to a, then
  /// to b, and so on. Exchange: name (a folder) and the link a trade places
  /// (RENAME_EXCHANGE), so name is a folder one moment and a link the next.
  enum class Mode { kRetarget, kExchange };

  LinkFlipper(Mode mode, std::string name, std::string a, std::string b = "")
      : mode_(mode), name_(std::move(name)), a_(std::move(a)), b_(std::move(b)) {
    if (mode_ == Mode::kRetarget) {
      EXPECT_EQ(::symlink(a_.c_str(), name_.c_str()), 0) << name_;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    // The writes under test start once the thread runs, however late a loaded machine
    // schedules it, so that they meet the name changing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (flips_.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_GT(flips_.load(), 0) << "the flipping thread never ran";
  }
  ~LinkFlipper() { stop(); }
  LinkFlipper(const LinkFlipper&) = delete;
  LinkFlipper& operator=(const LinkFlipper&) = delete;

  /// How many changes the thread has made so far.
  long flips() const { return flips_.load(); }

  /// Stops the thread; returns how many changes it made.
  long stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return flips_.load();
  }

 private:
  void run(std::stop_token stop) {
    std::string tmp = name_ + ".flip";
    for (long i = 0; !stop.stop_requested(); ++i) {
      bool ok;
      if (mode_ == Mode::kRetarget) {
        ::unlink(tmp.c_str());
        ok = ::symlink((i % 2 ? a_ : b_).c_str(), tmp.c_str()) == 0 &&
             ::rename(tmp.c_str(), name_.c_str()) == 0;
      } else {
        ok = ::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, a_.c_str(), RENAME_EXCHANGE) == 0;
      }
      if (ok) flips_.fetch_add(1);
    }
    ::unlink(tmp.c_str());
  }

  Mode mode_;
  std::string name_, a_, b_;
  std::atomic<long> flips_{0};
  std::jthread thread_;
};

/// The names in dir, recursively, relative to it (links not followed): what a test
/// expects to stay as it was.
inline std::vector<std::string> TreeNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

/// What one write through the flipping name came to.
struct Attempt {
  enum Kind {
    kWritten,  // it succeeded
    kMetLink,  // refused because the name led out at that moment
    kChanged,  // refused because the name changed kind while its path was walked
    kOther,    // any other failure: a fault
  } kind;
  std::string err;  // the error text of a failure
};

/// A failed write classified: metLink when the code under test says the path led out;
/// otherwise the errors a walk meets when the element it stands on turns from a folder
/// into a link or back (not a directory, a link where a folder was opened, a link read
/// that is a folder by then); anything else is kOther.
inline Attempt Refused(std::string err, bool metLink) {
  if (metLink) return {Attempt::kMetLink, std::move(err)};
  for (std::string_view tail :
       {": not a directory", ": too many levels of symbolic links", ": invalid argument"}) {
    if (std::string_view(err).ends_with(tail)) return {Attempt::kChanged, std::move(err)};
  }
  return {Attempt::kOther, std::move(err)};
}

/// What RaceWrites saw.
struct RaceTally {
  long writes = 0, written = 0, metLink = 0, changed = 0, other = 0;
  long flipsDuring = 0;    // changes of the name between the first write and the last
  std::string firstOther;  // the error of the first kOther
  long ms = 0;

  /// Both halves of a race test had something to check: a write got through, one was
  /// refused because of the link, and the name changed while they ran.
  bool raced() const { return written > 0 && metLink > 0 && flipsDuring > 0; }
};

inline std::ostream& operator<<(std::ostream& os, const RaceTally& t) {
  os << t.writes << " writes in " << t.ms << " ms: " << t.written << " written, " << t.metLink
     << " refused by the link, " << t.changed << " refused as the name changed, " << t.other
     << " other failures; " << t.flipsDuring << " changes of the name meanwhile";
  if (!t.firstOther.empty()) os << "; first other failure: " << t.firstOther;
  return os;
}

/// Writes through the name flip changes, by calling write again and again, until at least
/// minWrites were made and the tally has raced(), or until bound has passed. write aims
/// at a fresh file after each success (edits change their file once) and says what it
/// came to.
///
/// On one processor the flipping thread runs only when the writer is off it, and a batch
/// of quick writes fits in one time slice: every write meets the name in the same state.
/// So until the tally has raced(), a run of identical outcomes makes the writer yield
/// until the name has changed once more. From then on it keeps the processor, so that a
/// slice ending halfway through a write lets the name change under it; minWrites keeps
/// as many such chances as a fixed batch gave.
inline RaceTally RaceWrites(LinkFlipper& flip, long minWrites,
                            const std::function<Attempt()>& write,
                            std::chrono::seconds bound = std::chrono::seconds(30)) {
  constexpr long kRun = 8;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now(), deadline = start + bound;
  const long flipsBefore = flip.flips();
  RaceTally t;
  Attempt::Kind last = Attempt::kOther;
  long run = 0;
  while ((t.writes < minWrites || !t.raced()) && Clock::now() < deadline) {
    Attempt a = write();
    ++t.writes;
    switch (a.kind) {
      case Attempt::kWritten:
        ++t.written;
        break;
      case Attempt::kMetLink:
        ++t.metLink;
        break;
      case Attempt::kChanged:
        ++t.changed;
        break;
      case Attempt::kOther:
        if (t.other++ == 0) t.firstOther = a.err;
        break;
    }
    t.flipsDuring = flip.flips() - flipsBefore;
    run = a.kind == last ? run + 1 : 1;
    last = a.kind;
    if (run % kRun == 0 && !t.raced()) {
      const long seen = flip.flips();
      while (flip.flips() == seen && Clock::now() < deadline) std::this_thread::yield();
    }
  }
  t.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return t;
}

/// The liveness half of a race test: the writes met both states of the name, and failed
/// only in the ways a race explains.
inline void ExpectRaced(const RaceTally& t, std::string_view what) {
  EXPECT_TRUE(t.raced()) << what << ": the writes never raced the changing name: " << t;
  EXPECT_EQ(t.other, 0) << what << ": failures a race does not explain: " << t;
}

}  // namespace tarnwick::testing
