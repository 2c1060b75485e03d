#pragma once

#include <functional>

#include "platform/core/error.h"
#include "platform/discov/k8s.h"
#include "platform/discov/names.h"

// Plugs discovery and the "p2c_ewma" balancer into the RPC client host: the
// schemes "direct", "etcd", "discov" and "k8s", and every target in gRPC's
// own naming, resolve to one channel per peer address with the balancer in
// front, following the registry or the host name where there is one.
namespace platform::discov {

// Registers the four schemes and gRPC's naming once per process (Kubernetes with the pod's own
// credentials). Safe to call from every client constructor.
void InstallResolvers();

// Replaces the "k8s" resolver's source of API settings.
void RegisterK8sResolver(std::function<Result<k8s::ApiOptions>()> options);

// Replaces how the host names of targets resolved from now on are looked up
// and how often.
void RegisterNameResolver(NameOptions options);

}  // namespace platform::discov
