/*
 * Tests a Balancer connection end to end with local Ping peers. It must spread unary calls over
 * the peers it reports ready, follow address lists handed to Update, and drop stopped peers. It
 * must fail at once with UNAVAILABLE when every connection failed, and otherwise hold a call until
 * a peer is ready or the call's context ends. Spread counts which peer address answered each call,
 * which is how the tests see where calls land. Further cases cover the direct resolver and a
 * non-blocking client whose channel never leaves connecting.
 */
#include "platform/discov/balancer.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "platform/discov/resolvers.h"
#include "platform/rpc/client.h"
#include "platform/transport/test_peer.h"

namespace platform::discov {
namespace {

using testing::ClosedAddress;
using testing::Eventually;
using testing::PingPeer;
using testing::WithDeadlineIn;

// Deadline for calls and readiness waits that are expected to succeed.
constexpr auto kLong = std::chrono::seconds(30);

// Order-free comparison of address lists, so the tests do not depend on the order ReadyAddresses
// returns.
std::set<std::string> AsSet(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

// Makes `calls` sequential Pings and counts replies by the answering peer's address. Failed calls
// are reported as test failures but not counted, so the counts can sum to less than `calls`.
std::map<std::string, int> Spread(rpc::Conn& conn, int calls) {
  std::map<std::string, int> seen;
  for (int i = 0; i < calls; ++i) {
    auto who = testing::Ping(conn, WithDeadlineIn(kLong));
    EXPECT_TRUE(who.ok()) << ErrorText(who.error());
    if (who.ok()) {
      ++seen[who.value()];
    }
  }
  return seen;
}

// Twenty calls over two ready peers must reach both. After Update swaps p1 for p3, the test first
// waits until the ready set is exactly {p2, p3}, so the p1 connection is gone before sampling and
// p1's call counter must not move.
TEST(Balancer, SpreadsCallsOverReadyPeersAndFollowsHandOvers) {
  PingPeer p1, p2, p3;
  auto b = Balancer::New(grpc::ChannelArguments());
  EXPECT_TRUE(b->Update({p1.address(), p2.address()}).ok());
  ASSERT_TRUE(b->WaitForReady(Clock::now() + kLong));
  // WaitForReady can return as soon as one peer is ready; this waits for both so the spread check
  // can expect two distinct peers.
  ASSERT_TRUE(Eventually([&] { return b->ReadyAddresses().size() == 2; }));

  auto seen = Spread(*b, 20);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_GT(seen[p1.address()], 0);
  EXPECT_GT(seen[p2.address()], 0);

  // p1 withdrawn, p3 added: p1 receives nothing more.
  EXPECT_TRUE(b->Update({p2.address(), p3.address()}).ok());
  ASSERT_TRUE(Eventually([&] { return AsSet(b->ReadyAddresses()) == AsSet({p2.address(), p3.address()}); }));
  int p1_before = p1.calls();
  seen = Spread(*b, 20);
  EXPECT_EQ(p1.calls(), p1_before);
  EXPECT_GT(seen[p2.address()], 0);
  EXPECT_GT(seen[p3.address()], 0);
}

// Once p1 stops, the ready set must shrink to p2 alone, and then all ten calls must land on p2
// with none failing.
TEST(Balancer, StoppedPeerLeavesTheReadySet) {
  PingPeer p1, p2;
  auto b = Balancer::New(grpc::ChannelArguments());
  ASSERT_TRUE(b->Update({p1.address(), p2.address()}).ok());
  ASSERT_TRUE(Eventually([&] { return b->ReadyAddresses().size() == 2; }));
  p1.Stop();
  ASSERT_TRUE(Eventually([&] { return b->ReadyAddresses() == std::vector<std::string>{p2.address()}; }));
  auto seen = Spread(*b, 10);
  EXPECT_EQ(seen, (std::map<std::string, int>{{p2.address(), 10}}));
}

// Closed ports and an empty list both leave no usable connection; a call must then fail with
// UNAVAILABLE right away instead of waiting out its deadline.
TEST(Balancer, FailsAtOnceWithUnavailableWhenEveryConnectionFailed) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
  };
  for (const Case& c : std::vector<Case>{{"peers down", {ClosedAddress(), ClosedAddress()}}, {"no addresses", {}}}) {
    SCOPED_TRACE(c.name);
    auto b = Balancer::New(grpc::ChannelArguments());
    // Update accepts the closed addresses but returns an error for an empty list.
    Error handed = b->Update(c.addresses);
    EXPECT_EQ(handed.ok(), !c.addresses.empty());
    // A long deadline: waiting for it would answer 4, not 14.
    auto who = testing::Ping(*b, WithDeadlineIn(std::chrono::minutes(10)));
    ASSERT_FALSE(who.ok());
    EXPECT_EQ(rpc::CodeOf(who.error()), rpc::kUnavailable) << ErrorText(who.error());
  }
}

// With no addresses ever given, calls wait rather than fail: one ends at its 100 ms deadline with
// DEADLINE_EXCEEDED, another ends with CANCELED when its context is canceled.
TEST(Balancer, WithoutReadyConnectionACallWaitsForItsContext) {
  auto b = Balancer::New(grpc::ChannelArguments());
  // A deadline of now gives no time to wait, and with no addresses the balancer is not ready.
  EXPECT_FALSE(b->WaitForReady(Clock::now()));

  auto who = testing::Ping(*b, WithDeadlineIn(std::chrono::milliseconds(100)));
  ASSERT_FALSE(who.ok());
  EXPECT_EQ(rpc::CodeOf(who.error()), rpc::kDeadlineExceeded);

  // The init-capture copies ctx into the task, because structured bindings cannot be captured
  // directly before C++20.
  auto [ctx, cancel] = Context::Background()->WithCancel();
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return testing::Ping(*b, ctx); });
  // The cancel may land before or after the Ping starts waiting; the test expects CANCELED either
  // way.
  cancel(CanceledError());
  auto canceled = waiting.get();
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(rpc::CodeOf(canceled.error()), rpc::kCanceled);
}

// A Ping started before any address is known must stay pending, then go out to p1 once Update
// makes it ready within the 30-second deadline.
TEST(Balancer, WaitingCallGoesOutOnceAPeerBecomesReady) {
  PingPeer p1;
  auto b = Balancer::New(grpc::ChannelArguments());
  auto waiting = std::async(std::launch::async, [&] { return testing::Ping(*b, WithDeadlineIn(kLong)); });
  ASSERT_TRUE(b->Update({p1.address()}).ok());
  auto who = waiting.get();
  ASSERT_TRUE(who.ok()) << ErrorText(who.error());
  EXPECT_EQ(who.value(), p1.address());
}

// The target has empty entries at the start, middle and end of the comma list; they must be
// ignored and both real peers used.
TEST(DirectResolver, EmptyEntriesAreDroppedAndEveryPeerIsUsed) {
  InstallResolvers();
  PingPeer p1, p2;
  auto conn = rpc::Resolve("direct:///," + p1.address() + ",," + p2.address() + ",", grpc::ChannelArguments());
  ASSERT_TRUE(conn.ok()) << ErrorText(conn.error());
  // The direct scheme must yield a Balancer; otherwise dynamic_cast returns null and the test
  // stops.
  auto* b = dynamic_cast<Balancer*>(conn.value().get());
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(Eventually([&] { return b->ReadyAddresses().size() == 2; }));
  auto seen = Spread(*b, 20);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_GT(seen[p1.address()], 0);
  EXPECT_GT(seen[p2.address()], 0);
}

TEST(BalancedClient, WaitForAReadyConnectionEndsWithTheCallTimeout) {
  // Accepts TCP connections but never speaks HTTP/2: the channel stays
  // connecting, neither ready nor failed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for the endpoint.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  RpcClientConf conf;
  conf.Endpoints = {"127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
  // NonBlock lets client creation succeed although the endpoint never becomes ready. The context
  // passed to Invoke is Background, so only Timeout can end the call, and the channel never fails,
  // so the expected code is DEADLINE_EXCEEDED rather than UNAVAILABLE.
  conf.NonBlock = true;
  conf.Timeout = 300;
  conf.Middlewares.Breaker = false;
  InstallResolvers();
  auto cli = rpc::Client::New(conf);
  ASSERT_TRUE(cli.ok()) << ErrorText(cli.error());
  testing::PingRequest req;
  testing::PingReply resp;
  // Invoke hands the callback a client context and channel; the callback starts the asynchronous
  // unary Ping on the shared call queue and reports completion through done.
  Error err =
      cli.value()->Invoke(Context::Background(), "/platform.testing.Pinger/Ping", req, &resp,
                          [&](grpc::ClientContext* cc, const std::shared_ptr<grpc::Channel>& ch, rpc::CallDone done) {
                            auto stub = testing::Pinger::NewStub(ch);
                            rpc::StartUnary(stub->PrepareAsyncPing(cc, req, rpc::CallQueue()), &resp, done);
                          });
  EXPECT_EQ(rpc::CodeOf(err), rpc::kDeadlineExceeded) << ErrorText(err);
  ::close(fd);
}

}  // namespace
}  // namespace platform::discov
