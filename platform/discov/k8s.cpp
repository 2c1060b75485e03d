/*
 * Finds the addresses of one Kubernetes service through the API server's HTTP interface, using
 * libcurl obtained from curl::Load. ParseServiceTarget turns a k8s target into a namespace,
 * service and port. EndpointsWatcher then runs List and Watch on its own thread: List GETs the
 * Endpoints object, and Watch streams the object's change events from the listed resource version
 * until the server closes the watch at the resync period, after which Run lists again. Both go
 * through Get, which feeds the body to a sink in chunks and aborts when the sink refuses or
 * stopping_ is set. FromObject turns an Endpoints object into ip:port strings for the listener.
 */
#include "platform/discov/k8s.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/curl/curl.h"
#include "platform/log/log.h"
#include "platform/transport/conn.h"

namespace platform::discov::k8s {
namespace {

constexpr char kAccountDir[] = "/var/run/secrets/kubernetes.io/serviceaccount";
// Cap for a list body and for an unfinished watch line: 16 << 20 is 16 MiB.
constexpr size_t kMaxBody = 16 << 20;
constexpr size_t kMaxAddresses = 32;
constexpr long kConnectSeconds = 5;
constexpr long kListSeconds = 10;
constexpr auto kRetryEvery = std::chrono::milliseconds(1000);

Result<std::string> ReadToken(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return NewError("k8s: cannot read the service account token " + path);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string token = ss.str();
  // Token files often end in a newline; "test-token\n" becomes "test-token", so the header line
  // stays valid.
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
    token.pop_back();
  }
  return token;
}

// One GET with the account's token; the body goes to `sink`, which returns
// false to stop the transfer.
struct Request {
  const ApiOptions& options;
  std::string url;
  long timeout_seconds;
  std::function<bool(std::string_view)> sink;
  // Polled by OnProgress, so the destructor can abort a transfer that is waiting on a long watch.
  const std::atomic<bool>* stopping;
};

struct Transfer {
  const Request* req;
  // Set when the sink refused a chunk, so Get can tell its own abort from a failed write.
  bool refused = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->req->sink(std::string_view(data, size * n))) {
    t->refused = true;
    // Returning fewer bytes than were passed makes libcurl abort the transfer with
    // CURLE_WRITE_ERROR.
    return 0;
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return aborts the transfer. libcurl calls this while a watch sits idle, so a stop
  // takes effect without waiting for data.
  return t->req->stopping->load() ? 1 : 0;
}

// The HTTP status, or the transfer's error.
Result<long> Get(const Request& req) {
  auto loaded = curl::Load();
  if (!loaded.ok()) {
    return Wrap(loaded.error(), "k8s: GET " + req.url);
  }
  const curl::Api& api = *loaded.value();
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) {
    return NewError("k8s: curl_easy_init failed");
  }
  std::string auth;
  if (!req.options.token_file.empty()) {
    // The token is read before each request, so a rewritten token file takes effect on the next
    // try.
    auto token = ReadToken(req.options.token_file);
    if (!token.ok()) {
      return token.error();
    }
    auth = "Authorization: Bearer " + token.value();
  }
  curl_slist* headers = api.slist_append(nullptr, "Accept: application/json");
  if (!auth.empty()) {
    headers = api.slist_append(headers, auth.c_str());
  }
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> header_list(headers, api.slist_free_all);
  Transfer t{&req};
  CURL* c = curl.get();
  curl::SetOpt<CURLOPT_URL>(api, c, req.url.c_str());
  curl::SetOpt<CURLOPT_HTTPHEADER>(api, c, headers);
  // Keeps libcurl from using signals for its time-outs, which a multithreaded process needs.
  curl::SetOpt<CURLOPT_NOSIGNAL>(api, c, 1L);
  curl::SetOpt<CURLOPT_CONNECTTIMEOUT>(api, c, kConnectSeconds);
  curl::SetOpt<CURLOPT_TIMEOUT>(api, c, req.timeout_seconds);
  curl::SetOpt<CURLOPT_WRITEFUNCTION>(api, c, OnBody);
  curl::SetOpt<CURLOPT_WRITEDATA>(api, c, &t);
  curl::SetOpt<CURLOPT_NOPROGRESS>(api, c, 0L);
  curl::SetOpt<CURLOPT_XFERINFOFUNCTION>(api, c, OnProgress);
  curl::SetOpt<CURLOPT_XFERINFODATA>(api, c, &t);
  if (!req.options.ca_file.empty()) {
    curl::SetOpt<CURLOPT_CAINFO>(api, c, req.options.ca_file.c_str());
  }
  CURLcode rc = api.easy_perform(c);
  // A refusal by the sink counts as a finished transfer; the caller learns why from its own state,
  // such as the body size or event_err. The status stays 0 when no response code was received.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.refused)) {
    return NewError(std::string("k8s: GET ") + req.url + ": " + api.easy_strerror(rc));
  }
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string Join(const ApiOptions& o, const std::string& path) {
  std::string base = o.base_url;
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return base + path;
}

}  // namespace

Result<ApiOptions> InClusterOptions() {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (!host || !*host || !port || !*port) {
    return NewError(
        "k8s: not running in a cluster: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  }
  std::string h = host;
  if (h.find(':') != std::string::npos) {
    h = "[" + h + "]";
  }
  ApiOptions o;
  o.base_url = "https://" + h + ":" + port;
  o.token_file = std::string(kAccountDir) + "/token";
  o.ca_file = std::string(kAccountDir) + "/ca.crt";
  return o;
}

Result<ServiceTarget> ParseServiceTarget(const rpc::ParsedTarget& target) {
  ServiceTarget t;
  t.ns = target.authority.empty() ? "default" : target.authority;
  std::string service = target.endpoint;
  // The last colon splits off the port: "action-rpc:8080" gives service "action-rpc" and port
  // 8080, while "action-rpc" keeps port 0.
  size_t colon = service.rfind(':');
  if (colon != std::string::npos) {
    std::string port = service.substr(colon + 1);
    service = service.substr(0, colon);
    // Allowing at most five digits keeps std::stoi from overflowing before the 1 to 65535 check,
    // so "70000" and "http" are both rejected.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoi(port) == 0 ||
        std::stoi(port) > 65535) {
      return NewError("k8s: bad port in target endpoint " + target.endpoint);
    }
    t.port = std::stoi(port);
  }
  if (service.empty()) {
    return NewError("k8s: target names no service: " + target.endpoint);
  }
  t.service = service;
  return t;
}

namespace {

Endpoints FromObject(const rapidjson::Value& obj, int port) {
  Endpoints out;
  if (auto meta = obj.FindMember("metadata"); meta != obj.MemberEnd() && meta->value.IsObject()) {
    if (auto rv = meta->value.FindMember("resourceVersion"); rv != meta->value.MemberEnd() && rv->value.IsString()) {
      out.resource_version = rv->value.GetString();
    }
  }
  auto subsets = obj.FindMember("subsets");
  if (subsets == obj.MemberEnd() || !subsets->value.IsArray()) {
    return out;
  }
  for (const auto& subset : subsets->value.GetArray()) {
    if (!subset.IsObject()) {
      continue;
    }
    // With no target port, the first port of the first subset that lists one is taken and kept for
    // every later subset. A subset at 8000 after one at 7000 still yields :7000.
    if (port == 0) {
      auto ports = subset.FindMember("ports");
      if (ports != subset.MemberEnd() && ports->value.IsArray() && !ports->value.Empty()) {
        const auto& first = ports->value[0];
        if (first.IsObject() && first.HasMember("port") && first["port"].IsInt()) {
          port = first["port"].GetInt();
        }
      }
    }
    // Only "addresses" is read, so notReadyAddresses never reach the listener.
    auto addrs = subset.FindMember("addresses");
    if (port == 0 || addrs == subset.MemberEnd() || !addrs->value.IsArray()) {
      continue;
    }
    for (const auto& a : addrs->value.GetArray()) {
      if (!a.IsObject() || !a.HasMember("ip") || !a["ip"].IsString()) {
        continue;
      }
      std::string ip = a["ip"].GetString();
      // Brackets IPv6 addresses: "fd00::2" with port 7000 becomes "[fd00::2]:7000".
      if (ip.find(':') != std::string::npos) {
        ip = "[" + ip + "]";
      }
      out.addresses.push_back(ip + ":" + std::to_string(port));
    }
  }
  return out;
}

}  // namespace

Result<Endpoints> ParseEndpoints(std::string_view json, int port) {
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    return NewError("k8s: endpoints object is not JSON");
  }
  return FromObject(doc, port);
}

EndpointsWatcher::EndpointsWatcher(ApiOptions options, ServiceTarget target, Listener listener)
    : options_(std::move(options)), target_(std::move(target)), listener_(std::move(listener)) {
  thread_ = std::thread([this] { Run(); });
}

EndpointsWatcher::~EndpointsWatcher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting the flag under mu_ means Sleep cannot check it and then miss this notify. The flag
    // also makes OnProgress abort any transfer in flight, so join returns.
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool EndpointsWatcher::Sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, d, [this] { return stopping_.load(); });
  return !stopping_;
}

void EndpointsWatcher::Run() {
  std::string name = target_.ns + "/" + target_.service;
  // Each pass lists, hands the result over and watches from the listed version. A watch that ends
  // cleanly at the resync period starts the next pass at once, so the object is read afresh every
  // period.
  while (!stopping_) {
    auto eps = List();
    if (!eps.ok()) {
      // A failure caused by the stop abort is not logged.
      if (!stopping_) {
        logx::Error("k8s endpoints " + name + ": " + ErrorText(eps.error()));
      }
      Sleep(kRetryEvery);
      continue;
    }
    HandOver(eps.value().addresses);
    if (Error err = Watch(eps.value().resource_version); !err.ok()) {
      logx::Error("k8s endpoints watch " + name + ": " + ErrorText(err));
      Sleep(kRetryEvery);
    }
  }
}

Result<Endpoints> EndpointsWatcher::List() {
  std::string body;
  Request req{options_, Join(options_, "/api/v1/namespaces/" + target_.ns + "/endpoints/" + target_.service),
              kListSeconds,
              [&body](std::string_view chunk) {
                body.append(chunk);
                // Once the body exceeds kMaxBody the sink refuses and the transfer stops; the size
                // check below turns that into an error.
                return body.size() <= kMaxBody;
              },
              &stopping_};
  auto status = Get(req);
  if (!status.ok()) {
    return status.error();
  }
  // A missing object means no endpoints. The empty version then starts the watch without a
  // resourceVersion.
  if (status.value() == 404) {
    return Endpoints{};
  }
  if (body.size() > kMaxBody) {
    return NewError("k8s: GET " + req.url + ": response larger than " + std::to_string(kMaxBody) + " bytes");
  }
  if (status.value() != 200) {
    return NewError("k8s: GET " + req.url + ": HTTP status " + std::to_string(status.value()));
  }
  return ParseEndpoints(body, target_.port);
}

Error EndpointsWatcher::Watch(const std::string& resource_version) {
  // %3D is the URL-encoded '=' of the field selector, which limits the watch to this one object.
  // timeoutSeconds asks the server to end the watch at the resync period, 300 seconds by default.
  std::string path = "/api/v1/namespaces/" + target_.ns + "/endpoints?watch=true&fieldSelector=metadata.name%3D" +
                     target_.service + "&timeoutSeconds=" + std::to_string(options_.resync.count());
  if (!resource_version.empty()) {
    path += "&resourceVersion=" + resource_version;
  }
  Error event_err;
  // Each line of the stream is one event: {"type": ..., "object": {...}}.
  auto on_event = [&](std::string_view line) {
    rapidjson::Document doc;
    doc.Parse(line.data(), line.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("type") || !doc["type"].IsString()) {
      event_err = NewError("k8s: undecodable watch event");
      return false;
    }
    std::string_view type = doc["type"].GetString();
    // Returning false makes the sink refuse; Get then finishes with status 200 and Watch returns
    // OkError, so Run lists again at once.
    if (type == "ERROR") {
      // Typically an expired resource version: a fresh read follows.
      return false;
    }
    // DELETED empties the list; any other type, such as BOOKMARK, changes nothing.
    if (type == "DELETED") {
      HandOver({});
    } else if ((type == "ADDED" || type == "MODIFIED") && doc.HasMember("object") && doc["object"].IsObject()) {
      HandOver(FromObject(doc["object"], target_.port).addresses);
    }
    return true;
  };
  std::string pending;
  Request req{options_, Join(options_, path),
              // The server ends the watch at the resync period; this is the backstop.
              static_cast<long>(options_.resync.count()) + 30,
              [&](std::string_view chunk) {
                pending.append(chunk);
                size_t start = 0;
                // Events are split at newlines across chunks: a chunk ending "{...a}\n{...b" hands
                // over a and keeps "{...b" in pending for the next chunk. Blank lines are skipped.
                for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
                  std::string_view line(pending.data() + start, nl - start);
                  if (!line.empty() && !on_event(line)) {
                    return false;
                  }
                }
                pending.erase(0, start);
                return pending.size() <= kMaxBody;
              },
              &stopping_};
  auto status = Get(req);
  if (!status.ok()) {
    // While stopping, the abort from OnProgress is not an error.
    return stopping_ ? OkError() : status.error();
  }
  // Checked before the status, because a bad event stops the transfer while the status can still
  // read 200.
  if (!event_err.ok()) {
    return event_err;
  }
  if (status.value() != 200) {
    return NewError("k8s: GET " + req.url + ": HTTP status " + std::to_string(status.value()));
  }
  return OkError();
}

void EndpointsWatcher::HandOver(std::vector<std::string> addresses) {
  // Runs on the watcher thread, and empty lists are handed over too.
  listener_(rpc::RandomSubset(std::move(addresses), kMaxAddresses));
}

}  // namespace platform::discov::k8s
