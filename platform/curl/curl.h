#pragma once

// Types and constants only: libcurl itself is loaded at first use, so that a
// process configured without the Kubernetes resolver or an HTTP trace
// exporter never maps it (nor the 27 libraries it brings: TLS, Kerberos,
// LDAP, ...), which linking it adds to every start of the service.
#include <curl/curl.h>

#include <type_traits>

#include "platform/core/error.h"

namespace platform::curl {

// The libcurl functions the code base calls. Each slot has the type of the
// function it is named after, and curl.cpp binds it by that same name.
struct Api {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// libcurl, loaded and globally initialised by the first call. Later calls
// return the same table, or the same error when the library is missing.
Result<const Api*> Load();

// Sets an option of `handle`. libcurl reads the argument through varargs as
// the kind its option number encodes (long, pointer, function, curl_off_t)
// and checks it only for C callers: here an argument of another kind, or a
// callback of another signature, does not compile.
template <CURLoption kOption, class V>
CURLcode SetOpt(const Api& api, CURL* handle, V value) {
  constexpr int kKind = kOption / 10000 * 10000;
  if constexpr (kKind == CURLOPTTYPE_LONG) {
    static_assert(std::is_same_v<V, long>, "this option takes a long");
  } else if constexpr (kKind == CURLOPTTYPE_OFF_T) {
    static_assert(std::is_same_v<V, curl_off_t>, "this option takes a curl_off_t");
  } else if constexpr (kKind == CURLOPTTYPE_FUNCTIONPOINT) {
    static_assert(std::is_pointer_v<V> && std::is_function_v<std::remove_pointer_t<V>>, "this option takes a function");
    if constexpr (kOption == CURLOPT_WRITEFUNCTION || kOption == CURLOPT_HEADERFUNCTION) {
      static_assert(std::is_same_v<V, curl_write_callback>, "this option takes a curl_write_callback");
    } else if constexpr (kOption == CURLOPT_XFERINFOFUNCTION) {
      static_assert(std::is_same_v<V, curl_xferinfo_callback>, "this option takes a curl_xferinfo_callback");
    }
  } else {
    static_assert(std::is_pointer_v<V> && !std::is_function_v<std::remove_pointer_t<V>>, "this option takes a pointer");
  }
  return api.easy_setopt(handle, kOption, value);
}

}  // namespace platform::curl
