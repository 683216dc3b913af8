// The hysteria2 adapter behind the mixed port: curl to loopback nginx and
// a DNS query to dnsmasq, through our server half (no other Hysteria2
// server runs here), plain and under both obfuscations; a wrong password
// fails the dial.
#include "adapter/outbound/hysteria2.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/outbound_interop.hpp"
#include "testing/dns_check.hpp"
#include "testing/files.hpp"
#include "testing/mixed_core.hpp"
#include "testing/peer.hpp"
#include "transport/tests/hysteria2_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;
namespace h2 = transport::hysteria2;

struct Kind {
  const char* name;
  std::string keys;
  std::function<h2::PacketObfsPtr()> make;
};

// Both sides use the password "op". The client's gecko entry names no packet sizes, so the
// server's 512 to 1200 has to match the adapter's defaults.
std::vector<Kind> Kinds() {
  return {{"plain", "", nullptr},
          {"salamander", R"(,"obfs":"salamander","obfs-password":"op")", [] { return h2::NewSalamanderObfs("op"); }},
          {"gecko", R"(,"obfs":"gecko","obfs-password":"op")", [] { return h2::NewGeckoObfs("op", {512, 1200}); }}};
}

class Hysteria2Interop : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running. The file is written once nginx is up, before any
  // test asks for it.
  void SetUp() override {
    for (const char* p : {kNginxBin, kDnsmasqBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    webPort_ = FreeLoopbackPort();
    ASSERT_TRUE(web_.Start(NginxStatic(webPort_), webPort_)) << web_.Log();
    WriteFile(web_.Www() / "file.bin", Payload());
  }
  // extra is either empty or starts with a comma, because it goes right before the closing brace.
  // Doubled braces are fmt's way to write a single one.
  static std::string Entry(uint16_t port, const std::string& password, const std::string& extra) {
    return fmt::format(R"({{"name":"hy","type":"hysteria2","server":"127.0.0.1","port":{},"password":"{}",)"
                       R"("sni":"localhost"{}}})",
                       port, password, extra);
  }
  std::string FileURL() const { return fmt::format("http://127.0.0.1:{}/file.bin", webPort_); }

  TempDir dir_{"krav-hysteria2-interop"};
  NginxPeer web_;
  uint16_t webPort_ = 0;
};

TEST_F(Hysteria2Interop, CurlThroughMixedPort) {
  for (const auto& k : Kinds()) {
    SCOPED_TRACE(k.name);
    h2::testing::Peer peer(h2::testing::PeerOptions(), 1, k.make);
    auto proxy = Parse(Entry(peer.port, "correct horse", k.keys));
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    // Two downloads but one authentication below: the second has to travel over the connection the
    // first one opened.
    for (int i = 0; i < 2; ++i) {
      auto r = core.Curl(FileURL());
      ASSERT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(r.out, Payload());
    }
    EXPECT_EQ(peer.server->Authenticated(), 1);
  }
}

TEST_F(Hysteria2Interop, UdpDnsQuery) {
  for (const auto& k : Kinds()) {
    SCOPED_TRACE(k.name);
    DnsmasqPeer dns;
    ASSERT_TRUE(dns.Start());
    h2::testing::Peer peer(h2::testing::PeerOptions(), 1, k.make);
    // Not the password of the curl test; the fixture's default options have to accept both.
    auto proxy = Parse(Entry(peer.port, "battery staple", k.keys));
    ASSERT_TRUE(proxy);
    ExpectDnsAnswer(proxy, dns);
  }
}

TEST_F(Hysteria2Interop, WrongPasswordFailsTheDial) {
  h2::testing::Peer peer;
  auto proxy = Parse(Entry(peer.port, "not the password", ""));
  ASSERT_TRUE(proxy);
  MixedCore core(proxy);
  // The core comes up even with a wrong password. The adapter is not refused until curl makes it
  // dial.
  ASSERT_TRUE(core.ok());
  auto r = core.Curl(FileURL());
  EXPECT_NE(r.exitCode, 0);
  EXPECT_GE(peer.server->Refused(), 1);  // the tunnel's dial retries come back refused too
  EXPECT_EQ(peer.server->Authenticated(), 0);
}

}  // namespace
}  // namespace krav::adapter::outbound
