#include "adapter/outbound/dns.hpp"
#include "component/resolver/resolver.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace krav::adapter::outbound {
namespace {

using testsupport::Await;

// Answers every packet with its bytes reversed and counts the queries;
// streams get one byte "S" and are closed.
struct EchoRelay final : component::resolver::DnsRelay {
  std::atomic<int> packets{0};
  awaitable<Status> RelayConn(ContextPtr, StreamConnPtr conn) override {
    uint8_t s = 'S';
    (void)co_await conn->Write(std::span<const uint8_t>(&s, 1));
    (void)conn->Close();
    co_return Status();
  }
  // Reversing tells an answer from an echoed query: 1, 2, 3 comes back as 3, 2, 1.
  awaitable<Result<std::vector<uint8_t>>> RelayPacket(ContextPtr, std::span<const uint8_t> q, size_t) override {
    ++packets;
    co_return std::vector<uint8_t>(q.rbegin(), q.rend());
  }
};

struct DnsAdapterTest : ::testing::Test {
  std::shared_ptr<EchoRelay> relay = std::make_shared<EchoRelay>();
  void SetUp() override { component::resolver::SetDnsRelay(relay); }
  void TearDown() override { component::resolver::SetDnsRelay(nullptr); }
  // Built with the fixture, before SetUp has installed the relay.
  std::shared_ptr<Dns> proxy = NewDnsWithOption(DnsOption{{}, "dns-out"}, "");
};

TEST_F(DnsAdapterTest, PacketsAreAnsweredFromTheirAddressAndOversizedOnesDropped) {
  Metadata md;
  md.NetWork = NetWork::UDP;
  ASSERT_TRUE(Await(proxy->ResolveUDP(Context::Background(), md)).ok());
  EXPECT_EQ(md.DstIP, IpAddr::V4(127, 0, 0, 2));
  auto pc = Await(proxy->ListenPacketContext(Context::Background(), md));
  ASSERT_TRUE(pc.ok());
  auto to = std::make_shared<UdpAddr>(IpAddr::V4(192, 0, 2, 1), 53);
  std::vector<uint8_t> big(kDnsPacketLimit + 1, 1);
  // One byte over the limit: the write still reports its full size, and only the packet count
  // below shows the drop.
  EXPECT_EQ(*Await((*pc)->WriteTo(big, to)), big.size());
  std::vector<uint8_t> q{1, 2, 3};
  EXPECT_EQ(*Await((*pc)->WriteTo(q, to)), 3u);
  // A read buffer shorter than the answer loses the tail.
  std::vector<uint8_t> buf(2);
  // The answer 3, 2, 1 meets a two-byte buffer, so 3, 2 arrives with a length of 2.
  auto got = Await((*pc)->ReadFrom(buf));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first, 2u);
  EXPECT_EQ(buf, (std::vector<uint8_t>{3, 2}));
  EXPECT_EQ(got->second->String(), "192.0.2.1:53");
  EXPECT_EQ(relay->packets.load(), 1);
  EXPECT_EQ(proxy->Type(), AdapterType::Dns);
  (void)(*pc)->Close();
  EXPECT_FALSE(Await((*pc)->ReadFrom(buf)).ok());
  EXPECT_FALSE(Await((*pc)->WriteTo(q, to)).ok());
}

TEST_F(DnsAdapterTest, StreamsAreServedByTheRelay) {
  auto c = Await(proxy->DialContext(Context::Background(), Metadata{}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Await(testsupport::ReadAll(*c)), "S");
}

}  // namespace
}  // namespace krav::adapter::outbound
