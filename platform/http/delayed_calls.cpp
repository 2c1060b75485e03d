#include "platform/http/delayed_calls.h"

#include "platform/core/check.h"

namespace platform::http {

DelayedCalls::DelayedCalls(boost::asio::io_context::executor_type ex, Clock::duration delay)
    : delay_(delay), timer_(ex) {}

void DelayedCalls::Add(Item& item) {
  // Linking a linked hook again would corrupt both lists.
  PLATFORM_CHECK_MSG(!item.Registered(), "DelayedCalls::Add of a registered item");
  item.due_ = Clock::now() + delay_;
  items_.push_back(item);
  if (!armed_) {
    ArmFor(item.due_);
  }
}

void DelayedCalls::ArmFor(Clock::time_point due) {
  armed_ = true;
  timer_.expires_at(due);
  // The wait is never cancelled but by the timer's destruction, which must
  // not touch this object any more.
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec != boost::asio::error::operation_aborted) {
      OnTimer();
    }
  });
}

void DelayedCalls::OnTimer() {
  armed_ = false;
  const auto now = Clock::now();
  while (!items_.empty() && items_.front().due_ <= now) {
    Item& item = items_.front();
    items_.pop_front();
    item.Fire();
  }
  // Items removed meanwhile cost nothing: the timer is set again only for
  // the oldest one still waiting, if any.
  if (!items_.empty()) {
    ArmFor(items_.front().due_);
  }
}

}  // namespace platform::http
