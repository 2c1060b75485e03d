#pragma once

#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <utility>

// The one completion queue of this process's client calls and channel
// watches, served by one thread.
//
// Every thread that waits in a gRPC completion queue takes turns at polling
// the library's sockets: with several (the callback API's own two, a watch
// thread) each completion hands the poll from one to the next, a futex
// wake-up and a context switch that cost about as much as the call itself.
// One waiting thread polls alone.
namespace platform::rpc {

// Called once with the outcome of a call, on the queue's thread: it must only
// hand the outcome on (resume a fiber, fulfil a promise).
using CallDone = std::function<void(grpc::Status)>;

// An operation waiting on the queue. The thread calls Completed once, with
// the operation's outcome flag; the item then deletes itself.
class QueueItem {
 public:
  virtual void Completed(bool ok) = 0;

 protected:
  ~QueueItem() = default;
};

// The queue; its thread starts with the first use and lives as long as the
// process.
grpc::CompletionQueue* CallQueue();

namespace detail {

template <class Resp>
class PendingUnary final : public QueueItem {
 public:
  PendingUnary(std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader, CallDone done)
      : reader_(std::move(reader)), done_(std::move(done)) {}

  void Start(Resp* out) {
    reader_->StartCall();
    reader_->Finish(out, &status_, this);
  }

  void Completed(bool /*ok: always true for Finish*/) override {
    CallDone done = std::move(done_);
    grpc::Status status = std::move(status_);
    delete this;
    done(std::move(status));
  }

 private:
  std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader_;
  grpc::Status status_;
  CallDone done_;
};

}  // namespace detail

// Starts the call `reader` was prepared for on CallQueue(); `out` receives the
// reply and `done` the status. The call's ClientContext holds its channel
// until the call has ended.
template <class Resp>
void StartUnary(std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader, Resp* out, CallDone done) {
  auto* call = new detail::PendingUnary<Resp>(std::move(reader), std::move(done));
  call->Start(out);
}

}  // namespace platform::rpc
