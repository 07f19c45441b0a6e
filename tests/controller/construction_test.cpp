// Construction, state, checkpoint binding, balance and Close.
#include <gtest/gtest.h>

#include "controller/controller_fixture.h"

namespace tarnwick::control {
namespace {

TEST(ControllerNew, AbsentSinkAndEmptyPathGiveDefaults) {
  ControllerOptions o;  // no sink, no executor, no session path
  auto c = New(o);
  EXPECT_EQ(c->SessionPath(), "");
  EXPECT_FALSE(c->Running());
  EXPECT_EQ(c->GoalStatus(), "stopped");
  EXPECT_EQ(c->ToolApprovalMode(), "ask");
  EXPECT_TRUE(c->History().empty());
  EXPECT_EQ(c->ContextSnapshot(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(c->Compact(base::Context::Background(), "x").has_value());
  auto st = c->RunTurn(base::Context::Background(), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "controller: no turn runner");
  EXPECT_FALSE(c->Running());
  c->SetGoal("g");
  c->Cancel();
  c->Close();
}

}  // namespace
}  // namespace tarnwick::control
