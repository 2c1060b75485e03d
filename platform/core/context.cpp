/*
 * Implements contexts as immutable values carrying a deadline, a span, baggage and keyed values,
 * plus a CancelState that drives cancellation. A cancellable context embeds its own state (own_).
 * Contexts derived from it share that state through cancel_, which is an aliasing pointer that
 * also keeps the owning context alive. A cancellable child registers a weak reference to its state
 * in its parent's callback list. Cancel takes that list under the lock and runs it outside the
 * lock, so cancellation spreads to living descendants only. Deadlines are never timed: Err()
 * compares them with the clock when asked.
 */
#include "platform/core/context.h"

namespace platform {
namespace {

// Built only from the string literals below, so holding the bare pointer keeps the text for the
// process's life.
class ContextError : public ErrorBase {
 public:
  explicit ContextError(const char* text) : text_(text) {}
  std::string Message() const override { return text_; }

 private:
  const char* text_;
};

// Made once and compared by identity, so every cancellation reported through these shares one
// payload.
const Error kCanceled = std::make_shared<ContextError>("context canceled");
const Error kDeadline = std::make_shared<ContextError>("context deadline exceeded");

}  // namespace

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7". The caller provides room for 2
// * n characters.
char* WriteLowerHex(char* out, const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    *out++ = kDigits[data[i] >> 4];
    *out++ = kDigits[data[i] & 15];
  }
  return out;
}

std::string LowerHex(const uint8_t* data, size_t n) {
  std::string out(n * 2, '0');
  WriteLowerHex(out.data(), data, n);
  return out;
}

// Valid only when each of the two ids has at least one non-zero byte.
bool SpanContext::valid() const {
  bool t = false, s = false;
  for (auto b : trace_id) t |= b != 0;
  for (auto b : span_id) s |= b != 0;
  return t && s;
}
std::string SpanContext::TraceIdHex() const {
  return LowerHex(trace_id.data(), trace_id.size());
}
std::string SpanContext::SpanIdHex() const {
  return LowerHex(span_id.data(), span_id.size());
}

Error CanceledError() {
  return kCanceled;
}
Error DeadlineExceededError() {
  return kDeadline;
}
// Goes through RootCause, so a cancellation wrapped with Wrap still matches its sentinel.
bool IsCanceled(const Error& err) {
  return RootCause(err) == kCanceled;
}
bool IsDeadlineExceeded(const Error& err) {
  return RootCause(err) == kDeadline;
}

// Withdraws the child's entry so that a long-lived parent does not keep entries for children that
// are gone. parent_id stays 0 when the child never registered, because ids start at 1.
Context::CancelState::~CancelState() {
  if (parent && parent_id != 0) {
    parent->Remove(parent_id);
  }
}

// Only the first call takes effect; later calls return at the done check. An ok error is replaced
// by the canceled sentinel. Callbacks run after the lock is released, so a callback may register
// on or remove from this same state without deadlocking.
void Context::CancelState::Cancel(const Error& e) {
  decltype(callbacks) run;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = e.ok() ? kCanceled : e;
    // This release store pairs with the acquire load in Err(), so a reader that sees done also
    // sees err.
    done.store(true, std::memory_order_release);
    run.swap(callbacks);
  }
  for (auto& cb : run) {
    if (cb.fn) {
      cb.fn(err);
    } else if (auto child = cb.child.lock()) {
      child->Cancel(err);
    }
  }
}

void Context::CancelState::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
    if (it->id == id) {
      callbacks.erase(it);
      return;
    }
  }
}

// One shared root with no cancel state and no deadline, so it is never done.
ContextPtr Context::Background() {
  static const ContextPtr bg = std::make_shared<Context>(Private{});
  return bg;
}

struct Context::Cancelable : Context {
  Cancelable() : Context(Private{}) {}
  CancelState state;
};

// For an embedded state, returns an aliasing pointer that owns this context but points at its
// state, so holders keep both alive. Otherwise it returns the ancestor's state, or null.
std::shared_ptr<Context::CancelState> Context::SharedState() const {
  if (own_ == nullptr) return cancel_;
  return std::shared_ptr<CancelState>(shared_from_this(), own_);
}

void Context::InheritFrom(const Context& parent) {
  deadline_ = parent.deadline_;
  span_ = parent.span_;
  baggage_ = parent.baggage_;
  values_ = parent.values_;
}

// A context due in 1s stays due in 1s when asked for 10s; asking for a time earlier than the
// current one replaces it.
void Context::Tighten(Clock::time_point deadline) {
  if (!deadline_ || deadline < *deadline_) deadline_ = deadline;
}

std::shared_ptr<Context> Context::Clone() const {
  auto c = std::make_shared<Context>(Private{});
  // Shares the parent's state and registers nothing, so the clone is cancelled exactly when its
  // nearest cancellable ancestor is.
  c->cancel_ = SharedState();
  c->InheritFrom(*this);
  return c;
}

std::pair<ContextPtr, std::function<void(Error)>> Context::NewCancelable(
    std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<Cancelable>();
  // own_ must be set before SharedState() below, which would otherwise return the inherited
  // cancel_.
  child->own_ = &child->state;
  child->InheritFrom(*this);
  if (deadline) child->Tighten(*deadline);
  CancelState& state = child->state;
  std::shared_ptr<CancelState> shared = child->SharedState();
  // Links to the parent only when this context can be cancelled at all; Background has no state.
  if (CancelState* parent = State()) {
    // The child keeps its parent's state alive so that its destructor can still call Remove on it.
    state.parent = SharedState();
    Error already;
    {
      std::lock_guard<std::mutex> lock(parent->mu);
      // If the parent is already done, the child does not register. It is cancelled with the
      // parent's error after the parent's lock is released, because Cancel takes the child's own
      // lock and runs callbacks.
      if (parent->done.load(std::memory_order_relaxed)) {
        already = parent->err;
      } else {
        state.parent_id = parent->next_id++;
        parent->callbacks.push_back({state.parent_id, nullptr, shared});
      }
    }
    if (!already.ok()) state.Cancel(already);
  }
  // The returned function holds only a weak reference. It does not keep the context alive, and
  // calling it after the context is gone does nothing.
  std::weak_ptr<CancelState> weak = shared;
  return {std::move(child), [weak](Error e) {
            if (auto s = weak.lock()) s->Cancel(e.ok() ? kCanceled : e);
          }};
}

std::pair<ContextPtr, std::function<void(Error)>> Context::WithCancel() const {
  return NewCancelable(std::nullopt);
}

std::pair<ContextPtr, std::function<void(Error)>> Context::WithDeadline(Clock::time_point deadline) const {
  return NewCancelable(deadline);
}

ContextPtr Context::WithDeadlineOnly(Clock::time_point deadline) const {
  auto c = Clone();
  c->Tighten(deadline);
  return c;
}

ContextPtr Context::WithSpan(SpanContext span) const {
  auto c = Clone();
  c->span_ = std::move(span);
  return c;
}

ContextPtr Context::WithBaggage(std::string baggage) const {
  auto c = Clone();
  c->baggage_ = std::move(baggage);
  return c;
}

ContextPtr Context::WithValue(const void* key, std::shared_ptr<void> value) const {
  auto c = Clone();
  // Values form a small list scanned linearly; setting a key that already exists replaces its
  // value in the copy.
  for (auto& kv : c->values_) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return c;
    }
  }
  c->values_.emplace_back(key, std::move(value));
  return c;
}

std::shared_ptr<void> Context::Value(const void* key) const {
  for (const auto& kv : values_) {
    if (kv.first == key) return kv.second;
  }
  return nullptr;
}

std::optional<Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  return *deadline_ - Clock::now();
}

// Cancellation takes precedence over the deadline. The acquire load skips the lock for live
// contexts; err is still read under mu.
Error Context::Err() const {
  CancelState* state = State();
  if (state != nullptr && state->done.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(state->mu);
    return state->err;
  }
  // A passed deadline is reported here but does not mark the state done, so OnCancel callbacks do
  // not run for it.
  if (deadline_ && Clock::now() >= *deadline_) return kDeadline;
  return OkError();
}

CancelRegistration Context::OnCancel(std::function<void(const Error&)> fn) const {
  CancelState* state = State();
  if (state == nullptr) return {};  // never cancelled
  Error already;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->done.load(std::memory_order_relaxed)) {
      already = state->err;
    } else {
      uint64_t id = state->next_id++;
      state->callbacks.push_back({id, std::move(fn), {}});
      // The registration holds the state itself, so Reset can still withdraw after every context
      // using that state is gone.
      return CancelRegistration(SharedState(), id);
    }
  }
  // When the context is already cancelled, the callback runs at once on this thread, outside the
  // lock, and nothing is registered.
  fn(already);
  return {};
}

void CancelRegistration::Reset() {
  // An id of 0 marks an empty registration with nothing to withdraw.
  if (id_ != 0) state_->Remove(id_);
  state_.reset();
  id_ = 0;
}

}  // namespace platform
