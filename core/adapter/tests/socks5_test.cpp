// The SOCKS5 adapter against small servers on 127.0.0.1: the codec's own
// server side for the working paths, byte scripts for the broken ones.
#include "adapter/outbound/socks5.hpp"
#include "adapter/tests/adapter_testing.hpp"
#include "common/structure/structure.hpp"
#include "component/auth/auth.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;
namespace socks5 = transport::socks5;
using net::socket::TcpListener;

std::shared_ptr<Socks5> Make(uint16_t port, std::string user = "", std::string pass = "", bool udp = false) {
  Socks5Option o;
  o.Name = "socks";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = std::move(user);
  o.Password = std::move(pass);
  o.UDP = udp;
  auto s = NewSocks5(o);
  if (!s.ok()) throw std::runtime_error(s.error().Message());
  return *s;
}

uint16_t PortOf(const std::shared_ptr<TcpListener>& l) { return l->Addr()->GetAddrPort()->port; }

// The adapter, metadata and context are taken by value, so the coroutine frame keeps them alive
// until the dial ends, even when the caller passed temporaries.
awaitable<Result<ConnPtr>> Dial(std::shared_ptr<Socks5> a, Metadata m, ContextPtr ctx) {
  co_return co_await a->DialContext(std::move(ctx), m);
}

awaitable<Result<PacketConnPtr>> Listen(std::shared_ptr<Socks5> a, Metadata m) {
  co_return co_await a->ListenPacketContext(Context::Background(), m);
}

// Filled by position in ServeSocks. All three fields are strings, so a changed order would still
// compile and swap their meaning. err is empty when the handshake succeeded.
struct Seen {
  std::string target;
  std::string user;
  std::string err;
};

// The codec's server side; after the handshake it names the target and
// echoes.
awaitable<void> ServeSocks(std::shared_ptr<TcpListener> l, component::auth::AuthenticatorPtr auth,
                           std::shared_ptr<std::promise<Seen>> seen) {
  // Serves a single connection. A failed accept returns with the promise unset.
  auto c = co_await l->Accept();
  if (!c.ok()) co_return;
  StreamConnPtr conn = *c;
  auto hs = co_await socks5::ServerHandshake(*conn, auth);
  // Set before the result is acted on, so a test learns of a refused handshake as well as of a
  // good one, and need not wait for the echo loop to end.
  seen->set_value({hs.target.String(), hs.user, hs.err ? hs.err.Message() : ""});
  if (hs.err) {
    (void)conn->Close();
    co_return;
  }
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto n = co_await conn->Read(b);
    if (!n.ok()) break;
    // Only the *n bytes just read go back, not the whole 4096-byte buffer. The loop ends at the
    // first failed read or write, which includes the client closing.
    if (!(co_await conn->Write({b.data(), *n})).ok()) break;
  }
  (void)conn->Close();
}

// Sends text and waits for exactly as many bytes to come back, so an echo that arrives in several
// pieces still counts as one answer.
awaitable<Result<std::string>> EchoRoundTrip(ConnPtr c, std::string text) {
  auto w = co_await c->Write(Bytes(text));
  if (!w.ok()) co_return w.error();
  std::vector<uint8_t> b(text.size());
  if (auto st = co_await net::ReadFull(*c, b); !st.ok()) co_return st.error();
  co_return Text(b);
}

TEST(OutboundSocks5, ConnectsWithAndWithoutCredentials) {
  struct Case {
    std::string name, user, pass;
    std::vector<component::auth::AuthUser> users;
  };
  std::vector<Case> cases = {
      {"none", "", "", {}},
      {"user and password", "alice", "s3cret", {{"alice", "s3cret"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = ListenLoopback();
    auto seen = std::make_shared<std::promise<Seen>>();
    auto seenF = seen->get_future();
    Spawn(ServeSocks(l, component::auth::NewAuthenticator(c.users), seen), "socks server");
    auto a = Make(PortOf(l), c.user, c.pass);
    auto conn = Await(Dial(a, ToHost("example.com", 443), Context::Background()));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    auto s = Get(seenF);
    // The server gets the name itself, not an address, which shows that the adapter passes host
    // names on without resolving them.
    EXPECT_EQ(s.target, "example.com:443");
    EXPECT_EQ(s.user, c.user);
    EXPECT_EQ(s.err, "");
    EXPECT_EQ((*conn)->Chains(), Chain({"socks"}));
    auto echoed = Await(EchoRoundTrip(*conn, "hello"));
    ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
    EXPECT_EQ(*echoed, "hello");
    (void)(*conn)->Close();
  }
}

// Records the user-name/password sub-negotiation as sent, then accepts.
awaitable<void> RecordAuth(std::shared_ptr<TcpListener> l, std::shared_ptr<std::promise<std::vector<uint8_t>>> sent) {
  auto c = co_await l->Accept();
  if (!c.ok()) co_return;
  StreamConnPtr conn = *c;
  // The greeting is read as exactly three bytes: version, method count and one method. A client
  // offering two methods would leave a byte behind and shift all that is read after it.
  std::vector<uint8_t> greeting(3), head(2), rest(64);
  std::vector<uint8_t> got;
  bool ok = (co_await net::ReadFull(*conn, greeting)).ok();
  // Version 5 and method 2, the user-name/password method, which makes the client send its
  // credentials next.
  const uint8_t method[] = {5, 2};
  if (ok) ok = (co_await conn->Write(method)).ok();
  if (ok) ok = (co_await net::ReadFull(*conn, head)).ok();  // version, name length
  if (ok) {
    got = head;
    // For "bob" head is {1, 3}, so four bytes are read here: the three letters and the password
    // length. Password bytes themselves would not be read; a non-empty password shows as a
    // non-zero last byte.
    std::vector<uint8_t> name(head[1] + 1);  // the name and the password length
    ok = (co_await net::ReadFull(*conn, name)).ok();
    got.insert(got.end(), name.begin(), name.end());
  }
  // Set after a failed read too, with whatever was gathered, so the waiting test gets a mismatch
  // to report and not a promise that stays empty.
  sent->set_value(got);
  (void)conn->Close();
}

TEST(OutboundSocks5, UserWithEmptyPasswordSendsAnEmptyPassword) {
  auto l = ListenLoopback();
  auto sent = std::make_shared<std::promise<std::vector<uint8_t>>>();
  auto sentF = sent->get_future();
  Spawn(RecordAuth(l, sent), "socks auth recorder");
  auto a = Make(PortOf(l), "bob", "");
  auto conn = Await(Dial(a, ToHost("example.com", 443), Context::Background()));
  // The recorder closes without sending a status for the credentials, so the dial has to fail; the
  // test is about the recorded bytes.
  EXPECT_FALSE(conn.ok());
  // Sub-negotiation version 1, name length 3, the name, then password length 0: the empty password
  // is sent as a length with nothing after it.
  EXPECT_EQ(Get(sentF), (std::vector<uint8_t>{1, 3, 'b', 'o', 'b', 0}));
}

TEST(OutboundSocks5, WrongPasswordFailsWithoutShowingIt) {
  auto l = ListenLoopback();
  auto seen = std::make_shared<std::promise<Seen>>();
  Spawn(ServeSocks(l, component::auth::NewAuthenticator({{"alice", "right"}}), seen), "socks server");
  auto a = Make(PortOf(l), "alice", "wrong-pass-XYZ");
  auto conn = Await(Dial(a, ToHost("example.com", 80), Context::Background()));
  ASSERT_FALSE(conn.ok());
  // The whole message is compared, so the password cannot have slipped into it; the JSON form is
  // searched separately.
  EXPECT_EQ(conn.error().Message(), "rejected username/password");
  EXPECT_EQ(a->MarshalJSON()->find("wrong-pass-XYZ"), std::string::npos);
}

// A byte script on the server side: read the greeting, answer it, read a
// request for an IPv4 target, answer it, then hold the connection until the
// client goes. clientClosed tells whether it went within the bound.
struct Script {
  std::vector<uint8_t> methodReply;  // empty: close after the greeting
  std::vector<uint8_t> reply;        // empty: never answer the request
  bool closeAfterReply = false;
};

awaitable<void> RunScript(std::shared_ptr<TcpListener> l, Script script,
                          std::shared_ptr<std::promise<StreamConnPtr>> accepted,
                          std::shared_ptr<std::promise<bool>> clientClosed) {
  auto c = co_await l->Accept();
  if (!c.ok()) co_return;
  StreamConnPtr conn = *c;
  (void)conn->SetReadDeadline(Clock::now() + kWait);
  // Hands the server's end of the connection to the test, which can then close it at a moment of
  // its own choosing, as the UDP test does.
  accepted->set_value(conn);
  std::vector<uint8_t> b(3);
  bool ok = (co_await net::ReadFull(*conn, b)).ok();
  if (ok && script.methodReply.empty()) {
    (void)conn->Close();
    // Here the script itself closed, so true only says that it finished; it is no evidence that
    // the client closed its side.
    clientClosed->set_value(true);
    co_return;
  }
  if (ok) ok = (co_await conn->Write(script.methodReply)).ok();
  if (ok) {
    // Version, command, reserved byte and address type, then four address bytes and two port bytes
    // make 10. A request with a name or an IPv6 address has another length and would not fit this
    // read.
    std::vector<uint8_t> req(10);
    ok = (co_await net::ReadFull(*conn, req)).ok();
  }
  // With an empty reply the script goes straight to the reading loop below, and the client is left
  // waiting for an answer.
  if (ok && !script.reply.empty()) ok = (co_await conn->Write(script.reply)).ok();
  if (ok && script.closeAfterReply) {
    (void)conn->Close();
    clientClosed->set_value(true);
    co_return;
  }
  std::vector<uint8_t> rest(512);
  for (;;) {
    auto n = co_await conn->Read(rest);
    if (!n.ok()) {
      // The read deadline was set once, at accept, and bounds the whole script. If it runs out the
      // client was still connected and the result is false; any other read error means it went
      // away, and the result is true.
      clientClosed->set_value(!n.error().Timeout());
      co_return;
    }
  }
}

// The members are initialised in the order they are declared, so the promises must stay above the
// futures taken from them. The script starts in the constructor body, when all are ready, and
// holds its own shared pointers, so it may outlive this object.
struct Scripted {
  std::shared_ptr<TcpListener> l = ListenLoopback();
  std::shared_ptr<std::promise<StreamConnPtr>> accepted = std::make_shared<std::promise<StreamConnPtr>>();
  std::shared_ptr<std::promise<bool>> closed = std::make_shared<std::promise<bool>>();
  std::future<StreamConnPtr> acceptedF = accepted->get_future();
  std::future<bool> closedF = closed->get_future();

  explicit Scripted(Script s) { Spawn(RunScript(l, std::move(s), accepted, closed), "socks script"); }
  uint16_t Port() const { return PortOf(l); }
};

// The default bound address is type 1 (IPv4), four zero address bytes and two zero port bytes.
// Reply(5) is thus {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}.
std::vector<uint8_t> Reply(uint8_t code, std::vector<uint8_t> bound = {1, 0, 0, 0, 0, 0, 0}) {
  std::vector<uint8_t> r{5, code, 0};
  r.insert(r.end(), bound.begin(), bound.end());
  return r;
}

// With an IPv4 address the CONNECT request has the 10 bytes that RunScript reads.
Metadata ToIP(IpAddr ip, uint16_t port, NetWork n = NetWork::TCP) {
  Metadata m;
  m.NetWork = n;
  m.DstIP = std::move(ip);
  m.DstPort = port;
  return m;
}

TEST(OutboundSocks5, HandshakeFailuresCloseTheConnection) {
  struct Case {
    std::string name;
    Script script;
    std::string user, pass;
    std::string want;
  };
  // The braces give methodReply and then reply. An empty reply is enough where the client should
  // already give up on the method answer.
  std::vector<Case> cases = {
      {"non-zero reply", {{5, 0}, Reply(5)}, "", "", "SOCKS error: 5"},
      {"server insists on a password", {{5, 2}, {}}, "", "password-only", "auth failed"},
      {"no acceptable method", {{5, 0xff}, {}}, "", "", "SOCKS need auth"},
      {"wrong version", {{4, 0}, {}}, "", "", "SOCKS version error"},
      {"closed mid-handshake", {{}, {}}, "", "", "EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted server(c.script);
    auto a = Make(server.Port(), c.user, c.pass);
    auto conn = Await(Dial(a, ToIP(IpAddr::V4(10, 0, 0, 1), 80), Context::Background()));
    ASSERT_FALSE(conn.ok());
    // Only a part of the message is looked for, so text that the adapter puts around the codec's
    // error does not matter.
    EXPECT_NE(conn.error().Message().find(c.want), std::string::npos) << conn.error().Message();
    // A failed dial must also drop its socket; otherwise the script's read runs into its deadline
    // and this is false.
    EXPECT_TRUE(Get(server.closedF));
  }
}

TEST(OutboundSocks5, StalledServerHitsTheHandshakeDeadline) {
  // The caller's context never ends: the adapter's own bound applies.
  {
    // The method is accepted and the request is read but never answered, so the dial stalls in the
    // middle of the handshake.
    Scripted server({{5, 0}, {}});
    auto a = Make(server.Port());
    a->SetHandshakeTimeout(std::chrono::milliseconds(200));
    auto conn = Await(Dial(a, ToIP(IpAddr::V4(10, 0, 0, 1), 80), Context::Background()));
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().Is(ErrDeadline())) << conn.error().Message();
    EXPECT_TRUE(Get(server.closedF));
  }
  // A shorter deadline of the caller wins.
  {
    Scripted server({{5, 0}, {}});
    auto a = Make(server.Port());
    // The adapter's own timeout keeps its default here, so the 200 ms come from the caller's
    // context alone.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto conn = Await(Dial(a, ToIP(IpAddr::V4(10, 0, 0, 1), 80), ctx));
    // Comes after the dial has ended: cancelling earlier could end it with a cancellation and not
    // with the deadline the test expects.
    cancel(Error());
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().Is(ErrDeadline())) << conn.error().Message();
    EXPECT_TRUE(Get(server.closedF));
  }
}

TEST(OutboundSocks5, UnreachableServerNamesItsAddress) {
  auto l = ListenLoopback();
  // Read while the listener is still open. After the close nothing listens on this port, and the
  // connect fails.
  uint16_t port = PortOf(l);
  (void)l->Close();
  auto a = Make(port);
  auto conn = Await(Dial(a, ToIP(IpAddr::V4(10, 0, 0, 1), 80), Context::Background()));
  ASSERT_FALSE(conn.ok());
  // Only the start is compared, since the rest is the reason for the failed connect.
  EXPECT_TRUE(conn.error().Message().starts_with("127.0.0.1:" + std::to_string(port) + " connect error: "))
      << conn.error().Message();
}

std::vector<uint8_t> Bound(IpAddr ip, uint16_t port) {
  auto a = socks5::AddrFromStdAddrPort(AddrPort{std::move(ip), port});
  return {a.Bytes().begin(), a.Bytes().end()};
}

awaitable<Result<size_t>> WriteTo(PacketConnPtr pc, std::string text, AddrPtr to) {
  co_return co_await pc->WriteTo(Bytes(text), std::move(to));
}

struct Received {
  std::string payload;
  std::string from;
};

// Gives the payload along with the source address that the packet connection reports, as text.
awaitable<Result<Received>> ReadFrom(PacketConnPtr pc) {
  std::vector<uint8_t> b(2048);
  auto r = co_await pc->ReadFrom(b);
  if (!r.ok()) co_return r.error();
  co_return Received{Text({b.data(), r->first}), r->second->String()};
}

awaitable<Result<std::pair<std::vector<uint8_t>, AddrPtr>>> Recv(std::shared_ptr<net::socket::UdpConn> u) {
  std::vector<uint8_t> b(2048);
  auto r = co_await u->ReadFrom(b);
  if (!r.ok()) co_return r.error();
  // Cut to the size of the datagram, or the decoder would take the unused zeros of the buffer for
  // payload.
  b.resize(r->first);
  co_return std::pair{std::move(b), r->second};
}

awaitable<Status> Send(std::shared_ptr<net::socket::UdpConn> u, std::vector<uint8_t> b, AddrPtr to) {
  auto w = co_await u->WriteTo(b, std::move(to));
  if (!w.ok()) co_return w.error();
  co_return Status();
}

TEST(OutboundSocks5, UdpThroughAnUnspecifiedBoundAddress) {
  auto relay = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(relay.ok());
  uint16_t relayPort = (*relay)->LocalAddr()->GetAddrPort()->port;
  (void)(*relay)->SetReadDeadline(Clock::now() + kWait);
  Scripted server({{5, 0}, Reply(0, Bound(IpAddr::V4(0, 0, 0, 0), relayPort))});
  auto a = Make(server.Port(), "", "", true);
  EXPECT_TRUE(a->SupportUDP());

  auto pc = Await(Listen(a, ToIP(IpAddr::V4(10, 0, 0, 53), 53, NetWork::UDP)));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_EQ((*pc)->Chains(), Chain({"socks"}));

  auto target = std::make_shared<UdpAddr>(IpAddr::V4(10, 0, 0, 53), 53);
  auto w = Await(WriteTo(*pc, "ping", target));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(*w, 10u + 4u);  // header and payload

  auto got = Await(Recv(*relay));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto packet = socks5::DecodeUDPPacket(got->first);
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(socks5::AddrString(packet->addr), "10.0.0.53:53");
  EXPECT_EQ(Text(packet->payload), "ping");
  // The relay knows where to send its answers only from this first datagram, so the client has to
  // write before the relay can.
  AddrPtr client = got->second;

  auto pong = *socks5::EncodeUDPPacket(*socks5::ParseAddr("10.0.0.53:53"), Bytes("pong"));
  ASSERT_TRUE(Await(Send(*relay, pong, client)).ok());
  auto back = Await(ReadFrom(*pc));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->payload, "pong");
  EXPECT_EQ(back->from, "10.0.0.53:53");

  // Too short for the codec: its error, and the flow goes on.
  ASSERT_TRUE(Await(Send(*relay, {0, 0, 0, 1}, client)).ok());
  // The four bytes stop right after the address type, with no address or port behind it.
  auto shortRead = Await(ReadFrom(*pc));
  ASSERT_FALSE(shortRead.ok());
  // A name as the source.
  auto named = *socks5::EncodeUDPPacket(*socks5::ParseAddr("example.com:53"), Bytes("x"));
  ASSERT_TRUE(Await(Send(*relay, named, client)).ok());
  auto namedRead = Await(ReadFrom(*pc));
  ASSERT_FALSE(namedRead.ok());
  EXPECT_EQ(namedRead.error().Message(), "parse udp addr error");
  ASSERT_TRUE(Await(Send(*relay, pong, client)).ok());
  // A good packet still gets through after the two bad ones, so a decoding error costs one read
  // and not the association.
  EXPECT_TRUE(Await(ReadFrom(*pc)).ok());

  // The server ends the control connection: the association ends too.
  auto control = Get(server.acceptedF);
  (void)control->Close();
  // The relay's socket is still open at this point, so the failure can only come from the closed
  // control connection.
  auto after = Await(ReadFrom(*pc));
  EXPECT_FALSE(after.ok());
  (void)(*pc)->Close();
  (void)(*relay)->Close();
}

TEST(OutboundSocks5, UdpRefusesANameAsBoundAddress) {
  auto bound = socks5::ParseAddr("relay.example:1080");
  // A name is coded as type 3, its length, the name and the port: 1 + 1 + 13 + 2 = 17 bytes for
  // "relay.example:1080".
  std::vector<uint8_t> b(bound->Bytes().begin(), bound->Bytes().end());
  Scripted server({{5, 0}, Reply(0, b)});
  auto a = Make(server.Port(), "", "", true);
  auto pc = Await(Listen(a, ToIP(IpAddr::V4(10, 0, 0, 53), 53, NetWork::UDP)));
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().Message(), "invalid UDP bind address");
  // The server had accepted the association, so the adapter itself must close the control
  // connection when it refuses the address.
  EXPECT_TRUE(Get(server.closedF));
}

TEST(OutboundSocks5, UdpHandshakeFailureIsWrapped) {
  Scripted server({{5, 0}, Reply(1)});
  auto a = Make(server.Port(), "", "", true);
  auto pc = Await(Listen(a, ToIP(IpAddr::V4(10, 0, 0, 53), 53, NetWork::UDP)));
  ASSERT_FALSE(pc.ok());
  // The full text is compared: the prefix for the UDP handshake first, then the codec's own
  // message for reply code 1.
  EXPECT_EQ(pc.error().Message(), "client hanshake error: SOCKS error: 1");
  EXPECT_TRUE(Get(server.closedF));
}

TEST(OutboundSocks5, EntryDecodesAndTLSNamesTheServer) {
  Socks5Option o;
  structure::Map m;
  m.Set(structure::Value("name"), structure::Value("s5"));
  m.Set(structure::Value("server"), structure::Value("2001:db8::1"));
  m.Set(structure::Value("port"), structure::Value(int64_t(1080)));
  m.Set(structure::Value("username"), structure::Value("u"));
  m.Set(structure::Value("password"), structure::Value("p"));
  m.Set(structure::Value("tls"), structure::Value(true));
  m.Set(structure::Value("skip-cert-verify"), structure::Value(true));
  m.Set(structure::Value("udp"), structure::Value(true));
  m.Set(structure::Value("dialer-proxy"), structure::Value("other"));
  // Decode returns an error that tests true on failure, so false here means the entry was
  // accepted.
  ASSERT_FALSE(structure::ProxyDecoder().Decode(m, &o));
  auto a = NewSocks5(o, "prov");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // The IPv6 address gets brackets when joined with the port, while the TLS server name below has
  // none.
  EXPECT_EQ((*a)->Addr(), "[2001:db8::1]:1080");
  EXPECT_EQ((*a)->Type(), AdapterType::Socks5);
  EXPECT_TRUE((*a)->SupportUDP());
  ASSERT_NE((*a)->TLSConfig(), nullptr);
  EXPECT_EQ((*a)->TLSConfig()->ServerName, "2001:db8::1");
  EXPECT_TRUE((*a)->TLSConfig()->InsecureSkipVerify);
  EXPECT_EQ((*a)->ProxyInfo().DialerProxy, "other");
  EXPECT_EQ((*a)->ProxyInfo().ProviderName, "prov");
  auto json = (*a)->MarshalJSON();
  ASSERT_TRUE(json.ok());
  // The quotes belong to the search: a bare p would also match inside words such as "udp".
  EXPECT_EQ(json->find("\"p\""), std::string::npos);

  // The same decoded options are used again with only TLS turned off. skip-cert-verify is still
  // set, and on its own it must not bring a TLS configuration into being.
  o.TLS = false;
  auto plain = NewSocks5(o);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->TLSConfig(), nullptr);
}

}  // namespace
}  // namespace krav::adapter::outbound
