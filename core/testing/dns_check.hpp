// Test support: one DNS question through a proxy's UDP flow, answered by
// the loopback dnsmasq of stream_peers.hpp (example.test is 10.1.2.3).
#pragma once

#include "adapter/proxy.hpp"
#include "testing/async.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace krav::testsupport {

// Sends one query through a packet connection opened by the proxy and checks the reply's id,
// address and source. A failed ASSERT returns from this function only, so the caller's test body
// goes on.
inline void ExpectDnsAnswer(const ProxyPtr& proxy, const DnsmasqPeer& dns) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = dns.port;
  auto pc = Await(proxy->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc) << pc.error().Message();
  (void)(*pc)->SetReadDeadline(Clock::now() + kWait);
  auto query = DNSQuery();
  AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), dns.port);
  ASSERT_TRUE(Await((*pc)->WriteTo(query, to)));
  std::vector<uint8_t> buf(2048);
  auto r = Await((*pc)->ReadFrom(buf));
  ASSERT_TRUE(r) << r.error().Message();
  buf.resize(r->first);
  // A DNS header takes 12 bytes; this also guards the two reads below.
  ASSERT_GE(buf.size(), 12u);
  // A DNS message starts with its id, high byte first: 0x1234 here.
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[1], 0x34);
  const std::vector<uint8_t> answer = {10, 1, 2, 3};
  // Looks for the address as four raw bytes anywhere in the reply, without parsing records.
  EXPECT_NE(std::search(buf.begin(), buf.end(), answer.begin(), answer.end()), buf.end());
  EXPECT_EQ(r->second->String(), fmt::format("127.0.0.1:{}", dns.port));
  (void)(*pc)->Close();
}

}  // namespace krav::testsupport
