// The ss adapter on its own: creation errors, UDP over TCP (both versions),
// the 2022 methods with an identity header, and v2ray-plugin's HTTP upgrade
// and WebSocket, each against a loopback server made of our own server
// sides.
#include "adapter/outbound/shadowsocks.hpp"

#include "adapter/parser.hpp"
#include "common/structure/value.hpp"
#include "net/conn/buffered_conn.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/log.hpp"
#include "testing/tcp.hpp"
#include "testing/uot_server.hpp"
#include "transport/shadowsocks/shadowaead_2022.hpp"
#include "transport/uot/uot.hpp"
#include "transport/ws/ws.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;
namespace ss = transport::shadowsocks;
namespace uot = transport::uot;

// Builds ss adapters straight from JSON text and checks either what creation gives or what travels
// through them. This function decodes the entry into the options and creates the adapter, so
// parse, decode and creation errors all come back in one Result; the text must hold a JSON object.
// The traffic tests spawn a server coroutine that serves one connection or datagram flow, then
// dial, write and read from the test's side. What the server saw comes back through its answer,
// through pointers to the test's locals or through a promise.
Result<std::shared_ptr<ShadowSocks>> MakeShadowsocks(const std::string& json) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return v.error();
  ShadowSocksOption o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  return NewShadowSocks(o);
}

TEST(ShadowSocksAdapterTest, CreationErrors) {
  // Has no cipher, so each row adds one. Some rows add a second "password" and rely on the later
  // one winning: with "pw" the aes-256 row would fail on base64, as the row before it does, not on
  // the key's length.
  const std::string base = R"("name":"s","server":"127.0.0.1","port":8388,"password":"pw")";
  struct Case {
    std::string extra;
    const char* error;  // nullptr: built
  } cases[] = {
      {R"(,"cipher":"AES-128-GCM")", "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {R"(,"cipher":"rabbit128-poly1305")",
       "ss 127.0.0.1:8388 cipher: rabbit128-poly1305 initialize error: rabbit128-poly1305: not part of this build"},
      {R"(,"cipher":"ascon128")", "ss 127.0.0.1:8388 cipher: ascon128 initialize error: ascon128: not part of this build"},
      {R"(,"cipher":"ascon128a")",
       "ss 127.0.0.1:8388 cipher: ascon128a initialize error: ascon128a: not part of this build"},
      {R"(,"cipher":"aes-128-gcm-siv")", nullptr},
      {R"(,"cipher":"aes-256-gcm-siv")", nullptr},
      {R"(,"cipher":"aegis-128l")", nullptr},
      {R"(,"cipher":"aegis-256")", nullptr},
      {R"(,"cipher":"aez-384")", nullptr},
      {R"(,"cipher":"deoxys-ii-256-128")", nullptr},
      {R"(,"cipher":"lea-128-gcm")", nullptr},
      {R"(,"cipher":"lea-192-gcm")", nullptr},
      {R"(,"cipher":"lea-256-gcm")", nullptr},

      {R"(,"cipher":"aes-128-gcm","plugin":"obfs")", "ss 127.0.0.1:8388 obfs mode error: "},
      {R"(,"cipher":"aes-128-gcm","plugin":"v2ray-plugin","plugin-opts":{"mode":"quic"})",
       "ss 127.0.0.1:8388 obfs mode error: quic"},
      {R"(,"cipher":"aes-128-gcm","plugin":"shadow-tls")",
       "ss 127.0.0.1:8388 initialize shadow-tls-plugin error: '' has unset fields: host"},
      {R"(,"cipher":"aes-128-gcm","plugin":"shadow-tls","plugin-opts":{"host":"a.test","version":4})",
       "ss 127.0.0.1:8388 initialize shadow-tls-plugin error: shadow-tls: unknown version 4 (1, 2 or 3)"},
      {R"(,"cipher":"aes-128-gcm","plugin":"shadow-tls","plugin-opts":{"host":"a.test","version":0})",
       "ss 127.0.0.1:8388 initialize shadow-tls-plugin error: shadow-tls: unknown version 0 (1, 2 or 3)"},
      {R"(,"cipher":"aes-128-gcm","plugin":"shadow-tls","plugin-opts":{"host":"a.test","version":"x"})",
       "ss 127.0.0.1:8388 initialize shadow-tls-plugin error: cannot parse 'version' as int: parsing \"x\": invalid "
       "syntax"},
      {R"(,"cipher":"aes-128-gcm","plugin":"shadow-tls","plugin-opts":{"host":"a.test","version":1})", nullptr},
      {R"(,"cipher":"aes-128-gcm","plugin":"restls","plugin-opts":{"host":"a.test","password":"p"})",
       "ss 127.0.0.1:8388 initialize restls-plugin error: '' has unset fields: version-hint"},
      {R"(,"cipher":"aes-128-gcm","plugin":"restls","plugin-opts":{"host":"a.test","password":"p",)"
       R"("version-hint":"tls14"})",
       "ss 127.0.0.1:8388 initialize restls-plugin error: restls: unknown version-hint \"tls14\" (tls12 or tls13)"},
      {R"(,"cipher":"aes-128-gcm","plugin":"restls","plugin-opts":{"host":"a.test","password":"p",)"
       R"("version-hint":"tls13","restls-script":"300?"})",
       "ss 127.0.0.1:8388 initialize restls-plugin error: restls: bad restls-script line 1: \"300?\""},
      {R"(,"cipher":"aes-128-gcm","plugin":"restls","plugin-opts":{"host":"a.test","password":"p",)"
       R"("version-hint":"tls12","restls-script":"300?100<1,400~100"})",
       nullptr},
      {R"(,"cipher":"aes-128-gcm","plugin":"kcptun")",
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: kcptun key is required"},
      {R"(,"cipher":"aes-128-gcm","plugin":"kcptun","plugin-opts":{"key":"k","conn":70000})",
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: kcptun conn must be between 1 and 65535, got 70000"},
      {R"(,"cipher":"aes-128-gcm","plugin":"kcptun","plugin-opts":{"key":"k","smuxver":2,"crypt":"salsa20"})", nullptr},
      {R"(,"cipher":"2022-blake3-aes-128-gcm")",
       "ss 127.0.0.1:8388 cipher: 2022-blake3-aes-128-gcm initialize error: decode key: illegal base64 data at input "
       "byte 0"},
      {R"(,"cipher":"2022-blake3-aes-256-gcm","password":"AAAAAAAAAAAAAAAAAAAAAA==")",
       "ss 127.0.0.1:8388 cipher: 2022-blake3-aes-256-gcm initialize error: bad key length, required 32, got 16"},
      {R"(,"cipher":"2022-blake3-chacha20-poly1305",)"
       R"("password":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")",
       "ss 127.0.0.1:8388 cipher: 2022-blake3-chacha20-poly1305 initialize error: Shadowsocks 2022 EIH support only "
       "available in AES ciphers"},
      {R"(,"cipher":"aes-128-gcm","udp-over-tcp-version":3)",
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {R"(,"cipher":"none","plugin":"obfs","plugin-opts":{"mode":"tls"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto s = MakeShadowsocks("{" + base + c.extra + "}");
    if (c.error) {
      // An ASSERT, since the next line reads the error, which a built adapter does not have.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    } else {
      EXPECT_TRUE(s) << s.error().Message();
    }
  }
  // The capture has to exist before the adapter is made, because the warning is logged during
  // creation.
  LogCapture logs;
  auto unknown = MakeShadowsocks("{" + base + R"(,"cipher":"aes-128-gcm","plugin":"simple-obfs"})");
  // A plug-in name that is not known is no error: the adapter is built, one warning is logged and
  // the obfs mode stays empty. The rows above differ, as they name a known plug-in with bad
  // options.
  ASSERT_TRUE(unknown);
  EXPECT_EQ(logs.Count("unknown plugin simple-obfs", log::LogLevel::WARNING), 1);
  EXPECT_TRUE((*unknown)->ObfsMode().empty());

  // kcptun carries streams only: UDP goes over TCP whatever the entry says.
  auto kcp = MakeShadowsocks("{" + base + R"(,"cipher":"aes-128-gcm","plugin":"kcptun","plugin-opts":{"key":"k"}})");
  ASSERT_TRUE(kcp) << kcp.error().Message();
  EXPECT_TRUE((*kcp)->SupportUOT());
  // The entry never sets udp-over-tcp, so this shows that creation itself changes the stored
  // option.
  EXPECT_TRUE((*kcp)->Option().UDPOverTCP);
  EXPECT_EQ((*kcp)->ObfsMode(), "kcptun");
  // An Error that converts to true means failure, so false here means that Close went well.
  EXPECT_FALSE((*kcp)->Close());
}

// The shadow-tls settings made at creation from the plug-in's options and
// the entry's client-fingerprint.
TEST(ShadowSocksAdapterTest, ShadowTLSSettings) {
  const std::string base = R"("name":"s","server":"127.0.0.1","port":8388,"password":"pw","cipher":"aes-128-gcm",)"
                           R"("plugin":"shadow-tls")";
  // The rows show how defaults are filled in. Without a version it becomes 2, and without alpn the
  // list becomes h2 and http/1.1, while an alpn given as an empty list stays empty; a missing list
  // and an empty one are not the same.
  struct Case {
    std::string extra;
    int version;
    std::vector<std::string> alpn;
    std::string clientFingerprint;
  } cases[] = {
      {R"(,"plugin-opts":{"host":"a.test","password":"x"})", 2, {"h2", "http/1.1"}, ""},
      {R"(,"plugin-opts":{"host":"a.test","version":3,"alpn":["h2"]},"client-fingerprint":"chrome")", 3, {"h2"},
       "chrome"},
      {R"(,"plugin-opts":{"host":"a.test","version":1,"alpn":["http/1.1"]})", 1, {"http/1.1"}, ""},
      {R"(,"plugin-opts":{"host":"a.test","alpn":[]})", 2, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto s = MakeShadowsocks("{" + base + c.extra + "}");
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->ObfsMode(), "shadow-tls");
    const auto& o = (*s)->ShadowTLSOption();
    // The options are there only for an adapter with this plug-in, so they are checked before the
    // lines below look inside.
    ASSERT_TRUE(o);
    EXPECT_EQ(o->Host, "a.test");
    EXPECT_EQ(o->Version, c.version);
    EXPECT_EQ(o->ALPN, c.alpn);
    EXPECT_EQ(o->ClientFingerprint, c.clientFingerprint);
  }
  auto r = MakeShadowsocks(R"({"name":"s","server":"127.0.0.1","port":8388,"password":"pw","cipher":"aes-128-gcm",)"
                           R"("plugin":"restls","plugin-opts":{"host":"a.test","password":"p","version-hint":"tls12"},)"
                           R"("client-fingerprint":"firefox"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->ObfsMode(), "restls");
  ASSERT_TRUE((*r)->RestlsConfig());
  // The fingerprint stands at the top level of the entry, not in plugin-opts, and creation has to
  // carry it into the plug-in's settings.
  EXPECT_EQ((*r)->RestlsConfig()->ClientFingerprint, "firefox");
  EXPECT_EQ((*r)->RestlsConfig()->Version, transport::restls::VersionHint::TLS12);
}

// One stream of testing/uot_server.hpp: every datagram comes back to its
// sender with the payload reversed.
awaitable<void> UotServer(std::shared_ptr<net::socket::TcpListener> l, ss::CipherPtr cipher, int version,
                          std::vector<uint8_t>* header) {
  // Takes a single connection and then ends. If the accept fails the coroutine just returns, and
  // the test notices through its own read.
  auto raw = co_await l->Accept();
  if (!raw.ok()) co_return;
  co_await UotServeOne(*raw, cipher, version, header, false);
}

TEST(ShadowSocksAdapterTest, UdpOverTcpBothVersions) {
  // Version 0 stands for an entry that chooses none. The server is run as version 1 for both 0 and
  // 1, so the adapter has to treat 0 like 1.
  for (int version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    auto l = ListenLoopback();
    uint16_t port = l->Addr()->GetAddrPort()->port;
    auto cipher = ss::PickCipher("chacha20-ietf-poly1305", {}, "uot-pw");
    ASSERT_TRUE(cipher.ok());
    // The server coroutine writes here through a pointer, so the vector is declared outside the
    // spawn and made anew for each version.
    std::vector<uint8_t> header;
    Spawn(UotServer(l, *cipher, version == 2 ? 2 : 1, &header), "uot server");
    auto s = MakeShadowsocks(fmt::format(R"({{"name":"s","server":"127.0.0.1","port":{},"password":"uot-pw",)"
                              R"("cipher":"chacha20-ietf-poly1305","udp":true,"udp-over-tcp":true,)"
                              R"("udp-over-tcp-version":{}}})",
                              port, version));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE((*s)->SupportUOT());
    Metadata m;
    // The destination is the same as the address given to WriteTo below. Nothing needs to listen
    // on it, as the server answers by itself.
    m.NetWork = NetWork::UDP;
    m.DstIP = IpAddr::V4(10, 9, 8, 7);
    m.DstPort = 53;
    auto pc = Await((*s)->ListenPacketContext(Context::Background(), m));
    ASSERT_TRUE(pc) << pc.error().Message();
    (void)(*pc)->SetReadDeadline(Clock::now() + kWait);
    AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(10, 9, 8, 7), 53);
    // Two datagrams of different length on one stream show that the boundaries between them are
    // kept: "abc" must come back as three bytes and "hello" as five.
    for (std::string text : {"abc", "hello"}) {
      ASSERT_TRUE(Await((*pc)->WriteTo(Bytes(text), to)));
      std::vector<uint8_t> b(100);
      auto r = Await((*pc)->ReadFrom(b));
      ASSERT_TRUE(r) << r.error().Message();
      // The text is turned round only after it was sent, so it now holds the expected answer:
      // "abc" went out and "cba" must come back.
      std::reverse(text.begin(), text.end());
      EXPECT_EQ(Text(std::span<const uint8_t>(b.data(), r->first)), text);
      // The answer has to carry the address the datagram was sent to, although the bytes came from
      // the loopback server.
      EXPECT_EQ(r->second->String(), "10.9.8.7:53");
    }
    // Only version 2 is checked for the header. It is the target in SOCKS5 address form: 1 for
    // IPv4, the four address bytes, then the port with its high byte first, so 53 is 0, 53.
    if (version == 2) EXPECT_EQ(header, (std::vector<uint8_t>{1, 10, 9, 8, 7, 0, 53}));
    (void)(*pc)->Close();
    (void)l->Close();
  }
}

// A 2022 server of our own with one user, named by an identity header.
awaitable<void> Serve2022(std::shared_ptr<net::socket::TcpListener> l,
                          std::shared_ptr<ss::shadowaead2022::Service> svc, std::vector<uint8_t>* target,
                          std::string* user) {
  auto raw = co_await l->Accept();
  if (!raw.ok()) co_return;
  (void)(*raw)->SetReadDeadline(Clock::now() + kWait);
  // The target and the user are known once this returns. Both are stored before the answer is
  // written, and the test relies on that order.
  auto a = co_await svc->Accept(*raw);
  if (!a.ok()) co_return;
  *target = a->target;
  *user = a->user;
  std::vector<uint8_t> b(4096);
  auto n = co_await a->conn->Read(b);
  if (!n.ok()) co_return;
  // The prefix makes the answer differ from the request, so a plain echo would not pass: "ping"
  // comes back as "got ping".
  std::string answer = "got " + std::string(reinterpret_cast<const char*>(b.data()), *n);
  (void)co_await a->conn->Write(Bytes(answer));
  (void)a->conn->Close();
}

awaitable<void> Serve2022Datagram(std::shared_ptr<net::socket::UdpConn> sock,
                                  std::shared_ptr<ss::shadowaead2022::Service> svc) {
  std::vector<uint8_t> b(65536), out(65536);
  // Serves one datagram and ends. The sender's address in r->second is kept, as the answer has to
  // go back there.
  auto r = co_await sock->ReadFrom(b);
  if (!r.ok()) co_return;
  auto p = svc->OpenPacket(std::span<uint8_t>(b.data(), r->first));
  if (!p.ok()) co_return;
  // The user's name goes into the answer because this coroutine has no other way to tell the test
  // whom it recognised.
  std::string answer = p->user + ":" + Text(p->payload);
  auto sealed = svc->SealPacket(out, p->session, p->target, Bytes(answer));
  if (sealed.ok()) (void)co_await sock->WriteTo(*sealed, r->second);
}

TEST(ShadowSocksAdapterTest, Edition2022WithIdentityHeader) {
  // The client's password is the two keys joined by a colon, server key first; the server gets
  // them apart, one in New and one in AddUser.
  const std::string serverKey = "MDEyMzQ1Njc4OWFiY2RlZg==", userKey = "dXNlci1rZXktMTIzNDU2Nw==";
  auto svc = ss::shadowaead2022::Service::New("2022-blake3-aes-128-gcm", serverKey);
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  // The name "dora" is not in the client's entry, so when it turns up in the results the server
  // must have found it by the user key.
  ASSERT_TRUE((*svc)->AddUser("dora", userKey).ok());
  // The server's UDP socket on the TCP listener's port number, as ss
  // servers listen; another port when a parallel test holds that one.
  std::shared_ptr<net::socket::TcpListener> l;
  // Starts out as an error so that the loop runs at least once; sock.ok() is both the loop's end
  // condition and the final check.
  Result<std::shared_ptr<net::socket::UdpConn>> sock = Error::New("no port");
  uint16_t port = 0;
  // An entry has one port for TCP and UDP, so both sockets need the same number. If the UDP one is
  // taken, the next round makes a new TCP listener and tries its port, ten times at most.
  for (int attempt = 0; attempt < 10 && !sock.ok(); ++attempt) {
    l = ListenLoopback();
    port = l->Addr()->GetAddrPort()->port;
    sock = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), port});
  }
  ASSERT_TRUE(sock.ok()) << sock.error().Message();
  std::vector<uint8_t> target;
  std::string user;
  // Both coroutines are started before the client dials, and target and user are locals of this
  // test that the first one writes to.
  Spawn(Serve2022(l, *svc, &target, &user), "ss2022 server");
  Spawn(Serve2022Datagram(*sock, *svc), "ss2022 udp");
  auto s = MakeShadowsocks(fmt::format(R"({{"name":"s","server":"127.0.0.1","port":{},"password":"{}:{}",)"
                            R"("cipher":"2022-blake3-aes-128-gcm","udp":true}})",
                            port, serverKey, userKey));
  ASSERT_TRUE(s) << s.error().Message();
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Host = "example.org";
  m.DstPort = 80;
  auto c = Await((*s)->DialContext(Context::Background(), m));
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->SetReadDeadline(Clock::now() + kWait);
  ASSERT_TRUE(Await((*c)->Write(Bytes("ping"))));
  std::vector<uint8_t> b(100);
  auto n = Await((*c)->Read(b));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(Text(std::span<const uint8_t>(b.data(), *n)), "got ping");
  // Reading these without a lock depends on the answer having arrived: the server stored both
  // values before it sent "got ping".
  EXPECT_EQ(user, "dora");
  // The target as a name: 3 for a domain, 11 for the length of "example.org", the name's bytes,
  // then port 80 as 0, 80. The name is sent as it is and not resolved on the client's side.
  std::vector<uint8_t> want = {3, 11};
  for (char ch : std::string("example.org")) want.push_back(uint8_t(ch));
  want.insert(want.end(), {0, 80});
  EXPECT_EQ(target, want);
  (void)(*c)->Close();

  Metadata u;
  u.NetWork = NetWork::UDP;
  u.DstIP = IpAddr::V4(10, 9, 8, 7);
  u.DstPort = 53;
  // The same adapter is used again, now for UDP. Its datagrams go to the same port number and are
  // answered by Serve2022Datagram.
  auto pc = Await((*s)->ListenPacketContext(Context::Background(), u));
  ASSERT_TRUE(pc) << pc.error().Message();
  (void)(*pc)->SetReadDeadline(Clock::now() + kWait);
  AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(10, 9, 8, 7), 53);
  ASSERT_TRUE(Await((*pc)->WriteTo(Bytes("query"), to)));
  auto r = Await((*pc)->ReadFrom(b));
  ASSERT_TRUE(r) << r.error().Message();
  // Proves two things at once: the identity header was matched to the user for a datagram too, and
  // the payload arrived whole.
  EXPECT_EQ(Text(std::span<const uint8_t>(b.data(), r->first)), "dora:query");
  EXPECT_EQ(r->second->String(), "10.9.8.7:53");
  (void)(*pc)->Close();
  (void)(*sock)->Close();
  (void)l->Close();
}

// v2ray-plugin's upgrade server of our own: the request head is kept, then
// the Shadowsocks stream under it must name the target and say "ping".
struct UpgradeSeen {
  // An empty error means that the server got through. If the accept itself fails the error is
  // empty as well, but then so is the target, which the test also checks.
  std::string target, host, error;
  bool raw = false;
  std::vector<uint8_t> request;
};

awaitable<void> UpgradeServer(std::shared_ptr<net::socket::TcpListener> l, ss::CipherPtr cipher, size_t targetLen,
                              std::shared_ptr<std::promise<UpgradeSeen>> out) {
  // Every way out of this coroutine sets the promise exactly once. A path that left it unset would
  // keep the test waiting for the result, and setting it twice throws.
  UpgradeSeen seen;
  auto raw = co_await l->Accept();
  if (!raw.ok()) co_return out->set_value(seen);
  (void)(*raw)->SetReadDeadline(Clock::now() + kWait);
  // Reading the request head can take in bytes that follow it. The same buffered connection is
  // handed to the upgrade below, so those bytes are not lost.
  auto bc = net::NewBufferedConn(*raw);
  auto req = co_await transport::ws::ReadUpgradeRequest(*bc);
  if (!req.ok()) {
    seen.error = req.error().Message();
    co_return out->set_value(seen);
  }
  // Stored before the upgrade is answered, so the request's details reach the test even when a
  // later step fails.
  seen.target = req->Target;
  seen.host = req->Get("Host");
  // Tells the two kinds of upgrade apart: a raw stream after the HTTP exchange, or real WebSocket
  // framing.
  seen.raw = transport::ws::IsV2rayHttpUpdate(*req);
  auto ws = co_await transport::ws::StreamUpgradedWebsocketConn(bc, *req);
  if (!ws.ok()) {
    seen.error = ws.error().Message();
    co_return out->set_value(seen);
  }
  // From here on there are two layers: the cipher reads and writes through the upgraded stream.
  auto c = cipher->StreamConn(*ws);
  // ReadFull fills exactly the size it is given, so the length must be known beforehand: for
  // "example.net" the target takes 15 bytes and "ping" 4, which makes 19.
  seen.request.resize(targetLen + 4);
  if (auto st = co_await net::ReadFull(*c, seen.request); !st.ok()) {
    seen.error = st.error().Message();
    co_return out->set_value(seen);
  }
  (void)co_await c->Write(Bytes("pong"));
  // The result is handed over before the last read, since that read ends only when the client
  // closes or the deadline passes.
  out->set_value(seen);
  std::vector<uint8_t> rest(16);
  (void)co_await c->Read(rest);  // until the client is done
}

TEST(ShadowSocksAdapterTest, V2rayPluginHttpUpgradeAndWebsocket) {
  struct Case {
    const char* name;
    std::string opts;
    // What the server should recognise in the request: true for both HTTP upgrade rows, with or
    // without fast open, and false for WebSocket.
    bool raw;
  } cases[] = {
      {"http upgrade", R"("v2ray-http-upgrade":true)", true},
      {"http upgrade, fast open", R"("v2ray-http-upgrade":true,"v2ray-http-upgrade-fast-open":true)", true},
      {"websocket", R"("v2ray-http-upgrade":false)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = ListenLoopback();
    uint16_t port = l->Addr()->GetAddrPort()->port;
    auto cipher = ss::PickCipher("aes-256-gcm", {}, "up-pw");
    ASSERT_TRUE(cipher.ok());
    Metadata m;
    m.NetWork = NetWork::TCP;
    m.Host = "example.net";
    m.DstPort = 443;
    // One byte for the kind of address, one for the name's length, 11 for the name and two for the
    // port: 15.
    size_t targetLen = 2 + std::string("example.net").size() + 2;
    // Shared, so that the promise lives as long as the coroutine needs it, even if a failed ASSERT
    // ends the test early.
    auto seen = std::make_shared<std::promise<UpgradeSeen>>();
    auto f = seen->get_future();
    Spawn(UpgradeServer(l, *cipher, targetLen, seen), "upgrade server");
    // The five braces at the end are one placeholder for the row's options and two escaped braces,
    // which close plugin-opts and the entry.
    auto s = MakeShadowsocks(fmt::format(R"({{"name":"s","server":"127.0.0.1","port":{},"password":"up-pw",)"
                              R"("cipher":"aes-256-gcm","plugin":"v2ray-plugin","plugin-opts":{{"mode":"websocket",)"
                              R"("host":"cdn.example","path":"/up","mux":false,{}}}}})",
                              port, c.opts));
    ASSERT_TRUE(s) << s.error().Message();
    auto conn = Await((*s)->DialContext(Context::Background(), m));
    ASSERT_TRUE(conn) << conn.error().Message();
    (void)(*conn)->SetReadDeadline(Clock::now() + kWait);
    // The client has to speak first: the server sends "pong" only after it has read the target and
    // all of "ping".
    ASSERT_TRUE(Await((*conn)->Write(Bytes("ping"))));
    std::vector<uint8_t> b(4);
    ASSERT_TRUE(Await(net::ReadFull(**conn, b)));
    EXPECT_EQ(Text(b), "pong");
    // Waits for the server's findings. The error is compared first, so that a failure on the
    // server's side is named before the fields it left empty.
    auto got = Get(f);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.target, "/up");
    EXPECT_EQ(got.host, "cdn.example");
    EXPECT_EQ(got.raw, c.raw);
    std::vector<uint8_t> want = {3, 11};
    for (char ch : std::string("example.net")) want.push_back(uint8_t(ch));
    // Port 443 with its high byte first is 1, 187, as 1 * 256 + 187 = 443. The payload follows at
    // once, with nothing between it and the target.
    want.insert(want.end(), {1, 187, 'p', 'i', 'n', 'g'});
    EXPECT_EQ(got.request, want);
    (void)(*conn)->Close();
    (void)l->Close();
  }
}

}  // namespace
}  // namespace krav::adapter::outbound
