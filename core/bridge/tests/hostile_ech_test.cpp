// Encrypted Client Hello without a fixed configuration, through the real
// core: a trojan entry with `ech-opts: {enable: true}` gets the list from
// the HTTPS record of its server name, which unbound serves on loopback,
// and the ECH test server accepts the inner hello. The list is asked of
// the resolver the DNS section makes for proxy servers. (Without DNS the
// system resolver answers: hostile_ech_netns_test.cpp.)
#include "bridge/tests/core_session.hpp"
#include "bridge/tests/ech_peers.hpp"
#include "testing/async.hpp"
#include "testing/peer.hpp"
#include "testing/unbound.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::bridge {
namespace {

using testing_session::CoreSession;
using namespace krav::testsupport;

class EchLookup : public CoreSession {
 protected:
  void SetUp() override {
    if (!HaveProgram(kUnbound)) GTEST_SKIP() << "needs unbound";
    CoreSession::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(dns_.Run(ech_peers::HttpsRecords(server_))) << dns_.Output();
  }

  // Applies the trojan entry (see ech_peers::TrojanConfig) and starts the
  // listeners.
  void Apply(const std::string& sni, const std::string& echOpts, const std::string& dns) {
    mixed_ = FreeLoopbackPort();
    ASSERT_EQ(Setup(ech_peers::TrojanConfig(mixed_, server_.Port(), sni, echOpts, dns)), "");
    ASSERT_EQ(Call("startListener").data, boost::json::value(true));
  }

  TestTLS13Server server_{ech_peers::ServerOptions()};
  Unbound dns_;
  uint16_t mixed_ = 0;
};

// Every resolver the DNS section gives proxy servers: the main name
// servers, or proxy-server-nameserver beside a main server that never
// answers; and the record of query-server-name instead of the server
// name's.
TEST_F(EchLookup, ListFromTheHttpsRecordOfTheServerName) {
  const std::string unbound = "['" + dns_.Addr() + "']";
  const std::string main = "dns:\n  enable: true\n  ipv6: false\n  nameserver: " + unbound + "\n";
  struct Row {
    std::string name, sni, echOpts, dns;
  };
  const Row rows[] = {
      {"main name servers", "ech.example", "", main},
      {"proxy-server-nameserver", "ech.example", "",
       "dns:\n  enable: true\n  ipv6: false\n  nameserver: ['127.0.0.1:9']\n  proxy-server-nameserver: " + unbound +
           "\n"},
      {"query-server-name", "plain.example", "query-server-name: ech.example", main},
  };
  size_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Apply(row.sni, row.echOpts, row.dns);
    if (HasFatalFailure()) return;
    ech_peers::ExpectEchRoundTrip(mixed_, server_, ++n, "ping " + row.name, row.sni);
    ASSERT_EQ(Call("stopListener").data, boost::json::value(true));
  }
}

// An HTTPS record without an ECH parameter: the handshake never starts and
// the log says why.
TEST_F(EchLookup, RecordWithoutEchParameter) {
  Apply("plain.example", "", "dns:\n  enable: true\n  nameserver: ['" + dns_.Addr() + "']\n");
  if (HasFatalFailure()) return;
  std::string got = ech_peers::Through(mixed_, "ping");
  EXPECT_EQ(got.find("ping"), std::string::npos) << got.substr(0, 200);
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(out_ / "core.log").find("resolve ECH config error: no ECH config found in DNS records") !=
           std::string::npos;
  }));
  for (const auto& s : server_.WaitSeen(0)) EXPECT_TRUE(s.OuterServerName.empty() && !s.Completed);
}

}  // namespace
}  // namespace krav::bridge
