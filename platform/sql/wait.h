#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/fiber/fiber.h"

typedef struct st_mysql MYSQL;

// Waiting for the client library's non-blocking calls: which socket events a
// suspended call asked for, until when, and what woke it. Knows nothing of
// statements or rows.
namespace platform::sql {

// Wakes a connection's poll when the caller's context is cancelled. Shared
// with the cancel callback so that a late callback never writes to a closed fd.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Wake() const;
  void Drain() const;

 private:
  int fd_;
};

// What a suspended call waits for: the socket events it asked for, bounded by
// the earliest of the caller's deadline, the call's own limit, the read or
// write timeout and the library's own timer.
struct WaitPlan {
  int status = 0;
  std::optional<Clock::time_point> deadline, limit, io_end, lib_end;

  Clock::time_point End() const;
  // After a wait that saw no socket event: the library's timer (as ready
  // bits), a timeout as an error, or nothing yet (a wake-up to wait again).
  Error Expired(Clock::time_point now, int* ready) const;
};

WaitPlan PlanWait(const ContextPtr& ctx, MYSQL* mysql, int status, std::optional<Clock::time_point> limit,
                  std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout);

// The library's ready bits for what poll() reported on the socket, given the
// events the call waited for. A hang-up or error wakes whichever direction
// was asked so that the library sees the failure itself.
int ReadyBits(int status, short revents);

// Waits on a plain thread: polls the socket and the waker's event.
Error PollWait(const ContextPtr& ctx, const WaitPlan& plan, int fd, const Waker& waker, int* ready);

// The socket as a fiber's event loop sees it. Shared with the loop's pending
// handlers, which may run after the connection is gone.
struct LoopIo {
  LoopIo(const fiber::Executor& loop, int socket_fd) : ex(loop), socket(loop, socket_fd), timer(loop), fd(socket_fd) {}

  // Hands the socket back to the library without closing it.
  void Detach() { socket.release(); }

  fiber::Executor ex;
  boost::asio::posix::stream_descriptor socket;
  boost::asio::steady_timer timer;
  int fd;
  int ready = 0;  // events seen by the current wait
};

// Waits on a fiber: suspends it on its event loop until the socket, the timer
// or the context's cancellation resumes it.
Error LoopWait(const ContextPtr& ctx, const WaitPlan& plan, const std::shared_ptr<LoopIo>& state, int* ready);

}  // namespace platform::sql
