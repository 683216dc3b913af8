/*
 * Checks three outbound helpers: the SOCKS byte form of a target, the parsing of UDP "host:port"
 * text, and the wrapper that closes an adapter once. The first two compare results with fixed
 * texts and need no server. For the wrapper, CountingAdapter stands in as the inner adapter and
 * counts its closes, and the test holds its own reference to it so that the count can be read
 * after the wrapper is gone.
 */
#include "adapter/outbound/reject.hpp"
#include "adapter/outbound/util.hpp"

#include "component/dialer/resolver.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace krav::adapter::outbound {
namespace {

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(OutboundUtil, SocksFormOfTheTarget) {
  struct Case {
    std::string host, ip;
    uint16_t port;
    std::string hex;
  };
  // Row one has both a host and an address, and the host wins: 03 for a name, 0b for its 11 bytes,
  // the name, then 01bb for port 443. An IPv4-mapped address is written as plain IPv4, type 01.
  // With neither, the record is an empty name, 03 00, and the port.
  const Case cases[] = {
      {"example.com", "1.2.3.4", 443, "030b6578616d706c652e636f6d01bb"},
      {"", "1.2.3.4", 80, "01010203040050"},
      {"", "::ffff:1.2.3.4", 80, "01010203040050"},
      {"", "2001:db8::1", 53, "0420010db80000000000000000000000010035"},
      {"", "", 7, "03000007"},
  };
  for (const Case& c : cases) {
    Metadata m;
    m.Host = c.host;
    if (!c.ip.empty()) m.DstIP = *IpAddr::Parse(c.ip);
    m.DstPort = c.port;
    EXPECT_EQ(Hex(serializesSocksAddr(m)), c.hex) << c.host << c.ip;
  }
}

TEST(OutboundUtil, ResolveUDPAddr) {
  auto ctx = Context::Background();
  auto lit = RunSync(resolveUDPAddr(ctx, "udp", "127.0.0.1:53", DNSPrefer::DualStack));
  ASSERT_TRUE(lit.ok()) << lit.error().Message();
  EXPECT_EQ((*lit)->String(), "127.0.0.1:53");
  // The IPv6 switch is shared state, so its value is saved, then restored ahead of the assertions
  // that could leave the test.
  const bool ipv6 = component::dialer::IPv6Enabled();
  component::dialer::SetIPv6(true);
  auto v6 = RunSync(resolveUDPAddr(ctx, "udp", "[::1]:5353", DNSPrefer::IPv6Only));
  component::dialer::SetIPv6(ipv6);
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  EXPECT_EQ((*v6)->String(), "[::1]:5353");
  // Refused are text without a port, a port above 65535, and an IPv4 literal when IPv6 is
  // demanded.
  EXPECT_FALSE(RunSync(resolveUDPAddr(ctx, "udp", "no-port", DNSPrefer::DualStack)).ok());
  EXPECT_FALSE(RunSync(resolveUDPAddr(ctx, "udp", "127.0.0.1:99999", DNSPrefer::DualStack)).ok());
  EXPECT_FALSE(RunSync(resolveUDPAddr(ctx, "udp", "127.0.0.1:53", DNSPrefer::IPv6Only)).ok());
}

// An adapter whose streams end at once and that counts its closes.
class CountingAdapter final : public Base {
 public:
  explicit CountingAdapter(std::string name) : Base(BaseOption{.Name = std::move(name), .Type = AdapterType::Reject}) {}
  Error Close() override {
    closes.fetch_add(1);
    // The error text lets the test see that the wrapper hands back the inner result.
    return Error::New("closed once");
  }
  awaitable<Result<ConnPtr>> DialContext(ContextPtr, const Metadata&) override {
    co_return ConnPtr(NewConn(std::make_shared<nopConn>(), *this));
  }
  std::atomic<int> closes{0};
};

TEST(OutboundAutoClose, ClosesOnceExplicitlyOrWhenTheLastReferenceGoes) {
  auto inner = std::make_shared<CountingAdapter>("x");
  {
    auto wrapper = NewAutoCloseProxyAdapter(inner);
    EXPECT_EQ(wrapper->Name(), "x");
    EXPECT_EQ(wrapper->Close().Message(), "closed once");
    // The second call repeats the first result without reaching the inner adapter again; the count
    // is still 1 after the wrapper is destroyed too.
    EXPECT_EQ(wrapper->Close().Message(), "closed once");
  }
  EXPECT_EQ(inner->closes.load(), 1);

  auto other = std::make_shared<CountingAdapter>("y");
  // Declared outside the block so that the connection outlives the wrapper it was dialed through.
  ConnPtr c;
  {
    auto wrapper = NewAutoCloseProxyAdapter(other);
    Metadata m;
    auto r = RunSync(wrapper->DialContext(Context::Background(), m));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    c = *r;
  }
  // The connection keeps the replaced adapter open.
  EXPECT_EQ(other->closes.load(), 0);
  // No one calls Close on this wrapper: dropping the connection releases the last reference, and
  // that takes the count from 0 to 1.
  c.reset();
  EXPECT_EQ(other->closes.load(), 1);
}

}  // namespace
}  // namespace krav::adapter::outbound
