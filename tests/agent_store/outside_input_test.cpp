// Logs, sidecars and legacy files that the program did not write: nesting too deep for a
// decoder, and FIFOs or devices where a file is expected. Each must give an error or be
// skipped, never crash, hang or exhaust memory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/branch.h"
#include "agent/legacy_import.h"
#include "agent/log_file.h"
#include "agent/subagent_store.h"
#include "base/json.h"
#include "store_helpers.h"
#include "support/temp_tree.h"

namespace tarnwick::agent {
namespace {

using ::testing::ElementsAre;

// A user message whose content nests `levels` deep in all (the message object counts).
std::string deepUserLine(size_t levels) {
  size_t arrays = levels - 1;
  return "{\"role\":\"user\",\"content\":" + std::string(arrays, '[') + std::string(arrays, ']') +
         "}\n";
}

const std::string kHello = "{\"role\":\"user\",\"content\":\"hello\"}\n";

// The paths of a session or branch listing, in order.
template <class Info>
std::vector<std::string> pathsOf(const std::vector<Info>& list) {
  std::vector<std::string> out;
  for (const Info& entry : list) out.push_back(entry.Path);
  return out;
}

void makeFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

// Runs fn on a thread of its own and waits for it with a generous bound. A call that
// blocks on one of the FIFOs fails the test and is released by giving the FIFOs a writer
// and a reader, so the test ends either way.
template <class Fn>
auto withinBound(Fn fn, const std::vector<std::string>& fifos) {
  using T = decltype(fn());
  std::packaged_task<T()> task(std::move(fn));
  std::future<T> result = task.get_future();
  std::thread worker(std::move(task));
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call blocked";
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      for (const std::string& f : fifos) {
        int fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  worker.join();
  return result.get();
}

TEST(OutsideInput, NestingPastTheLimitFailsTheLoadAndEndsThePreview) {
  for (size_t levels : {base::kMaxJsonDepth + 1, size_t{1'000'000}}) {
    SCOPED_TRACE(levels);
    testing::TempTree tmp;
    // One log that has a user message before the deep line, one that is only the deep line.
    std::string mixed = tmp.write("s/a.jsonl", kHello + deepUserLine(levels) + kHello);
    tmp.write("s/b.jsonl", deepUserLine(levels));

    auto loaded = LoadSession(mixed);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              "decode " + mixed + ": invalid character '[' exceeded max depth");

    auto sessions = ListSessions(tmp.path("s"));
    ASSERT_TRUE(sessions) << sessions.error().message();
    EXPECT_THAT(pathsOf(*sessions), ElementsAre(mixed));
    EXPECT_EQ((*sessions)[0].Turns, 1);
    EXPECT_EQ((*sessions)[0].Preview, "hello");

    auto branches = ListBranches(tmp.path("s"));
    ASSERT_TRUE(branches) << branches.error().message();
    EXPECT_THAT(pathsOf(*branches), ElementsAre(mixed));
    EXPECT_EQ((*branches)[0].Turns, 1);
  }
}

TEST(OutsideInput, NestingAtTheLimitLoadsAndWritesBackUnchanged) {
  testing::TempTree tmp;
  std::string line = deepUserLine(base::kMaxJsonDepth);
  std::string path = tmp.write("s/deep.jsonl", line);
  auto loaded = LoadSession(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto messages = (*loaded)->Snapshot();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(provider::MarshalMessage(messages[0]) + "\n", line);

  auto sessions = ListSessions(tmp.path("s"));
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].Preview, std::string(77, '[') + "…");
}

TEST(OutsideInput, ListingsSkipWhatIsNotARegularFile) {
  testing::TempTree tmp;
  std::string dir = tmp.mkdir("s");
  std::string fifo = dir + "/a.jsonl";
  makeFifo(fifo);
  std::string zero = dir + "/z.jsonl";
  std::filesystem::create_symlink("/dev/zero", zero);
  std::string good = tmp.write("s/m.jsonl", kHello);

  auto sessions = withinBound([&] { return ListSessions(dir); }, {fifo});
  ASSERT_TRUE(sessions) << sessions.error().message();
  EXPECT_THAT(pathsOf(*sessions), ElementsAre(good));
  auto branches = withinBound([&] { return ListBranches(dir); }, {fifo});
  ASSERT_TRUE(branches) << branches.error().message();
  EXPECT_THAT(pathsOf(*branches), ElementsAre(good));

  for (const std::string& path : {fifo, zero}) {
    auto loaded = withinBound([&] { return LoadSession(path); }, {fifo});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "read " + path + ": not a regular file");
  }
}

TEST(OutsideInput, ASidecarThatIsNotARegularFileCountsAsUnreadable) {
  testing::TempTree tmp;
  std::string log = tmp.write("s/m.jsonl", kHello);
  std::string sidecar = BranchMetaPath(log);
  makeFifo(sidecar);

  auto meta = withinBound([&] { return LoadBranchMeta(log); }, {sidecar});
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message(), "read " + sidecar + ": not a regular file");
  // The session listing keeps the log with its file times; the branch listing leaves it out.
  auto sessions = withinBound([&] { return ListSessions(tmp.path("s")); }, {sidecar});
  ASSERT_TRUE(sessions);
  EXPECT_THAT(pathsOf(*sessions), ElementsAre(log));
  EXPECT_EQ((*sessions)[0].Scope, "global");
  auto branches = withinBound([&] { return ListBranches(tmp.path("s")); }, {sidecar});
  ASSERT_TRUE(branches);
  EXPECT_TRUE(branches->empty());
}

TEST(OutsideInput, LegacyImportPassesOverSpecialFiles) {
  testing::TempTree tmp;
  std::string src = tmp.mkdir("legacy");
  std::string dst = tmp.mkdir("sessions");
  std::vector<std::string> fifos = {src + "/a.events.jsonl", src + "/a.meta.json",
                                    dst + "/.legacy-imported"};
  for (const std::string& f : fifos) makeFifo(f);
  std::filesystem::create_symlink("/dev/zero", src + "/z.events.jsonl");
  tmp.write("legacy/b.events.jsonl", R"({"type":"user.message","text":"hi"})"
                                     "\n");

  LegacyImportResult r =
      withinBound([&] { return MigrateLegacySessions(src, dst, nullptr); }, fifos);
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Count, 1);
  auto imported = LoadSession(dst + "/b.jsonl");
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ((*imported)->Len(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dst + "/" + std::string(kLegacyMarkerHome)));
  EXPECT_FALSE(std::filesystem::exists(dst + "/a.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(dst + "/z.jsonl"));
}

TEST(OutsideInput, SubagentListingSkipsSpecialMetadataFiles) {
  testing::TempTree tmp;
  std::string dir = tmp.mkdir("subagents");
  std::string fifo = dir + "/sa_fifo.meta.json";
  makeFifo(fifo);
  std::filesystem::create_symlink("/dev/zero", dir + "/sa_zero.meta.json");
  tmp.write("subagents/sa_good.meta.json", R"({"ref":"sa_good","parentSession":"p"})");

  auto list = withinBound([&] { return ListSubagentsByParent(tmp.root(), "p"); }, {fifo});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Ref, "sa_good");
}

}  // namespace
}  // namespace tarnwick::agent
