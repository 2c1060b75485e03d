#include "platform/sql/pool.h"

#include <optional>

namespace platform::sql {

Pool::Lease::~Lease() {
  if (pool_ && conn_) {
    pool_->Put(std::move(conn_));
  }
}

Pool::Pool(DsnConfig cfg, PoolLimits limits) : cfg_(std::move(cfg)), limits_(limits) {}

Pool::~Pool() {
  Close();
}

bool Pool::Expired(const DriverConn& c, Clock::time_point now) const {
  return now - c.Created() >= limits_.max_lifetime;
}

bool Pool::Usable(const IdleConn& c, Clock::time_point now) const {
  // A connection that came back moments ago is lent without asking the
  // socket (a system call per statement under load): a server that went away
  // since is noticed by the statement, as it is for connections on loan. One
  // idle for longer may have been closed by the server meanwhile (a restart,
  // its idle timeout) and is checked.
  // Once a session has ended under a connection, the server may have ended
  // the others too (a restart, a cluster node leaving), so every connection
  // that came back before then is checked.
  constexpr auto kRecentlyUsed = std::chrono::seconds(1);
  if (Expired(*c.conn, now)) {
    return false;
  }
  const bool trusted = now - c.since < kRecentlyUsed && c.since > session_lost_at_;
  return trusted || c.conn->Alive();
}

Result<Pool::Lease> Pool::Get(const ContextPtr& ctx) {
  std::vector<std::unique_ptr<DriverConn>> retired;  // closed outside the lock
  CancelRegistration wake;
  bool registered = false;
  std::unique_lock<std::mutex> lock(mu_);
  auto finish = [&]() {
    lock.unlock();
    retired.clear();
    wake.Reset();
  };
  for (;;) {
    if (Error err = ctx->Err(); !err.ok()) {
      finish();
      return err;
    }
    if (closed_) {
      finish();
      return NewError("sql: database is closed");
    }
    auto now = Clock::now();
    while (!idle_.empty()) {
      IdleConn c = std::move(idle_.back());
      idle_.pop_back();
      if (!Usable(c, now)) {
        --open_;
        retired.push_back(std::move(c.conn));
        continue;
      }
      finish();
      return Lease(shared_from_this(), std::move(c.conn));
    }
    if (open_ < limits_.max_open) {
      ++open_;
      finish();
      // Connecting resolves the host name, which blocks: a fiber has it
      // done on a worker rather than stall its event loop.
      std::optional<Result<std::unique_ptr<DriverConn>>> connected;
      if (!fiber::RunBlocking([&] { connected.emplace(DriverConn::Open(ctx, cfg_)); })) {
        connected.emplace(NewError("sql: no worker free to connect"));
      }
      auto& opened = *connected;
      if (!opened.ok()) {
        std::lock_guard<std::mutex> relock(mu_);
        --open_;
        cv_.NotifyAll();
        return opened.error();
      }
      return Lease(shared_from_this(), std::move(opened.value()));
    }
    if (!registered) {
      // Registered unlocked: the callback takes the pool's lock.
      lock.unlock();
      std::weak_ptr<Pool> weak = weak_from_this();
      wake = ctx->OnCancel([weak](const Error&) {
        if (auto p = weak.lock()) {
          std::lock_guard<std::mutex> l(p->mu_);
          p->cv_.NotifyAll();
        }
      });
      registered = true;
      lock.lock();
      continue;
    }
    cv_.Wait(lock, ctx->Deadline());
  }
}

void Pool::Put(std::unique_ptr<DriverConn> conn) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto now = Clock::now();
  bool reuse = !closed_ && !conn->Broken() && conn->Idle() && !Expired(*conn, now) &&
               static_cast<int>(idle_.size()) < limits_.max_idle;
  if (reuse) {
    idle_.push_back({std::move(conn), now});
  } else {
    --open_;
    if (conn->SessionEnded()) {
      session_lost_at_ = now;
    }
  }
  cv_.NotifyAll();
  lock.unlock();
  conn.reset();
}

void Pool::Close() {
  std::vector<IdleConn> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    cv_.NotifyAll();
  }
}

int Pool::OpenCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

int Pool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

}  // namespace platform::sql
