#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// An error is a value: a shared, immutable object with a message, an optional
// cause (the error it wraps) and, where one was captured, a stack trace.
// A null pointer means "no error".
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The error's own text, including the text of what it wraps (like "%v").
  virtual std::string Message() const = 0;
  // The error this one names as its cause, if any.
  virtual std::shared_ptr<const ErrorBase> Cause() const { return nullptr; }
  // Symbolised stack trace captured when the error was made, or empty.
  virtual std::string StackTrace() const { return {}; }
};

using Error = std::shared_ptr<const ErrorBase>;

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
  return dynamic_cast<const T*>(err.get());
}
// Searches the cause chain (starting at err) for an error of type T.
template <class T>
std::shared_ptr<const T> FindInChain(const Error& err) {
  for (Error e = err; e; e = e->Cause()) {
    if (auto p = std::dynamic_pointer_cast<const T>(e)) return p;
  }
  return nullptr;
}

// Result of an operation: a value or an error, never both.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {}    // NOLINT(google-explicit-constructor)
  bool ok() const { return err_ == nullptr; }
  const Error& error() const { return err_; }
  T& value() { return value_; }
  const T& value() const { return value_; }

 private:
  T value_{};
  Error err_;
};

}  // namespace platform
