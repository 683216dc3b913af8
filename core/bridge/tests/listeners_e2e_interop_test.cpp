// The listeners list and the tunnels list through the real core: the test
// caller starts KravCore, writes config.yaml and applies it. Forwards carry
// dig (UDP and TCP) to dnsmasq, curl to nginx, and through a SOCKS5 proxy
// (dante) when the entry names it; typed listeners open their port lists,
// follow their users, rule and proxy keys, and a re-apply keeps what did not
// change.
#include "bridge/tests/core_session.hpp"
#include "bridge/tests/peer_programs.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace krav::bridge {
namespace {

using namespace krav::testsupport;
using testing_session::CoreSession;


// Client ports below 32768, so the core does not take them for its own.
std::string Dig(uint16_t port, bool tcp) {
  static int next = 0;
  int local = 21000 + (::getpid() * 7 + next++ * 13) % 9000;
  auto r = RunCommand(fmt::format("{} @127.0.0.1 -p {} -b 127.0.0.1#{} {} +short +time=3 +tries=2 example.test A",
                                  kDig, port, local, tcp ? "+tcp" : "+notcp"),
                      30);
  return r.out;
}

std::string Curl(const std::string& args) {
  return RunCommand(fmt::format("{} -sS --max-time 15 --local-port 20000-32000 {}", kCurl, args), 30).out;
}

// Two neighbouring free ports (bounded search): the test's port block hands
// its ports out in turn, so two picks in a row are neighbours unless the
// block came round (then the second port would be another test's).
uint16_t FreePair() {
  for (int i = 0; i < 50; ++i) {
    uint16_t p = FreeLoopbackPort();
    if (p != 0 && FreeLoopbackPort() == p + 1) return p;
  }
  return 0;
}

class ListenersEndToEnd : public CoreSession {
 protected:
  std::string CoreLog() { return ReadFile(out_ / "core.log"); }
  // Waits (bounded) until the core log holds text n times.
  bool WaitLog(const std::string& text, size_t n = 1) {
    for (int i = 0; i < 200; ++i) {
      std::string log = CoreLog();
      size_t count = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
      if (count >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  size_t LogCount(const std::string& text) {
    std::string log = CoreLog();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
};

TEST_F(ListenersEndToEnd, ForwardsCarryDnsHttpAndASocksProxy) {
  for (const char* p : {kDnsmasqBin, kNginxBin, kDig, kCurl})
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
  bool dante = HaveProgram(kDanted) && ::geteuid() == 0;
  DnsmasqPeer dns;
  ASSERT_TRUE(dns.Start());
  NginxPeer web;
  uint16_t webPort = FreeLoopbackPort();
  ASSERT_TRUE(web.Start(NginxStatic(webPort), webPort)) << web.Log();
  WriteFile(web.Www() / "hello.txt", "hello through the forward");
  ProxyPeer socks;
  if (dante) ASSERT_TRUE(socks.RunDante()) << socks.Log();

  uint16_t dnsFwd = FreeLoopbackPort(), webFwd = FreeLoopbackPort(), viaFwd = FreeLoopbackPort();
  std::string tunnels = fmt::format("  - tcp/udp,127.0.0.1:{},127.0.0.1:{}\n  - tcp, 127.0.0.1:{} ,127.0.0.1:{}\n",
                                    dnsFwd, dns.port, webFwd, webPort);
  if (dante) tunnels += fmt::format("  - tcp/udp,127.0.0.1:{},127.0.0.1:{},dante\n", viaFwd, dns.port);
  std::string doc = fmt::format(
      "mixed-port: 0\nallow-lan: false\nmode: rule\nlog-level: info\n"
      "proxies:\n  - {{name: dante, type: socks5, server: 127.0.0.1, port: {}, udp: true}}\n"
      "tunnels:\n{}"
      "rules:\n  - MATCH,DIRECT\n",
      dante ? socks.port : 1, tunnels);
  Setup(doc);
  ASSERT_EQ(Call("startListener").data, boost::json::value(true));
  ASSERT_TRUE(WaitLog(fmt::format("Tunnel(udp/127.0.0.1:{}) proxy  listening at: 127.0.0.1:{}", dns.port, dnsFwd)))
      << CoreLog();

  EXPECT_EQ(Dig(dnsFwd, false), "10.1.2.3\n");
  EXPECT_EQ(Dig(dnsFwd, true), "10.1.2.3\n");
  EXPECT_EQ(Curl(fmt::format("http://127.0.0.1:{}/hello.txt", webFwd)), "hello through the forward");
  if (dante) {
    EXPECT_EQ(Dig(viaFwd, false), "10.1.2.3\n");
    EXPECT_EQ(Dig(viaFwd, true), "10.1.2.3\n");
    // Both networks went through the named proxy.
    for (const char* net : {"[UDP]", "[TCP]"})
      EXPECT_TRUE(WaitLog(fmt::format("{} 127.0.0.1:", net))) << net;
    std::string log = CoreLog();
    size_t udp = 0, tcp = 0;
    for (size_t at = log.find("using dante"); at != std::string::npos; at = log.find("using dante", at + 1)) {
      std::string line = log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at));
      if (line.find("[UDP]") != std::string::npos) ++udp;
      if (line.find("[TCP]") != std::string::npos) ++tcp;
    }
    EXPECT_GE(udp, 1u) << log;
    EXPECT_GE(tcp, 1u) << log;
  }

  // Re-applying the same document keeps every forward (nothing is logged);
  // dropping "udp" from the first entry closes only that forward.
  size_t started = LogCount("Tunnel(");
  Setup(doc);
  EXPECT_EQ(LogCount("Tunnel("), started);
  EXPECT_EQ(Dig(dnsFwd, false), "10.1.2.3\n");
  std::string tcpOnly = doc;
  tcpOnly.replace(tcpOnly.find("  - tcp/udp,"), 12, "  - tcp,");
  Setup(tcpOnly);
  EXPECT_EQ(LogCount("Tunnel("), started);
  EXPECT_EQ(Dig(dnsFwd, true), "10.1.2.3\n");
  EXPECT_EQ(Dig(dnsFwd, false).find("10.1.2.3"), std::string::npos);
}

TEST_F(ListenersEndToEnd, TypedListenersFollowTheirKeysAndSurviveReapply) {
  for (const char* p : {kNginxBin, kCurl})
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
  NginxPeer web;
  uint16_t webPort = FreeLoopbackPort();
  ASSERT_TRUE(web.Start(fmt::format("  server {{ listen 127.0.0.1:{}; root {{dir}}/www;\n"
                                     "    location /slow/ {{ limit_rate 200k; }} }}\n",
                                     webPort),
                        webPort))
      << web.Log();
  WriteFile(web.Www() / "a.txt", "payload");
  std::string url = fmt::format("http://127.0.0.1:{}/a.txt", webPort);

  uint16_t single = FreeLoopbackPort(), pair = FreePair();
  ASSERT_NE(pair, 0);
  uint16_t open = FreeLoopbackPort(), own = FreeLoopbackPort(), ruled = FreeLoopbackPort(),
           pinned = FreeLoopbackPort(), fw = FreePair();
  ASSERT_NE(fw, 0);
  auto doc = [&](uint16_t ownPort) {
    return fmt::format(
        "mixed-port: 0\nallow-lan: false\nmode: rule\nlog-level: info\n"
        "authentication: ['top:secret']\n"
        "proxy-groups:\n  - {{name: pin, type: select, proxies: [DIRECT]}}\n"
        "sub-rules:\n  blocked:\n    - MATCH,REJECT\n"
        "listeners:\n"
        "  - {{name: m, type: mixed, listen: 127.0.0.1, port: '{}/{}-{}'}}\n"
        "  - {{name: open, type: socks, listen: 127.0.0.1, port: {}, users: []}}\n"
        "  - {{name: own, type: http, listen: 127.0.0.1, port: {}, users: [{{username: me, password: pw}}]}}\n"
        "  - {{name: ruled, type: socks, listen: 127.0.0.1, port: {}, users: [], rule: blocked}}\n"
        "  - {{name: pinned, type: mixed, listen: 127.0.0.1, port: {}, users: [], proxy: pin}}\n"
        "  - {{name: fw, type: tunnel, listen: 127.0.0.1, port: {}-{}, network: [tcp, udp], target: '127.0.0.1:{}'}}\n"
        "  - {{name: tp, type: tproxy, listen: 127.0.0.1, port: 0}}\n"
        "rules:\n  - MATCH,DIRECT\n",
        single, pair, pair + 1, open, ownPort, ruled, pinned, fw, fw + 1, webPort);
  };
  Setup(doc(own));
  ASSERT_EQ(Call("startListener").data, boost::json::value(true));
  ASSERT_TRUE(WaitLog(fmt::format("Mixed(http+socks)[m] proxy listening at: 127.0.0.1:{},127.0.0.1:{},127.0.0.1:{}",
                                  single, pair, pair + 1)))
      << CoreLog();
  EXPECT_TRUE(WaitLog(fmt::format("Tunnel[fw](127.0.0.1:{})proxy listening at: tcp://127.0.0.1:{},tcp://127.0.0.1:{},"
                                  "udp://127.0.0.1:{},udp://127.0.0.1:{}",
                                  webPort, fw, fw + 1, fw, fw + 1)));
  EXPECT_TRUE(WaitLog("Listener tp listen err: "));
  EXPECT_NE(CoreLog().find("not supported on current platform"), std::string::npos);

  // No users key: the top-level authentication; users: [] none; a list
  // replaces it.
  for (uint16_t port : {single, pair, static_cast<uint16_t>(pair + 1)}) {
    EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", port, url)), "") << port;
    EXPECT_EQ(Curl(fmt::format("--socks5-hostname top:secret@127.0.0.1:{} {}", port, url)), "payload") << port;
  }
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", open, url)), "payload");
  EXPECT_EQ(Curl(fmt::format("-x http://me:pw@127.0.0.1:{} {}", own, url)), "payload");
  EXPECT_NE(Curl(fmt::format("-x http://top:secret@127.0.0.1:{} {}", own, url)), "payload");
  EXPECT_NE(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", ruled, url)), "payload");
  EXPECT_EQ(Curl(fmt::format("http://127.0.0.1:{}/a.txt", fw + 1)), "payload");

  // A slow download through the pinned listener shows its proxy and name.
  // nginx paces it (curl's own --limit-rate sometimes let the whole file
  // through the loopback buffers at once, ending the connection before the
  // first look).
  WriteFileMaking(web.Www() / "slow" / "big.bin", std::string(2 << 20, 'x'));
  auto slow = std::async(std::launch::async, [&] {
    return Curl(fmt::format("-o /dev/null --socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}/slow/big.bin",
                            pinned, webPort));
  });
  bool seen = false;
  std::string lastConns;
  for (int i = 0; i < 400 && !seen; ++i) {  // up to 20 s on a loaded machine
    lastConns = Text("getConnections");
    auto conns = boost::json::parse(lastConns);
    if (auto* list = conns.as_object().if_contains("connections"); list && list->is_array())
      for (const auto& c : list->as_array()) {
        const auto& o = c.as_object();
        if (o.at("metadata").as_object().at("inboundName") != "pinned") continue;
        seen = true;
        EXPECT_EQ(o.at("metadata").as_object().at("specialProxy"), "pin");
        EXPECT_NE(boost::json::serialize(o.at("chains")).find("pin"), std::string::npos);
      }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen) << lastConns;

  // Unchanged re-apply: nothing restarts and the download goes on.
  size_t listening = LogCount("listening at:");
  Setup(doc(own));
  EXPECT_EQ(LogCount("listening at:"), listening);
  EXPECT_EQ(slow.get(), "");
  // One changed port restarts that listener alone.
  uint16_t moved = FreeLoopbackPort();
  Setup(doc(moved));
  EXPECT_TRUE(WaitLog(fmt::format("HTTP[own] proxy listening at: 127.0.0.1:{}", moved)));
  EXPECT_EQ(LogCount("listening at:"), listening + 1);
  EXPECT_EQ(Curl(fmt::format("-x http://me:pw@127.0.0.1:{} {}", moved, url)), "payload");

  // A busy port is logged; a later apply starts it.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  uint16_t taken = FreeLoopbackPort();
  a.sin_port = htons(taken);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  Setup(doc(taken));
  EXPECT_TRUE(WaitLog("Listener own listen err: "));
  ::close(busy);
  Setup(doc(taken));
  EXPECT_TRUE(WaitLog(fmt::format("HTTP[own] proxy listening at: 127.0.0.1:{}", taken)));
}

}  // namespace
}  // namespace krav::bridge
