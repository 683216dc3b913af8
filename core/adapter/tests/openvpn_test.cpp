// The openvpn proxy entry: what the parser builds from it and what it
// refuses, without touching the network.
#include "adapter/outbound/openvpn.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/adapter_testing.hpp"
#include "testing/async.hpp"
#include "transport/openvpn/config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::adapter {
namespace {

// In a raw string \n stays a backslash and an n, which is what a JSON string needs: the parser
// turns it into the line breaks of the certificate.
const std::string kCA = R"(-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n)";

// The text in more is spliced in right after the username, so it must be a run of JSON members
// that starts with a comma, such as ,"port":1194.
std::string Entry(const std::string& more) {
  return R"({"name":"vpn","type":"openvpn","server":"192.0.2.1","ca":")" + kCA + R"(","username":"alice")" + more +
         "}";
}

TEST(OpenVPNEntry, BuildsOrRefuses) {
  struct Row {
    const char* name;
    std::string more;
    std::string error;
  };
  // An empty error means the entry must parse; otherwise the text must occur in the message. 65537
  // matters because cut to 16 bits it is 65537 - 65536 = 1, a valid port, so the range has to be
  // checked on the full number.
  const std::vector<Row> rows = {
      {"minimal", R"(,"port":1194)", ""},
      {"udp false still offers UDP", R"(,"port":1194,"udp":false,"mtu":0,"ping":0,"ping-restart":0)", ""},
      {"tcp", R"(,"port":443,"proto":"TCP4-CLIENT","cipher":"aes-256-gcm","auth":"sha-1")", ""},
      {"port 65537 is not port 1", R"(,"port":65537)", "openvpn port 65537 is out of range 1-65535"},
      {"port 0", R"(,"port":0)", "openvpn config requires remote host and port"},
      {"tap", R"(,"port":1194,"dev":"tap")", "unsupported openvpn dev \"tap\""},
      {"bad cipher", R"(,"port":1194,"cipher":"BF-CBC")", "unsupported openvpn cipher \"BF-CBC\""},
      {"negative ping", R"(,"port":1194,"ping":-1)", "openvpn ping interval must be positive"},
  };
  for (const auto& r : rows) {
    auto made = ParseProxy(MapOf(Entry(r.more)));
    if (!r.error.empty()) {
      ASSERT_FALSE(made.ok()) << r.name;
      EXPECT_NE(made.error().Message().find(r.error), std::string::npos) << r.name << ": " << made.error().Message();
      continue;
    }
    ASSERT_TRUE(made.ok()) << r.name << ": " << made.error().Message();
    EXPECT_EQ((*made)->Type(), AdapterType::OpenVPN) << r.name;
    EXPECT_TRUE((*made)->SupportUDP()) << r.name;
    // The ten characters are the address and its colon. The port is left out because the accepted
    // rows use both 1194 and 443.
    EXPECT_EQ((*made)->Addr().substr(0, 10), "192.0.2.1:") << r.name;
  }
}

TEST(OpenVPNEntry, ConfigAndAddressOfAnIPv6Server) {
  outbound::OpenVPNOption o;
  o.Name = "v6";
  // The spaces belong to the case: the address must come out trimmed and, being IPv6, in brackets
  // before the port.
  o.Server = " 2001:db8::1 ";
  o.Port = 1194;
  o.CA = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  o.Username = "alice";
  o.Ping = 2;
  o.PingRestart = 6;
  auto a = outbound::NewOpenVPN(o);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ((*a)->Addr(), "[2001:db8::1]:1194");
  // Proto was not set above, so this is the default.
  EXPECT_EQ((*a)->Config().Proto, "udp");
  EXPECT_EQ((*a)->Config().PingRestart, std::chrono::seconds(6));
  EXPECT_TRUE((*a)->IsL3Protocol(Metadata{}));
  EXPECT_FALSE((*a)->Running());
  // Closed before any dial: dials fail at once, nothing was dialled.
  (void)(*a)->Close();
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.DstIP = *IpAddr::Parse("10.8.0.1");
  m.DstPort = 80;
  auto c = testsupport::Await((*a)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrorKind::Canceled)) << c.error().Message();
  EXPECT_EQ((*a)->Handshakes(), 0u);
}

}  // namespace
}  // namespace krav::adapter
