// Port hopping over 20000-20002 inside a network namespace of the test's
// own: the server half binds the three ports over one connection table and
// finds the client by its connection ID whichever port it hops to; a
// transfer outlives several hops made by the interval.
#include "hysteria2_fixture.hpp"

#include "testing/echo.hpp"
#include "testing/netns.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <set>

namespace krav::transport::hysteria2 {
namespace {

using testsupport::Await;

awaitable<Result<size_t>> Exchange(StreamConnPtr c, size_t n, uint8_t fill) {
  std::vector<uint8_t> data(n, fill);
  auto w = co_await c->Write(data);
  if (!w.ok()) co_return w.error();
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(buf);
    if (!r.ok()) co_return r.error();
    for (size_t i = 0; i < *r; ++i)
      if (buf[i] != fill) co_return errorf("corrupted byte");
    got += *r;
  }
  co_return got;
}

TEST(Hysteria2Netns, HoppingOver20000To20002) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::string error;
  std::set<uint16_t> used;
  int hops = 0, authed = 0;
  // The target outside; the server's dials run on the runtime's threads,
  // which stay in the first namespace.
  testsupport::TcpEcho echo;
  int root = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  std::string why = testsupport::RunInNewNetns([&] {
    if (!testsupport::Sh("ip link set lo up")) {
      error = "ip link set lo up";
      return;
    }
    // The hops open their sockets on a runtime thread: in this namespace.
    int ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    auto inside = [ns, root]() -> Result<DatagramConnPtr> {
      if (::setns(ns, CLONE_NEWNET) != 0) return errorf("setns");
      auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
      (void)::setns(root, CLONE_NEWNET);
      if (!u.ok()) return u.error();
      return DatagramConnPtr(*u);
    };
    testing::Peer peer(testing::PeerOptions(), 3, [] { return NewSalamanderObfs("hop"); }, 20000);
    auto made = std::make_shared<HopConnPtr>();
    auto opts = peer.HoppingClient("correct horse", std::chrono::milliseconds(150), std::chrono::milliseconds(300),
                                   NewSalamanderObfs("hop"), made, inside);
    auto client = *Client::New(opts);
    auto c = Await(client->DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(echo.port)));
    if (!c.ok()) {
      error = c.error().Message();
      return;
    }
    for (int round = 0; (*made)->Hops() < 4 || used.size() < 2; ++round) {
      if (round > 100000) {
        error = "no hops";
        return;
      }
      used.insert((*made)->CurrentPort());
      auto r = Await(Exchange(*c, 100000, uint8_t(round)));
      if (!r.ok()) {
        error = r.error().Message();
        return;
      }
    }
    hops = (*made)->Hops();
    authed = peer.server->Authenticated();
    (void)client->CloseWithError("done");
    ::close(ns);
  });
  ::close(root);
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_GE(hops, 4);
  for (uint16_t p : used) {
    EXPECT_GE(p, 20000);
    EXPECT_LE(p, 20002);
  }
  EXPECT_EQ(authed, 1);  // one connection throughout
}

}  // namespace
}  // namespace krav::transport::hysteria2
