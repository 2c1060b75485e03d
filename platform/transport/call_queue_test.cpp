/*
 * Checks that calls started through StartUnary on CallQueue() each end with their own outcome, and
 * that all their callbacks run on one thread other than the test's. Calls keeps a context, reply
 * and status per call number. Start launches a call whose callback records its status and the
 * running thread under a mutex. WaitAll then blocks on a condition variable until the number of
 * ended calls equals the number of slots. The test mixes answered calls, a call to a closed
 * address and a call cancelled right after it starts.
 */
#include "platform/transport/call_queue.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/transport/test_peer.h"

namespace platform::rpc {
namespace {

using testing::ClosedAddress;
using testing::PingPeer;

// Calls whose ends are recorded: status, reply and the thread that ran `done`.
class Calls {
 public:
  // All vectors are sized once and never resized, so the contexts and replies handed to running
  // calls keep their addresses until the calls end.
  explicit Calls(size_t n) : ctx_(n), resp_(n), status_(n) {}

  void Start(size_t i, const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds timeout) {
    ctx_[i].set_deadline(std::chrono::system_clock::now() + timeout);
    auto stub = testing::Pinger::NewStub(channel);
    // The callback captures `this` and `i` and runs on the queue's thread, so the Calls object
    // must outlive every call; WaitAll holds the test until then.
    StartUnary(stub->PrepareAsyncPing(&ctx_[i], testing::PingRequest(), CallQueue()), &resp_[i],
               [this, i](grpc::Status s) {
                 std::lock_guard<std::mutex> lock(mu_);
                 status_[i] = std::move(s);
                 threads_.insert(std::this_thread::get_id());
                 ++ended_;
                 cv_.notify_all();
               });
  }

  bool WaitAll(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns false when the limit passes before every slot has ended; the predicate also guards
    // against spurious wake-ups.
    return cv_.wait_for(lock, limit, [&] { return ended_ == status_.size(); });
  }

  grpc::ClientContext& Ctx(size_t i) { return ctx_[i]; }
  const testing::PingReply& Resp(size_t i) const { return resp_[i]; }
  const grpc::Status& Status(size_t i) const { return status_[i]; }
  const std::set<std::thread::id>& Threads() const { return threads_; }

 private:
  std::vector<grpc::ClientContext> ctx_;
  std::vector<testing::PingReply> resp_;
  std::vector<grpc::Status> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t ended_ = 0;
  std::set<std::thread::id> threads_;
};

TEST(CallQueue, EveryCallEndsOnceOnTheQueuesOneThreadWithItsOutcome) {
  PingPeer peer;
  auto to_peer = grpc::CreateChannel(peer.address(), grpc::InsecureChannelCredentials());
  auto to_nobody = grpc::CreateChannel(ClosedAddress(), grpc::InsecureChannelCredentials());

  constexpr size_t kAnswered = 40;
  Calls calls(kAnswered + 2);
  for (size_t i = 0; i < kAnswered; ++i) {
    calls.Start(i, to_peer, std::chrono::milliseconds(5000));
  }
  // A closed address with a 300 ms deadline can fail either as unreachable or by its deadline, so
  // the check below accepts UNAVAILABLE or DEADLINE_EXCEEDED.
  calls.Start(kAnswered, to_nobody, std::chrono::milliseconds(300));
  calls.Start(kAnswered + 1, to_peer, std::chrono::milliseconds(5000));
  // Cancelled right after it starts, so this call ends CANCELLED instead of taking the peer's
  // reply.
  calls.Ctx(kAnswered + 1).TryCancel();
  ASSERT_TRUE(calls.WaitAll(std::chrono::seconds(20)));

  for (size_t i = 0; i < kAnswered; ++i) {
    EXPECT_TRUE(calls.Status(i).ok()) << i << ": " << calls.Status(i).error_message();
    EXPECT_EQ(calls.Resp(i).pong(), peer.address()) << i;
  }
  EXPECT_TRUE(calls.Status(kAnswered).error_code() == grpc::StatusCode::UNAVAILABLE ||
              calls.Status(kAnswered).error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
      << calls.Status(kAnswered).error_message();
  EXPECT_EQ(calls.Status(kAnswered + 1).error_code(), grpc::StatusCode::CANCELLED);

  // All 42 callbacks recorded the same thread id, and that thread is not the test's own.
  ASSERT_EQ(calls.Threads().size(), 1u);
  EXPECT_NE(*calls.Threads().begin(), std::this_thread::get_id());
}

}  // namespace
}  // namespace platform::rpc
