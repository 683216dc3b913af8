#include "common/async.hpp"
#include "common/lanes.hpp"
#include "net/socket/accept_loop.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <future>
#include <set>
#include <string>
#include <thread>

namespace krav::net::socket {
namespace {

struct LaneView {
  bool onLane = false;
  std::thread::id thread;
  boost::asio::io_context* accepted = nullptr;
  boost::asio::io_context* dialed = nullptr;
  std::string echoed;
};

// Runs on the accepted connection's strand: dials the listener again from
// there, echoes a line through both, and says where each part ran.
awaitable<LaneView> OnConnStrand(std::shared_ptr<TcpConn> conn, AddrPort again) {
  LaneView v;
  v.onLane = runtime::OnLane();
  v.thread = std::this_thread::get_id();
  v.accepted = &conn->Context();
  auto out = co_await TcpConn::Connect(again);
  if (!out.ok()) co_return v;
  v.dialed = &(*out)->Context();
  std::string hello = "hello";
  (void)co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  uint8_t b[16];
  auto n = co_await conn->Read(b);
  if (n.ok()) v.echoed.assign(reinterpret_cast<char*>(b), *n);
  // The task stays on its lane thread across the waits.
  if (std::this_thread::get_id() != v.thread) v.onLane = false;
  (void)(*out)->Close();
  co_return v;
}

awaitable<void> Echo(StreamConnPtr c) {
  uint8_t b[16];
  auto n = co_await c->Read(b);
  if (n.ok()) (void)co_await c->Write(std::span<const uint8_t>(b, *n));
}

// An accepted connection's task runs on a lane thread, and what it dials is
// made on that same lane; successive connections go to different lanes.
TEST(Lanes, AcceptedConnectionRunsAndDialsOnItsLane) {
  auto listener = testsupport::ListenLoopback();
  AddrPort addr = *listener->Addr()->GetAddrPort();
  // Two accepts in a row: two different lanes (there are at least two).
  auto first = testsupport::MakeTcpPair();
  auto second = testsupport::MakeTcpPair();
  std::set<boost::asio::io_context*> lanes;
  for (auto* pair : {&first, &second}) {
    auto accepted = std::dynamic_pointer_cast<TcpConn>(pair->server);
    ASSERT_TRUE(accepted);
    std::promise<LaneView> got;
    auto future = got.get_future();
    asio::co_spawn(ConnStrand(pair->server), OnConnStrand(accepted, addr),
                   [&got](std::exception_ptr, LaneView v) { got.set_value(std::move(v)); });
    // The dial from the lane reaches the listener; the client end echoes.
    auto dialedIn = RunSync(listener->Accept());
    ASSERT_TRUE(dialedIn.ok());
    RunSync(Echo(pair->client));
    LaneView v = future.get();
    EXPECT_TRUE(v.onLane);
    EXPECT_EQ(v.dialed, v.accepted);
    EXPECT_EQ(v.echoed, "hello");
    lanes.insert(v.accepted);
  }
  EXPECT_EQ(lanes.size(), 2u);
}

// Tasks started from a lane go to the shared context: a lane that blocks in
// RunSync still gets its answer.
TEST(Lanes, RunSyncFromALaneCompletes) {
  std::promise<int> got;
  asio::post(runtime::NextLane(), [&got] {
    auto inner = []() -> awaitable<int> {
      co_await Sleep(std::chrono::milliseconds(1));
      co_return runtime::OnLane() ? -1 : 7;
    };
    got.set_value(RunSync(inner()));
  });
  EXPECT_EQ(got.get_future().get(), 7);
}

}  // namespace
}  // namespace krav::net::socket
