// The Shadowsocks server against shadowsocks-libev's ss-local (every method
// both sides name, TCP and UDP, obfs-local in both modes, kcptun-client in
// front), the core's own ss adapter for what ss-local lacks (2022, CCM,
// chacha8, UDP over TCP), the legacy ss-config, the listeners entry, and
// the build-time rules.
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/parser.hpp"
#include "adapter/proxy.hpp"
#include "common/structure/structure.hpp"
#include "listener/inbound/inbound.hpp"
#include "listener/listener.hpp"
#include "listener/shadowsocks/shadowsocks.hpp"
#include "testing/async.hpp"
#include "testing/http_server.hpp"
#include "testing/kcptun_peers.hpp"
#include "testing/log.hpp"
#include "testing/mixed_core.hpp"
#include "testing/ss_peers.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krav::listener::shadowsocks {
namespace {

using namespace testsupport;

// Starts the server on loopback and passes real traffic through it, then checks parsing and build
// rules without any client. In the traffic tests a client program or the core's own adapter
// connects to the listener, which sends the flow out through the tunnel to a local nginx, and to
// dnsmasq where that is installed. Success means getting this exact body back, or a known address
// in the DNS answer. The tunnel's proxies, rules and mode are global to the process, so they must
// be set before a listener carries traffic, and the tests that set them empty the proxy table
// afterwards.
const std::string kSsBody = "shadowsocks server body\n";

void SsDirectCore() {
  tunnel::ProxyTable table;
  // The key has to match the name that the fixture's Start gives to WithSpecialProxy, or the
  // listener's flows would have no such proxy to go to.
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  // The two prefixes together cover every IPv4 and IPv6 source address.
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
}

// One DNS question through a SOCKS5 UDP relay (ss-local -u).
std::vector<uint8_t> SsSocksUdpDns(uint16_t socksPort, uint16_t dnsPort, int tries = 3) {
  // This TCP connection stays open until the exchange is over, because a SOCKS5 UDP association
  // ends with the connection that asked for it.
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackV4(socksPort);
  if (::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  // SOCKS version 5, one method offered, method 0: no authentication.
  uint8_t hello[] = {5, 1, 0};
  (void)!::write(tcp, hello, sizeof hello);
  uint8_t rep[2];
  if (::read(tcp, rep, 2) != 2) return {};
  uint8_t req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  (void)!::write(tcp, req, sizeof req);
  // Ten bytes fit a reply with an IPv4 address: 4 of header, 4 of address, 2 of port. Byte 1 is
  // the status, where 0 is success.
  uint8_t bound[10];
  if (::read(tcp, bound, 10) != 10 || bound[1] != 0) return {};
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  // Address and port arrive in network byte order, which is what sockaddr_in holds, so they are
  // copied without conversion.
  std::memcpy(&relay.sin_addr, bound + 4, 4);
  std::memcpy(&relay.sin_port, bound + 8, 2);
  // An unspecified address cannot name the relay, and the relay runs on this host, so loopback
  // stands in.
  if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The timeout makes recv return -1 when an answer is lost, which lets the loop below send again;
  // three tries wait at most about nine seconds.
  timeval tv{3, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> dgram = {0, 0, 0, 1, 127, 0, 0, 1, uint8_t(dnsPort >> 8), uint8_t(dnsPort)};
  auto q = DNSQuery();
  dgram.insert(dgram.end(), q.begin(), q.end());
  std::vector<uint8_t> out(1500);
  ssize_t n = -1;
  for (int i = 0; i < tries && n <= 0; ++i) {
    ::sendto(udp, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    n = ::recv(udp, out.data(), out.size(), 0);
  }
  ::close(udp);
  ::close(tcp);
  // A failed receive leaves n at -1, which would turn into a huge size, so failure gives an empty
  // vector. On success the relay's SOCKS header is still in front of the DNS answer.
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

bool HasExampleAnswer(const std::vector<uint8_t>& answer) {
  std::vector<uint8_t> want = {10, 1, 2, 3};
  return answer.size() > 10 && std::search(answer.begin(), answer.end(), want.begin(), want.end()) != answer.end();
}

// Gives each test a running nginx with one known file, a direct tunnel and helpers to start a
// listener and fetch through it. GoogleTest builds a new fixture per test, so the nginx port is
// picked afresh each time.
class SsServerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running. Programs that only one test needs are
    // checked in that test.
    if (!HaveProgram(kSsLocalBin) || !HaveProgram(kNginxBin) || !HaveProgram("/usr/bin/curl"))
      GTEST_SKIP() << "ss-local, nginx or curl is missing";
    SsDirectCore();
    ASSERT_TRUE(nginx.Start(NginxStatic(nginxPort), nginxPort)) << nginx.Log();
    WriteFile(nginx.Www() / "f.txt", kSsBody);
  }
  void TearDown() override { tunnel::UpdateProxies({}, {}); }

  static config::ShadowsocksServer Settings(const std::string& cipher, const std::string& password) {
    config::ShadowsocksServer s;
    s.Enable = true;
    // Port 0 lets the system choose a free port; PortOf reads the real one from the running
    // listener.
    s.Listen = "127.0.0.1:0";
    s.Cipher = cipher;
    s.Password = password;
    s.Udp = true;
    return s;
  }
  ListenerPtr Start(config::ShadowsocksServer s) {
    auto l = Listener::New(tunnel::Tunnel(),
                           {adapter::inbound::WithInName("ss-in"), adapter::inbound::WithSpecialProxy("DIRECT")},
                           std::move(s), {true, false, "ss-in"});
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // null returned; callers must assert on the pointer.
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? *l : nullptr;
  }
  // Takes the first address only. ss-local has one server port for both TCP and UDP, so the tests
  // with -u rely on both sockets sharing this number.
  static uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().at(0)->GetAddrPort()->port; }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/f.txt", nginxPort); }
  static CommandResult CurlSocks(uint16_t socks, const std::string& url) {
    // Curl's own limit of 15 seconds is below the outer 25, so curl gets to report a timeout
    // itself. Its errors are merged into the output, so an unequal body shows the reason.
    return RunCommand(fmt::format("/usr/bin/curl -sS --max-time 15 --socks5-hostname 127.0.0.1:{} {} 2>&1", socks, url),
                      25);
  }

  NginxPeer nginx;
  uint16_t nginxPort = FreeLoopbackPort();
};

// Every method that ss-local and the server both name, TCP and UDP; the
// upper-case name goes to the classic ciphers, which ignore letter case.
TEST_F(SsServerInterop, SsLocalOverEveryMethod) {
  // The two names are separate because the server's spelling may differ from the one that ss-local
  // is given, as in the upper-case row.
  struct Case {
    std::string server, client;
  };
  const Case cases[] = {
      {"aes-128-gcm", "aes-128-gcm"},
      {"aes-192-gcm", "aes-192-gcm"},
      {"aes-256-gcm", "aes-256-gcm"},
      {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
      {"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305"},
      {"AES-128-GCM", "aes-128-gcm"},
      {"rc4-md5", "rc4-md5"},
      {"aes-128-cfb", "aes-128-cfb"},
      {"aes-192-cfb", "aes-192-cfb"},
      {"aes-256-cfb", "aes-256-cfb"},
      {"aes-128-ctr", "aes-128-ctr"},
      {"aes-192-ctr", "aes-192-ctr"},
      {"aes-256-ctr", "aes-256-ctr"},
      {"chacha20", "chacha20"},
      {"chacha20-ietf", "chacha20-ietf"},
  };
  // Stays null without dnsmasq; the UDP half is then left out while TCP is still tested.
  std::unique_ptr<DnsmasqPeer> dns;
  if (HaveProgram(kDnsmasqBin)) {
    dns = std::make_unique<DnsmasqPeer>();
    ASSERT_TRUE(dns->Start());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto l = Start(Settings(c.server, "ss-pw"));
    ASSERT_TRUE(l);
    // Declared after the listener, so it is destroyed first in each round.
    SsLocal local;
    // With -u ss-local relays UDP as well as TCP, which the DNS question below needs.
    ASSERT_TRUE(local.Start(c.client, "ss-pw", PortOf(l), {"-u"})) << local.Log();
    EXPECT_EQ(CurlSocks(local.port, Url()).out, kSsBody) << local.Log();
    if (dns) EXPECT_TRUE(HasExampleAnswer(SsSocksUdpDns(local.port, dns->port))) << local.Log();
  }
}

TEST_F(SsServerInterop, WrongPasswordGetsNothing) {
  auto l = Start(Settings("aes-256-gcm", "ss-pw"));
  ASSERT_TRUE(l);
  SsLocal local;
  // ss-local starts even with the wrong password, as it does not check it with the server. Only
  // the missing body can show the mismatch.
  ASSERT_TRUE(local.Start("aes-256-gcm", "other", PortOf(l)));
  EXPECT_NE(CurlSocks(local.port, Url()).out, kSsBody);
}

TEST_F(SsServerInterop, ObfsLocalInBothModes) {
  if (!HaveProgram(kObfsLocalBin)) GTEST_SKIP() << "obfs-local is missing";
  for (std::string mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    auto s = Settings("chacha20-ietf-poly1305", "ss-pw");
    s.SimpleObfs = {true, mode};
    auto l = Start(s);
    ASSERT_TRUE(l);
    SsLocal local;
    // The obfs mode must be the same on both sides. There is no -u, as a plugin of this kind
    // carries TCP only.
    ASSERT_TRUE(local.Start("chacha20-ietf-poly1305", "ss-pw", PortOf(l),
                            {"--plugin", kObfsLocalBin, "--plugin-opts", "obfs=" + mode + ";obfs-host=example.com"}))
        << local.Log();
    EXPECT_EQ(CurlSocks(local.port, Url()).out, kSsBody) << local.Log();
  }
}

TEST_F(SsServerInterop, KcptunClientInFrontOfSsLocal) {
  if (!HaveProgram(kKcptunClientBin)) GTEST_SKIP() << "kcptun-client is missing";
  auto s = Settings("aes-128-gcm", "ss-pw");
  // Turned off to show that kcp-tun opens its UDP socket regardless.
  s.Udp = false;
  s.KcpTun.Enable = true;
  s.KcpTun.Config.Key = "kcp-key";
  // The smux version and both shard counts must equal the client's --smuxver, --ds and --ps below.
  // With 10 data and 3 parity shards, a group of 13 packets survives the loss of any 3. Crypt is
  // left unset while the client says aes, so the test also relies on aes being the default.
  s.KcpTun.Config.SmuxVer = 1;
  s.KcpTun.Config.DataShard = 10;
  s.KcpTun.Config.ParityShard = 3;
  auto l = Start(s);
  ASSERT_TRUE(l);
  // kcp-tun serves on UDP alone, whatever udp says.
  ASSERT_EQ(l->AddrList().size(), 1u);
  EXPECT_EQ(l->AddrList()[0]->Network(), "udp");
  KcptunClientPeer kcp;
  ASSERT_TRUE(kcp.Start(PortOf(l), {"--key", "kcp-key", "--crypt", "aes", "--mode", "fast", "--smuxver", "1",
                                    "--ds", "10", "--ps", "3", "--sndwnd", "128", "--rcvwnd", "512", "--quiet"}))
      << kcp.Log();
  SsLocal local;
  // ss-local is pointed at the kcptun client's port, not at the listener, which has no TCP port
  // here.
  ASSERT_TRUE(local.Start("aes-128-gcm", "ss-pw", kcp.port)) << local.Log();
  EXPECT_EQ(CurlSocks(local.port, Url()).out, kSsBody) << kcp.Log();
}

ProxyPtr SsAdapter(const std::string& json) {
  // The text must be a JSON object, as the result is used as a map without a check.
  auto m = structure::ParseJSON(json);
  auto p = adapter::ParseProxy(*m->IfMap());
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : nullptr;
}

// What ss-local does not speak, through the core's own ss adapter.
TEST_F(SsServerInterop, OwnAdapterWhereSsLocalLacks) {
  // The extra text is pasted straight after "udp": true, so it has to begin with a comma.
  struct Case {
    std::string cipher, password, extra;
  };
  // The 2022 methods take a base64 key of fixed length instead of a free password: 24 characters
  // give 16 bytes for aes-128, 44 give 32 bytes for the other two.
  const Case cases[] = {
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", ""},
      {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODwABAgMEBQYHCAkKCwwNDg8=", ""},
      {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODwABAgMEBQYHCAkKCwwNDg8=", ""},
      {"aes-128-ccm", "ss-pw", ""},
      {"aes-256-ccm", "ss-pw", ""},
      {"chacha8-ietf-poly1305", "ss-pw", ""},
      {"xchacha8-ietf-poly1305", "ss-pw", ""},
      {"aes-256-gcm", "ss-pw", R"(, "udp-over-tcp": true, "udp-over-tcp-version": 2)"},
  };
  std::unique_ptr<DnsmasqPeer> dns;
  if (HaveProgram(kDnsmasqBin)) {
    dns = std::make_unique<DnsmasqPeer>();
    ASSERT_TRUE(dns->Start());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + c.extra);
    auto l = Start(Settings(c.cipher, c.password));
    ASSERT_TRUE(l);
    // In the format string a doubled brace prints a single one, so the last three close the
    // placeholder for extra and then the object.
    auto proxy = SsAdapter(fmt::format(
        R"({{"name": "s", "type": "ss", "server": "127.0.0.1", "port": {}, "cipher": "{}", "password": "{}",
            "udp": true{}}})",
        PortOf(l), c.cipher, c.password, c.extra));
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    EXPECT_EQ(core.Curl(Url()).out, kSsBody);
    if (dns) {
      // DNS through the adapter's UDP (datagrams, or UDP over TCP).
      Metadata m;
      m.NetWork = NetWork::UDP;
      m.DstIP = IpAddr::V4(127, 0, 0, 1);
      m.DstPort = dns->port;
      auto pc = Await(proxy->ListenPacketContext(Context::Background(), m));
      ASSERT_TRUE(pc) << pc.error().Message();
      (void)(*pc)->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
      AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), dns->port);
      auto q = DNSQuery();
      ASSERT_TRUE(Await((*pc)->WriteTo(q, to)));
      std::vector<uint8_t> b(1500);
      auto r = Await((*pc)->ReadFrom(b));
      ASSERT_TRUE(r) << r.error().Message();
      // Cuts the buffer to the bytes received, so the search covers the answer alone.
      b.resize(r->first);
      EXPECT_TRUE(HasExampleAnswer(b));
      (void)(*pc)->Close();
    }
    // The next round's listener sends through DIRECT, so the direct setup is put in place again
    // before it starts.
    SsDirectCore();
  }
}

// The legacy single-line setting: served, refusing private destinations.
TEST_F(SsServerInterop, SsConfigFromURL) {
  // Created before the listener, so that its start-up lines are captured.
  LogCapture logs;
  uint16_t port = FreeLoopbackPort();
  ReCreateShadowSocks(fmt::format("ss://aes-128-gcm:ss-pw@127.0.0.1:{}", port), tunnel::Tunnel());
  // Two lines are expected for the one address. The same count further down proves that repeating
  // the setting opened nothing new.
  EXPECT_EQ(logs.Count(fmt::format("ShadowSocks proxy listening at: 127.0.0.1:{}", port), log::LogLevel::INFO), 2);
  EXPECT_NE(GetPorts().ShadowSocksConfig, "");
  SsLocal local;
  ASSERT_TRUE(local.Start("aes-128-gcm", "ss-pw", port)) << local.Log();
  EXPECT_NE(CurlSocks(local.port, Url()).out, kSsBody);
  EXPECT_TRUE(Eventually([&] {
    return logs.Has(fmt::format("DEFAULT-SHADOWSOCKS: destination 127.0.0.1:{} refused", nginxPort));
  }));
  // The same text keeps the listener; an empty one closes it.
  ReCreateShadowSocks(fmt::format("ss://aes-128-gcm:ss-pw@127.0.0.1:{}", port), tunnel::Tunnel());
  EXPECT_EQ(logs.Count("ShadowSocks proxy listening at:", log::LogLevel::INFO), 2);
  ReCreateShadowSocks("", tunnel::Tunnel());
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
}

TEST(SsServerConfig, ParseSSURL) {
  struct Case {
    std::string text, address, cipher, password;
  };
  // Percent escapes are decoded (p%40ss becomes p@ss), an empty host is kept as ":8388", the
  // scheme is not checked, and missing credentials give empty strings rather than an error.
  const Case cases[] = {
      {"ss://aes-128-gcm:pw@127.0.0.1:8388", "127.0.0.1:8388", "aes-128-gcm", "pw"},
      {"ss://aes-128-gcm:p%40ss@:8388", ":8388", "aes-128-gcm", "p@ss"},
      {"anything://127.0.0.1:8388", "127.0.0.1:8388", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseSSURL(c.text);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->Address, c.address);
    EXPECT_EQ(u->Cipher, c.cipher);
    EXPECT_EQ(u->Password, c.password);
  }
}

// The empty host of an ss-config listens as the other single ports do.
TEST(SsServerConfig, EmptyHostFollowsAllowLan) {
  SsDirectCore();
  uint16_t port = FreeLoopbackPort();
  // Set before the listener is made: with LAN access off, the empty host must turn into 127.0.0.1.
  SetAllowLan(false);
  ReCreateShadowSocks(fmt::format("ss://aes-128-gcm:pw@:{}", port), tunnel::Tunnel());
  // Searches for the address only, as the stored setting holds more than that.
  EXPECT_NE(GetPorts().ShadowSocksConfig.find(fmt::format("127.0.0.1:{}", port)), std::string::npos)
      << GetPorts().ShadowSocksConfig;
  ReCreateShadowSocks("", tunnel::Tunnel());
  tunnel::UpdateProxies({}, {});
}

TEST(SsServerConfig, BuildRules) {
  SsDirectCore();
  // Each case edits a fresh copy of the base settings. The tcp and udp counts are compared only
  // when the build succeeds, so they are plain zeros in the failing cases.
  struct Case {
    std::string name;
    std::function<void(config::ShadowsocksServer&)> edit;
    Options options;
    std::string error;  // empty: builds
    size_t tcp, udp;
  };
  auto base = [] {
    config::ShadowsocksServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.Password = "pw";
    s.Cipher = "aes-128-gcm";
    s.Udp = true;
    return s;
  };
  const Case cases[] = {
      {"aead", [](auto&) {}, {}, "", 1, 1},
      {"udp off", [](auto& s) { s.Udp = false; }, {}, "", 1, 0},
      {"classic ignores shadow-tls and kcp-tun",
       [](auto& s) {
         // Had either setting taken effect, the result would differ: shadow-tls fails the build in
         // the next case, and kcp-tun gives 0 TCP and 1 UDP address further down. The expected 1
         // and 1 show that both are ignored.
         s.Cipher = "aes-256-cfb";
         s.ShadowTLS.Enable = true;
         s.KcpTun.Enable = true;
         s.KcpTun.Config.Key = "k";
       },
       {}, "", 1, 1},
      {"aead shadow-tls", [](auto& s) { s.ShadowTLS.Enable = true; }, {},
       "shadow-tls: the ShadowTLS server is not part of this build", 0, 0},
      {"obfs TLS", [](auto& s) { s.SimpleObfs = {true, "TLS"}; }, {}, "unsupported simple obfs mode: TLS", 0, 0},
      {"kcp-tun udp off",
       [](auto& s) {
         // kcp-tun replaces the TCP socket with a UDP one even though udp is off.
         s.Udp = false;
         s.KcpTun.Enable = true;
         s.KcpTun.Config.Key = "k";
       },
       {}, "", 0, 1},
      {"unknown cipher", [](auto& s) { s.Cipher = "camellia-128-cfb"; }, {}, "cipher not supported", 0, 0},
      {"2022 short key", [](auto& s) { s.Cipher = "2022-blake3-aes-256-gcm"; s.Password = "AAECAwQFBgcICQoLDA0ODw=="; },
       {}, "*", 0, 0},
      {"none on loopback", [](auto& s) { s.Cipher = "none"; }, {}, "", 1, 1},
      {"none on every interface",
       [](auto& s) {
         // No cipher means no protection, so an address beyond loopback is refused unless the
         // second option, allow-insecure, is on, as in the last case.
         s.Cipher = "none";
         s.Listen = "0.0.0.0:0";
       },
       {}, "shadowsocks cipher none needs loopback addresses or allow-insecure", 0, 0},
      {"none with allow-insecure",
       [](auto& s) {
         s.Cipher = "none";
         s.Listen = "0.0.0.0:0";
       },
       {false, true, "x"}, "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = base();
    c.edit(s);
    auto l = Listener::New(tunnel::Tunnel(), {}, s, c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(l.ok());
      // An error of "*" asks only that the build fails and leaves the message open.
      if (c.error != "*") {
        EXPECT_EQ(l.error().Message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(l.ok()) << l.error().Message();
    size_t tcp = 0, udp = 0;
    // The conditional picks one of the two counters itself, and the increment applies to it; a
    // network other than "udp" counts as TCP.
    for (const auto& a : (*l)->AddrList()) (a->Network() == "udp" ? udp : tcp)++;
    EXPECT_EQ(tcp, c.tcp);
    EXPECT_EQ(udp, c.udp);
    // Config() gives back the settings as passed in, so Listen still says port 0 and not the port
    // in use.
    EXPECT_EQ((*l)->Config(), config::RecordJSON(s));
    EXPECT_FALSE((*l)->Close());
  }
  tunnel::UpdateProxies({}, {});
}

// The datagram address split: a short or unknown address is dropped.
TEST(SsServerConfig, DatagramAddrLen) {
  struct Case {
    std::vector<uint8_t> data;
    size_t want;
  };
  // Claims a name of 200 bytes, which needs 1 + 1 + 200 + 2 = 204 in all, but holds only 50. The
  // length byte must not be believed beyond the end of the data.
  std::vector<uint8_t> name200 = {3, 200};
  name200.resize(50, 'a');
  // The result is the length of type, address and port together: 1 + 4 + 2 = 7 for IPv4, 1 + 1 + 1
  // + 2 = 5 for a one-letter name, 1 + 16 + 2 = 19 for IPv6. Bytes after that are payload and do
  // not count. The rows filled with fours use the first one as the IPv6 type.
  const Case cases[] = {
      {{}, 0},
      {{1, 127, 0, 0, 1, 0}, 0},
      {{1, 127, 0, 0, 1, 0, 53}, 7},
      {{1, 127, 0, 0, 1, 0, 53, 9, 9}, 7},
      {{3}, 0},
      {{3, 1, 'a', 0, 53}, 5},
      {name200, 0},
      {std::vector<uint8_t>(19, 4), 19},
      {std::vector<uint8_t>(18, 4), 0},
      {{5, 1, 2, 3, 4, 5, 6, 7}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DatagramAddrLen(c.data), c.want);
}

// A listeners entry: udp on by default, kcp-tun's keys optional but its
// enable required.
TEST(SsServerConfig, ListenersEntry) {
  // Returns the map by value, since the parsed document it comes from ends with the call.
  auto entry = [](const std::string& json) {
    auto v = structure::ParseJSON(json);
    return *v->IfMap();
  };
  auto o = inbound::Parse("shadowsocks", entry(R"({"name": "s", "port": 0, "password": "p", "cipher": "aes-128-gcm"})"));
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // Leaving out cipher is an error, with no default to fall back on.
  EXPECT_FALSE(inbound::Parse("shadowsocks", entry(R"({"name": "s", "port": 0, "password": "p"})")).ok());
  EXPECT_FALSE(inbound::Parse("shadowsocks", entry(R"({"name": "s", "port": 0, "password": "p", "cipher": "none",
                                                       "kcp-tun": {"key": "k"}})"))
                   .ok());
  // Adds enable to the kcp-tun block that was just refused. The entry is only parsed, so no socket
  // is opened.
  auto k = inbound::Parse("shadowsocks", entry(R"({"name": "s", "port": 0, "password": "p", "cipher": "none",
                                                  "kcp-tun": {"enable": true, "key": "k"}, "allow-insecure": true})"));
  ASSERT_TRUE(k.ok()) << k.error().Message();
}

}  // namespace
}  // namespace krav::listener::shadowsocks
