// The direct adapter and the destination policy of protocol-server flows:
// a marked flow to a private address is refused before anything is dialled
// (by name too, after resolution), and every datagram of a marked UDP flow
// is checked; unmarked flows are untouched.
#include "adapter/outbound/direct.hpp"
#include "component/destpolicy/destpolicy.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"

#include <gtest/gtest.h>

namespace krav::adapter::outbound {
namespace {

using testsupport::Await;

// An empty ip leaves DstIP unset, so the flow carries only its host name; any other ip must be a
// valid literal, since the parse result is dereferenced at once.
Metadata Flow(std::string_view host, std::string_view ip, uint16_t port, NetWork net, bool off) {
  Metadata m;
  m.NetWork = net;
  m.Type = Type::TROJAN;
  m.InName = "tj";
  m.Host = std::string(host);
  if (!ip.empty()) m.DstIP = *IpAddr::Parse(ip);
  m.DstPort = port;
  m.PrivateDestinationsOff = off;
  return m;
}

TEST(DirectPolicy, StreamsToPrivateAddressesRefused) {
  testsupport::TcpEcho echo;
  auto d = NewDirect();
  struct Case {
    const char* host;
    const char* ip;
    bool off;
    bool refused;
  };
  // The first row dials the same echo unmarked and must connect, which ties the refusals below it
  // to the flag and not to an unreachable port. The last row is loopback written as an IPv4-mapped
  // IPv6 address.
  const Case cases[] = {
      {"", "127.0.0.1", false, false},
      {"", "127.0.0.1", true, true},
      {"localhost", "", true, true},
      {"", "::ffff:127.0.0.1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.ip + (c.off ? " off" : ""));
    auto r = Await(d->DialContext(Context::Background(), Flow(c.host, c.ip, echo.port, NetWork::TCP, c.off)));
    if (c.refused) {
      ASSERT_FALSE(r.ok());
      // The kind of error matters: a failed lookup or connection would also leave r without a
      // value.
      EXPECT_TRUE(r.error().Is(component::destpolicy::ErrRefused())) << r.error().Message();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      (void)(*r)->Close();
    }
  }
}

TEST(DirectPolicy, EveryDatagramOfAMarkedFlowChecked) {
  auto d = NewDirect();
  // Here the flow's own destination is loopback, so opening it already fails, before any datagram
  // is written.
  auto refused = Await(d->ListenPacketContext(Context::Background(), Flow("", "127.0.0.1", 53, NetWork::UDP, true)));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(component::destpolicy::ErrRefused()));

  auto pc = Await(d->ListenPacketContext(Context::Background(), Flow("", "192.0.2.1", 53, NetWork::UDP, true)));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  std::vector<uint8_t> b = {1, 2, 3};
  auto w = Await((*pc)->WriteTo(b, std::make_shared<UdpAddr>(*IpAddr::Parse("10.0.0.1"), 53)));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(component::destpolicy::ErrRefused()));
  (void)(*pc)->Close();

  // The counterpart without the mark: loopback both opens and takes a datagram.
  testsupport::UdpEcho echo;
  auto open = Await(d->ListenPacketContext(Context::Background(), Flow("", "127.0.0.1", echo.port, NetWork::UDP, false)));
  ASSERT_TRUE(open.ok());
  auto sent = Await((*open)->WriteTo(b, std::make_shared<UdpAddr>(*IpAddr::Parse("127.0.0.1"), echo.port)));
  EXPECT_TRUE(sent.ok());
  (void)(*open)->Close();
}

}  // namespace
}  // namespace krav::adapter::outbound
