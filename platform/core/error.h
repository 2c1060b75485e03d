#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/check.h"

namespace platform {

class ErrorBase;

// An error is a value: ok, or a shared, immutable payload with a message, an
// optional cause (the error it wraps) and, where one was captured, a stack
// trace. Copies share the payload, so passing an error up costs a reference
// count. [[nodiscard]]: an error that is dropped is a failure nobody handles.
class [[nodiscard]] Error {
 public:
  // The ok state.
  Error() = default;
  // Any payload type converts, so `return std::make_shared<MyError>(...)`
  // reads as it does for the error's own factories. An empty pointer is ok.
  template <class T, std::enable_if_t<std::is_base_of_v<ErrorBase, std::remove_const_t<T>>, int> = 0>
  Error(std::shared_ptr<T> payload) : payload_(std::move(payload)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return payload_ == nullptr; }

  // The error's own text, including the text of what it wraps (like "%v").
  // Not for an ok error: ErrorText also covers that case.
  std::string Message() const;
  // The error this one names as its cause; ok when there is none.
  Error Cause() const;
  // Symbolised stack trace captured when the error was made, or empty.
  std::string StackTrace() const;

  // Says at the call that a failure changes nothing for the caller.
  void IgnoreError() const noexcept {}

  // The payload, for type tests along the chain (As, FindInChain).
  const std::shared_ptr<const ErrorBase>& payload() const noexcept { return payload_; }

  // Identity: the same payload (or both ok). Sentinel errors such as the
  // context's "context canceled" are compared this way.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.payload_ == b.payload_; }

 private:
  std::shared_ptr<const ErrorBase> payload_;
};

// The ok error, for returns that read as what they mean.
inline Error OkError() noexcept {
  return Error();
}

// What an error type implements. Instances are made once and shared through
// Error; they never change after construction.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  virtual Error Cause() const { return {}; }
  virtual std::string StackTrace() const { return {}; }
};

// Captures the return addresses of the calling stack; symbolised lazily.
class Stack {
 public:
  static Stack Capture(int skip = 1);
  std::string Format() const;
  bool empty() const { return frames_.empty(); }

 private:
  std::vector<void*> frames_;
};

// A plain error with a message and the stack at the point of creation.
Error NewError(std::string message);
// An error without a captured stack (cheap; for expected outcomes).
Error NewPlainError(std::string message);
// "message: <cause text>" with a cause link to `cause`.
Error Wrap(Error cause, std::string message);

// "%v": the error's text, or "<nil>".
std::string ErrorText(const Error& err);
// "%+v": the text followed by the stack trace where one was captured
// (the innermost captured stack along the cause chain).
std::string DetailedText(const Error& err);
// Follows cause links to the last error.
Error RootCause(const Error& err);

template <class T>
const T* As(const Error& err) {
  return dynamic_cast<const T*>(err.payload().get());
}
// Searches the cause chain (starting at err) for an error of type T.
template <class T>
std::shared_ptr<const T> FindInChain(const Error& err) {
  for (Error e = err; !e.ok(); e = e.Cause()) {
    if (auto p = std::dynamic_pointer_cast<const T>(e.payload())) return p;
  }
  return nullptr;
}

// Result of an operation: a value or an error, never both.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // An ok error here would make a result with neither.
  Result(Error err) : err_(std::move(err)) {  // NOLINT(google-explicit-constructor)
    PLATFORM_CHECK_MSG(!err_.ok(), "a failed Result needs an error");
  }

  bool ok() const noexcept { return value_.has_value(); }
  // Ok when the result holds a value.
  const Error& error() const noexcept { return err_; }
  void IgnoreError() const noexcept {}

  T& value() & {
    PLATFORM_CHECK_MSG(ok(), "value() of a failed Result");
    return *value_;
  }
  const T& value() const& {
    PLATFORM_CHECK_MSG(ok(), "value() of a failed Result");
    return *value_;
  }
  T&& value() && {
    PLATFORM_CHECK_MSG(ok(), "value() of a failed Result");
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace platform
