#pragma once

#include <string>

#include "platform/core/error.h"

namespace platform {

// A shared library opened when a feature is first used rather than by the
// loader at start-up: most processes never turn on the features behind these
// libraries, and each library linked directly adds its whole dependency tree
// to every start.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;

  // Opens `soname` with every symbol bound now; the library stays loaded for
  // the rest of the process. The error carries the loader's reason.
  static Result<DynamicLibrary> Open(const std::string& soname);

  // Points `fn` at the library's function `name`.
  template <class F>
  Error Bind(const char* name, F*& fn) const {
    auto sym = Symbol(name);
    if (!sym.ok()) {
      return sym.error();
    }
    fn = reinterpret_cast<F*>(sym.value());
    return OkError();
  }

  const std::string& soname() const { return soname_; }

 private:
  Result<void*> Symbol(const char* name) const;

  void* handle_ = nullptr;
  std::string soname_;
};

}  // namespace platform
