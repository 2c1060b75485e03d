#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/core/context.h"

namespace platform::http::internal {

// A connection as the server's bookkeeping sees it.
class ConnBase {
 public:
  static constexpr Clock::rep kBusy = std::numeric_limits<Clock::rep>::max();

  virtual ~ConnBase() = default;
  virtual boost::asio::io_context::executor_type Executor() const = 0;
  // Posted by Shutdown: closes the connection if it waits for a request.
  virtual void CloseIfIdle() = 0;
  // Posted when a new connection takes this one's place: closes it unless a
  // request arrived meanwhile.
  virtual void CloseIfWaiting() = 0;

  // Since when the connection waits for its client to send a request or the
  // rest of one (ticks of Clock); kBusy while a request is handled or
  // answered. Written on the connection's loop, read by the accept loop.
  std::atomic<Clock::rep> waiting_since{kBusy};

 protected:
  void MarkWaiting(Clock::time_point now = Clock::now()) {
    waiting_since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void MarkBusy() { waiting_since.store(kBusy, std::memory_order_relaxed); }

 private:
  friend class ConnectionTable;
  bool displaced_ = false;  // chosen to make room; guarded by ConnectionTable::mu_
};

// The open connections of a server, the room a new one needs, and when the
// last of them (and the accept loop) has left. Thread-safe: connections
// leave from their own loops while the accept loop adds.
class ConnectionTable {
 public:
  // Zero: no limit.
  explicit ConnectionTable(size_t max_connections) : max_(max_connections) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // The accept loop counts as one participant until it leaves with
  // Leave(nullptr).
  void StartAccepting();
  void Add(const std::shared_ptr<ConnBase>& conn);
  // Returns true when the one leaving was the last participant.
  bool Leave(ConnBase* conn);

  // Under the limit: true. At it: chooses the connection that has waited
  // longest for its client, which no longer counts from now on, and returns
  // it in *victim to be closed on its own loop (null when it is ending on its
  // own); false only when every connection is busy with a request.
  bool MakeRoom(std::shared_ptr<ConnBase>* victim);
  // A displaced connection that got its request after all is served: it
  // counts again, and the limit is exceeded by one until a connection leaves.
  void KeepDisplaced(ConnBase* conn);

  std::vector<std::shared_ptr<ConnBase>> Live();

 private:
  const size_t max_;
  std::mutex mu_;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns_;
  size_t active_ = 0;      // the accept loop plus the live connections
  size_t displacing_ = 0;  // connections displaced that have not left yet
};

}  // namespace platform::http::internal
