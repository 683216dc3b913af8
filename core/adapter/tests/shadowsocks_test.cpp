// The ss adapter on its own: creation errors, and UDP over TCP (both
// versions) against a loopback server made of our own Shadowsocks stream
// and UDP-over-TCP server side.
#include "adapter/outbound/shadowsocks.hpp"

#include "adapter/parser.hpp"
#include "common/structure/value.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"
#include "testing/log.hpp"
#include "testing/tcp.hpp"
#include "transport/uot/uot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;
namespace ss = transport::shadowsocks;
namespace uot = transport::uot;

Result<std::shared_ptr<ShadowSocks>> Make(const std::string& json) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return v.error();
  ShadowSocksOption o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  return NewShadowSocks(o);
}

TEST(ShadowSocksAdapterTest, CreationErrors) {
  const std::string base = R"("name":"s","server":"127.0.0.1","port":8388,"password":"pw")";
  struct Case {
    std::string extra;
    const char* error;  // nullptr: built
  } cases[] = {
      {R"(,"cipher":"AES-128-GCM")", "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {R"(,"cipher":"aes-128-gcm-siv")",
       "ss 127.0.0.1:8388 cipher: aes-128-gcm-siv initialize error: aes-128-gcm-siv: not part of this build"},
      {R"(,"cipher":"aes-128-gcm","plugin":"obfs")", "ss 127.0.0.1:8388 obfs mode error: "},
      {R"(,"cipher":"aes-128-gcm","plugin":"v2ray-plugin","plugin-opts":{"mode":"quic"})",
       "ss 127.0.0.1:8388 obfs mode error: quic"},
      {R"(,"cipher":"aes-128-gcm","plugin":"shadow-tls")",
       "ss 127.0.0.1:8388 initialize shadow-tls-plugin error: shadow-tls: not part of this build"},
      {R"(,"cipher":"aes-128-gcm","plugin":"kcptun")",
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: kcptun: not part of this build"},
      {R"(,"cipher":"aes-128-gcm","udp-over-tcp-version":3)",
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {R"(,"cipher":"none","plugin":"obfs","plugin-opts":{"mode":"tls"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto s = Make("{" + base + c.extra + "}");
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    } else {
      EXPECT_TRUE(s) << s.error().Message();
    }
  }
  LogCapture logs;
  auto unknown = Make("{" + base + R"(,"cipher":"aes-128-gcm","plugin":"simple-obfs"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(logs.Count("unknown plugin simple-obfs", log::LogLevel::WARNING), 1);
  EXPECT_TRUE((*unknown)->ObfsMode().empty());
}

// One stream: the request must name the version's marker; every datagram
// comes back to its sender with the payload reversed.
awaitable<void> UotServer(std::shared_ptr<net::socket::TcpListener> l, ss::CipherPtr cipher, int version,
                          std::vector<uint8_t>* header) {
  auto raw = co_await l->Accept();
  if (!raw.ok()) co_return;
  (void)(*raw)->SetReadDeadline(Clock::now() + kWait);
  auto c = cipher->StreamConn(*raw);
  auto marker = uot::MarkerSocksAddr(version);
  std::vector<uint8_t> got(marker.size());
  if (!(co_await net::ReadFull(*c, got)).ok() || got != marker) co_return;
  if (version == 2) {
    auto req = co_await uot::ReadRequest(*c);
    if (!req.ok()) co_return;
    *header = req->Destination;
  }
  uot::PacketConn pc(c);
  std::vector<uint8_t> b(2048);
  for (;;) {
    auto r = co_await pc.ReadFrom(b);
    if (!r.ok()) co_return;
    std::reverse(b.begin(), b.begin() + long(r->first));
    if (!(co_await pc.WriteTo(std::span<const uint8_t>(b.data(), r->first), r->second)).ok()) co_return;
  }
}

TEST(ShadowSocksAdapterTest, UdpOverTcpBothVersions) {
  for (int version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    auto l = ListenLoopback();
    uint16_t port = l->Addr()->GetAddrPort()->port;
    auto cipher = ss::PickCipher("chacha20-ietf-poly1305", {}, "uot-pw");
    ASSERT_TRUE(cipher.ok());
    std::vector<uint8_t> header;
    Spawn(UotServer(l, *cipher, version == 2 ? 2 : 1, &header), "uot server");
    auto s = Make(fmt::format(R"({{"name":"s","server":"127.0.0.1","port":{},"password":"uot-pw",)"
                              R"("cipher":"chacha20-ietf-poly1305","udp":true,"udp-over-tcp":true,)"
                              R"("udp-over-tcp-version":{}}})",
                              port, version));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE((*s)->SupportUOT());
    Metadata m;
    m.NetWork = NetWork::UDP;
    m.DstIP = IpAddr::V4(10, 9, 8, 7);
    m.DstPort = 53;
    auto pc = Await((*s)->ListenPacketContext(Context::Background(), m));
    ASSERT_TRUE(pc) << pc.error().Message();
    (void)(*pc)->SetReadDeadline(Clock::now() + kWait);
    AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(10, 9, 8, 7), 53);
    for (std::string text : {"abc", "hello"}) {
      ASSERT_TRUE(Await((*pc)->WriteTo(Bytes(text), to)));
      std::vector<uint8_t> b(100);
      auto r = Await((*pc)->ReadFrom(b));
      ASSERT_TRUE(r) << r.error().Message();
      std::reverse(text.begin(), text.end());
      EXPECT_EQ(Text(std::span<const uint8_t>(b.data(), r->first)), text);
      EXPECT_EQ(r->second->String(), "10.9.8.7:53");
    }
    if (version == 2) EXPECT_EQ(header, (std::vector<uint8_t>{1, 10, 9, 8, 7, 0, 53}));
    (void)(*pc)->Close();
    (void)l->Close();
  }
}

}  // namespace
}  // namespace krav::adapter::outbound
