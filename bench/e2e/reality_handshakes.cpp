// Handshakes per second, one after another on loopback: authenticated
// REALITY handshakes with the core's REALITY client (component/tls, the
// Chrome shape as browsers send it, without Ed25519) against the core's
// vless listener behind REALITY (its own TLS 1.3 server), beside plain
// TLS 1.3 handshakes with the core's TLS client to the nginx that is the
// REALITY target.
//
//   build/bench/e2e/krav_e2e_reality_handshakes [handshakes, default 2000]
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "component/tls/client.hpp"
#include "component/tls/hybrid.hpp"
#include "component/tls/reality.hpp"
#include "component/utls/shapes.hpp"
#include "listener/vless/vless.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/base64.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace krav;
using namespace krav::testsupport;
namespace tls = krav::component::tls;
namespace utls = krav::component::utls;

namespace {

// The shape is looked up once in main, and each REALITY handshake then gets its own copy.
utls::HelloFingerprint Chrome() {
  utls::HelloFingerprint fp;
  utls::GetFingerprint("chrome", fp);
  return fp;
}

// One fresh TCP connection and one REALITY handshake; true only if GetRealityConn hands back a
// connection. The parameters are taken by value, so the coroutine frame owns its config and
// fingerprint across every suspension.
awaitable<bool> realityOnce(uint16_t port, tls::RealityConfig rc, utls::HelloFingerprint fp) {
  AddrPort to{IpAddr::V4(127, 0, 0, 1), port};
  auto tcp = co_await net::socket::TcpConn::Connect(to);
  if (!tcp.ok()) co_return false;
  auto c = co_await tls::GetRealityConn(Context::Background(), *tcp, "localhost", rc, fp);
  if (!c.ok()) co_return false;
  (void)(*c)->Close();
  co_return true;
}

// The plain counterpart of realityOnce: it also opens a new TCP connection each time, so both
// rates include the cost of connecting and closing.
awaitable<bool> tlsOnce(uint16_t port, tls::ConfigPtr cfg) {
  AddrPort to{IpAddr::V4(127, 0, 0, 1), port};
  auto tcp = co_await net::socket::TcpConn::Connect(to);
  if (!tcp.ok()) co_return false;
  auto c = tls::Client(*tcp, cfg);
  if (!c.ok()) co_return false;
  // The result is kept until after Close, so a failed handshake is closed too before it is
  // reported as false.
  auto st = co_await (*c)->Handshake(Context::Background());
  (void)(*c)->Close();
  co_return st.ok();
}

// Waits for each handshake to end before starting the next, so the result reflects the time of a
// single handshake, not parallel throughput. Failures cost time but are not counted: 1990
// successes out of 2000 in 4 s give 497.5 per second.
template <class F>
double rate(int n, F once) {
  auto start = std::chrono::steady_clock::now();
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += Await(once()) ? 1 : 0;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (ok != n) std::fprintf(stderr, "%d of %d handshakes failed\n", n - ok, n);
  return ok / s;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (!HaveProgram(kNginxBin)) {
    std::fprintf(stderr, "nginx is missing (scripts/setup.sh installs it)\n");
    return 1;
  }
  TempDir dir("krav-e2e-reality-handshakes");
  TestPKI pki(dir.path());
  NginxPeer nginx;
  // The port is picked before nginx starts because the config text, the Start call and the REALITY
  // target below all need it.
  uint16_t tlsPort = FreeLoopbackPort();
  // fmt turns doubled braces into single ones, so {{dir}} reaches Start as the literal text {dir}.
  if (!nginx.Start(fmt::format("  server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {}; "
                               "ssl_protocols TLSv1.3; root {{dir}}/www; }}\n",
                               tlsPort, pki.certFile, pki.keyFile),
                   tlsPort)) {
    std::fprintf(stderr, "nginx did not start\n%s", nginx.Log().c_str());
    return 1;
  }
  log::SetLevel(log::LogLevel::SILENT);
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  // Prefixes of length zero match every IPv4 and IPv6 address.
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});

  std::array<uint8_t, 32> priv{};
  // Fills the key with 0x51 up to 0x70. The listener gets this private key as text, and the
  // client's public key is derived from the same array, so the two sides match.
  for (int i = 0; i < 32; ++i) priv[i] = uint8_t(0x51 + i);
  listener::config::VlessServer s;
  s.Enable = true;
  // Port 0 lets the system choose; the real port is read back from the listener once it is up.
  s.Listen = "127.0.0.1:0";
  s.Users = {{"bench", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", ""}};
  s.RealityConfig.Dest = fmt::format("127.0.0.1:{}", tlsPort);
  s.RealityConfig.PrivateKey = RawURLBase64(std::span<const uint8_t>(priv));
  s.RealityConfig.ShortID = {"ab12"};
  // Must contain the name that realityOnce passes to GetRealityConn.
  s.RealityConfig.ServerNames = {"localhost"};
  auto core = listener::vless::Listener::New(tunnel::Tunnel(), {}, s, {true, "bench"});
  if (!core.ok()) {
    std::fprintf(stderr, "vless listener: %s\n", core.error().Message().c_str());
    return 1;
  }
  uint16_t port = (*core)->AddrList().at(0)->GetAddrPort()->port;

  tls::RealityConfig rc;
  auto pub = tls::X25519PublicKey(std::span<const uint8_t>(priv));
  std::copy(pub->begin(), pub->end(), rc.PublicKey.begin());
  // The same two bytes as the listener's hex text "ab12"; change both together.
  rc.ShortID = {0xAB, 0x12};
  auto fp = Chrome();
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = "localhost";
  cfg->InsecureSkipVerify = true;
  // Matches the nginx site, which offers TLS 1.3 alone.
  cfg->MinVersion = tls::VersionTLS13;

  // A few of each first, then the measured runs.
  (void)rate(20, [&] { return realityOnce(port, rc, fp); });
  (void)rate(20, [&] { return tlsOnce(tlsPort, cfg); });
  double r = rate(n, [&] { return realityOnce(port, rc, fp); });
  double t = rate(n, [&] { return tlsOnce(tlsPort, cfg); });
  std::printf("%d handshakes each, one after another on loopback\n", n);
  std::printf("REALITY (authenticated, core listener)  %8.0f /s\n", r);
  std::printf("TLS 1.3 (nginx, the REALITY target)     %8.0f /s\n", t);
  // Below 1 means REALITY is slower: 1500 against 3000 per second prints 0.50.
  std::printf("ratio                                   %8.2f\n", r / t);
  (void)(*core)->Close();
  tunnel::OnSuspend();
  return 0;
}
