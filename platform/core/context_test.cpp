/*
 * Tests cancellation flowing to descendants but never upward, earlier-deadline selection, the
 * lifetime rules of CancelRegistration, and how long contexts and their states stay alive.
 */
#include "platform/core/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace platform {
namespace {

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context::Background()->WithCancel();
  // grandchild comes from WithBaggage and shares child's state, so cancelling child reaches it
  // while parent stays live.
  auto [child, cancel_child] = parent->WithCancel();
  auto grandchild = child->WithBaggage("k=v");
  int fired = 0;
  CancelRegistration watch = grandchild->OnCancel([&](const Error& e) {
    EXPECT_TRUE(IsCanceled(e));
    ++fired;
  });
  cancel_child(CanceledError());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_EQ(fired, 1);

  auto [other, cancel_other] = parent->WithCancel();
  cancel_parent(DeadlineExceededError());
  // The error passed to the parent's cancel is the one its children report.
  EXPECT_TRUE(IsDeadlineExceeded(other->Err()));
}

TEST(ContextTest, EarlierDeadlineWins) {
  auto now = Clock::now();
  auto [a, ca] = Context::Background()->WithDeadline(now + std::chrono::seconds(1));
  auto [b, cb] = a->WithDeadline(now + std::chrono::seconds(10));
  ASSERT_TRUE(b->Deadline().has_value());
  EXPECT_EQ(*b->Deadline(), now + std::chrono::seconds(1));
  // A deadline already past makes Err() report at once, while a's own later deadline leaves a
  // live.
  auto [c, cc] = a->WithDeadline(now - std::chrono::seconds(1));
  EXPECT_TRUE(IsDeadlineExceeded(c->Err()));
  EXPECT_TRUE(a->Err().ok());
}

TEST(ContextTest, RegistrationLastsAsLongAsItsObject) {
  auto [ctx, cancel] = Context::Background()->WithCancel();
  int n = 0;
  {
    CancelRegistration scoped = ctx->OnCancel([&](const Error&) { n += 1; });
    EXPECT_TRUE(scoped.active());
  }
  CancelRegistration reset = ctx->OnCancel([&](const Error&) { n += 10; });
  reset.Reset();
  EXPECT_FALSE(reset.active());
  CancelRegistration replaced = ctx->OnCancel([&](const Error&) { n += 100; });
  replaced = CancelRegistration();
  CancelRegistration moved = ctx->OnCancel([&](const Error&) { n += 1000; });
  CancelRegistration kept = std::move(moved);
  CancelRegistration twice = ctx->OnCancel([&](const Error&) { n += 10000; });
  // Only kept (+1000) and twice (+10000) are still registered: scoped ended with its block, reset
  // was withdrawn, and replaced was withdrawn by the move assignment. The second cancel finds the
  // state done, so the total is 11000.
  cancel(CanceledError());
  cancel(DeadlineExceededError());
  EXPECT_EQ(n, 11000);  // only the kept and the last one, each once

  // Already cancelled: runs at once and leaves nothing registered.
  CancelRegistration late = ctx->OnCancel([&](const Error& e) {
    EXPECT_TRUE(IsCanceled(e));
    ++n;
  });
  EXPECT_EQ(n, 11001);
  EXPECT_FALSE(late.active());
  // Never cancelled: nothing to register with.
  EXPECT_FALSE(Context::Background()->OnCancel([&](const Error&) { ++n; }).active());

  // The registration keeps what it withdraws from when it outlives the context.
  auto [parent, cancel_parent] = Context::Background()->WithCancel();
  // After its block ends, the registration is the child state's only owner. Reset drops that
  // state, whose destructor leaves the parent's list, so cancelling the parent adds nothing.
  CancelRegistration outlives;
  {
    auto [child, cancel_child] = parent->WithCancel();
    outlives = child->OnCancel([&](const Error&) { n += 100000; });
  }
  outlives.Reset();
  cancel_parent(CanceledError());
  EXPECT_EQ(n, 11001);
}

TEST(ContextTest, ContextsLiveAsLongAsTheirUsersAndNoLonger) {
  auto [root, cancel_root] = Context::Background()->WithCancel();
  std::weak_ptr<const Context> child_seen;
  std::function<void(Error)> cancel_child;
  {
    auto [child, cancel] = root->WithDeadline(Clock::now() + std::chrono::hours(1));
    child_seen = child;
    cancel_child = cancel;
    ContextPtr derived = child->WithBaggage("k=v");
    child.reset();
    // A derived context keeps the cancellation of the ancestor it came from,
    // and children of its own are cancelled with the root.
    EXPECT_FALSE(child_seen.expired());
    auto [grandchild, cancel_grandchild] = derived->WithCancel();
    cancel_root(CanceledError());
    EXPECT_TRUE(IsCanceled(derived->Err()));
    EXPECT_TRUE(IsCanceled(grandchild->Err()));
  }
  EXPECT_TRUE(child_seen.expired());
  // The cancel function's weak reference no longer locks, so the call is a no-op.
  cancel_child(CanceledError());  // its context is gone: nothing left to cancel

  auto [parent, cancel_parent] = Context::Background()->WithCancel();
  {
    auto [child, cancel] = parent->WithCancel();
    child_seen = child;
  }
  // The destroyed child removed its entry from parent, so cancelling parent marks only parent.
  EXPECT_TRUE(child_seen.expired());
  cancel_parent(CanceledError());
  EXPECT_TRUE(parent->Done());
}

}  // namespace
}  // namespace platform
