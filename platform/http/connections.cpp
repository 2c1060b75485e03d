/*
 * Tracks a server's connections under one mutex. The accept loop calls MakeRoom before Add, and
 * each participant calls Leave when it ends. The displaced flags and the displacing_ count keep a
 * displaced connection out of the limit until it leaves or is kept.
 */
#include "platform/http/connections.h"

namespace platform::http::internal {

void ConnectionTable::StartAccepting() {
  std::lock_guard<std::mutex> lock(mu_);
  ++active_;
}

void ConnectionTable::Add(const std::shared_ptr<ConnBase>& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_.emplace(conn.get(), conn);
  ++active_;
}

bool ConnectionTable::Leave(ConnBase* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (conn) {
    conns_.erase(conn);
    if (conn->displaced_) {
      --displacing_;
    }
  }
  return --active_ == 0;
}

bool ConnectionTable::MakeRoom(std::shared_ptr<ConnBase>* victim) {
  victim->reset();
  if (max_ == 0) {
    return true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Displaced ones stay in conns_ until they leave but no longer count: with max_ 3, four entries
  // and one displacing, 3 < 3 fails, so another victim is chosen.
  if (conns_.size() - displacing_ < max_) {
    return true;
  }
  ConnBase* oldest = nullptr;
  // Starting at kBusy means a busy connection is never picked.
  Clock::rep since = ConnBase::kBusy;
  for (const auto& [conn, weak] : conns_) {
    Clock::rep t = conn->waiting_since.load(std::memory_order_relaxed);
    if (!conn->displaced_ && t < since) {
      since = t;
      oldest = conn;
    }
  }
  if (oldest == nullptr) {
    return false;
  }
  oldest->displaced_ = true;
  ++displacing_;
  *victim = conns_[oldest].lock();
  return true;
}

void ConnectionTable::KeepDisplaced(ConnBase* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (conn->displaced_) {
    conn->displaced_ = false;
    --displacing_;
  }
}

std::vector<std::shared_ptr<ConnBase>> ConnectionTable::Live() {
  std::vector<std::shared_ptr<ConnBase>> live;
  std::lock_guard<std::mutex> lock(mu_);
  live.reserve(conns_.size());
  for (auto& [raw, weak] : conns_) {
    if (auto conn = weak.lock()) {
      live.push_back(std::move(conn));
    }
  }
  return live;
}

}  // namespace platform::http::internal
