// Must not compile: CURLOPT_TIMEOUT takes a long, and an int read through
// varargs as a long is undefined. The test of this folder builds this file
// and expects the refusal.
#include "platform/curl/curl.h"

CURLcode SetTimeout(const platform::curl::Api& api, CURL* handle) {
  return platform::curl::SetOpt<CURLOPT_TIMEOUT>(api, handle, 5);
}
