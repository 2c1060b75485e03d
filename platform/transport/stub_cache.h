#pragma once

#include <grpcpp/channel.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

// Generated stubs, one per channel. Making a stub registers every method of
// its service on the channel (a lookup under the channel's lock and an
// allocation each), which a stub made per call would repeat on every call.
namespace platform::rpc {

template <class Stub>
class StubCache {
 public:
  // The stub for `channel`. It does not keep the channel alive: a call holds
  // the channel it was given for as long as it runs, and the entry goes once
  // the channel has gone.
  std::shared_ptr<Stub> For(const std::shared_ptr<grpc::Channel>& channel) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(entries_, [](const Entry& e) { return e.channel.expired(); });
    for (const Entry& e : entries_) {
      if (!e.channel.owner_before(channel) && !channel.owner_before(e.channel)) {
        return e.stub;
      }
    }
    // Aliasing pointer with no owner: the stub reaches the channel without
    // holding it.
    std::shared_ptr<grpc::ChannelInterface> unowned(std::shared_ptr<void>(), channel.get());
    auto stub = std::make_shared<Stub>(unowned);
    entries_.push_back(Entry{channel, stub});
    return stub;
  }

 private:
  struct Entry {
    std::weak_ptr<grpc::Channel> channel;
    std::shared_ptr<Stub> stub;
  };

  std::mutex mu_;
  std::vector<Entry> entries_;  // one per peer channel: a few
};

}  // namespace platform::rpc
