// The whole road with a Trojan proxy: the caller starts KravCore, writes a
// config.yaml whose only route is a trojan entry (the Debian trojan server
// with a certificate pinned by its fingerprint, its fallback a loopback
// nginx), applies it, and curl downloads through the mixed port.
#include "caller/caller.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <openssl/x509.h>

#include <chrono>
#include <string>

namespace krav::bridge {
namespace {

using namespace std::chrono_literals;
using namespace krav::testsupport;

TEST(TrojanEndToEnd, CurlThroughTheMixedPortOfKravCore) {
  // The trojan server is required here as well, since the only route runs through it; without any
  // one of the three programs the whole test is skipped.
  for (const char* p : {kNginxBin, kTrojanBin, "/usr/bin/curl"})
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
  TempDir dir("krav-trojan-e2e");
  TestPKI pki(dir.path());
  NginxPeer web;
  uint16_t webPort = FreeLoopbackPort();
  ASSERT_TRUE(web.Start(NginxStatic(webPort), webPort)) << web.Log();
  std::string payload = RandomBytes(200000, 9);
  WriteFile(web.Www() / "file.bin", payload);
  TrojanServer trojan;
  // The password must equal the one written in the proxy entry below, and the certificates come
  // from the same pki whose leaf is fingerprinted there.
  ASSERT_TRUE(trojan.Start(pki, "e2e-pw", webPort)) << trojan.Log();

  TempDir home("krav-trojan-e2e-home");
  caller::Options options;
  options.corePath = KRAV_CORE_PATH;
  options.outputFile = (dir / "core.log").string();
  auto core = caller::Caller::Start(options);
  ASSERT_TRUE(core.ok()) << core.error().Message();
  // A failed call is recorded and turned into an empty Reply, since an ASSERT cannot return from a
  // lambda with a result; the checks on data and code follow at the call sites.
  auto call = [&](std::string_view method, const boost::json::value& data) {
    auto r = (*core)->Call(method, data, 20s);
    EXPECT_TRUE(r.ok()) << method;
    return r.ok() ? *r : caller::Reply{};
  };
  boost::json::object init{{"home-dir", home.path().string()}, {"version", 1}, {"key", ""}};
  ASSERT_EQ(call("initVorta", boost::json::value(boost::json::serialize(init))).data, boost::json::value(true));
  uint16_t mixed = FreeLoopbackPort();
  // MATCH,tj is the sole rule, so in rule mode every flow goes to the trojan entry and a broken
  // proxy shows up as a failed download, not as a quiet direct connection.
  WriteFile(home / "config.yaml", fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\n"
                                              "proxies:\n"
                                              "  - {{name: tj, type: trojan, server: 127.0.0.1, port: {}, password: e2e-pw,\n"
                                              "     sni: localhost, fingerprint: {}, udp: true}}\n"
                                              "rules:\n  - MATCH,tj\n",
                                              mixed, trojan.port, CertSha256Hex(pki.leaf)));
  auto setup = call("setupConfig", boost::json::value(boost::json::serialize(boost::json::object{})));
  EXPECT_EQ(setup.code, 0) << boost::json::serialize(setup.data);
  // There is no wait for the port before curl runs, so a true reply is required here before going
  // on.
  ASSERT_EQ(call("startListener", nullptr).data, boost::json::value(true));

  // curl speaks SOCKS5 to the mixed port and leaves any name lookup to the proxy. Its source port
  // is held to 20000-32000, below Linux's default ephemeral range, which starts at 32768.
  auto r = RunCommand(fmt::format("/usr/bin/curl -sS --max-time 20 --local-port 20000-32000 --socks5-hostname "
                                  "127.0.0.1:{} http://127.0.0.1:{}/file.bin",
                                  mixed, webPort),
                      30);
  // The exit code is checked apart from the bytes, so a curl error is reported together with its
  // output and the core's log.
  EXPECT_EQ(r.exitCode, 0) << r.out << ReadFile(dir / "core.log");
  EXPECT_EQ(r.out, payload);
  EXPECT_EQ((*core)->Stop(10s), 0);
}

}  // namespace
}  // namespace krav::bridge
