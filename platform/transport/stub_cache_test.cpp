#include "platform/transport/stub_cache.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "platform/transport/test_peer.h"

namespace platform::rpc {
namespace {

using Stub = testing::Pinger::Stub;

TEST(StubCache, OneStubPerLiveChannelThatDoesNotKeepItsChannel) {
  testing::PingPeer peer;
  auto first = grpc::CreateChannel(peer.address(), grpc::InsecureChannelCredentials());
  auto second = grpc::CreateChannel(peer.address(), grpc::InsecureChannelCredentials());
  StubCache<Stub> cache;

  std::shared_ptr<Stub> stub = cache.For(first);
  EXPECT_EQ(cache.For(first), stub);
  EXPECT_NE(cache.For(second), stub);

  {
    grpc::ClientContext cc;  // holds the channel while it lives
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    testing::PingReply resp;
    grpc::Status status = stub->Ping(&cc, testing::PingRequest(), &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.pong(), peer.address());
  }

  // The stub held here does not hold its channel, and the cache lets go of
  // the stub of a channel that has gone.
  std::weak_ptr<grpc::Channel> gone = first;
  first.reset();
  EXPECT_TRUE(gone.expired());
  std::weak_ptr<Stub> dropped = stub;
  stub.reset();
  cache.For(second);
  EXPECT_TRUE(dropped.expired());
}

}  // namespace
}  // namespace platform::rpc
