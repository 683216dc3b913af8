// The TUIC adapter through our TUIC server (its handlers dialling
// directly) to Debian peers: curl through the core's mixed port to nginx
// over versions 5 and 4, and a DNS question to dnsmasq in both relay modes
// and over UDP over TCP versions 1 and 2.
#include "adapter/outbound/tuic.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/outbound_interop.hpp"
#include "component/ca/ca.hpp"
#include "testing/dns_check.hpp"
#include "testing/files.hpp"
#include "testing/mixed_core.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "testing/tuic_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

const std::string kTuicPassword = "tuic-interop-pw";
const std::string kToken = "tuic-interop-token";

// Sets the uuid and password as well as the token, so one server can answer entries of both
// protocol versions. kUUID must be a valid UUID, since the parse result is dereferenced unchecked.
DirectTuicServer::Options ServerOptions() {
  DirectTuicServer::Options o;
  o.uuid = utils::UUID::Parse(kUUID)->bytes;
  o.password = kTuicPassword;
  o.token = kToken;
  return o;
}

// Gives each test its own TUIC server and nginx, with file.bin holding the payload that curl's
// output is compared with.
class TuicInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so this check comes
    // before a server is started.
    for (const char* p : {kNginxBin, kDnsmasqBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    server_ = std::make_unique<DirectTuicServer>(ServerOptions());
    ASSERT_TRUE(server_->ok()) << server_->error;
    server_->Trust();
    webPort_ = FreeLoopbackPort();
    ASSERT_TRUE(web_.Start(NginxStatic(webPort_), webPort_)) << web_.Log();
    WriteFile(web_.Www() / "file.bin", Payload());
  }
  // Undoes server_->Trust(), so that the added trust does not carry over into later tests.
  // GoogleTest runs TearDown after a skipped SetUp too.
  void TearDown() override { component::ca::ResetCertificate(); }

  // extra lands between the password and the closing brace, so it must be empty or start with a
  // comma. Adding a token there switches the entry to version 4, even though uuid and password are
  // still present.
  std::string Entry(const std::string& extra) const {
    return fmt::format(R"({{"name":"tu","type":"tuic","server":"127.0.0.1","port":{},"sni":"localhost","uuid":"{}",)"
                       R"("password":"{}"{}}})",
                       server_->port, kUUID, kTuicPassword, extra);
  }
  std::string FileURL() const { return fmt::format("http://127.0.0.1:{}/file.bin", webPort_); }

  std::unique_ptr<DirectTuicServer> server_;
  NginxPeer web_;
  uint16_t webPort_ = 0;
};

TEST_F(TuicInterop, CurlThroughMixedPort) {
  // The std::string wrappers give the list elements one type; a mix of literals and strings would
  // not deduce an initializer_list.
  for (std::string extra : {std::string(R"(,"congestion-controller":"bbr")"),
                            std::string(R"(,"congestion-controller":"cubic","reduce-rtt":true)"),
                            R"(,"token":")" + kToken + "\"",
                            R"(,"token":")" + kToken + R"(","fast-open":true)"}) {
    SCOPED_TRACE(extra);
    auto proxy = Parse(Entry(extra));
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    // The second fetch goes through a proxy that has already carried traffic.
    for (int i = 0; i < 2; ++i) {
      auto r = core.Curl(FileURL());
      ASSERT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(r.out, Payload());
    }
  }
}

TEST_F(TuicInterop, UdpDnsQuery) {
  DnsmasqPeer dns;
  ASSERT_TRUE(dns.Start());
  // The third row leaves the version out and so uses UDP over TCP version 1, the adapter's
  // default. The last two carry a token and run over version 4.
  for (std::string extra : {std::string(""), std::string(R"(,"udp-relay-mode":"quic")"),
                            std::string(R"(,"udp-over-stream":true)"),
                            std::string(R"(,"udp-over-stream":true,"udp-over-stream-version":2)"),
                            R"(,"token":")" + kToken + "\"",
                            R"(,"token":")" + kToken + R"(","udp-relay-mode":"quic")"}) {
    SCOPED_TRACE(extra);
    auto proxy = Parse(Entry(extra));
    ASSERT_TRUE(proxy);
    ExpectDnsAnswer(proxy, dns);
  }
}

}  // namespace
}  // namespace krav::adapter::outbound
