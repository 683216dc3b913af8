// The Snell server against the core's own snell adapter (version 4): curl
// through a mixed port to nginx and a DNS question to dnsmasq, against
// servers of version 4 and 5, plain and behind simple-obfs http and tls,
// with and without reuse.
#include "adapter/parser.hpp"
#include "common/structure/structure.hpp"
#include "listener/snell/snell.hpp"
#include "testing/dns_check.hpp"
#include "testing/mixed_core.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

namespace krav::listener::snell {
namespace {

using namespace testsupport;

const std::string kBody = "snell interop body\n";

ProxyPtr SnellAdapter(const std::string& json) {
  auto m = structure::ParseJSON(json);
  auto p = adapter::ParseProxy(*m->IfMap());
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : nullptr;
}

TEST(SnellListenerInterop, OwnAdapterWithCurlAndDns) {
  if (!HaveProgram(kNginxBin) || !HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "nginx or curl is missing";
  NginxPeer nginx;
  uint16_t nginxPort = FreeLoopbackPort();
  ASSERT_TRUE(nginx.Start(NginxStatic(nginxPort), nginxPort)) << nginx.Log();
  WriteFile(nginx.Www() / "f.txt", kBody);
  DnsmasqPeer dns;
  const bool haveDns = HaveProgram(kDnsmasqBin) && dns.Start();
  struct Case {
    int version;
    std::string obfs;
    bool reuse;
  };
  const Case cases[] = {{4, "", false}, {4, "", true}, {5, "", true}, {4, "http", false}, {5, "tls", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("v{} obfs={} reuse={}", c.version, c.obfs, c.reuse));
    config::SnellConfig s;
    s.Listen = "127.0.0.1:0";
    s.Psk = "interop-psk";
    s.Version = c.version;
    s.UDP = true;
    s.ObfsMode = c.obfs;
    auto l = Listener::New(tunnel::Tunnel(),
                           {adapter::inbound::WithInName("sn"), adapter::inbound::WithSpecialProxy("DIRECT")}, s,
                           {true, "sn"});
    ASSERT_TRUE(l.ok()) << l.error().Message();
    uint16_t port = (*l)->AddrList().at(0)->GetAddrPort()->port;
    std::string obfs = c.obfs.empty() ? "" : fmt::format(R"(, "obfs-opts": {{"mode": "{}", "host": "example.com"}})", c.obfs);
    auto proxy = SnellAdapter(fmt::format(
        R"({{"name": "sn", "type": "snell", "server": "127.0.0.1", "port": {}, "psk": "interop-psk", "version": 4,
            "udp": true, "reuse": {}{}}})",
        port, c.reuse ? "true" : "false", obfs));
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    std::string url = fmt::format("http://127.0.0.1:{}/f.txt", nginxPort);
    // Twice: with reuse the second request may take the first's stream.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(core.Curl(url).out, kBody);
    if (haveDns) ExpectDnsAnswer(proxy, dns);
    (void)(*l)->Close();
  }
}

}  // namespace
}  // namespace krav::listener::snell
