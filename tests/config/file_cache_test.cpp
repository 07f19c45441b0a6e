#include "config/file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "config/load.h"
#include "load_fixture.h"

namespace tarnwick::config {
namespace {

using testing::LoadFixture;

int64_t nanos(const timespec& ts) { return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec; }

// Waits until the clock that stamps file times has moved past the file's last change, so
// that a reading taken now counts the file as settled (an unchanged identity is then
// trusted without reading the file again).
void waitUntilSettled(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const int64_t changed = std::max(nanos(st.st_mtim), nanos(st.st_ctim));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (nanos(now) > changed) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file clock did not move";
    std::this_thread::yield();
  }
}

void writeInPlace(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void writeByRename(const std::string& path, const std::string& text) {
  writeInPlace(path + ".tmp", text);
  ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
}

class SharedReading : public LoadFixture {};

TEST_F(SharedReading, UnchangedFileIsParsedOnce) {
  const std::string path = writeUser("default_model = \"u/m\"\n");
  auto first = ReadTOMLFileShared(path);
  ASSERT_TRUE(first) << first.error().message();
  waitUntilSettled(path);
  auto second = ReadTOMLFileShared(path);
  auto third = ReadTOMLFileShared(path);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(first->get(), third->get());
  // A rewrite with the same text keeps the parse too.
  writeInPlace(path, "default_model = \"u/m\"\n");
  auto rewritten = ReadTOMLFileShared(path);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(first->get(), rewritten->get());
}

// A chat command that writes the configuration must see its own write at the next load,
// however soon it comes: same size, same clock tick, in place or by replacement.
TEST_F(SharedReading, ChangedFileIsReadAgain) {
  struct Case {
    const char* name;
    void (*write)(const std::string&, const std::string&);
    bool settled;  // the first reading was taken after the file's clock tick
  } cases[] = {
      {"in place, same size, same tick", writeInPlace, false},
      {"in place, same size, after the tick", writeInPlace, true},
      {"replaced by rename, same tick", writeByRename, false},
      {"replaced by rename, after the tick", writeByRename, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeUser("default_model = \"a/1\"\n");
    if (c.settled) waitUntilSettled(path);
    auto before = LoadForRoot(project());
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(before->DefaultModel, "a/1");
    c.write(path, "default_model = \"b/2\"\n");
    auto after = LoadForRoot(project());
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->DefaultModel, "b/2");
  }
}

// The shared table is never copied, so an error found while decoding it names the line
// of the fault on every load, not only the first.
TEST_F(SharedReading, DecodeErrorsKeepTheirLineOnEveryLoad) {
  const std::string path = writeUser("default_model = \"u/m\"\n\n[agent]\nmax_steps = 1.5\n");
  const std::string want = "config " + path + ": line 4: agent.max_steps: expected integer";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto cfg = LoadForRoot(project());
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().message().starts_with(want)) << cfg.error().message();
    Config edit = LoadForEdit(path);
    EXPECT_EQ(edit.DefaultModel, Default().DefaultModel);
    if (i == 0) waitUntilSettled(path);
  }
}

// An untrusted project's file is gated on a parse of its own: the gate's removals must not
// reach the shared reading that a trusted load of the same file uses next.
TEST_F(SharedReading, GateDoesNotChangeTheSharedReading) {
  writeProject("[[providers]]\nname = \"p\"\nkind = \"openai\"\nmodel = \"m\"\n");
  distrust();
  auto gated = LoadForRoot(project());
  ASSERT_TRUE(gated) << gated.error().message();
  EXPECT_FALSE(gated->HeldBack.empty());
  trust(project());
  auto trusted = LoadForRoot(project());
  ASSERT_TRUE(trusted) << trusted.error().message();
  bool found = false;
  for (const ProviderEntry& p : trusted->Providers) found = found || p.Name == "p";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tarnwick::config
