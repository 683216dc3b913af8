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
#include "testing/proxy_peers.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <pwd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;


// Sends back just the bytes each read returned, until a read or write fails; the peer's end of
// stream also arrives as a failed read. The connection is held by value, so the coroutine frame
// keeps it alive after EchoAccept has moved on.
awaitable<void> EchoConn(StreamConnPtr c) {
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n.ok()) break;
    if (!(co_await c->Write({b.data(), *n})).ok()) break;
  }
  (void)c->Close();
}

// Each connection gets its own coroutine, so an open one does not hold up the next Accept. The
// loop has no stop flag: it ends when Accept fails, which closing the listener in ~Echoes brings
// about.
awaitable<void> EchoAccept(std::shared_ptr<net::socket::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    Spawn(EchoConn(*c), "echo conn");
  }
}

// One buffer serves every datagram, as each reply is awaited before the next read. A failed reply
// is ignored and the loop goes on; the client then notices through its read deadline.
awaitable<void> EchoPackets(std::shared_ptr<net::socket::UdpConn> u) {
  std::vector<uint8_t> b(2048);
  for (;;) {
    auto r = co_await u->ReadFrom(b);
    if (!r.ok()) co_return;
    (void)co_await u->WriteTo({b.data(), r->first}, r->second);
  }
}

// The TCP and UDP targets that the proxies connect to. It must outlive every exchange made through
// it. The loops share ownership of the sockets, so they can finish after this object is gone.
struct Echoes {
  std::shared_ptr<net::socket::TcpListener> tcp = ListenLoopback();
  std::shared_ptr<net::socket::UdpConn> udp;
  Echoes() {
    // Port 0 lets the system pick a free port; Udp() reads the chosen one back from the socket.
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    // A constructor has no result to return, so the failure is thrown. Neither loop has been
    // started at this point.
    if (!u.ok()) throw std::runtime_error(u.error().Message());
    udp = *u;
    // Spawned only after both sockets exist, since each coroutine takes its own copy of the
    // pointer.
    Spawn(EchoAccept(tcp), "tcp echo");
    Spawn(EchoPackets(udp), "udp echo");
  }
  // Closing the sockets is what ends EchoAccept and EchoPackets: their pending calls fail and the
  // coroutines return.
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

// Any failure, from the dial and proxy login to the echo, comes back as the error, so the tests
// can compare a refusal's text directly. The arguments are taken by value because the coroutine
// may still be suspended when the caller's temporaries are gone.
awaitable<Result<std::string>> DialAndEcho(std::shared_ptr<ProxyAdapter> a, Metadata m, std::string text) {
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c.ok()) co_return c.error();
  ConnPtr conn = *c;
  (void)conn->SetReadDeadline(Clock::now() + kWait);
  auto w = co_await conn->Write(Bytes(text));
  if (!w.ok()) co_return w.error();
  // Sized to the text, so ReadFull returns once the whole echo has arrived, in however many
  // pieces. A shorter echo ends in an error: end of stream or the deadline set above.
  std::vector<uint8_t> b(text.size());
  auto st = co_await net::ReadFull(*conn, b);
  (void)conn->Close();
  if (!st.ok()) co_return st.error();
  co_return Text(b);
}

// The datagram counterpart of DialAndEcho. One ReadFrom is enough, because a datagram arrives
// whole, and the deadline turns a lost one into an error instead of a hang.
awaitable<Result<std::string>> PacketEcho(std::shared_ptr<ProxyAdapter> a, Metadata m, std::string text) {
  auto p = co_await a->ListenPacketContext(Context::Background(), m);
  if (!p.ok()) co_return p.error();
  PacketConnPtr pc = *p;
  (void)pc->SetReadDeadline(Clock::now() + kWait);
  auto to = std::make_shared<UdpAddr>(m.DstIP, m.DstPort);
  auto w = co_await pc->WriteTo(Bytes(text), to);
  if (!w.ok()) co_return w.error();
  // Larger than the texts sent, so a reply with extra bytes would show up as a mismatch and not be
  // cut to fit.
  std::vector<uint8_t> b(2048);
  auto r = co_await pc->ReadFrom(b);
  (void)pc->Close();
  if (!r.ok()) co_return r.error();
  // The relay must report the echo's address as the sender, not its own. Comparing the printed
  // form covers address and port together.
  if (r->second->String() != to->String()) co_return errorf("reply from {}", r->second->String());
  co_return Text({b.data(), r->first});
}

TEST(Socks5Interop, DanteCarriesStreamsAndDatagrams) {
  if (!HaveProgram(kDanted)) GTEST_SKIP() << kDanted << " missing (apt-get install dante-server)";
  if (::geteuid() != 0) GTEST_SKIP() << "dante's configuration here needs root";
  ProxyPeer peer;
  ASSERT_TRUE(peer.RunDante()) << peer.Log();
  Echoes echo;
  Socks5Option o;
  o.Name = "dante";
  o.Server = "127.0.0.1";
  o.Port = peer.port;
  // Needed for the PacketEcho half of the test.
  o.UDP = true;
  auto a = NewSocks5(o);
  ASSERT_TRUE(a.ok());
  // The coroutines take the base type, so one adapter object serves both the stream and the
  // datagram check.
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
  // The option is read when the adapter is built, so changed credentials need a new adapter; the
  // first one stays as it was.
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
  static constexpr const char* kComment = "krav socks5 test account";
  // Leaves one of three states: neither flag set (a foreign account, or useradd failed), only
  // ours_ set (the account exists but has no password from this test), or both set and ready to
  // use.
  explicit SystemUser(const std::string& password) {
    // An account of that name that this test did not make is never touched;
    // one with the test's comment is a leftover of an interrupted run.
    if (const passwd* pw = ::getpwnam(kName)) {
      // Returns with both flags false, so ok() fails the test and the destructor leaves the
      // account alone.
      if (pw->pw_gecos == nullptr || std::string(pw->pw_gecos) != kComment) return;
    } else {
      // No home directory, no group of its own and no login shell. The comment field is the mark
      // by which a later run recognises the account as its own.
      std::string cmd = std::string("useradd -M -N -s /usr/sbin/nologin -c '") + kComment + "' " + kName +
                        " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return;
    }
    // Set before the password is tried, so the account is removed even when chpasswd fails.
    ours_ = true;
    // The password stands inside single quotes in a shell command, so it must not contain one
    // itself. A reused leftover account gets its password set afresh here.
    std::string cmd = std::string("echo '") + kName + ":" + password + "' | chpasswd >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~SystemUser() {
    if (ours_) (void)std::system((std::string("userdel ") + kName + " >/dev/null 2>&1").c_str());
  }
  bool ok() const { return ok_; }

 private:
  bool ours_ = false, ok_ = false;
};

TEST(Socks5Interop, DanteWithUserAndPasswordCarriesStreamsAndDatagrams) {
  if (!HaveProgram(kDanted)) GTEST_SKIP() << kDanted << " missing (apt-get install dante-server)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a system account for dante";
  // Declared before the peer and so destroyed after it: the account exists for as long as dante
  // may check a password against it.
  SystemUser user("pw-4-dante");
  ASSERT_TRUE(user.ok()) << "could not make the account " << SystemUser::kName
                         << " (an account of that name that the test did not make is left alone)";
  ProxyPeer peer;
  ASSERT_TRUE(peer.RunDante("username")) << peer.Log();
  Echoes echo;
  Socks5Option o;
  o.Name = "dante-user";
  o.Server = "127.0.0.1";
  o.Port = peer.port;
  o.UDP = true;

  // Built without credentials while the server insists on the username method. Just the refusal is
  // checked, not its text.
  auto none = Await(DialAndEcho(*NewSocks5(o), echo.Tcp(), "x"));
  ASSERT_FALSE(none.ok());

  o.UserName = SystemUser::kName;
  o.Password = "wrong";
  auto wrong = Await(DialAndEcho(*NewSocks5(o), echo.Tcp(), "x"));
  ASSERT_FALSE(wrong.ok());

  // Must equal the password given to SystemUser above.
  o.Password = "pw-4-dante";
  std::shared_ptr<ProxyAdapter> adapter = *NewSocks5(o);
  auto s = Await(DialAndEcho(adapter, echo.Tcp(), "authorised stream"));
  ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << peer.Log();
  EXPECT_EQ(*s, "authorised stream");
  auto u = Await(PacketEcho(adapter, echo.Udp(), "authorised datagram"));
  ASSERT_TRUE(u.ok()) << u.error().Message() << "\n" << peer.Log();
  EXPECT_EQ(*u, "authorised datagram");
}

// A peer run once open and once with the login alice / s3cret: open, it
// carries a stream; with the login, no credentials and a wrong password are
// refused (with the texts the adapter gives for that peer) and the right ones
// carry a stream.
struct LoginPeer {
  const char* name;
  // All of these must be installed, or the peer is passed over; squid also needs openssl.
  std::vector<const char*> programs;
  // Starts the peer on the given object, with the login required or not, and reports whether it
  // came up.
  std::function<bool(ProxyPeer&, bool login)> run;
  std::function<std::shared_ptr<ProxyAdapter>(int port, const std::string& user, const std::string& pass)> adapter;
  std::string noLogin;     // the error without credentials
  std::string wrongLogin;  // the error with a wrong password; "" when the peer only closes
};

// Works for any option type with these five fields, which is how the SOCKS5 and HTTP cases share
// it. TLS and UDP keep their defaults.
template <class Option>
Option LoginOption(int port, const std::string& user, const std::string& pass) {
  Option o;
  o.Name = "login";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = user;
  o.Password = pass;
  return o;
}

// Converts to the base pointer so that it fits LoginPeer::adapter, as HttpTo does. The result is
// dereferenced unchecked, so the settings must be valid ones.
std::shared_ptr<ProxyAdapter> Socks5To(int port, const std::string& user, const std::string& pass) {
  return *NewSocks5(LoginOption<Socks5Option>(port, user, pass));
}

std::shared_ptr<ProxyAdapter> HttpTo(int port, const std::string& user, const std::string& pass) {
  return *NewHttp(LoginOption<HttpOption>(port, user, pass));
}

TEST(ProxyLoginInterop, PeersWithAndWithoutALogin) {
  const LoginPeer peers[] = {
      {"microsocks", {kMicrosocks},
       [](ProxyPeer& p, bool login) { return login ? p.RunMicrosocks("alice", "s3cret") : p.RunMicrosocks(); },
       Socks5To, "SOCKS need auth", ""},
      // tinyproxy answers wrong credentials with 401, not 407.
      {"tinyproxy", {kTinyproxy},
       [](ProxyPeer& p, bool login) { return p.RunTinyproxy(login ? "BasicAuth alice s3cret\n" : ""); }, HttpTo,
       "HTTP need auth", "can not connect remote err code: 401"},
      {"squid", {kSquid, kOpenssl}, [](ProxyPeer& p, bool login) { return p.RunSquid(login); }, HttpTo,
       "HTTP need auth", "HTTP need auth"},
  };
  Echoes echo;
  // Counts the peers actually tried, so that a run in which all were missing is reported as
  // skipped and not as passed.
  int ran = 0;
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.name);
    bool present = true;
    for (const char* program : peer.programs) present = present && HaveProgram(program);
    if (!present) continue;
    ++ran;
    {
      // The inner scope ends the open peer's life before the guarded one is started.
      ProxyPeer open;
      ASSERT_TRUE(peer.run(open, false)) << open.Log();
      auto s = Await(DialAndEcho(peer.adapter(open.port, "", ""), echo.Tcp(), "open"));
      ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << open.Log();
      EXPECT_EQ(*s, "open");
    }
    ProxyPeer guarded;
    ASSERT_TRUE(peer.run(guarded, true)) << guarded.Log();
    auto none = Await(DialAndEcho(peer.adapter(guarded.port, "", ""), echo.Tcp(), "x"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Message(), peer.noLogin);
    auto wrong = Await(DialAndEcho(peer.adapter(guarded.port, "alice", "wrong"), echo.Tcp(), "x"));
    ASSERT_FALSE(wrong.ok());
    // microsocks has no text to compare, so for it the failed dial or echo is the whole check.
    if (!peer.wrongLogin.empty()) {
      EXPECT_EQ(wrong.error().Message(), peer.wrongLogin);
    }
    auto s = Await(DialAndEcho(peer.adapter(guarded.port, "alice", "s3cret"), echo.Tcp(), "authorised"));
    ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << guarded.Log();
    EXPECT_EQ(*s, "authorised");
  }
  if (ran == 0) GTEST_SKIP() << "none of microsocks, tinyproxy, squid is installed";
}

TEST(TLSInterop, AdaptersSpeakInsideTLS) {
  if (!HaveProgram(kTinyproxy) || !HaveProgram(kDanted) || !HaveProgram(kStunnel) || !HaveProgram(kOpenssl))
    GTEST_SKIP() << "needs tinyproxy, dante-server, stunnel4 and openssl";
  if (::geteuid() != 0) GTEST_SKIP() << "dante's configuration here needs root";
  Echoes echo;
  // Destroyed in reverse order, so the two stunnel peers go before the proxies they forward to.
  ProxyPeer tiny, dante, tinyTLS, danteTLS;
  ASSERT_TRUE(tiny.RunTinyproxy()) << tiny.Log();
  ASSERT_TRUE(dante.RunDante()) << dante.Log();
  // Each stunnel accepts TLS on its own port and passes the plain stream to the proxy behind it,
  // so the adapters below are pointed at the stunnel ports.
  ASSERT_TRUE(tinyTLS.RunStunnel(tiny.port)) << tinyTLS.Log();
  ASSERT_TRUE(danteTLS.RunStunnel(dante.port)) << danteTLS.Log();

  HttpOption h;
  h.Name = "https";
  h.Server = "127.0.0.1";
  h.Port = tinyTLS.port;
  h.TLS = true;
  // Certificate checking is left on here, which shows that the success further down really comes
  // from SkipCertVerify.
  auto verified = Await(DialAndEcho(*NewHttp(h), echo.Tcp(), "x"));
  ASSERT_FALSE(verified.ok());  // self-signed
  // Just the start of the message is fixed: the address dialled and the wrapper's wording. The
  // rest is printed on failure but not compared.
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
  // Streams only: UDP is not switched on in this option, so no datagrams are tried over TLS.
  auto ss = Await(DialAndEcho(*NewSocks5(o), echo.Tcp(), "socks inside tls"));
  ASSERT_TRUE(ss.ok()) << ss.error().Message();
  EXPECT_EQ(*ss, "socks inside tls");
}

}  // namespace
}  // namespace krav::adapter::outbound
