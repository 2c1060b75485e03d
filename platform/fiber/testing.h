#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/fiber/fiber.h"

namespace platform::fiber::testing {

// One event loop on a thread of its own, bound for fibers, as the HTTP
// server runs them.
class LoopThread {
 public:
  LoopThread() : guard_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this] {
      BindThread(io_.get_executor());
      io_.run();
      UnbindThread();
    });
  }
  ~LoopThread() {
    guard_.reset();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  std::thread::id Id() const { return thread_.get_id(); }

  // Starts `fn` on a fiber of the loop; the future is ready when it ends.
  std::future<void> Spawn(std::function<void()> fn, std::shared_ptr<exec::WorkerPool> pool = nullptr) {
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    boost::asio::post(io_, [fn = std::move(fn), done, pool] {
      fiber::Spawn(
          [fn, done] {
            fn();
            done->set_value();
          },
          pool);
    });
    return result;
  }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace platform::fiber::testing
