#include "cli/chat/model.h"

#include <gtest/gtest.h>

#include "tui/msg.h"

namespace tarnwick::cli {
namespace {

TEST(ChatModel, CommitsSlotsAndSpacers) {
  chatTUI m;
  m.commitSpacer();  // nothing on an empty transcript
  m.commitLine("a");
  m.commitSpacer();
  m.commitSpacer();  // nothing after a blank slot
  EXPECT_EQ(m.transcript, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(m.pendingCommit, m.transcript);
  EXPECT_EQ(m.answerIdx, -1);
  EXPECT_EQ(m.toolStreamIdx, -1);
}

}  // namespace
}  // namespace tarnwick::cli
