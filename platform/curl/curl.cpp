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
  static Api api;
  decltype(&curl_global_init) global_init = nullptr;
  const DynamicLibrary& l = lib.value();
  for (Error err : {l.Bind("curl_global_init", global_init), l.Bind("curl_easy_init", api.easy_init),
                    l.Bind("curl_easy_cleanup", api.easy_cleanup), l.Bind("curl_easy_reset", api.easy_reset),
                    l.Bind("curl_easy_setopt", api.easy_setopt), l.Bind("curl_easy_perform", api.easy_perform),
                    l.Bind("curl_easy_getinfo", api.easy_getinfo), l.Bind("curl_easy_strerror", api.easy_strerror),
                    l.Bind("curl_slist_append", api.slist_append), l.Bind("curl_slist_free_all", api.slist_free_all)}) {
    if (!err.ok()) {
      return Wrap(err, "http client unavailable");
    }
  }
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return NewPlainError("http client unavailable: curl_global_init failed: " + std::string(api.easy_strerror(rc)));
  }
  return &api;
}

}  // namespace

Result<const Api*> Load() {
  static const Result<const Api*> loaded = Open();
  return loaded;
}

}  // namespace platform::curl
