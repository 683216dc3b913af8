// The ssr adapter through the core's mixed port: origin with plain obfs
// against shadowsocks-libev's ss-server for every stream cipher both sides
// name (curl downloads, a DNS question to dnsmasq over UDP); no cipher and
// every obfs and protocol pair against the server half of core/testing,
// 1 MiB by curl. No Debian server speaks the other plug-ins.
#include "adapter/outbound/ssr.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/outbound_interop.hpp"
#include "testing/dns_check.hpp"
#include "testing/files.hpp"
#include "testing/mixed_core.hpp"
#include "testing/peer.hpp"
#include "testing/ss_peers.hpp"
#include "testing/ssr_server.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

// The servers and the client entries in these tests share this one password, so a failed
// decryption points at the cipher or protocol code and not at the setup.
const std::string kSsrPassword = "ssr-test-pw";

class SsrInterop : public ::testing::Test {
 protected:
  // A missing program skips the test instead of failing it, because GTEST_SKIP returns from SetUp
  // and googletest then leaves out the test body.
  void SetUp() override {
    for (const char* p : {kNginxBin, kSsServerBin, kDnsmasqBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    webPort_ = FreeLoopbackPort();
    ASSERT_TRUE(web_.Start(NginxStatic(webPort_), webPort_)) << web_.Log();
    WriteFile(web_.Www() / "file.bin", Payload());
    // EveryPairAgainstTheServerHalf builds its expected string with the same size and seed, so the
    // two must change together.
    WriteFile(web_.Www() / "mib.bin", RandomBytes(1 << 20, 5));
    ASSERT_TRUE(dns_.Start());
  }

  // Doubled braces are literal braces to fmt. The extra text is pasted straight after "udp":true,
  // so it has to begin with a comma to keep the JSON valid.
  std::string Entry(const std::string& cipher, uint16_t port, const std::string& obfs = "plain",
                    const std::string& protocol = "origin", const std::string& extra = "") const {
    return fmt::format(R"({{"name":"ssr","type":"ssr","server":"127.0.0.1","port":{},"password":"{}",)"
                       R"("cipher":"{}","obfs":"{}","protocol":"{}","udp":true{}}})",
                       port, kSsrPassword, cipher, obfs, protocol, extra);
  }
  std::string URL(const char* file) const { return fmt::format("http://127.0.0.1:{}/{}", webPort_, file); }

  NginxPeer web_;
  uint16_t webPort_ = 0;
  DnsmasqPeer dns_;
};

TEST_F(SsrInterop, OriginPlainAgainstSsServer) {
  // The list holds stream ciphers only. An ASSERT that fails inside the loop ends the whole test,
  // so the later ciphers are then not tried; SCOPED_TRACE names the one that failed.
  for (const char* cipher : {"aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
                             "rc4-md5", "chacha20", "chacha20-ietf"}) {
    SCOPED_TRACE(cipher);
    SsServer server;
    ASSERT_TRUE(server.Start(cipher, kSsrPassword)) << server.Log();
    auto proxy = Parse(Entry(cipher, server.port));
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    auto r = core.Curl(URL("file.bin"));
    ASSERT_EQ(r.exitCode, 0) << r.out << server.Log();
    EXPECT_EQ(r.out, Payload());
    // The DNS question goes through the proxy object itself and not through the mixed port, so it
    // covers the UDP path separately from curl.
    ExpectDnsAnswer(proxy, dns_);
  }
}

TEST_F(SsrInterop, NoCipherAgainstTheServerHalf) {
  // Client and server half are given the same name, so both spellings of "no encryption" are run
  // from end to end.
  for (const char* cipher : {"none", "dummy"}) {
    SCOPED_TRACE(cipher);
    ssrsrv::Settings set;
    set.cipher = cipher;
    set.password = kSsrPassword;
    SsrServer server(set);
    auto proxy = Parse(Entry(cipher, server.port));
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    auto r = core.Curl(URL("file.bin"));
    ASSERT_EQ(r.exitCode, 0) << r.out << server.LastFailure();
    EXPECT_EQ(r.out, Payload());
    ExpectDnsAnswer(proxy, dns_);
  }
}

TEST_F(SsrInterop, EveryPairAgainstTheServerHalf) {
  const std::string mib = RandomBytes(1 << 20, 5);
  for (const char* obfs : {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth"}) {
    for (const char* protocol :
         {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"}) {
      SCOPED_TRACE(fmt::format("{} {}", obfs, protocol));
      ssrsrv::Settings set;
      set.cipher = "aes-256-cfb";
      set.password = kSsrPassword;
      set.obfs = obfs;
      set.protocol = protocol;
      SsrServer server(set);
      auto proxy = Parse(Entry("aes-256-cfb", server.port, obfs, protocol));
      ASSERT_TRUE(proxy);
      MixedCore core(proxy);
      auto r = core.Curl(URL("mib.bin"));
      ASSERT_EQ(r.exitCode, 0) << r.out << server.LastFailure();
      // The comparison sits inside EXPECT_TRUE so that a mismatch prints the received size and not
      // a megabyte of random bytes.
      EXPECT_TRUE(r.out == mib) << r.out.size();
      // rfind(prefix, 0) == 0 is a starts-with test: auth_chain_b passes, while origin and
      // auth_sha1_v4 get the TCP download only.
      if (std::string(protocol).rfind("auth_aes128", 0) == 0 || std::string(protocol).rfind("auth_chain", 0) == 0)
        ExpectDnsAnswer(proxy, dns_);
    }
  }
}

}  // namespace
}  // namespace krav::adapter::outbound
