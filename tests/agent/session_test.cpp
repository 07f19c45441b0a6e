// The conversation record and the context values of tool calls.
#include <gtest/gtest.h>

#include <thread>

#include "agent/call_context.h"
#include "agent/session.h"

namespace tarnwick::agent {
namespace {

// Builds a plain-text message with the given role and content; every session test below uses it.
provider::Message Msg(std::string role, std::string text) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(text);
  return m;
}

// An empty prompt gives an empty session, while a non-empty prompt becomes the only message, with
// role system. HasContent stays false after a second system message and turns true only once a
// user message is added.
TEST(SessionTest, NewSessionAndContent) {
  auto empty = NewSession("");
  EXPECT_EQ(empty->Len(), 0u);
  EXPECT_FALSE(empty->HasContent());

  auto s = NewSession("be brief");
  auto msgs = s->Snapshot();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Role, "system");
  EXPECT_EQ(*msgs[0].Content.Text(), "be brief");
  EXPECT_FALSE(s->HasContent());
  s->Add(Msg("system", "more rules"));
  EXPECT_FALSE(s->HasContent());
  s->Add(Msg("user", "hi"));
  EXPECT_TRUE(s->HasContent());
}

// The snapshot taken before Add still holds one message, so Snapshot returns its own vector.
// Replace swaps the whole list but leaves RewriteVersion at 0. Only IncrementRewrite raises it, by
// one per call, so two calls give 2.
TEST(SessionTest, SnapshotIsACopyAndRewritesAreCountedApart) {
  auto s = NewSession("sys");
  auto before = s->Snapshot();
  s->Add(Msg("user", "hi"));
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(s->Snapshot().size(), 2u);

  s->Replace({Msg("user", "summary")});
  auto after = s->Snapshot();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(*after[0].Content.Text(), "summary");
  EXPECT_EQ(s->RewriteVersion(), 0);
  s->IncrementRewrite();
  s->IncrementRewrite();
  EXPECT_EQ(s->RewriteVersion(), 2);
}

// A reader thread takes 200 snapshots while this thread appends 200 messages. Every snapshot must
// still begin with the system message, and the final length is 1 + 200 = 201.
TEST(SessionTest, SnapshotsWhileAppending) {
  auto s = NewSession("sys");
  std::jthread reader([s] {
    for (int i = 0; i < 200; ++i) {
      auto snap = s->Snapshot();
      ASSERT_GE(snap.size(), 1u);
      EXPECT_EQ(snap[0].Role, "system");
    }
  });
  for (int i = 0; i < 200; ++i) s->Add(Msg("user", std::to_string(i)));
  reader.join();
  EXPECT_EQ(s->Len(), 201u);
}

// A background context carries no call info and an empty parent session. WithParentSession trims
// surrounding whitespace, so "  sess-42 \n" reads back as "sess-42". It also keeps the call info
// already on the context.
TEST(CallContextTest, CarriedValues) {
  auto base = base::Context::Background();
  EXPECT_FALSE(CallContext(base).Present);
  EXPECT_EQ(ParentSession(base), "");

  auto sink = event::NopSink();
  auto ctx = withCallContext(base, "call_1", sink, nullptr);
  CallInfo info = CallContext(ctx);
  EXPECT_TRUE(info.Present);
  EXPECT_EQ(info.ParentID, "call_1");
  EXPECT_EQ(info.Sink, sink);
  EXPECT_EQ(info.Asker, nullptr);

  EXPECT_EQ(ParentSession(WithParentSession(ctx, "  sess-42 \n")), "sess-42");
  EXPECT_TRUE(CallContext(WithParentSession(ctx, "x")).Present);
}

}  // namespace
}  // namespace tarnwick::agent
