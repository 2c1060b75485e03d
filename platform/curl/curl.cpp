/*
 * Loads libcurl at runtime, binds the calls the code base uses into a static Api table, and runs
 * curl_global_init once they are all bound. Load keeps Open's result in a function-local static,
 * so loading, binding and global init happen at most once per process, and a failure is returned
 * again to every later caller.
 */
#include "platform/curl/curl.h"

#include <string>

#include "platform/core/dynlib.h"

namespace platform::curl {
namespace {

constexpr char kSoname[] = "libcurl.so.4";

Result<const Api*> Open() {
  auto lib = DynamicLibrary::Open(kSoname);
  if (!lib.ok()) {
    return Wrap(lib.error(), "http client unavailable (is libcurl4 installed?)");
  }
  // Static, so the pointer returned below stays valid after Open returns.
  static Api api;
  decltype(&curl_global_init) global_init = nullptr;
  const DynamicLibrary& l = lib.value();
  // The symbol's name and the slot come from one token: a slot cannot be
  // bound to another function of the same type.
#define PLATFORM_CURL_BIND(slot) l.Bind("curl_" #slot, api.slot)
  // The initializer list runs every Bind before the loop looks at any result, and the first
  // failure in list order is reported.
  for (Error err :
       {l.Bind("curl_global_init", global_init), PLATFORM_CURL_BIND(easy_init), PLATFORM_CURL_BIND(easy_cleanup),
        PLATFORM_CURL_BIND(easy_reset), PLATFORM_CURL_BIND(easy_setopt), PLATFORM_CURL_BIND(easy_perform),
        PLATFORM_CURL_BIND(easy_getinfo), PLATFORM_CURL_BIND(easy_strerror), PLATFORM_CURL_BIND(slist_append),
        PLATFORM_CURL_BIND(slist_free_all)}) {
    if (!err.ok()) {
      return Wrap(err, "http client unavailable");
    }
  }
#undef PLATFORM_CURL_BIND
  // Runs only once every symbol is bound, which is why easy_strerror can describe its failure.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return NewPlainError("http client unavailable: curl_global_init failed: " + std::string(api.easy_strerror(rc)));
  }
  return &api;
}

}  // namespace

Result<const Api*> Load() {
  // C++ initialises a function-local static once, and concurrent first callers wait for it.
  static const Result<const Api*> loaded = Open();
  return loaded;
}

}  // namespace platform::curl
