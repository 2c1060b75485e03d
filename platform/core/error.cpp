/*
 * Implements the error payloads and the text helpers. SimpleError holds a message and a stack that
 * may be empty; WrappedError prefixes its cause's text and links to it. Stacks are raw addresses
 * from backtrace, turned into names only when Format runs, through dladdr and demangling.
 * DetailedText and RootCause walk the cause links until they reach an ok error.
 */
#include "platform/core/error.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <sstream>

namespace platform {
namespace {

class SimpleError : public ErrorBase {
 public:
  SimpleError(std::string message, Stack stack) : message_(std::move(message)), stack_(std::move(stack)) {}
  std::string Message() const override { return message_; }
  std::string StackTrace() const override { return stack_.Format(); }

 private:
  std::string message_;
  Stack stack_;
};

class WrappedError : public ErrorBase {
 public:
  WrappedError(Error cause, std::string message) : cause_(std::move(cause)), message_(std::move(message)) {}
  // Recurses through the chain, so three wraps give text such as "handler: store: query: code 7".
  std::string Message() const override { return message_ + ": " + ErrorText(cause_); }
  Error Cause() const override { return cause_; }

 private:
  Error cause_;
  std::string message_;
};

std::string Demangle(const char* name) {
  int status = 0;
  // The demangled name is allocated with malloc. Any failure, such as a plain C symbol, returns
  // the name unchanged.
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

}  // namespace

Stack Stack::Capture(int skip) {
  Stack s;
  void* buf[48];
  // At most 48 frames are recorded, so deeper stacks lose their outermost frames. A skip of n or
  // more gives an empty stack.
  int n = ::backtrace(buf, 48);
  for (int i = skip; i < n; ++i) s.frames_.push_back(buf[i]);
  return s;
}

std::string Stack::Format() const {
  std::ostringstream out;
  for (void* addr : frames_) {
    Dl_info info{};
    // A named symbol prints as its demangled name, then its file and the offset from the symbol's
    // start. Otherwise it prints the raw address and the file.
    if (::dladdr(addr, &info) != 0 && info.dli_sname != nullptr) {
      out << Demangle(info.dli_sname) << "\n\t" << (info.dli_fname ? info.dli_fname : "?") << " +0x" << std::hex
          << (reinterpret_cast<const char*>(addr) - reinterpret_cast<const char*>(info.dli_saddr)) << std::dec << "\n";
    } else {
      out << addr << "\n\t" << ((info.dli_fname != nullptr) ? info.dli_fname : "?") << "\n";
    }
  }
  return out.str();
}

Error NewError(std::string message) {
  // Skips two frames so the trace begins near NewError's caller.
  return std::make_shared<SimpleError>(std::move(message), Stack::Capture(2));
}

Error NewPlainError(std::string message) {
  return std::make_shared<SimpleError>(std::move(message), Stack{});
}

Error Wrap(Error cause, std::string message) {
  return std::make_shared<WrappedError>(std::move(cause), std::move(message));
}

std::string Error::Message() const {
  PLATFORM_CHECK_MSG(!ok(), "Message() of an ok error");
  return payload_->Message();
}

Error Error::Cause() const {
  return ok() ? Error() : payload_->Cause();
}

std::string Error::StackTrace() const {
  return ok() ? std::string() : payload_->StackTrace();
}

std::string ErrorText(const Error& err) {
  return err.ok() ? "<nil>" : err.Message();
}

// Keeps the last non-empty stack found along the chain, which is the innermost. For
// Wrap(NewError("disk full"), "write") it is the inner error's stack.
std::string DetailedText(const Error& err) {
  if (err.ok()) return "<nil>";
  std::string text = err.Message();
  std::string stack;
  for (Error e = err; !e.ok(); e = e.Cause()) {
    std::string s = e.StackTrace();
    if (!s.empty()) stack = std::move(s);
  }
  if (!stack.empty()) text += "\n" + stack;
  return text;
}

Error RootCause(const Error& err) {
  Error e = err;
  while (!e.Cause().ok()) e = e.Cause();
  return e;
}

}  // namespace platform
