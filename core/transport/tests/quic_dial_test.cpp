// DialQuic through the core's dialer: dual-stack racing keeps one socket,
// a failed dial keeps none; the dialed and the listening socket take the
// larger receive buffer.
#include "transport/quic/dial.hpp"
#include "transport/tests/quic_loopback.hpp"

#include "component/dialer/resolver.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <mutex>

namespace krav::transport::quic {
namespace {

using namespace std::chrono_literals;
using component::dialer::HostLookup;
using component::dialer::IpList;
using component::dialer::ResolverPtr;
using testing::Loopback;
using testsupport::Await;
using testsupport::Eventually;

// "both.test" is 127.0.0.1 and ::1.
class BothFamilies final : public HostLookup {
 public:
  awaitable<Result<IpList>> LookupIPv4WithResolver(ContextPtr, std::string, ResolverPtr) override {
    co_return IpList{IpAddr::V4(127, 0, 0, 1)};
  }
  awaitable<Result<IpList>> LookupIPv6WithResolver(ContextPtr, std::string, ResolverPtr) override {
    co_return IpList{*IpAddr::Parse("::1")};
  }
  awaitable<Result<IpList>> LookupIPWithResolver(ContextPtr, std::string, ResolverPtr) override {
    co_return IpList{IpAddr::V4(127, 0, 0, 1), *IpAddr::Parse("::1")};
  }
  std::pair<IpAddr, std::string> LookupIP4P(IpAddr ip, std::string port) override { return {ip, port}; }
};

// Plain sockets, each remembered to see which stay open.
class CountingPacketDialer final : public PacketDialer {
 public:
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr, std::string, std::string) override {
    co_return Error::New("not for streams");
  }
  awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                  AddrPort remote) override {
    auto pc = co_await component::dialer::ListenPacket(ctx, network, address, remote);
    if (pc.ok()) {
      std::lock_guard l(mu);
      sockets.push_back(std::dynamic_pointer_cast<net::socket::UdpConn>(*pc));
    }
    co_return pc;
  }
  int Open() {
    std::lock_guard l(mu);
    int n = 0;
    for (auto& s : sockets) n += s && s->SyscallConn().ok();
    return n;
  }
  size_t Opened() {
    std::lock_guard l(mu);
    return sockets.size();
  }
  std::mutex mu;
  std::vector<std::shared_ptr<net::socket::UdpConn>> sockets;
};

// SO_RCVBUF as the kernel reports it (twice what was set).
int quicDialTestReadBuffer(const net::socket::UdpConn& u) {
  int have = 0;
  socklen_t len = sizeof have;
  return ::getsockopt(u.NativeHandle(), SOL_SOCKET, SO_RCVBUF, &have, &len) == 0 ? have : -1;
}

// What the QUIC layer's 4 MiB comes to under this kernel's rmem_max.
int quicDialTestRaisedBuffer() {
  long rmemMax = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
  return int(2 * std::min<long>(4 << 20, rmemMax));
}

TEST(DialQuic, DualStackRacingOpensTwoSocketsAndKeepsOne) {
  Loopback v4;
  // The same server on ::1, same port.
  auto pc6 = net::socket::UdpConn::Listen(AddrPort{*IpAddr::Parse("::1"), v4.port});
  ASSERT_TRUE(pc6.ok()) << pc6.error().Message();
  Listener::Options o;
  o.CertificatePEM = v4.leaf.certPem;
  o.KeyPEM = v4.leaf.keyPem;
  o.ALPN = {"krav-test"};
  auto v6 = Listener::Listen(*pc6, o, testing::CountOrEcho);
  ASSERT_TRUE(v6.ok());
  EXPECT_GE(quicDialTestReadBuffer(**pc6), quicDialTestRaisedBuffer());

  component::dialer::SetHostLookup(std::make_shared<BothFamilies>());
  auto pd = std::make_shared<CountingPacketDialer>();
  auto d = Await(DialQuic(Context::Background(), "both.test:" + std::to_string(v4.port), {}, pd, v4.Tls(), {}, false));
  component::dialer::SetHostLookup(nullptr);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_TRUE(d->Conn->HandshakeComplete());
  EXPECT_EQ(pd->Opened(), 2u);
  EXPECT_TRUE(Eventually([&] { return pd->Open() == 1; }));
  for (auto& sock : pd->sockets)
    if (sock->SyscallConn().ok()) EXPECT_GE(quicDialTestReadBuffer(*sock), quicDialTestRaisedBuffer());
  // The one kept is the connection's; it carries a stream.
  auto up = Await(testing::Upload(d->Conn, 1000));
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(*up, "1000");
  // Closing the connection closes its socket.
  (void)d->Conn->CloseWithError(0, "");
  EXPECT_TRUE(Eventually([&] { return pd->Open() == 0; }));
  (*v6)->Close();
}

TEST(DialQuic, AFailedDialLeavesNoSocket) {
  // A port where nothing answers QUIC.
  auto silent = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(silent.ok());
  uint16_t port = (*silent)->LocalAddr()->GetAddrPort()->port;
  Loopback loop;
  Config cfg;
  cfg.HandshakeTimeout = 300ms;
  auto pd = std::make_shared<CountingPacketDialer>();
  auto d = Await(DialQuic(Context::Background(), "127.0.0.1:" + std::to_string(port), {}, pd, loop.Tls(), cfg, false));
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Timeout()) << d.error().Message();
  EXPECT_EQ(pd->Opened(), 1u);
  EXPECT_TRUE(Eventually([&] { return pd->Open() == 0; }));

  // An address that does not parse reaches the caller as it is.
  auto bad = Await(DialQuic(Context::Background(), "127.0.0.1:notaport", {}, pd, loop.Tls(), cfg, false));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(pd->Opened(), 1u);
}

}  // namespace
}  // namespace krav::transport::quic
