// Our TrustTunnel client through an independent HTTP/2 CONNECT proxy: Node's
// built-in http2 (scripts/oracles/h2_connect_proxy.js), which checks the
// credentials and refuses a CONNECT carrying :scheme or :path. TCP to an
// echo server on 127.0.0.1, "_check", and wrong credentials.
#include "component/tls/x509.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/echo.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/nginx.hpp"
#include "testing/peer.hpp"
#include "transport/trusttunnel/client.hpp"
#include "transport/trusttunnel/server.hpp"
#include "transport/trusttunnel/wire.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace krav::transport::trusttunnel {
namespace {

namespace fs = std::filesystem;
using testsupport::Await;
using testsupport::Bytes;
using testsupport::Text;

// The environment variable wins; otherwise the search climbs from the running binary's directory
// until it finds the proxy script. An empty path means not found, and the callers skip on it.
fs::path ttSourceRoot() {
  if (const char* env = std::getenv("KRAV_SOURCE_DIR"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  // With an error code this does not throw: on failure exe is empty, its parent is empty too, and
  // the loop below does not run.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  for (fs::path p = exe.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
    if (fs::exists(p / "scripts/oracles/h2_connect_proxy.js", ec)) return p;
  return {};
}

// Connects straight to the address it is given, which here is the proxy on 127.0.0.1. Datagrams
// are refused, since HTTP/2 needs only the stream side.
class ttInteropDialer final : public ::krav::Dialer {
 public:
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr, std::string, std::string address) override {
    auto to = SocksAddr::Parse(address, "tcp");
    if (!to.ok()) co_return to.error();
    AddrPort target{to->Ip(), to->Port()};
    auto c = co_await net::socket::TcpConn::Connect(target);
    if (!c.ok()) co_return c.error();
    co_return StreamConnPtr(*c);
  }
  awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    co_return ErrNoSupport();
  }
};

// The Node proxy with its certificate files and output. Members are built in the order declared,
// so ca must stay above leaf, which it signs; they are destroyed in reverse, so proc goes before
// the directory it writes to. An empty why means the proxy is ready.
struct ttNodeProxy {
  testsupport::TempDir dir{"krav-tt-node"};
  testsupport::PeerProcess proc;
  testsupport::MadeCert ca = testsupport::MakeCert("tt node ca", "", true, nullptr);
  testsupport::MadeCert leaf = testsupport::MakeCert("proxy.test", "DNS:proxy.test", false, &ca);
  uint16_t port = 0;
  std::string why;

  ttNodeProxy() {
    fs::path root = ttSourceRoot();
    // The shell's exit status tells whether node is on the PATH. A missing requirement sets why
    // and returns, which lets the test skip with that reason.
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
      why = "node is not installed";
      return;
    }
    if (root.empty()) {
      why = "source tree not found (set KRAV_SOURCE_DIR)";
      return;
    }
    testsupport::WriteFile(dir.path() / "cert.pem", leaf.certPem);
    testsupport::WriteFile(dir.path() / "key.pem", leaf.keyPem);
    std::string node = std::system("test -x /usr/bin/node") == 0 ? "/usr/bin/node" : "/usr/local/bin/node";
    if (!proc.Start({node, (root / "scripts/oracles/h2_connect_proxy.js").string(), (dir.path() / "cert.pem").string(),
                     (dir.path() / "key.pem").string(), "alice", "s3cret pass"},
                    (dir.path() / "out.txt").string())) {
      why = "node did not start";
      return;
    }
    // The proxy prints its port as the first line, so the number is parsed only once the newline
    // is there: a half-written "412" of "41234" would be a wrong port. If the process ends without
    // a line the wait stops early and port stays 0.
    testsupport::Eventually([&] {
      auto text = testsupport::ReadFile(dir.path() / "out.txt");
      auto nl = text.find('\n');
      if (nl == std::string::npos) return !proc.Running();
      port = static_cast<uint16_t>(std::stoi(text.substr(0, nl)));
      return true;
    });
    if (port == 0) why = "the proxy reported no port";
  }
  // Reads the file afresh on each call, so it holds what the proxy has logged up to now.
  std::string log() const { return testsupport::ReadFile(dir.path() / "out.txt"); }

  // The default password is the one the proxy was started with; another one provokes the 407.
  ClientPtr client(std::string password = "s3cret pass") {
    ClientOptions o;
    o.Dialer = std::make_shared<ttInteropDialer>();
    o.Server = "127.0.0.1:" + std::to_string(port);
    o.Username = "alice";
    o.Password = std::move(password);
    // The server address is an IP while the certificate names proxy.test, so the TLS name is given
    // separately. The test CA is not a system root: chain checking is off and the leaf is matched
    // by its SHA-256 fingerprint instead.
    o.TLSConfig.Host = "proxy.test";
    o.TLSConfig.SkipCertVerify = true;
    o.TLSConfig.FingerPrint = testsupport::CertSha256Hex(leaf);
    auto c = Client::New(Context::Background(), o);
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    return *c;
  }
};

TEST(TrustTunnelNodeInterop, TcpCheckAndCredentials) {
  ttNodeProxy proxy;
  if (!proxy.why.empty()) GTEST_SKIP() << proxy.why;
  testsupport::TcpEcho echo;
  auto client = proxy.client();

  // Dial hands back the tunnel without reporting how the CONNECT went. A refusal comes out of the
  // first read, as the wrong-password tunnel below shows.
  auto c = client->Dial(Context::Background(), "127.0.0.1:" + std::to_string(echo.port));
  // More than the 65,535 bytes of HTTP/2's initial flow-control window, so unless an end has
  // raised it the transfer also needs window updates.
  std::string text(70000, 'z');
  ASSERT_TRUE(Await(c->Write(Bytes(text))).ok());
  std::vector<uint8_t> b(text.size());
  auto r = Await(net::ReadFull(*c, b));
  ASSERT_TRUE(r.ok()) << r.error().Message() << "\n" << proxy.log();
  EXPECT_EQ(Text(b), text);
  (void)c->Close();

  auto check = Await(client->HealthCheck(Context::Background()));
  EXPECT_TRUE(check.ok()) << check.error().Message() << "\n" << proxy.log();

  auto bad = proxy.client("wrong");
  auto d = bad->Dial(Context::Background(), "127.0.0.1:" + std::to_string(echo.port));
  std::vector<uint8_t> one(1);
  auto failed = Await(d->Read(one));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "unexpected status code: 407");

  // Our requests as the proxy saw them: the User-Agent of each kind.
  std::string log = proxy.log();
  // A log line is the status, the target and the User-Agent, for instance "200 _check windows" for
  // the health check.
  EXPECT_NE(log.find("200 127.0.0.1:" + std::to_string(echo.port) + " " + TcpUserAgent()), std::string::npos) << log;
  EXPECT_NE(log.find("200 _check windows\n"), std::string::npos) << log;
  EXPECT_NE(log.find("407 127.0.0.1:"), std::string::npos) << log;
}

}  // namespace
}  // namespace krav::transport::trusttunnel

namespace krav::transport::trusttunnel {
namespace {

// Copies one direction until a read ends, fails or returns nothing, or a write fails. It then
// closes only the writing side of the target, so the opposite direction can go on.
awaitable<void> ttPump(StreamConnPtr from, StreamConnPtr to) {
  std::vector<uint8_t> b(16384);
  for (;;) {
    auto n = co_await from->Read(b);
    if (!n.ok() || *n == 0) break;
    if (!(co_await to->Write(std::span(b).first(*n))).ok()) break;
  }
  (void)to->CloseWrite();
}

// Releases the semaphore however the pump ended, so the waiting handler is not left hanging.
awaitable<void> ttPumpThen(StreamConnPtr from, StreamConnPtr to, std::shared_ptr<AsyncSemaphore> done) {
  co_await ttPump(from, to);
  done->Release();
}

// Dials each TCP tunnel's destination and relays both ways.
class ttRelayHandler final : public ServiceHandler {
 public:
  // Runs one direction as a spawned task and the other in place, and closes the remote only when
  // both are over; closing after the first would cut off an answer still on its way. If the
  // destination cannot be reached the handler just returns, which ends the tunnel.
  awaitable<void> NewConnection(ContextPtr, StreamConnPtr conn, ConnRecord record) override {
    AddrPort to{record.Destination.Ip(), record.Destination.Port()};
    auto out = co_await net::socket::TcpConn::Connect(to);
    if (!out.ok()) co_return;
    StreamConnPtr remote = *out;
    // Starts at 0, so Acquire waits for the other pump. If that pump finishes first its permit is
    // kept, and the order does not matter.
    auto back = std::make_shared<AsyncSemaphore>(0);
    Spawn(ttPumpThen(remote, conn, back), "test tt pump back");
    co_await ttPump(conn, remote);
    // Handlers run on the connection's lane: a blocking wait here would
    // hold up the very socket the other pump writes to.
    (void)co_await back->Acquire();
    (void)remote->Close();
  }
  awaitable<void> NewPacketConnection(ContextPtr, DatagramConnPtr, ConnRecord) override { co_return; }
};

// curl's HTTP/1.1 CONNECT over TLS (the test CA, -U) through our server to
// nginx on 127.0.0.1.
TEST(TrustTunnelCurlInterop, Http1ConnectToNginx) {
  if (!testsupport::HaveProgram(testsupport::kNginx) || !testsupport::HaveProgram("/usr/bin/curl"))
    GTEST_SKIP() << "nginx or curl is not installed";
  testsupport::TempDir dir{"krav-tt-curl"};
  testsupport::Nginx nginx;
  ASSERT_TRUE(nginx.Start(dir.path() / "nginx"));
  testsupport::WriteFile(nginx.Www() / "hello.txt", "hello through trusttunnel\n");

  auto ca = testsupport::MakeCert("tt curl ca", "", true, nullptr);
  auto leaf = testsupport::MakeCert("127.0.0.1", "IP:127.0.0.1", false, &ca);
  testsupport::WriteFile(dir.path() / "ca.pem", ca.certPem);
  auto pair = component::tls::X509KeyPair(leaf.certPem, leaf.keyPem);
  ASSERT_TRUE(pair.ok());
  auto tls = std::make_shared<component::tls::Config>();
  tls->Certificates.push_back(*pair);
  tls->NextProtos = {"h2", "http/1.1"};
  auto svc = std::make_shared<Service>(
      ServiceOptions{Context::Background(), {{"alice", "s3cret"}}, std::make_shared<ttRelayHandler>()});
  auto l = testsupport::ListenLoopback();
  uint16_t port = l->Addr()->GetAddrPort()->port;
  ASSERT_TRUE(svc->Start(l, tls).ok());

  // --proxytunnel is what makes curl send CONNECT; for a plain http URL it would otherwise send
  // the proxy an ordinary GET.
  std::string base = "/usr/bin/curl -sS --max-time 15 --proxytunnel --proxy https://127.0.0.1:" +
                     std::to_string(port) + " --proxy-cacert " + (dir.path() / "ca.pem").string();
  auto good = testsupport::RunCommand(base + " -U alice:s3cret " + nginx.Url("hello.txt"));
  EXPECT_EQ(good.exitCode, 0);
  EXPECT_EQ(good.out, "hello through trusttunnel\n");
  // The refused CONNECT makes curl fail, so the exit code is not looked at; %{http_connect} prints
  // the proxy's status, and the page output is discarded to leave only that.
  auto bad = testsupport::RunCommand(base + " -U alice:wrong -o /dev/null -w '%{http_connect}' " +
                                     nginx.Url("hello.txt"));
  EXPECT_EQ(bad.out, "407");
  (void)svc->Close();
}

// Node's http2 client opens a CONNECT tunnel to our server and fetches a
// page from nginx through it; wrong credentials get 407.
TEST(TrustTunnelNodeInterop, NodeClientThroughOurServer) {
  fs::path root = ttSourceRoot();
  if (root.empty() || std::system("command -v node >/dev/null 2>&1") != 0 || !testsupport::HaveProgram(testsupport::kNginx))
    GTEST_SKIP() << "node, nginx or the source tree is missing";
  testsupport::TempDir dir{"krav-tt-nodec"};
  testsupport::Nginx nginx;
  ASSERT_TRUE(nginx.Start(dir.path() / "nginx"));
  testsupport::WriteFile(nginx.Www() / "n.txt", "node reached nginx\n");
  auto ca = testsupport::MakeCert("tt nodec ca", "", true, nullptr);
  // This time the certificate names localhost, and the CA file is handed to the Node script along
  // with the port.
  auto leaf = testsupport::MakeCert("localhost", "DNS:localhost", false, &ca);
  testsupport::WriteFile(dir.path() / "ca.pem", ca.certPem);
  auto pair = component::tls::X509KeyPair(leaf.certPem, leaf.keyPem);
  ASSERT_TRUE(pair.ok());
  auto tls = std::make_shared<component::tls::Config>();
  tls->Certificates.push_back(*pair);
  tls->NextProtos = {"h2", "http/1.1"};
  auto svc = std::make_shared<Service>(
      ServiceOptions{Context::Background(), {{"alice", "s3cret"}}, std::make_shared<ttRelayHandler>()});
  auto l = testsupport::ListenLoopback();
  uint16_t port = l->Addr()->GetAddrPort()->port;
  ASSERT_TRUE(svc->Start(l, tls).ok());
  // Arguments in order: CA file, port, user, password, target, path. The password is inserted
  // between cmd and target, whose spaces separate it.
  std::string cmd = "node " + (root / "scripts/oracles/h2_connect_client.js").string() + " " +
                    (dir.path() / "ca.pem").string() + " " + std::to_string(port) + " alice ";
  std::string target = " 127.0.0.1:" + std::to_string(nginx.Port()) + " /n.txt";
  auto good = testsupport::RunCommand(cmd + "s3cret" + target);
  EXPECT_EQ(good.exitCode, 0) << good.out;
  // rfind with position 0 tests for a prefix: the status of the CONNECT comes first, then nginx's
  // own response from inside the tunnel.
  EXPECT_EQ(good.out.rfind("200\nHTTP/1.1 200 OK", 0), 0u) << good.out;
  EXPECT_NE(good.out.find("node reached nginx\n"), std::string::npos) << good.out;
  auto bad = testsupport::RunCommand(cmd + "wrong" + target);
  EXPECT_EQ(bad.out, "407\n");
  (void)svc->Close();
}

}  // namespace
}  // namespace krav::transport::trusttunnel
