#include "platform/fiber/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <exception>
#include <new>

#include "platform/core/check.h"
#include "platform/exec/worker_pool.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define FIBER_ASAN 1
#define FIBER_NO_ASAN __attribute__((no_sanitize_address))
#else
#define FIBER_NO_ASAN
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define FIBER_TSAN 1
#endif

namespace platform::fiber {

namespace ctx = boost::context;

struct Fiber : std::enable_shared_from_this<Fiber> {
  Fiber(Executor loop, std::function<void()> body, std::shared_ptr<exec::WorkerPool> pool)
      : ex(std::move(loop)), fn(std::move(body)), blocking(std::move(pool)) {}
  ~Fiber();

  Executor ex;
  std::function<void()> fn;
  std::shared_ptr<exec::WorkerPool> blocking;
  ctx::fiber self;                   // the fiber while it is not running
  ctx::fiber back;                   // the loop while the fiber runs
  std::atomic<uint64_t> waiting{0};  // turn of the current suspension; 0: none
  uint64_t turns = 0;
  bool finished = false;

  // What the sanitizers must be told when the stack changes.
  void* stack_bottom = nullptr;
  size_t stack_size = 0;
#if FIBER_ASAN
  void* fake_stack = nullptr;
  const void* loop_bottom = nullptr;
  size_t loop_size = 0;
#endif
#if FIBER_TSAN
  void* tsan_fiber = nullptr;
  void* tsan_loop = nullptr;
#endif
};

namespace {

thread_local Fiber* current = nullptr;
thread_local std::optional<Executor> bound_loop;

// Request code is shallow; the margin covers the libraries it calls. Pages
// are committed only as they are touched.
constexpr size_t kStackSize = 256 * 1024;
// Stacks kept per thread for the next fibers: mapping one costs three system
// calls, which would be a good part of a small request.
constexpr size_t kCachedStacks = 64;

size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

struct StackCache {
  std::vector<void*> free;  // mapping bases (guard page first)
  ~StackCache() {
    for (void* base : free) ::munmap(base, kStackSize + PageSize());
  }
};
thread_local StackCache stack_cache;

// Stacks with a guard page below, reused through a per-thread cache (a
// fiber ends on the thread it ran on).
class StackPool {
 public:
  explicit StackPool(Fiber* fiber) : fiber_(fiber) {}

  ctx::stack_context allocate() {
    void* base = nullptr;
    if (!stack_cache.free.empty()) {
      base = stack_cache.free.back();
      stack_cache.free.pop_back();
    } else {
      base = ::mmap(nullptr, kStackSize + PageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                    -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      ::mprotect(base, PageSize(), PROT_NONE);
    }
    ctx::stack_context sc;
    sc.size = kStackSize;
    sc.sp = static_cast<char*>(base) + PageSize() + kStackSize;
    fiber_->stack_bottom = static_cast<char*>(base) + PageSize();
    fiber_->stack_size = kStackSize;
    return sc;
  }

  void deallocate(ctx::stack_context& sc) noexcept {
    void* base = static_cast<char*>(sc.sp) - kStackSize - PageSize();
#if FIBER_ASAN
    // Frames of the fiber that ended may still be poisoned.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(base) + PageSize(), kStackSize);
#endif
    if (stack_cache.free.size() < kCachedStacks) {
      stack_cache.free.push_back(base);
    } else {
      ::munmap(base, kStackSize + PageSize());
    }
  }

 private:
  Fiber* fiber_;
};

// A fiber nobody can resume any more (its loop went away with the wake-up
// queued) is kept, not unwound: unwinding would run request code on
// whatever thread let go of it last.
std::mutex abandoned_mu;
std::vector<ctx::fiber>* abandoned = new std::vector<ctx::fiber>();

// The functions that switch stacks tell the sanitizers before and after
// each switch and run no instrumented code of their own in between: with
// AddressSanitizer's fake stacks, a frame of theirs on the wrong stack's
// fake stack would be touched before the sanitizer knows where it is.

// Loop -> fiber, until the fiber yields or ends.
FIBER_NO_ASAN void Enter(const std::shared_ptr<Fiber>& f) {
  Fiber* prev = current;
  current = f.get();
#if FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stack_bottom, f->stack_size);
#endif
#if FIBER_TSAN
  f->tsan_loop = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->tsan_fiber, 0);
#endif
  ctx::fiber self = std::move(f->self).resume();
#if FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  f->self = std::move(self);
  current = prev;
#if FIBER_TSAN
  if (f->finished) {
    __tsan_destroy_fiber(f->tsan_fiber);
    f->tsan_fiber = nullptr;
  }
#endif
}

// Fiber -> loop; returns when the fiber is resumed.
FIBER_NO_ASAN void Yield(Fiber* f) {
#if FIBER_ASAN
  __sanitizer_start_switch_fiber(&f->fake_stack, f->loop_bottom, f->loop_size);
#endif
#if FIBER_TSAN
  __tsan_switch_to_fiber(f->tsan_loop, 0);
#endif
  ctx::fiber back = std::move(f->back).resume();
#if FIBER_ASAN
  __sanitizer_finish_switch_fiber(f->fake_stack, &f->loop_bottom, &f->loop_size);
#endif
  f->back = std::move(back);
}

void RunBody(Fiber* f) {
  try {
    f->fn();
  } catch (const ctx::detail::forced_unwind&) {
    throw;
  } catch (...) {
    std::terminate();
  }
  f->fn = nullptr;
}

// The whole life of a fiber on its own stack: arrive, run, leave for good.
FIBER_NO_ASAN ctx::fiber Body(Fiber* f, ctx::fiber&& back) {
#if FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &f->loop_bottom, &f->loop_size);
#endif
  f->back = std::move(back);
  RunBody(f);
  f->finished = true;
#if FIBER_ASAN
  __sanitizer_start_switch_fiber(nullptr, f->loop_bottom, f->loop_size);
#endif
#if FIBER_TSAN
  __tsan_switch_to_fiber(f->tsan_loop, 0);
#endif
  return std::move(f->back);
}

}  // namespace

Fiber::~Fiber() {
  if (self) {
    std::lock_guard<std::mutex> lock(abandoned_mu);
    abandoned->push_back(std::move(self));
  }
#if FIBER_TSAN
  if (tsan_fiber != nullptr) __tsan_destroy_fiber(tsan_fiber);
#endif
}

void BindThread(const Executor& loop) {
  bound_loop.emplace(loop);
}
void UnbindThread() {
  bound_loop.reset();
}
bool ThreadBound() {
  return bound_loop.has_value();
}

bool InFiber() {
  return current != nullptr;
}

const Executor& CurrentExecutor() {
  PLATFORM_CHECK_MSG(current != nullptr, "CurrentExecutor() off a fiber");
  return current->ex;
}

void Spawn(std::function<void()> fn, std::shared_ptr<exec::WorkerPool> blocking) {
  PLATFORM_CHECK_MSG(bound_loop.has_value(), "Spawn() on a thread that runs no loop (BindThread)");
  auto f = std::make_shared<Fiber>(*bound_loop, std::move(fn), std::move(blocking));
#if FIBER_TSAN
  f->tsan_fiber = __tsan_create_fiber(0);
#endif
  Fiber* raw = f.get();  // the caller of Enter holds it while the body runs
  f->self =
      ctx::fiber(std::allocator_arg, StackPool(raw), [raw](ctx::fiber&& back) { return Body(raw, std::move(back)); });
  Enter(f);
}

void Resume::operator()() const {
  uint64_t turn = turn_;
  if (fiber_->waiting.compare_exchange_strong(turn, 0, std::memory_order_acq_rel)) {
    boost::asio::post(fiber_->ex, [f = fiber_] { Enter(f); });
  }
}

void Suspend(const std::function<void(const Resume&)>& arm) {
  Fiber* f = current;
  PLATFORM_CHECK_MSG(f != nullptr, "Suspend() off a fiber");
  uint64_t turn = ++f->turns;
  f->waiting.store(turn, std::memory_order_release);
  arm(Resume(f->shared_from_this(), turn));
  Yield(f);
}

bool RunBlocking(const std::function<void()>& work) {
  Fiber* f = current;
  if (f == nullptr || !f->blocking) {
    work();
    return true;
  }
  bool accepted = true;
  std::exception_ptr fault;
  Suspend([&](const Resume& resume) {
    accepted = f->blocking->Submit([&work, &fault, resume] {
      try {
        work();
      } catch (...) {
        fault = std::current_exception();
      }
      resume();
    });
    if (!accepted) resume();
  });
  if (fault) std::rethrow_exception(fault);
  return accepted;
}

void Condition::Wait(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline) {
  if (!InFiber()) {
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
    return;
  }
  std::optional<boost::asio::steady_timer> timer;
  Suspend([&](const Resume& resume) {
    fibers_.push_back(resume);
    if (deadline) {
      timer.emplace(CurrentExecutor(), *deadline);
      timer->async_wait([resume](const boost::system::error_code&) { resume(); });
    }
    lock.unlock();
  });
  lock.lock();
  // Woken by the timer: our entry is still listed.
  Fiber* self = current;
  std::erase_if(fibers_, [self](const Resume& r) { return r.fiber_.get() == self; });
}

void Condition::NotifyAll() {
  cv_.notify_all();
  for (const Resume& r : fibers_) r();
  fibers_.clear();
}

}  // namespace platform::fiber
