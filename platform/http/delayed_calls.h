#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>

namespace platform::http {

// Calls Fire() of each item that stays registered for longer than a fixed
// delay, on the event loop that owns the items (they are added and removed
// on that loop only). One timer serves every item of the loop, so an item
// that is removed in time costs no system call.
class DelayedCalls {
 public:
  using Clock = std::chrono::steady_clock;

  class Item : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
   public:
    virtual ~Item() = default;  // a registered item leaves the list
    // Called once, unregistered, when the delay has passed.
    virtual void Fire() = 0;
    bool Registered() const { return is_linked(); }
    void Remove() { unlink(); }

   private:
    friend class DelayedCalls;
    Clock::time_point due_;
  };

  DelayedCalls(boost::asio::io_context::executor_type ex, Clock::duration delay);
  DelayedCalls(const DelayedCalls&) = delete;
  DelayedCalls& operator=(const DelayedCalls&) = delete;

  // `item` must not be registered already (checked).
  void Add(Item& item);

 private:
  void ArmFor(Clock::time_point due);
  void OnTimer();

  const Clock::duration delay_;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  // In order of registration, hence of due time.
  boost::intrusive::list<Item, boost::intrusive::constant_time_size<false>> items_;
};

}  // namespace platform::http
