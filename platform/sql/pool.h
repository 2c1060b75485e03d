#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/mutex.h"
#include "platform/fiber/fiber.h"
#include "platform/sql/driver.h"
#include "platform/sql/dsn.h"

namespace platform::sql {

struct PoolLimits {
  int max_open = 64;
  int max_idle = 64;
  std::chrono::milliseconds max_lifetime{60000};
};

// Connections of one data source. Getting one reuses an idle connection,
// opens a new one below the limit, or waits for one to come back, bounded by
// the caller's context.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A connection on loan; it goes back to the pool (or is closed when broken,
  // its session ended by the server, or too old) when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<DriverConn> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = default;
    ~Lease();
    DriverConn* operator->() const { return conn_.get(); }
    DriverConn& operator*() const { return *conn_; }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<DriverConn> conn_;
  };

  Pool(DsnConfig cfg, PoolLimits limits);
  ~Pool();

  Result<Lease> Get(const ContextPtr& ctx);
  // Closes the idle connections; connections on loan are closed on return.
  void Close();

  int OpenCount() const;
  int IdleCount() const;

 private:
  struct IdleConn {
    std::unique_ptr<DriverConn> conn;
    Clock::time_point since;  // when it came back
  };

  void Put(std::unique_ptr<DriverConn> conn);
  bool Expired(const DriverConn& c, Clock::time_point now) const;
  bool Usable(const IdleConn& c, Clock::time_point now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const DsnConfig cfg_;
  const PoolLimits limits_;
  mutable platform::Mutex mu_;
  fiber::Condition cv_;  // waits may come from fibers
  std::vector<IdleConn> idle_ ABSL_GUARDED_BY(mu_);
  int open_ ABSL_GUARDED_BY(mu_) = 0;
  Clock::time_point session_lost_at_ ABSL_GUARDED_BY(mu_);  // when a connection last came back with its session ended
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace platform::sql
