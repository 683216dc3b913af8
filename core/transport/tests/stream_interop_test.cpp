// The stream transports against real peers on loopback: TLS against nginx
// and openssl s_server (SNI, ALPN, pinning, client certificates, every
// browser hello), REALITY and ECH against their test servers, WebSocket
// against python3-websockets (both sides) and behind nginx proxy_pass, h2
// against nghttpd, and the gRPC tunnel against python3-grpcio (both sides)
// and behind nginx grpc_pass.
#include "transport/gun/gun.hpp"
#include "transport/h2/h2.hpp"
#include "transport/h2/h2conn.hpp"
#include "transport/tls/tls.hpp"
#include "transport/ws/ws.hpp"

#include "component/ca/ca.hpp"
#include "component/tls/reality.hpp"
#include "component/utls/uconfig.hpp"
#include "net/conn/buffered_conn.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/reality_server.hpp"
#include "testing/stream_peers.hpp"
#include "testing/tcp.hpp"
#include "testing/tls13_server.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace krav::transport {
namespace {

using namespace krav::testsupport;

AddrPort Loopback(uint16_t port) { return AddrPort{IpAddr::V4(127, 0, 0, 1), port}; }

// Opens a fresh connection and sets one absolute read deadline, kWait from now. It is never
// renewed here, so it bounds the whole life of the connection: a silent peer becomes a read error
// instead of a hung test.
awaitable<Result<StreamConnPtr>> Tcp(uint16_t port) {
  auto c = co_await net::socket::TcpConn::Connect(Loopback(port));
  if (!c.ok()) co_return c.error();
  (void)(*c)->SetReadDeadline(Clock::now() + kWait);
  co_return StreamConnPtr(*c);
}

// Gives exactly n bytes or an error; whatever came before the error is not handed back.
awaitable<Result<std::string>> ReadN(StreamConnPtr c, size_t n) {
  std::string out(n, '\0');
  auto st = co_await net::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!st.ok()) co_return st.error();
  co_return out;
}

// Collects the stream until it ends, which works only with peers that close or half-close when
// done. On an open connection it waits until the read deadline passes.
awaitable<Result<std::string>> ReadAll(StreamConnPtr c) {
  std::string out;
  uint8_t buf[8192];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n.ok()) {
      // Once something has arrived, any error counts as the end, so an answer cut off by a reset
      // is still returned. Only a failure before the first byte, other than the end of the stream,
      // reaches the caller.
      if (n.error().Is(ErrEof()) || !out.empty()) co_return out;
      co_return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// The string is taken by value so that the coroutine frame owns the bytes while the write is
// suspended; callers may pass temporaries.
awaitable<Status> Send(StreamConnPtr c, std::string s) {
  auto w = co_await c->Write(Bytes(s));
  if (!w.ok()) co_return w.error();
  co_return Status();
}

// TLS over a fresh TCP connection, then one HTTP/1.0 GET; the answer.
awaitable<Result<std::string>> TLSGet(uint16_t port, tls::TLSConfig cfg, std::string* alpn = nullptr) {
  auto tcp = co_await Tcp(port);
  if (!tcp.ok()) co_return tcp.error();
  auto c = co_await tls::StreamTLSConn(Context::Background(), *tcp, cfg);
  if (!c.ok()) co_return c.error();
  // Filled in after the handshake and before the request, so the caller sees the protocol even
  // when the exchange after it fails. The pointer has to stay valid until the coroutine ends.
  if (alpn) *alpn = component::utls::GetTLSConnectionState(*c).NegotiatedProtocol;
  // HTTP/1.0 without keep-alive makes the server close after its answer, and that close is what
  // lets ReadAll finish.
  auto st = co_await Send(*c, "GET / HTTP/1.0\r\nHost: " + cfg.Host + "\r\n\r\n");
  if (!st.ok()) co_return st.error();
  co_return co_await ReadAll(*c);
}

// Gives each test its own directory and test PKI, and makes the PKI's CA known to the certificate
// store in component::ca. That store is shared state outside the fixture, so it is reset both
// before and after a test.
class StreamInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = std::make_unique<TestPKI>(dir_.path());
    // Reset first, so that nothing added earlier in the process can make a chain check pass.
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(pki_->ca.certPem));
  }
  void TearDown() override { component::ca::ResetCertificate(); }
  // Declared before pki_, so it is destroyed after it: the directory outlives the PKI that was
  // created with its path.
  TempDir dir_{"krav-stream-test"};
  std::unique_ptr<TestPKI> pki_;
};

// ---- TLS ----

TEST_F(StreamInterop, TLSAgainstNginx) {
  if (!HaveProgram(kNginxBin)) GTEST_SKIP() << "nginx missing";
  // A second CA, used only for the client certificate. nginx checks the client against this one,
  // while the client checks nginx against the fixture's CA, so a mix-up of the two directions
  // would fail.
  auto clientCA = MakeCert("Client CA", "", true, nullptr);
  auto client = MakeCert("client", "", false, &clientCA);
  WriteFile(dir_ / "clientca.pem", clientCA.certPem);
  uint16_t port = FreeLoopbackPort(), mtls = FreeLoopbackPort(), http1 = FreeLoopbackPort();
  NginxPeer nginx;
  // Doubled braces are literal braces for fmt. The servers differ in one point each: the first
  // offers h2, the second demands a client certificate, the third is plain TLS without h2. The
  // numbered arguments let all of them share the same certificate and key.
  ASSERT_TRUE(nginx.Start(fmt::format(R"(  server {{ listen 127.0.0.1:{0} ssl http2; ssl_certificate {2}; ssl_certificate_key {3};
    location / {{ return 200 "sni=$ssl_server_name\n"; }} }}
  server {{ listen 127.0.0.1:{1} ssl; ssl_certificate {2}; ssl_certificate_key {3};
    ssl_client_certificate {4}; ssl_verify_client on;
    location / {{ return 200 "client=$ssl_client_verify\n"; }} }}
  server {{ listen 127.0.0.1:{5} ssl; ssl_certificate {2}; ssl_certificate_key {3};
    location / {{ return 200 "sni=$ssl_server_name\n"; }} }}
)",
                                      port, mtls, pki_->certFile, pki_->keyFile, (dir_ / "clientca.pem").string(), http1),
                          mtls))
      << nginx.Log();
  tls::TLSConfig cfg;
  cfg.Host = "localhost";
  // Only http/1.1 is offered because TLSGet writes a textual request; if nginx picked h2 on this
  // port, it would not understand it.
  cfg.NextProtos = {"http/1.1"};
  std::string alpn;
  auto r = Await(TLSGet(port, cfg, &alpn));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->find("sni=localhost"), std::string::npos) << *r;
  EXPECT_EQ(alpn, "http/1.1");

  // ALPN as offered.
  tls::TLSConfig h2 = cfg;
  h2.NextProtos = {"h2", "http/1.1"};
  // Handshake only, without a request: after h2 is chosen the connection would need HTTP/2 frames,
  // which TLSGet does not write.
  auto tcp = Await(Tcp(port));
  ASSERT_TRUE(tcp);
  auto c = Await(tls::StreamTLSConn(Context::Background(), *tcp, h2));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(component::utls::GetTLSConnectionState(*c).NegotiatedProtocol, "h2");
  (void)(*c)->Close();

  // A pinned fingerprint replaces the chain check; a wrong one fails.
  tls::TLSConfig pinned = cfg;
  // With the test CA gone from the store, the chain of the nginx certificate can no longer be
  // verified that way, so a success below has to come from the pin.
  component::ca::ResetCertificate();
  pinned.FingerPrint = CertSha256Hex(pki_->leaf);
  auto p = Await(TLSGet(port, pinned));
  EXPECT_TRUE(p) << p.error().Message();
  pinned.FingerPrint = std::string(64, '0');
  EXPECT_FALSE(Await(TLSGet(port, pinned)));
  // Put back for the remaining steps, which check the chain again.
  ASSERT_TRUE(component::ca::AddCertificate(pki_->ca.certPem));

  // The client certificate, and the refusal without one.
  tls::TLSConfig withCert = cfg;
  withCert.Certificate = client.certPem;
  withCert.PrivateKey = client.keyPem;
  auto m = Await(TLSGet(mtls, withCert));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_NE(m->find("client=SUCCESS"), std::string::npos) << *m;
  // nginx may complete the handshake and then answer with an error page when the required
  // certificate is absent. A failed exchange and an answer without SUCCESS are therefore both
  // accepted.
  auto none = Await(TLSGet(mtls, cfg));
  EXPECT_TRUE(!none || none->find("client=SUCCESS") == std::string::npos);

  // Every browser hello (on a port without h2: the shapes offer it).
  for (const char* fp : {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "none"}) {
    SCOPED_TRACE(fp);
    tls::TLSConfig f = cfg;
    f.ClientFingerprint = fp;
    // The request is the same HTTP/1.0 text for each shape, so the server must not be able to
    // choose h2, even where the hello offers it.
    auto got = Await(TLSGet(http1, f));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_NE(got->find("sni=localhost"), std::string::npos);
  }
}

TEST_F(StreamInterop, TLSAgainstOpensslServer) {
  if (!HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl missing";
  PeerProcess s;
  uint16_t port = FreeLoopbackPort();
  // With -www, s_server answers a GET with a status page about the TLS session, which is why the
  // test looks for the word Cipher. It does so whatever ALPN chose, so the HTTP/1.0 request works
  // here even after h2 was negotiated.
  ASSERT_TRUE(s.Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                       pki_->certFile, "-key", pki_->keyFile, "-alpn", "h2,http/1.1", "-www"}));
  ASSERT_TRUE(s.WaitForPort(port));
  for (std::string fp : {"", "chrome", "firefox"}) {
    SCOPED_TRACE(fp);
    tls::TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.NextProtos = {"h2"};
    cfg.ClientFingerprint = fp;
    std::string alpn;
    auto r = Await(TLSGet(port, cfg, &alpn));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_NE(r->find("Cipher"), std::string::npos);
    // With a browser shape only the page is checked, not the negotiated protocol.
    if (fp.empty()) EXPECT_EQ(alpn, "h2");
  }
}

TEST_F(StreamInterop, RealityNeedsAFingerprintAndReachesTheServer) {
  namespace rt = component::tls::realitytest;
  rt::Server server(rt::Mode::WrongProofEC);
  component::tls::detail::RealityTestHooks hooks;
  // The client under test gets the server's own root through the hooks, not through the
  // component::ca store that the fixture fills.
  hooks.Roots = std::make_shared<component::tls::CertPool>();
  hooks.Roots->AddCert(server.Root().parsed);
  hooks.LingerUnit = std::chrono::milliseconds(1);
  component::tls::detail::SetRealityTestHooks(hooks);
  component::tls::RealityConfig rc;
  rc.PublicKey = server.PublicKey();
  tls::TLSConfig cfg;
  cfg.Host = "reality.test";
  cfg.Reality = rc;

  // Without a browser hello nothing is sent.
  auto pair = MakeTcpPair();
  auto r = Await(tls::StreamTLSConn(Context::Background(), pair.client, cfg));
  // The refusal comes from the configuration alone: cfg has a REALITY section but no client
  // fingerprint yet.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "REALITY is based on uTLS, please set a client-fingerprint");
  (void)pair.client->Close();
  // The client end was closed just before, so this read ends at once instead of waiting for the
  // deadline. Zero bytes or an error both show that no hello went out.
  auto rest = Await(ReadAll(pair.server));
  EXPECT_TRUE(!rest || rest->empty());

  // With one, the REALITY client runs (this server gives no proof).
  cfg.ClientFingerprint = "chrome";
  auto tcp = Await(Tcp(server.Port()));
  ASSERT_TRUE(tcp);
  auto c = Await(tls::StreamTLSConn(Context::Background(), *tcp, cfg));
  ASSERT_FALSE(c);
  // The exact error matters: a refused connection or an ordinary TLS failure would also leave c
  // empty, but would not show that the proof was checked.
  EXPECT_TRUE(c.error().Is(component::tls::ErrRealityAuthFailed())) << c.error().Message();
  // The server opened the client's token, so the hello was built correctly and the failure lies in
  // the missing proof. The test waits for this because the server records what it saw
  // independently of the client's return.
  EXPECT_TRUE(server.WaitFor([](const rt::Seen& s) { return s.tokenOpened; }).tokenOpened);
  // Empty hooks replace the ones set above, which would otherwise stay in force for later REALITY
  // handshakes in this process.
  component::tls::detail::SetRealityTestHooks({});
}

TEST_F(StreamInterop, ECHAccepted) {
  TestTLS13ServerOptions o;
  o.CertNames = {"inner.test"};
  o.ECHKeys = {MakeECHKey("public.example", 9)};
  TestTLS13Server server(o);
  ASSERT_TRUE(component::ca::AddCertificate(server.Root().certPem));
  auto list = server.ConfigList();
  for (std::string fp : {"", "chrome"}) {
    SCOPED_TRACE(fp);
    tls::TLSConfig cfg;
    cfg.Host = "inner.test";
    cfg.ClientFingerprint = fp;
    cfg.ECH = std::make_shared<component::ech::Config>();
    // A coroutine lambda reads its captures from the function object, not from its own frame. The
    // object sits in cfg.ECH, which therefore has to live until the handshake is over; list itself
    // is a copy.
    cfg.ECH->GetEncryptedClientHelloConfigList = [list](ContextPtr, std::string) -> awaitable<Result<std::vector<uint8_t>>> {
      co_return list;
    };
    auto tcp = Await(Tcp(server.Port()));
    ASSERT_TRUE(tcp);
    auto c = Await(tls::StreamTLSConn(Context::Background(), *tcp, cfg));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_TRUE(component::utls::GetTLSConnectionState(*c).ECHAccepted);
    // The connection is passed as a parameter, so the coroutine frame holds its own reference to
    // it; the lambda needs no captures.
    auto echo = Await([](StreamConnPtr c) -> awaitable<Result<std::string>> {
      auto st = co_await Send(c, "ping");
      if (!st.ok()) co_return st.error();
      co_return co_await ReadN(c, 4);
    }(*c));
    ASSERT_TRUE(echo) << echo.error().Message();
    EXPECT_EQ(*echo, "ping");
    (void)(*c)->Close();
  }
  // One record is expected per pass of the loop. The server writes them on its own schedule, hence
  // the wait before the vector is indexed.
  auto seen = server.WaitSeen(2);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(seen[0].ECHAccepted);
  EXPECT_EQ(seen[0].InnerServerName, "inner.test");
  // Only the public name of the ECH key is visible in the outer hello; the name really asked for
  // travels encrypted in the inner one.
  EXPECT_EQ(seen[0].OuterServerName, "public.example");
}

// ---- WebSocket ----

// Echoes every message; "frag" is answered with a message in three
// fragments and then "END"; "early" with the early data it got.
const char* kWsEcho = R"PY(
import asyncio, base64, sys
import websockets

async def handler(ws, path):
    proto = ws.request_headers.get('Sec-WebSocket-Protocol', '')
    async for msg in ws:
        if msg == b'frag':
            await ws.send([b'AAA', b'BBB', b'CCC'])
            await ws.send(b'END')
        elif msg == b'early':
            s = proto.replace('-', '+').replace('_', '/')
            s += '=' * (-len(s) % 4)
            await ws.send(base64.b64decode(s) if proto else b'none')
            await ws.send(path.encode())
        else:
            await ws.send(msg)

async def main():
    async with websockets.serve(handler, '127.0.0.1', int(sys.argv[1]), ping_interval=0.05, ping_timeout=20,
                                max_size=None):
        await asyncio.Future()

asyncio.run(main())
)PY";

// Early data has no field of its own here: the tests switch it on with an ed query in the path, as
// in /ws?ed=2048.
ws::WebsocketConfig WsConfig(uint16_t port, std::string path = "/") {
  ws::WebsocketConfig c;
  c.Host = "127.0.0.1";
  c.Port = std::to_string(port);
  c.Path = std::move(path);
  return c;
}

TEST_F(StreamInterop, WebSocketAgainstPythonEcho) {
  if (!HaveProgram(kPython3)) GTEST_SKIP() << "python3 missing";
  uint16_t port = FreeLoopbackPort();
  PythonPeer py;
  ASSERT_TRUE(py.Start(kWsEcho, {std::to_string(port)}, port)) << py.Log();
  auto tcp = Await(Tcp(port));
  ASSERT_TRUE(tcp);
  auto cfg = WsConfig(port);
  auto c = Await(ws::StreamWebsocketConn(Context::Background(), *tcp, cfg));
  ASSERT_TRUE(c) << c.error().Message() << py.Log();
  // The sizes sit on the edges of the WebSocket length field: 125 is the last that fits the 7-bit
  // form, 126 the first with a 16-bit length, and 65536 the first with a 64-bit length.
  for (size_t n : {size_t(125), size_t(126), size_t(65536)}) {
    SCOPED_TRACE(n);
    std::string data = RandomBytes(n, uint32_t(n));
    ASSERT_TRUE(Await(Send(*c, data)));
    auto back = Await(ReadN(*c, n));  // pings come between, never read
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, data);
  }
  ASSERT_TRUE(Await(Send(*c, "frag")));
  auto frag = Await(ReadN(*c, 6));
  ASSERT_TRUE(frag) << frag.error().Message();
  EXPECT_EQ(*frag, "AAAEND");  // the continuation frames are dropped
  (void)(*c)->Close();

  // ed=2048: the first 2048 bytes travel in the handshake.
  auto tcp2 = Await(Tcp(port));
  ASSERT_TRUE(tcp2);
  auto ed = WsConfig(port, "/ws?ed=2048");
  // This returns before the upgrade request is sent, since the request has to carry bytes that are
  // only known at the first Write.
  auto e = Await(ws::StreamWebsocketConn(Context::Background(), *tcp2, ed));
  ASSERT_TRUE(e);
  // 5 + 2995 = 3000 bytes. The handshake takes the first 2048, which leaves 3000 - 2048 = 952 for
  // an ordinary message.
  std::string first = "early" + std::string(2995, 'e');
  auto w = Await((*e)->Write(Bytes(first)));
  ASSERT_TRUE(w) << w.error().Message();
  // Write reports all the caller's bytes, including the 2048 that went into the handshake and not
  // into a frame.
  EXPECT_EQ(*w, 3000u);
  // The server's first message: the rest (952 bytes) is no "early" command,
  // so it comes back as an echo.
  auto echoed = Await(ReadN(*e, 952));
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(*echoed, first.substr(2048));
  (void)(*e)->Close();
}

// Our server: echoes what the client sends.
awaitable<void> ServeOne(std::shared_ptr<net::socket::TcpListener> l) {
  // Runs until Accept fails, which is how closing the listener at the end of the test stops the
  // task.
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    // A task per connection, so an open session does not keep the next client waiting. The
    // connection is a parameter and not a capture because the lambda object may be gone while the
    // coroutine still runs.
    Spawn(
        [](StreamConnPtr s) -> awaitable<void> {
          auto bc = net::NewBufferedConn(s);
          auto req = co_await ws::ReadUpgradeRequest(*bc);
          if (!req.ok()) co_return;
          // The same buffered connection must be handed on: reading the request may already have
          // pulled in bytes that follow it, and those exist only in its buffer.
          auto conn = co_await ws::StreamUpgradedWebsocketConn(bc, *req);
          if (!conn.ok()) co_return;
          uint8_t buf[16384];
          for (;;) {
            auto n = co_await (*conn)->Read(buf);
            if (!n.ok()) break;
            if (!(co_await (*conn)->Write({buf, *n})).ok()) break;
          }
          (void)(*conn)->Close();
        }(*c),
        "test ws server");
  }
}

// Covers the three forms of the frame length. The server reads at most 16384 bytes at a time, so
// the 70000 bytes pass through it in at least five pieces, and the client gathers messages until
// it has n bytes. The pong to the final ping is not awaited. OK is printed only after the
// connection closed without an exception.
const char* kWsClient = R"PY(
import asyncio, sys
import websockets

async def main():
    async with websockets.connect(sys.argv[1], max_size=None) as ws:
        for n in (1, 125, 126, 70000):
            data = bytes((i * 7) % 256 for i in range(n))
            await ws.send(data)
            got = b''
            while len(got) < n:
                got += await ws.recv()
            if got != data:
                print('MISMATCH', n); return
        await ws.ping()
    print('OK')

asyncio.run(main())
)PY";

TEST_F(StreamInterop, ServerUpgradeUnderPythonClientAndNginx) {
  if (!HaveProgram(kPython3) || !HaveProgram(kNginxBin)) GTEST_SKIP() << "python3 or nginx missing";
  auto l = ListenLoopback();
  Spawn(ServeOne(l), "test ws accept");
  uint16_t port = l->Addr()->GetAddrPort()->port;
  WriteFile(dir_ / "client.py", kWsClient);
  // Standard error is folded into the output, so a Python traceback both breaks the exact
  // comparison with OK and shows up in the failure text.
  auto direct = RunCommand(std::string(kPython3) + " " + (dir_ / "client.py").string() + " ws://127.0.0.1:" +
                           std::to_string(port) + "/x 2>&1");
  EXPECT_EQ(direct.out, "OK\n");

  // The same server is now reached through nginx. Upgrade and Connection are hop-by-hop headers
  // that a proxy does not forward by itself, so the configuration sets them again, and the upgrade
  // needs HTTP/1.1 towards the upstream.
  uint16_t front = FreeLoopbackPort();
  NginxPeer nginx;
  ASSERT_TRUE(nginx.Start(fmt::format(R"(  server {{ listen 127.0.0.1:{}; location / {{
    proxy_pass http://127.0.0.1:{}; proxy_http_version 1.1; proxy_buffering off;
    proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection "upgrade"; }} }}
)",
                                      front, port),
                          front))
      << nginx.Log();
  auto behind = RunCommand(std::string(kPython3) + " " + (dir_ / "client.py").string() + " ws://127.0.0.1:" +
                           std::to_string(front) + "/x 2>&1");
  EXPECT_EQ(behind.out, "OK\n");

  // Our client through nginx: early data comes back first; raw mode
  // carries bytes without a key.
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw);
    auto tcp = Await(Tcp(front));
    ASSERT_TRUE(tcp);
    auto cfg = WsConfig(front, "/ws?ed=64");
    cfg.V2rayHttpUpgrade = raw;
    auto c = Await(ws::StreamWebsocketConn(Context::Background(), *tcp, cfg));
    ASSERT_TRUE(c);
    // Without raw mode, 64 of the 500 bytes travel in the handshake and the other 436 after it.
    // The server must return the early part from its first reads, or the echo would come back
    // short or out of order.
    std::string data = RandomBytes(500, 11);
    ASSERT_TRUE(Await(Send(*c, data)));
    auto back = Await(ReadN(*c, data.size()));
    ASSERT_TRUE(back) << back.error().Message() << nginx.Log();
    EXPECT_EQ(*back, data);
    (void)(*c)->Close();
  }
  (void)l->Close();
}

// ---- HTTP/2 ----

TEST_F(StreamInterop, H2PutAgainstNghttpd) {
  if (!HaveProgram(kNghttpd)) GTEST_SKIP() << "nghttpd missing (nghttp2-server)";
  uint16_t port = FreeLoopbackPort();
  std::filesystem::create_directories(dir_ / "htdocs");
  PeerProcess s;
  // Without TLS the peer speaks HTTP/2 directly on the TCP connection. The verbose output goes to
  // a file because the stream ids in it are checked at the end.
  ASSERT_TRUE(s.Start({kNghttpd, "--no-tls", "-v", "-a", "127.0.0.1", "-d", (dir_ / "htdocs").string(),
                       std::to_string(port)},
                      (dir_ / "nghttpd.log").string()));
  ASSERT_TRUE(s.WaitForPort(port));
  auto tcp = Await(Tcp(port));
  ASSERT_TRUE(tcp);
  // The request is not opened yet at this point; the first read or write does that, which is what
  // makes the race below possible.
  auto c = Await(h2::StreamH2Conn(Context::Background(), *tcp, {{"127.0.0.1"}, "/upload"}));
  ASSERT_TRUE(c) << c.error().Message();
  // A read and a write race to open the request.
  auto reader = Start(ReadAll(*c));
  ASSERT_TRUE(Await(Send(*c, "payload")));
  (void)(*c)->CloseWrite();
  // ReadAll finishes because the peer ends its response once CloseWrite has ended the request
  // body.
  auto body = Get(reader);
  ASSERT_TRUE(body) << body.error().Message();
  // The served directory was just created and holds no /upload, so the page that nghttpd returns
  // names a 404.
  EXPECT_NE(body->find("404"), std::string::npos) << *body;  // any status is fine
  (void)(*c)->Close();
  // The peer is stopped before its log is read, so that the text is complete.
  s.Stop();
  std::string log = ReadFile(dir_ / "nghttpd.log");
  EXPECT_NE(log.find("stream_id=1"), std::string::npos) << log;
  // Client streams in HTTP/2 have odd ids, so a second request would be stream 3. Its absence
  // shows that the racing read and write shared one request.
  EXPECT_EQ(log.find("stream_id=3"), std::string::npos) << log;
}

// ---- gRPC ----

// Echoes each gun message as it is, on any of the paths given.
const char* kGunEcho = R"PY(
import sys
from concurrent import futures
import grpc

def echo(request_iterator, context):
    for m in request_iterator:
        yield m

handlers = []
for path in sys.argv[2:]:
    service, method = path.strip('/').rsplit('/', 1)
    handlers.append(grpc.method_handlers_generic_handler(service, {
        method: grpc.stream_stream_rpc_method_handler(echo)}))
server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
server.add_generic_rpc_handlers(handlers)
server.add_insecure_port('127.0.0.1:' + sys.argv[1])
server.start()
server.wait_for_termination()
)PY";

// Builds the messages by hand: 0x0a is the protobuf tag of field 1 with a length, then a varint
// and the data. The 25600-byte chunk has the length bytes 80 c8 01. The echo may be cut at other
// places than the input, so only the joined data is compared.
const char* kGunClient = R"PY(
import sys
import grpc

def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7f) | 0x80); n >>= 7
    out.append(n)
    return bytes(out)

def msg(data):
    return b'\x0a' + varint(len(data)) + data

def unmsg(m):
    n, shift, i = 0, 0, 1
    while True:
        b = m[i]; i += 1
        n |= (b & 0x7f) << shift; shift += 7
        if not b & 0x80: break
    return m[i:i+n]

channel = grpc.insecure_channel(sys.argv[1])
call = channel.stream_stream(sys.argv[2])
chunks = [b'hello', bytes(range(256)) * 100, b'bye']
got = b''.join(unmsg(m) for m in call(iter([msg(c) for c in chunks])))
print('OK' if got == b''.join(chunks) else 'MISMATCH %d' % len(got))
)PY";

// Each call opens a new TCP connection. The transport can call it whenever it needs one, so the
// port is captured by value.
gun::DialFunc DialTo(uint16_t port) {
  return [port](ContextPtr) -> awaitable<Result<StreamConnPtr>> { co_return co_await Tcp(port); };
}

// Writes all of data before it reads anything, so it relies on the peer and the connection to take
// the whole input while the echo is already coming back.
awaitable<Result<std::string>> Exchange(StreamConnPtr c, std::string data) {
  auto st = co_await Send(c, data);
  if (!st.ok()) co_return st.error();
  co_return co_await ReadN(c, data.size());
}

TEST_F(StreamInterop, GunClientAgainstGrpcio) {
  if (!HaveProgram(kPython3)) GTEST_SKIP() << "python3 missing";
  uint16_t port = FreeLoopbackPort();
  PythonPeer py;
  // The first argument is the port, the rest are the paths the server registers. grpcio rejects a
  // call to any other path, so an echo also proves that the path was built correctly.
  ASSERT_TRUE(py.Start(kGunEcho, {std::to_string(port), "/GunService/Tun", "/abc/Tun", "/x/y"}, port)) << py.Log();
  // A plain name becomes the service part, abc giving /abc/Tun, while a name with a leading slash,
  // /x/y, is used as the full path.
  for (std::string name : {"", "abc", "/x/y"}) {
    SCOPED_TRACE(name);
    gun::Config cfg;
    cfg.ServiceName = name;
    cfg.Host = "127.0.0.1";
    auto t = gun::NewTransport(DialTo(port), std::nullopt, cfg);
    // Dial returns a connection and not a Result, so a failure to connect appears at the first
    // read or write, here inside Exchange.
    auto c = t->Dial();
    // More than the 65535 bytes of the initial HTTP/2 window, so in that case the transfer also
    // depends on window updates.
    std::string data = RandomBytes(100000, 5);
    auto r = Await(Exchange(c, data));
    ASSERT_TRUE(r) << r.error().Message() << py.Log();
    EXPECT_EQ(*r, data);
    (void)c->Close();
    (void)t->Close();
  }
}

// Like the WebSocket accept loop, it ends when the listener is closed and gives each connection
// its own task. One HTTP/2 connection can carry several calls, and the handler is run for those.
awaitable<void> ServeH2(std::shared_ptr<net::socket::TcpListener> l, gun::HttpHandler handler) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    Spawn(h2::Serve(*c, handler), "test h2 conn");
  }
}

// Writes each piece back before it reads the next, so it holds at most 16384 bytes. It leaves the
// connection open on return; closing is up to the caller.
awaitable<void> EchoConn(StreamConnPtr c) {
  uint8_t buf[16384];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n.ok()) co_return;
    if (!(co_await c->Write({buf, *n})).ok()) co_return;
  }
}

TEST_F(StreamInterop, GunServerUnderGrpcioAndNginx) {
  if (!HaveProgram(kPython3) || !HaveProgram(kNginxBin)) GTEST_SKIP() << "python3 or nginx missing";
  auto l = ListenLoopback();
  Spawn(ServeH2(l, gun::NewServerHandler("GunService", &EchoConn)), "test gun accept");
  uint16_t port = l->Addr()->GetAddrPort()->port;
  WriteFile(dir_ / "client.py", kGunClient);
  auto r = RunCommand(std::string(kPython3) + " " + (dir_ / "client.py").string() + " 127.0.0.1:" +
                      std::to_string(port) + " /GunService/Tun 2>&1");
  EXPECT_EQ(r.out, "OK\n");

  // Through nginx grpc_pass, over TLS, with our client.
  uint16_t front = FreeLoopbackPort();
  NginxPeer nginx;
  ASSERT_TRUE(nginx.Start(fmt::format(R"(  server {{ listen 127.0.0.1:{} ssl http2; ssl_certificate {}; ssl_certificate_key {};
    location /GunService/Tun {{ grpc_pass grpc://127.0.0.1:{}; }} }}
)",
                                      front, pki_->certFile, pki_->keyFile, port),
                          front))
      << nginx.Log();
  tls::TLSConfig tc;
  tc.Host = "localhost";
  tc.NextProtos = {"h2"};
  gun::Config cfg;
  cfg.Host = "localhost";
  auto t = gun::NewTransport(DialTo(front), tc, cfg);
  // Three connections one after another from the same transport: closing one must not make the
  // transport unusable for the next.
  for (int i = 0; i < 3; ++i) {
    auto c = t->Dial();
    std::string data = RandomBytes(50000, uint32_t(i));
    auto e = Await(Exchange(c, data));
    ASSERT_TRUE(e) << e.error().Message() << nginx.Log();
    EXPECT_EQ(*e, data);
    (void)c->Close();
  }
  (void)t->Close();

  // ALPN other than h2 is refused.
  tls::TLSConfig http1 = tc;
  http1.NextProtos = {"http/1.1"};
  // nginx accepts http/1.1 on this port, so the TLS handshake itself succeeds. The refusal is the
  // client's own, made after it sees the negotiated protocol.
  auto bad = gun::NewTransport(DialTo(front), http1, cfg);
  auto c = bad->Dial();
  std::vector<uint8_t> buf(4);
  // The first read is where the error surfaces, as Dial had no way to report it.
  auto rr = Await(c->Read(buf));
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().Message(), "http2: unexpected ALPN protocol http/1.1, want h2");
  (void)bad->Close();
  (void)l->Close();
}

}  // namespace
}  // namespace krav::transport
