// The hysteria adapter hopping over ports 1000-1002 in a network namespace
// of the test's own (where those ports are free to bind): curl to nginx
// through the mixed port and a DNS query to dnsmasq, while the client hops
// every second, all over one connection to our test server.
#include "adapter/outbound/hysteria.hpp"
#include "adapter/tests/outbound_interop.hpp"
#include "testing/dns_check.hpp"
#include "testing/files.hpp"
#include "testing/hysteria_server.hpp"
#include "testing/mixed_core.hpp"
#include "testing/server_netns.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

const bool kHyOwnNetns = testsupport::EnterOwnNetns();

TEST(HysteriaNetns, CurlAndDnsWhileHoppingOver1000To1002) {
  if (!kHyOwnNetns) GTEST_SKIP() << "needs root for a network namespace";
  for (const char* p : {kNginxBin, kDnsmasqBin, "/usr/bin/curl"})
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
  const uint16_t webPort = FreeLoopbackPort();
  NginxPeer web;
  ASSERT_TRUE(web.Start(NginxStatic(webPort), webPort)) << web.Log();
  WriteFile(web.Www() / "file.bin", Payload());
  DnsmasqPeer dns;
  ASSERT_TRUE(dns.Start());

  HysteriaServer::Options so;
  so.Sockets = 3;
  so.FirstPort = 1000;
  HysteriaServer srv(so);
  ASSERT_EQ(srv.ports, (std::vector<uint16_t>{1000, 1001, 1002}));
  auto proxy = Parse(
      R"({"name":"hy","type":"hysteria","server":"127.0.0.1","port":1000,"ports":"1000-1002","hop-interval":1,)"
      R"("sni":"localhost","auth-str":"secret","up":"100","down":"100"})");
  ASSERT_TRUE(proxy);
  MixedCore core(proxy);
  ASSERT_TRUE(core.ok());
  // Long enough for two hops at least (one a second).
  const std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/file.bin";
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  int rounds = 0;
  do {
    auto r = core.Curl(url);
    ASSERT_EQ(r.exitCode, 0) << "round " << rounds << ": " << r.out;
    EXPECT_EQ(r.out, Payload());
    ExpectDnsAnswer(proxy, dns);
    ++rounds;
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(srv.Hellos(), 1);  // one connection throughout the hops
}

}  // namespace
}  // namespace krav::adapter::outbound
