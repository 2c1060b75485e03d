#include "platform/transport/call_queue.h"

#include <thread>

namespace platform::rpc {

grpc::CompletionQueue* CallQueue() {
  // Never shut down: calls and watches may still be pending while the process
  // exits, and the thread only ever waits in the queue.
  static grpc::CompletionQueue* const queue = [] {
    auto* q = new grpc::CompletionQueue();
    std::thread([q] {
      void* tag = nullptr;
      bool ok = false;
      while (q->Next(&tag, &ok)) {
        static_cast<QueueItem*>(tag)->Completed(ok);
      }
    }).detach();
    return q;
  }();
  return queue;
}

}  // namespace platform::rpc
