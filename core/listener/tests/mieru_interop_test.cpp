// The mieru listener against the core's own mieru adapter over the TCP and
// UDP transports: curl through a mixed port to nginx and a DNS question to
// dnsmasq, as each of two users; a wrong password gets nothing.
#include "adapter/parser.hpp"
#include "common/structure/structure.hpp"
#include "listener/inbound/inbound.hpp"
#include "testing/dns_check.hpp"
#include "testing/log.hpp"
#include "testing/mixed_core.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace krav::listener::mieru {
namespace {

using namespace testsupport;

// The nginx page and the curl check share this text, so a reply counts only when it is byte for
// byte the same.
const std::string kBody = "mieru interop body\n";

ProxyPtr MieruAdapter(const std::string& json) {
  auto m = structure::ParseJSON(json);
  auto p = adapter::ParseProxy(*m->IfMap());
  // The EXPECT only records the failure, so a config the parser refuses still has to yield null,
  // which the caller stops on before building a core.
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : nullptr;
}

TEST(MieruInterop, OwnAdapterOverBothTransports) {
  if (!HaveProgram(kNginxBin) || !HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "nginx or curl is missing";
  NginxPeer nginx;
  uint16_t nginxPort = FreeLoopbackPort();
  ASSERT_TRUE(nginx.Start(NginxStatic(nginxPort), nginxPort)) << nginx.Log();
  WriteFile(nginx.Www() / "f.txt", kBody);
  DnsmasqPeer dns;
  // dnsmasq is optional, unlike nginx and curl: without it the curl part still runs and only the
  // DNS question is left out.
  const bool haveDns = HaveProgram(kDnsmasqBin) && dns.Start();
  for (std::string transport : {"TCP", "UDP"}) {
    SCOPED_TRACE(transport);
    // TCP and UDP ports are separate spaces, so a port free for streams may be taken for
    // datagrams. The probe therefore uses the socket type that the transport will bind.
    uint16_t port = FreeLoopbackPort(transport == "TCP" ? SOCK_STREAM : SOCK_DGRAM);
    auto entry = structure::ParseJSON(fmt::format(
        R"({{"name": "mi", "listen": "127.0.0.1", "port": "{}", "proxy": "DIRECT", "transport": "{}",
            "users": {{"alice": "pw-a", "bob": "pw-b"}}, "allow-private-destinations": true}})",
        port, transport));
    auto l = inbound::Parse("mieru", *entry->IfMap());
    ASSERT_TRUE(l.ok()) << l.error().Message();
    // The capture has to exist before Listen, or the line logged while listening starts would be
    // missed.
    LogCapture logs;
    // The tunnel routes by the listener's special proxy, DIRECT.
    MixedCore boot(adapter::NewProxy(adapter::outbound::NewDirect()));
    ASSERT_FALSE((*l)->Listen(tunnel::Tunnel()));
    EXPECT_TRUE(logs.Has(fmt::format("Mieru[mi] proxy listening at: 127.0.0.1:{}", port)));
    EXPECT_EQ((*l)->Address(), fmt::format("127.0.0.1:{}", port));
    struct User {
      std::string name, password;
      bool works;
    };
    // The last entry gives bob the password of alice: a server that accepted any known password,
    // whoever it belongs to, would fail here.
    for (const User& u : {User{"alice", "pw-a", true}, User{"bob", "pw-b", true}, User{"bob", "pw-a", false}}) {
      SCOPED_TRACE(u.name + " " + u.password);
      auto proxy = MieruAdapter(fmt::format(
          R"({{"name": "m", "type": "mieru", "server": "127.0.0.1", "port": {}, "transport": "{}", "udp": true,
              "username": "{}", "password": "{}"}})",
          port, transport, u.name, u.password));
      ASSERT_TRUE(proxy);
      MixedCore core(proxy);
      ASSERT_TRUE(core.ok());
      // The time limit keeps the wrong-password case short, where no answer may come at all.
      auto r = core.Curl(fmt::format("http://127.0.0.1:{}/f.txt", nginxPort), "--max-time 5");
      // One comparison serves both outcomes. For the refused user any output but the body passes,
      // an empty one included.
      EXPECT_EQ(r.out == kBody, u.works) << r.out;
      if (u.works && haveDns) ExpectDnsAnswer(proxy, dns);
    }
    EXPECT_FALSE((*l)->Close());
  }
}

}  // namespace
}  // namespace krav::listener::mieru
