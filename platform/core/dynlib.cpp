/*
 * Loads shared libraries with dlopen and looks up symbols with dlsym, turning each failure into a
 * plain error that carries the loader's text.
 */
#include "platform/core/dynlib.h"

#include <dlfcn.h>

namespace platform {

Result<DynamicLibrary> DynamicLibrary::Open(const std::string& soname) {
  // RTLD_NOW makes unresolved dependencies fail here rather than at a first call. RTLD_LOCAL keeps
  // the library's symbols out of later lookups by other libraries.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return NewPlainError("cannot load " + soname + ": " + (why ? why : "unknown reason"));
  }
  DynamicLibrary lib;
  lib.handle_ = handle;
  lib.soname_ = soname;
  return lib;
}

Result<void*> DynamicLibrary::Symbol(const char* name) const {
  if (!handle_) {
    return NewPlainError(std::string("cannot resolve ") + name + ": library not loaded");
  }
  ::dlerror();
  void* sym = ::dlsym(handle_, name);
  if (!sym) {
    const char* why = ::dlerror();
    return NewPlainError("cannot resolve " + std::string(name) + " in " + soname_ + ": " + (why ? why : "null symbol"));
  }
  return sym;
}

}  // namespace platform
