/*
 * Tests error wrapping and joining, context cancellation, deadlines, values and OnDone callbacks,
 * and Channel sending and receiving with rendezvous and buffered capacity. Errors are checked
 * through their messages and through As and Is, by both value and kind, across wrapped chains.
 * Several tests repeat for many rounds on separate threads, because the orders they check depend
 * on timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;

// Carries an int, so the test can show As<CodeError> recovering it from beneath two wraps.
struct CodeError final : ErrorData {
  explicit CodeError(int c) : code(c) {}
  std::string message() const override { return "code " + std::to_string(code); }
  int code;
};

// Each Wrap prefixes its text with ": " before the inner message, and Is still finds the leaf
// through both layers.
TEST(ErrorTest, WrapKeepsMessageAndChain) {
  Error leaf = MakeError<CodeError>(7);
  Error once = Wrap("send", leaf);
  Error twice = Wrap("provider: request failed", once);
  EXPECT_EQ(twice.message(), "provider: request failed: send: code 7");
  const CodeError* found = As<CodeError>(twice);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  EXPECT_TRUE(Is(twice, leaf));
  EXPECT_FALSE(Is(twice, ErrCanceled()));
}

// Empty errors are dropped, and joining only empties gives an empty error. Messages are joined
// with a newline, and Is sees both the kind and the value of the wrapped cause.
TEST(ErrorTest, JoinSkipsEmptyAndSeesEveryCause) {
  EXPECT_FALSE(Join({Error(), Error()}));
  Error joined = Join({NewError("a"), Error(), Wrap("b", ErrCanceled())});
  EXPECT_EQ(joined.message(), "a\nb: context canceled");
  EXPECT_TRUE(Is(joined, ErrorKind::kCanceled));
  EXPECT_TRUE(Is(joined, ErrCanceled()));
}

TEST(ErrorTest, KindsThroughChain) {
  Error e = Wrap("read body", NewError("connection reset by peer", ErrorKind::kConnReset));
  EXPECT_TRUE(Is(e, ErrorKind::kConnReset));
  EXPECT_FALSE(Is(e, ErrorKind::kEOF));
  // Is on an empty error is false, even for the generic kind.
  EXPECT_FALSE(Is(Error(), ErrorKind::kGeneric));
}

// Cancelling the middle context ends it and its descendant but leaves the parent running. The
// parent reports ErrCanceled only after its own cancel.
TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  cancelParent();
  cancelGrandchild();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled()));
}

// WaitFor returns true once the context ends within its bound. A deadline gives
// ErrDeadlineExceeded, which is distinct from ErrCanceled.
TEST(ContextTest, DeadlineEndsWithDistinctError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(Is(ctx.Err(), ErrCanceled()));
  // A child inherits the earlier deadline and the parent's reason.
  auto [child, cancelChild] = WithTimeout(ctx, 1h);
  // The parent has already expired, so the child with a one-hour timeout is done at once with the
  // parent's reason.
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  cancel();
  cancelChild();
}

// A child whose deadline is its parent's never ends before the parent: code that sees the
// child end and asks the parent why must find it ended too.
TEST(ContextTest, AChildWithTheParentsDeadlineEndsOnlyAfterTheParent) {
  // Four parents share one deadline, and each gets three children: plain cancel, a later deadline
  // and the same deadline. Each child's callback counts a case where its parent is not yet done.
  for (int round = 0; round < 100; ++round) {
    // Several contexts ending at one instant: their timers' order among themselves is open.
    const auto at = Clock::now() + 2ms;
    std::vector<std::pair<Context, CancelFunc>> parents, children;
    // Shared with the callbacks: one may still be returning on a timer thread when the
    // child already reads as done.
    auto early = std::make_shared<std::atomic<int>>(0);
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 4; ++i) parents.push_back(WithDeadline(Context::Background(), at));
    for (auto& [parent, cancel] : parents) {
      children.push_back(WithCancel(parent));
      children.push_back(WithDeadline(parent, at + 1h));
      children.push_back(WithDeadline(parent, at));
    }
    for (size_t i = 0; i < children.size(); ++i) {
      // Children are pushed in groups of three per parent, so i / 3 finds the parent; children 3,
      // 4 and 5 belong to parent 1.
      Context p = parents[i / 3].first;
      children[i].first.OnDone([early, ran, p] {
        *early += !p.Done();
        *ran += 1;
      });
    }
    for (auto& [child, cancel] : children) ASSERT_TRUE(child.WaitFor(10s));
    const auto until = Clock::now() + 10s;
    // Waits up to 10s for all 12 callbacks, since WaitFor can return before they finish.
    while (ran->load() < static_cast<int>(children.size()) && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(ran->load(), static_cast<int>(children.size())) << "round " << round;
    EXPECT_EQ(early->load(), 0) << "round " << round;
    for (auto& [child, cancel] : children) cancel();
    for (auto& [parent, cancel] : parents) cancel();
    // Stops after the first failing round so one failure is not reported a hundred times.
    if (early->load() != 0) break;
  }
}

// An inner WithValue shadows the same key, while the outer context keeps its own value. A parent
// never sees keys added below it. WithoutCancel keeps the values but is not done, although the
// context it came from was cancelled.
TEST(ContextTest, ValuesShadowAndSurviveWithoutCancel) {
  static const ContextKey<std::string> kName{"name"};
  static const ContextKey<int> kCount{"count"};
  Context a = Context::Background().WithValue(kName, std::string("outer"));
  auto [b, cancel] = WithCancel(a.WithValue(kCount, 3));
  Context c = b.WithValue(kName, std::string("inner"));
  ASSERT_NE(c.Value(kName), nullptr);
  EXPECT_EQ(*c.Value(kName), "inner");
  EXPECT_EQ(*a.Value(kName), "outer");
  EXPECT_EQ(*c.Value(kCount), 3);
  EXPECT_EQ(a.Value(kCount), nullptr);
  cancel();
  Context detached = WithoutCancel(c);
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kCount), 3);
}

// The canceller thread cancels at once, so SleepFor returns ErrCanceled instead of sleeping the
// full hour.
TEST(ContextTest, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] { cancel(); });
  Status st = SleepFor(ctx, 1h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
}

// A second cancel does not run the callback again. OnDone on a context that has already ended runs
// the callback immediately and returns 0.
TEST(ContextTest, OnDoneRunsOnceAndAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  ctx.OnDone([&] { calls++; });
  cancel();
  cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ctx.OnDone([&] { calls++; }), 0u);
  EXPECT_EQ(calls.load(), 2);
}

// Children made on one thread while their parent ends on another: each is ended exactly
// once, and the link between them is not written and read at once (the thread checker
// watches it).
TEST(ContextTest, ChildrenMadeWhileTheParentEndsOnAnotherThread) {
  // The ender spins until go is set, then cancels while the main thread keeps making children.
  // Every child must end, and each OnDone must run exactly once.
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    std::atomic<bool> go{false};
    std::thread ender([&, cancel = cancelParent] {
      while (!go.load()) std::this_thread::yield();
      cancel();
    });
    std::vector<Context> children;
    std::atomic<int> ended{0};
    go = true;
    while (!parent.Done()) {
      auto [child, cancelChild] = WithCancel(parent);
      child.OnDone([&] { ended++; });
      children.push_back(child);
    }
    ender.join();
    for (const Context& c : children) ASSERT_TRUE(c.Done());
    EXPECT_EQ(ended.load(), static_cast<int>(children.size()));
  }
}

// Capacity 0 makes a rendezvous channel. WaitFor on Background never ends, so it acts here as a
// 50ms sleep. Recv gives an expected holding an optional, hence the double dereference.
TEST(ChannelTest, RendezvousSendWaitsForReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    ASSERT_TRUE(ch.Send(Context::Background(), 42));
    sent = true;
  });
  // The sender cannot finish before somebody receives.
  EXPECT_FALSE(Context::Background().WaitFor(50ms));
  EXPECT_FALSE(sent.load());
  auto got = ch.Recv(Context::Background());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 42);
  sender.join();
  EXPECT_TRUE(sent.load());
}

// The sender blocks with no receiver, and the receiver blocks on an empty buffer. Cancelling wakes
// both with ErrCanceled.
TEST(ChannelTest, CancellationWakesBlockedSendAndReceive) {
  Channel<int> rendezvous(0);
  Channel<int> empty(4);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status sendResult;
  std::expected<std::optional<int>, Error> recvResult;
  std::jthread sender([&] { sendResult = rendezvous.Send(ctx, 1); });
  std::jthread receiver([&] { recvResult = empty.Recv(ctx); });
  cancel();
  sender.join();
  receiver.join();
  ASSERT_FALSE(sendResult);
  EXPECT_TRUE(Is(sendResult.error(), ErrCanceled()));
  ASSERT_FALSE(recvResult);
  EXPECT_TRUE(Is(recvResult.error(), ErrCanceled()));
  // The abandoned rendezvous value was withdrawn, not left for a later receiver.
  EXPECT_FALSE(rendezvous.TryRecv());
}

// TrySend fails once all 3 slots are full. After Close, Send fails with ErrChannelClosed, but the
// buffered values still arrive in order. The end is then reported as a value with an empty
// optional, not as an error.
TEST(ChannelTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.Send(Context::Background(), i));
  EXPECT_FALSE(ch.TrySend(9));
  ch.Close();
  Status late = ch.Send(Context::Background(), 5);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrChannelClosed()));
  for (int i = 0; i < 3; ++i) {
    auto v = ch.Recv(Context::Background());
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, i);
  }
  auto end = ch.Recv(Context::Background());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(ChannelTest, CloseFailsBlockedRendezvousSender) {
  Channel<int> ch(0);
  Status result;
  std::jthread sender([&] { result = ch.Send(Context::Background(), 1); });
  while (ch.Size() == 0) std::this_thread::yield();
  ch.Close();
  sender.join();
  // Either the value was withdrawn because of the close, or a receiver could still see it;
  // with no receiver the send must report the close.
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrChannelClosed()));
}

// Values p * kEach + i are unique; producer 2's third value is 1002. The seen vector catches
// duplicates, and clear() joins the producers before the size check.
TEST(ChannelTest, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch(0);
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send(Context::Background(), p * kEach + i));
    });
  }
  std::vector<bool> seen(kProducers * kEach, false);
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto v = ch.Recv(Context::Background());
    ASSERT_TRUE(v && *v);
    EXPECT_FALSE(seen[**v]);
    seen[**v] = true;
  }
  producers.clear();
  EXPECT_EQ(ch.Size(), 0u);
}

}  // namespace
}  // namespace tarnwick::base
