// The Trojan server on plain sockets (allow-insecure) with the test tunnel:
// keys and users, the request's commands, UDP associations (names kept,
// long replies split), smux sessions with nested commands, the settings
// New refuses, and the front's socket list.
#include "listener/front/front.hpp"
#include "listener/trojan/trojan.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/echo.hpp"
#include "transport/smux/session.hpp"
#include "transport/trojan/trojan.hpp"

#include <gtest/gtest.h>

namespace krav::listener::trojan {
namespace {

using testsupport::Await;
using testsupport::Bytes;

// Port 0 lets the system pick a free port, so tests read the real one back from AddrList.
// AllowInsecure is on because New refuses settings that have neither a certificate, REALITY,
// ss-option nor this flag; the refusal cases switch it off again.
config::TrojanServer Plain(std::vector<config::TrojanUser> users, std::string listen = "127.0.0.1:0") {
  config::TrojanServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  s.Users = std::move(users);
  s.AllowInsecure = true;
  return s;
}

std::vector<uint8_t> Target(std::string_view ip, uint16_t port) {
  auto a = *IpAddr::Parse(ip);
  std::vector<uint8_t> out = {uint8_t(a.Is4() ? 1 : 4)};
  out.insert(out.end(), a.data(), a.data() + a.size());
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  return out;
}

// Layout: key text, CR LF, command byte, target, CR LF. Whatever follows the last CR LF already
// belongs to the payload, so tests append data or UDP packets straight to the result. The commands
// used here are 1 for connect, 3 for UDP and 127 for smux.
std::vector<uint8_t> Request(std::string_view keyText, uint8_t cmd, const std::vector<uint8_t>& target) {
  std::vector<uint8_t> out(keyText.begin(), keyText.end());
  out.insert(out.end(), {'\r', '\n', cmd});
  out.insert(out.end(), target.begin(), target.end());
  out.insert(out.end(), {'\r', '\n'});
  return out;
}

std::string KeyOf(std::string_view password) {
  auto k = transport::trojan::NewKey(password);
  return std::string(k.begin(), k.end());
}

// Reaches only the listener's first address; at(0) throws if the listener has none.
StreamConnPtr Dial(const ListenerPtr& l) {
  auto c = Await(net::socket::TcpConn::Connect(*l->AddrList().at(0)->GetAddrPort()));
  EXPECT_TRUE(c.ok());
  return *c;
}

// The stream ends (EOF or an error) without a byte from the server.
bool ClosedSilently(const StreamConnPtr& c) {
  // One byte of room is enough: if the server sends anything at all, the read succeeds and the
  // check fails.
  std::vector<uint8_t> b(1);
  auto r = Await(c->Read(b));
  return !r.ok();
}

// Keeps the tunnel next to the listener so that a test can ask what metadata arrived. Members are
// destroyed in reverse order, so this reference to the listener goes before the one to the tunnel.
struct Server {
  std::shared_ptr<testsupport::DirectTunnel> tunnel = std::make_shared<testsupport::DirectTunnel>();
  ListenerPtr l;
  explicit Server(config::TrojanServer s) {
    auto made = Listener::New(tunnel, {adapter::inbound::WithInName("trojan-in")}, std::move(s), {true, "t"});
    // ASSERT macros cannot be used in a constructor because they return, so a failure is recorded
    // here and l stays null.
    EXPECT_TRUE(made.ok()) << made.error().Message();
    if (made.ok()) l = *made;
  }
};

// A connect request reaches the echo server; the later of two users with
// one password is the one named.
TEST(TrojanServer, ConnectAsTheLaterUser) {
  testsupport::TcpEcho echo;
  Server s(Plain({{"first", "pw"}, {"second", "pw"}}));
  auto c = Dial(s.l);
  auto req = Request(KeyOf("pw"), 1, Target("127.0.0.1", echo.port));
  std::string payload = "hello trojan";
  // The payload travels in the same write as the request, so the server must pass on bytes it read
  // together with the header, not just those that come later.
  req.insert(req.end(), payload.begin(), payload.end());
  ASSERT_TRUE(Await(c->Write(req)).ok());
  std::vector<uint8_t> got(payload.size());
  ASSERT_TRUE(Await(net::ReadFull(*c, got)).ok());
  EXPECT_EQ(testsupport::Text(got), payload);
  auto m = s.tunnel->WaitTCP(1);
  EXPECT_EQ(m[0].Type, Type::TROJAN);
  EXPECT_EQ(m[0].InUser, "second");
  EXPECT_EQ(m[0].InName, "trojan-in");
  EXPECT_EQ(m[0].DstPort, echo.port);
}

// Refusals are silent closes: a key in upper case, an unknown command, a
// short request.
TEST(TrojanServer, BadClientsClosedSilently) {
  Server s(Plain({{"u", "pw"}}));
  std::string upper = KeyOf("pw");
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Ten bytes on an open stream look the same as a slow client. Closing the write side makes the
    // short key final, so the server has a definite end to react to.
    bool closeWrite;
  };
  std::vector<Case> cases = {
      {"upper-case key", Request(upper, 1, Target("127.0.0.1", 9)), false},
      {"command 2", Request(KeyOf("pw"), 2, Target("127.0.0.1", 9)), false},
      {"short key", std::vector<uint8_t>(10, 'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(s.l);
    ASSERT_TRUE(Await(conn->Write(c.bytes)).ok());
    if (c.closeWrite) (void)conn->CloseWrite();
    EXPECT_TRUE(ClosedSilently(conn));
  }
  // A silent close alone would not show that the request was dropped early; the zero count shows
  // that none of the three reached the tunnel.
  EXPECT_EQ(s.tunnel->CountTCP(), 0u);
}

// One packet inside a UDP association: target, payload length in two bytes with the high byte
// first, CR LF, payload. "ping" to an IPv4 address takes 7 + 2 + 2 + 4 = 15 bytes. The length
// field holds 16 bits, so a payload must stay below 65536 bytes.
std::vector<uint8_t> UdpPacket(const std::vector<uint8_t>& target, std::string_view payload) {
  std::vector<uint8_t> out = target;
  out.push_back(uint8_t(payload.size() >> 8));
  out.push_back(uint8_t(payload.size()));
  out.insert(out.end(), {'\r', '\n'});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A UDP association: a datagram to the echo server comes back as a Trojan
// packet; a datagram to a name goes to the tunnel under that name.
TEST(TrojanServer, UdpAssociation) {
  testsupport::UdpEcho echo;
  Server s(Plain({{"u", "pw"}}));
  auto c = Dial(s.l);
  // The request's own target is left at zero, since each packet of the association carries its
  // destination itself.
  auto req = Request(KeyOf("pw"), 3, Target("0.0.0.0", 0));
  auto p = UdpPacket(Target("127.0.0.1", echo.port), "ping");
  req.insert(req.end(), p.begin(), p.end());
  ASSERT_TRUE(Await(c->Write(req)).ok());
  // 7 bytes of IPv4 target, 4 of length and CR LF, 4 of "ping"; the text therefore starts at
  // offset 11. The sum holds only while the reply's source is an IPv4 address.
  std::vector<uint8_t> reply(7 + 4 + 4);
  ASSERT_TRUE(Await(net::ReadFull(*c, reply)).ok());
  EXPECT_EQ(testsupport::Text(std::span(reply).subspan(11)), "ping");
  auto m = s.tunnel->WaitUDP(1);
  EXPECT_EQ(m[0].NetWork, NetWork::UDP);
  EXPECT_EQ(m[0].InUser, "u");

  // Address type 3 is a name: a length byte, the characters, then the port. The 9 is the length of
  // "localhost" and must change together with host.
  std::vector<uint8_t> named = {3, 9};
  std::string host = "localhost";
  named.insert(named.end(), host.begin(), host.end());
  named.insert(named.end(), {0, 53});
  // The empty payload gives a length field of 0; such a datagram must still be handed to the
  // tunnel.
  auto q = UdpPacket(named, "");
  ASSERT_TRUE(Await(c->Write(q)).ok());
  auto m2 = s.tunnel->WaitUDP(2);
  // Index 1 is this datagram, as index 0 is the earlier one to the echo server. Host must still
  // hold the name rather than an address it was resolved to.
  EXPECT_EQ(m2[1].Host, "localhost");
  EXPECT_EQ(m2[1].DstPort, 53);
}

// A reply longer than one packet goes out as packets of 8192 bytes and the
// rest, each with the full header.
class ReplyTunnel final : public Tunnel {
 public:
  awaitable<void> HandleTCPConn(StreamConnPtr conn, Metadata) override {
    (void)conn->Close();
    co_return;
  }
  void HandleUDPPacket(UDPPacketPtr packet, Metadata) override {
    // One byte more than fits in a packet, the smallest size that forces a split: 8192 bytes and
    // then 1.
    std::vector<uint8_t> big(8193, 'z');
    // This handler is no coroutine and cannot await the write, so the reply runs as its own task.
    Spawn(reply(packet, std::move(big)), "reply");
  }
  // Static, with its parameters taken by value: the coroutine frame owns the packet reference and
  // the buffer until the write ends, and nothing in it depends on the tunnel object still
  // existing.
  static awaitable<void> reply(UDPPacketPtr p, std::vector<uint8_t> b) {
    (void)co_await p->WriteBack(b, std::make_shared<UdpAddr>(*IpAddr::Parse("192.0.2.1"), 53));
  }
  ::krav::NatTable& NatTable() override { throw std::logic_error("none"); }
};

TEST(TrojanServer, LongReplySplit) {
  auto l = *Listener::New(std::make_shared<ReplyTunnel>(), {}, Plain({{"u", "pw"}}), {true, ""});
  auto c = Dial(l);
  auto req = Request(KeyOf("pw"), 3, Target("0.0.0.0", 0));
  auto p = UdpPacket(Target("192.0.2.1", 53), "q");
  req.insert(req.end(), p.begin(), p.end());
  ASSERT_TRUE(Await(c->Write(req)).ok());
  for (size_t want : {size_t(8192), size_t(1)}) {
    // Every part repeats the 11-byte header: 7 for the IPv4 source and 4 for length and CR LF.
    // Bytes 7 and 8 hold the length, so 8192 arrives as 32 and 0. The body must be read
    // completely, or the next header would be read from the wrong offset.
    std::vector<uint8_t> head(7 + 4);
    ASSERT_TRUE(Await(net::ReadFull(*c, head)).ok());
    EXPECT_EQ(head[0], 1);
    EXPECT_EQ(size_t(head[7]) << 8 | head[8], want);
    std::vector<uint8_t> body(want);
    ASSERT_TRUE(Await(net::ReadFull(*c, body)).ok());
  }
}

// Command 127: smux version 1, two sub-streams each with its own request;
// a nested 127 closes only its own sub-stream.
TEST(TrojanServer, MuxSubStreams) {
  testsupport::TcpEcho echo;
  Server s(Plain({{"u", "pw"}}));
  auto c = Dial(s.l);
  // This request has to be on the stream before the session is created, because smux frames follow
  // it on the same connection.
  ASSERT_TRUE(Await(c->Write(Request(KeyOf("pw"), 127, Target("0.0.0.0", 0)))).ok());
  transport::smux::SmuxOptions o;
  auto session = transport::smux::NewSmuxSession(c, o, true);
  auto nested = *Await(session->Open());
  // A sub-stream's request is shorter than the outer one: a command byte and the target, with no
  // key and no CR LF. The user was already settled by the outer request.
  std::vector<uint8_t> n = {127};
  auto t0 = Target("0.0.0.0", 0);
  n.insert(n.end(), t0.begin(), t0.end());
  ASSERT_TRUE(Await(nested->Write(n)).ok());
  EXPECT_TRUE(ClosedSilently(nested));
  for (std::string text : {"one", "two"}) {
    // These streams open on the session that just had a sub-stream refused, so their echoes also
    // show that the session survived it.
    auto st = *Await(session->Open());
    std::vector<uint8_t> r = {1};
    auto t = Target("127.0.0.1", echo.port);
    r.insert(r.end(), t.begin(), t.end());
    r.insert(r.end(), text.begin(), text.end());
    ASSERT_TRUE(Await(st->Write(r)).ok());
    std::vector<uint8_t> got(text.size());
    ASSERT_TRUE(Await(net::ReadFull(*st, got)).ok());
    EXPECT_EQ(testsupport::Text(got), text);
  }
  // Two and not three: the nested command never became a tunnel connection.
  EXPECT_EQ(s.tunnel->WaitTCP(2).size(), 2u);
  (void)session->Close();
}

TEST(TrojanServer, NewRefusals) {
  auto tunnel = std::make_shared<testsupport::DirectTunnel>();
  struct Case {
    const char* name;
    // Applied to a fresh copy of settings that New would accept, so the refusal comes from the
    // edit alone.
    std::function<void(config::TrojanServer&)> edit;
    // "?" means that only the refusal is checked and the message is left open.
    std::string want;
  };
  const Case cases[] = {
      {"nothing secure", [](auto& s) { s.AllowInsecure = false; },
       "disallow using Trojan without both certificates/reality/ss/allow-insecure config"},
      {"ss without password",
       [](auto& s) {
         s.AllowInsecure = false;
         // The third field is the password; the second, the method, may stay empty, as the last
         // check of this test shows.
         s.TrojanSSOption = {true, "", ""};
       },
       "empty password"},
      {"reality and certificate",
       [](auto& s) {
         static const auto cert = testsupport::MakeCert("localhost", "DNS:localhost", false, nullptr);
         s.Certificate = cert.certPem;
         s.PrivateKey = cert.keyPem;
         // "x" is no usable key, yet the expected message names the certificate: the conflict is
         // reported ahead of any complaint about the key.
         s.RealityConfig.PrivateKey = "x";
       },
       "certificate is unavailable in reality"},
      {"reality with client auth",
       [](auto& s) {
         s.RealityConfig.PrivateKey = "x";
         s.ClientAuthType = "request";
       },
       "client-auth is unavailable in reality"},
      {"a second address that cannot listen", [](auto& s) { s.Listen = "127.0.0.1:0,256.0.0.1:1"; }, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Plain({{"u", "pw"}});
    c.edit(s);
    auto l = Listener::New(tunnel, {}, s, {});
    ASSERT_FALSE(l.ok());
    if (c.want != "?") {
      EXPECT_EQ(l.error().Message(), c.want);
    }
  }
  // ss-option alone is enough; an empty method is AES-128-GCM.
  auto s = Plain({{"u", "pw"}});
  s.AllowInsecure = false;
  s.TrojanSSOption = {true, "", "ss-pass"};
  EXPECT_TRUE(Listener::New(tunnel, {}, s, {}).ok());
}

// Two addresses: two sockets in that order; Close closes both.
TEST(TrojanServer, TwoAddressesAndClose) {
  // Both ports are picked by the system, so two different loopback addresses are what makes the
  // order of the sockets visible.
  Server s(Plain({{"u", "pw"}}, "127.0.0.1:0,127.0.0.2:0"));
  auto addrs = s.l->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0]->GetAddrPort()->addr.String(), "127.0.0.1");
  EXPECT_EQ(addrs[1]->GetAddrPort()->addr.String(), "127.0.0.2");
  // Close returns an error object that converts to false when there is none. The addresses were
  // fetched earlier and serve here to show that nobody accepts on them any more.
  EXPECT_FALSE(s.l->Close());
  for (const auto& a : addrs) EXPECT_FALSE(Await(net::socket::TcpConn::Connect(*a->GetAddrPort())).ok());
  EXPECT_NE(s.l->Config().find("\"Users\""), std::string::npos);
}

transport::xhttp::Config frontXhttpAt(const std::string& path) {
  transport::xhttp::Config c;
  c.Path = path;
  return c;
}

// The front's build: ALPN per carrier set (XHTTP's too), the XHTTP
// handler's, ECH and REALITY refusals,
// the client-certificate modes that need a CA.
TEST(Front, BuildTable) {
  static const auto cert = testsupport::MakeCert("localhost", "DNS:localhost", false, nullptr);
  struct Case {
    const char* name;
    std::function<void(front::Settings&)> edit;
    std::string err;  // "" for success
    // Compared only when the build succeeds, so rows that expect an error leave it empty.
    std::vector<std::string> alpn;
  };
  const Case cases[] = {
      {"ws alone", [](auto& s) { s.WsPath = "/ws"; }, "", {"http/1.1"}},
      {"ws and grpc",
       [](auto& s) {
         s.WsPath = "/ws";
         s.GrpcServiceName = "abc";
       },
       "",
       {"h2", "http/1.1"}},
      {"grpc alone", [](auto& s) { s.GrpcServiceName = "abc"; }, "", {"h2"}},
      // XHTTP puts http/1.1 first when missing, then h2.
      {"xhttp alone", [](auto& s) { s.XHTTP = frontXhttpAt("/x"); }, "", {"h2", "http/1.1"}},
      {"xhttp and grpc",
       [](auto& s) {
         // gRPC alone gives h2. XHTTP then puts the missing http/1.1 in front and finds h2 already
         // there, which yields the reverse of the order for XHTTP alone.
         s.GrpcServiceName = "abc";
         s.XHTTP = frontXhttpAt("/x");
       },
       "",
       {"http/1.1", "h2"}},
      {"xhttp and ws",
       [](auto& s) {
         // WebSocket has already brought http/1.1, so only h2 is missing and goes in front.
         s.WsPath = "/ws";
         s.XHTTP = frontXhttpAt("/x");
       },
       "",
       {"h2", "http/1.1"}},
      {"xhttp padding",
       [](auto& s) {
         s.XHTTP = frontXhttpAt("/x");
         s.XHTTP->XPaddingBytes = "abc";
       },
       "?",
       {}},
      {"ech-key without certificate", [](auto& s) {
         // Together with the next row this shows that the ECH key is looked at only when there is
         // a certificate: the same bad key passes here and fails there.
         s.Certificate.clear();
         s.EchKey = "not a key";
       }, "", {}},
      {"ech-key with certificate", [](auto& s) { s.EchKey = "not a key"; }, "?", {}},
      {"verify-if-given without a CA", [](auto& s) { s.ClientAuthType = "verify-if-given"; }, "?", {}},
      {"Request is no mode", [](auto& s) { s.ClientAuthType = "Request"; }, "", {}},
      {"reality with client auth",
       [](auto& s) {
         s.Certificate.clear();
         s.ClientAuthType = "request";
         // A key that cannot be decoded, as the next row shows; the message about client auth
         // proves that this check comes first.
         s.RealityConfig.PrivateKey = "k";
       },
       "client-auth is unavailable in reality",
       {}},
      {"reality key", [](auto& s) {
         s.Certificate.clear();
         s.RealityConfig.PrivateKey = "k";
       }, "decode private key: illegal base64 data at input byte 0", {}},
      {"reality", [](auto& s) {
         s.Certificate.clear();
         // 43 characters of unpadded base64 carry 258 bits, enough for 32 bytes with 2 bits over.
         s.RealityConfig.PrivateKey = std::string(43, 'A');
         s.RealityConfig.ShortID = {"ab"};
       }, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    front::Settings s;
    s.Listen = "127.0.0.1:0";
    s.Certificate = cert.certPem;
    s.PrivateKey = cert.keyPem;
    c.edit(s);
    front::ConnHandler h = [](StreamConnPtr conn, adapter::inbound::Additions,
                              safety::FirstRequestBound*) -> awaitable<void> {
      (void)conn->Close();
      co_return;
    };
    auto f = front::Front::New(s, h, {}, [] { return Error(); }, "test");
    if (c.err.empty()) {
      ASSERT_TRUE(f.ok()) << f.error().Message();
      EXPECT_EQ((*f)->ALPN(), c.alpn);
      // Edits are visible here because s was changed in place. The REALITY row, which has no
      // certificate, must therefore report no TLS.
      EXPECT_EQ((*f)->TLS(), !s.Certificate.empty());
    } else {
      ASSERT_FALSE(f.ok());
      if (c.err != "?") {
        EXPECT_EQ(f.error().Message(), c.err);
      }
    }
  }
}

// An HTTP/2 connection without a request is closed after the idle
// time-out.
TEST(Front, IdleHttp2ConnectionClosed) {
  front::Settings s;
  s.Listen = "127.0.0.1:0";
  s.GrpcServiceName = "abc";
  s.IdleTimeout = std::chrono::milliseconds(100);
  front::ConnHandler h = [](StreamConnPtr conn, adapter::inbound::Additions,
                            safety::FirstRequestBound*) -> awaitable<void> {
    (void)conn->Close();
    co_return;
  };
  auto f = front::Front::New(s, h, {}, [] { return Error(); }, "test");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  auto c = Await(net::socket::TcpConn::Connect(*(*f)->AddrList().at(0)->GetAddrPort()));
  ASSERT_TRUE(c.ok());
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<uint8_t> hello(preface.begin(), preface.end());
  // The 9 bytes are a bare frame header: three of length (0), type 4, flags 0, four of stream id
  // (0). With the preface this completes the client's side of the HTTP/2 start without opening a
  // stream.
  hello.insert(hello.end(), {0, 0, 0, 4, 0, 0, 0, 0, 0});  // an empty SETTINGS frame
  ASSERT_TRUE(Await((*c)->Write(hello)).ok());
  std::vector<uint8_t> b(4096);
  bool ended = false;
  // The server's own frames make the first reads succeed, so reading goes on until one fails; the
  // bound of 100 stops the test if data keeps coming.
  for (int i = 0; i < 100 && !ended; ++i) ended = !Await((*c)->Read(b)).ok();
  EXPECT_TRUE(ended);
}

// A plain service name is wrapped as /name/Tun, while a value with a leading slash is taken as the
// full path.
TEST(Front, GrpcPaths) {
  EXPECT_EQ(front::GrpcPath("abc"), "/abc/Tun");
  EXPECT_EQ(front::GrpcPath("/a/b"), "/a/b");
}

}  // namespace
}  // namespace krav::listener::trojan
