/*
 * Checks SeenIDs, a set that tells whether an id was marked before. MarkSeen returns true only for
 * a repeat, and empty ids are never stored. Once the set holds kSeenIDsLimit ids, a further new id
 * empties it and starts it again. Concurrent marking from several threads must report each id as
 * new exactly once.
 */
#include "bot/seen_ids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::bot {
namespace {

std::string fillID(size_t i) { return "fill-" + std::to_string(i); }

TEST(SeenIDsTest, RepeatsEmptyIdsAndTheLimit) {
  struct Mark {
    std::string id;
    bool repeat;
  };
  struct Case {
    const char* name;
    size_t filled;  // distinct ids fill-0, fill-1 … marked first
    std::vector<Mark> marks;
    size_t size;  // ids held at the end
  };
  // Last case: the set is full, so "overflow" restarts it, and fill-0 and the last fill id are
  // then new again. The set ends holding 3 ids.
  const Case cases[] = {
      {"a repeat is reported, a new id is not", 0, {{"a", false}, {"a", true}, {"b", false}, {"a", true}}, 2},
      {"ids are compared exactly", 0, {{"a", false}, {"A", false}, {" a", false}, {"a ", false}}, 4},
      {"an empty id is never recorded", 0, {{"", false}, {"", false}}, 0},
      {"an empty id leaves a full set alone", kSeenIDsLimit, {{"", false}, {fillID(0), true}}, kSeenIDsLimit},
      {"a full set still knows every id", kSeenIDsLimit, {{fillID(0), true}, {fillID(kSeenIDsLimit - 1), true}},
       kSeenIDsLimit},
      {"the id past the limit starts the set afresh",
       kSeenIDsLimit,
       {{"overflow", false}, {fillID(0), false}, {fillID(kSeenIDsLimit - 1), false}, {"overflow", true}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeenIDs seen;
    // Filling through ASSERT_FALSE ensures every fill id was new before the marks under test.
    for (size_t i = 0; i < c.filled; ++i) ASSERT_FALSE(seen.MarkSeen(fillID(i)));
    for (const Mark& m : c.marks) EXPECT_EQ(seen.MarkSeen(m.id), m.repeat) << "id " << m.id;
    EXPECT_EQ(seen.Size(), c.size);
  }
}

// Channels mark ids from several receiving threads: each id is new to exactly one of them.
TEST(SeenIDsTest, EachIdIsNewToExactlyOneOfSeveralThreads) {
  constexpr int kThreads = 8;
  constexpr int kIDs = 2000;
  SeenIDs seen;
  std::vector<std::atomic<int>> firsts(kIDs);
  {
    // The jthreads join when this block ends, so the counts are final before they are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kIDs; ++i) {
          // Only a MarkSeen that returned false counts as a first sighting for that id.
          if (!seen.MarkSeen("id-" + std::to_string(i))) ++firsts[i];
        }
      });
    }
  }
  // A count of 0 or 2 would mean two threads both saw an id as new, or none did.
  for (int i = 0; i < kIDs; ++i) EXPECT_EQ(firsts[i].load(), 1) << "id-" << i;
  EXPECT_EQ(seen.Size(), static_cast<size_t>(kIDs));
}

}  // namespace
}  // namespace tarnwick::bot
