// QUIC datagrams over a link of 1280 bytes (loopback of a network
// namespace of the test's own): what does not fit a packet fails with the
// size that does, which then goes through.
#include "testing/netns.hpp"
#include "transport/tests/quic_loopback.hpp"

#include <gtest/gtest.h>

namespace krav::transport::quic {
namespace {

using testing::Loopback;
using testsupport::Await;

struct Outcome {
  bool tooLarge = false;
  size_t fits = 0;
  std::vector<uint8_t> fitting, got;
  std::string error;
};

Outcome OverA1280Link(size_t initialPacket) {
  Outcome out;
  std::string why = testsupport::RunInNewNetns([&] {
    if (!testsupport::Sh("ip link set lo mtu 1280 up")) {
      out.error = "ip link set lo mtu 1280";
      return;
    }
    Config cfg;
    cfg.MaxDatagramFrameSize = 65535;
    cfg.InitialPacketSize = initialPacket;
    std::mutex mu;
    ConnPtr peer;
    Loopback loop(cfg, [&](ConnPtr c) {
      std::lock_guard l(mu);
      peer = c;
    });
    auto c = loop.Dial(cfg);
    if (!c.ok()) {
      out.error = c.error().Message();
      return;
    }
    testsupport::Eventually([&] {
      std::lock_guard l(mu);
      return peer != nullptr;
    });
    std::vector<uint8_t> big(1300, 'b');
    Error e = (*c)->SendDatagram(big, &out.fits);
    out.tooLarge = e.Is(ErrDatagramTooLarge());
    out.fitting.assign(out.fits, 'f');
    if (auto e2 = (*c)->SendDatagram(out.fitting)) {
      out.error = e2.Message();
      return;
    }
    std::lock_guard l(mu);
    auto got = Await(peer->ReceiveDatagram(Context::Background()));
    if (got.ok()) out.got = *got;
    else out.error = got.error().Message();
  });
  if (!why.empty()) out.error = why;
  return out;
}

TEST(QuicDatagramNetns, TooLargeOnA1280LinkCarriesTheSizeThatFits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // Packets of the link's whole UDP payload from the first, and ngtcp2's
  // 1200 growing by path-MTU discovery (whose larger probes the link drops).
  for (size_t packet : {size_t(1252), size_t(0)}) {
    auto o = OverA1280Link(packet);
    ASSERT_TRUE(o.error.empty()) << o.error;
    EXPECT_TRUE(o.tooLarge) << packet;
    EXPECT_LT(o.fits, 1252u - 28u) << packet;
    EXPECT_GT(o.fits, 1100u) << packet;
    EXPECT_EQ(o.got, o.fitting) << packet;
  }
}

}  // namespace
}  // namespace krav::transport::quic
