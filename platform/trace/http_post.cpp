/*
 * Performs a blocking HTTP POST through a libcurl API loaded at run time, reusing one easy handle
 * per thread. HttpPostRaw sets the request options on that handle and collects the reason phrase
 * through StatusLine during the transfer. It reads the status code afterwards and reports only
 * transport failures as errors. HttpPost builds on it and also fails any status outside 200-299.
 */
#include "platform/trace/http_post.h"

#include <memory>
#include <string_view>

#include "platform/curl/curl.h"

namespace platform::trace {

namespace {

// The response body is dropped, but the full size must still be returned, because a smaller count
// makes libcurl abort the transfer.
size_t DiscardBody(char*, size_t size, size_t n, void*) {
  return size * n;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 503 Service
// Unavailable"); later status lines replace earlier ones (redirects, 100).
size_t StatusLine(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto* reason = static_cast<std::string*>(user);
    size_t sp1 = line.find(' ');
    // For "HTTP/1.1 503 Service Unavailable\r\n" the spaces sit at 8 and 12, giving "Service
    // Unavailable". "HTTP/2 200\r\n" has no second space, so the reason is left empty.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    reason->clear();
    if (sp2 != std::string_view::npos) {
      std::string_view r = line.substr(sp2 + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) {
        r.remove_suffix(1);
      }
      reason->assign(r);
    }
  }
  return size * n;
}

// One easy handle per exporting thread keeps the collector connection alive
// between batches.
CURL* ThreadHandle(const curl::Api& api) {
  // The handle is created once per thread from the first api passed, and if easy_init fails it
  // stays null for the rest of that thread's life. easy_reset clears the previous request's
  // options while keeping its live connections.
  thread_local std::unique_ptr<CURL, void (*)(CURL*)> handle(api.easy_init(), api.easy_cleanup);
  if (handle) {
    api.easy_reset(handle.get());
  }
  return handle.get();
}

}  // namespace

Result<HttpAnswer> HttpPostRaw(const std::string& url, const std::string& body, const std::string& content_type,
                               const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout) {
  auto loaded = curl::Load();
  if (!loaded.ok()) {
    return Wrap(loaded.error(), "post " + url);
  }
  const curl::Api& api = *loaded.value();
  CURL* handle = ThreadHandle(api);
  if (!handle) {
    return NewError("http client unavailable");
  }
  curl_slist* list = api.slist_append(nullptr, ("Content-Type: " + content_type).c_str());
  for (const auto& [k, v] : headers) {
    list = api.slist_append(list, (k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" round trip for large batches.
  list = api.slist_append(list, "Expect:");
  // The guard frees the header list on every return that follows, which is only after easy_perform
  // has finished reading it.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> guard(list, api.slist_free_all);
  HttpAnswer answer;
  curl::SetOpt<CURLOPT_URL>(api, handle, url.c_str());
  curl::SetOpt<CURLOPT_POST>(api, handle, 1L);
  // POSTFIELDS does not copy the data, so body must outlive easy_perform; as the caller's
  // reference it does.
  curl::SetOpt<CURLOPT_POSTFIELDS>(api, handle, body.data());
  curl::SetOpt<CURLOPT_POSTFIELDSIZE_LARGE>(api, handle, static_cast<curl_off_t>(body.size()));
  curl::SetOpt<CURLOPT_HTTPHEADER>(api, handle, list);
  curl::SetOpt<CURLOPT_TIMEOUT_MS>(api, handle, static_cast<long>(timeout.count()));
  // NOSIGNAL keeps libcurl's timeout handling from using signals, which matters on the background
  // threads that call this.
  curl::SetOpt<CURLOPT_NOSIGNAL>(api, handle, 1L);
  curl::SetOpt<CURLOPT_WRITEFUNCTION>(api, handle, DiscardBody);
  curl::SetOpt<CURLOPT_HEADERFUNCTION>(api, handle, StatusLine);
  curl::SetOpt<CURLOPT_HEADERDATA>(api, handle, &answer.reason);
  CURLcode rc = api.easy_perform(handle);
  if (rc != CURLE_OK) {
    return NewError("post " + url + ": " + api.easy_strerror(rc));
  }
  // If getinfo fails, code keeps its default of 0.
  api.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.code);
  return answer;
}

Error HttpPost(const std::string& url, const std::string& body, const std::string& content_type,
               const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout) {
  auto answer = HttpPostRaw(url, body, content_type, headers, timeout);
  if (!answer.ok()) {
    return answer.error();
  }
  long code = answer.value().code;
  // For example, 204 passes, while 301 fails, since the reset options do not follow redirects.
  if (code < 200 || code > 299) {
    return NewError("post " + url + ": unexpected HTTP status " + std::to_string(code));
  }
  return OkError();
}

}  // namespace platform::trace
