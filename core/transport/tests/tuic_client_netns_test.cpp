// TUIC associations over a link of 1280 bytes (loopback of a network
// namespace of the test's own): native payloads beyond the relay size go as
// fragments, one that meets the datagram-too-large error goes again in
// fragments of what fits, and the stream relay carries 10,000 bytes whole.
#include "testing/netns.hpp"
#include "transport/tests/tuic_fixture.hpp"
#include "transport/tuic/client.hpp"

#include <gtest/gtest.h>

namespace krav::transport::tuic {
namespace {

using namespace testing;
using testsupport::Await;
using testsupport::Bytes;
using testsupport::Eventually;

struct Outcome {
  std::string error;
  std::string got;  // what the server's owner was handed
};

// In the namespace made for the whole test: sockets may be made on the
// runtime's lanes, whose threads stay in the namespace they started in.
Outcome Across1280(UdpRelayMode mode, size_t relaySize, size_t payload) {
  Outcome out;
  [&] {
    TuicServer s;
    Dials dials;
    v5::ClientOption o;
    o.Uuid = kUser;
    o.Password = kPassword;
    o.RelayMode = mode;
    o.MaxUdpRelayPacketSize = relaySize;
    auto client = v5::NewClient(o, true, dials.Func(s));
    auto pc = Await(client->ListenPacket(Context::Background(), Metadata{}));
    if (!pc.ok()) {
      out.error = pc.error().Message();
      return;
    }
    std::string data(payload, 'p');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 23);
    AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 53);
    auto w = Await((*pc)->WriteTo(Bytes(data), to));
    if (!w.ok()) {
      out.error = w.error().Message();
      return;
    }
    if (!Eventually([&] { return s.owner.Udps() == 1; })) {
      out.error = "nothing arrived";
      return;
    }
    out.got = s.owner.UdpAt(0).data;
    if (out.got != data) out.error = "other bytes arrived";
  }();
  return out;
}

TEST(TuicClientNetns, PayloadsCrossA1280Link) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  struct Case {
    const char* name;
    UdpRelayMode mode;
    size_t relay, payload;
  } cases[] = {
      {"native, fragments of the relay size", UdpRelayModeNative, 1170, 3000},
      // 1300 bytes fit no datagram of this link: the error's size, less
      // the overhead, is the fragment size.
      {"native, fragments after datagram-too-large", UdpRelayModeNative, 1400, 1300},
      {"quic, one stream", UdpRelayModeQuic, 1170, 10000},
  };
  std::vector<Outcome> outcomes;
  std::string why = testsupport::RunInNewNetns([&] {
    if (!testsupport::Sh("ip link set lo mtu 1280 up")) return;
    for (auto& k : cases) outcomes.push_back(Across1280(k.mode, k.relay, k.payload));
  });
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_EQ(outcomes.size(), std::size(cases)) << "ip link set lo mtu 1280";
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(outcomes[i].error.empty()) << outcomes[i].error;
    EXPECT_EQ(outcomes[i].got.size(), cases[i].payload);
  }
}

}  // namespace
}  // namespace krav::transport::tuic
