#pragma once

// Types and constants only: libcurl itself is loaded at first use, so that a
// process configured without the Kubernetes resolver or an HTTP trace
// exporter never maps it (nor its TLS, Kerberos and LDAP dependencies).
#include <curl/curl.h>

#include "platform/core/error.h"

namespace platform::curl {

// The libcurl functions the code base calls. Calls through easy_setopt skip
// the header's argument type checks: pass long, curl_off_t or pointers exactly
// as each option documents.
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

}  // namespace platform::curl
