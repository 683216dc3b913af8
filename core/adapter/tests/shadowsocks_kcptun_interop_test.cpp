// The ss adapter with the kcptun plug-in against Debian's kcptun-server:
// curl through the core's mixed port (kcptun-server in front of
// shadowsocks-libev) and a DNS question to dnsmasq (kcptun-server in front
// of the UDP-over-TCP test server, since UDP rides inside the streams), one
// table of kcptun settings.
#include "testing/openssl_at_exit.hpp"
#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/tests/outbound_interop.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"
#include "testing/dns_check.hpp"
#include "testing/kcptun_peers.hpp"
#include "testing/mixed_core.hpp"
#include "testing/ss_peers.hpp"
#include "testing/stream_peers.hpp"
#include "testing/tcp.hpp"
#include "testing/uot_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::adapter::outbound::kcptun_interop {
namespace {

using namespace krav::testsupport;

// Checks one kcptun setting at a time, with TCP and UDP each sent through a kcptun-server of its
// own. Cases builds the table, PeerFlags and PluginOpts turn the same Case into the server's
// command line and the client's JSON, and the test runs once per row. Since both sides are made
// from one Case, a setting that both must agree on has to be added to both functions.
const std::string kSsPassword = "ss-kcp-pw";
const std::string kKey = "kcp interop key";

// The defaults form the baseline, and each row of the table overrides one of them besides the
// name, so a failing row points at one setting.
struct Case {
  std::string name;
  std::string crypt = "aes";
  std::string mode = "fast";
  bool fec = true;
  int smuxver = 1;
  bool nocomp = false;
  int conn = 1;
  int autoexpire = 0;
};

// Gives 12 crypt rows, 4 mode rows and 5 single ones, 21 in all. The mode "fast" has no row of its
// own because it is the default that the other rows run with.
std::vector<Case> Cases() {
  std::vector<Case> cs;
  // Every name of ours the peer's -h lists ("aes-128-gcm" and "null" are
  // not in the 2021 peer; those run against our own server only).
  for (std::string c : {"aes", "aes-128", "aes-192", "salsa20", "blowfish", "twofish", "cast5", "3des", "tea", "xtea", "xor", "none"})
    cs.push_back({.name = "crypt_" + c, .crypt = c});
  for (std::string m : {"normal", "fast2", "fast3", "manual"}) cs.push_back({.name = "mode_" + m, .mode = m});
  cs.push_back({.name = "fec_off", .fec = false});
  cs.push_back({.name = "smux2", .smuxver = 2});
  cs.push_back({.name = "nocomp", .nocomp = true});
  cs.push_back({.name = "conn3", .conn = 3});
  cs.push_back({.name = "autoexpire", .autoexpire = 2});
  // gtest allows only letters, digits and underscores in a parameter's name, so crypt_aes-128
  // becomes crypt_aes_128. The crypt field keeps its hyphen, since both sides read it.
  for (auto& c : cs)
    for (auto& ch : c.name)
      if (ch == '-') ch = '_';
  return cs;
}

// conn and autoexpire are not passed on, because they are settings of the client side only.
std::vector<std::string> PeerFlags(const Case& c) {
  std::vector<std::string> f = {"--key", kKey, "--crypt", c.crypt, "--mode", c.mode, "--ds", c.fec ? "10" : "0",
                                "--ps", c.fec ? "3" : "0", "--smuxver", std::to_string(c.smuxver),
                                "--sndwnd", "128", "--rcvwnd", "512", "--quiet"};
  if (c.nocomp) f.push_back("--nocomp");
  return f;
}

// Gives two members without outer braces, for Entry to place inside its object. FEC switched off
// is written as -1 here but as 0 in PeerFlags. fmt prints a bool as true or false, which is valid
// JSON as it stands.
std::string PluginOpts(const Case& c) {
  return fmt::format(R"("plugin":"kcptun","plugin-opts":{{"key":"{}","crypt":"{}","mode":"{}","datashard":{},)"
                     R"("parityshard":{},"smuxver":{},"nocomp":{},"conn":{},"autoexpire":{},"scavengettl":{}}})",
                     kKey, c.crypt, c.mode, c.fec ? 10 : -1, c.fec ? 3 : -1, c.smuxver, c.nocomp, c.conn,
                     c.autoexpire, c.autoexpire ? 1 : 0);
}

std::string Entry(uint16_t port, const Case& c) {
  return fmt::format(R"({{"name":"ss","type":"ss","server":"127.0.0.1","port":{},"password":"{}",)"
                     R"("cipher":"aes-128-gcm","udp":true,{}}})",
                     port, kSsPassword, PluginOpts(c));
}

class ShadowsocksKcptunInterop : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    for (const char* p : {kNginxBin, kSsServerBin, kDnsmasqBin, kKcptunServerBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    webPort_ = FreeLoopbackPort();
    ASSERT_TRUE(web_.Start(NginxStatic(webPort_), webPort_)) << web_.Log();
    WriteFile(web_.Www() / "file.bin", Payload());
    ASSERT_TRUE(dns_.Start());
  }
  NginxPeer web_;
  uint16_t webPort_ = 0;
  DnsmasqPeer dns_;
};

TEST_P(ShadowsocksKcptunInterop, CurlAndDnsThroughKcptunServer) {
  const Case& c = GetParam();
  SsServer ss;
  ASSERT_TRUE(ss.Start("aes-128-gcm", kSsPassword)) << ss.Log();
  KcptunServerPeer tcpKcp;
  // The way in is client, this kcptun-server, ss-server, web server; the entry therefore names
  // tcpKcp.port and never ss.port.
  ASSERT_TRUE(tcpKcp.Start(ss.port, PeerFlags(c)));

  auto uotListener = ListenLoopback();
  auto cipher = transport::shadowsocks::PickCipher("aes-128-gcm", {}, kSsPassword);
  ASSERT_TRUE(cipher.ok());
  Spawn(UotServe(uotListener, *cipher, 1, true), "uot server");
  KcptunServerPeer udpKcp;
  // The second kcptun-server leads to the in-process listener, whose port is read back because
  // ListenLoopback takes no port to use.
  ASSERT_TRUE(udpKcp.Start(uotListener->Addr()->GetAddrPort()->port, PeerFlags(c)));

  auto proxy = Parse(Entry(tcpKcp.port, c));
  ASSERT_TRUE(proxy);
  {
    // The inner block ends the core's life before the proxy it was given is closed.
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    // One download more than there are connections: conn 1 gives two and conn 3 gives four, so a
    // pool that stays at conn connections has to use at least one of them twice.
    for (int i = 0; i < std::max(c.conn, 1) + 1; i++) {
      auto r = core.Curl(fmt::format("http://127.0.0.1:{}/file.bin", webPort_));
      ASSERT_EQ(r.exitCode, 0) << r.out << tcpKcp.Log() << ss.Log();
      EXPECT_EQ(r.out, Payload());
    }
  }
  (void)proxy->Close();

  // A second proxy is needed since the two kcptun-servers listen on different ports and an entry
  // names only one.
  auto udpProxy = Parse(Entry(udpKcp.port, c));
  ASSERT_TRUE(udpProxy);
  ExpectDnsAnswer(udpProxy, dns_);
  (void)udpProxy->Close();
  uotListener->Close();
}

// The name of a row becomes the last part of the test's name, so names must be unique in the
// table; the crypt_ and mode_ prefixes help to keep them so.
INSTANTIATE_TEST_SUITE_P(Table, ShadowsocksKcptunInterop, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace krav::adapter::outbound::kcptun_interop
