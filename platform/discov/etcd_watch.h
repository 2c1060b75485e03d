#pragma once

#include <grpcpp/client_context.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/mutex.h"
#include "platform/discov/etcd_client.h"

// The watch of one registration key: reads every value under key + "/",
// hands the distinct values to its listeners, then follows puts and deletes
// from the next revision. Reads are retried each second; a watch that ends is
// logged and opened again; Resync reads everything afresh.
namespace platform::discov::etcd {

inline constexpr size_t kMaxAddresses = 32;

class KeyWatcher {
 public:
  // `cluster` outlives the watcher.
  KeyWatcher(Cluster* cluster, std::string key);
  ~KeyWatcher();

  // Delivers the current addresses at once when the key has been read.
  uint64_t AddListener(Listener listener);
  // True when no listener is left. Returns after any delivery to it ended.
  bool RemoveListener(uint64_t id);
  // Stops the current watch; the key is read again and watched anew.
  void Resync();

 private:
  void Run();
  bool Load();
  void Watch();
  void HandOver();
  bool SleepOrWake(Clock::duration d);  // false when stopping
  bool Interrupted() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Cluster* const cluster_;
  const std::string prefix_;

  mutable platform::Mutex mu_;
  platform::CondVar cv_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool resync_ ABSL_GUARDED_BY(mu_) = false;
  grpc::ClientContext* stream_ ABSL_GUARDED_BY(mu_) = nullptr;

  // Touched by the watch thread only, apart from the hand-over copy.
  std::map<std::string, std::string> values_;
  int64_t next_revision_ = 0;

  platform::Mutex listen_mu_;
  bool loaded_ ABSL_GUARDED_BY(listen_mu_) = false;
  std::vector<std::string> current_ ABSL_GUARDED_BY(listen_mu_);
  uint64_t next_id_ ABSL_GUARDED_BY(listen_mu_) = 1;
  std::map<uint64_t, Listener> listeners_ ABSL_GUARDED_BY(listen_mu_);

  std::thread thread_;
};

}  // namespace platform::discov::etcd
