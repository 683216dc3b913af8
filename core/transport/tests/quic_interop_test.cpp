// The QUIC layer against ngtcp2's example server (gtlsserver, Debian's
// ngtcp2-server): a large HTTP/3 download on our send and receive path.
#include "component/ca/ca.hpp"
#include "common/lanes.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/doh_pair.hpp"
#include "testing/files.hpp"
#include "transport/quic/h3.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace krav::transport::quic {
namespace {

using testsupport::Await;

// The server runs as a separate program, so its QUIC and HTTP/3 code is not ours and a mistake
// shared by our two ends cannot hide here. The test is skipped where that program is not
// installed.
TEST(QuicInterop, A64MiBHttp3DownloadFromGtlsserver) {
  if (!testsupport::HaveProgram(testsupport::kGtlsServer)) GTEST_SKIP() << "needs gtlsserver (ngtcp2-server)";
  testsupport::TempDir dir{"krav-quic-h3"};
  testsupport::DohPair server(dir.path(), "", "");
  constexpr size_t kSize = 64 << 20;
  std::string body(kSize, '\0');
  // Only the first byte of each 4096-byte block is marked, with the block's index cut to a char.
  // Block 255 gets 0xff and block 256 gets 0 again, so the pattern repeats every 1 MiB.
  for (size_t i = 0; i < kSize; i += 4096) body[i] = char(i / 4096);
  server.ServeOverQuic("big", body);
  ASSERT_TRUE(server.StartQuic()) << server.QuicLog();
  component::ca::ResetCertificate();
  // The CA has to be in place before GetTLSConfig below builds the config the dial uses.
  ASSERT_TRUE(component::ca::AddCertificate(server.ca.certPem));

  auto tls = std::make_shared<component::tls::Config>();
  tls->ServerName = "localhost";
  tls->NextProtos = {"h3"};
  auto cfg = component::ca::GetTLSConfig(component::ca::Option{.TLSConfig = tls});
  ASSERT_TRUE(cfg.ok());
  Config qc;
  // An HTTP/3 server opens unidirectional streams of its own, one for control and up to two for
  // QPACK, so the client must allow some.
  qc.PeerUniStreams = 10;
  // Both windows are well below the 64 MiB body, so the download only finishes if credit is handed
  // back as data is read.
  qc.InitialStreamWindow = 6 << 20;
  qc.InitialConnWindow = 15 << 20;
  auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
  ASSERT_TRUE(pc.ok());
  AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), server.Port());
  auto c = Await(Conn::Dial(Context::Background(), *pc, remote, *cfg, qc));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto h3 = H3Conn::Client(*c);
  ASSERT_TRUE(h3.ok()) << h3.error().Message();
  H3Headers req = {{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/big"}};
  auto out = Await((*h3)->Request(Context::Background(), req, kSize));
  ASSERT_FALSE(out.requestErr) << out.requestErr.Message();
  ASSERT_FALSE(out.readErr) << out.readErr.Message();
  EXPECT_EQ(out.response.Status, 200);
  // The size is asserted first because memcmp below reads kSize bytes from both buffers.
  ASSERT_EQ(out.response.Body.size(), kSize);
  EXPECT_EQ(std::memcmp(body.data(), out.response.Body.data(), kSize), 0);
  (void)(*h3)->Close();
  component::ca::ResetCertificate();
}

}  // namespace
}  // namespace krav::transport::quic
