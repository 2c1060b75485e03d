#include "platform/core/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace platform {
namespace {

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context::Background()->WithCancel();
  auto [child, cancel_child] = parent->WithCancel();
  auto grandchild = child->WithBaggage("k=v");
  int fired = 0;
  grandchild->OnCancel([&](const Error& e) {
    EXPECT_TRUE(IsCanceled(e));
    ++fired;
  });
  cancel_child(CanceledError());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_EQ(fired, 1);

  auto [other, cancel_other] = parent->WithCancel();
  cancel_parent(DeadlineExceededError());
  EXPECT_TRUE(IsDeadlineExceeded(other->Err()));
}

TEST(ContextTest, EarlierDeadlineWins) {
  auto now = Clock::now();
  auto [a, ca] = Context::Background()->WithDeadline(now + std::chrono::seconds(1));
  auto [b, cb] = a->WithDeadline(now + std::chrono::seconds(10));
  ASSERT_TRUE(b->Deadline().has_value());
  EXPECT_EQ(*b->Deadline(), now + std::chrono::seconds(1));
  auto [c, cc] = a->WithDeadline(now - std::chrono::seconds(1));
  EXPECT_TRUE(IsDeadlineExceeded(c->Err()));
  EXPECT_TRUE(a->Err().ok());
}

TEST(ContextTest, CallbackOnAlreadyCancelledRunsAtOnceAndRemovedCallbackNever) {
  auto [ctx, cancel] = Context::Background()->WithCancel();
  int n = 0;
  uint64_t id = ctx->OnCancel([&](const Error&) { n += 10; });
  ctx->RemoveCancelCallback(id);
  cancel(CanceledError());
  EXPECT_EQ(n, 0);
  ctx->OnCancel([&](const Error&) { ++n; });
  EXPECT_EQ(n, 1);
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
  cancel_child(CanceledError());  // its context is gone: nothing left to cancel

  auto [parent, cancel_parent] = Context::Background()->WithCancel();
  {
    auto [child, cancel] = parent->WithCancel();
    child_seen = child;
  }
  EXPECT_TRUE(child_seen.expired());
  cancel_parent(CanceledError());
  EXPECT_TRUE(parent->Done());
}

TEST(ErrorTest, WrapKeepsCauseAndRootCause) {
  Error inner = NewError("inner");
  Error outer = Wrap(inner, "outer");
  EXPECT_EQ(ErrorText(outer), "outer: inner");
  EXPECT_EQ(RootCause(outer), inner);
  EXPECT_EQ(ErrorText(OkError()), "<nil>");
  EXPECT_NE(DetailedText(outer).find("outer: inner\n"), std::string::npos);
}

}  // namespace
}  // namespace platform
