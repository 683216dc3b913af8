/*
 * Exercises wrappers that hang a callback on a connection: one hears how the first write went, two
 * run a function when the connection is closed, for streams and for datagrams. Each test puts a
 * recording double over a real socket, puts the wrapper over the double, and drives both from the
 * test body with RunSync. The doubles count the closes that reach them and run a hook first, so a
 * test can tell what the wrapper had already done at that moment. The remaining checks show that
 * I/O, addresses and chains pass through unchanged.
 */
#include "common/async.hpp"
#include "common/buf/buffer.hpp"
#include "net/conn/callback_conn.hpp"
#include "net/socket/addr_convert.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace krav::net {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

using testsupport::Bytes;

// Loops because one stream read may give fewer bytes than asked for. On a failure the text so far
// comes back with the error appended, so a failed comparison shows both how far the read got and
// why it stopped.
std::string ReadExactly(StreamConnPtr c, size_t n) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    auto r = RunSync(c->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()) + have, n - have)));
    if (!r.ok()) return got.substr(0, have) + "|error: " + r.error().Message();
    have += *r;
  }
  return got;
}

// An outbound connection over a real socket that records its closes; the
// second and later closes report the socket as closed already.
class SocketConn final : public krav::Conn {
 public:
  explicit SocketConn(StreamConnPtr s) : sock(std::move(s)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return sock->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return sock->Write(b); }
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override { return sock->WriteBuffer(std::move(b)); }
  // The hook runs before the socket is closed, so it sees the state at the moment the wrapper's
  // close arrives. fetch_add gives the count before this call: 0 for the first close, which
  // returns the socket's own result, and 1 or more for later ones, which return ErrClosed.
  Error Close() override {
    if (onClose) onClose();
    auto e = sock->Close();
    return closes.fetch_add(1) == 0 ? e : ErrClosed();
  }
  StreamConnPtr Upstream() const override { return sock; }

  void AppendToChains(const ProxyAdapter&) override {}
  // The two chains hold different values, one with an empty entry, so a wrapper that mixed them up
  // or dropped empty entries would fail the comparison.
  Chain Chains() const override { return Chain{"hop", "group"}; }
  Chain ProviderChains() const override { return Chain{"", "sub"}; }
  std::string RemoteDestination() const override { return "example.com"; }

  StreamConnPtr sock;
  std::atomic<int> closes{0};
  // Runs on the thread that closes. With several closers it can run on several threads at once, so
  // whatever it touches must then be atomic.
  std::function<void()> onClose;
};

class SocketPacketConn final : public krav::PacketConn {
 public:
  explicit SocketPacketConn(DatagramConnPtr s) : sock(std::move(s)) {}

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override { return sock->ReadFrom(b); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    return sock->WriteTo(b, std::move(to));
  }
  // Leaves a mark in the caller's metadata, which proves that the call got here and that the same
  // object was passed by reference.
  awaitable<Status> ResolveUDP(ContextPtr, Metadata& metadata) override {
    metadata.Host = "resolved";
    co_return Status();
  }
  Error Close() override {
    if (onClose) onClose();
    auto e = sock->Close();
    return closes.fetch_add(1) == 0 ? e : ErrClosed();
  }
  DatagramConnPtr Upstream() const override { return sock; }

  void AppendToChains(const ProxyAdapter&) override {}
  Chain Chains() const override { return Chain{"udp-hop"}; }
  Chain ProviderChains() const override { return Chain{""}; }
  std::string RemoteDestination() const override { return "10.0.0.1"; }

  DatagramConnPtr sock;
  std::atomic<int> closes{0};
  std::function<void()> onClose;
};

// The callback captures this, so the object must outlive the connection holding it; the tests
// declare Calls before the wrapper, which is therefore destroyed first. The vector has no lock and
// relies on writes being made one at a time.
struct Calls {
  std::vector<Error> seen;
  FirstWriteCallback Func() {
    return [this](Error e) { seen.push_back(std::move(e)); };
  }
};

buf::Buffer BufferOf(const std::string& s) {
  auto b = buf::Buffer::NewPacket();
  std::memcpy(b.Extend(s.size()).data(), s.data(), s.size());
  return b;
}

// firstWriteCallBackConn

TEST(FirstWriteCallBackConn, FirstWriteOutcomeReachesCallbackOnce) {
  enum class Via { Write, WriteBuffer };
  struct Case {
    const char* name;
    Via first;
    bool fails;
  };
  const Case cases[] = {
      {"Write succeeds", Via::Write, false},
      {"Write fails", Via::Write, true},
      {"WriteBuffer succeeds", Via::WriteBuffer, false},
      {"WriteBuffer fails", Via::WriteBuffer, true},
  };
  // Each case needs a fresh pair, since both the first-write state and the bytes already sent
  // would otherwise carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = RunSync(testsupport::ConnectTcpPair());
    auto inner = std::make_shared<SocketConn>(p.client);
    Calls calls;
    auto conn = NewFirstWriteCallBackConn(inner, calls.Func());
    EXPECT_EQ(conn->Upstream(), inner);
    EXPECT_TRUE(conn->ReaderReplaceable());
    EXPECT_FALSE(conn->WriterReplaceable());

    // A passed write deadline makes the socket fail the write.
    if (c.fails) {
      // An Error tests true when it holds a failure, so ASSERT_FALSE demands that setting the
      // deadline worked.
      ASSERT_FALSE(p.client->SetWriteDeadline(Clock::now() - 1s));
    }
    Error first = c.first == Via::Write ? RunSync(conn->Write(Bytes("one"))).error()
                                        : RunSync(conn->WriteBuffer(BufferOf("one"))).error();
    EXPECT_EQ(static_cast<bool>(first), c.fails);
    if (c.fails) {
      EXPECT_TRUE(first.Timeout());
    }
    ASSERT_EQ(calls.seen.size(), 1u);
    EXPECT_EQ(calls.seen[0], first);  // the same error reached both
    // Until the first write the wrapper may not be bypassed on the write side, or the callback
    // would miss the outcome. After it, even when that write failed, there is nothing left to
    // report.
    EXPECT_TRUE(conn->WriterReplaceable());

    // Later writes, either way, only reach the caller.
    ASSERT_FALSE(p.client->SetWriteDeadline(TimePoint{}));
    // The zero TimePoint above removed the expired deadline, so these writes succeed in the
    // failing cases too and show that a failed first write is not retried or reported again.
    ASSERT_TRUE(RunSync(conn->Write(Bytes("two"))).ok());
    ASSERT_TRUE(RunSync(conn->WriteBuffer(BufferOf("three"))).ok());
    EXPECT_EQ(calls.seen.size(), 1u);
    // When the first write succeeds the peer gets 3 + 3 + 5 = 11 bytes. When it fails, "one" never
    // left, so 3 + 5 = 8 bytes come and the text starts at "two".
    EXPECT_EQ(ReadExactly(p.server, c.fails ? 8 : 11), c.fails ? "twothree" : "onetwothree");
  }
}

TEST(FirstWriteCallBackConn, ClosedUnwrittenNeverCallsAndPassesTheRest) {
  auto p = RunSync(testsupport::ConnectTcpPair());
  auto inner = std::make_shared<SocketConn>(p.client);
  Calls calls;
  auto conn = NewFirstWriteCallBackConn(inner, calls.Func());
  EXPECT_EQ(conn->Chains(), (Chain{"hop", "group"}));
  EXPECT_EQ(conn->ProviderChains(), (Chain{"", "sub"}));
  EXPECT_EQ(conn->RemoteDestination(), "example.com");
  EXPECT_EQ(conn->LocalAddr()->String(), p.client->LocalAddr()->String());
  EXPECT_EQ(conn->RemoteAddr()->String(), p.server->LocalAddr()->String());

  // A read must not count as the first write, so data goes through the wrapper in this direction
  // only.
  ASSERT_TRUE(RunSync(p.server->Write(Bytes("in"))).ok());
  EXPECT_EQ(ReadExactly(conn, 2), "in");
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(inner->closes.load(), 1);
  // The wrapper is destroyed before the check, so a callback made by its destructor would be
  // noticed as well.
  conn.reset();
  EXPECT_TRUE(calls.seen.empty());
}

// closeCallbackConn

TEST(CloseCallbackConn, FuncRunsOnceBeforeEveryInnerClose) {
  auto p = RunSync(testsupport::ConnectTcpPair());
  auto inner = std::make_shared<SocketConn>(p.client);
  int runs = 0;
  std::vector<int> runsAtInnerClose;
  inner->onClose = [&] { runsAtInnerClose.push_back(runs); };
  auto conn = NewCloseCallbackConn(inner, [&runs] { ++runs; });
  EXPECT_EQ(conn->Upstream(), inner);
  EXPECT_TRUE(conn->ReaderReplaceable());
  EXPECT_TRUE(conn->WriterReplaceable());
  EXPECT_EQ(conn->Chains(), (Chain{"hop", "group"}));
  EXPECT_EQ(conn->RemoteDestination(), "example.com");

  ASSERT_TRUE(RunSync(conn->Write(Bytes("hi"))).ok());
  EXPECT_EQ(ReadExactly(p.server, 2), "hi");

  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(conn->Close(), ErrClosed());  // the wrapped connection's answer
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(inner->closes.load(), 2);
  // Each entry is the value of runs when a close reached the inner connection. A function run
  // after the inner close would give {0, 1}, and one run on every close {1, 2}.
  EXPECT_EQ(runsAtInnerClose, (std::vector<int>{1, 1}));
}

TEST(CloseCallbackConn, NeverClosedNeverRuns) {
  auto p = RunSync(testsupport::ConnectTcpPair());
  int runs = 0;
  {
    // The wrapper goes away at the end of this block without a Close, so runs staying 0 shows that
    // destruction does not stand in for closing.
    auto conn = NewCloseCallbackConn(std::make_shared<SocketConn>(p.client), [&runs] { ++runs; });
    ASSERT_TRUE(RunSync(conn->Write(Bytes("x"))).ok());
  }
  EXPECT_EQ(runs, 0);
}

TEST(CloseCallbackStress, ConcurrentClosesWaitForTheFunc) {
  for (int round = 0; round < 50; ++round) {
    auto p = RunSync(testsupport::ConnectTcpPair());
    auto inner = std::make_shared<SocketConn>(p.client);
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::atomic<int> earlyInnerCloses{0};
    inner->onClose = [&] {
      // Counts a close that reached the socket while the function was still running or had not
      // started. A wrapper that only marked the function as taken, without making the other
      // closers wait, would end up here.
      if (!finished.load()) earlyInnerCloses.fetch_add(1);
    };
    auto conn = NewCloseCallbackConn(inner, [&] {
      runs.fetch_add(1);
      // Giving up the processor between the start and the end of the function widens the window in
      // which another closer could overtake it.
      std::this_thread::yield();
      finished.store(true);
    });
    std::atomic<bool> go{false};
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i)
      closers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        (void)conn->Close();
      });
    // The closers spin on this flag, so their Close calls overlap instead of following the order
    // in which the threads were created.
    go.store(true);
    for (auto& t : closers) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(earlyInnerCloses.load(), 0);
    EXPECT_EQ(inner->closes.load(), 4);
  }
}

// closeCallbackPacketConn

TEST(CloseCallbackPacketConn, PassesDatagramsAndRunsFuncOnce) {
  // Port 0 lets the system pick a free port; the tests read the real one back through LocalAddr.
  auto a = socket::UdpConn::Listen({IpAddr::V4(127, 0, 0, 1), 0});
  auto peer = socket::UdpConn::Listen({IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(a.ok() && peer.ok());
  auto inner = std::make_shared<SocketPacketConn>(*a);
  int runs = 0;
  std::vector<int> runsAtInnerClose;
  inner->onClose = [&] { runsAtInnerClose.push_back(runs); };
  auto conn = NewCloseCallbackPacketConn(inner, [&runs] { ++runs; });
  EXPECT_EQ(conn->Upstream(), inner);
  EXPECT_TRUE(conn->ReaderReplaceable());
  EXPECT_TRUE(conn->WriterReplaceable());
  EXPECT_EQ(conn->Chains(), (Chain{"udp-hop"}));
  EXPECT_EQ(conn->RemoteDestination(), "10.0.0.1");
  EXPECT_EQ(conn->LocalAddr()->String(), (*a)->LocalAddr()->String());
  Metadata m;
  ASSERT_TRUE(RunSync(conn->ResolveUDP(Context::Background(), m)).ok());
  EXPECT_EQ(m.Host, "resolved");

  ASSERT_TRUE(RunSync(conn->WriteTo(Bytes("ping"), (*peer)->LocalAddr())).ok());
  std::vector<uint8_t> room(64);
  auto got = RunSync((*peer)->ReadFrom(room));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(room.begin(), room.begin() + got->first), "ping");
  ASSERT_TRUE(RunSync((*peer)->WriteTo(Bytes("pong"), (*a)->LocalAddr())).ok());
  // The bytes are lent: they are copied into a string for the comparison before release() gives
  // the memory back, and must not be used afterwards.
  auto lent = RunSync(conn->WaitReadFrom());
  ASSERT_TRUE(lent.ok());
  EXPECT_EQ(std::string(lent->data.begin(), lent->data.end()), "pong");
  lent->release();

  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(conn->Close(), ErrClosed());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(inner->closes.load(), 2);
  EXPECT_EQ(runsAtInnerClose, (std::vector<int>{1, 1}));
}

}  // namespace
}  // namespace krav::net
