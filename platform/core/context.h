#pragma once

#include <array>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// `n` bytes as lower-case hex, the form trace headers and exporters write ids in.
std::string LowerHex(const uint8_t* data, size_t n);
// The same into `out` (2 * n characters, no terminator); returns the end.
char* WriteLowerHex(char* out, const uint8_t* data, size_t n);

// W3C trace identity of the current span; carried by a context so that log
// entries, outgoing RPC calls and SQL spans can name their trace.
struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  std::string trace_state;
  bool remote = false;

  bool valid() const;
  bool sampled() const { return (flags & 1) != 0; }
  std::string TraceIdHex() const;
  std::string SpanIdHex() const;
};

class Context;
using ContextPtr = std::shared_ptr<const Context>;
class CancelRegistration;

// Errors a context reports once it is done.
Error CanceledError();          // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"
bool IsCanceled(const Error& err);
bool IsDeadlineExceeded(const Error& err);

// A request context: cancellation, deadline, trace and a few typed values.
// Immutable apart from its cancellation state; children are derived with the
// With* functions and are cancelled with their parent.
class Context : public std::enable_shared_from_this<Context> {
 public:
  static ContextPtr Background();

  // A child that can be cancelled by calling the returned function.
  std::pair<ContextPtr, std::function<void(Error)>> WithCancel() const;
  // A child whose deadline is the earlier of `deadline` and this one's.
  // The deadline is checked lazily by Err()/Done(); owners that must wake
  // waiters at the deadline cancel the context themselves.
  std::pair<ContextPtr, std::function<void(Error)>> WithDeadline(Clock::time_point deadline) const;
  // The same deadline rule without a cancel function of its own: the child
  // ends when this context does or when Err() finds the deadline passed, and
  // registers nothing with this one. For work that never waits.
  ContextPtr WithDeadlineOnly(Clock::time_point deadline) const;
  ContextPtr WithSpan(SpanContext span) const;
  ContextPtr WithBaggage(std::string baggage) const;
  // Attaches an arbitrary value under a key (the address of a static object).
  ContextPtr WithValue(const void* key, std::shared_ptr<void> value) const;

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Remaining time until the deadline (nullopt: none; may be <= 0).
  std::optional<Clock::duration> Remaining() const;
  // Nullptr while the context is live; CanceledError or DeadlineExceededError after.
  Error Err() const;
  bool Done() const { return !Err().ok(); }

  // Registers a callback run once when the context is cancelled (at once, on
  // this thread, if it already is), for as long as the returned object lives.
  CancelRegistration OnCancel(std::function<void(const Error&)> fn) const;

  const SpanContext& Span() const { return span_; }
  const std::string& Baggage() const { return baggage_; }
  std::shared_ptr<void> Value(const void* key) const;

  // Public only for make_shared; use the With* functions.
  struct Private {};
  explicit Context(Private) {}

 private:
  friend class CancelRegistration;

  struct CancelState {
    // What runs on cancellation: a callback, or the cancellation of a
    // child context (held weakly: a child lives only as long as its users).
    struct Callback {
      uint64_t id;
      std::function<void(const Error&)> fn;
      std::weak_ptr<CancelState> child;
    };
    std::mutex mu;
    Error err;
    uint64_t next_id = 1;
    // A request's context typically gets two: the deadline child and the
    // timeout's own watch.
    boost::container::small_vector<Callback, 2> callbacks;
    std::atomic<bool> done{false};
    // A child's registration with its parent, withdrawn when the child goes
    // away, so long-lived parents do not collect finished requests.
    std::shared_ptr<CancelState> parent;
    uint64_t parent_id = 0;

    ~CancelState();
    void Cancel(const Error& err);
    void Remove(uint64_t id);
  };

  // A cancellable context and its state in one allocation.
  struct Cancelable;

  // Deadline, trace, baggage and values, as a derived context starts with.
  void InheritFrom(const Context& parent);
  // Keeps the earlier of `deadline` and the one already set.
  void Tighten(Clock::time_point deadline);
  std::shared_ptr<Context> Clone() const;
  std::pair<ContextPtr, std::function<void(Error)>> NewCancelable(std::optional<Clock::time_point> deadline) const;
  // The state that cancels this context (nullptr: never cancelled), and the
  // same as an owning pointer for contexts derived from this one.
  CancelState* State() const { return own_ != nullptr ? own_ : cancel_.get(); }
  std::shared_ptr<CancelState> SharedState() const;

  // The nearest cancellable ancestor's state; empty when the context has its
  // own, which it must not own through itself.
  std::shared_ptr<CancelState> cancel_;
  CancelState* own_ = nullptr;
  std::optional<Clock::time_point> deadline_;
  SpanContext span_;
  std::string baggage_;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> values_;
};

// A cancellation callback, registered while this object lives (as with
// std::stop_callback): destroying it, or Reset(), withdraws the callback.
// Withdrawing does not wait for a run already under way on the cancelling
// thread, so a callback reaches what it touches through a weak reference or a
// lock of its own. Empty when default-made, moved from, or when the context
// can never be cancelled or already was (the callback then ran at once).
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept
      : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
      Reset();
      state_ = std::move(other.state_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }

  // Whether a callback is still registered through this object (it may have
  // run already: a cancelled context keeps no callbacks).
  bool active() const { return id_ != 0; }
  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<Context::CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}

  std::shared_ptr<Context::CancelState> state_;
  uint64_t id_ = 0;
};

}  // namespace platform
