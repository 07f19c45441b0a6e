/*
 * Runs eight loader threads, each loading the project ten times, while two other threads keep
 * reading the environment layer, then requires every load to match a final load. It also checks
 * that variables from the project's .env file and the user's credentials file end up set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/env.h"
#include "config/load.h"
#include "load_fixture.h"

namespace tarnwick::config {
namespace {

class LoadConcurrency : public testing::LoadFixture {};

// Loads set variables from .env files while other threads read the environment layer, as
// a reload does while a turn runs.
TEST_F(LoadConcurrency, EightLoadersAndEnvironmentReaders) {
  // Cleared so the values can only come from the files, and absent again after the test.
  forget("TWC_KEY");
  forget("TWC_CRED");
  writeProjectFile(".env", "TWC_KEY=project\n");
  tree_.write("xdg/tarnwick/credentials", "TWC_CRED=cred\n");
  writeUser("[[plugins]]\nname = \"u\"\ncommand = \"npx -y srv\"\ntier = \"eager\"\n");
  writeProject("[agent]\nmax_steps = 4\n");
  writeProjectFile(".mcp.json", R"({"mcpServers": {"j": {"command": "x"}}})");

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        (void)base::env::Get("TWC_KEY");
        (void)base::env::Environ();
      }
    });
  }
  constexpr int kLoaders = 8, kLoadsEach = 10;
  std::vector<std::vector<Config>> results(kLoaders);
  std::vector<std::thread> loaders;
  for (int i = 0; i < kLoaders; ++i) {
    loaders.emplace_back([&, i] {
      for (int n = 0; n < kLoadsEach; ++n) {
        auto cfg = LoadForRoot(project());
        if (cfg) results[i].push_back(std::move(*cfg));
      }
    });
  }
  for (auto& t : loaders) t.join();
  // Set only after every loader has joined, so the readers overlap all of the loads.
  done = true;
  for (auto& t : readers) t.join();

  auto want = LoadForRoot(project());
  ASSERT_TRUE(want);
  EXPECT_EQ(want->Agent.MaxSteps, 4);
  // Two plugins: the user's entry plus the server from the project's .mcp.json.
  EXPECT_EQ(want->Plugins.size(), 2u);
  for (const auto& perThread : results) {
    // Failed loads are not stored, so a full count means every load succeeded.
    ASSERT_EQ(perThread.size(), static_cast<size_t>(kLoadsEach));
    for (const Config& c : perThread) EXPECT_EQ(c, *want);
  }
  EXPECT_EQ(base::env::Get("TWC_KEY"), "project");
  EXPECT_EQ(base::env::Get("TWC_CRED"), "cred");
}

}  // namespace
}  // namespace tarnwick::config
