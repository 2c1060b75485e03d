/*
 * Waits for the socket events a suspended non-blocking client-library call asked for. PlanWait
 * turns the call's status bits, the context deadline, a per-call limit, the read and write
 * timeouts and the library's own timer into a WaitPlan. PollWait, used on plain threads, and
 * LoopWait, used on fibers, both loop until the socket reports an event, the plan expires or the
 * context fails. Both use Expired to tell a library timeout, which is returned as ready bits, from
 * a timeout error.
 */
#include "platform/sql/wait.h"

#include <mysql.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace platform::sql {
namespace {

Error IoTimeout() {
  return NewError("i/o timeout");
}

}  // namespace

// The eventfd is non-blocking, so a Drain on a zero counter returns at once instead of blocking.
Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Adding 1 to the eventfd counter makes its descriptor readable, which ends a poll in PollWait.
void Waker::Wake() const {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

// One read returns and resets the whole counter, however many Wake calls added to it.
void Waker::Drain() const {
  uint64_t v;
  [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
}

Clock::time_point WaitPlan::End() const {
  // Unset bounds are skipped. With no bounds at all the result stays time_point::max, which both
  // waits read as no timeout.
  Clock::time_point end = Clock::time_point::max();
  for (const auto& t : {deadline, limit, io_end, lib_end}) {
    if (t) {
      end = std::min(end, *t);
    }
  }
  return end;
}

Error WaitPlan::Expired(Clock::time_point now, int* ready) const {
  // The library's timer is tested first: once it has run out, the call gets MYSQL_WAIT_TIMEOUT
  // back as ready bits with no error, even if the caller's time is also up.
  if (lib_end && now >= *lib_end) {
    *ready = MYSQL_WAIT_TIMEOUT;
    return OkError();
  }
  if (deadline && now >= *deadline) {
    return DeadlineExceededError();
  }
  if ((limit && now >= *limit) || (io_end && now >= *io_end)) {
    return IoTimeout();
  }
  return OkError();
}

WaitPlan PlanWait(const ContextPtr& ctx, MYSQL* mysql, int status, std::optional<Clock::time_point> limit,
                  std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout) {
  WaitPlan plan;
  plan.status = status;
  plan.deadline = ctx->Deadline();
  plan.limit = limit;
  auto now = Clock::now();
  // A timeout counts only for a direction the call asked for, and zero means none. Asking for both
  // directions takes the earlier end; for example, a 50 s read timeout and a 1 s write timeout
  // give now + 1 s.
  if ((status & MYSQL_WAIT_READ) && read_timeout.count() > 0) {
    plan.io_end = now + read_timeout;
  }
  if ((status & MYSQL_WAIT_WRITE) && write_timeout.count() > 0) {
    plan.io_end = std::min(plan.io_end.value_or(Clock::time_point::max()), now + write_timeout);
  }
  // The library's timer is read only when the call asked for one, so mysql is not used otherwise.
  if (status & MYSQL_WAIT_TIMEOUT) {
    plan.lib_end = now + std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql));
  }
  return plan;
}

int ReadyBits(int status, short revents) {
  int r = 0;
  if ((status & MYSQL_WAIT_READ) && (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
    r |= MYSQL_WAIT_READ;
  }
  if ((status & MYSQL_WAIT_WRITE) && (revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL))) {
    r |= MYSQL_WAIT_WRITE;
  }
  if ((status & MYSQL_WAIT_EXCEPT) && (revents & POLLPRI)) {
    r |= MYSQL_WAIT_EXCEPT;
  }
  // When no asked-for event was reported, the asked read and write bits are returned so the
  // library finds out the socket's state itself. For example, READ|TIMEOUT with POLLOUT gives
  // READ, and an EXCEPT-only wait gives 0.
  return r != 0 ? r : (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE));
}

Error PollWait(const ContextPtr& ctx, const WaitPlan& plan, int fd, const Waker& waker, int* ready) {
  const int status = plan.status;
  short events = 0;
  if (status & MYSQL_WAIT_READ) {
    events |= POLLIN;
  }
  if (status & MYSQL_WAIT_WRITE) {
    events |= POLLOUT;
  }
  if (status & MYSQL_WAIT_EXCEPT) {
    events |= POLLPRI;
  }
  const Clock::time_point end = plan.End();
  for (;;) {
    if (Error err = ctx->Err(); !err.ok()) {
      return err;
    }
    // A timeout of -1 makes poll block until an event arrives when the plan has no bound.
    int timeout = -1;
    if (end != Clock::time_point::max()) {
      // Rounding up keeps poll from waking just before end and spinning. The clamp turns an end
      // already passed into 0 and caps long waits at INT_MAX ms.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
    }
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return NewError(std::string("poll: ") + std::strerror(errno));
    }
    // A wake-up from the waker is drained, and the loop goes back to ctx->Err(), which then
    // reports the cancellation.
    if (fds[1].revents != 0) {
      waker.Drain();
      continue;
    }
    // With no socket event, Expired decides between the library's timer, a timeout error, or
    // waiting again.
    if (fds[0].revents == 0) {
      Error err = plan.Expired(Clock::now(), ready);
      if (!err.ok() || *ready != 0) {
        return err;
      }
      continue;
    }
    *ready = ReadyBits(status, fds[0].revents);
    return OkError();
  }
}

Error LoopWait(const ContextPtr& ctx, const WaitPlan& plan, const std::shared_ptr<LoopIo>& state, int* ready) {
  using Socket = boost::asio::posix::stream_descriptor;
  LoopIo& io = *state;
  const Clock::time_point end = plan.End();
  for (;;) {
    if (Error err = ctx->Err(); !err.ok()) {
      return err;
    }
    // ready is reset each round because handlers add their bits to the shared state.
    io.ready = 0;
    CancelRegistration wake;
    fiber::Suspend([&](const fiber::Resume& resume) {
      auto watch = [&](Socket::wait_type type, int bit) {
        // The handler holds the shared state, so that state stays valid even if the handler runs
        // after LoopWait has returned. A withdrawn wait arrives with an error code and adds no
        // bit.
        io.socket.async_wait(type, [state, resume, bit](const boost::system::error_code& ec) {
          if (!ec) {
            state->ready |= bit;
          }
          resume();
        });
      };
      if (plan.status & MYSQL_WAIT_READ) {
        watch(Socket::wait_read, MYSQL_WAIT_READ);
      }
      if (plan.status & MYSQL_WAIT_WRITE) {
        watch(Socket::wait_write, MYSQL_WAIT_WRITE);
      }
      if (plan.status & MYSQL_WAIT_EXCEPT) {
        watch(Socket::wait_error, MYSQL_WAIT_EXCEPT);
      }
      if (end != Clock::time_point::max()) {
        io.timer.expires_at(end);
        io.timer.async_wait([resume](const boost::system::error_code&) { resume(); });
      }
      // Cancelling ctx also resumes the fiber. The registration is dropped right after the fiber
      // resumes, before the next round registers again.
      wake = ctx->OnCancel([resume](const Error&) { resume(); });
    });
    wake.Reset();
    // Whatever did not fire is withdrawn; its handler finds the wait over.
    boost::system::error_code ignored;
    io.socket.cancel(ignored);
    if (end != Clock::time_point::max()) {
      io.timer.cancel();
    }
    if (io.ready != 0) {
      *ready = io.ready & plan.status;
      return OkError();
    }
    Error err = plan.Expired(Clock::now(), ready);
    if (!err.ok() || *ready != 0) {
      return err;
    }
  }
}

}  // namespace platform::sql
