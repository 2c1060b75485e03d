#include "platform/http/connections.h"

#include <gtest/gtest.h>

namespace platform::http::internal {
namespace {

boost::asio::io_context loop;

// A connection that only reports when it has been waiting since, and leaves
// the table when it ends as a real one does.
class FakeConn final : public ConnBase {
 public:
  explicit FakeConn(ConnectionTable* table, bool* left_last = nullptr) : table_(table), left_last_(left_last) {}
  ~FakeConn() override {
    bool last = table_->Leave(this);
    if (left_last_) *left_last_ = last;
  }
  boost::asio::io_context::executor_type Executor() const override { return loop.get_executor(); }
  void CloseIfIdle() override {}
  void CloseIfWaiting() override {}
  void WaitingSince(Clock::rep t) { waiting_since.store(t); }
  void Busy() { MarkBusy(); }

 private:
  ConnectionTable* table_;
  bool* left_last_;
};

std::shared_ptr<FakeConn> Open(ConnectionTable& table, Clock::rep waiting_since) {
  auto conn = std::make_shared<FakeConn>(&table);
  conn->WaitingSince(waiting_since);
  table.Add(conn);
  return conn;
}

TEST(ConnectionTable, WithoutALimitThereIsAlwaysRoom) {
  ConnectionTable table(0);
  auto a = Open(table, 1);
  std::shared_ptr<ConnBase> victim;
  EXPECT_TRUE(table.MakeRoom(&victim));
  EXPECT_EQ(victim, nullptr);
}

TEST(ConnectionTable, AtTheLimitTheLongestWaitingConnectionMakesRoom) {
  ConnectionTable table(3);
  auto a = Open(table, 300);
  auto b = Open(table, 100);  // waiting longest
  auto c = Open(table, 200);
  std::shared_ptr<ConnBase> victim;

  ASSERT_TRUE(table.MakeRoom(&victim));
  EXPECT_EQ(victim, b);
  // The displaced one no longer counts: the next connection fits without
  // displacing another.
  ASSERT_TRUE(table.MakeRoom(&victim));
  EXPECT_EQ(victim, nullptr);
  auto d = Open(table, 400);

  // It is never chosen twice; the next in line is the oldest of the rest.
  ASSERT_TRUE(table.MakeRoom(&victim));
  EXPECT_EQ(victim, c);

  // When b leaves at last, it takes its displacement with it: the table
  // again counts a, d and the incoming one.
  b.reset();
  c.reset();
  auto e = Open(table, 500);
  ASSERT_TRUE(table.MakeRoom(&victim));
  EXPECT_EQ(victim, a);
}

TEST(ConnectionTable, BusyConnectionsAreNeverDisplaced) {
  ConnectionTable table(2);
  auto a = Open(table, 100);
  auto b = Open(table, 200);
  a->Busy();
  b->Busy();
  std::shared_ptr<ConnBase> victim;
  EXPECT_FALSE(table.MakeRoom(&victim));
  EXPECT_EQ(victim, nullptr);

  b->WaitingSince(50);
  ASSERT_TRUE(table.MakeRoom(&victim));
  EXPECT_EQ(victim, b);
}

TEST(ConnectionTable, ADisplacedConnectionThatGotItsRequestCountsAgain) {
  ConnectionTable table(2);
  auto a = Open(table, 100);
  auto b = Open(table, 200);
  std::shared_ptr<ConnBase> victim;
  ASSERT_TRUE(table.MakeRoom(&victim));
  ASSERT_EQ(victim, a);
  auto c = Open(table, 300);

  a->Busy();
  table.KeepDisplaced(a.get());
  // a, b and c all count now: the limit is exceeded by one, and the next
  // newcomer displaces b (c came later), not nobody.
  ASSERT_TRUE(table.MakeRoom(&victim));
  EXPECT_EQ(victim, b);
  // Keeping one that was never displaced changes nothing.
  table.KeepDisplaced(c.get());
  ASSERT_TRUE(table.MakeRoom(&victim));
  EXPECT_EQ(victim, c);
}

TEST(ConnectionTable, TheLastToLeaveIsReportedWithTheAcceptLoopCounted) {
  for (bool accept_loop_first : {true, false}) {
    SCOPED_TRACE(accept_loop_first ? "accept loop first" : "connection first");
    ConnectionTable table(0);
    table.StartAccepting();
    bool conn_was_last = false;
    auto conn = std::make_shared<FakeConn>(&table, &conn_was_last);
    table.Add(conn);
    EXPECT_EQ(table.Live().size(), 1u);
    if (accept_loop_first) {
      EXPECT_FALSE(table.Leave(nullptr));
      conn.reset();
      EXPECT_TRUE(conn_was_last);
    } else {
      conn.reset();
      EXPECT_FALSE(conn_was_last);
      EXPECT_TRUE(table.Leave(nullptr));
    }
    EXPECT_TRUE(table.Live().empty());
  }
}

}  // namespace
}  // namespace platform::http::internal
