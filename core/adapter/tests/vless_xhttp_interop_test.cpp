// The vless adapter over XHTTP against our own XHTTP handler (no Debian
// peer speaks XHTTP) with the VLESS test server of testing/vision_peers.hpp
// as its connection handler: every mode over HTTP/1.1 with TLS, HTTP/2
// with TLS and h2c, curl through the mixed port fetching and uploading a
// MiB from and to a loopback nginx; a DNS question to dnsmasq as XUDP
// through the VLESS server of the listeners; nginx in front (grpc_pass to
// the handler's h2c, proxy_pass without buffering to its HTTP/1.1);
// download-settings to a second address of the handler; reuse-settings
// carrying three dials on one HTTP/2 connection; every mode over HTTP/3
// on the handler's QUIC front, HTTP/3 downloads beside HTTP/2 uploads, and
// an enabled ECH refused by the HTTP/3 dial; mode auto over REALITY (the
// core's REALITY server in front of the handler) taking stream-one.
#include "adapter/outbound/vless.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/outbound_interop.hpp"
#include "component/ca/ca.hpp"
#include "component/tls/hybrid.hpp"
#include "component/utls/server_conn.hpp"
#include "listener/reality/reality.hpp"
#include "listener/vless/vless.hpp"
#include "testing/base64.hpp"
#include "testing/async.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/dns_check.hpp"
#include "testing/files.hpp"
#include "testing/mixed_core.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "testing/vision_peers.hpp"
#include "testing/xhttp_front.hpp"
#include "net/socket/udp_conn.hpp"
#include "common/lanes.hpp"
#include "transport/quic/quic.hpp"
#include "transport/xhttp/h3.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;
namespace xhttp = transport::xhttp;
using FrontKind = XhttpFront::Kind;

// One MiB (1 << 20 = 1,048,576 bytes). The served file, the upload source and the expected value
// come from separate calls, so the arguments must stay fixed.
std::string MiB() { return RandomBytes(1 << 20, 31); }

// The handler behind a QUIC listener on a loopback UDP port (ALPN "h3"),
// counting the connections it accepted.
class XhttpH3Front {
 public:
  // A constructor cannot return an error, so a failed listen throws and fails the test. The
  // handler is stored before the accept loop is spawned, because a connection may arrive at once.
  XhttpH3Front(xhttp::ServerHandlerPtr h, const std::string& certPem, const std::string& keyPem)
      : state_(std::make_shared<State>()) {
    state_->handler = std::move(h);
    // Port 0 lets the system choose a free port. The real number is read back from the socket for
    // Port().
    auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
    if (!pc.ok()) throw std::runtime_error(pc.error().Message());
    port_ = (*pc)->LocalAddr()->GetAddrPort()->port;
    transport::quic::Listener::Options o;
    o.CertificatePEM = certPem;
    o.KeyPEM = keyPem;
    o.ALPN = {"h3"};
    o.Transport = xhttp::H3ServerSettings();
    auto l = transport::quic::Listener::Listen(*pc, o);
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    listener_ = *l;
    // The loop gets its own references to the listener and the state and not this, so it may still
    // be suspended when the front is destroyed.
    Spawn(acceptLoop(listener_, state_), "xhttp test h3 front");
  }
  // Closing the listener is the only stop signal: acceptLoop runs until Accept returns an error.
  ~XhttpH3Front() { listener_->Close(); }
  // A copy would share the listener, and the first one destroyed would close it for the other.
  XhttpH3Front(const XhttpH3Front&) = delete;
  XhttpH3Front& operator=(const XhttpH3Front&) = delete;

  uint16_t Port() const { return port_; }
  int Accepted() const { return state_->accepted.load(); }

 private:
  // Shared between the front, the accept loop and the connections in progress. The counter is
  // atomic because a test reads it while the loop may be adding to it.
  struct State {
    xhttp::ServerHandlerPtr handler;
    std::atomic<int> accepted{0};
  };
  static awaitable<void> acceptLoop(transport::quic::ListenerPtr l, std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await l->Accept(Context::Background());
      if (!c.ok()) co_return;
      // Counted before the connection is served, so once a transfer has succeeded its connection
      // is already in Accepted().
      st->accepted.fetch_add(1);
      // Serving is spawned on the connection's own executor and not awaited, so the loop returns
      // to Accept and several connections can run side by side.
      SpawnOn((*c)->GetExecutor(), xhttp::ServeH3(*c, st->handler), "xhttp test h3 conn");
    }
  }

  uint16_t port_ = 0;
  transport::quic::ListenerPtr listener_;
  std::shared_ptr<State> state_;
};

// The handler behind the core's REALITY server: an authenticated client
// gets HTTP/2 or HTTP/1.1 as its ALPN says; counting the connections.
class XhttpRealityFront {
 public:
  // The listener comes first in the member order, so it is bound before the state exists. Clients
  // are accepted only after the handler and the builder are filled in and the loop is spawned.
  XhttpRealityFront(xhttp::ServerHandlerPtr h, listener::reality::BuilderPtr b)
      : listener_(ListenLoopback()), state_(std::make_shared<State>()) {
    state_->handler = std::move(h);
    state_->builder = std::move(b);
    Spawn(acceptLoop(listener_, state_), "xhttp test reality front");
  }
  ~XhttpRealityFront() { (void)listener_->Close(); }
  XhttpRealityFront(const XhttpRealityFront&) = delete;
  XhttpRealityFront& operator=(const XhttpRealityFront&) = delete;

  uint16_t Port() const { return listener_->Addr()->GetAddrPort()->port; }
  // Counts completed REALITY handshakes, not accepted sockets, so an increase shows that a client
  // got through the handshake.
  int Served() const { return state_->served.load(); }

 private:
  struct State {
    xhttp::ServerHandlerPtr handler;
    listener::reality::BuilderPtr builder;
    std::atomic<int> served{0};
  };
  static awaitable<void> serve(StreamConnPtr raw, std::shared_ptr<State> st) {
    // A named local lives in the coroutine frame, so the list stays valid while the handshake is
    // suspended.
    const std::vector<std::string> alpn = {"h2", "http/1.1"};
    auto op = st->builder->Handshake(raw, alpn);
    auto r = co_await std::move(op);
    if (!r.ok()) {
      (void)raw->Close();
      co_return;
    }
    st->served.fetch_add(1);
    // The negotiated protocol is read from the concrete server connection. If the cast yields
    // null, or ALPN chose something other than h2, the connection is served as HTTP/1.1.
    auto tls = std::dynamic_pointer_cast<component::utls::ServerConn13>(*r);
    if (tls && tls->ConnectionState().NegotiatedProtocol == "h2") co_return co_await xhttp::ServeH2(*r, st->handler);
    co_await xhttp::ServeH1(*r, st->handler);
  }
  static awaitable<void> acceptLoop(std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok()) co_return;
      // The handshake runs in its own coroutine, so a client that stalls in it does not hold up
      // the next Accept.
      Spawn(serve(*c, st), "xhttp test reality conn");
    }
  }

  std::shared_ptr<net::socket::TcpListener> listener_;
  std::shared_ptr<State> state_;
};

// Starts with a comma because it is appended to an entry. Offering h3 as the sole ALPN makes the
// adapter dial over QUIC.
const char* const kH3Entry = R"(,"tls":true,"servername":"localhost","alpn":["h3"])";

// The fixture owns the web server and both VLESS servers, while the tests create the XHTTP fronts
// as locals. The fronts are thus destroyed before the servers their handlers point to.
class VlessXhttpInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kNginxBin, kDnsmasqBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    pki_ = std::make_unique<TestPKI>(dir_.path());
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(pki_->ca.certPem));
    webPort_ = FreeLoopbackPort();
    // create_full_put_path makes the up directory on the first PUT, and the limit of 16m leaves
    // ample room for the one MiB upload.
    ASSERT_TRUE(web_.Start(fmt::format("  server {{ listen 127.0.0.1:{}; root {{dir}}/www; client_max_body_size 16m;\n"
                                       "    location /up/ {{ dav_methods PUT; create_full_put_path on; }} }}\n",
                                       webPort_),
                           webPort_))
        << web_.Log();
    WriteFile(web_.Www() / "file.bin", MiB());
    WriteFile(dir_.path() / "up.bin", MiB());
    // Built with default options, so it has no certificate: any TLS belongs to the front. Tests
    // reach it through ServeConn with the stream the XHTTP handler produced, not through its own
    // port.
    vision_ = std::make_unique<VisionServer>(VisionServer::Options{});
    // The second VLESS server, used for UDP. Its user must carry the same UUID that Entry writes.
    // The handler feeds it through HandleConn, so the port it listens on does not matter to the
    // tests.
    listener::config::VlessServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.Users = {{"u", kUUID, ""}};
    s.AllowInsecure = true;
    auto l = listener::vless::Listener::New(std::make_shared<DirectTunnel>(), {}, s);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    vlessServer_ = *l;
  }
  void TearDown() override {
    // Null when SetUp skipped or failed early, since TearDown runs in those cases too.
    if (vlessServer_) vlessServer_->Close();
    component::ca::ResetCertificate();
  }

  // The handler with the VLESS test server (TCP) or the VLESS server of
  // the listeners (UDP as XUDP) behind it.
  xhttp::ServerHandlerPtr Handler(bool udp = false, const std::string& mode = "") {
    // The path must match the one in the entries' xhttp-opts. An empty mode lets one handler serve
    // the three modes in turn; naming a mode narrows the handler to it.
    xhttp::ServerOptions o;
    o.Config.Path = "/x";
    o.Config.Mode = mode;
    if (udp) {
      // A raw pointer is captured, so the handler does not keep the server alive. It must not be
      // used after the fixture is gone.
      auto* l = vlessServer_.get();
      o.Handler = [l](StreamConnPtr c) { return DiscardError(l->HandleConn(std::move(c), {}, nullptr)); };
    } else {
      auto* v = vision_.get();
      o.Handler = [v](StreamConnPtr c) { return v->ServeConn(std::move(c)); };
    }
    auto h = xhttp::ServerHandler::New(o);
    EXPECT_TRUE(h.ok());
    return *h;
  }
  // HandleConn yields an Error where the connection handler must yield nothing, so this adapts one
  // to the other and drops the result.
  static awaitable<void> DiscardError(awaitable<Error> a) { (void)co_await std::move(a); }

  // There is no choice of kind as in Front: QUIC includes TLS, so a certificate chain and key are
  // required.
  std::unique_ptr<XhttpH3Front> H3Front(xhttp::ServerHandlerPtr h) {
    return std::make_unique<XhttpH3Front>(std::move(h), pki_->leaf.certPem + pki_->ca.certPem, pki_->leaf.keyPem);
  }

  std::unique_ptr<XhttpFront> Front(xhttp::ServerHandlerPtr h, FrontKind k) {
    return std::make_unique<XhttpFront>(std::move(h), k, pki_->leaf.certPem + pki_->ca.certPem, pki_->leaf.keyPem);
  }

  // As the extra text follows the network value directly, it must be empty or begin with a comma.
  // UDP is enabled for the DNS checks.
  static std::string Entry(uint16_t port, const std::string& extra) {
    return fmt::format(R"({{"name":"vx","type":"vless","server":"127.0.0.1","port":{},"uuid":"{}","udp":true,)"
                       R"("network":"xhttp"{}}})",
                       port, kUUID, extra);
  }

  // A MiB down and a MiB up through the proxy, compared byte for byte.
  void ExpectCurl(const ProxyPtr& proxy, const std::string& note) {
    // Checked first because MixedCore would otherwise be built on a null proxy. Every call creates
    // its own core, so callers can loop over entries without sharing one.
    ASSERT_TRUE(proxy) << note;
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    auto r = core.Curl(fmt::format("http://127.0.0.1:{}/file.bin", webPort_));
    ASSERT_EQ(r.exitCode, 0) << note << ": " << r.out << web_.Log();
    EXPECT_TRUE(r.out == MiB()) << note << ": " << r.out.size();
    // A new name for each call: a file left by an earlier upload cannot pass for this one.
    const std::string name = fmt::format("up{}.bin", ++uploads_);
    // With -T curl sends a PUT, the method the /up/ location accepts.
    auto u = core.Curl(fmt::format("http://127.0.0.1:{}/up/{}", webPort_, name),
                       "-T " + (dir_.path() / "up.bin").string());
    ASSERT_EQ(u.exitCode, 0) << note << ": " << u.out << web_.Log();
    // Reads the file nginx stored, so the bytes are compared at the far end of the upload and not
    // just judged by curl's exit code.
    EXPECT_TRUE(ReadFile(web_.Www() / "up" / name) == MiB()) << note;
  }

  TempDir dir_{"krav-vless-xhttp"};
  std::unique_ptr<TestPKI> pki_;
  NginxPeer web_;
  uint16_t webPort_ = 0;
  int uploads_ = 0;
  std::unique_ptr<VisionServer> vision_;
  listener::vless::ListenerPtr vlessServer_;
};

struct FrontCase {
  const char* name;
  FrontKind kind;
  const char* entry;  // TLS keys and ALPN of the entry
};

const FrontCase kFronts[] = {
    {"HTTP/1.1 over TLS", FrontKind::TLS, R"(,"tls":true,"servername":"localhost","alpn":["http/1.1"])"},
    {"HTTP/2 over TLS", FrontKind::TLS, R"(,"tls":true,"servername":"localhost")"},
    {"h2c", FrontKind::H2c, ""},
};
const char* const kModes[] = {"stream-one", "stream-up", "packet-up"};

// Three fronts by three modes make nine combinations, each run once for TCP and once for a DNS
// question.
TEST_F(VlessXhttpInterop, EveryModeOverEveryFront) {
  DnsmasqPeer dns;
  ASSERT_TRUE(dns.Start());
  for (const auto& f : kFronts) {
    // A handler leads to one VLESS server, so TCP and UDP need separate fronts. Both are kept
    // across the modes, which also shows that a front still works after another mode has used it.
    auto tcp = Front(Handler(), f.kind);
    auto udp = Front(Handler(true), f.kind);
    for (const char* mode : kModes) {
      const std::string note = fmt::format("{}, {}", f.name, mode);
      SCOPED_TRACE(note);
      // The comma before xhttp-opts belongs to this text, so the h2c row with its empty entry
      // still gives valid JSON.
      const std::string opts = fmt::format(R"({},"xhttp-opts":{{"path":"/x","mode":"{}"}})", f.entry, mode);
      ExpectCurl(Parse(Entry(tcp->Port(), opts)), note);
      auto proxy = Parse(Entry(udp->Port(), opts));
      ASSERT_TRUE(proxy);
      ExpectDnsAnswer(proxy, dns);
    }
  }
}

TEST_F(VlessXhttpInterop, EveryModeOverHttp3) {
  DnsmasqPeer dns;
  ASSERT_TRUE(dns.Start());
  auto tcp = H3Front(Handler());
  auto udp = H3Front(Handler(true));
  // Larger than the QUIC windows: the server closes while the answer's
  // tail is still unsent, and that tail must arrive.
  const std::string big = RandomBytes(40 << 20, 7);
  WriteFile(web_.Www() / "big.bin", big);
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    const std::string opts = fmt::format(R"({},"xhttp-opts":{{"path":"/x","mode":"{}"}})", kH3Entry, mode);
    // Compared with the count after the transfer. A rise shows that this mode opened a new QUIC
    // connection and did not ride on one from the mode before.
    const int before = tcp->Accepted();
    ExpectCurl(Parse(Entry(tcp->Port(), opts)), mode);
    EXPECT_GT(tcp->Accepted(), before);
    {
      // The block ends this core, and the connections it holds, before the DNS check starts.
      MixedCore core(Parse(Entry(tcp->Port(), opts)));
      ASSERT_TRUE(core.ok());
      auto r = core.Curl(fmt::format("http://127.0.0.1:{}/big.bin", webPort_));
      ASSERT_EQ(r.exitCode, 0) << r.out;
      EXPECT_TRUE(r.out == big) << r.out.size();
    }
    auto proxy = Parse(Entry(udp->Port(), opts));
    ASSERT_TRUE(proxy);
    ExpectDnsAnswer(proxy, dns);
  }
}

// Mode auto over REALITY: our adapter's browser-shaped hello is served by
// the core's REALITY server, and auto takes stream-one (the handler serves
// nothing else here).
TEST_F(VlessXhttpInterop, ModeAutoOverReality) {
  // Fixed private key bytes 0x61 to 0x80. The server is given the private key and the client the
  // public key derived from it, so the two match without being written out.
  std::array<uint8_t, 32> priv{};
  for (int i = 0; i < 32; ++i) priv[i] = uint8_t(0x61 + i);
  auto pub = component::tls::X25519PublicKey(std::span<const uint8_t>(priv));
  ASSERT_TRUE(pub.ok());
  listener::config::RealityConfig rc;
  rc.Dest = fmt::format("127.0.0.1:{}", webPort_);  // never reached: every client here holds the key
  rc.PrivateKey = RawURLBase64(std::span<const uint8_t>(priv));
  // The client's short-id and servername have to appear in these lists, or the handshake is not
  // accepted as REALITY.
  rc.ShortID = {"ab12"};
  rc.ServerNames = {"localhost"};
  auto b = listener::reality::Build(rc, nullptr);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // Restricting the handler to stream-one is what tests the choice: had auto settled on another
  // mode, the transfer would fail.
  XhttpRealityFront front(Handler(false, "stream-one"), *b);
  for (const char* fp : {"chrome", "firefox", "safari"}) {
    SCOPED_TRACE(fp);
    const int before = front.Served();
    ExpectCurl(Parse(Entry(front.Port(),
                           fmt::format(R"(,"tls":true,"servername":"localhost","client-fingerprint":"{}",)"
                                       R"("reality-opts":{{"public-key":"{}","short-id":"ab12"}},)"
                                       R"("xhttp-opts":{{"path":"/x","mode":"auto"}})",
                                       fp, RawURLBase64(std::span<const uint8_t>(pub->data(), pub->size()))))),
               fp);
    EXPECT_GT(front.Served(), before);
  }
}

// Uploads over HTTP/2 with TLS, downloads over HTTP/3 from the QUIC front.
TEST_F(VlessXhttpInterop, Http3DownloadsBesideHttp2Uploads) {
  // Both fronts share one handler, because the upload and the download of a session arrive on
  // different connections and must meet in the same place. Two handlers would each see half a
  // session.
  auto h = Handler();
  auto up = Front(h, FrontKind::TLS);
  auto down = H3Front(h);
  // Stream-one is left out since it carries both directions in one request, which cannot be split
  // over two addresses.
  for (const char* mode : {"stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    const int upBefore = up->Accepted(), downBefore = down->Accepted();
    // download-settings names just the port and the ALPN here; the entry itself already has TLS
    // and the server name.
    ExpectCurl(Parse(Entry(up->Port(), fmt::format(R"(,"tls":true,"servername":"localhost","xhttp-opts":{{"path":"/x",)"
                                                    R"("mode":"{}","download-settings":{{"port":{},"alpn":["h3"]}}}})",
                                                    mode, down->Port()))),
               mode);
    // Both counters must rise. A transfer that ran wholly over one front would also deliver the
    // right bytes.
    EXPECT_GT(up->Accepted(), upBefore);
    EXPECT_GT(down->Accepted(), downBefore);
  }
}

// An enabled ECH cannot go over QUIC here: the dial says so and sends
// nothing.
TEST_F(VlessXhttpInterop, Http3WithEchFailsClearly) {
  auto front = H3Front(Handler());
  auto proxy = Parse(Entry(front->Port(), std::string(kH3Entry) +
                                              R"(,"ech-opts":{"enable":true,"config":"AAAA"},"xhttp-opts":{"path":"/x"})"));
  ASSERT_TRUE(proxy);
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Host = "127.0.0.1";
  m.DstPort = webPort_;
  // Dialled directly and not through curl, because the test needs the text of the adapter's error.
  auto conn = Await(proxy->DialContext(Context::Background(), m));
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Message().find("ech over QUIC is not part of this build"), std::string::npos)
      << conn.error().Message();
  // A zero count shows that the dial gave up before a connection reached the front.
  EXPECT_EQ(front->Accepted(), 0);
}

TEST_F(VlessXhttpInterop, BehindNginx) {
  auto h2c = Front(Handler(), FrontKind::H2c);
  auto h1 = Front(Handler(), FrontKind::H1);
  const uint16_t grpcPort = FreeLoopbackPort(), proxyPort = FreeLoopbackPort();
  NginxPeer front;
  // A streamed upload has no end while the session lives, so request buffering is off: nginx would
  // otherwise wait for the whole body before passing it on. Response buffering is off so that
  // small downstream pieces are not held back. A client_max_body_size of 0 lifts the size limit
  // for long uploads.
  ASSERT_TRUE(front.Start(
      fmt::format(R"(  server {{
    listen 127.0.0.1:{} ssl http2; ssl_certificate {}; ssl_certificate_key {};
    location /x/ {{ grpc_pass grpc://127.0.0.1:{}; grpc_read_timeout 60s; grpc_send_timeout 60s; client_max_body_size 0; }}
  }}
  server {{
    listen 127.0.0.1:{} ssl http2; ssl_certificate {}; ssl_certificate_key {};
    location /x/ {{ proxy_pass http://127.0.0.1:{}; proxy_http_version 1.1; proxy_buffering off;
      proxy_request_buffering off; client_max_body_size 0; proxy_read_timeout 60s; }}
  }}
)",
                  grpcPort, pki_->certFile, pki_->keyFile, h2c->Port(), proxyPort, pki_->certFile, pki_->keyFile,
                  h1->Port()),
      grpcPort))
      << front.Log();
  // Start was told about the gRPC port alone, so the second server's port is waited for
  // separately.
  ASSERT_TRUE(front.process.WaitForPort(proxyPort));
  struct Case {
    const char* name;
    uint16_t port;
    const char* mode;
  } cases[] = {
      {"grpc_pass stream-one", grpcPort, "stream-one"},
      {"grpc_pass stream-up", grpcPort, "stream-up"},
      {"proxy_pass stream-up", proxyPort, "stream-up"},
      {"proxy_pass packet-up", proxyPort, "packet-up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectCurl(Parse(Entry(c.port, fmt::format(R"(,"tls":true,"servername":"localhost","xhttp-opts":{{"path":"/x","mode":"{}"}})",
                                                c.mode))),
               std::string(c.name) + front.Log());
  }
}

// Uploads to the handler's h2c address, downloads from its TLS address.
TEST_F(VlessXhttpInterop, DownloadSettingsToASecondAddress) {
  auto h = Handler();
  auto up = Front(h, FrontKind::H2c);
  auto down = Front(h, FrontKind::TLS);
  for (const char* mode : {"stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    const int upBefore = up->Accepted(), downBefore = down->Accepted();
    // The main entry is plain h2c, so the download side has to switch on TLS and give the server
    // name itself.
    ExpectCurl(Parse(Entry(up->Port(), fmt::format(R"(,"xhttp-opts":{{"path":"/x","mode":"{}","download-settings":)"
                                                    R"({{"port":{},"tls":true,"servername":"localhost"}}}})",
                                                    mode, down->Port()))),
               mode);
    EXPECT_GT(up->Accepted(), upBefore);
    EXPECT_GT(down->Accepted(), downBefore);
  }
}

TEST_F(VlessXhttpInterop, ReuseCarriesThreeDialsOnOneConnection) {
  auto front = Front(Handler(), FrontKind::TLS);
  auto proxy = Parse(Entry(front->Port(), R"(,"tls":true,"servername":"localhost","xhttp-opts":{"path":"/x",)"
                                          R"("mode":"stream-up","reuse-settings":{"h-keep-alive-period":5}})"));
  ASSERT_TRUE(proxy);
  // One core and one proxy serve the whole loop. ExpectCurl would build a new core for each call
  // and so blur what is tested here.
  MixedCore core(proxy);
  ASSERT_TRUE(core.ok());
  for (int i = 0; i < 3; ++i) {
    auto r = core.Curl(fmt::format("http://127.0.0.1:{}/file.bin", webPort_));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(r.out == MiB());
  }
  // The two checks belong together: one accepted connection shows the reuse, and three sessions at
  // the VLESS server show that each fetch was still a dial of its own.
  EXPECT_EQ(front->Accepted(), 1);
  EXPECT_TRUE(vision_->WaitSessions(3));
}

}  // namespace
}  // namespace krav::adapter::outbound
