#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "platform/transport/target.h"

// Peers of a Kubernetes service: its Endpoints object read and watched over
// the API server's HTTP interface, read afresh every resync period.
namespace platform::discov::k8s {

struct ApiOptions {
  std::string base_url;    // scheme, host and port of the API server
  std::string token_file;  // bearer token, read before every request; empty: none
  std::string ca_file;     // CA certificates of the server; empty: the system's
  std::chrono::seconds resync{300};
};

// The pod's own credentials: the service account folder and the
// KUBERNETES_SERVICE_HOST / KUBERNETES_SERVICE_PORT variables.
Result<ApiOptions> InClusterOptions();

// k8s://namespace/service:port; the namespace defaults to "default" and the
// port (0 when absent) to the Endpoints object's first port.
struct ServiceTarget {
  std::string ns;
  std::string service;
  int port = 0;
};
Result<ServiceTarget> ParseServiceTarget(const rpc::ParsedTarget& target);

// The ip:port of every ready address of an Endpoints object, and the object's
// resource version.
struct Endpoints {
  std::string resource_version;
  std::vector<std::string> addresses;
};
Result<Endpoints> ParseEndpoints(std::string_view json, int port);

using Listener = std::function<void(const std::vector<std::string>& addresses)>;

// Follows one service on a thread of its own; errors are logged and the
// request is tried again after a second.
class EndpointsWatcher {
 public:
  EndpointsWatcher(ApiOptions options, ServiceTarget target, Listener listener);
  ~EndpointsWatcher();

 private:
  void Run();
  Result<Endpoints> List();
  // Returns when the server ends the watch, at the resync period, on an
  // error (returned) or when stopping.
  Error Watch(const std::string& resource_version);
  void HandOver(std::vector<std::string> addresses);
  bool Sleep(std::chrono::milliseconds d);

  const ApiOptions options_;
  const ServiceTarget target_;
  const Listener listener_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace platform::discov::k8s
