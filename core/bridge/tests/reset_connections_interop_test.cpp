// resetConnections through the real KravCore: its DNS over TLS client
// (stunnel in front of a loopback name server) drops its pooled connection,
// and the next query opens a new one.
#include "bridge/tests/core_session.hpp"
#include "bridge/tests/peer_programs.hpp"
#include "testing/async.hpp"
#include "testing/dns_responder.hpp"
#include "testing/http_server.hpp"
#include "testing/proxy_peers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace krav::bridge {
namespace {

using testing_session::CoreSession;
using testsupport::DnsResponder;


class HostileDnsOverTls : public CoreSession {
 protected:
  void SetUp() override {
    for (const char* p : {kDig, testsupport::kStunnel, testsupport::kOpenssl})
      if (!testsupport::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    ASSERT_TRUE(tls_.RunStunnel(responder_.Port())) << tls_.Log();
    CoreSession::SetUp();
    if (HasFatalFailure()) return;
    dns_ = testsupport::FreeLoopbackPort(SOCK_DGRAM);
    ASSERT_EQ(Setup(fmt::format("mixed-port: {}\nlog-level: debug\nipv6: false\n"
                                "dns:\n  enable: true\n  listen: 127.0.0.1:{}\n  enhanced-mode: normal\n"
                                "  default-nameserver: ['{}']\n"
                                "  nameserver: ['tls://127.0.0.1:{}#skip-cert-verify=true']\n"
                                "rules:\n  - MATCH,DIRECT\n",
                                testsupport::FreeLoopbackPort(), dns_, responder_.Addr(), tls_.port)),
              "");
    ASSERT_EQ(Call("startListener").data, boost::json::value(true));
  }

  // The address the core's DNS listener gives for name.
  std::string Short(const std::string& name) {
    responder_.Set(name + ".", {.a = {"192.0.2.1"}});
    auto r = testsupport::RunCommand(
        fmt::format("{} @127.0.0.1 -p {} +short +tries=1 +time=5 {} A", kDig, dns_, name), 20);
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  DnsResponder responder_;
  testsupport::ProxyPeer tls_;
  uint16_t dns_ = 0;
};

// Failed on the core before: the action answered true and the pooled
// connection stayed.
TEST_F(HostileDnsOverTls, ResetConnectionsMakesTheNextQueryOpenANewTlsConnection) {
  ASSERT_EQ(Short("one.test"), "192.0.2.1");
  ASSERT_EQ(Short("two.test"), "192.0.2.1");
  EXPECT_EQ(responder_.Connections(), 1) << "the second query did not take the pooled connection";

  ASSERT_EQ(Call("resetConnections").data, boost::json::value(true));
  EXPECT_TRUE(testsupport::Eventually([&] { return responder_.ClosedConnections() >= 1; }))
      << "the pooled connection stayed open";
  ASSERT_EQ(Short("three.test"), "192.0.2.1");
  EXPECT_EQ(responder_.Connections(), 2);
}

}  // namespace
}  // namespace krav::bridge
