#pragma once

#include <memory>

#include "platform/config/schema.h"

// Key declarations of the host-section records of platform/conf/conf.h.
namespace platform::config {

// platform::RestConf: the service environment (embedded) and the REST keys,
// all at the level where the record is embedded.
std::shared_ptr<const Schema> RestConfSchema();

// platform::RpcClientConf; its Etcd section is inherited from a top-level
// "etcd" mapping.
std::shared_ptr<const Schema> RpcClientConfSchema();

}  // namespace platform::config
