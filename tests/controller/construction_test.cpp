// Construction, state, checkpoint binding, balance and Close.
#include <gtest/gtest.h>

#include "controller/controller_fixture.h"

namespace tarnwick::control {
namespace {

using testing::ControllerFixture;

TEST(ControllerNew, AbsentSinkAndEmptyPathGiveDefaults) {
  ControllerFixture f;
  f.Build();
  ControllerOptions o;  // no sink, no executor, no session path
  auto c = New(o);
  EXPECT_EQ(c->SessionPath(), "");
  EXPECT_FALSE(c->Running());
  EXPECT_EQ(c->GoalStatus(), "stopped");
  EXPECT_EQ(c->ToolApprovalMode(), "ask");
  EXPECT_TRUE(c->History().empty());
  EXPECT_EQ(c->ContextSnapshot(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(c->Compact(base::Context::Background(), "x").has_value());
  c->SetGoal("g");
  c->Cancel();
  c->Close();
}

}  // namespace
}  // namespace tarnwick::control
