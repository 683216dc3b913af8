// The SOCKS5 and HTTP adapters against Debian's dante server, microsocks,
// tinyproxy and squid on free loopback ports, carrying streams to a local
// echo and, through dante, datagrams to a local UDP echo.
#include "adapter/outbound/http.hpp"
#include "adapter/outbound/socks5.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

const char* kDanted = "/usr/sbin/danted";
const char* kTinyproxy = "/usr/bin/tinyproxy";
const char* kStunnel = "/usr/bin/stunnel4";
const char* kOpenssl = "/usr/bin/openssl";
const char* kMicrosocks = "/usr/bin/microsocks";
const char* kSquid = "/usr/sbin/squid";

template <class T>
T Await(awaitable<T> op) {
  auto f = Start(std::move(op));
  return Get(f);
}

awaitable<void> EchoConn(StreamConnPtr c) {
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n.ok()) break;
    if (!(co_await c->Write({b.data(), *n})).ok()) break;
  }
  (void)c->Close();
}

awaitable<void> EchoAccept(std::shared_ptr<net::socket::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    Spawn(EchoConn(*c), "echo conn");
  }
}

awaitable<void> EchoPackets(std::shared_ptr<net::socket::UdpConn> u) {
  std::vector<uint8_t> b(2048);
  for (;;) {
    auto r = co_await u->ReadFrom(b);
    if (!r.ok()) co_return;
    (void)co_await u->WriteTo({b.data(), r->first}, r->second);
  }
}

struct Echoes {
  std::shared_ptr<net::socket::TcpListener> tcp = ListenLoopback();
  std::shared_ptr<net::socket::UdpConn> udp;
  Echoes() {
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!u.ok()) throw std::runtime_error(u.error().Message());
    udp = *u;
    Spawn(EchoAccept(tcp), "tcp echo");
    Spawn(EchoPackets(udp), "udp echo");
  }
  ~Echoes() {
    (void)tcp->Close();
    (void)udp->Close();
  }
  Metadata Tcp() const {
    Metadata m;
    m.DstIP = IpAddr::V4(127, 0, 0, 1);
    m.DstPort = tcp->Addr()->GetAddrPort()->port;
    return m;
  }
  Metadata Udp() const {
    Metadata m;
    m.NetWork = NetWork::UDP;
    m.DstIP = IpAddr::V4(127, 0, 0, 1);
    m.DstPort = udp->LocalAddr()->GetAddrPort()->port;
    return m;
  }
};

awaitable<Result<std::string>> DialAndEcho(std::shared_ptr<ProxyAdapter> a, Metadata m, std::string text) {
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c.ok()) co_return c.error();
  ConnPtr conn = *c;
  (void)conn->SetReadDeadline(Clock::now() + kWait);
  auto w = co_await conn->Write(Bytes(text));
  if (!w.ok()) co_return w.error();
  std::vector<uint8_t> b(text.size());
  auto st = co_await net::ReadFull(*conn, b);
  (void)conn->Close();
  if (!st.ok()) co_return st.error();
  co_return Text(b);
}

awaitable<Result<std::string>> PacketEcho(std::shared_ptr<ProxyAdapter> a, Metadata m, std::string text) {
  auto p = co_await a->ListenPacketContext(Context::Background(), m);
  if (!p.ok()) co_return p.error();
  PacketConnPtr pc = *p;
  (void)pc->SetReadDeadline(Clock::now() + kWait);
  auto to = std::make_shared<UdpAddr>(m.DstIP, m.DstPort);
  auto w = co_await pc->WriteTo(Bytes(text), to);
  if (!w.ok()) co_return w.error();
  std::vector<uint8_t> b(2048);
  auto r = co_await pc->ReadFrom(b);
  (void)pc->Close();
  if (!r.ok()) co_return r.error();
  if (r->second->String() != to->String()) co_return errorf("reply from {}", r->second->String());
  co_return Text({b.data(), r->first});
}

class Peer {
 public:
  TempDir dir{"krav-peer"};
  PeerProcess process;
  uint16_t port = FreeLoopbackPort();

  bool Run(std::vector<std::string> argv, const std::string& conf) {
    WriteFile(dir / "peer.conf", conf);
    argv.push_back((dir / "peer.conf").string());
    if (!process.Start(argv, (dir / "peer.log").string())) return false;
    return process.WaitForPort(port);
  }
  std::string Log() const { return ReadFile(dir / "peer.log"); }
};

bool StartDanted(Peer& p) {
  std::string conf = "logoutput: stderr\n"
                     "internal: 127.0.0.1 port = " + std::to_string(p.port) + "\n"
                     "external: 127.0.0.1\n"
                     "clientmethod: none\n"
                     "socksmethod: none\n"
                     "user.privileged: root\n"
                     "user.unprivileged: nobody\n"
                     "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                     "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n";
  return p.Run({kDanted, "-N", "1", "-p", (p.dir / "danted.pid").string(), "-f"}, conf);
}

TEST(Socks5Interop, DanteCarriesStreamsAndDatagrams) {
  if (!HaveProgram(kDanted)) GTEST_SKIP() << kDanted << " missing (apt-get install dante-server)";
  if (::geteuid() != 0) GTEST_SKIP() << "dante's configuration here needs root";
  Peer peer;
  ASSERT_TRUE(StartDanted(peer)) << peer.Log();
  Echoes echo;
  Socks5Option o;
  o.Name = "dante";
  o.Server = "127.0.0.1";
  o.Port = peer.port;
  o.UDP = true;
  auto a = NewSocks5(o);
  ASSERT_TRUE(a.ok());
  std::shared_ptr<ProxyAdapter> adapter = *a;

  auto s = Await(DialAndEcho(adapter, echo.Tcp(), "through dante"));
  ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << peer.Log();
  EXPECT_EQ(*s, "through dante");

  auto u = Await(PacketEcho(adapter, echo.Udp(), "datagram through dante"));
  ASSERT_TRUE(u.ok()) << u.error().Message() << "\n" << peer.Log();
  EXPECT_EQ(*u, "datagram through dante");

  // Dante offers no method for this client that carries a password.
  o.UserName = "alice";
  o.Password = "s3cret";
  auto withUser = NewSocks5(o);
  auto refused = Await(DialAndEcho(*withUser, echo.Tcp(), "x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "SOCKS need auth");
}

// Dante's username method checks the password of a system account: the
// test makes a throwaway one and removes it again.
class SystemUser {
 public:
  static constexpr const char* kName = "kravsockstest";
  explicit SystemUser(const std::string& password) {
    std::string cmd = std::string("id -u ") + kName + " >/dev/null 2>&1 || useradd -M -N -s /usr/sbin/nologin " +
                      kName + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    made_ = true;
    cmd = std::string("echo '") + kName + ":" + password + "' | chpasswd >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~SystemUser() {
    if (made_) (void)std::system((std::string("userdel ") + kName + " >/dev/null 2>&1").c_str());
  }
  bool ok() const { return ok_; }

 private:
  bool made_ = false, ok_ = false;
};

TEST(Socks5Interop, DanteWithUserAndPasswordCarriesStreamsAndDatagrams) {
  if (!HaveProgram(kDanted)) GTEST_SKIP() << kDanted << " missing (apt-get install dante-server)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a system account for dante";
  SystemUser user("pw-4-dante");
  ASSERT_TRUE(user.ok()) << "could not make the account " << SystemUser::kName;
  Peer peer;
  std::string conf = "logoutput: stderr\n"
                     "internal: 127.0.0.1 port = " + std::to_string(peer.port) + "\n"
                     "external: 127.0.0.1\n"
                     "clientmethod: none\n"
                     "socksmethod: username\n"
                     "user.privileged: root\n"
                     "user.unprivileged: nobody\n"
                     "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                     "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n";
  ASSERT_TRUE(peer.Run({kDanted, "-N", "1", "-p", (peer.dir / "danted.pid").string(), "-f"}, conf)) << peer.Log();
  Echoes echo;
  Socks5Option o;
  o.Name = "dante-user";
  o.Server = "127.0.0.1";
  o.Port = peer.port;
  o.UDP = true;

  auto none = Await(DialAndEcho(*NewSocks5(o), echo.Tcp(), "x"));
  ASSERT_FALSE(none.ok());

  o.UserName = SystemUser::kName;
  o.Password = "wrong";
  auto wrong = Await(DialAndEcho(*NewSocks5(o), echo.Tcp(), "x"));
  ASSERT_FALSE(wrong.ok());

  o.Password = "pw-4-dante";
  std::shared_ptr<ProxyAdapter> adapter = *NewSocks5(o);
  auto s = Await(DialAndEcho(adapter, echo.Tcp(), "authorised stream"));
  ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << peer.Log();
  EXPECT_EQ(*s, "authorised stream");
  auto u = Await(PacketEcho(adapter, echo.Udp(), "authorised datagram"));
  ASSERT_TRUE(u.ok()) << u.error().Message() << "\n" << peer.Log();
  EXPECT_EQ(*u, "authorised datagram");
}

TEST(Socks5Interop, MicrosocksWithAndWithoutPassword) {
  if (!HaveProgram(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " missing (apt-get install microsocks)";
  Echoes echo;
  {
    PeerProcess process;
    uint16_t port = FreeLoopbackPort();
    ASSERT_TRUE(process.Start({kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port)}));
    ASSERT_TRUE(process.WaitForPort(port));
    Socks5Option o;
    o.Name = "micro";
    o.Server = "127.0.0.1";
    o.Port = port;
    auto s = Await(DialAndEcho(*NewSocks5(o), echo.Tcp(), "through microsocks"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(*s, "through microsocks");
  }
  {
    PeerProcess process;
    uint16_t port = FreeLoopbackPort();
    ASSERT_TRUE(process.Start({kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"}));
    ASSERT_TRUE(process.WaitForPort(port));
    Socks5Option o;
    o.Name = "micro-auth";
    o.Server = "127.0.0.1";
    o.Port = port;
    auto none = Await(DialAndEcho(*NewSocks5(o), echo.Tcp(), "x"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Message(), "SOCKS need auth");
    o.UserName = "alice";
    o.Password = "wrong";
    auto wrong = Await(DialAndEcho(*NewSocks5(o), echo.Tcp(), "x"));
    ASSERT_FALSE(wrong.ok());
    o.Password = "s3cret";
    auto s = Await(DialAndEcho(*NewSocks5(o), echo.Tcp(), "authorised"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(*s, "authorised");
  }
}

bool StartTinyproxy(Peer& p, const std::string& extra) {
  std::string conf = "User nobody\nGroup nogroup\n"
                     "Port " + std::to_string(p.port) + "\n"
                     "Listen 127.0.0.1\n"
                     "Timeout 30\n"
                     "MaxClients 20\n"
                     "Allow 127.0.0.1\n"
                     "LogLevel Info\n" + extra;
  return p.Run({kTinyproxy, "-d", "-c"}, conf);
}

TEST(HttpInterop, TinyproxyConnectWithAndWithoutBasicAuth) {
  if (!HaveProgram(kTinyproxy)) GTEST_SKIP() << kTinyproxy << " missing (apt-get install tinyproxy)";
  Echoes echo;
  {
    Peer peer;
    ASSERT_TRUE(StartTinyproxy(peer, "")) << peer.Log();
    HttpOption o;
    o.Name = "tiny";
    o.Server = "127.0.0.1";
    o.Port = peer.port;
    auto s = Await(DialAndEcho(*NewHttp(o), echo.Tcp(), "through tinyproxy"));
    ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << peer.Log();
    EXPECT_EQ(*s, "through tinyproxy");
  }
  {
    Peer peer;
    ASSERT_TRUE(StartTinyproxy(peer, "BasicAuth alice s3cret\n")) << peer.Log();
    HttpOption o;
    o.Name = "tiny";
    o.Server = "127.0.0.1";
    o.Port = peer.port;
    auto none = Await(DialAndEcho(*NewHttp(o), echo.Tcp(), "x"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Message(), "HTTP need auth");

    o.UserName = "alice";
    o.Password = "wrong";
    auto wrong = Await(DialAndEcho(*NewHttp(o), echo.Tcp(), "x"));
    ASSERT_FALSE(wrong.ok());
    // tinyproxy answers wrong credentials with 401, not 407.
    EXPECT_EQ(wrong.error().Message(), "can not connect remote err code: 401");

    o.Password = "s3cret";
    auto s = Await(DialAndEcho(*NewHttp(o), echo.Tcp(), "authorised"));
    ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << peer.Log();
    EXPECT_EQ(*s, "authorised");
  }
}

// Squid in the foreground with everything on disk under the test's folder;
// with a password file it asks for Basic credentials.
bool StartSquid(Peer& p, bool withAuth) {
  std::string dir = p.dir.path().string();
  (void)std::system(("chmod 777 " + dir).c_str());
  std::string conf = "http_port 127.0.0.1:" + std::to_string(p.port) + "\n"
                     "pid_filename " + dir + "/squid.pid\n"
                     "cache_log " + dir + "/cache.log\n"
                     "access_log none\n"
                     "cache deny all\n"
                     "shutdown_lifetime 0 seconds\n"
                     "coredump_dir " + dir + "\n";
  if (withAuth) {
    std::string cmd = std::string(kOpenssl) + " passwd -apr1 s3cret";
    FILE* f = ::popen(cmd.c_str(), "r");
    char hash[256] = {};
    if (!f || !std::fgets(hash, sizeof hash, f)) return false;
    ::pclose(f);
    std::string h(hash);
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    WriteFile(p.dir / "passwd", "alice:" + h + "\n");
    (void)std::system(("chmod 644 " + dir + "/passwd").c_str());
    conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir + "/passwd\n"
            "auth_param basic realm test\n"
            "acl authed proxy_auth REQUIRED\n"
            "http_access allow authed\n";
  } else {
    conf += "http_access allow localhost\n";
  }
  conf += "http_access deny all\n";
  return p.Run({kSquid, "-N", "-d", "1", "-f"}, conf);
}

TEST(HttpInterop, SquidConnectWithAndWithoutBasicAuth) {
  if (!HaveProgram(kSquid) || !HaveProgram(kOpenssl)) GTEST_SKIP() << kSquid << " missing (apt-get install squid)";
  Echoes echo;
  {
    Peer peer;
    ASSERT_TRUE(StartSquid(peer, false)) << peer.Log();
    HttpOption o;
    o.Name = "squid";
    o.Server = "127.0.0.1";
    o.Port = peer.port;
    auto s = Await(DialAndEcho(*NewHttp(o), echo.Tcp(), "through squid"));
    ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << peer.Log();
    EXPECT_EQ(*s, "through squid");
  }
  {
    Peer peer;
    ASSERT_TRUE(StartSquid(peer, true)) << peer.Log();
    HttpOption o;
    o.Name = "squid-auth";
    o.Server = "127.0.0.1";
    o.Port = peer.port;
    auto none = Await(DialAndEcho(*NewHttp(o), echo.Tcp(), "x"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Message(), "HTTP need auth");
    o.UserName = "alice";
    o.Password = "wrong";
    auto wrong = Await(DialAndEcho(*NewHttp(o), echo.Tcp(), "x"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().Message(), "HTTP need auth");
    o.Password = "s3cret";
    auto s = Await(DialAndEcho(*NewHttp(o), echo.Tcp(), "authorised"));
    ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << peer.Log();
    EXPECT_EQ(*s, "authorised");
  }
}

// stunnel4 in front of a plain peer: TLS with a self-signed certificate
// for 127.0.0.1.
bool StartStunnel(Peer& p, uint16_t target) {
  std::string cert = (p.dir / "cert.pem").string(), key = (p.dir / "key.pem").string();
  std::string cmd = std::string(kOpenssl) + " req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                    key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  std::string conf = "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(p.port) +
                     "\nconnect = 127.0.0.1:" + std::to_string(target) + "\ncert = " + cert + "\nkey = " + key + "\n";
  return p.Run({kStunnel}, conf);
}

TEST(TLSInterop, AdaptersSpeakInsideTLS) {
  if (!HaveProgram(kTinyproxy) || !HaveProgram(kDanted) || !HaveProgram(kStunnel) || !HaveProgram(kOpenssl))
    GTEST_SKIP() << "needs tinyproxy, dante-server, stunnel4 and openssl";
  if (::geteuid() != 0) GTEST_SKIP() << "dante's configuration here needs root";
  Echoes echo;
  Peer tiny, dante, tinyTLS, danteTLS;
  ASSERT_TRUE(StartTinyproxy(tiny, "")) << tiny.Log();
  ASSERT_TRUE(StartDanted(dante)) << dante.Log();
  ASSERT_TRUE(StartStunnel(tinyTLS, tiny.port)) << tinyTLS.Log();
  ASSERT_TRUE(StartStunnel(danteTLS, dante.port)) << danteTLS.Log();

  HttpOption h;
  h.Name = "https";
  h.Server = "127.0.0.1";
  h.Port = tinyTLS.port;
  h.TLS = true;
  auto verified = Await(DialAndEcho(*NewHttp(h), echo.Tcp(), "x"));
  ASSERT_FALSE(verified.ok());  // self-signed
  EXPECT_TRUE(verified.error().Message().starts_with("127.0.0.1:" + std::to_string(tinyTLS.port) + " connect error: "))
      << verified.error().Message();
  h.SkipCertVerify = true;
  auto hs = Await(DialAndEcho(*NewHttp(h), echo.Tcp(), "http inside tls"));
  ASSERT_TRUE(hs.ok()) << hs.error().Message();
  EXPECT_EQ(*hs, "http inside tls");

  Socks5Option o;
  o.Name = "socks-tls";
  o.Server = "127.0.0.1";
  o.Port = danteTLS.port;
  o.TLS = true;
  o.SkipCertVerify = true;
  auto ss = Await(DialAndEcho(*NewSocks5(o), echo.Tcp(), "socks inside tls"));
  ASSERT_TRUE(ss.ok()) << ss.error().Message();
  EXPECT_EQ(*ss, "socks inside tls");
}

}  // namespace
}  // namespace krav::adapter::outbound
