// The status rows read the controller's numbers once per frame: after a real turn they
// show what the controller recorded.
#include <gtest/gtest.h>

#include "live_chat.h"
#include "style/width.h"

namespace tarnwick::cli::chattest {
namespace {

using ControllerValues = LiveChat;

TEST_F(ControllerValues, ReadFromARealControllerAfterATurn) {
  server.Enqueue(testsupport::ChatTurn().Text("ok").Usage(1500, 20, 1000).Response());
  chatTUI& m = start();
  const controllerValues before = controllerValues::from(m.ctrl.get());
  EXPECT_TRUE(before.present);
  EXPECT_FALSE(before.haveLastUsage);
  EXPECT_EQ(before.lastPromptTokens, 0);

  enter("hi");
  ASSERT_TRUE(turnsDone());
  const controllerValues cv = controllerValues::from(m.ctrl.get());
  EXPECT_EQ(cv.toolApprovalMode, m.ctrl->ToolApprovalMode());
  EXPECT_TRUE(cv.haveLastUsage);
  EXPECT_EQ(cv.lastPromptTokensUsage, 1500);
  EXPECT_EQ(cv.lastCacheHitTokens, 1000);
  EXPECT_EQ(cv.lastPromptTokens, m.ctrl->ContextSnapshot().first);
  EXPECT_EQ(cv.contextWindow, m.ctrl->ContextSnapshot().second);
  EXPECT_EQ(std::make_pair(cv.cacheHits, cv.cacheMisses), m.ctrl->SessionCache());
  EXPECT_EQ(cv.runningJobs, 0);
  // Without an override the frame reads these same values.
  EXPECT_EQ(m.values().lastPromptTokensUsage, 1500);
  EXPECT_EQ(m.cacheTag(cv), m.cacheTag(m.values()));
  EXPECT_FALSE(m.cacheTag(cv).empty());
}

TEST(ControllerValuesAbsent, NoControllerGivesTheZeroRecord) {
  const controllerValues cv = controllerValues::from(nullptr);
  EXPECT_FALSE(cv.present);
  EXPECT_EQ(cv.toolApprovalMode, "");
  EXPECT_EQ(cv.contextWindow, 0);
}

}  // namespace
}  // namespace tarnwick::cli::chattest
