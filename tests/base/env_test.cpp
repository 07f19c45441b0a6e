/*
 * Tests the env layer, a copy of the process environment taken once and then read and written
 * through env::Lookup, Get, Set, Unset, SetIfAbsent and Environ without touching the real
 * environment. The first test spawns this same binary with a hand-built environment and a filter
 * that runs only the EnvSeedChild test. That child writes what its layer was seeded with to a
 * file, which the parent reads back and compares. Most other tests make their changes through an
 * EnvOverride guard, which puts back every name it touched when it leaves scope. The last test
 * runs writers, readers and loggers at once to check that no write is lost or seen half-written.
 */
#include "base/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/env_override.h"
#include "support/log_capture.h"

namespace tarnwick::base {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvOverride;

// Looks for an exact "NAME=value" entry in a fresh Environ() snapshot, so a test can tell whether
// a child would receive that pair; the same name with another value does not match.
bool inSnapshot(std::string_view entry) {
  auto all = env::Environ();
  return std::find(all.begin(), all.end(), entry) != all.end();
}

// Run as a child by SeededOnceFromTheProcessEnvironment: writes what the layer holds of
// the TW_SEED_ variables, as seeded from the environment the child was started with.
TEST(EnvSeedChild, WritesWhatTheLayerHolds) {
  // The child is recognised by TW_SEED_OUT being in its environment; in an ordinary run the name
  // is absent and the test skips, so it never fails on its own.
  auto out = env::Lookup("TW_SEED_OUT");
  if (!out) GTEST_SKIP() << "only run as a child process";
  std::ofstream f(*out);
  for (const std::string& e : env::Environ()) {
    // TW_SEED_OUT is left out because its value is a per-run temp path. Environ is ordered by
    // name, so the lines come out as DUP, EMPTY, SPACE, which is the order the parent expects.
    if (e.starts_with("TW_SEED_") && !e.starts_with("TW_SEED_OUT=")) f << e << "\n";
  }
  // A bool streamed without boolalpha prints 1, which is why the expected text ends "empty is set:
  // 1".
  f << "empty is set: " << env::Lookup("TW_SEED_EMPTY").has_value() << "\n";
}

TEST(EnvLayer, SeededOnceFromTheProcessEnvironment) {
  // The parent's pid in the directory name keeps concurrent runs of the suite apart.
  auto dir = fs::temp_directory_path() / ("tw-env-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Removed however the test ends: a failed assertion returns early.
  struct Remove {
    fs::path p;
    ~Remove() {
      // The error_code overload of remove_all keeps a failed removal from throwing out of a
      // destructor.
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{dir};
  std::string out = (dir / "seen").string();

  // A name listed twice keeps its first value, as getenv finds it; entries without a
  // name or without '=' are not variables.
  std::vector<std::string> envStore = {
      "TW_SEED_OUT=" + out, "TW_SEED_DUP=first", "TW_SEED_DUP=second", "TW_SEED_SPACE=a b=c",
      "TW_SEED_EMPTY=",     "=TW_SEED_NONAME",   "TW_SEED_NOEQUALS"};
  // posix_spawn takes a null-terminated char* array; these pointers point into envStore's strings,
  // which must outlive the spawn call.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // /proc/self/exe resolves to the running test binary on Linux, so the child is this same
  // executable.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=EnvSeedChild.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to /dev/null so its gtest output does not mix with the parent's.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit status 0 means the child's gtest run passed; the raw status is printed on failure.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream in(out);
  std::stringstream seen;
  seen << in.rdbuf();
  // TW_SEED_DUP keeps "first", "=TW_SEED_NONAME" and "TW_SEED_NOEQUALS" are dropped, "a b=c" is
  // kept whole after the first '=', and the empty value still counts as set.
  EXPECT_EQ(seen.str(),
            "TW_SEED_DUP=first\nTW_SEED_EMPTY=\nTW_SEED_SPACE=a b=c\nempty is set: 1\n");
}

TEST(EnvLayer, LaterProcessEnvironmentChangesAreNotSeen) {
  // Any read seeds the layer, so this call makes the setenv below happen after seeding, whatever
  // order the tests run in.
  env::Get("PATH");  // the layer is seeded by now
  ASSERT_EQ(::setenv("TW_LATE_SETENV", "1", 1), 0);
  EXPECT_FALSE(env::Lookup("TW_LATE_SETENV").has_value());
  EXPECT_FALSE(inSnapshot("TW_LATE_SETENV=1"));
  ::unsetenv("TW_LATE_SETENV");
}

TEST(EnvLayer, SetUnsetLookupStayInsideTheLayer) {
  EnvOverride guard;
  guard.Unset("TW_LAYER_A");
  EXPECT_EQ(env::Lookup("TW_LAYER_A"), std::nullopt);
  // Get maps an absent name to the empty string, so only Lookup tells absent from empty.
  EXPECT_EQ(env::Get("TW_LAYER_A"), "");

  env::Set("TW_LAYER_A", "one");
  env::Set("TW_LAYER_A", "two words");
  EXPECT_EQ(env::Lookup("TW_LAYER_A"), "two words");
  EXPECT_TRUE(inSnapshot("TW_LAYER_A=two words"));
  // Set replaces the earlier value, so the old pair leaves the snapshot as well.
  EXPECT_FALSE(inSnapshot("TW_LAYER_A=one"));
  EXPECT_EQ(std::getenv("TW_LAYER_A"), nullptr) << "the process environment is never written";

  env::Set("TW_LAYER_A", "");
  EXPECT_EQ(env::Lookup("TW_LAYER_A"), "") << "an empty value is still set";
  EXPECT_TRUE(inSnapshot("TW_LAYER_A="));

  env::Unset("TW_LAYER_A");
  EXPECT_EQ(env::Lookup("TW_LAYER_A"), std::nullopt);
  EXPECT_FALSE(inSnapshot("TW_LAYER_A="));
  env::Unset("TW_LAYER_A");  // unsetting an absent name is harmless
}

TEST(EnvLayer, SetIfAbsentNeverOverwrites) {
  EnvOverride guard;
  guard.Unset("TW_LAYER_FILL");
  guard.Set("TW_LAYER_EMPTY", "");
  EXPECT_TRUE(env::SetIfAbsent("TW_LAYER_FILL", "first"));
  EXPECT_FALSE(env::SetIfAbsent("TW_LAYER_FILL", "second"));
  EXPECT_EQ(env::Lookup("TW_LAYER_FILL"), "first");
  EXPECT_FALSE(env::SetIfAbsent("TW_LAYER_EMPTY", "x")) << "an empty value is set";
  EXPECT_EQ(env::Lookup("TW_LAYER_EMPTY"), "");
  // A name holding '=' cannot be stored, so SetIfAbsent reports false and nothing is added.
  EXPECT_FALSE(env::SetIfAbsent("TW_A=B", "x"));
  EXPECT_EQ(env::Lookup("TW_A=B"), std::nullopt);
}

TEST(EnvLayer, NamesKeptFromChildrenStayReadableButLeaveTheChildEnvironment) {
  EnvOverride guard;
  guard.Set("TW_KEEP_SECRET", "s3cret");
  guard.Set("TW_KEEP_PLAIN", "plain");
  // The mark changes only what Environ hands out; Lookup still returns the value.
  env::KeepFromChildren("TW_KEEP_SECRET");
  EXPECT_TRUE(env::KeptFromChildren("TW_KEEP_SECRET"));
  EXPECT_FALSE(env::KeptFromChildren("TW_KEEP_PLAIN"));
  EXPECT_EQ(env::Lookup("TW_KEEP_SECRET"), "s3cret") << "the program still reads it";
  EXPECT_FALSE(inSnapshot("TW_KEEP_SECRET=s3cret"));
  EXPECT_TRUE(inSnapshot("TW_KEEP_PLAIN=plain"));
  // The mark belongs to the name: a later value is kept back too.
  env::Set("TW_KEEP_SECRET", "rotated");
  EXPECT_FALSE(inSnapshot("TW_KEEP_SECRET=rotated"));

  guard.Unset("TW_KEEP_FILE");
  // The third argument true marks the name as kept from children in the same call, as the snapshot
  // check below shows.
  EXPECT_TRUE(env::SetIfAbsentFromFile("TW_KEEP_FILE", "v", true));
  EXPECT_EQ(env::Lookup("TW_KEEP_FILE"), "v");
  EXPECT_FALSE(inSnapshot("TW_KEEP_FILE=v"));
}

TEST(EnvLayer, AValueFromAFileIsNotPartOfTheProcessEnvironment) {
  EnvOverride guard;
  guard.Unset("TW_FROM_FILE");
  guard.Set("TW_FROM_PROCESS", "/home/user");
  // A value filled from a file is seen by Lookup and Environ, but ProcessLookup and ProcessGet see
  // only values seeded from the process or set by the program.
  EXPECT_TRUE(env::SetIfAbsentFromFile("TW_FROM_FILE", "/elsewhere", false));
  EXPECT_FALSE(env::SetIfAbsentFromFile("TW_FROM_PROCESS", "/elsewhere", false));
  EXPECT_EQ(env::Lookup("TW_FROM_FILE"), "/elsewhere");
  EXPECT_TRUE(inSnapshot("TW_FROM_FILE=/elsewhere")) << "children still get it";
  EXPECT_EQ(env::ProcessLookup("TW_FROM_FILE"), std::nullopt);
  EXPECT_EQ(env::ProcessGet("TW_FROM_PROCESS"), "/home/user");
  // A value the program sets itself is its own again.
  env::Set("TW_FROM_FILE", "/chosen");
  EXPECT_EQ(env::ProcessLookup("TW_FROM_FILE"), "/chosen");
}

TEST(EnvLayer, NamesAndValuesAChildCannotHoldAreRefused) {
  auto before = env::Environ();
  struct Case {
    std::string key, value;
  };
  // The (pointer, length) constructor keeps the embedded NUL, which a plain literal would cut off.
  const Case cases[] = {
      {"", "empty name"},
      {"TW_A=B", "name with equals"},
      {std::string("TW_N\0UL", 7), "name with NUL"},
      {"TW_VALUE_NUL", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    env::Set(c.key, c.value);
    EXPECT_EQ(env::Lookup(c.key), std::nullopt) << c.value;
  }
  // An unchanged snapshot shows that no refused case stored anything, not even partly.
  EXPECT_EQ(env::Environ(), before);
}

TEST(EnvLayer, SnapshotIsOrderedByName) {
  // B is set before A, so a snapshot that merely kept insertion order would fail here.
  EnvOverride guard{{"TW_ORDER_B", "2"}, {"TW_ORDER_A", "1"}};
  auto all = env::Environ();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) {
    // Only the names before '=' are compared, so values cannot affect the order.
    return a.substr(0, a.find('=')) < b.substr(0, b.find('='));
  }));
  auto a = std::find(all.begin(), all.end(), "TW_ORDER_A=1");
  auto b = std::find(all.begin(), all.end(), "TW_ORDER_B=2");
  ASSERT_NE(a, all.end());
  ASSERT_NE(b, all.end());
  EXPECT_LT(a, b);
}

TEST(EnvOverride, PutsBackValueOrAbsenceOfEveryKeyItTouched) {
  env::Set("TW_OVR_KEPT", "original");
  env::Unset("TW_OVR_NEW");
  {
    EnvOverride o{{"TW_OVR_KEPT", "changed"}, {"TW_OVR_NEW", "added"}};
    o.Set("TW_OVR_KEPT", "changed twice");  // the first saved value is what comes back
    // Unsetting through the guard is undone at scope exit too, bringing back "original".
    o.Unset("TW_OVR_KEPT");
    EXPECT_EQ(env::Lookup("TW_OVR_KEPT"), std::nullopt);
    EXPECT_EQ(env::Lookup("TW_OVR_NEW"), "added");
  }
  EXPECT_EQ(env::Lookup("TW_OVR_KEPT"), "original");
  EXPECT_EQ(env::Lookup("TW_OVR_NEW"), std::nullopt);
  {
    // Built from a list of names, the guard unsets each of them for its scope.
    EnvOverride cleared(testsupport::kProxyVariables);
    for (std::string_view name : testsupport::kProxyVariables) {
      EXPECT_EQ(env::Lookup(name), std::nullopt) << name;
    }
  }
  // TW_OVR_KEPT was set outside any guard, so the test removes it by hand.
  env::Unset("TW_OVR_KEPT");
}

// Writers change their own variables while readers take snapshots and everyone logs:
// under ThreadSanitizer this is the check that the layer and the logger are safe to
// share; everywhere it checks that no write is lost.
TEST(EnvLayer, ConcurrentReadersWritersAndLoggers) {
  // Capturing at Info level drops the readers' Debug calls, so only the writers' Info records are
  // counted.
  testsupport::LogCapture capture(log::Level::kInfo);
  constexpr int kWriters = 4, kReaders = 4, kRounds = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // Writers store only decimal counters or "last"; anything else a reader sees would be a
  // half-written value.
  auto wellFormed = [](std::string_view v) {
    return v == "last" ||
           (!v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos);
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Every value a reader sees is one that a writer wrote whole.
        for (const std::string& e : env::Environ()) {
          if (e.starts_with("TW_CONC_") && !wellFormed(e.substr(e.find('=') + 1))) ++torn;
        }
        if (auto v = env::Lookup("TW_CONC_0"); v && !wellFormed(*v)) ++torn;
        log::Debug("below the level");
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      std::string key = "TW_CONC_" + std::to_string(w);
      for (int i = 0; i < kRounds; ++i) {
        env::Set(key, std::to_string(i));
        // Every third round (i = 0, 3, 6, ...) unsets right after setting, so readers also see the
        // name come and go.
        if (i % 3 == 0) env::Unset(key);
        log::Info("round", {{"key", key}, {"i", std::to_string(i)}});
      }
      // Each writer ends on "last", which is checked below to show that the final write survives.
      env::Set(key, "last");
    });
  }
  for (auto& t : writers) t.join();
  // Readers stop only after every writer has joined, so they overlap the whole write phase.
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    std::string key = "TW_CONC_" + std::to_string(w);
    EXPECT_EQ(env::Lookup(key), "last");
    env::Unset(key);
  }
  auto records = capture.Records();
  // One Info record per round per writer: 4 × 200 = 800; a Debug record slipping through would
  // raise the count.
  EXPECT_EQ(records.size(), static_cast<size_t>(kWriters * kRounds));
  for (const auto& r : records) {
    ASSERT_EQ(r.message, "round");
    ASSERT_EQ(r.fields.size(), 2u);
  }
}

}  // namespace
}  // namespace tarnwick::base
